//
// Job stage of the printer application: a PDF (or a PostScript document
// converted to PDF) goes to the printer's device as one PJL job.
//
// The envelope is the one the filters write: the header kqMakePJL() builds
// from the job's option record, the PDF byte for byte with the length the
// header announces, and the trailer.  Once the header is out the job is
// always ended cleanly: a document that cannot be read in full, or a cancel
// that arrives meanwhile, is padded to the announced length and followed by
// the trailer, so the printer is never left inside a half-sent job.  Every
// failure aborts the job with a message that names what to change; files
// made for a job are removed on every path.
//

#include "kqappcore.h"
#include "kqappdevsocket.h"
#include "kqappguard.h"
#include "kqappjob.h"
#include "kqappfinishings.h"
#include "kqappjournal.h"
#include "kqappoptions.h"
#include "kqapppin.h"

#include "kqcopy.h"
#include "kqfd.h"
#include "kqpagecount.h"

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <iterator>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

//
// Constants...
//

// Connections a job is sent over before it is aborted, and the pause
// between them.
constexpr int KQ_APP_SEND_TRIES     = 3;
constexpr int KQ_APP_RESEND_SECONDS = 2;

//
// Local types...
//

// A page count the job owns while it is sent (given up when it ends).
struct KQ_APP_COUNTING
{
  KQ_APP_COUNT *count = nullptr;

  ~KQ_APP_COUNTING() { if (count) kqAppFinishCount(count, 0); }
};

// How one attempt at sending a job went.
enum KQ_APP_SENT
{
  KQ_APP_SENT_OK,                       // the printer took it all
  KQ_APP_SENT_CANCELED,                 // cancelled, ended at the printer
  KQ_APP_SENT_READ_FAILED,              // the spool file could not be read
  KQ_APP_SENT_NO_PRINTER,               // never connected (cancel, shutdown)
  KQ_APP_SENT_DEVICE_FAILED             // the printer did not take it
};

// The job and device a job's envelope goes to (the data of its sink).
struct KQ_APP_SINK_DATA
{
  pappl_job_t    *job;
  pappl_device_t *device;
  int            writes;                // writes so far, the header's first
};

// A file made for one job in the spool directory, removed by its owner.
struct KQ_APP_JOBFILE
{
  char path[1024] = "";

  ~KQ_APP_JOBFILE() { if (path[0]) unlink(path); }
};

//
// Local functions...
//

static bool kqAppFail(pappl_job_t *job, pappl_jreason_t jreason,
                      const char *format, ...)
    __attribute__((format(printf, 3, 4)));
static int  kqAppCreateJobFile(pappl_job_t *job, KQ_APP_JOBFILE *file,
                               const char *ext);
static void kqAppGetRequest(pappl_job_t *job, pappl_pr_options_t *options,
                            ipp_t *defaults, KQ_APP_REQUEST *req,
                            std::string *pin, std::string *encryption);
static bool kqAppGetPageRanges(pappl_job_t *job, char *ranges,
                               size_t rangessize);
static bool kqAppCanceled(pappl_job_t *job);
static int  kqAppIsCanceled(void *data);
static int  kqAppSinkCanceled(void *data);
static int  kqAppSinkWrite(void *data, const void *buf, size_t len);
static bool kqAppPrintPDF(pappl_job_t *job, pappl_device_t *device,
                          const char *pdf_path, LPKQ_OPTION_T opt,
                          int pappl_adds);
static bool kqAppResolveJob(pappl_job_t *job, pappl_pr_options_t *options,
                            LPKQ_OPTION_T opt);
static bool kqAppSendEnvelope(pappl_job_t *job, pappl_device_t *device,
                              const char *path, LPKQ_OPTION_T opt,
                              int pappl_adds);
static KQ_APP_SENT kqAppSendOnce(pappl_job_t *job, pappl_device_t *device,
                                 int fd, const char *pjl, uint64_t size,
                                 char *reason, size_t reasonsize);

// What the job being processed in this thread was printed without.
static thread_local std::string kq_app_left_out;

//
// 'kqAppFail()' - Abort a job with a message the user can act on.
//

static bool                             // O - Always false
kqAppFail(pappl_job_t     *job,         // I - Job
          pappl_jreason_t jreason,      // I - Reason to add
          const char      *format,      // I - Message
          ...)                          // I - Arguments
{
  char    message[1024];
  va_list ap;

  va_start(ap, format);
  vsnprintf(message, sizeof(message), format, ap);
  va_end(ap);

  papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "%s", message);
  papplJobSetMessage(job, "%s", message);
  papplJobSetReasons(job, jreason, PAPPL_JREASON_NONE);
  return false;
}

//
// 'kqAppCanceled()' - End a cancelled job with a message that says so.
//

static bool                             // O - Always false
kqAppCanceled(pappl_job_t *job)         // I - Job
{
  papplJobSetMessage(job, "Job canceled.");
  return false;
}

//
// 'kqAppIsCanceled()' - Whether the job of a converter has been cancelled.
//

static int                              // O - 1 if cancelled
kqAppIsCanceled(void *data)             // I - Job
{
  return papplJobIsCanceled(static_cast<pappl_job_t *>(data)) ? 1 : 0;
}

//
// 'kqAppSinkWrite()' - Write envelope bytes to the job's device.
//

static int                              // O - 0, or -1 if the device failed
kqAppSinkWrite(void       *data,        // I - KQ_APP_SINK_DATA
               const void *buf,         // I - Bytes
               size_t     len)          // I - Their number
{
  KQ_APP_SINK_DATA *to = static_cast<KQ_APP_SINK_DATA *>(data);

  to->writes ++;
  return papplDeviceWrite(to->device, buf, len) < 0 ? -1 : 0;
}

//
// 'kqAppSinkCanceled()' - Whether the job of an envelope has been cancelled.
//
// The document's first piece always goes: even a job cancelled as it
// starts reaches the printer as the start of a PDF, not as zeros alone.
//

static int                              // O - 1 if cancelled
kqAppSinkCanceled(void *data)           // I - KQ_APP_SINK_DATA
{
  KQ_APP_SINK_DATA *to = static_cast<KQ_APP_SINK_DATA *>(data);

  return to->writes > 1 && kqAppIsCanceled(to->job);
}

//
// 'kqAppCreateJobFile()' - Make a file for the job beside its document.
//

static int                              // O - Descriptor or -1
kqAppCreateJobFile(pappl_job_t    *job, // I - Job
                   KQ_APP_JOBFILE *file,// O - Owner of the file
                   const char     *ext) // I - Extension
{
  char path[sizeof(file->path)];
  int  fd = papplJobOpenFile(job, path, sizeof(path), nullptr, ext, "w");

  if (fd >= 0)
    kqCopyText(file->path, sizeof(file->path), path);

  return fd;
}

//
// 'kqAppGetPageRanges()' - The job's page-ranges as "1-3,5", if any.
//

static bool                             // O - true if the job names pages
kqAppGetPageRanges(pappl_job_t *job,    // I - Job
                   char        *ranges, // O - Ranges text
                   size_t      rangessize) // I - Size of ranges
{
  ipp_attribute_t *attr = papplJobGetAttribute(job, "page-ranges");
  size_t          len   = 0;

  ranges[0] = '\0';
  if (!attr || ippGetValueTag(attr) != IPP_TAG_RANGE)
    return false;

  for (int i = 0; i < ippGetCount(attr); i ++)
  {
    int upper, lower = ippGetRange(attr, i, &upper);
    int n = snprintf(ranges + len, rangessize - len, "%s%d-%d", i ? "," : "",
                     lower, upper);

    if (n < 0 || static_cast<size_t>(n) >= rangessize - len)
      break;
    len += static_cast<size_t>(n);
  }

  return len > 0;
}

//
// 'kqAppGetRequest()' - Collect what the job asks for.
//
// PAPPL resolves the standard attributes into the print options with the
// printer's defaults; the attributes it does not know are read from the job,
// and vendor settings the job does not name from the printer's defaults,
// which PAPPL does not apply to jobs itself.
//

static void
kqAppGetRequest(pappl_job_t        *job,      // I - Job
                pappl_pr_options_t *options,  // I - Print options
                ipp_t              *defaults, // I - Printer's driver attributes
                KQ_APP_REQUEST     *req,      // O - Request
                std::string        *pin,      // O - Storage of the PIN
                std::string        *encryption) // O - Storage of its encryption
{
  ipp_attribute_t *attr;
  char            name[128];

  memset(req, 0, sizeof(*req));
  req->user       = papplJobGetUsername(job);
  req->title      = papplJobGetName(job);
  req->copies     = options->copies;
  req->media      = options->media.size_name;
  req->source     = "auto";               // the tray only when asked for
  req->sides      = options->sides;
  req->color_mode = options->print_color_mode;
  req->quality    = options->print_quality;
  req->collate    = -1;

  // PAPPL fills in the first tray with the job's size when none is named;
  // the printer picks its own tray then, unless the default names one.
  if ((attr = papplJobGetAttribute(job, "media-col")) != nullptr &&
      (attr = ippFindAttribute(ippGetCollection(attr, 0), "media-source",
                               IPP_TAG_ZERO)) != nullptr)
    req->source = options->media.source;
  else if (papplJobGetAttribute(job, "media-source"))
    req->source = options->media.source;
  else if ((attr = ippFindAttribute(defaults, "media-col-default",
                                    IPP_TAG_BEGIN_COLLECTION)) != nullptr &&
           (attr = ippFindAttribute(ippGetCollection(attr, 0), "media-source",
                                    IPP_TAG_ZERO)) != nullptr)
    req->source = ippGetString(attr, 0, nullptr);

  kqAppGetFinishings(job, req);

  if ((attr = papplJobGetAttribute(job, "multiple-document-handling")) != nullptr)
    req->document_handling = ippGetString(attr, 0, nullptr);

  if ((attr = papplJobGetAttribute(job, "collate")) != nullptr &&
      ippGetValueTag(attr) == IPP_TAG_BOOLEAN)
    req->collate = ippGetBoolean(attr, 0) ? 1 : 0;

  if ((attr = papplJobGetAttribute(job, "number-up")) != nullptr ||
      (attr = ippFindAttribute(defaults, "number-up-default",
                               IPP_TAG_INTEGER)) != nullptr)
    req->number_up = ippGetInteger(attr, 0);

  // Vendor settings: the job's value or the printer's default.
  for (const KQ_APP_OPTION &option : kq_app_option_list)
  {
    if (!option.vendor)
      continue;

    snprintf(name, sizeof(name), "%s-default", option.name);

    if ((attr = papplJobGetAttribute(job, option.name)) != nullptr ||
        (attr = ippFindAttribute(defaults, name, IPP_TAG_ZERO)) != nullptr)
      req->*(option.value) = ippGetString(attr, 0, nullptr);

    // A proof print is the printer's sample job (one set now, the others
    // when released at the printer).
    if (option.value == &KQ_APP_REQUEST::job_type &&
        papplJobGetAttribute(job, "proof-print"))
      req->job_type = "sample";
  }

  // The PIN was taken out of the request when the job was created.
  bool has_password = false;

  if (kqAppTakePassword(job, pin, &has_password, encryption))
  {
    if (has_password)
    {
      req->password     = reinterpret_cast<const unsigned char *>(pin->c_str());
      req->password_len = pin->size();
    }
    if (!encryption->empty())
      req->password_encryption = encryption->c_str();
  }
  else if (papplJobGetAttribute(job, KQ_APP_ATTR_PIN_JOB))
  {
    // A PIN job whose PIN is gone (the application restarted while it was
    // held): an empty password fails the job below.
    req->password     = reinterpret_cast<const unsigned char *>("");
    req->password_len = 0;
    req->pin_lost     = true;
  }
  else if ((attr = papplJobGetAttribute(job, "job-password")) != nullptr)
  {
    int        len  = 0;
    const char *data = static_cast<const char *>(ippGetOctetString(attr, 0, &len));

    pin->assign(data ? data : "", data && len > 0 ? static_cast<size_t>(len) : 0);
    req->password     = reinterpret_cast<const unsigned char *>(pin->c_str());
    req->password_len = pin->size();

    if ((attr = papplJobGetAttribute(job, "job-password-encryption")) != nullptr)
      req->password_encryption = ippGetString(attr, 0, nullptr);
  }
}

//
// 'kqAppResolveJob()' - Fill the option record of a job, or abort it.
//

static bool                             // O - true on success
kqAppResolveJob(pappl_job_t        *job,      // I - Job
                pappl_pr_options_t *options,  // I - Print options
                LPKQ_OPTION_T      opt)       // O - Record
{
  ipp_t          *defaults = papplPrinterGetDriverAttributes(papplJobGetPrinter(job));
  KQ_APP_REQUEST req;
  std::string    pin, encryption;
  char           reason[512];
  int            status;

  kqAppGetRequest(job, options, defaults, &req, &pin, &encryption);

  // A finishing the printer lacks is left out (a job that asked for
  // fidelity was refused when it came); the job says so once it printed.
  char left_out[512];

  kqAppLeaveOutFinishings(&req, left_out, sizeof(left_out));
  kq_app_left_out.clear();
  if (left_out[0])
  {
    kq_app_left_out = std::string("Printed without the finishing ") + left_out +
                      ": the printer has none such.";
    papplLogJob(job, PAPPL_LOGLEVEL_WARN, "%s", kq_app_left_out.c_str());
    papplJobSetMessage(job, "%s", kq_app_left_out.c_str());
    papplJobSetReasons(job, PAPPL_JREASON_JOB_COMPLETED_WITH_WARNINGS,
                       PAPPL_JREASON_NONE);
  }

  status = kqAppMakeOptions(&req, opt, reason, sizeof(reason));
  ippDelete(defaults);
  if (!pin.empty())
    memset(pin.data(), 0, pin.size());

  if (status)
    return kqAppFail(job, PAPPL_JREASON_JOB_COMPLETED_WITH_ERRORS, "%s", reason);

  // Never the key itself: only that the job is held for one.
  papplLogJob(job, PAPPL_LOGLEVEL_INFO,
              "PJL settings: paper %s, layout %s, mode %s, duplex %s, type %s, "
              "tray %s, colour %s, %d cop%s, collate %s, %s job%s, staple %s, "
              "punch %s", paper_size_list[opt->paper].key,
              layout_list[opt->layout].key, print_mode_list[opt->print_mode].key,
              duplex_list[opt->duplex].key, media_type_list[opt->media_type].key,
              input_slot_list[opt->input_slot].key,
              color_mode_list[opt->color_mode].key, opt->copies,
              opt->copies == 1 ? "y" : "ies", collate_list[opt->collate].key,
              job_type_list[opt->job_type].key,
              opt->job_type == JOB_SECURITY ? " held for its PIN" : "",
              staple_list[opt->staple].key, punch_list[opt->punch].key);
  return true;
}

//
// 'kqAppSendOnce()' - Send the envelope over one connection to the printer.
//
// Every write is checked, and PAPPL's count of the bytes its device wrote
// must match what the envelope holds once the last buffer is flushed; then
// the device says whether the printer took the job (kqAppDeviceEnd()).
//

static KQ_APP_SENT                      // O - How it went
kqAppSendOnce(pappl_job_t    *job,      // I - Job
              pappl_device_t *device,   // I - Printer
              int            fd,        // I - PDF
              const char     *pjl,      // I - Header
              uint64_t       size,      // I - PDF length (announced)
              char           *reason,   // O - Why it failed
              size_t         reasonsize)// I - Size of reason
{
  if (kqAppDeviceBegin(job, device, reason, reasonsize))
    return KQ_APP_SENT_NO_PRINTER;

  pappl_devmetrics_t before, after;
  size_t             header_len = strlen(pjl);
  uint64_t           expected   = header_len + size + sizeof(PJLTrailer) - 1;

  papplDeviceGetMetrics(device, &before);

  // The device is the sink; PAPPL's device buffers what it writes.
  static thread_local char buffer[65536];
  KQ_APP_SINK_DATA         to   = { job, device, 0 };
  KQ_SINK                  sink = { kqAppSinkWrite, nullptr, kqAppSinkCanceled,
                                    &to, buffer, sizeof(buffer) };
  int                      error;
  uint64_t                 got;
  KQ_ENVELOPE_RESULT       result = kqWriteEnvelope(&sink, pjl, header_len, fd, 0,
                                                    size, PJLTrailer,
                                                    sizeof(PJLTrailer) - 1,
                                                    &error, &got);
  bool device_error = result == ENVELOPE_WRITE_ERROR ||
                      result == ENVELOPE_TRAILER_ERROR;
  bool read_error   = result == ENVELOPE_READ_ERROR || result == ENVELOPE_SHORT;
  bool canceled     = result == ENVELOPE_CANCELED;

  papplDeviceFlush(device);
  papplDeviceGetMetrics(device, &after);

  char detail[512] = "";

  if (!device_error && after.write_bytes - before.write_bytes != expected)
  {
    snprintf(detail, sizeof(detail), "only %llu of the job's %llu bytes were "
             "written", static_cast<unsigned long long>(after.write_bytes -
                                                        before.write_bytes),
             static_cast<unsigned long long>(expected));
    device_error = true;
  }

  // The device closes the connection in every case; its reason is the
  // better one when it has it.
  if (kqAppDeviceEnd(device, reason, reasonsize) == 0 && device_error)
    snprintf(reason, reasonsize, "%s", detail[0] ? detail :
             "the connection to the printer failed");
  else if (device_error && !reason[0])
    snprintf(reason, reasonsize, "%s", detail);
  else if (!device_error && reason[0])
    device_error = true;

  if (device_error)
    return KQ_APP_SENT_DEVICE_FAILED;
  if (read_error)
    return KQ_APP_SENT_READ_FAILED;
  return canceled ? KQ_APP_SENT_CANCELED : KQ_APP_SENT_OK;
}

//
// 'kqAppSendEnvelope()' - Send header, PDF and trailer to the printer.
//
// A job the printer did not take (it dropped the connection, closed it
// unread, or reset it) is sent again from its start over a new connection,
// up to KQ_APP_SEND_TRIES times in all; then it is aborted with a message.
// pappl_adds is what PAPPL itself adds to job-impressions-completed once
// the driver returns.
//

static bool                             // O - true on success
kqAppSendEnvelope(pappl_job_t    *job,  // I - Job
                  pappl_device_t *device, // I - Printer
                  const char     *path, // I - PDF to send
                  LPKQ_OPTION_T  opt,   // IO - Options (size set here)
                  int            pappl_adds) // I - Impressions PAPPL adds
{
  KQ_FD       in(open(path, O_RDONLY | O_CLOEXEC));
  struct stat st;
  int         waits = 0;

  // Short of descriptors, the job waits for one.
  while (!in.valid() && kqAppGuardWaitDescriptor(job, errno, &waits))
    in.reset(open(path, O_RDONLY | O_CLOEXEC));

  if (!in.valid() || fstat(in.get(), &st))
    return kqAppFail(job, PAPPL_JREASON_ABORTED_BY_SYSTEM,
                     "Unable to read the spooled document: %s", strerror(errno));

  if (st.st_size == 0)
    return kqAppFail(job, PAPPL_JREASON_DOCUMENT_FORMAT_ERROR,
                     "The document is empty: there is nothing to print.");

  if (static_cast<uint64_t>(st.st_size) > UINT32_MAX)
    return kqAppFail(job, PAPPL_JREASON_DOCUMENT_FORMAT_ERROR,
                     "The document is too large for the printer (%lld bytes, at "
                     "most %u).", static_cast<long long>(st.st_size), UINT32_MAX);

  // Whatever the client called it, only a PDF may reach the printer.
  char   head[KQ_PDF_WINDOW];
  size_t head_len = static_cast<uint64_t>(st.st_size) < sizeof(head) ?
                    static_cast<size_t>(st.st_size) : sizeof(head);

  if (kqReadAt(in.get(), head, head_len, 0))
    return kqAppFail(job, PAPPL_JREASON_ABORTED_BY_SYSTEM,
                     "Unable to read the spooled document: %s", strerror(errno));

  if (!kqIsPDFStart(head, head_len))
    return kqAppFail(job, PAPPL_JREASON_DOCUMENT_FORMAT_ERROR,
                     "The document is not a PDF (no \"%%PDF-\" in its first %zu "
                     "bytes); nothing was sent to the printer.",
                     sizeof(head));

  // The pages are counted while the job is sent.
  KQ_APP_COUNTING counting;

  counting.count = kqAppStartCount(in.get());

  char pjl[KQ_PJL_MAX];

  opt->size = static_cast<uint32_t>(st.st_size);
  if (kqMakePJL(pjl, sizeof(pjl), opt))
    return kqAppFail(job, PAPPL_JREASON_ABORTED_BY_SYSTEM,
                     "The job's settings do not fit the printer's job header.");

  char reason[512] = "";

  for (int attempt = 1; ; attempt ++)
  {
    reason[0] = '\0';

    switch (kqAppSendOnce(job, device, in.get(), pjl, opt->size, reason,
                          sizeof(reason)))
    {
      case KQ_APP_SENT_OK :
        {
          // The printer has it: on the disk at once (a crash from now on must
          // not print it again), and the message tells the end, not the last
          // step (a finishing left out is what the user must know of it).
          papplJobSetMessage(job, "%s", kq_app_left_out.empty() ? "Job completed." :
                                        kq_app_left_out.c_str());
          kqAppJournalJob(job, KQ_APP_JOURNAL_DELIVERED);

          int pages = kqAppFinishCount(counting.count, KQ_COUNT_WAIT_MS);

          counting.count = nullptr;

          // The printer makes the copies: all of them count once it has the job.
          if (pages > 0)
          {
            papplJobSetImpressions(job, pages);
            papplJobSetImpressionsCompleted(job, pages * opt->copies - pappl_adds -
                                            papplJobGetImpressionsCompleted(job));
          }
          else
            papplLogJob(job, PAPPL_LOGLEVEL_WARN, "The document's pages could "
                        "not be counted in time; the job is reported uncounted.");
          return true;
        }

      case KQ_APP_SENT_CANCELED :
          papplLogJob(job, PAPPL_LOGLEVEL_INFO, "Cancelled while sending; the "
                      "job was ended at the printer.");
          return kqAppCanceled(job);

      case KQ_APP_SENT_READ_FAILED :
          return kqAppFail(job, PAPPL_JREASON_ABORTED_BY_SYSTEM,
                           "The spooled document could not be read in full; the "
                           "printer was sent an incomplete job: print it again.");

      case KQ_APP_SENT_NO_PRINTER :
          if (papplJobIsCanceled(job))
            return kqAppCanceled(job);
          return kqAppFail(job, PAPPL_JREASON_ABORTED_BY_SYSTEM, "%s", reason);

      case KQ_APP_SENT_DEVICE_FAILED :
          break;
    }

    if (papplJobIsCanceled(job))
      return kqAppCanceled(job);

    if (attempt >= KQ_APP_SEND_TRIES)
      return kqAppFail(job, PAPPL_JREASON_ABORTED_BY_SYSTEM,
                       "The printer did not take the job (%s): it was not "
                       "printed; check the printer and print the job again.",
                       reason);

    papplLogJob(job, PAPPL_LOGLEVEL_WARN, "The printer did not take the job "
                "(%s); sending it again (attempt %d of %d).", reason,
                attempt + 1, KQ_APP_SEND_TRIES);
    papplJobSetMessage(job, "The printer did not take the job (%s); sending it "
                       "again.", reason);

    for (int i = 0; i < KQ_APP_RESEND_SECONDS * 4 && !papplJobIsCanceled(job); i ++)
      usleep(250000);
  }
}

//
// 'kqAppPrintPDF()' - Send a PDF, only the job's page ranges if it has some.
//

static bool                             // O - true on success
kqAppPrintPDF(pappl_job_t    *job,      // I - Job
              pappl_device_t *device,   // I - Printer
              const char     *pdf_path, // I - PDF
              LPKQ_OPTION_T  opt,       // I - Options
              int            pappl_adds)// I - Impressions PAPPL adds
{
  char ranges[1024];

  if (!kqAppGetPageRanges(job, ranges, sizeof(ranges)))
    return kqAppSendEnvelope(job, device, pdf_path, opt, pappl_adds);

  KQ_APP_JOBFILE pages;
  KQ_FD          fd(kqAppCreateJobFile(job, &pages, "kqpages.pdf"));
  char           reason[512];

  if (!fd.valid())
    return kqAppFail(job, PAPPL_JREASON_ABORTED_BY_SYSTEM,
                     "Unable to create a file for the selected pages: %s",
                     strerror(errno));

  if (kqAppSelectPages(pdf_path, ranges, fd.get(), reason, sizeof(reason)))
    return kqAppFail(job, PAPPL_JREASON_DOCUMENT_FORMAT_ERROR, "%s", reason);

  if (fd.close())
    return kqAppFail(job, PAPPL_JREASON_ABORTED_BY_SYSTEM,
                     "Unable to write the selected pages: %s", strerror(errno));

  return kqAppSendEnvelope(job, device, pages.path, opt, pappl_adds);
}

//
// 'kqAppPrintFile()' - Print a PDF job.
//

bool                                    // O - true on success
kqAppPrintFile(pappl_job_t        *job,     // I - Job
               pappl_pr_options_t *options, // I - Print options
               pappl_device_t     *device)  // I - Printer
{
  KQ_OPTION_T opt;

  if (!kqAppResolveJob(job, options, &opt))
    return false;

  // PAPPL counts one impression for a PDF job once it is printed.
  bool ok = kqAppPrintPDF(job, device, papplJobGetFilename(job), &opt, 1);

  memset(&opt, 0, sizeof(opt));
  return ok;
}

//
// 'kqAppFilterPostScript()' - Convert a PostScript job to PDF and print it.
//

bool                                    // O - true on success
kqAppFilterPostScript(pappl_job_t    *job,    // I - Job
                      pappl_device_t *device, // I - Printer
                      void           *data)   // I - Unused
{
  (void)data;

  pappl_pr_options_t *options = papplJobCreatePrintOptions(job, 0, true);
  KQ_OPTION_T        opt;
  bool               resolved = options && kqAppResolveJob(job, options, &opt);

  if (options)
    papplJobDeletePrintOptions(options);
  if (!resolved)
    return options ? false : kqAppFail(job, PAPPL_JREASON_ABORTED_BY_SYSTEM,
                                       "Unable to read the job's settings.");

  KQ_FD          in(open(papplJobGetFilename(job), O_RDONLY | O_CLOEXEC));
  KQ_APP_JOBFILE pdf;
  KQ_FD          fd(kqAppCreateJobFile(job, &pdf, "kqps.pdf"));
  char           reason[512];

  if (!in.valid() || !fd.valid())
    return kqAppFail(job, PAPPL_JREASON_ABORTED_BY_SYSTEM,
                     "Unable to prepare the PostScript conversion: %s",
                     strerror(errno));
  fd.close();                           // the converter writes by name

  papplLogJob(job, PAPPL_LOGLEVEL_INFO, "Converting PostScript to PDF at %d dpi.",
              opt.resolution);

  int status = kqAppConvertPostScript(in.get(), pdf.path, opt.resolution,
                                      kqAppIsCanceled, job, reason,
                                      sizeof(reason));
  in.reset();

  if (status && papplJobIsCanceled(job))
    return kqAppCanceled(job);
  if (status)
    return kqAppFail(job, PAPPL_JREASON_DOCUMENT_FORMAT_ERROR, "%s", reason);

  bool ok = kqAppPrintPDF(job, device, pdf.path, &opt, 0);

  memset(&opt, 0, sizeof(opt));
  return ok;
}

//
// 'kqAppPrintConverted()' - Print a PDF made from the job's document.
//

bool                                    // O - true on success
kqAppPrintConverted(pappl_job_t        *job,     // I - Job
                    pappl_pr_options_t *options, // I - Print options
                    pappl_device_t     *device,  // I - Printer
                    const char         *pdf_path,// I - PDF
                    bool               has_copies) // I - PDF holds every copy
{
  KQ_OPTION_T opt;

  if (!kqAppResolveJob(job, options, &opt))
    return false;

  if (has_copies)
    opt.copies = 1;

  bool ok = kqAppSendEnvelope(job, device, pdf_path, &opt, 0);

  memset(&opt, 0, sizeof(opt));
  return ok;
}
