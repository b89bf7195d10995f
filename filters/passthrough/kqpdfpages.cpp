//
// Page selection program kqpdfpages: writes the pages of a PDF job that its
// "page-ranges" option names.  The pass-through filter pdftopdfkq becomes
// this program (same command line) when a job asks for page ranges, so only
// such jobs load libqpdf.  The document is the file named on the command
// line, or standard input, which is first spooled to a temporary file when
// it is not a file (the PDF must be read from its end).  A selection that
// takes longer than KQ_PAGES_WAIT_MS is given up, with nothing written.
//
// With "--count" it writes the number of pages of the document instead, as
// a decimal number and a line feed; when the page tree's root claims
// another count, the claim follows on the same line after a space (-1: it
// claims none).  A page tree it refuses (too deep, a loop, too slow to
// count) ends it with status KQ_COUNT_REFUSED, any other failure with 254.
// The PJL filters run it beside the sending of a job, for the scheduler's
// page accounting, when they cannot count the document's pages themselves
// (kqpagesplain.h), so that the filters need not load libqpdf.
//
// Usage:
//
//   kqpdfpages job-id user title copies options [file]
//   kqpdfpages --count [file]
//

#include "kqcopy.h"
#include "kqfd.h"
#include "kqlog.h"
#include "kqsignal.h"
#include "kqtempfile.h"
#include "kqjobopt.h"
#include "kqpages.h"
#include "kqpagecount.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

//
// Local functions...
//

static void kqArmTimeLimit(void);
static void kqCatchChangingDocument(void);
static void kqDocumentChanged(int sig);
static void kqDisarmTimeLimit(void);
static int  kqDocumentPath(const char *file, char *path, size_t pathsize,
                           KQ_TEMPFILE *spool, KQ_FD *spool_fd);
static void kqTimeIsUp(int sig);
static int  kqWriteCount(const char *in_path);

//
// 'main()' - Write the selected pages of the document to standard output.
//

int                                     // O - 0 on success, -2 on failure
main(int  argc,                         // I - Number of arguments
     char *argv[])                      // I - Filter command line
{
  char        ranges[KQ_PAGE_RANGES_MAX + 1];
  char        path[64];
  char        reason[1024];
  KQ_TEMPFILE spool;
  KQ_FD       spool_fd;

  kqInitSignals();
  kqCatchChangingDocument();

  if (argc >= 2 && argc <= 3 && !strcmp(argv[1], "--count"))
  {
    if (kqDocumentPath(argc > 2 ? argv[2] : nullptr, path, sizeof(path), &spool,
                       &spool_fd))
      return -2;
    return kqWriteCount(argc > 2 ? argv[2] : path);
  }

  if (argc < 6 || argc > 7)
  {
    kqLogError("Usage: kqpdfpages job-id user title copies options [file]");
    return -2;
  }

  kqHideJobSecrets(argv[5]);

  if (kqFindJobOption(argv[5], "page-ranges", ranges, sizeof(ranges)) <= 0 ||
      !ranges[0])
  {
    kqLogError("The job names no page-ranges to print");
    return -2;
  }

  if (kqDocumentPath(argc > 6 ? argv[6] : nullptr, path, sizeof(path), &spool,
                     &spool_fd))
    return -2;

  // The selection watches its own time, but libqpdf may spend long in one
  // call (rebuilding the cross-reference table of a damaged file): a timer
  // ends the program at the same bound, until the output begins.
  kqArmTimeLimit();

  if (kqSelectPagesWithin(argc > 6 ? argv[6] : path, ranges, 1, KQ_PAGES_WAIT_MS,
                          kqDisarmTimeLimit, reason, sizeof(reason)))
  {
    kqLogError("%s", reason);
    return -2;
  }

  return 0;
}

//
// 'kqArmTimeLimit()' - End the program once the selection takes too long.
//

static void
kqArmTimeLimit(void)
{
  struct sigaction action;
  struct itimerval limit = {};

  memset(&action, 0, sizeof(action));
  action.sa_handler = kqTimeIsUp;
  sigemptyset(&action.sa_mask);
  sigaction(SIGALRM, &action, nullptr);

  limit.it_value.tv_sec  = KQ_PAGES_WAIT_MS / 1000;
  limit.it_value.tv_usec = (KQ_PAGES_WAIT_MS % 1000) * 1000;
  setitimer(ITIMER_REAL, &limit, nullptr);
}

//
// 'kqCatchChangingDocument()' - End cleanly if the document shrinks.
//
// The document is read from a memory map: a file cut short while it is
// read (a job file rewritten under the filter) makes reading past its new
// end a SIGBUS, which becomes an ERROR line and status 254 instead of a
// crash.
//

static void
kqCatchChangingDocument(void)
{
  struct sigaction action;

  memset(&action, 0, sizeof(action));
  action.sa_handler = kqDocumentChanged;
  sigemptyset(&action.sa_mask);
  sigaction(SIGBUS, &action, nullptr);
}

//
// 'kqDocumentChanged()' - The document was cut short while it was read.
//

static void
kqDocumentChanged(int sig)              // I - SIGBUS
{
  static const char message[] = "ERROR: The document changed while it was read\n";

  (void)sig;
  (void)!write(2, message, sizeof(message) - 1);
  _exit(254);
}

//
// 'kqDisarmTimeLimit()' - The output begins: the timer no longer applies.
//

static void
kqDisarmTimeLimit(void)
{
  struct itimerval none = {};

  setitimer(ITIMER_REAL, &none, nullptr);
}

//
// 'kqTimeIsUp()' - The selection has taken too long: give up.
//
// Nothing has been written to standard output yet, and the new document
// has no name: ending here leaves nothing behind.
//

static void
kqTimeIsUp(int sig)                     // I - SIGALRM
{
  static const char message[] = "ERROR: Selecting the pages took longer than "
                                "5000 ms\n";

  static_assert(KQ_PAGES_WAIT_MS == 5000, "the message names the bound");
  (void)sig;
  (void)!write(2, message, sizeof(message) - 1);
  _exit(254);
}

//
// 'kqDocumentPath()' - A path libqpdf can read the document from.
//
// A named file is read as it is.  Standard input is read through
// /proc/self/fd/0 when it is a file; a pipe is spooled first, since a PDF
// is read from its end.  The spool has no name, so nothing is left behind
// even if the job is killed.
//

static int                              // O - 0, or -1 after an "ERROR: " line
kqDocumentPath(const char  *file,       // I - Named file, or nullptr
               char        *path,       // O - Path of standard input
               size_t      pathsize,    // I - Size of path
               KQ_TEMPFILE *spool,      // O - Owner of the spool
               KQ_FD       *spool_fd)   // O - Owner of its descriptor
{
  struct stat info;

  path[0] = '\0';

  if (file)
    return 0;

  if (fstat(0, &info) == 0 && S_ISREG(info.st_mode))
  {
    snprintf(path, pathsize, "/proc/self/fd/0");
    return 0;
  }

  spool_fd->reset(spool->createUnnamed());

  if (!spool_fd->valid())
  {
    kqLogError("Unable to create a temporary file: %s", strerror(errno));
    return -1;
  }

  KQ_COPY_RESULT result = kqCopyFd(0, spool_fd->get());

  if (result != COPY_OK)
  {
    kqLogCopyError(result, "standard input", "the temporary file");
    return -1;
  }

  snprintf(path, pathsize, "/proc/self/fd/%d", spool_fd->get());
  return 0;
}

//
// 'kqWriteCount()' - Write the document's page count to standard output.
//

static int                              // O - 0 on success, -2 on failure
kqWriteCount(const char *in_path)       // I - PDF file to read
{
  char          reason[1024];
  char          line[64];
  KQ_PAGE_TALLY tally;

  if (int status = kqTallyPages(in_path, KQ_PAGES_WAIT_MS, &tally, reason,
                                sizeof(reason)))
  {
    kqLogError("%s", reason);
    return status == -2 ? KQ_COUNT_REFUSED : -2;
  }

  int n = tally.claimed == tally.pages
          ? snprintf(line, sizeof(line), "%lld\n", tally.pages)
          : snprintf(line, sizeof(line), "%lld %lld\n", tally.pages, tally.claimed);

  if (kqWriteAll(1, line, static_cast<size_t>(n)))
  {
    kqLogError("Unable to write standard output: %s", strerror(errno));
    return -2;
  }

  return 0;
}
