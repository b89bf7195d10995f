//
// The server's control socket, through which the sub-commands reach it
// (kqappcontrol.cpp).
//

#ifndef KQAPPCONTROL_H
#define KQAPPCONTROL_H

#include <pappl/pappl.h>

// Make the server's control socket folder and claim the socket (refused,
// with an "ERROR: " line, while another server holds it); 0 or -1.
extern int kqAppClaimSocket(void);

// Timer callback: note the control socket the server listens on (once).
extern bool kqAppNoteSocket(pappl_system_t *system, void *data);

// Connect to the server on the control socket, or null (saying nothing).
extern http_t *kqAppConnectQuietly(const char *base_name);

// Remove the control socket the server left, unless another server has
// taken its place.
extern void kqAppRemoveSocket(void);

#endif // !KQAPPCONTROL_H
