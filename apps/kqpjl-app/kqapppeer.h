//
// Who is at the other end of a connection from this machine
// (kqapppeer.cpp).
//

#ifndef KQAPPPEER_H
#define KQAPPPEER_H

#include <sys/types.h>

#include <cstdio>

struct sockaddr;

// The user at the other end of an accepted connection: the peer of a local
// socket, or the owner of a TCP client's socket on this machine; 0, or -1
// when it is not known (a client on another host).
extern int kqAppPeerUser(int fd, uid_t *uid);

// Find the owner of a connection's client socket in a socket table in
// /proc/net/tcp's format (client: the client's end, server: the server's);
// 0, or -1 if it has no live entry.
extern int kqAppFindSocketOwner(FILE *table, const struct sockaddr *client,
                                const struct sockaddr *server, uid_t *uid);

#endif // !KQAPPPEER_H
