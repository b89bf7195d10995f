//
// The job history, the state file and crash recovery (kqappstate.cpp).
//

#ifndef KQAPPSTATE_H
#define KQAPPSTATE_H

#include <pappl/pappl.h>

// Set up the job history of a printer PAPPL has just created.
extern void kqAppPrinterCreated(pappl_printer_t *printer);

// Load the state file and the job journal (the path is kept by the caller),
// restart or abort jobs a crash interrupted, clean the spool; the server
// then stops at once on SIGTERM, SIGINT or a Shutdown request.
extern void kqAppLoadState(pappl_system_t *system, const char *state_file,
                           const char *spooldir);

// The server stops now, within two seconds (answer_first: a request that
// asked for it is answered first).
extern void kqAppRequestStop(bool answer_first);

#endif // !KQAPPSTATE_H
