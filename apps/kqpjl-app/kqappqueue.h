//
// The order of job processing (kqappqueue.cpp).
//

#ifndef KQAPPQUEUE_H
#define KQAPPQUEUE_H

#include <pappl/pappl.h>

// Register a job PAPPL has just created (kqappqueue.cpp).
extern void kqAppJobCreated(pappl_job_t *job);

// Free the jobs the history's trimming let go of a few seconds ago;
// kqAppFreeLater(true) while this thread trims.
extern void kqAppReapJobs(pappl_system_t *system);
extern void kqAppFreeLater(bool later);

#endif // !KQAPPQUEUE_H
