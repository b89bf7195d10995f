//
// Page selection program kqpdfpages: writes the pages of a PDF job that its
// "page-ranges" option names.  The pass-through filter pdftopdfkq becomes
// this program (same command line) when a job asks for page ranges, so only
// such jobs load libqpdf.  The document is the file named on the command
// line, or standard input, which is first spooled to a temporary file when
// it is not a file (the PDF must be read from its end).
//
// With "--count" it writes the number of pages of the document instead, as
// a decimal number and a line feed: the PJL filters run it beside the
// sending of a job, for the scheduler's page accounting, so that the
// filters themselves need not load libqpdf.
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

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

//
// Local functions...
//

static int kqDocumentPath(const char *file, char *path, size_t pathsize,
                          KQ_TEMPFILE *spool, KQ_FD *spool_fd);
static int kqWriteCount(const char *in_path);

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

  if (kqSelectPages(argc > 6 ? argv[6] : path, ranges, 1, reason, sizeof(reason)))
  {
    kqLogError("%s", reason);
    return -2;
  }

  return 0;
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
  char      reason[1024];
  char      line[32];
  long long count;

  if (kqCountPages(in_path, &count, reason, sizeof(reason)))
  {
    kqLogError("%s", reason);
    return -2;
  }

  int n = snprintf(line, sizeof(line), "%lld\n", count);

  if (kqWriteAll(1, line, static_cast<size_t>(n)))
  {
    kqLogError("Unable to write standard output: %s", strerror(errno));
    return -2;
  }

  return 0;
}
