//
// The server when descriptors or threads run short: new work refused with
// server-error-busy, accepted jobs kept waiting (kqappguard.cpp).
//

#ifndef KQAPPGUARD_H
#define KQAPPGUARD_H

#include <pappl/pappl.h>

#include <cstddef>

// Keep the margin for a server about to run (its timer starts waiting jobs).
extern void kqAppGuardStart(pappl_system_t *system);

// Whether the server is too short of descriptors or threads for a new job;
// why names the limit with its figures.
extern bool kqAppGuardShort(char *why, size_t whysize);

// After a job's open or connection failed with error: wait a second and
// say to try again when the failure was for want of a descriptor (the first
// wait of the job is logged; waits counts them).
extern bool kqAppGuardWaitDescriptor(pappl_job_t *job, int error, int *waits);

#endif // !KQAPPGUARD_H
