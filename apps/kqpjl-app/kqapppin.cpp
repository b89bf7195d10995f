//
// PINs of secure jobs in the printer application.
//
// Clients send "job-password" in the operation group of Print-Job and
// Create-Job (CUPS's ipp backend does), but PAPPL 1.3 copies only the job
// group into a job, so the PIN would be lost and the job printed openly.  The
// application therefore takes the PIN out of the request at the moment PAPPL
// creates the job, from either group, and keeps it here, keyed by printer and
// job, until the job stage takes it once.  The PIN never becomes a job
// attribute, so Get-Job-Attributes cannot return it and the job history does
// not keep it; the entry of a job that ends without printing is wiped when
// the job completes.  A held job keeps only the mark that it has a PIN,
// so after a restart, with the PIN gone, it fails rather than print openly.
//
// PAPPL offers no public hook at job creation; its internal _papplJobCreate()
// is wrapped instead (libpappl calls it through its PLT).  The wrapper is
// built only for the PAPPL release it was written against.
//

#include "kqappjournal.h"
#include "kqapppappl.h"
#include "kqapppin.h"
#include "kqappqueue.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <map>
#include <mutex>
#include <string>
#include <utility>

//
// Local globals...
//

// A PIN and its job-password-encryption, kept until the job prints.
struct KQ_APP_PIN
{
  std::string password;
  std::string encryption;
  bool        has_password = false;

  ~KQ_APP_PIN() { wipe(); }
  void wipe()
  {
    if (!password.empty())
      memset(password.data(), 0, password.size());
    password.clear();
  }
};

static std::mutex                                  kq_pin_mutex;
static std::map<std::pair<int, int>, KQ_APP_PIN>   kq_pins;

//
// Local functions...
//

static bool kqAppTakeFromRequest(ipp_t *attrs, KQ_APP_PIN *pin);

//
// 'kqAppTakeFromRequest()' - Remove the PIN attributes from a request.
//

static bool                             // O - true if there were any
kqAppTakeFromRequest(ipp_t      *attrs, // I - Request
                     KQ_APP_PIN *pin)   // O - PIN found
{
  bool            found = false;
  ipp_attribute_t *attr;

  while ((attr = ippFindAttribute(attrs, "job-password", IPP_TAG_ZERO)) != nullptr)
  {
    int        len   = 0;
    const char *data = static_cast<const char *>(ippGetOctetString(attr, 0, &len));

    if (!pin->has_password)
    {
      pin->password.assign(data ? data : "", data && len > 0 ? static_cast<size_t>(len) : 0);
      pin->has_password = true;
    }

    // Overwrite the request's copy before it is freed.
    if (data && len > 0)
      memset(const_cast<char *>(data), 0, static_cast<size_t>(len));

    ippDeleteAttribute(attrs, attr);
    found = true;
  }

  while ((attr = ippFindAttribute(attrs, "job-password-encryption",
                                  IPP_TAG_ZERO)) != nullptr)
  {
    const char *value = ippGetString(attr, 0, nullptr);

    if (pin->encryption.empty() && value)
      pin->encryption = value;
    ippDeleteAttribute(attrs, attr);
    found = true;
  }

  return found;
}

//
// 'kqAppTakePassword()' - Take the PIN of a job (once).
//

bool                                    // O - true if the job had PIN attributes
kqAppTakePassword(pappl_job_t *job,     // I - Job
                  std::string *password,// O - PIN (empty for none)
                  bool        *has_password, // O - Whether job-password was sent
                  std::string *encryption)   // O - job-password-encryption
{
  std::lock_guard<std::mutex> lock(kq_pin_mutex);
  auto key = std::make_pair(papplPrinterGetID(papplJobGetPrinter(job)),
                            papplJobGetID(job));
  auto it  = kq_pins.find(key);

  if (it == kq_pins.end())
    return false;

  *password     = it->second.password;
  *has_password = it->second.has_password;
  *encryption   = it->second.encryption;
  kq_pins.erase(it);
  return true;
}

//
// 'kqAppForgetPassword()' - Wipe the PIN of a job that has ended.
//

void
kqAppForgetPassword(pappl_job_t *job)   // I - Job
{
  std::lock_guard<std::mutex> lock(kq_pin_mutex);

  kq_pins.erase(std::make_pair(papplPrinterGetID(papplJobGetPrinter(job)),
                               papplJobGetID(job)));
}

//
// 'kqAppJobEvent()' - Wipe the PIN and the document of every ended job.
//

void
kqAppJobEvent(pappl_system_t  *system,  // I - System
              pappl_printer_t *printer, // I - Printer
              pappl_job_t     *job,     // I - Job
              pappl_event_t   event,    // I - Event
              void            *data)    // I - Unused
{
  (void)system;
  (void)printer;
  (void)data;

  if (!job)
    return;

  // Every change of a job's state goes to the journal; where it matters
  // (anything but the start of printing) before the change is reported.
  if (event & (PAPPL_EVENT_JOB_STATE_CHANGED | PAPPL_EVENT_JOB_COMPLETED |
               PAPPL_EVENT_JOB_STOPPED))
    kqAppJournalJob(job, papplJobGetState(job) == IPP_JSTATE_PROCESSING ?
                         KQ_APP_JOURNAL_LATER : KQ_APP_JOURNAL_SYNC);

  if (!(event & PAPPL_EVENT_JOB_COMPLETED))
    return;

  kqAppForgetPassword(job);

  // PAPPL removes the document of a job it printed, but not the document of
  // one cancelled before printing, nor the attributes file it saved beside
  // it while the job was held: no copy stays in the spool.
  const char *filename = papplJobGetFilename(job);
  char       path[1024];
  int        fd;

  if (filename && *filename)
    unlink(filename);

  if ((fd = papplJobOpenFile(job, path, sizeof(path), nullptr, "ipp", "r")) >= 0)
  {
    close(fd);
    unlink(path);
  }
}

//
// 'kqAppKeepJobAttribute()' - Keep the job's own attributes, no PIN.
//

static int                              // O - 1 to copy
kqAppKeepJobAttribute(void            *context, // I - Unused
                      ipp_t           *dst,     // I - Unused
                      ipp_attribute_t *attr)    // I - Attribute
{
  (void)context;
  (void)dst;

  const char *name = ippGetName(attr);

  return ippGetGroupTag(attr) == IPP_TAG_JOB && name &&
         strcmp(name, "job-password") && strcmp(name, "job-password-encryption");
}

//
// 'kqAppSaveJobAttributes()' - Spool a new job's attributes beside its
//                              document.
//
// PAPPL writes them only with the state file; a job accepted since then
// would not outlive a crash without them (kqappjournal.cpp).
//

static void
kqAppSaveJobAttributes(pappl_job_t *job,  // I - Job
                       ipp_t       *attrs)// I - Its request, without the PIN
{
  char path[1024];
  int  fd = attrs ? papplJobOpenFile(job, path, sizeof(path), nullptr, "ipp", "w")
                  : -1;

  if (fd < 0)
    return;

  ipp_t *copy = ippNew();

  ippCopyAttributes(copy, attrs, 0, kqAppKeepJobAttribute, nullptr);
  if (ippWriteFile(fd, copy) != IPP_STATE_DATA)
    papplLogJob(job, PAPPL_LOGLEVEL_WARN, "Unable to spool the job's attributes.");
  ippDelete(copy);
  close(fd);
}

//
// '_papplJobCreate()' - Create a job, keeping its PIN out of its attributes.
//

extern "C" pappl_job_t *                // O - Job
_papplJobCreate(pappl_printer_t *printer,   // I - Printer
                int             job_id,     // I - Job ID or 0
                const char      *username,  // I - User
                const char      *format,    // I - Document format
                const char      *job_name,  // I - Job name
                ipp_t           *attrs)     // I - Request attributes
{
  typedef pappl_job_t *(*create_t)(pappl_printer_t *, int, const char *,
                                   const char *, const char *, ipp_t *);
  static create_t real = reinterpret_cast<create_t>(
      kqAppRealFunction(KQ_APP_REAL__papplJobCreate));
  KQ_APP_PIN      pin;
  bool            found = attrs && kqAppTakeFromRequest(attrs, &pin);

  if (!real)
    return nullptr;

  // The job remembers that it came with a PIN (never the PIN itself), so a
  // held job that outlives the application fails instead of printing openly.
  if (pin.has_password)
    ippAddBoolean(attrs, IPP_TAG_JOB, KQ_APP_ATTR_PIN_JOB, 1);

  kqAppJournalJobChange(true);
  pappl_job_t *job = real(printer, job_id, username, format, job_name, attrs);
  kqAppJournalJobChange(false);

  if (job)
  {
    kqAppJobCreated(job);
    if (!job_id)
      kqAppSaveJobAttributes(job, attrs);
  }

  if (job && found)
  {
    std::lock_guard<std::mutex> lock(kq_pin_mutex);
    KQ_APP_PIN                  &entry = kq_pins[std::make_pair(
        papplPrinterGetID(printer), papplJobGetID(job))];

    entry.password     = pin.password;
    entry.has_password = pin.has_password;
    entry.encryption   = pin.encryption;
  }

  return job;
}
