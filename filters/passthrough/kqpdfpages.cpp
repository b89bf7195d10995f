//
// Page selection program kqpdfpages: writes the pages of a PDF job that its
// "page-ranges" option names.  The pass-through filter pdftopdfkq becomes
// this program (same command line) when a job asks for page ranges, so only
// such jobs load libqpdf.  The document is the file named on the command
// line, or standard input, which is first spooled to a temporary file when
// it is not a file (the PDF must be read from its end).
//
// Usage:
//
//   kqpdfpages job-id user title copies options [file]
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
// 'main()' - Write the selected pages of the document to standard output.
//

int                                     // O - 0 on success, -2 on failure
main(int  argc,                         // I - Number of arguments
     char *argv[])                      // I - Filter command line
{
  char        ranges[KQ_PAGE_RANGES_MAX + 1];
  char        path[64];
  char        reason[1024];
  const char  *in_path = path;
  KQ_TEMPFILE spool;
  KQ_FD       spool_fd;
  struct stat info;

  kqInitSignals();

  if (argc < 6 || argc > 7)
  {
    kqLogError("Usage: kqpdfpages job-id user title copies options [file]");
    return -2;
  }

  if (kqFindJobOption(argv[5], "page-ranges", ranges, sizeof(ranges)) <= 0 ||
      !ranges[0])
  {
    kqLogError("The job names no page-ranges to print");
    return -2;
  }

  if (argc > 6)
    in_path = argv[6];
  else if (fstat(0, &info) == 0 && S_ISREG(info.st_mode))
    snprintf(path, sizeof(path), "/proc/self/fd/0");
  else
  {
    // A pipe: spool it, the PDF is read from its end.  The spool has no
    // name, so nothing is left behind even if the job is killed.
    spool_fd.reset(spool.createUnnamed());

    if (!spool_fd.valid())
    {
      kqLogError("Unable to create a temporary file: %s", strerror(errno));
      return -2;
    }

    KQ_COPY_RESULT result = kqCopyFd(0, spool_fd.get());

    if (result != COPY_OK)
    {
      kqLogCopyError(result, "standard input", "the temporary file");
      return -2;
    }

    snprintf(path, sizeof(path), "/proc/self/fd/%d", spool_fd.get());
  }

  if (kqSelectPages(in_path, ranges, 1, reason, sizeof(reason)))
  {
    kqLogError("%s", reason);
    return -2;
  }

  return 0;
}
