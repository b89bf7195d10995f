//
// Termination signals: the handler that deletes a fetched PPD copy and
// passes a cancel on to the converter, deferred termination while a job
// is on the wire, and the signal state a child gets before exec.
//

#include "kqsignal.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <unistd.h>

//
// Local globals...
//

// The converter's process group to pass a termination signal on to, or 0.
static volatile pid_t kq_child_pid = 0;

// One more temporary file of ours (a fetched PPD copy), or an empty name.
static char kq_extra_path[1024] = "";

// Deferred termination: whether it is on, and the signal that arrived.
static volatile sig_atomic_t kq_defer    = 0;
static volatile sig_atomic_t kq_term_sig = 0;

//
// Local functions...
//

static void kqTerminate(int sig);

//
// 'kqTerminate()' - Handle a termination signal.
//
// Only async-signal-safe calls.  While termination is deferred the signal is
// recorded and passed on to the converter's process group; the interrupted
// step ends the job cleanly and then dies of it.  Otherwise the process
// dies at once by the signal the scheduler sent.
//

static void
kqTerminate(int sig)                    // I - Signal number
{
  int saved = errno;

  if (kq_extra_path[0])
  {
    unlink(kq_extra_path);
    kq_extra_path[0] = '\0';
  }

  if (kq_defer)
  {
    if (!kq_term_sig)
      kq_term_sig = sig;
    if (kq_child_pid > 0)
      kill(-kq_child_pid, SIGTERM);
    errno = saved;
    return;
  }

  signal(sig, SIG_DFL);
  raise(sig);
  errno = saved;
}

//
// 'kqInitSignals()' - Install the filters' signal dispositions.
//

void
kqInitSignals(void)
{
  struct sigaction action;

  memset(&action, 0, sizeof(action));
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGTERM);
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGHUP);
  action.sa_handler = kqTerminate;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);

  // Failing writes must come back as errors, not end the process.
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
  sigaction(SIGXFSZ, &action, nullptr);

  // The converter's exit status must be readable by waitpid().
  action.sa_handler = SIG_DFL;
  sigaction(SIGCHLD, &action, nullptr);
}

//
// 'kqResetChildSignals()' - Give a child to be exec'd the default signals.
//
// Ignored dispositions and the signal mask survive exec, so both are reset.
//

void
kqResetChildSignals(void)
{
  static const int sigs[] = { SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGXFSZ, SIGCHLD };

  for (int sig : sigs)
    signal(sig, SIG_DFL);

  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

//
// 'kqBlockSignals()' - Hold back or release the termination signals.
//

void
kqBlockSignals(bool block)              // I - true to block, false to unblock
{
  sigset_t set;

  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  sigprocmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

//
// 'kqSetChildPid()' - Record the converter's process group for the handler.
//

void
kqSetChildPid(pid_t pid)                // I - Process group ID or 0
{
  kq_child_pid = pid;
}

//
// 'kqTrackTempPath()' - Name a temporary file for the handler to delete.
//

void
kqTrackTempPath(const char *path)       // I - Path, or null to forget it
{
  kqBlockSignals(true);
  if (path && strlen(path) < sizeof(kq_extra_path))
    memcpy(kq_extra_path, path, strlen(path) + 1);
  else
    kq_extra_path[0] = '\0';
  kqBlockSignals(false);
}

//
// 'kqDeferTermination()' - Turn deferred termination on or off.
//

void
kqDeferTermination(bool defer)          // I - true to defer
{
  kq_defer = defer ? 1 : 0;
}

//
// 'kqTerminateSignal()' - The termination signal received while deferred.
//

int                                     // O - Signal number or 0
kqTerminateSignal(void)
{
  return kq_term_sig;
}

//
// 'kqRaiseSignal()' - Die of a signal with its default action.
//
// Only async-signal-safe calls: the signal handler ends here too.
//

void
kqRaiseSignal(int sig)                  // I - Signal number
{
  sigset_t set;

  signal(sig, SIG_DFL);
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  _exit(128 + sig);
}
