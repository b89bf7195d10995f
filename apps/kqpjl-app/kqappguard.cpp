//
// The server when descriptors or threads run short.
//
// A printer with a job waiting holds a thread and a few descriptors (the
// spooled document, the printer's connection), so hundreds of printers may
// reach a unit's LimitNOFILE= or TasksMax=.  PAPPL 1.3 does not cope with
// that: a connection it cannot accept stays in the listen queue and its main
// loop polls it again at once, for ever; a Print-Job that cannot spool fails
// with server-error-internal-error; a job whose thread cannot be made is
// aborted; and when the log file cannot be opened again at rotation the log
// falls back to descriptor 2, which the next rotation closes, so that a
// connection or a spooled document gets that number and the log is written
// into it (a client's response, the document, or a printer that reads
// nothing, where the write blocks with PAPPL's log lock held and every thread
// that logs, the main loop among them, waits for ever).
//
// Here the application keeps a margin.  New jobs are refused with
// server-error-busy while fewer than KQ_APP_SPARE_FDS descriptors or
// KQ_APP_SPARE_THREADS threads are left, a connection that cannot be taken
// is answered with "503 Service Unavailable" by a thread made for that at
// start-up (through descriptors held in reserve for it when descriptors are
// short), each with a log line that names the limit.  The threads left are
// counted against the limit of the user's processes less what the user's
// other processes hold, so that the limit is known before a thread fails;
// and a few threads are kept parked in reserve: when a job's or a client's
// thread cannot be made all the same, one of them runs it (PAPPL would abort
// the job, or drop the connection unanswered).  Jobs already accepted wait:
// a printer does not start its next job while short (a timer starts it once
// resources return), and a job's own reads and connections wait for a free
// descriptor.  The log is opened again through the reserve descriptor, and
// descriptors 0 to 2 are never closed by the server (a close of one is
// ignored).  libpappl calls the wrapped functions through its PLT, so the
// program's definitions take their place.
//

#include "kqappcore.h"
#include "kqappguard.h"
#include "kqappfinishings.h"
#include "kqapppappl.h"
#include "kqappproof.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <poll.h>

//
// Constants...
//

// Left free when a new job is taken: the requests under way (a client's
// connection and spool file each), the job's reads and the printer's
// connection, the state file and the log; one more for every 64 of the
// limit ...
constexpr int KQ_APP_SPARE_FDS     = 32;
constexpr int KQ_APP_SPARE_THREADS = 8;
// ... and when a connection is taken (one descriptor, one thread).
constexpr int KQ_APP_SPARE_CONN_FDS     = 2;
constexpr int KQ_APP_SPARE_CONN_THREADS = 2;
constexpr int KQ_APP_GUARD_LOG_SECONDS = 10; // between two refusal lines
constexpr int KQ_APP_REFUSALS = 16;        // spare descriptors for refusals
constexpr int KQ_APP_REFUSE_QUEUE = 64;    // connections being refused at once
constexpr int KQ_APP_REFUSE_QUIET_MS = 200; // the client has sent its request
constexpr int KQ_APP_REFUSE_MS = 3000;     // longest wait for it
constexpr int KQ_APP_RESERVE_THREADS = 4;  // parked for a job or a client
constexpr double KQ_APP_TASKS_SECONDS = 1.0; // between counts of the user's tasks
constexpr long KQ_APP_CEILING_SECONDS = 10; // a failed thread tells the limit

//
// Types...
//

// A connection the refuser answers; spare: it took one of the spare
// descriptors, given back once it is closed.
struct KQ_APP_REFUSAL
{
  int  fd;
  bool spare;
};

// A thread kept in reserve: made (FILLING), waiting (PARKED), given a
// function to run (HANDED), gone (EMPTY: made again when threads allow).
enum KQ_APP_RESERVE_STATE
{
  KQ_APP_RESERVE_EMPTY,
  KQ_APP_RESERVE_FILLING,
  KQ_APP_RESERVE_PARKED,
  KQ_APP_RESERVE_HANDED
};

struct KQ_APP_RESERVE_THREAD
{
  KQ_APP_RESERVE_STATE state;
  pthread_t            id;
  void                 *(*start)(void *);
  void                 *arg;
};

//
// Local globals...
//

// The answer to a connection the server cannot serve.
static const char kq_guard_503[] = "HTTP/1.1 503 Service Unavailable\r\n"
                                   "Connection: close\r\n"
                                   "Content-Length: 0\r\n"
                                   "Retry-After: 10\r\n\r\n";

static pappl_system_t   *kq_guard_system = nullptr;
// Never destroyed: the refuser waits on them until the process ends.
static std::mutex       &kq_guard_mutex = *new std::mutex; // reserve, probes
static std::condition_variable &kq_guard_queued = *new std::condition_variable;
static std::condition_variable &kq_guard_answered = *new std::condition_variable;
static int              kq_guard_reserve = -1; // held for a refusal or the log
static int              kq_guard_spares[KQ_APP_REFUSALS]; // for the refuser
static int              kq_guard_num_spares = 0;
static KQ_APP_REFUSAL   kq_guard_queue[KQ_APP_REFUSE_QUEUE]; // to answer
static int              kq_guard_num_queued = 0;
static int              kq_guard_refusing = 0; // queued or being answered
static bool             kq_guard_refuser = false; // its thread runs
static int              kq_guard_fd_dir  = -1; // /proc/self/fd
static int              kq_guard_stat    = -1; // /proc/self/stat
static int              kq_guard_pids_max = -1, kq_guard_pids_now = -1; // cgroup
static pid_t            kq_guard_pid     = 0;  // the server (not a child)
static std::atomic<bool> kq_guard_deferred(false); // a printer's job waits
static std::atomic<long> kq_guard_ceiling(0);  // threads when one could not be made
static std::atomic<long> kq_guard_ceiling_time(0); // and when
// When a refusal of a connection, of a job was logged.
static std::atomic<long> kq_guard_logged[2] = {{0}, {0}};
static std::atomic<long> kq_guard_reserve_logged(0); // when a reserve thread ran
// The threads kept in reserve, and how many of them printers starting a job
// have claimed (a claimed one is the job's should its thread fail).
static std::mutex       &kq_reserve_mutex = *new std::mutex;
static std::condition_variable &kq_reserve_handed = *new std::condition_variable;
static KQ_APP_RESERVE_THREAD kq_reserve[KQ_APP_RESERVE_THREADS];
static int              kq_reserve_claims = 0;
static thread_local bool kq_reserve_claimed = false;

//
// Local functions...
//

static bool   kqAppGuardCheckJobs(pappl_system_t *system, void *data);
static bool   kqAppGuardClaimReserve(void);
static void   kqAppGuardFillReserve(void);
static long   kqAppGuardThreads(void);
static int    kqAppGuardLimits(int spare_fds, int spare_threads, char *why,
                               size_t whysize, long *fds_left = nullptr);
static void   kqAppGuardLogRefusal(bool connection, const char *why);
static void   kqAppGuardOpenProbes(void);
static long   kqAppGuardOtherTasks(void);
static long   kqAppGuardReadNumber(int fd);
static long   kqAppGuardReadThreads(int fd);
static void   kqAppGuardReleaseClaim(void);
static void   *kqAppGuardReserveRun(void *data);
static void   kqAppGuardAnswer503(int fd);
static void   kqAppGuardQueueRefusal(int fd, bool spare);
static void   kqAppGuardRefuseClient(pappl_client_t *client);
static void   kqAppGuardRefuseConnection(std::unique_lock<std::mutex> &lock,
                                         int listener, bool short_of_fds);
static void   *kqAppGuardRefuser(void *data);
static bool   kqAppGuardRefuseJob(pappl_client_t *client);
static void   kqAppGuardStartJobs(pappl_printer_t *printer, void *data);
static bool   kqAppGuardTakeReserve(pthread_t *thread, void *(*start)(void *),
                                    void *arg, bool claimed);

// PAPPL's own (private) functions called or replaced here; a job's and a
// client's threads run the last two.
extern "C" void _papplClientFlushDocumentData(pappl_client_t *client);
extern "C" void _papplPrinterCheckJobs(pappl_printer_t *printer);
extern "C" void *_papplJobProcess(pappl_job_t *job);
extern "C" void *_papplClientRun(pappl_client_t *client);

//
// 'kqAppGuardShort()' - Whether the server is too short of descriptors or
//                       threads to take a new job, and which limit.
//

bool                                    // O - true when short
kqAppGuardShort(char   *why,            // O - Which limit, with figures
                size_t whysize)         // I - Size of why
{
  return kqAppGuardLimits(KQ_APP_SPARE_FDS, KQ_APP_SPARE_THREADS, why, whysize) != 0;
}

//
// 'kqAppGuardLimits()' - Whether fewer descriptors (EMFILE) or threads
//                        (EAGAIN) are left than asked, and which limit.
//
// The descriptors are counted in /proc/self/fd against RLIMIT_NOFILE; the
// threads against the cgroup's pids.max (systemd's TasksMax=) and
// RLIMIT_NPROC, which counts every task of the user: the tasks of the
// user's other processes are left out of it (counted at most once a
// second).
//

static int                              // O - 0, EMFILE or EAGAIN
kqAppGuardLimits(int    spare_fds,      // I - Descriptors to leave
                 int    spare_threads,  // I - Threads to leave
                 char   *why,           // O - Which limit, with figures
                 size_t whysize,        // I - Size of why
                 long   *fds_left)      // O - Descriptors left, or nullptr
{
  std::lock_guard<std::mutex> lock(kq_guard_mutex);
  struct rlimit               lim;

  kqAppGuardOpenProbes();

  if (fds_left)
    *fds_left = LONG_MAX;

  if (!getrlimit(RLIMIT_NOFILE, &lim) && lim.rlim_cur != RLIM_INFINITY)
  {
    long used = -1;

    if (kq_guard_fd_dir >= 0 && lseek(kq_guard_fd_dir, 0, SEEK_SET) == 0)
    {
      char buffer[8192];
      long n;

      used = 0;
      while ((n = syscall(SYS_getdents64, kq_guard_fd_dir, buffer, sizeof(buffer))) > 0)
      {
        for (long pos = 0; pos < n;)
        {
          const struct dirent64 *entry =
              reinterpret_cast<const struct dirent64 *>(buffer + pos);

          if (entry->d_name[0] != '.')
            used ++;
          pos += entry->d_reclen;
        }
      }
      used --;                          // the directory itself
    }

    long limit = static_cast<long>(lim.rlim_cur);

    if (spare_fds == KQ_APP_SPARE_FDS)
      spare_fds += static_cast<int>(limit / 64 < INT_MAX / 2 ? limit / 64 : INT_MAX / 2);

    if (fds_left)
      *fds_left = used < 0 ? 0 : limit - used;

    if (used < 0 || limit - used < spare_fds)
    {
      if (used < 0)
        snprintf(why, whysize, "no descriptor left (limit %ld open files, "
                 "LimitNOFILE=)", limit);
      else
        snprintf(why, whysize, "%ld of %ld descriptors in use (limit of open "
                 "files, LimitNOFILE=)", used, limit);
      return EMFILE;
    }
  }

  long threads = kqAppGuardThreads();

  // (root's tasks are not limited)
  if (!getrlimit(RLIMIT_NPROC, &lim) && lim.rlim_cur != RLIM_INFINITY &&
      getuid() != 0 && threads >= 0)
  {
    long others = kqAppGuardOtherTasks();
    long room   = static_cast<long>(lim.rlim_cur) - others;

    if (room - threads < spare_threads)
    {
      if (others > 0)
        snprintf(why, whysize, "%ld threads of at most %ld (limit of processes, "
                 "LimitNPROC=, less %ld tasks of other processes of the user)",
                 threads, room, others);
      else
        snprintf(why, whysize, "%ld threads of at most %ld (limit of processes, "
                 "LimitNPROC=)", threads, room);
      return EAGAIN;
    }
  }

  // A thread that could not be made shows a limit that the counts missed
  // (the user's other processes between two counts, memory for the stacks):
  // believed for a while, then found again.
  long ceiling = kq_guard_ceiling.load();

  if (ceiling > 0 && threads >= 0 && ceiling - threads < spare_threads &&
      time(nullptr) - kq_guard_ceiling_time.load() < KQ_APP_CEILING_SECONDS)
  {
    snprintf(why, whysize, "%ld threads, and no more could be made at %ld (limit "
             "of processes of the user, LimitNPROC=, or of tasks of the service, "
             "TasksMax=)", threads, ceiling);
    return EAGAIN;
  }

  long pids_max = kqAppGuardReadNumber(kq_guard_pids_max);
  long pids_now = kqAppGuardReadNumber(kq_guard_pids_now);

  if (pids_max > 0 && pids_now >= 0 && pids_max - pids_now < spare_threads)
  {
    snprintf(why, whysize, "%ld of %ld tasks in use (limit of tasks of the service, TasksMax=)",
             pids_now, pids_max);
    return EAGAIN;
  }

  return 0;
}

//
// 'kqAppGuardStart()' - Keep the margin for a server about to run.
//

void
kqAppGuardStart(pappl_system_t *system) // I - System
{
  {
    std::lock_guard<std::mutex> lock(kq_guard_mutex);

    kq_guard_system = system;
    kq_guard_pid    = getpid();
    kqAppGuardOpenProbes();
    if (kq_guard_reserve < 0)
      kq_guard_reserve = open("/dev/null", O_RDONLY | O_CLOEXEC);
    while (kq_guard_num_spares < KQ_APP_REFUSALS &&
           (kq_guard_spares[kq_guard_num_spares] =
                open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0)
      kq_guard_num_spares ++;
  }

  // The refuser answers refused connections once their clients have sent
  // their requests (made now: there may be no thread to make later).
  pthread_t refuser;

  if (pthread_create(&refuser, nullptr, kqAppGuardRefuser, nullptr) == 0)
  {
    pthread_detach(refuser);

    std::lock_guard<std::mutex> lock(kq_guard_mutex);

    kq_guard_refuser = true;
  }

  kqAppGuardFillReserve();

  papplSystemAddTimerCallback(system, time(nullptr) + 1, 1, kqAppGuardCheckJobs,
                              nullptr);
}

//
// 'kqAppGuardWaitDescriptor()' - Wait while a job's open or connection
//                                failed for want of a descriptor.
//
// Returns true (after a second's wait) when the caller should try again:
// the error was EMFILE or ENFILE and neither the job was cancelled nor the
// server is stopping.  The first wait of a job is logged.
//

bool                                    // O - true to try again
kqAppGuardWaitDescriptor(pappl_job_t *job, // I - Job
                         int         error, // I - errno of the failure
                         int         *waits) // IO - Waits so far
{
  if ((error != EMFILE && error != ENFILE) || (job && papplJobIsCanceled(job)) ||
      (kq_guard_system && !papplSystemIsRunning(kq_guard_system)))
    return false;

  if ((*waits) ++ == 0 && job)
  {
    char why[256];

    if (!kqAppGuardShort(why, sizeof(why)))
      snprintf(why, sizeof(why), "%s", strerror(error));
    papplLogJob(job, PAPPL_LOGLEVEL_WARN, "Waiting for a free descriptor: %s.", why);
  }

  sleep(1);
  return true;
}

//
// 'kqAppGuardCheckJobs()' - Start the jobs that waited for resources.
//

static bool                             // O - true to keep the timer
kqAppGuardCheckJobs(pappl_system_t *system, // I - System
                    void           *data)   // I - Unused
{
  (void)data;

  char why[256];

  // Threads for the reserve first: what it keeps is what answers at the
  // limit.
  if (!kqAppGuardLimits(KQ_APP_SPARE_CONN_FDS, KQ_APP_SPARE_CONN_THREADS + 1, why,
                        sizeof(why)))
    kqAppGuardFillReserve();

  if (kq_guard_deferred.load() && !kqAppGuardShort(why, sizeof(why)))
  {
    kq_guard_deferred.store(false);
    papplSystemIteratePrinters(system, kqAppGuardStartJobs, nullptr);
  }

  return true;
}

//
// 'kqAppGuardFillReserve()' - Make the threads missing from the reserve
//                             (until one cannot be made).
//

static void
kqAppGuardFillReserve(void)
{
  for (KQ_APP_RESERVE_THREAD &slot : kq_reserve)
  {
    {
      std::lock_guard<std::mutex> lock(kq_reserve_mutex);

      if (slot.state != KQ_APP_RESERVE_EMPTY)
        continue;
      slot.state = KQ_APP_RESERVE_FILLING;
    }

    pthread_t id;
    int       error = pthread_create(&id, nullptr, kqAppGuardReserveRun, &slot);

    std::lock_guard<std::mutex> lock(kq_reserve_mutex);

    if (error)
    {
      slot.state = KQ_APP_RESERVE_EMPTY;
      return;
    }

    slot.id    = id;
    slot.state = KQ_APP_RESERVE_PARKED;
  }
}

//
// 'kqAppGuardReserveRun()' - A thread of the reserve: wait until it is
//                            given a function, then run it.
//
// Made joinable: whoever is given it detaches or joins it as it would a
// thread of its own.
//

static void *                           // O - The function's result
kqAppGuardReserveRun(void *data)        // I - Its place in the reserve
{
  KQ_APP_RESERVE_THREAD *slot = static_cast<KQ_APP_RESERVE_THREAD *>(data);
  void                  *(*start)(void *);
  void                  *arg;

  {
    std::unique_lock<std::mutex> lock(kq_reserve_mutex);

    kq_reserve_handed.wait(lock, [slot] { return slot->state == KQ_APP_RESERVE_HANDED; });
    start       = slot->start;
    arg         = slot->arg;
    slot->start = nullptr;
    slot->arg   = nullptr;
    slot->state = KQ_APP_RESERVE_EMPTY;
  }

  return start(arg);
}

//
// 'kqAppGuardClaimReserve()' - Keep a thread of the reserve for the job a
//                              printer is about to start in this thread.
//

static bool                             // O - true when one is kept now
kqAppGuardClaimReserve(void)
{
  if (kq_reserve_claimed)
    return false;                       // (kept by the caller's caller)

  std::lock_guard<std::mutex> lock(kq_reserve_mutex);
  int                         parked = 0;

  for (const KQ_APP_RESERVE_THREAD &slot : kq_reserve)
    parked += slot.state == KQ_APP_RESERVE_PARKED;

  if (parked <= kq_reserve_claims)
    return false;

  kq_reserve_claims ++;
  kq_reserve_claimed = true;
  return true;
}

//
// 'kqAppGuardReleaseClaim()' - Give back the claim of this thread (its job
//                              had a thread of its own, or none started).
//

static void
kqAppGuardReleaseClaim(void)
{
  if (!kq_reserve_claimed)
    return;

  std::lock_guard<std::mutex> lock(kq_reserve_mutex);

  kq_reserve_claims --;
  kq_reserve_claimed = false;
}

//
// 'kqAppGuardTakeReserve()' - Run a function in a thread of the reserve.
//
// A claimed thread is always there; otherwise only one that no printer has
// claimed is taken.
//

static bool                             // O - true when one runs it
kqAppGuardTakeReserve(pthread_t *thread, // O - The thread
                      void      *(*start)(void *), // I - Function
                      void      *arg,    // I - Its argument
                      bool      claimed) // I - This thread's claim is used
{
  std::lock_guard<std::mutex> lock(kq_reserve_mutex);
  KQ_APP_RESERVE_THREAD       *found = nullptr;
  int                         parked = 0;

  for (KQ_APP_RESERVE_THREAD &slot : kq_reserve)
  {
    if (slot.state == KQ_APP_RESERVE_PARKED)
    {
      parked ++;
      found = &slot;
    }
  }

  if (!found || (!claimed && parked <= kq_reserve_claims))
    return false;

  if (claimed)
  {
    kq_reserve_claims --;
    kq_reserve_claimed = false;
  }

  found->start = start;
  found->arg   = arg;
  found->state = KQ_APP_RESERVE_HANDED;
  *thread      = found->id;
  kq_reserve_handed.notify_all();
  return true;
}

//
// 'kqAppGuardOpenProbes()' - Open what the counts are read from (once).
//

static void
kqAppGuardOpenProbes(void)
{
  static bool opened = false;

  if (opened)
    return;
  opened = true;

  kq_guard_fd_dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  kq_guard_stat   = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);

  // cgroup v2: "0::/system.slice/kqpjl-app.service".
  FILE *fp = fopen("/proc/self/cgroup", "re");
  char line[1024];

  while (fp && fgets(line, sizeof(line), fp))
  {
    if (strncmp(line, "0::", 3))
      continue;

    line[strcspn(line, "\n")] = '\0';

    char path[1200];

    snprintf(path, sizeof(path), "/sys/fs/cgroup%s/pids.max", line + 3);
    kq_guard_pids_max = open(path, O_RDONLY | O_CLOEXEC);
    snprintf(path, sizeof(path), "/sys/fs/cgroup%s/pids.current", line + 3);
    kq_guard_pids_now = open(path, O_RDONLY | O_CLOEXEC);
  }
  if (fp)
    fclose(fp);
}

//
// 'kqAppGuardReadNumber()' - A number in a file held open ("max": none).
//

static long                             // O - Number, or -1
kqAppGuardReadNumber(int fd)            // I - File
{
  char    buffer[64];
  ssize_t n;

  if (fd < 0 || (n = pread(fd, buffer, sizeof(buffer) - 1, 0)) <= 0)
    return -1;

  buffer[n] = '\0';
  if (buffer[0] < '0' || buffer[0] > '9')
    return -1;

  return strtol(buffer, nullptr, 10);
}

//
// 'kqAppGuardOtherTasks()' - The tasks of the user's other processes.
//
// Called with the mutex held.  Counted again at most once in
// KQ_APP_TASKS_SECONDS: the owners of /proc/PID (the effective user; the
// limit counts by the real one, which is the same for the processes of a
// service's user), then the threads of each.  Without a descriptor for it
// the last count stands.
//

static long                             // O - Tasks
kqAppGuardOtherTasks(void)
{
  static double counted = 0.0;
  static long   others  = 0;
  double        now     = kqAppNow();

  if (counted > 0.0 && now - counted < KQ_APP_TASKS_SECONDS)
    return others;

  int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);

  if (proc < 0)
    return others;

  uid_t uid   = getuid();
  pid_t self  = getpid();
  long  tasks = 0;
  char  buffer[8192];
  long  n;

  while ((n = syscall(SYS_getdents64, proc, buffer, sizeof(buffer))) > 0)
  {
    for (long pos = 0; pos < n;)
    {
      const struct dirent64 *entry =
          reinterpret_cast<const struct dirent64 *>(buffer + pos);
      struct stat           info;
      char                  path[300];
      int                   fd;

      pos += entry->d_reclen;

      if (entry->d_name[0] < '1' || entry->d_name[0] > '9' ||
          strtol(entry->d_name, nullptr, 10) == self ||
          fstatat(proc, entry->d_name, &info, 0) || info.st_uid != uid)
        continue;

      snprintf(path, sizeof(path), "%s/stat", entry->d_name);
      if ((fd = openat(proc, path, O_RDONLY | O_CLOEXEC)) < 0)
        continue;

      long threads = kqAppGuardReadThreads(fd);

      close(fd);
      if (threads > 0)
        tasks += threads;
    }
  }

  close(proc);
  counted = now;
  others  = tasks;
  return others;
}

//
// 'kqAppGuardThreads()' - The threads of the server, or -1.
//

static long                             // O - Threads
kqAppGuardThreads(void)
{
  return kqAppGuardReadThreads(kq_guard_stat);
}

//
// 'kqAppGuardReadThreads()' - The threads of a process (field 20 of its
//                             /proc/PID/stat, held open), or -1.
//

static long                             // O - Threads
kqAppGuardReadThreads(int fd)           // I - /proc/PID/stat
{
  char    buffer[1024];
  ssize_t n;

  if (fd < 0 || (n = pread(fd, buffer, sizeof(buffer) - 1, 0)) <= 0)
    return -1;

  buffer[n] = '\0';

  // Counted after the command's closing ')'.
  const char *p = strrchr(buffer, ')');

  for (int field = 2; p && field < 20; field ++)
    p = strchr(p + 1, ' ');

  return p ? strtol(p + 1, nullptr, 10) : -1;
}

//
// 'kqAppGuardAnswer503()' - Answer a connection "503 Service Unavailable"
//                           and close it.
//

static void
kqAppGuardAnswer503(int fd)             // I - Connection (non-blocking)
{
  char buffer[8192];

  while (recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT) > 0);
  (void)!send(fd, kq_guard_503, sizeof(kq_guard_503) - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  shutdown(fd, SHUT_WR);
  close(fd);
}

//
// 'kqAppGuardQueueRefusal()' - Give a connection to the refuser.
//
// Called with the mutex held and room in the queue.
//

static void
kqAppGuardQueueRefusal(int  fd,         // I - Connection (non-blocking)
                       bool spare)      // I - It took a spare descriptor
{
  kq_guard_queue[kq_guard_num_queued ++] = {fd, spare};
  kq_guard_refusing ++;
  kq_guard_queued.notify_one();
}

//
// 'kqAppGuardRefuseConnection()' - Take a connection that cannot be served,
//                                  for "503 Service Unavailable".
//
// Called with the mutex held (in lock).  The refuser thread answers it; a
// spare descriptor makes room for it when descriptors are short.  While
// the refuser has KQ_APP_REFUSE_QUEUE connections, or no spare is left,
// the main loop waits for it to answer one (at most KQ_APP_REFUSE_MS, the
// longest an answer takes), the next clients waiting in the listen queue
// meanwhile; only then, or without a refuser, a connection is taken
// through the reserve descriptor and answered at once.
//

static void
kqAppGuardRefuseConnection(std::unique_lock<std::mutex> &lock, // I - Mutex, held
                           int  listener,     // I - Listening socket
                           bool short_of_fds) // I - Descriptors are short
{
  double deadline = kqAppNow() + KQ_APP_REFUSE_MS / 1000.0;

  while (kq_guard_refuser)
  {
    if (kq_guard_refusing < KQ_APP_REFUSE_QUEUE &&
        (!short_of_fds || kq_guard_num_spares > 0))
    {
      if (short_of_fds)
        close(kq_guard_spares[-- kq_guard_num_spares]);

      int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);

      if (fd >= 0)
      {
        kqAppGuardQueueRefusal(fd, short_of_fds);
        return;
      }

      if (short_of_fds)
      {
        int spare = open("/dev/null", O_RDONLY | O_CLOEXEC);

        if (spare >= 0)
          kq_guard_spares[kq_guard_num_spares ++] = spare;
      }
      return;                           // the client gave up
    }

    double left = deadline - kqAppNow();

    if (left <= 0.0)
      break;

    kq_guard_answered.wait_for(lock, std::chrono::duration<double>(left));
  }

  if (kq_guard_reserve >= 0)
  {
    close(kq_guard_reserve);
    kq_guard_reserve = -1;
  }

  int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);

  if (fd >= 0)
    kqAppGuardAnswer503(fd);

  kq_guard_reserve = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

//
// 'kqAppGuardRefuseClient()' - Answer a client whose thread could not be
//                              made "503 Service Unavailable".
//
// PAPPL closes the connection next, unread (the client would see a reset):
// the refuser answers it on a copy of its descriptor.
//

static void
kqAppGuardRefuseClient(pappl_client_t *client) // I - Client
{
  http_t *http = client ? papplClientGetHTTP(client) : nullptr;
  int    fd    = http ? fcntl(httpGetFd(http), F_DUPFD_CLOEXEC, 0) : -1;

  if (fd < 0)
    return;

  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);

  std::lock_guard<std::mutex> lock(kq_guard_mutex);

  if (kq_guard_refuser && kq_guard_refusing < KQ_APP_REFUSE_QUEUE)
    kqAppGuardQueueRefusal(fd, false);
  else
    kqAppGuardAnswer503(fd);
}

//
// 'kqAppGuardRefuser()' - Answer the refused connections.
//
// What a client sends is read first, until it has been quiet for
// KQ_APP_REFUSE_QUIET_MS after its last bytes (at most KQ_APP_REFUSE_MS in
// all, also when it sends nothing): a connection closed with unread data is
// reset, and a client still sending its request, or about to send it,
// would see the reset instead of the answer.
//

static void *                           // O - Nothing
kqAppGuardRefuser(void *data)           // I - Unused
{
  struct pollfd pfds[KQ_APP_REFUSE_QUEUE];
  bool          spare[KQ_APP_REFUSE_QUEUE];
  double        started[KQ_APP_REFUSE_QUEUE], heard[KQ_APP_REFUSE_QUEUE];
  int           count = 0;

  for (;;)
  {
    {
      std::unique_lock<std::mutex> lock(kq_guard_mutex);

      if (count == 0)
        kq_guard_queued.wait(lock, [] { return kq_guard_num_queued > 0; });

      // (kq_guard_refusing counts these and the ones below: they fit)
      for (int i = 0; i < kq_guard_num_queued; i ++, count ++)
      {
        pfds[count].fd     = kq_guard_queue[i].fd;
        pfds[count].events = POLLIN;
        spare[count]       = kq_guard_queue[i].spare;
        started[count]     = kqAppNow();
        heard[count]       = 0.0;       // nothing yet
      }
      kq_guard_num_queued = 0;
    }

    poll(pfds, static_cast<nfds_t>(count), KQ_APP_REFUSE_QUIET_MS / 4);

    double now = kqAppNow();

    for (int i = 0; i < count;)
    {
      char    buffer[8192];
      ssize_t n = 0;
      bool    done = false;

      if (pfds[i].revents)
      {
        while ((n = recv(pfds[i].fd, buffer, sizeof(buffer), MSG_DONTWAIT)) > 0)
          heard[i] = now;
        done = n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
      }

      if (!done && (heard[i] == 0.0 || (now - heard[i]) * 1000.0 < KQ_APP_REFUSE_QUIET_MS) &&
          (now - started[i]) * 1000.0 < KQ_APP_REFUSE_MS)
      {
        i ++;
        continue;
      }

      kqAppGuardAnswer503(pfds[i].fd);

      {
        std::lock_guard<std::mutex> lock(kq_guard_mutex);

        kq_guard_refusing --;
        if (spare[i])
        {
          int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);

          if (fd >= 0)
            kq_guard_spares[kq_guard_num_spares ++] = fd;
        }
      }
      kq_guard_answered.notify_all();

      count --;
      pfds[i]    = pfds[count];
      spare[i]   = spare[count];
      started[i] = started[count];
      heard[i]   = heard[count];
    }
  }

  return data;
}

//
// 'kqAppGuardStartJobs()' - Let a printer look for its next job again.
//

static void
kqAppGuardStartJobs(pappl_printer_t *printer, // I - Printer
                    void            *data)    // I - Unused
{
  (void)data;
  _papplPrinterCheckJobs(printer);
}

//
// 'kqAppGuardLogRefusal()' - Log a refusal of a connection or of a job (at
//                            most one line of each in
//                            KQ_APP_GUARD_LOG_SECONDS).
//

static void
kqAppGuardLogRefusal(bool       connection, // I - A connection (or a job)
                     const char *why)       // I - Which limit
{
  std::atomic<long> &logged = kq_guard_logged[connection ? 0 : 1];
  long              now     = static_cast<long>(time(nullptr));
  long              last    = logged.load();

  if (now - last < KQ_APP_GUARD_LOG_SECONDS ||
      !logged.compare_exchange_strong(last, now) || !kq_guard_system)
    return;

  papplLog(kq_guard_system, PAPPL_LOGLEVEL_WARN, "Refusing %s: %s.",
           connection ? "connections (503 Service Unavailable)" :
                        "new jobs (server-error-busy)", why);
}

//
// 'httpAcceptConnection()' - Accept a client, or refuse it with 503 when
//                            the server runs short.
//

extern "C" http_t *                     // O - Connection, or null
httpAcceptConnection(int fd,            // I - Listening socket
                     int blocking)      // I - Blocking?
{
  typedef http_t *(*accept_t)(int, int);
  static accept_t real = reinterpret_cast<accept_t>(
      kqAppRealFunction(KQ_APP_REAL_httpAcceptConnection));
  char why[256];

  if (!real)
    return nullptr;

  // The log line is written without the mutex: a log rotation takes it.
  long fds_left = LONG_MAX;
  int  error    = kq_guard_system ? kqAppGuardLimits(KQ_APP_SPARE_CONN_FDS,
                                                     KQ_APP_SPARE_CONN_THREADS, why,
                                                     sizeof(why), &fds_left) : 0;

  if (error)
  {
    {
      std::unique_lock<std::mutex> lock(kq_guard_mutex);

      kqAppGuardRefuseConnection(lock, fd, error == EMFILE ||
                                           fds_left < KQ_APP_SPARE_FDS);
    }
    kqAppGuardLogRefusal(true, why);
    errno = error;
    return nullptr;
  }

  http_t *http = real(fd, blocking);

  if (!http && (errno == EMFILE || errno == ENFILE) && kq_guard_system)
  {
    {
      std::unique_lock<std::mutex> lock(kq_guard_mutex);

      kqAppGuardRefuseConnection(lock, fd, true);
    }
    kqAppGuardLogRefusal(true, "no descriptor left (limit of open files, LimitNOFILE=)");
    errno = EMFILE;
  }

  return http;
}

//
// 'kqAppGuardRefuseJob()' - Refuse a new job with server-error-busy while
//                           the server runs short.
//

static bool                             // O - true when refused
kqAppGuardRefuseJob(pappl_client_t *client) // I - Client
{
  switch (ippGetOperation(papplClientGetRequest(client)))
  {
    case IPP_OP_PRINT_JOB :
    case IPP_OP_PRINT_URI :
    case IPP_OP_CREATE_JOB :
    case IPP_OP_SEND_DOCUMENT :
    case IPP_OP_SEND_URI :
        break;
    default :
        return false;
  }

  char why[256];

  if (!kqAppGuardShort(why, sizeof(why)))
    return false;

  kqAppGuardLogRefusal(false, why);
  _papplClientFlushDocumentData(client);
  papplClientRespondIPP(client, IPP_STATUS_ERROR_BUSY,
                        "The server is short of resources (%s); try again later.",
                        why);
  return true;
}

//
// '_papplPrinterProcessIPP()' - A printer's operations, new jobs refused
//                               while short (and those asking for fidelity
//                               and a finishing the printer lacks); proof
//                               prints listed by Get-Jobs.
//

extern "C" void
_papplPrinterProcessIPP(pappl_client_t *client) // I - Client
{
  typedef void (*process_t)(pappl_client_t *);
  static process_t real = reinterpret_cast<process_t>(
      kqAppRealFunction(KQ_APP_REAL__papplPrinterProcessIPP));

  if (!real || kqAppGuardRefuseJob(client) || kqAppRefuseMissingFinishings(client))
    return;

  bool proof_jobs = kqAppAskProofJobs(client);

  real(client);

  if (proof_jobs)
    kqAppKeepProofJobs(client);
}

//
// '_papplJobProcessIPP()' - A job's operations, new documents refused while
//                           short.
//

extern "C" void
_papplJobProcessIPP(pappl_client_t *client) // I - Client
{
  typedef void (*process_t)(pappl_client_t *);
  static process_t real = reinterpret_cast<process_t>(
      kqAppRealFunction(KQ_APP_REAL__papplJobProcessIPP));

  if (real && !kqAppGuardRefuseJob(client))
    real(client);
}

//
// '_papplPrinterCheckJobs()' - Start a printer's next job, unless short.
//
// PAPPL aborts a job whose thread it cannot make; a job waits here instead
// while short, and kqAppGuardCheckJobs() starts it once resources return.
// Otherwise a thread of the reserve is claimed for it, which runs it should
// its own thread fail all the same (the user's other processes took the
// last ones since they were counted).
//

extern "C" void
_papplPrinterCheckJobs(pappl_printer_t *printer) // I - Printer
{
  typedef void (*check_t)(pappl_printer_t *);
  static check_t real = reinterpret_cast<check_t>(
      kqAppRealFunction(KQ_APP_REAL__papplPrinterCheckJobs));
  char why[256];

  if (!real)
    return;

  if (kq_guard_system && kqAppGuardShort(why, sizeof(why)))
  {
    if (!kq_guard_deferred.exchange(true))
      papplLogPrinter(printer, PAPPL_LOGLEVEL_WARN,
                      "Jobs wait until resources return: %s.", why);
    return;
  }

  // (none to claim while other printers hold them: by the count there are
  // threads enough)
  bool claimed = kq_guard_system && kqAppGuardClaimReserve();

  real(printer);

  if (claimed)
    kqAppGuardReleaseClaim();
}

//
// '_papplLogOpen()' - Open the log again, through the reserve descriptor.
//

extern "C" void
_papplLogOpen(pappl_system_t *system)   // I - System
{
  typedef void (*open_t)(pappl_system_t *);
  static open_t real = reinterpret_cast<open_t>(
      kqAppRealFunction(KQ_APP_REAL__papplLogOpen));

  if (!real)
    return;

  std::lock_guard<std::mutex> lock(kq_guard_mutex);

  if (kq_guard_reserve >= 0)
  {
    close(kq_guard_reserve);
    kq_guard_reserve = -1;
  }

  real(system);

  if (kq_guard_reserve < 0)
    kq_guard_reserve = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

//
// 'kqAppGuardStandardFiles()' - Open /dev/null on a standard descriptor
//                               that is closed (before main()).
//
// A program started with one of them closed would get it back for a file
// or a connection, which close() below would then never close.
//

__attribute__((constructor)) static void
kqAppGuardStandardFiles(void)
{
  for (int fd = 0; fd <= 2; fd ++)
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF)
      (void)!open("/dev/null", fd ? O_WRONLY : O_RDONLY);
}

//
// 'close()' - Close a descriptor; the server's 0 to 2 stay open.
//

extern "C" int                          // O - 0 on success
close(int fd)                           // I - Descriptor
{
  typedef int (*close_t)(int);
  static close_t real = reinterpret_cast<close_t>(
      kqAppRealFunction(KQ_APP_REAL_close));

  if (fd >= 0 && fd <= 2 && kq_guard_pid && getpid() == kq_guard_pid)
    return 0;

  return real ? real(fd) : static_cast<int>(syscall(SYS_close, fd));
}

//
// 'pthread_create()' - Make a thread; a failure for want of resources
//                      marks how many threads the server can have.
//

extern "C" int                          // O - 0 or an error number
pthread_create(pthread_t            *thread, // O - Thread
               const pthread_attr_t *attr,   // I - Attributes
               void                 *(*start)(void *), // I - Function
               void                 *arg)    // I - Its argument
{
  typedef int (*create_t)(pthread_t *, const pthread_attr_t *, void *(*)(void *),
                          void *);
  static create_t real = reinterpret_cast<create_t>(
      kqAppRealFunction(KQ_APP_REAL_pthread_create));

  if (!real)
    return EAGAIN;

  int  error   = real(thread, attr, start, arg);
  long ceiling = kq_guard_ceiling.load();

  if (error == EAGAIN && kq_guard_pid)
  {
    long threads = kqAppGuardThreads();

    if (threads > 0)
    {
      kq_guard_ceiling_time.store(static_cast<long>(time(nullptr)));
      kq_guard_ceiling.store(threads);
    }

    // A job's or a client's thread: one of the reserve runs it; a client
    // without one is answered 503 all the same.
    bool job    = start == reinterpret_cast<void *(*)(void *)>(_papplJobProcess);
    bool client = start == reinterpret_cast<void *(*)(void *)>(_papplClientRun);

    if ((job || client) && kqAppGuardTakeReserve(thread, start, arg,
                                                 job && kq_reserve_claimed))
    {
      long now  = static_cast<long>(time(nullptr));
      long last = kq_guard_reserve_logged.load();

      if (kq_guard_system && now - last >= KQ_APP_GUARD_LOG_SECONDS &&
          kq_guard_reserve_logged.compare_exchange_strong(last, now))
        papplLog(kq_guard_system, PAPPL_LOGLEVEL_WARN, "Unable to make a thread for "
                 "a %s (%ld threads: limit of processes of the user, LimitNPROC=, or "
                 "of tasks of the service, TasksMax=); one kept in reserve runs it.",
                 job ? "job" : "client", threads);
      return 0;
    }

    if (client)
      kqAppGuardRefuseClient(static_cast<pappl_client_t *>(arg));
  }
  else if (!error && ceiling > 0)
  {
    // More than at the failure: the user's other tasks have ended.
    long threads = kqAppGuardThreads();

    if (threads >= ceiling)
      kq_guard_ceiling.compare_exchange_strong(ceiling, threads + 1);
  }

  return error;
}
