//
// Who is at the other end of a connection: the owner of a TCP client's own
// socket in the kernel's socket table (never the server's end of the
// connection, never a closed socket the kernel keeps as user 0), and the
// peer of a local socket.
//

#include "kqapppeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace
{

// A socket table: the server listens on 127.0.0.1:8000 as user 65534; a
// client of user 1234 on port 50000, one of user 1500 on ::1 port 50001,
// one of user 1600 with an IPv6 socket on 127.0.0.1 port 50002; the
// server's end of a connection from port 50003 (whose client is not in
// this table: another namespace); a client on port 50004 that has closed
// its socket (no inode, user 0).
const char kTcp[] =
  "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
  "   0: 0100007F:1F40 00000000:0000 0A 00000000:00000000 00:00000000 00000000 65534        0 1000 1 0000000000000000 100 0 0 10 0\n"
  "   1: 0100007F:1F40 0100007F:C350 01 00000000:00000000 00:00000000 00000000 65534        0 1001 1 0000000000000000 20 4 30 10 -1\n"
  "   2: 0100007F:C350 0100007F:1F40 01 00000000:00000000 00:00000000 00000000  1234        0 1002 1 0000000000000000 20 4 30 10 -1\n"
  "   3: 0100007F:1F40 0100007F:C353 01 00000000:00000000 00:00000000 00000000 65534        0 1003 1 0000000000000000 20 4 30 10 -1\n"
  "   4: 0100007F:C354 0100007F:1F40 06 00000000:00000000 03:00001770 00000000     0        0 0 3 0000000000000000\n";

const char kTcp6[] =
  "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
  "   0: 00000000000000000000000001000000:C351 00000000000000000000000001000000:1F40 01 00000000:00000000 00:00000000 00000000  1500        0 2001 1 0000000000000000 20 4 30 10 -1\n"
  "   1: 0000000000000000FFFF00000100007F:C352 0000000000000000FFFF00000100007F:1F40 01 00000000:00000000 00:00000000 00000000  1600        0 2002 1 0000000000000000 20 4 30 10 -1\n";

sockaddr_storage
Address(const char *ip, int port)
{
  sockaddr_storage ss;

  memset(&ss, 0, sizeof(ss));
  if (strchr(ip, ':'))
  {
    sockaddr_in6 *in6 = reinterpret_cast<sockaddr_in6 *>(&ss);

    in6->sin6_family = AF_INET6;
    in6->sin6_port   = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, ip, &in6->sin6_addr);
  }
  else
  {
    sockaddr_in *in = reinterpret_cast<sockaddr_in *>(&ss);

    in->sin_family = AF_INET;
    in->sin_port   = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip, &in->sin_addr);
  }
  return ss;
}

TEST(AppPeer, OwnerOfTheClientsSocket)
{
  struct
  {
    const char *what, *table, *client_ip;
    int        client_port;
    const char *server_ip;
    int        found;                   // 0 or -1
    uid_t      uid;
  } cases[] =
  {
    { "IPv4 client",                   kTcp,  "127.0.0.1", 50000, "127.0.0.1",  0, 1234 },
    { "IPv6 client",                   kTcp6, "::1",       50001, "::1",        0, 1500 },
    { "IPv4 over an IPv6 socket",      kTcp6, "127.0.0.1", 50002, "127.0.0.1",  0, 1600 },
    { "only the server's end",         kTcp,  "127.0.0.1", 50003, "127.0.0.1", -1, 0 },
    { "closed socket (user 0)",        kTcp,  "127.0.0.1", 50004, "127.0.0.1", -1, 0 },
    { "client on another host",        kTcp,  "169.254.7.2", 50000, "127.0.0.1", -1, 0 },
    { "same port, other server address", kTcp, "127.0.0.1", 50000, "127.0.0.2", -1, 0 },
  };

  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.what);

    std::unique_ptr<FILE, int (*)(FILE *)> table(
        fmemopen(const_cast<char *>(c.table), strlen(c.table), "r"), fclose);
    sockaddr_storage client = Address(c.client_ip, c.client_port);
    sockaddr_storage server = Address(c.server_ip, 8000);
    uid_t            uid    = 4242;

    ASSERT_TRUE(table);
    EXPECT_EQ(c.found, kqAppFindSocketOwner(table.get(),
                                            reinterpret_cast<sockaddr *>(&client),
                                            reinterpret_cast<sockaddr *>(&server), &uid));
    if (!c.found)
      EXPECT_EQ(c.uid, uid);
  }
}

// The kernel's own answers: a loopback connection and a local socket pair
// of this process are this process's user.
TEST(AppPeer, KernelNamesThisUser)
{
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);

  sockaddr_storage addr = Address("127.0.0.1", 0);
  socklen_t        len  = sizeof(sockaddr_in);

  ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr *>(&addr), len));
  ASSERT_EQ(0, listen(listener, 1));
  ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len));

  int client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  ASSERT_EQ(0, connect(client, reinterpret_cast<sockaddr *>(&addr), len));

  int   accepted = accept(listener, nullptr, nullptr);
  uid_t uid      = 4242;

  ASSERT_GE(accepted, 0);
  EXPECT_EQ(0, kqAppPeerUser(accepted, &uid));
  EXPECT_EQ(geteuid(), uid);

  int pair[2];

  ASSERT_EQ(0, socketpair(AF_LOCAL, SOCK_STREAM, 0, pair));
  uid = 4242;
  EXPECT_EQ(0, kqAppPeerUser(pair[0], &uid));
  EXPECT_EQ(geteuid(), uid);

  // Not a socket at all.
  EXPECT_EQ(-1, kqAppPeerUser(-1, &uid));

  for (int fd : { listener, client, accepted, pair[0], pair[1] })
    close(fd);
}

} // namespace
