//
// Job processing order of the printer application: each job is processed
// once, and one printer processes one job at a time.
//
// PAPPL 1.3 starts a job in a thread of its own from several places (a new
// document, a released job, the end of the previous job).  Two faults follow
// under concurrency.  The thread marks its job "processing" only some time
// after it was started, so a second look for pending jobs in between starts
// the same job again: two threads print it and both finish it, which sends
// it twice and later frees it twice.  And the look reads "is a job being
// processed" before it takes the printer's lock, so a look that began just
// before a job started goes on to start the next pending job beside it: two
// jobs write to one printer's connection at once.
//
// The wrappers here guard both.  Every job the application creates gets an
// entry keyed by its address; the first thread to take a pending job marks
// it taken, any other thread started for it returns at once.  The entry is
// removed (under the same lock) when PAPPL frees the job, so a late thread
// finds no entry and never reads freed memory; a serial number tells a job
// from a later one that got the same address.  A thread that has taken its
// job then waits for the printer's own lock, held for the whole of the job,
// and looks again that the job still waits to be printed (it may have been
// cancelled meanwhile).  libpappl calls these functions through its symbol
// table, so the application's definitions take their place; they are built
// only for the PAPPL release they were written against.
//
// The same wrappers record each job's changes in the journal: a job is
// accepted once its document is spooled (_papplJobSubmitFile()), released,
// held or cancelled, and ended once its thread returns.  PAPPL frees a job
// it let go of a few seconds later (kqAppReapJobs()): its request handlers
// use a job for a moment after they let go of the printer's lock.
//

#include "kqappcore.h"
#include "kqappjournal.h"
#include "kqapppappl.h"
#include "kqappqueue.h"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

//
// Local types...
//

// What the application knows of one live job.
struct KQ_APP_JOBMARK
{
  uint64_t serial = 0;                  // tells jobs at one address apart
  bool     taken  = false;              // a thread is processing it
};

//
// Local globals...
//

static std::mutex                                     kq_queue_mutex;
static std::map<const pappl_job_t *, KQ_APP_JOBMARK>  kq_queue_jobs;
static std::map<int, std::unique_ptr<std::mutex>>     kq_queue_printers;
static uint64_t                                       kq_queue_serial = 0;

// Jobs the history's trimming let go of (freed KQ_APP_FREE_SECONDS later).
constexpr double KQ_APP_FREE_SECONDS = 5.0;

struct KQ_APP_FREED
{
  double          when;                 // let go of then
  pappl_job_t     *job;
  pappl_printer_t *printer;             // its printer, and the printer's ID
  int             printer_id;
};

static std::mutex                kq_free_mutex;
static std::deque<KQ_APP_FREED>  kq_free_jobs;
static thread_local bool         kq_free_later = false;

//
// Local functions...
//

static bool       kqAppTakeJob(pappl_job_t *job, uint64_t *serial);
static bool       kqAppStillPending(pappl_job_t *job, uint64_t serial);
static std::mutex *kqAppPrinterLock(pappl_job_t *job);

//
// 'kqAppJobCreated()' - Register a job PAPPL has just created.
//

void
kqAppJobCreated(pappl_job_t *job)       // I - Job
{
  std::lock_guard<std::mutex> lock(kq_queue_mutex);
  KQ_APP_JOBMARK              &mark = kq_queue_jobs[job];

  mark.serial = ++ kq_queue_serial;
  mark.taken  = false;
}

//
// 'kqAppTakeJob()' - Mark a live, pending job taken by this thread.
//

static bool                             // O - true if this thread prints it
kqAppTakeJob(pappl_job_t *job,          // I - Job (possibly freed)
             uint64_t    *serial)       // O - Its serial number
{
  std::lock_guard<std::mutex> lock(kq_queue_mutex);
  auto                        it = kq_queue_jobs.find(job);

  // No entry: freed (or never ours); taken: another thread has it.  The
  // job's memory is read only while its entry exists, under the lock that
  // its removal takes too.
  if (it == kq_queue_jobs.end() || it->second.taken ||
      papplJobGetState(job) != IPP_JSTATE_PENDING)
    return false;

  it->second.taken = true;
  *serial          = it->second.serial;
  return true;
}

//
// 'kqAppStillPending()' - Whether a taken job is still the same and pending.
//

static bool                             // O - true to go on printing it
kqAppStillPending(pappl_job_t *job,     // I - Job
                  uint64_t    serial)   // I - Serial number when taken
{
  std::lock_guard<std::mutex> lock(kq_queue_mutex);
  auto                        it = kq_queue_jobs.find(job);

  return it != kq_queue_jobs.end() && it->second.serial == serial &&
         papplJobGetState(job) == IPP_JSTATE_PENDING;
}

//
// 'kqAppPrinterLock()' - The lock a printer holds while it prints a job.
//

static std::mutex *                     // O - Lock of the job's printer
kqAppPrinterLock(pappl_job_t *job)      // I - Job (taken, so alive)
{
  std::lock_guard<std::mutex> lock(kq_queue_mutex);
  auto                        &entry = kq_queue_printers[
      papplPrinterGetID(papplJobGetPrinter(job))];

  if (!entry)
    entry = std::make_unique<std::mutex>();

  return entry.get();
}

//
// '_papplJobProcess()' - Process a job once, one job per printer at a time.
//

extern "C" void *                       // O - Thread result
_papplJobProcess(pappl_job_t *job)      // I - Job
{
  typedef void *(*process_t)(pappl_job_t *);
  static process_t real = reinterpret_cast<process_t>(
      kqAppRealFunction(KQ_APP_REAL__papplJobProcess));
  uint64_t serial = 0;

  if (!real || !kqAppTakeJob(job, &serial))
    return nullptr;

  std::lock_guard<std::mutex> printing(*kqAppPrinterLock(job));

  if (!kqAppStillPending(job, serial))
    return nullptr;

  kqAppJournalJobChange(true);
  void *result = real(job);
  kqAppJournalJobChange(false);

  // Ended (the printer is still held, so the job is still the printer's).
  kqAppJournalJob(job, KQ_APP_JOURNAL_SYNC);
  return result;
}

//
// '_papplJobProcessRaster()' - Print a streamed raster job, guarded the same way.
//

extern "C" void
_papplJobProcessRaster(pappl_job_t    *job,    // I - Job
                       pappl_client_t *client) // I - Client sending it
{
  typedef void (*process_t)(pappl_job_t *, pappl_client_t *);
  static process_t real = reinterpret_cast<process_t>(
      kqAppRealFunction(KQ_APP_REAL__papplJobProcessRaster));
  uint64_t serial = 0;

  if (!real || !kqAppTakeJob(job, &serial))
    return;

  std::lock_guard<std::mutex> printing(*kqAppPrinterLock(job));

  if (kqAppStillPending(job, serial))
  {
    kqAppJournalJobChange(true);
    real(job, client);
    kqAppJournalJobChange(false);
    kqAppJournalJob(job, KQ_APP_JOURNAL_SYNC);
  }
}

//
// '_papplJobSubmitFile()' - Accept a job's document: recorded before the
//                           client hears of it.
//

extern "C" void
_papplJobSubmitFile(pappl_job_t *job,   // I - Job
                    const char  *filename) // I - Spooled document
{
  typedef void (*submit_t)(pappl_job_t *, const char *);
  static submit_t real = reinterpret_cast<submit_t>(
      kqAppRealFunction(KQ_APP_REAL__papplJobSubmitFile));

  if (!real)
    return;

  kqAppJournalJobChange(true);
  real(job, filename);
  kqAppJournalJobChange(false);
  kqAppJournalJob(job, KQ_APP_JOURNAL_SYNC);
}

//
// '_papplJobReleaseNoLock()' - Release a held job, recorded.
//

extern "C" void
_papplJobReleaseNoLock(pappl_job_t *job, // I - Job
                       const char  *username) // I - Who releases it
{
  typedef void (*release_t)(pappl_job_t *, const char *);
  static release_t real = reinterpret_cast<release_t>(
      kqAppRealFunction(KQ_APP_REAL__papplJobReleaseNoLock));

  if (!real)
    return;

  kqAppJournalJobChange(true);
  real(job, username);
  kqAppJournalJobChange(false);
  kqAppJournalJob(job, KQ_APP_JOURNAL_SYNC);
}

//
// '_papplJobHoldNoLock()' - Hold a job, recorded.
//

extern "C" bool
_papplJobHoldNoLock(pappl_job_t *job,   // I - Job
                    const char  *username, // I - Who holds it
                    const char  *until,    // I - job-hold-until keyword
                    time_t      until_time) // I - ... or a time
{
  typedef bool (*hold_t)(pappl_job_t *, const char *, const char *, time_t);
  static hold_t real = reinterpret_cast<hold_t>(
      kqAppRealFunction(KQ_APP_REAL__papplJobHoldNoLock));

  if (!real)
    return false;

  kqAppJournalJobChange(true);
  bool held = real(job, username, until, until_time);
  kqAppJournalJobChange(false);

  kqAppJournalJob(job, KQ_APP_JOURNAL_SYNC);
  return held;
}

//
// 'papplJobCancel()' - Cancel a job, recorded.
//

extern "C" void
papplJobCancel(pappl_job_t *job)        // I - Job
{
  typedef void (*cancel_t)(pappl_job_t *);
  static cancel_t real = reinterpret_cast<cancel_t>(
      kqAppRealFunction(KQ_APP_REAL_papplJobCancel));

  if (!real)
    return;

  kqAppJournalJobChange(true);
  real(job);
  kqAppJournalJobChange(false);
  kqAppJournalJob(job, KQ_APP_JOURNAL_SYNC);
}

//
// '_papplJobDelete()' - Forget a job as PAPPL frees it.
//

extern "C" void
_papplJobDelete(pappl_job_t *job)       // I - Job
{
  typedef void (*delete_t)(pappl_job_t *);
  static delete_t real = reinterpret_cast<delete_t>(
      kqAppRealFunction(KQ_APP_REAL__papplJobDelete));

  {
    std::lock_guard<std::mutex> lock(kq_queue_mutex);

    kq_queue_jobs.erase(job);
  }

  if (!real)
    return;

  if (kq_free_later)
  {
    std::lock_guard<std::mutex> lock(kq_free_mutex);
    pappl_printer_t             *printer = papplJobGetPrinter(job);

    kq_free_jobs.push_back(KQ_APP_FREED{ kqAppNow(), job, printer,
                                         papplPrinterGetID(printer) });
    return;
  }

  real(job);
}

//
// 'kqAppFreeLater()' - Free the jobs let go of from now on a while later
//                      (true), or at once again (false).
//

void
kqAppFreeLater(bool later)              // I - Later
{
  kq_free_later = later;
}

//
// 'kqAppReapJobs()' - Free the jobs PAPPL let go of a while ago.
//

void
kqAppReapJobs(pappl_system_t *system)  // I - System
{
  typedef void (*delete_t)(pappl_job_t *);
  static delete_t real = reinterpret_cast<delete_t>(
      kqAppRealFunction(KQ_APP_REAL__papplJobDelete));
  std::deque<KQ_APP_FREED> ready;

  {
    std::lock_guard<std::mutex> lock(kq_free_mutex);
    double                      now = kqAppNow();

    while (!kq_free_jobs.empty() &&
           now - kq_free_jobs.front().when >= KQ_APP_FREE_SECONDS)
    {
      ready.push_back(kq_free_jobs.front());
      kq_free_jobs.pop_front();
    }
  }

  // PAPPL's free logs through the job's printer: the job of a printer that
  // was deleted meanwhile is left as it is.
  for (const KQ_APP_FREED &freed : ready)
    if (real && papplSystemFindPrinter(system, nullptr, freed.printer_id,
                                       nullptr) == freed.printer)
      real(freed.job);
}
