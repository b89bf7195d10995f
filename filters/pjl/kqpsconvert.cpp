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
// A document in a regular file (the scheduler names the job's file to the
// first filter) is converted from the first moment: the resolution is read
// from the options text and the PPD's default line before the options are
// resolved, and should the resolution disagree, the converter is stopped
// and started again on the same file at the resolution it says.  A
// document from a pipe can be read once only: its converter waits for the
// resolved options.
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
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

//
// Local functions...
//

static int kqCancelRequested(void *data);
static int kqGuessResolution(const char *options);
static int kqUseSpool(KQ_DOCUMENT *doc, int fd, const char *name);
static int kqSelectPages(char *argv[], int pdf_fd, KQ_DOCUMENT *doc);

// The scheduler gives kqpspjl a PostScript file by name; on standard input
// it comes from a filter that made the PostScript.
const char kq_previous_stage[] = "the one that made the PostScript";

//
// 'KQ_EARLY' - The converter started before the options were resolved.
//
struct KQ_EARLY
{
  KQ_CONVERTER conv;                    // the running converter
  KQ_FD        input;                   // owner of a named document (kept
                                        // also when no converter started:
                                        // a named FIFO opens only once)
  KQ_FD        spool;                   // the spool file it writes
  int          in_fd      = -1;         // what it reads
  off_t        offset     = 0;          // where the document starts there
  int          resolution = 0;          // what it was started at
};

static KQ_EARLY kq_early;

// Largest part of the PPD read for its default print mode.
static constexpr size_t KQ_PPD_SCAN_MAX = 256 * 1024;

//
// 'kqGuessResolution()' - The resolution the options will most likely ask
// for, read without libcups: the job's own KQOutputMode, else the PPD's
// default one.
//
// Only a guess: the resolved options decide (libcups maps print-quality
// through the PPD's presets, for one).
//

static int                              // O - Dots per inch
kqGuessResolution(const char *options)  // I - Options text
{
  char mode[64] = "";

  if (kqFindJobOption(options, "KQOutputMode", mode, sizeof(mode)) <= 0 ||
      (strcasecmp(mode, "Standard") && strcasecmp(mode, "Quality2") &&
       strcasecmp(mode, "Speed")))
  {
    // The PPD's "*DefaultKQOutputMode: choice" line.
    static char buf[KQ_PPD_SCAN_MAX + 1];
    const char  *ppd = getenv("PPD");
    size_t      len  = 0;

    mode[0] = '\0';

    if (ppd && *ppd)
    {
      KQ_FD fd(open(ppd, O_RDONLY | O_CLOEXEC));
      ssize_t n;

      while (fd.valid() && len < KQ_PPD_SCAN_MAX &&
             (n = read(fd.get(), buf + len, KQ_PPD_SCAN_MAX - len)) > 0)
        len += static_cast<size_t>(n);
    }
    buf[len] = '\0';

    static const char key[] = "\n*DefaultKQOutputMode:";
    const char *line = static_cast<const char *>(memmem(buf, len, key, sizeof(key) - 1));

    if (line)
    {
      line += sizeof(key) - 1;
      line += strspn(line, " \t");
      size_t word = strcspn(line, " \t\r\n");

      if (word < sizeof(mode))
      {
        memcpy(mode, line, word);
        mode[word] = '\0';
      }
    }
  }

  return strcasecmp(mode, "Quality2") ? 600 : 1200;
}

//
// 'kqStartDocument()' - Start the converter on a document in a regular file.
//

void
kqStartDocument(int  argc,              // I - Number of arguments
                char *argv[])           // I - Filter command line
{
  int         in_fd = 0;
  struct stat st;

  if (argc < 6)
    return;

  if (argc > 6)
  {
    kq_early.input.reset(open(argv[6], O_RDONLY | O_CLOEXEC));
    if (!kq_early.input.valid())
      return;
    in_fd = kq_early.input.get();
  }

  off_t offset = lseek(in_fd, 0, SEEK_CUR);

  if (fstat(in_fd, &st) || !S_ISREG(st.st_mode) || offset < 0 ||
      offset >= st.st_size)
    return;

  KQ_TEMPFILE spool_file;
  KQ_FD       spool(spool_file.createUnnamed());
  char        reason[256];
  int         resolution = kqGuessResolution(argv[5]);

  if (!spool.valid())
    return;

  // From here a cancel is passed on to the converter and taken once it has
  // ended, as while it is waited for.
  kqDeferTermination(true);

  if (kqStartPostScriptFd(&kq_early.conv, in_fd, spool.get(), resolution,
                          reason, sizeof(reason)))
  {
    kqDeferTermination(false);
    return;
  }

  kq_early.spool.reset(spool.release());
  kq_early.in_fd      = argc > 6 ? kq_early.input.get() : 0;
  kq_early.offset     = offset;
  kq_early.resolution = resolution;
}

//
// 'kqDropDocument()' - Stop the early converter of a job that ends now.
//

void
kqDropDocument(void)
{
  kqStopFilter(&kq_early.conv);
  kq_early.spool.reset();
  kq_early.input.reset();
}

//
// 'kqGetDocument()' - Convert the PostScript into the spool file.
//

int                                     // O - 0 on success, -1 on error
kqGetDocument(int           argc,       // I - Number of arguments
              char          *argv[],    // I - Filter command line
              LPKQ_OPTION_T opt,        // I - Job options (resolution)
              KQ_DOCUMENT   *doc)       // O - Converted document
{
  KQ_CONVERTER later;                   // a converter started only now
  KQ_CONVERTER *conv = &later;
  KQ_FD        fd_tmp;
  int          in_fd;
  char         reason[256];
  int          status = 0;

  if (kq_early.conv.running())
  {
    // The converter runs already; it was asked for the wrong resolution
    // only when the resolved options say otherwise.
    doc->input.reset(kq_early.input.release());
    doc->name = argc > 6 ? argv[6] : "standard input";
    fd_tmp.reset(kq_early.spool.release());
    in_fd = kq_early.in_fd;
    conv  = &kq_early.conv;

    if (kq_early.resolution != opt->resolution)
    {
      kqLogDebug("The job asks for %d dpi: ps2pdf, started at %d dpi, starts "
                 "again", opt->resolution, kq_early.resolution);
      kqStopFilter(conv);

      if (ftruncate(fd_tmp.get(), 0) ||
          lseek(in_fd, kq_early.offset, SEEK_SET) != kq_early.offset)
      {
        kqLogError("Unable to read %s again: %s", doc->name, strerror(errno));
        kqDeferTermination(false);
        return -1;
      }

      conv   = &later;
      status = kqStartPostScriptFd(conv, in_fd, fd_tmp.get(), opt->resolution,
                                   reason, sizeof(reason));
    }
  }
  else
  {
    // The named document opened already, or standard input; a name that
    // could not be opened then is tried again here, for its message.
    if (kq_early.input.valid())
    {
      doc->input.reset(kq_early.input.release());
      doc->name = argv[6];
      in_fd     = doc->input.get();
    }
    else if ((in_fd = kqOpenDocument(argc, argv, &doc->input, &doc->name)) < 0)
      return -1;

    // Ghostscript would make an empty PDF of nothing, or fail for reasons
    // of its own: no data is reported as such.
    if (kqInputIsEmpty(in_fd))
    {
      kqLogNoDocument(doc);
      return -1;
    }

    fd_tmp.reset(doc->spool.createUnnamed());

    if (!fd_tmp.valid())
    {
      kqLogError("file not opend. %s", doc->spool.name());
      return -1;
    }

    kqDeferTermination(true);
    status = kqStartPostScriptFd(conv, in_fd, fd_tmp.get(), opt->resolution,
                                 reason, sizeof(reason));
  }

  if (status == 0)
    status = kqFinishPostScriptFd(conv, fd_tmp.get(), kqCancelRequested,
                                  nullptr, reason, sizeof(reason));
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
