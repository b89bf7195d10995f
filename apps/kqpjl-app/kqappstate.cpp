//
// What the printer application keeps between jobs and between runs: the
// job history, the state file and the job journal (kqappjournal.cpp), the
// spool after a crash, and the stop.
//
// PAPPL 1.3 keeps every ended job for at least a minute and trims a
// printer's history only a minute after a job ended: under steady load the
// history (and memory) grows with the rate of jobs.  Here the history is
// trimmed to the printer's bound (MaxCompletedJobs) four times a second by
// the journal's thread (kqappjournal.cpp), off the loop that accepts
// connections, once a job
// has ended KQ_APP_HISTORY_SECONDS ago (its client may still ask for it
// that long, as a queue that polls its jobs does); a job PAPPL lets go of
// is freed a few seconds later
// (kqAppReapJobs()), since PAPPL's request handlers use a job they found
// for a moment after they let go of the printer's lock.  Every printer
// keeps one preserved job, so that PAPPL walks its whole history when it
// trims (its document is still removed when the job ends, kqAppJobEvent()).
//
// PAPPL's main loop also waits up to 30 seconds for something to happen
// before it looks whether it should stop; a timer of one second keeps it
// looking.
//
// After a crash (kill -9) PAPPL loads a job that was being printed as
// "processing" and never starts it again, and what it was receiving or had
// spooled stays in the spool.  kqAppLoadState() puts that right once the
// state is loaded: a job that was being printed, with its document and attributes,
// waits to be printed again from its start; one that cannot be (its
// document or attributes are gone, or it was being received) is aborted
// with a message; every spool file that no waiting job owns is removed.
//
// PAPPL stops on SIGTERM or a Shutdown request only once no job waits (a
// held job waits for ever) or after a minute.  Here the stop takes a
// moment whatever waits: a thread made at start-up writes the journal, has
// the connections of jobs being sent reset (they are printed again from
// their start at the next start-up), writes the state file if it changed,
// and ends the process.
//

#include "kqappcore.h"
#include "kqappdevsocket.h"
#include "kqappjournal.h"
#include "kqapppappl.h"
#include "kqapppin.h"
#include "kqappqueue.h"
#include "kqappstate.h"

#include <dirent.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>
#include <string>
#include <utility>
#include <vector>

// PAPPL's setter of a job's state and its "configuration changed" mark
// (exported by libpappl, not declared in its headers).
extern "C" void _papplJobSetState(pappl_job_t *job, ipp_jstate_t state);
extern "C" void _papplPrinterCheckJobs(pappl_printer_t *printer);

//
// Constants...
//

constexpr int KQ_APP_SWEEP_SECONDS = 60;    // spool swept this often
constexpr int KQ_APP_STOP_SECONDS  = 2;     // the stop takes at most this long
constexpr int KQ_APP_HISTORY_SECONDS = 10;  // an ended job is kept this long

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

static char   kq_spool_dir[1024] = "";  // the spool, for the sweeps
static sem_t  kq_stop_sem;              // posted to stop
static std::atomic<int> kq_stop_asked(0); // 1: stop; 2: after answering
static bool   kq_trim_ok = false;       // the history layout was checked
static bool   kq_stop_ready = false;    // the stop thread waits

// Where PAPPL 1.3.1's printer record keeps its job lists and their bounds.
constexpr size_t KQ_PAPPL_MAX_COMPLETED  = 0x4838;
constexpr size_t KQ_PAPPL_MAX_PRESERVED  = 0x483c;
constexpr size_t KQ_PAPPL_ALL_JOBS       = 0x4848;
constexpr size_t KQ_PAPPL_COMPLETED_JOBS = 0x4850;

//
// Local functions...
//

static bool kqAppTick(pappl_system_t *system, void *data);
static bool kqAppCatchSignals(pappl_system_t *system, void *data);
static void kqAppStopSignal(int sig);
static void kqAppStopThread(void);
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

  // The history is trimmed only where the printer record is laid out as
  // PAPPL 1.3.1 lays it out (its bounds where its getters find them).
  const char *p = reinterpret_cast<const char *>(printer);
  int        max_completed, max_preserved;

  memcpy(&max_completed, p + KQ_PAPPL_MAX_COMPLETED, sizeof(max_completed));
  memcpy(&max_preserved, p + KQ_PAPPL_MAX_PRESERVED, sizeof(max_preserved));
  kq_trim_ok = max_completed == papplPrinterGetMaxCompletedJobs(printer) &&
               max_preserved == 1 &&
               *reinterpret_cast<cups_array_t *const *>(p + KQ_PAPPL_ALL_JOBS) &&
               *reinterpret_cast<cups_array_t *const *>(p + KQ_PAPPL_COMPLETED_JOBS);
  if (!kq_trim_ok)
    papplLogPrinter(printer, PAPPL_LOGLEVEL_WARN, "This PAPPL keeps its job "
                    "history otherwise: it is trimmed only by PAPPL.");
}

//
// '_papplPrinterCleanJobsNoLock()' - Trim a printer's history to its bound.
//
// PAPPL's own trimming (jobs ended over a minute ago, the documents of
// preserved jobs) runs first; then the oldest ended jobs go while more than
// MaxCompletedJobs are kept, once they ended KQ_APP_HISTORY_SECONDS ago.
// The printer is locked by the caller.
//

extern "C" void
_papplPrinterCleanJobsNoLock(pappl_printer_t *printer) // I - Printer
{
  typedef void (*clean_t)(pappl_printer_t *);
  static clean_t real = reinterpret_cast<clean_t>(
      kqAppRealFunction(KQ_APP_REAL__papplPrinterCleanJobsNoLock));

  if (real)
    real(printer);

  if (!kq_trim_ok)
    return;

  char         *p = reinterpret_cast<char *>(printer);
  cups_array_t *all, *completed;
  int          max_completed;

  memcpy(&all, p + KQ_PAPPL_ALL_JOBS, sizeof(all));
  memcpy(&completed, p + KQ_PAPPL_COMPLETED_JOBS, sizeof(completed));
  memcpy(&max_completed, p + KQ_PAPPL_MAX_COMPLETED, sizeof(max_completed));

  time_t kept = time(nullptr) - KQ_APP_HISTORY_SECONDS;

  while (max_completed > 0 && cupsArrayCount(completed) > max_completed)
  {
    pappl_job_t *first = static_cast<pappl_job_t *>(cupsArrayFirst(completed));
    pappl_job_t *last  = static_cast<pappl_job_t *>(cupsArrayLast(completed));
    pappl_job_t *old   = papplJobGetID(first) < papplJobGetID(last) ? first : last;

    if (papplJobGetTimeCompleted(old) > kept)
      break;                            // its client may still ask for it

    cupsArrayRemove(completed, old);
    kqAppFreeLater(true);
    cupsArrayRemove(all, old);          // PAPPL frees it (_papplJobDelete())
    kqAppFreeLater(false);
  }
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
// 'kqAppTick()' - Keep PAPPL's main loop awake; see whether it should stop.
//

static bool                             // O - true: again
kqAppTick(pappl_system_t *system,       // I - System
          void           *data)         // I - Unused
{
  (void)data;

  // A Shutdown request (PAPPL would wait for every job that waits).
  if (papplSystemIsShutdown(system))
    kqAppRequestStop(false);

  return true;
}

//
// 'kqAppStopSignal()' - SIGTERM or SIGINT: stop (a second one: at once).
//

static void
kqAppStopSignal(int sig)                // I - Signal
{
  (void)sig;

  if (kq_stop_asked.exchange(1))
    _exit(0);
  sem_post(&kq_stop_sem);
}

//
// 'kqAppCatchSignals()' - Take SIGTERM and SIGINT over from PAPPL.
//
// PAPPL sets its own handlers when its main loop starts; this runs on the
// loop's first turn.
//

static bool                             // O - false: once
kqAppCatchSignals(pappl_system_t *system, // I - System
                  void           *data)   // I - Unused
{
  (void)system;
  (void)data;

  struct sigaction action;

  memset(&action, 0, sizeof(action));
  action.sa_handler = kqAppStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  return false;
}

//
// 'kqAppRequestStop()' - Stop the server now.
//
// answer_first: a Shutdown request, whose answer goes out first.
//

void
kqAppRequestStop(bool answer_first)     // I - Let the request be answered
{
  if (!kq_stop_asked.exchange(answer_first ? 2 : 1))
    sem_post(&kq_stop_sem);
}

//
// 'papplSystemShutdown()' - A Shutdown request: stop once it is answered.
//

extern "C" void
papplSystemShutdown(pappl_system_t *system) // I - System
{
  typedef void (*shutdown_t)(pappl_system_t *);
  static shutdown_t real = reinterpret_cast<shutdown_t>(
      kqAppRealFunction(KQ_APP_REAL_papplSystemShutdown));

  if (kq_stop_ready)
    kqAppRequestStop(true);
  else if (real)
    real(system);
}

//
// 'papplSystemRun()' - Run the server; when PAPPL's loop ends by itself (a
//                      Shutdown with nothing waiting), stop as on SIGTERM.
//

extern "C" void
papplSystemRun(pappl_system_t *system)  // I - System
{
  typedef void (*run_t)(pappl_system_t *);
  static run_t real = reinterpret_cast<run_t>(
      kqAppRealFunction(KQ_APP_REAL_papplSystemRun));

  if (real)
    real(system);

  if (kq_stop_ready)
  {
    kqAppRequestStop(false);
    for (;;)
      pause();                          // the stop thread ends the process
  }
}

//
// 'kqAppStopThread()' - Wait for the stop, then stop.
//

static void
kqAppStopThread(void)
{
  while (sem_wait(&kq_stop_sem) && errno == EINTR);

  // Whatever happens below, the process ends in time.
  signal(SIGALRM, SIG_DFL);
  alarm(KQ_APP_STOP_SECONDS);

  if (kq_stop_asked == 2)
    usleep(200000);

  // Nothing is logged here: a writer of PAPPL's log may hold its lock,
  // blocked on a socket.
  kqAppAbandonConnections();
  kqAppJournalStop();
  quick_exit(0);
}

//
// 'kqAppLoadState()' - Load the state and the jobs, put right what a crash
//                      left, and start the journal.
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

  // Jobs and printers are for the application's user alone.
  chmod(state_file, S_IRUSR | S_IWUSR);
  if (spooldir)
    chmod(spooldir, S_IRWXU);

  std::string merged = std::string(state_file) + ".load";

  kqAppJournalRead(state_file);
  if (kqAppJournalMerge(merged.c_str()))
  {
    papplSystemLoadState(system, merged.c_str());
    unlink(merged.c_str());
  }
  kqAppJournalSetMessages(system);
  kqAppRecoverJobs(system, kq_spool_dir[0] ? kq_spool_dir : nullptr);

  if (!kqAppJournalStart(system))
    fprintf(stderr, "kqpjl-app: Jobs are not kept across a restart: the job "
            "journal beside '%s' cannot be written.\n", state_file);

  papplSystemSetSaveCallback(system, kqAppJournalSaveLater, nullptr);
  papplSystemAddTimerCallback(system, time(nullptr) + 1, 1, kqAppTick, nullptr);
  papplSystemAddTimerCallback(system, time(nullptr), 0, kqAppCatchSignals, nullptr);
  if (kq_spool_dir[0])
    papplSystemAddTimerCallback(system, time(nullptr) + KQ_APP_SWEEP_SECONDS,
                                KQ_APP_SWEEP_SECONDS, kqAppSweepTimer, kq_spool_dir);

  sem_init(&kq_stop_sem, 0, 0);
  std::thread(kqAppStopThread).detach();
  kq_stop_ready = true;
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
