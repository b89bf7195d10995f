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
// is answered with "503 Service Unavailable" through a descriptor held in
// reserve for it, each with a log line that names the limit.  Jobs already
// accepted wait: a printer does not start its next job while short (a timer
// starts it once resources return), and a job's own reads and connections
// wait for a free descriptor.  The log is opened again through the reserve,
// and descriptors 0 to 2 are never closed by the server (a close of one is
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
constexpr int KQ_APP_REFUSALS = 16;        // connections answered at once
constexpr int KQ_APP_REFUSE_QUIET_MS = 200; // the client has sent its request
constexpr int KQ_APP_REFUSE_MS = 3000;     // longest wait for it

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
static int              kq_guard_reserve = -1; // held for a refusal or the log
static int              kq_guard_spares[KQ_APP_REFUSALS]; // for the refuser
static int              kq_guard_num_spares = 0;
static int              kq_guard_queue[KQ_APP_REFUSALS]; // connections to answer
static int              kq_guard_num_queued = 0;
static int              kq_guard_fd_dir  = -1; // /proc/self/fd
static int              kq_guard_stat    = -1; // /proc/self/stat
static int              kq_guard_pids_max = -1, kq_guard_pids_now = -1; // cgroup
static pid_t            kq_guard_pid     = 0;  // the server (not a child)
static std::atomic<bool> kq_guard_deferred(false); // a printer's job waits
static std::atomic<long> kq_guard_ceiling(0);  // threads when one could not be made
static std::atomic<long> kq_guard_logged(0);   // when a refusal was logged

//
// Local functions...
//

static bool   kqAppGuardCheckJobs(pappl_system_t *system, void *data);
static void   *kqAppGuardIdle(void *data);
static long   kqAppGuardThreads(void);
static int    kqAppGuardLimits(int spare_fds, int spare_threads, char *why,
                               size_t whysize);
static void   kqAppGuardLogRefusal(const char *what, const char *why);
static void   kqAppGuardOpenProbes(void);
static long   kqAppGuardReadNumber(int fd);
static void   kqAppGuardAnswer503(int fd);
static void   kqAppGuardRefuseConnection(int listener);
static void   *kqAppGuardRefuser(void *data);
static bool   kqAppGuardRefuseJob(pappl_client_t *client);
static void   kqAppGuardStartJobs(pappl_printer_t *printer, void *data);

// PAPPL's own (private) functions called or replaced here.
extern "C" void _papplClientFlushDocumentData(pappl_client_t *client);
extern "C" void _papplPrinterCheckJobs(pappl_printer_t *printer);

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
// RLIMIT_NPROC.
//

static int                              // O - 0, EMFILE or EAGAIN
kqAppGuardLimits(int    spare_fds,      // I - Descriptors to leave
                 int    spare_threads,  // I - Threads to leave
                 char   *why,           // O - Which limit, with figures
                 size_t whysize)        // I - Size of why
{
  std::lock_guard<std::mutex> lock(kq_guard_mutex);
  struct rlimit               lim;

  kqAppGuardOpenProbes();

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

  if (!getrlimit(RLIMIT_NPROC, &lim) && lim.rlim_cur != RLIM_INFINITY &&
      threads >= 0 && static_cast<long>(lim.rlim_cur) - threads < spare_threads)
  {
    snprintf(why, whysize, "%ld threads of at most %ld (limit of processes, "
             "LimitNPROC=)", threads, static_cast<long>(lim.rlim_cur));
    return EAGAIN;
  }

  // RLIMIT_NPROC counts every task of the user, which only a failure shows.
  long ceiling = kq_guard_ceiling.load();

  if (ceiling > 0 && threads >= 0 && ceiling - threads < spare_threads)
  {
    snprintf(why, whysize, "%ld threads, and no more could be made at %ld (limit "
             "of the user's processes, LimitNPROC=, or of the service's tasks, "
             "TasksMax=)", threads, ceiling);
    return EAGAIN;
  }

  long pids_max = kqAppGuardReadNumber(kq_guard_pids_max);
  long pids_now = kqAppGuardReadNumber(kq_guard_pids_now);

  if (pids_max > 0 && pids_now >= 0 && pids_max - pids_now < spare_threads)
  {
    snprintf(why, whysize, "%ld of %ld tasks in use (the service's TasksMax=)",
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
    pthread_detach(refuser);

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

  if (kq_guard_deferred.load() && !kqAppGuardShort(why, sizeof(why)))
  {
    kq_guard_deferred.store(false);
    papplSystemIteratePrinters(system, kqAppGuardStartJobs, nullptr);
  }

  return true;
}

//
// 'kqAppGuardIdle()' - A thread that ends at once (a probe).
//

static void *                           // O - Nothing
kqAppGuardIdle(void *data)              // I - Unused
{
  return data;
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
// 'kqAppGuardThreads()' - The threads of the server (field 20 of
//                         /proc/self/stat), or -1.
//

static long                             // O - Threads
kqAppGuardThreads(void)
{
  char    buffer[1024];
  ssize_t n;

  if (kq_guard_stat < 0 || (n = pread(kq_guard_stat, buffer, sizeof(buffer) - 1, 0)) <= 0)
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
// 'kqAppGuardRefuseConnection()' - Take a connection that cannot be served,
//                                  for "503 Service Unavailable".
//
// Called with the mutex held.  A spare descriptor makes room for it and the
// refuser thread answers it; without a spare (the refuser is busy with
// KQ_APP_REFUSALS of them), the reserve descriptor does and it is answered
// at once, so that the main loop never waits on a client.
//

static void
kqAppGuardRefuseConnection(int listener) // I - Listening socket
{
  if (kq_guard_num_spares > 0 && kq_guard_num_queued < KQ_APP_REFUSALS)
  {
    close(kq_guard_spares[-- kq_guard_num_spares]);

    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);

    if (fd >= 0)
    {
      kq_guard_queue[kq_guard_num_queued ++] = fd;
      kq_guard_queued.notify_one();
      return;
    }

    int spare = open("/dev/null", O_RDONLY | O_CLOEXEC);

    if (spare >= 0)
      kq_guard_spares[kq_guard_num_spares ++] = spare;
    return;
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
// 'kqAppGuardRefuser()' - Answer the refused connections.
//
// What a client sends is read first, until it has been quiet for
// KQ_APP_REFUSE_QUIET_MS (at most KQ_APP_REFUSE_MS): a connection closed
// with unread data is reset, and a client still sending its document would
// see the reset instead of the answer.
//

static void *                           // O - Nothing
kqAppGuardRefuser(void *data)           // I - Unused
{
  struct pollfd pfds[KQ_APP_REFUSALS];
  double        started[KQ_APP_REFUSALS], heard[KQ_APP_REFUSALS];
  int           count = 0;

  for (;;)
  {
    {
      std::unique_lock<std::mutex> lock(kq_guard_mutex);

      if (count == 0)
        kq_guard_queued.wait(lock, [] { return kq_guard_num_queued > 0; });

      int taken = 0;

      while (taken < kq_guard_num_queued && count < KQ_APP_REFUSALS)
      {
        pfds[count].fd     = kq_guard_queue[taken ++];
        pfds[count].events = POLLIN;
        started[count]     = heard[count] = kqAppNow();
        count ++;
      }
      kq_guard_num_queued -= taken;
      memmove(kq_guard_queue, kq_guard_queue + taken,
              static_cast<size_t>(kq_guard_num_queued) * sizeof(int));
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

      if (done || (now - heard[i]) * 1000.0 >= KQ_APP_REFUSE_QUIET_MS ||
          (now - started[i]) * 1000.0 >= KQ_APP_REFUSE_MS)
      {
        kqAppGuardAnswer503(pfds[i].fd);

        pfds[i]    = pfds[count - 1];
        started[i] = started[count - 1];
        heard[i]   = heard[count - 1];
        count --;

        std::lock_guard<std::mutex> lock(kq_guard_mutex);
        int                         spare = open("/dev/null", O_RDONLY | O_CLOEXEC);

        if (spare >= 0)
          kq_guard_spares[kq_guard_num_spares ++] = spare;
        continue;
      }

      i ++;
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
// 'kqAppGuardLogRefusal()' - Log a refusal (at most one line in
//                            KQ_APP_GUARD_LOG_SECONDS).
//

static void
kqAppGuardLogRefusal(const char *what,  // I - What was refused
                     const char *why)   // I - Which limit
{
  long now  = static_cast<long>(time(nullptr));
  long last = kq_guard_logged.load();

  if (now - last < KQ_APP_GUARD_LOG_SECONDS ||
      !kq_guard_logged.compare_exchange_strong(last, now) || !kq_guard_system)
    return;

  papplLog(kq_guard_system, PAPPL_LOGLEVEL_WARN, "Refusing %s: %s.", what, why);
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
  int error = kq_guard_system ? kqAppGuardLimits(KQ_APP_SPARE_CONN_FDS,
                                                 KQ_APP_SPARE_CONN_THREADS, why,
                                                 sizeof(why)) : 0;

  if (error)
  {
    {
      std::lock_guard<std::mutex> lock(kq_guard_mutex);

      kqAppGuardRefuseConnection(fd);
    }
    kqAppGuardLogRefusal("connections (503 Service Unavailable)", why);
    errno = error;
    return nullptr;
  }

  http_t *http = real(fd, blocking);

  if (!http && (errno == EMFILE || errno == ENFILE) && kq_guard_system)
  {
    {
      std::lock_guard<std::mutex> lock(kq_guard_mutex);

      kqAppGuardRefuseConnection(fd);
    }
    kqAppGuardLogRefusal("connections (503 Service Unavailable)",
                         "no descriptor left (limit of open files, LimitNOFILE=)");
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

  kqAppGuardLogRefusal("new jobs (server-error-busy)", why);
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
// and kqAppGuardCheckJobs() starts it once resources return.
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

  // A thread is made and ended first: PAPPL aborts the job when its own
  // thread cannot be made.
  pthread_t probe;
  bool      is_short = kq_guard_system && kqAppGuardShort(why, sizeof(why));

  if (kq_guard_system && !is_short)
  {
    if (pthread_create(&probe, nullptr, kqAppGuardIdle, nullptr) == 0)
      pthread_detach(probe);
    else
      is_short = kqAppGuardShort(why, sizeof(why));
  }

  if (is_short)
  {
    if (!kq_guard_deferred.exchange(true))
      papplLogPrinter(printer, PAPPL_LOGLEVEL_WARN,
                      "Jobs wait until resources return: %s.", why);
    return;
  }

  real(printer);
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
      kq_guard_ceiling.store(threads);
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
