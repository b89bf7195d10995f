//
// The printer's socket device: the application's own "socket" scheme and
// the connection of one job (kqappdevsocket.cpp).
//

#ifndef KQAPPDEVSOCKET_H
#define KQAPPDEVSOCKET_H

#include <pappl/pappl.h>

#include <cstddef>

// Register the application's own "socket" device scheme.
extern void kqAppAddSocketScheme(void);

// Connect to the printer for one job (waits while it cannot be reached);
// 0, or -1 with a reason (cancelled, or the application stops).
extern int kqAppDeviceBegin(pappl_job_t *job, pappl_device_t *device,
                            char *reason, size_t reasonsize);

// End a job's connection: 0 if the printer took the whole job, or -1 with a
// reason.
extern int kqAppDeviceEnd(pappl_device_t *device, char *reason,
                          size_t reasonsize);

// Reset every job's connection to its printer when the process ends, so no
// printer takes a cut job as a whole one.
extern void kqAppAbandonConnections(void);

#endif // !KQAPPDEVSOCKET_H
