//
// Pass-through filter pdftopdfkq: hands the document on unchanged.
//
// It runs ahead of kqpdfpjl for PDF jobs and needs no printer data: the
// file named on the command line, or standard input, is copied to standard
// output byte for byte.
//
// Usage:
//
//   pdftopdfkq job-id user title copies options [file]
//

#include "kqio.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

//
// 'main()' - Copy the document to standard output.
//

int                                     // O - 0 on success, -2 on failure
main(int  argc,                         // I - Number of arguments
     char *argv[])                      // I - Filter command line
{
  KQ_FD      input;
  int        fd_in   = 0;
  const char *in_name = "standard input";

  kqInitSignals();

  if (argc > 6)
  {
    in_name = argv[6];
    input.reset(open(argv[6], O_RDONLY | O_CLOEXEC));

    if (!input.valid())
    {
      kqLogError("Unable to open '%s': %s", argv[6], strerror(errno));
      return -2;
    }

    fd_in = input.get();
  }

  KQ_COPY_RESULT result = kqCopyFd(fd_in, 1);

  if (result != COPY_OK)
  {
    kqLogCopyError(result, in_name, "standard output");
    return -2;
  }

  return 0;
}
