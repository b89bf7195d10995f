//
// Page accounting: runs the counting helper beside the send and reports
// the job's impressions to the scheduler.
//

#include "kqpagecount.h"

#include "kqclock.h"
#include "kqfd.h"
#include "kqhelper.h"
#include "kqpagesplain.h"
#include "kqsignal.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

//
// Local functions...
//

static int kqCountWait(void);
static int kqSpawnCounter(int doc_fd, KQ_PAGE_COUNT *count, char *reason,
                          size_t reasonsize);
static int kqReapHelper(pid_t pid, int *status);

//
// 'KQ_PAGE_COUNT::~KQ_PAGE_COUNT()' - Stop and reap a helper still running.
//

KQ_PAGE_COUNT::~KQ_PAGE_COUNT()
{
  if (pid > 0)
  {
    int status;

    kill(pid, SIGKILL);
    kqReapHelper(pid, &status);
  }
}

//
// 'kqStartPageCount()' - Count a plain document later, start the helper on
// any other.
//
// A document whose cross-reference table is plain is counted once the job
// is out (kqFinishPageCount()), so that its first byte does not wait; any
// other goes to the helper now, which counts while the job is sent.
//

int                                     // O - 0, or -1 with a reason
kqStartPageCount(int           doc_fd,  // I - Document (a regular file)
                 KQ_PAGE_COUNT *count,  // O - The running count
                 char          *reason, // O - Why it could not start
                 size_t        reasonsize)// I - Size of reason
{
  if (kqCheckPlainPages(doc_fd))
  {
    count->plain_fd = doc_fd;
    return 0;
  }

  return kqSpawnCounter(doc_fd, count, reason, reasonsize);
}

//
// 'kqSpawnCounter()' - Start the helper on the document.
//

static int                              // O - 0, or -1 with a reason
kqSpawnCounter(int           doc_fd,    // I - Document (a regular file)
               KQ_PAGE_COUNT *count,    // O - The running count
               char          *reason,   // O - Why it could not start
               size_t        reasonsize)// I - Size of reason
{
  char helper[PATH_MAX];
  int  fds[2];

  if (kqHelperPath("kqpdfpages", helper, sizeof(helper)))
  {
    snprintf(reason, reasonsize, "Unable to find the page counter: %s",
             strerror(errno));
    return -1;
  }

  if (pipe2(fds, O_CLOEXEC))
  {
    snprintf(reason, reasonsize, "Unable to create a pipe: %s", strerror(errno));
    return -1;
  }

  count->answer.reset(fds[0]);

  KQ_FD answer_w(fds[1]);
  pid_t parent = getpid();

  // A cancel must not find a child half set up: the termination signals
  // wait until the fork is done.
  kqBlockSignals(true);

  pid_t pid = fork();

  if (pid == 0)
  {
    // The helper reads the document through a descriptor of its own
    // (/proc/self/fd/0 reopened), so the filter's file offset is never
    // moved; its answer and any message go into the pipe.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
      _exit(255);
    kqResetChildSignals();

    if (dup2(doc_fd, 0) < 0 || dup2(answer_w.get(), 1) < 0 ||
        dup2(answer_w.get(), 2) < 0)
      _exit(255);

    const char *args[] = { helper, "--count", nullptr };

    execv(helper, const_cast<char *const *>(args));
    _exit(255);
  }

  int saved = errno;

  kqBlockSignals(false);

  if (pid < 0)
  {
    count->answer.reset();
    snprintf(reason, reasonsize, "Unable to start the page counter: %s",
             strerror(saved));
    return -1;
  }

  count->pid = pid;
  return 0;
}

//
// 'kqFinishPageCount()' - Read the helper's answer and reap it.
//

int                                     // O - 0, or -1 with a reason
kqFinishPageCount(KQ_PAGE_COUNT *count, // IO - The running count
                  long long     *pages, // O  - Pages of the document
                  char          *reason,// O  - Why there is no count
                  size_t        reasonsize)// I - Size of reason
{
  char   text[512];
  size_t len = 0;

  reason[0] = '\0';
  if (count->plain_fd >= 0)
  {
    long long claimed;
    int       doc_fd = count->plain_fd;

    count->plain_fd = -1;
    int plain = kqCountPlainPages(doc_fd, pages, &claimed);

    if (plain > 0)
    {
      count->miscounted = claimed != *pages;
      count->claimed    = claimed;
      return 0;
    }
    if (plain < 0)
    {
      snprintf(reason, reasonsize, "Counting the pages took longer than %d ms",
               KQ_COUNT_WAIT_MS);
      count->refused = true;
      return -1;
    }

    // Not so plain after all: the helper counts it, within the same bound.
    if (kqSpawnCounter(doc_fd, count, reason, reasonsize))
      return -1;
  }

  if (count->pid <= 0)
  {
    snprintf(reason, reasonsize, "The page counter did not run");
    return -1;
  }

  // The answer is one short line; whatever follows a full buffer is read
  // and dropped, so the helper never blocks on a full pipe.  The wait is
  // bounded: a helper still busy at the deadline is killed.
  long long start    = kqNowMs();
  int       wait_ms  = kqCountWait();
  bool      too_long = false;

  for (;;)
  {
    long long spent = kqNowMs() - start;
    struct pollfd pfd = { count->answer.get(), POLLIN, 0 };

    if (spent >= wait_ms)
    {
      too_long = true;
      break;
    }

    int ready = poll(&pfd, 1, static_cast<int>(wait_ms - spent));

    if (ready < 0 && errno == EINTR)
      continue;
    if (ready <= 0)
    {
      too_long = true;                  // no answer in time (or none to come)
      break;
    }

    char    junk[512];
    char    *buf  = len < sizeof(text) - 1 ? text + len : junk;
    size_t  space = len < sizeof(text) - 1 ? sizeof(text) - 1 - len : sizeof(junk);
    ssize_t n     = read(count->answer.get(), buf, space);

    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      too_long = true;                  // no answer to be had: stop it too
    if (n <= 0)
      break;
    if (buf == text + len)
      len += static_cast<size_t>(n);
  }
  text[len] = '\0';
  count->answer.reset();

  if (too_long)
  {
    kill(count->pid, SIGKILL);
    snprintf(reason, reasonsize, "The page counter gave no answer within %d ms",
             wait_ms);
  }

  int   status = 0;
  pid_t pid    = count->pid;

  count->pid = -1;
  if (kqReapHelper(pid, &status))
  {
    snprintf(reason, reasonsize, "Unable to wait for the page counter: %s",
             strerror(errno));
    return -1;
  }
  if (too_long)
  {
    count->refused = true;
    return -1;
  }

  // "N", or "N C" when the page tree claims C pages.
  char      *end    = nullptr;
  long long value   = strtoll(text, &end, 10);
  long long claimed = value;

  if (end != text && *end == ' ')
  {
    char *num = end + 1;

    claimed = strtoll(num, &end, 10);
    if (end == num)
      end = num - 1;                    // not a number: refused below
  }

  if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && end != text &&
      *end == '\n' && value >= 0)
  {
    *pages            = value;
    count->miscounted = claimed != value;
    count->claimed    = claimed;
    return 0;
  }

  count->refused = WIFEXITED(status) && WEXITSTATUS(status) == KQ_COUNT_REFUSED;

  // The helper's own message (an "ERROR: " line) is the reason.
  text[strcspn(text, "\n")] = '\0';
  const char *why = strncmp(text, "ERROR: ", 7) ? text : text + 7;

  if (*why)
    snprintf(reason, reasonsize, "%s", why);
  else if (WIFSIGNALED(status))
    snprintf(reason, reasonsize, "The page counter died of signal %d",
             WTERMSIG(status));
  else
    snprintf(reason, reasonsize, "The page counter failed (exit status %d)",
             WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  return -1;
}

//
// 'kqEndOutput()' - Give the next stage its end of file.
//

void
kqEndOutput(void)
{
  int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);

  if (null_fd >= 0)
  {
    dup2(null_fd, 1);
    close(null_fd);
  }
}

//
// 'kqLogPageTotal()' - Tell the scheduler the job's impressions.
//

void
kqLogPageTotal(long long pages,         // I - Pages of the document
               long long copies)        // I - Copies printed
{
  long long total = pages;
  char      line[64];

  if (copies > 1)
    total = pages > LLONG_MAX / copies ? LLONG_MAX : pages * copies;
  if (total > INT_MAX)
    total = INT_MAX;

  int n = snprintf(line, sizeof(line), "PAGE: total %lld\n", total);

  kqWriteAll(2, line, static_cast<size_t>(n));
}

//
// 'kqCountWait()' - How long to wait for the count, in ms.
//
// The test build of the filter (KQ_TEST_HOOKS) takes it from
// KQ_TEST_COUNT_WAIT_MS, so a test need not wait the full time.
//

static int                              // O - Milliseconds
kqCountWait(void)
{
#ifdef KQ_TEST_HOOKS
  if (const char *wait = getenv("KQ_TEST_COUNT_WAIT_MS"))
    return atoi(wait);
#endif // KQ_TEST_HOOKS

  return KQ_COUNT_WAIT_MS;
}

//
// 'kqReapHelper()' - Wait for the helper to end.
//

static int                              // O - 0, or -1 with errno set
kqReapHelper(pid_t pid,                 // I - Helper
             int   *status)             // O - Its wait status
{
  while (waitpid(pid, status, 0) < 0)
  {
    if (errno != EINTR)
      return -1;
  }

  return 0;
}
