//
// Termination signals of the filters.  SIGTERM (the scheduler's cancel),
// SIGINT and SIGHUP delete a fetched PPD copy and stop a converter child;
// while a job is being sent the signal is deferred until the job on the
// wire is ended.  The spool file never has a name (kqtempfile.h): nothing
// else is left to delete.  SIGPIPE and SIGXFSZ are ignored, so failing writes
// come back as errors.  C library only.
//

#ifndef KQSIGNAL_H
#define KQSIGNAL_H

#include <sys/types.h>

// Install the handlers that delete a fetched PPD copy (and stop a
// converter child) on SIGTERM, SIGINT and SIGHUP, and ignore SIGPIPE and
// SIGXFSZ so failing writes come back as errors instead of killing the
// process.
extern void kqInitSignals(void);

// Name one more temporary file for the termination handler to delete (a
// PPD copy fetched from the scheduler); null forgets it.  Call it with the
// termination signals blocked from the file's creation on.
extern void kqTrackTempPath(const char *path);

// Restore default signal dispositions and mask in a child before exec.
extern void kqResetChildSignals(void);

// Block or unblock the termination signals around a critical step.
extern void kqBlockSignals(bool block);

// Record the converter's process group so a termination signal is passed
// on to all of it (0 when there is none).
extern void kqSetChildPid(pid_t pid);

// While deferred, a termination signal is only recorded (and passed on to
// the converter's group); the code that deferred it finishes its step and
// then calls kqRaiseSignal().  Otherwise the process dies at once.
extern void kqDeferTermination(bool defer);

// The termination signal received while deferred, or 0.
extern int kqTerminateSignal(void);

// Die of a signal with its default action (also in a forked process, and
// in the handler: async-signal-safe).
extern void kqRaiseSignal(int sig) __attribute__((noreturn));

#endif // !KQSIGNAL_H
