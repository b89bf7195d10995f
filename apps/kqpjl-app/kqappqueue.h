//
// The order of job processing (kqappqueue.cpp).
//

#ifndef KQAPPQUEUE_H
#define KQAPPQUEUE_H

#include <pappl/pappl.h>

// Register a job PAPPL has just created (kqappqueue.cpp).
extern void kqAppJobCreated(pappl_job_t *job);

#endif // !KQAPPQUEUE_H
