//
// Pass-through filter pdftopdfkq: hands the document on unchanged.
//
// It runs ahead of kqpdfpjl for PDF jobs and needs no printer data: the
// file named on the command line, or standard input, is copied to standard
// output byte for byte, without looking at the PDF.  Only a job that names
// "page-ranges" needs the document parsed: the filter then becomes its page
// selection program kqpdfpages (found beside the filter itself, never on a
// search path), which keeps the filter free of any library but the C one.
//
// Usage:
//
//   pdftopdfkq job-id user title copies options [file]
//

#include "kqcopy.h"
#include "kqfd.h"
#include "kqhelper.h"
#include "kqlog.h"
#include "kqsignal.h"
#include "kqjobopt.h"
#include "kqpages.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

//
// Local functions...
//

static int kqExecPageSelection(char *argv[]);

//
// 'main()' - Copy the document to standard output.
//

int                                     // O - 0 on success, -2 on failure
main(int  argc,                         // I - Number of arguments
     char *argv[])                      // I - Filter command line
{
  KQ_FD      input;
  int        fd_in;
  const char *in_name;
  char       ranges[KQ_PAGE_RANGES_MAX + 1];
  int        found;

  kqInitSignals();

  // The PIN and hold key are not this filter's business: out of the
  // process list at once (kqpdfpages, exec'd below, gets them hidden).
  if (argc > 5)
    kqHideJobSecrets(argv[5]);

  found = argc > 5 ? kqFindJobOption(argv[5], "page-ranges", ranges, sizeof(ranges)) : 0;

  if (found < 0)
  {
    kqLogError("The page-ranges value is too long");
    return -2;
  }

  if (found > 0 && ranges[0])
    return kqExecPageSelection(argv);

  fd_in = kqOpenDocument(argc, argv, &input, &in_name);
  if (fd_in < 0)
    return -2;

  KQ_COPY_RESULT result = kqCopyFd(fd_in, 1);

  if (result != COPY_OK)
  {
    kqLogCopyError(result, in_name, "standard output");
    return -2;
  }

  return 0;
}

//
// 'kqExecPageSelection()' - Become kqpdfpages, from this program's folder.
//
// The same command line goes on; only argv[0] names the helper.  Returns
// only on failure.
//

static int                              // O - -2 (exec failed)
kqExecPageSelection(char *argv[])       // I - Filter command line
{
  char helper[PATH_MAX];

  if (kqHelperPath("kqpdfpages", helper, sizeof(helper)))
  {
    kqLogError("Unable to find the folder of pdftopdfkq: %s", strerror(errno));
    return -2;
  }

  argv[0] = helper;
  execv(helper, argv);

  kqLogError("Unable to run the page selection program '%s': %s", helper,
             strerror(errno));
  return -2;
}
