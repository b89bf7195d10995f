//
// Termination signals of the filters.  SIGTERM (the scheduler's cancel),
// SIGINT and SIGHUP delete the job's temporary files and stop a converter
// child; while a job is being sent the signal is deferred until the job on
// the wire is ended.  SIGPIPE and SIGXFSZ are ignored, so failing writes
// come back as errors.  C library only.
//

#ifndef KQSIGNAL_H
#define KQSIGNAL_H

#include <sys/types.h>

// Install the handlers that delete the spool file (and stop a converter
// child) on SIGTERM, SIGINT and SIGHUP, and ignore SIGPIPE and SIGXFSZ so
// failing writes come back as errors instead of killing the process.
extern void kqInitSignals(void);

// Name the job's spool file for the termination handler to delete (null
// forgets it).  Call it with the termination signals blocked, from the
// file's creation on (KQ_TEMPFILE does).
extern void kqTrackSpoolPath(const char *path);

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
// then calls kqDieOfSignal().  Otherwise the handler deletes the spool file
// and the process dies at once.
extern void kqDeferTermination(bool defer);

// The termination signal received while deferred, or 0.
extern int kqTerminateSignal(void);

// Delete the spool file, then die of sig with its default action.
extern void kqDieOfSignal(int sig) __attribute__((noreturn));

// Die of a signal with its default action, deleting nothing (for a forked
// process that must not touch its parent's spool file).
extern void kqRaiseSignal(int sig) __attribute__((noreturn));

#endif // !KQSIGNAL_H
