//
// Input stage of kqpspjl: ps2pdf turns the PostScript into a PDF.
//
// The converter reads the document and writes the PDF into the spool file;
// once it has ended the spool is opened once, and that one descriptor is
// measured and sent from.  A cancel while it runs is passed on to it; the
// filter waits for it, removes what it made and dies of the signal.
//

#include "kqstage.h"

#include "kqconvert.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

//
// Local functions...
//

static int kqCancelRequested(void *data);

//
// 'kqGetDocument()' - Convert the PostScript into the spool file.
//

int                                     // O - 0 on success, -1 on error
kqGetDocument(int           argc,       // I - Number of arguments
              char          *argv[],    // I - Filter command line
              LPKQ_OPTION_T opt,        // I - Job options (resolution)
              KQ_DOCUMENT   *doc)       // O - Converted document
{
  int in_fd = kqOpenDocument(argc, argv, &doc->input, &doc->name);

  if (in_fd < 0)
    return -1;

  KQ_FD fd_tmp(doc->spool.create());

  if (!fd_tmp.valid())
  {
    kqLogError("file not opend. %s", doc->spool.path());
    return -1;
  }
  fd_tmp.close();                       // the converter writes by path

  char reason[256];

  kqDeferTermination(true);
  int status = kqConvertPostScript(in_fd, doc->spool.path(), opt->resolution,
                                   kqCancelRequested, nullptr, reason,
                                   sizeof(reason));
  kqDeferTermination(false);

  if (int sig = kqTerminateSignal())
    kqDieOfSignal(sig);                 // deletes the spool file

  if (status < 0)
  {
    kqLogDebug("%s", reason);
    kqLogError("ps2pdf process does not exist.");
    return -1;
  }
  if (status > 0)
  {
    kqLogError("%s", reason);
    kqLogError("ps2pdf process is abnormal end.");
    return -1;
  }

  doc->spool_fd.reset(open(doc->spool.path(), O_RDONLY | O_CLOEXEC));

  struct stat st;

  if (!doc->spool_fd.valid() || fstat(doc->spool_fd.get(), &st))
  {
    kqLogError("file not opend. %s", doc->spool.path());
    return -1;
  }

  doc->fd     = doc->spool_fd.get();
  doc->offset = 0;
  doc->size   = static_cast<uint64_t>(st.st_size);
  doc->name   = "the converted PDF";
  return 0;
}

//
// 'kqCancelRequested()' - Whether the scheduler has cancelled the job.
//

static int                              // O - Non-zero when cancelled
kqCancelRequested(void *data)           // I - Unused
{
  (void)data;
  return kqTerminateSignal();
}
