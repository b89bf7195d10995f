//
// What the printer application keeps between jobs and between runs: the
// job history, the state file, and the spool after a crash.
//
// PAPPL 1.3 trims a printer's completed-job history starting at the newest
// job and, when no documents are preserved, stops at the first job it may
// not remove yet (completed in the last minute), which under steady load is
// always the newest: the history then grows without end, and with it the
// state file that PAPPL rewrites, every job in it, on each change.  With
// one preserved job its loop goes on through the whole history, so every
// printer keeps one (its document is still removed when the job ends,
// kqAppJobEvent()), and the state file is written at most every
// KQ_APP_SAVE_SECONDS while the server runs (at once when it stops).
//
// PAPPL's main loop also waits up to 30 seconds for something to happen
// before it looks whether it should stop (after a Shutdown request, say);
// a timer of one second keeps it looking.
//
// After a crash (kill -9) PAPPL loads a job that was being printed as
// "processing" and never starts it again, and what it was receiving or had
// spooled stays in the spool.  kqAppLoadState() puts that right once the
// state is loaded: a job that was being printed, with its document and attributes,
// waits to be printed again from its start; one that cannot be (its
// document or attributes are gone, or it was being received) is aborted
// with a message; every spool file that no waiting job owns is removed.
//

#include "kqappcore.h"
#include "kqapppin.h"
#include "kqappstate.h"

#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

// PAPPL's setter of a job's state and its "configuration changed" mark
// (exported by libpappl, not declared in its headers).
extern "C" void _papplJobSetState(pappl_job_t *job, ipp_jstate_t state);
extern "C" void _papplSystemConfigChanged(pappl_system_t *system);
extern "C" void _papplPrinterCheckJobs(pappl_printer_t *printer);

//
// Constants...
//

constexpr double KQ_APP_SAVE_SECONDS = 0.25; // state file written at most this often
constexpr int    KQ_APP_SWEEP_SECONDS = 60;  // spool swept this often

//
// Local types...
//

// What recovery collects about one printer's jobs.
struct KQ_APP_RECOVERY
{
  std::set<int>         active;         // IDs in the printer's active list
  std::set<int>         completed;      // IDs in its completed list
  std::vector<pappl_job_t *> abort;     // jobs that cannot be printed again
  int                   restarted = 0;  // jobs to print again
};

//
// Local globals...
//

static double kq_save_last = 0.0;       // when the state file was last written
static char   kq_spool_dir[1024] = "";  // the spool, for the sweeps

//
// Local functions...
//

static bool kqAppSaveState(pappl_system_t *system, void *data);
static bool kqAppTick(pappl_system_t *system, void *data);
static void kqAppRecoverJobs(pappl_system_t *system, const char *spooldir);
static void kqAppCollectActive(pappl_job_t *job, void *data);
static void kqAppCollectCompleted(pappl_job_t *job, void *data);
static void kqAppRecoverJob(pappl_job_t *job, void *data);
static void kqAppRecoverPrinter(pappl_printer_t *printer, void *data);
static bool kqAppStartRecovered(pappl_system_t *system, void *data);
static void kqAppStartPrinter(pappl_printer_t *printer, void *data);
static void kqAppCollectLive(pappl_job_t *job, void *data);
static void kqAppCollectPrinter(pappl_printer_t *printer, void *data);
static void kqAppSweepSpool(pappl_system_t *system, const char *directory);
static bool kqAppSweepTimer(pappl_system_t *system, void *data);

//
// 'kqAppPrinterCreated()' - Set the job history of a new printer.
//

void
kqAppPrinterCreated(pappl_printer_t *printer) // I - Printer
{
  papplPrinterSetMaxPreservedJobs(printer, 1);
}

//
// 'kqAppSaveState()' - Write the state file, at most every few seconds.
//
// The save callback of the system; data is the state file's path.  A change
// not written at once is written by a later call: the change is marked
// again, so PAPPL calls back (also when the server stops).
//

static bool                             // O - true on success
kqAppSaveState(pappl_system_t *system,  // I - System
               void           *data)    // I - State file
{
  double now = kqAppNow();

  if (papplSystemIsRunning(system) && now - kq_save_last < KQ_APP_SAVE_SECONDS)
  {
    _papplSystemConfigChanged(system);
    return true;
  }

  kq_save_last = now;
  return papplSystemSaveState(system, static_cast<const char *>(data));
}

//
// 'kqAppCollectActive()' - Note a job of the printer's active list.
//

static void
kqAppCollectActive(pappl_job_t *job,    // I - Job
                   void        *data)   // I - Recovery record
{
  static_cast<KQ_APP_RECOVERY *>(data)->active.insert(papplJobGetID(job));
}

//
// 'kqAppCollectCompleted()' - Note a job of the printer's completed list.
//

static void
kqAppCollectCompleted(pappl_job_t *job, // I - Job
                      void        *data)// I - Recovery record
{
  static_cast<KQ_APP_RECOVERY *>(data)->completed.insert(papplJobGetID(job));
}

//
// 'kqAppRecoverJob()' - Put one loaded job right.
//

static void
kqAppRecoverJob(pappl_job_t *job,       // I - Job
                void        *data)      // I - Recovery record
{
  KQ_APP_RECOVERY *r        = static_cast<KQ_APP_RECOVERY *>(data);
  int             id        = papplJobGetID(job);
  ipp_jstate_t    state     = papplJobGetState(job);
  const char      *filename = papplJobGetFilename(job);
  bool            active    = r->active.count(id) > 0;

  if (r->completed.count(id))
    return;

  if (active && state != IPP_JSTATE_PROCESSING)
  {
    return;                             // waiting (pending or held)
  }

  if (active && filename && *filename && !access(filename, R_OK))
  {
    papplLogJob(job, PAPPL_LOGLEVEL_WARN, "The application stopped while this "
                "job was being printed; printing it again from its start.");
    _papplJobSetState(job, IPP_JSTATE_PENDING);
    r->restarted ++;
    return;
  }

  if (state >= IPP_JSTATE_CANCELED && active)
    return;

  // Being received or printed, but not to be printed again: ended once no
  // job list is being walked (kqAppLoadState()).
  r->abort.push_back(job);
}

//
// 'kqAppRecoverPrinter()' - Put the loaded jobs of one printer right.
//

static void
kqAppRecoverPrinter(pappl_printer_t *printer, // I - Printer
                    void            *data)    // IO - What all printers need
{
  KQ_APP_RECOVERY r;

  papplPrinterIterateActiveJobs(printer, kqAppCollectActive, &r, 1, 0);
  papplPrinterIterateCompletedJobs(printer, kqAppCollectCompleted, &r, 1, 0);
  papplPrinterIterateAllJobs(printer, kqAppRecoverJob, &r, 1, 0);

  if (r.restarted || !r.abort.empty())
    papplLogPrinter(printer, PAPPL_LOGLEVEL_WARN, "After the restart: %d job(s) "
                    "to print again from their start, %d aborted.", r.restarted,
                    static_cast<int>(r.abort.size()));

  KQ_APP_RECOVERY *all = static_cast<KQ_APP_RECOVERY *>(data);

  all->abort.insert(all->abort.end(), r.abort.begin(), r.abort.end());
}

//
// 'kqAppCollectLive()' - Note a job that waits or prints.
//

static void
kqAppCollectLive(pappl_job_t *job,      // I - Job
                 void        *data)     // I - Set of (printer, job) IDs
{
  static_cast<std::set<std::pair<int, int>> *>(data)->insert(
      std::make_pair(papplPrinterGetID(papplJobGetPrinter(job)), papplJobGetID(job)));
}

//
// 'kqAppCollectPrinter()' - Note the jobs of a printer that wait or print.
//

static void
kqAppCollectPrinter(pappl_printer_t *printer, // I - Printer
                    void            *data)    // I - Set of (printer, job) IDs
{
  papplPrinterIterateActiveJobs(printer, kqAppCollectLive, data, 1, 0);
}

//
// 'kqAppSweepSpool()' - Remove the job files of jobs that no longer wait.
//
// PAPPL names every file of a job "pNNNNNjNNNNNNNNN-..." (printer and job
// ID); only such files are looked at, and those of a job that waits or
// prints stay.  Run at start-up and every KQ_APP_SWEEP_SECONDS, so that
// what a killed run's converter still wrote after the restart goes too.
//

static void
kqAppSweepSpool(pappl_system_t *system, // I - System
                const char     *directory) // I - Spool
{
  DIR *dir = directory ? opendir(directory) : nullptr;

  if (!dir)
    return;

  std::set<std::pair<int, int>> live;

  papplSystemIteratePrinters(system, kqAppCollectPrinter, &live);

  struct dirent *ent;

  while ((ent = readdir(dir)) != nullptr)
  {
    unsigned printer_id, job_id;
    char     dash;

    if (sscanf(ent->d_name, "p%5uj%9u%c", &printer_id, &job_id, &dash) != 3 ||
        dash != '-')
      continue;

    if (live.count(std::make_pair(static_cast<int>(printer_id),
                                  static_cast<int>(job_id))))
      continue;

    std::string path = std::string(directory) + "/" + ent->d_name;

    unlink(path.c_str());
  }

  closedir(dir);
}

//
// 'kqAppSweepTimer()' - Sweep the spool now and then.
//

static bool                             // O - true: again
kqAppSweepTimer(pappl_system_t *system, // I - System
                void           *data)   // I - Spool directory
{
  kqAppSweepSpool(system, static_cast<const char *>(data));
  return true;
}

//
// 'kqAppStartPrinter()' - Look for jobs to print on one printer.
//

static void
kqAppStartPrinter(pappl_printer_t *printer, // I - Printer
                  void            *data)    // I - Unused
{
  (void)data;
  _papplPrinterCheckJobs(printer);
}

//
// 'kqAppStartRecovered()' - Start the jobs that wait since the restart.
//

static bool                             // O - false: run once
kqAppStartRecovered(pappl_system_t *system, // I - System
                    void           *data)   // I - Unused
{
  (void)data;
  papplSystemIteratePrinters(system, kqAppStartPrinter, nullptr);
  return false;
}

//
// 'kqAppTick()' - Keep PAPPL's main loop awake.
//

static bool                             // O - true: again
kqAppTick(pappl_system_t *system,       // I - System
          void           *data)         // I - Unused
{
  (void)system;
  (void)data;
  return true;
}

//
// 'kqAppLoadState()' - Load the state file and put right what a crash left.
//
// Called while the server is set up, before it runs.
//

void
kqAppLoadState(pappl_system_t *system,  // I - System
               const char     *state_file, // I - State file (kept)
               const char     *spooldir)   // I - Spool directory
{
  if (spooldir)
    kqCopyText(kq_spool_dir, sizeof(kq_spool_dir), spooldir);

  papplSystemLoadState(system, state_file);
  kqAppRecoverJobs(system, kq_spool_dir[0] ? kq_spool_dir : nullptr);
  papplSystemSetSaveCallback(system, kqAppSaveState,
                             const_cast<char *>(state_file));
  papplSystemAddTimerCallback(system, time(nullptr) + 1, 1, kqAppTick, nullptr);
  if (kq_spool_dir[0])
    papplSystemAddTimerCallback(system, time(nullptr) + KQ_APP_SWEEP_SECONDS,
                                KQ_APP_SWEEP_SECONDS, kqAppSweepTimer, kq_spool_dir);
}

//
// 'kqAppRecoverJobs()' - Put right what a crash left; start waiting jobs.
//

static void
kqAppRecoverJobs(pappl_system_t *system,    // I - System
                 const char     *spooldir)  // I - Spool directory
{
  KQ_APP_RECOVERY all;

  papplSystemIteratePrinters(system, kqAppRecoverPrinter, &all);

  // A job PAPPL could not load in full sits in no list (or in the active
  // one as "processing") and would never end: cancelling it puts it in the
  // history, where it is marked aborted.  Its document goes with it
  // (kqAppJobEvent()).
  for (pappl_job_t *job : all.abort)
  {
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "The application stopped while this "
                "job was being received or printed, and it cannot be printed "
                "again; it is aborted.");
    if (papplJobGetState(job) == IPP_JSTATE_PROCESSING)
      _papplJobSetState(job, IPP_JSTATE_PENDING);
    papplJobCancel(job);
    _papplJobSetState(job, IPP_JSTATE_ABORTED);
    papplJobSetReasons(job, PAPPL_JREASON_ABORTED_BY_SYSTEM,
                       PAPPL_JREASON_JOB_CANCELED_BY_USER);
    papplJobSetMessage(job, "The printer application stopped while this job "
                       "was being received or printed; it was not printed in "
                       "full: print it again.");
  }

  kqAppSweepSpool(system, spooldir);

  // PAPPL starts a waiting job only when something happens on its printer;
  // once the server runs, those that outlived the restart start too.
  papplSystemAddTimerCallback(system, time(nullptr) + 1, 0, kqAppStartRecovered,
                              nullptr);
}
