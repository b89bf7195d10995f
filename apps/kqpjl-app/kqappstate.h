//
// The job history, the state file and crash recovery (kqappstate.cpp).
//

#ifndef KQAPPSTATE_H
#define KQAPPSTATE_H

#include <pappl/pappl.h>

// Set up the job history of a printer PAPPL has just created.
extern void kqAppPrinterCreated(pappl_printer_t *printer);

// Load the state file (kept by the caller; written back at most every few
// seconds), restart or abort jobs a crash interrupted, clean the spool.
extern void kqAppLoadState(pappl_system_t *system, const char *state_file,
                           const char *spooldir);

#endif // !KQAPPSTATE_H
