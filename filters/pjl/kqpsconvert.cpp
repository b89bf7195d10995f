//
// Input stage of kqpspjl: ps2pdf turns the PostScript into a PDF.
//
// The converter reads the document and writes the PDF into a spool file
// that has no name (it opens the file again through /dev/fd), so nothing of
// it can be left behind; once it has ended that one descriptor is measured
// and sent from.  A cancel while it runs is passed on to it; the filter
// waits for it, removes what it made and dies of the signal.  A job
// that asks for page ranges gets them from the converted PDF through the
// page-selection program kqpdfpages, as a PDF job does through pdftopdfkq.
//

#include "kqstage.h"

#include "kqconvert.h"
#include "kqfd.h"
#include "kqhelper.h"
#include "kqjobopt.h"
#include "kqlog.h"
#include "kqpages.h"
#include "kqsignal.h"
#include "kqtempfile.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

//
// Local functions...
//

static int kqCancelRequested(void *data);
static int kqUseSpool(KQ_DOCUMENT *doc, int fd, const char *name);
static int kqSelectPages(char *argv[], int pdf_fd, KQ_DOCUMENT *doc);

// The scheduler gives kqpspjl a PostScript file by name; on standard input
// it comes from a filter that made the PostScript.
const char kq_previous_stage[] = "the one that made the PostScript";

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

  // Ghostscript would make an empty PDF of nothing, or fail for reasons of
  // its own: no data is reported as such.
  if (kqInputIsEmpty(in_fd))
  {
    kqLogNoDocument(doc);
    return -1;
  }

  KQ_FD fd_tmp(doc->spool.createUnnamed());

  if (!fd_tmp.valid())
  {
    kqLogError("file not opend. %s", doc->spool.name());
    return -1;
  }

  char reason[256];

  kqDeferTermination(true);
  int status = kqConvertPostScriptFd(in_fd, fd_tmp.get(), opt->resolution,
                                     kqCancelRequested, nullptr, reason,
                                     sizeof(reason));
  kqDeferTermination(false);

  if (int sig = kqTerminateSignal())
    kqRaiseSignal(sig);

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

  char ranges[KQ_PAGE_RANGES_MAX + 1];
  int  found = kqFindJobOption(argv[5], "page-ranges", ranges, sizeof(ranges));

  if (found < 0)
  {
    kqLogError("The page-ranges value is too long");
    return -1;
  }
  if (found > 0 && ranges[0])
    return kqSelectPages(argv, fd_tmp.get(), doc);

  return kqUseSpool(doc, dup(fd_tmp.get()), "the converted PDF");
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

//
// 'kqSelectPages()' - Keep the job's page ranges of the converted PDF.
//
// kqpdfpages (found beside this filter, never on the search path) reads the
// converted PDF as its standard input and writes the selected pages into a
// file without a name, which becomes the document; its own reason for a
// failure (a range outside the document) becomes the filter's "ERROR: "
// line.
//

static int                              // O - 0 on success, -1 on error
kqSelectPages(char        *argv[],      // I - Filter command line
              int         pdf_fd,       // I - Converted PDF
              KQ_DOCUMENT *doc)         // O - Selected pages
{
  char helper[PATH_MAX];
  char unnamed[PATH_MAX];

  if (kqHelperPath("kqpdfpages", helper, sizeof(helper)))
  {
    kqLogError("Unable to find the folder of kqpspjl: %s", strerror(errno));
    return -1;
  }

  KQ_FD out(kqCreateUnnamed(kqSpoolFolder(), "tmp_kqpagesXXXXXX", true, unnamed,
                            sizeof(unnamed)));

  if (!out.valid())
  {
    kqLogError("Unable to create a temporary file in %s: %s", kqSpoolFolder(),
               strerror(errno));
    return -1;
  }

  const char *args[] = { helper, argv[1], argv[2], argv[3], argv[4], argv[5],
                         nullptr };
  char       reason[512];

  // Run like the converter: its own process group, a cancel passed on to
  // it, what it says drained into the log; its output is the new document.
  kqDeferTermination(true);
  int status = kqExecFilter(args, pdf_fd, out.get(), -1, kqCancelRequested,
                            nullptr, reason, sizeof(reason));
  kqDeferTermination(false);

  if (int sig = kqTerminateSignal())
    kqRaiseSignal(sig);

  if (status)
  {
    // Its own report is already an "ERROR: " line; say it once.
    const char *text = strncmp(reason, "ERROR: ", 7) ? reason : reason + 7;

    kqLogError("%s", text);
    return -1;
  }

  return kqUseSpool(doc, dup(out.get()), "the selected pages");
}

//
// 'kqUseSpool()' - Make a finished file the document, measured once.
//
// The descriptor becomes the document's own (closed with it); the size
// read here is the size announced and sent.
//

static int                              // O - 0 on success, -1 on error
kqUseSpool(KQ_DOCUMENT *doc,            // O - Document to send
           int         fd,              // I - Finished file, or -1 (errno)
           const char  *name)           // I - Its name for messages
{
  struct stat st;

  doc->spool_fd.reset(fd);

  if (!doc->spool_fd.valid() || fstat(doc->spool_fd.get(), &st))
  {
    kqLogError("Unable to read %s: %s", name, strerror(errno));
    return -1;
  }

  doc->fd     = doc->spool_fd.get();
  doc->offset = 0;
  doc->size   = static_cast<uint64_t>(st.st_size);
  doc->name   = name;
  return 0;
}
