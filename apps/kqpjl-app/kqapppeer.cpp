//
// Who is at the other end of a connection from this machine.
//
// On a local (AF_LOCAL) socket the kernel tells the peer's user directly
// (SO_PEERCRED).  A TCP client on this machine has a socket of its own in
// the kernel's socket table of the network namespace (/proc/net/tcp,
// /proc/net/tcp6): the entry whose local end is the client's end of the
// connection and whose remote end is the server's gives the user that owns
// it.  A client on another host has no such entry.  An entry without an
// inode (a socket its process has already closed, kept by the kernel for
// the connection's last packets) shows user 0 whoever made it, so it names
// nobody.
//

#include "kqapppeer.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

//
// Local types...
//

// One end of a TCP connection as an IPv6 address (IPv4 mapped) and a port.
struct KQ_APP_ENDPOINT
{
  unsigned char addr[16];               // address, network byte order
  unsigned      port;                   // port
};

//
// Local functions...
//

static bool kqAppEndpointOf(const struct sockaddr *sa, KQ_APP_ENDPOINT *ep);
static bool kqAppParseEndpoint(const char *hex, unsigned port, KQ_APP_ENDPOINT *ep);

//
// 'kqAppEndpointOf()' - An address as an endpoint; false if not IP.
//

static bool                             // O - true for IPv4 or IPv6
kqAppEndpointOf(const struct sockaddr *sa, // I - Address
                KQ_APP_ENDPOINT       *ep) // O - Endpoint
{
  memset(ep, 0, sizeof(*ep));

  if (sa->sa_family == AF_INET)
  {
    const struct sockaddr_in *in = reinterpret_cast<const struct sockaddr_in *>(sa);

    ep->addr[10] = ep->addr[11] = 0xff;
    memcpy(ep->addr + 12, &in->sin_addr, 4);
    ep->port = ntohs(in->sin_port);
    return true;
  }

  if (sa->sa_family == AF_INET6)
  {
    const struct sockaddr_in6 *in6 = reinterpret_cast<const struct sockaddr_in6 *>(sa);

    memcpy(ep->addr, &in6->sin6_addr, 16);
    ep->port = ntohs(in6->sin6_port);
    return true;
  }

  return false;
}

//
// 'kqAppParseEndpoint()' - An address of the socket table as an endpoint.
//
// The kernel prints each 32-bit word of the address as it lies in memory,
// read as a number: 8 hex digits for IPv4, 32 for IPv6.
//

static bool                             // O - true if well formed
kqAppParseEndpoint(const char      *hex,  // I - Address in hex
                   unsigned        port,  // I - Port
                   KQ_APP_ENDPOINT *ep)   // O - Endpoint
{
  size_t len = strlen(hex);

  if (len != 8 && len != 32)
    return false;

  unsigned char bytes[16];

  for (size_t i = 0; i < len / 8; i ++)
  {
    char     word[9];
    char     *end;

    memcpy(word, hex + 8 * i, 8);
    word[8] = '\0';

    uint32_t value = static_cast<uint32_t>(strtoul(word, &end, 16));

    if (*end)
      return false;
    memcpy(bytes + 4 * i, &value, 4);
  }

  memset(ep, 0, sizeof(*ep));
  if (len == 8)
  {
    ep->addr[10] = ep->addr[11] = 0xff;
    memcpy(ep->addr + 12, bytes, 4);
  }
  else
    memcpy(ep->addr, bytes, 16);
  ep->port = port;
  return true;
}

//
// 'kqAppFindSocketOwner()' - Find the owner of a connection's client socket
//                            in a socket table (/proc/net/tcp's format).
//

int                                     // O - 0 if found, -1 if not
kqAppFindSocketOwner(FILE                  *table,  // I - Socket table
                     const struct sockaddr *client, // I - Client's end
                     const struct sockaddr *server, // I - Server's end
                     uid_t                 *uid)    // O - Owner
{
  KQ_APP_ENDPOINT want_local, want_remote;

  if (!table || !client || !server || !uid ||
      !kqAppEndpointOf(client, &want_local) || !kqAppEndpointOf(server, &want_remote))
    return -1;

  char line[512];

  while (fgets(line, sizeof(line), table))
  {
    char          local_hex[40], remote_hex[40];
    unsigned      local_port, remote_port, state, owner;
    unsigned long inode;

    // "sl: local:port remote:port st tx:rx tr:when retrnsmt uid timeout inode"
    if (sscanf(line, " %*u: %39[0-9A-Fa-f]:%x %39[0-9A-Fa-f]:%x %x %*x:%*x %*x:%*x "
                     "%*x %u %*u %lu", local_hex, &local_port, remote_hex,
               &remote_port, &state, &owner, &inode) != 7)
      continue;

    KQ_APP_ENDPOINT local, remote;

    if (!inode || !kqAppParseEndpoint(local_hex, local_port, &local) ||
        !kqAppParseEndpoint(remote_hex, remote_port, &remote))
      continue;

    if (local.port == want_local.port && remote.port == want_remote.port &&
        !memcmp(local.addr, want_local.addr, 16) &&
        !memcmp(remote.addr, want_remote.addr, 16))
    {
      *uid = static_cast<uid_t>(owner);
      return 0;
    }
  }

  return -1;
}

//
// 'kqAppPeerUser()' - The user at the other end of an accepted connection.
//

int                                     // O - 0 if known, -1 if not local
kqAppPeerUser(int   fd,                 // I - Connection
              uid_t *uid)               // O - Peer's user
{
  struct sockaddr_storage self, peer;
  socklen_t               selflen = sizeof(self), peerlen = sizeof(peer);

  if (fd < 0 || !uid ||
      getsockname(fd, reinterpret_cast<struct sockaddr *>(&self), &selflen) ||
      getpeername(fd, reinterpret_cast<struct sockaddr *>(&peer), &peerlen))
    return -1;

  if (self.ss_family == AF_LOCAL)
  {
    struct ucred cred;
    socklen_t    credlen = sizeof(cred);

    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &credlen) ||
        credlen != sizeof(cred))
      return -1;

    *uid = cred.uid;
    return 0;
  }

  for (const char *path : { "/proc/net/tcp", "/proc/net/tcp6" })
  {
    std::unique_ptr<FILE, int (*)(FILE *)> table(fopen(path, "re"), fclose);

    if (table && !kqAppFindSocketOwner(table.get(),
                                       reinterpret_cast<struct sockaddr *>(&peer),
                                       reinterpret_cast<struct sockaddr *>(&self), uid))
      return 0;
  }

  return -1;
}
