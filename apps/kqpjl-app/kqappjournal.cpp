//
// The job journal of the printer application: every job's changes of
// state, kept durably and cheaply beside the state file.
//
// PAPPL keeps its jobs in the state file, which it rewrites whole (every job
// of the history) on each change.  Here the state file keeps the system and
// its printers, written at most once a second by a thread of its own (to a
// temporary file, then renamed, so a crash never leaves half a file), and
// the jobs go to the journal "STATE-FILE.jobs": one short line per change
// of a job, appended.  A line holds all that the job is (printer, ID, state,
// reasons, times, impressions, name, user, format, document, message), so
// the last line of a job is all that is needed of it; a checksum ends each
// line, and a line cut by a crash is ignored.
//
// A change the user relies on is on the disk (fdatasync) before it is
// reported: a job is accepted once its line is written, and a job the
// printer took whole is written "completed" before PAPPL finishes it.
// Writers that wait together share one fdatasync.  A thread writes the
// other lines within a tenth of a second, and now and then compacts the
// journal: the last line of each job that still waits and of the newest
// ended jobs within the printer's history, to a new file that replaces the
// old one; it also trims the printers' histories.
//
// A job that has ended (or that the printer took whole) never goes back to
// waiting through a later line: lines may arrive out of order from the
// threads that change a job, and only the restart prints a job again.
//
// At start-up kqAppJournalMerge() puts the journal's jobs into the state
// file that PAPPL loads (its own job lines, a second behind, are left out),
// and kqAppJournalSetMessages() gives the loaded jobs their messages, which
// PAPPL's state file does not keep.
//

#include "kqappcore.h"
#include "kqappjournal.h"
#include "kqapppappl.h"
#include "kqappqueue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

//
// Constants...
//

constexpr double KQ_JOURNAL_SAVE_SECONDS    = 1.0;  // state file at most this often
constexpr double KQ_JOURNAL_COMPACT_SECONDS = 2.0;  // compaction at most this often
constexpr size_t KQ_JOURNAL_COMPACT_LINES   = 4096; // ... at once past this many lines
constexpr int    KQ_JOURNAL_FLUSH_MSEC      = 100;  // other lines written within this
constexpr double KQ_JOURNAL_CLEAN_SECONDS   = 0.25; // histories trimmed this often

//
// Local types...
//

typedef std::pair<int, int> KQ_JOB_KEY; // printer ID, job ID

// What the journal knows of one job (its last line).
struct KQ_JOB_REC
{
  int         printer_id  = 0;
  int         job_id      = 0;
  int         state       = IPP_JSTATE_PENDING;
  unsigned    reasons     = 0;
  long long   created     = 0;
  long long   processing  = 0;
  long long   completed   = 0;
  int         impressions = 0;
  int         impcompleted = 0;
  bool        delivered   = false;      // the printer took it whole
  std::string name, username, format, filename, message;
};

//
// Local globals...
//

// The journal's thread runs until the process ends: what it uses is never
// destroyed (no destructor runs under it at exit).
static std::mutex              &kq_jmutex = *new std::mutex;
static std::condition_variable &kq_jcond  = *new std::condition_variable;
static std::map<KQ_JOB_KEY, KQ_JOB_REC> &kq_jobs = // last line of each job
    *new std::map<KQ_JOB_KEY, KQ_JOB_REC>;
static std::string             &kq_jpath   = *new std::string; // STATE-FILE.jobs
static std::string             &kq_jstate  = *new std::string; // the state file
static std::string             &kq_jbuffer = *new std::string; // lines to write
static int                     kq_jfd        = -1;    // journal, for appending
static bool                    kq_jwriting   = false; // a thread writes now
static bool                    kq_jclosed    = false; // stopped: nothing more
static bool                    kq_jloaded    = false; // a journal was read
static uint64_t                kq_jappended  = 0;     // lines appended
static uint64_t                kq_jsynced    = 0;     // ... written and synced
static size_t                  kq_jlines     = 0;     // lines since compaction
static std::atomic<bool>       kq_jsave(false);       // state file to write
static std::atomic<bool>       kq_jstopping(false);   // the server stops
static pappl_system_t          *kq_jsystem   = nullptr;

//
// Local functions...
//

static void        kqJournalAppendLocked(const KQ_JOB_REC &rec);
static bool        kqJournalApply(const KQ_JOB_REC &rec);
static void        kqJournalCollect(pappl_job_t *job, void *data);
static void        kqJournalCollectPrinter(pappl_printer_t *printer, void *data);
static bool        kqJournalCompact(void);
static std::string kqJournalEncode(const KQ_JOB_REC &rec);
static void        kqJournalEscape(std::string &out, const std::string &value);
static bool        kqJournalFlushLocked(std::unique_lock<std::mutex> &lock);
static bool        kqJournalParse(const char *line, KQ_JOB_REC *rec);
static void        kqJournalRecordOf(pappl_job_t *job, KQ_JOB_REC *rec);
static void        kqJournalRun(void);
static bool        kqJournalSaveState(void);
static int         kqJournalWriteFile(const std::string &path,
                                      const std::string &text);
static bool        kqJournalWriteAll(int fd, const char *data, size_t len);

//
// 'kqJournalEscape()' - Add a value with '%', tabs and control characters
//                       escaped as %XX.
//

static void
kqJournalEscape(std::string       &out, // IO - Line
                const std::string &value) // I - Value
{
  for (unsigned char c : value)
  {
    if (c < 0x20 || c == '%' || c == 0x7f)
    {
      char hex[4];

      snprintf(hex, sizeof(hex), "%%%02X", c);
      out += hex;
    }
    else
      out += static_cast<char>(c);
  }
}

//
// 'kqJournalEncode()' - One journal line of a job.
//
// "J<TAB>printer<TAB>job<TAB>state<TAB>reasons<TAB>created<TAB>processing
// <TAB>completed<TAB>impressions<TAB>completed impressions<TAB>delivered
// <TAB>name<TAB>user<TAB>format<TAB>document<TAB>message<TAB>crc32".
//

static std::string                      // O - Line with its newline
kqJournalEncode(const KQ_JOB_REC &rec)  // I - Record
{
  char        head[256];
  std::string line;

  snprintf(head, sizeof(head), "J\t%d\t%d\t%d\t%u\t%lld\t%lld\t%lld\t%d\t%d\t%d\t",
           rec.printer_id, rec.job_id, rec.state, rec.reasons, rec.created,
           rec.processing, rec.completed, rec.impressions, rec.impcompleted,
           rec.delivered ? 1 : 0);
  line = head;
  kqJournalEscape(line, rec.name);
  line += '\t';
  kqJournalEscape(line, rec.username);
  line += '\t';
  kqJournalEscape(line, rec.format);
  line += '\t';
  kqJournalEscape(line, rec.filename);
  line += '\t';
  kqJournalEscape(line, rec.message);

  char crc[16];

  snprintf(crc, sizeof(crc), "\t%08lx\n",
           crc32(0L, reinterpret_cast<const Bytef *>(line.data()),
                 static_cast<uInt>(line.size())));
  return line + crc;
}

//
// 'kqJournalParse()' - Read one journal line; false if it is not whole.
//

static bool                             // O - true if the line is good
kqJournalParse(const char *line,        // I - Line, without its newline
               KQ_JOB_REC *rec)         // O - Record
{
  const char *tab = strrchr(line, '\t');

  if (!tab || strncmp(line, "J\t", 2))
    return false;

  char          *end;
  unsigned long want = strtoul(tab + 1, &end, 16);

  if (*end || end == tab + 1 ||
      crc32(0L, reinterpret_cast<const Bytef *>(line),
            static_cast<uInt>(tab - line)) != want)
    return false;

  std::vector<std::string> fields;
  std::string              field;

  for (const char *p = line + 2; p < tab; p ++)
  {
    if (*p == '\t')
    {
      fields.push_back(field);
      field.clear();
    }
    else if (*p == '%' && p + 2 < tab && isxdigit(p[1] & 255) && isxdigit(p[2] & 255))
    {
      char hex[3] = { p[1], p[2], '\0' };

      field += static_cast<char>(strtol(hex, nullptr, 16));
      p += 2;
    }
    else
      field += *p;
  }
  fields.push_back(field);

  if (fields.size() != 15)
    return false;

  rec->printer_id   = atoi(fields[0].c_str());
  rec->job_id       = atoi(fields[1].c_str());
  rec->state        = atoi(fields[2].c_str());
  rec->reasons      = static_cast<unsigned>(strtoul(fields[3].c_str(), nullptr, 10));
  rec->created      = atoll(fields[4].c_str());
  rec->processing   = atoll(fields[5].c_str());
  rec->completed    = atoll(fields[6].c_str());
  rec->impressions  = atoi(fields[7].c_str());
  rec->impcompleted = atoi(fields[8].c_str());
  rec->delivered    = fields[9] == "1";
  rec->name         = fields[10];
  rec->username     = fields[11];
  rec->format       = fields[12];
  rec->filename     = fields[13];
  rec->message      = fields[14];

  return rec->printer_id > 0 && rec->job_id > 0 &&
         rec->state >= IPP_JSTATE_PENDING && rec->state <= IPP_JSTATE_COMPLETED;
}

//
// 'kqJournalApply()' - Take a record into the jobs, unless it goes back.
//

static bool                             // O - true if taken
kqJournalApply(const KQ_JOB_REC &rec)   // I - Record
{
  KQ_JOB_KEY key(rec.printer_id, rec.job_id);
  auto       it = kq_jobs.find(key);

  if (it != kq_jobs.end())
  {
    const KQ_JOB_REC &old = it->second;

    // Ended, or taken by the printer: only an end line follows, and one the
    // printer took stays completed.
    if (old.delivered && rec.state != IPP_JSTATE_COMPLETED)
      return false;
    if (old.state >= IPP_JSTATE_CANCELED && rec.state < IPP_JSTATE_CANCELED)
      return false;

    bool delivered = old.delivered || rec.delivered;
    std::string message = rec.message.empty() ? old.message : rec.message;

    it->second           = rec;
    it->second.delivered = delivered;
    it->second.message   = message;
    return true;
  }

  kq_jobs[key] = rec;
  return true;
}

//
// 'kqJournalRecordOf()' - What a job is now.
//

static void
kqJournalRecordOf(pappl_job_t *job,     // I - Job
                  KQ_JOB_REC  *rec)     // O - Record
{
  // PAPPL's own getters: the application's withhold the name and owner from
  // a status page shown to another user.
  typedef const char *(*text_t)(pappl_job_t *);
  static text_t get_name = reinterpret_cast<text_t>(
      kqAppRealFunction(KQ_APP_REAL_papplJobGetName));
  static text_t get_user = reinterpret_cast<text_t>(
      kqAppRealFunction(KQ_APP_REAL_papplJobGetUsername));
  const char    *s;

  rec->printer_id   = papplPrinterGetID(papplJobGetPrinter(job));
  rec->job_id       = papplJobGetID(job);
  rec->state        = papplJobGetState(job);
  rec->reasons      = static_cast<unsigned>(papplJobGetReasons(job));
  rec->created      = static_cast<long long>(papplJobGetTimeCreated(job));
  rec->processing   = static_cast<long long>(papplJobGetTimeProcessed(job));
  rec->completed    = static_cast<long long>(papplJobGetTimeCompleted(job));
  rec->impressions  = papplJobGetImpressions(job);
  rec->impcompleted = papplJobGetImpressionsCompleted(job);
  rec->delivered    = false;
  rec->name         = (s = (get_name ? get_name : papplJobGetName)(job)) != nullptr ?
                      s : "";
  rec->username     = (s = (get_user ? get_user : papplJobGetUsername)(job)) != nullptr ?
                      s : "";
  rec->format       = (s = papplJobGetFormat(job)) != nullptr ? s : "";
  rec->filename     = (s = papplJobGetFilename(job)) != nullptr ? s : "";
  rec->message      = (s = papplJobGetMessage(job)) != nullptr ? s : "";
}

//
// 'kqJournalWriteAll()' - Write all of a buffer.
//

static bool                             // O - true on success
kqJournalWriteAll(int        fd,        // I - File
                  const char *data,     // I - Bytes
                  size_t     len)       // I - Length
{
  while (len > 0)
  {
    ssize_t n = write(fd, data, len);

    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    data += n;
    len  -= static_cast<size_t>(n);
  }
  return true;
}

//
// 'kqJournalWriteFile()' - Replace a file whole: a temporary file, synced,
//                          renamed over it (mode 0600).
//

static int                              // O - 0 or an errno value
kqJournalWriteFile(const std::string &path, // I - File
                   const std::string &text) // I - Contents
{
  std::string tmp = path + ".new";
  int         fd  = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC |
                                      O_NOFOLLOW, S_IRUSR | S_IWUSR);

  if (fd < 0)
    return errno;

  int error = 0;

  if (fchmod(fd, S_IRUSR | S_IWUSR) ||
      !kqJournalWriteAll(fd, text.data(), text.size()) || fdatasync(fd))
    error = errno ? errno : EIO;
  if (close(fd) && !error)
    error = errno;
  if (!error && rename(tmp.c_str(), path.c_str()))
    error = errno;
  if (error)
  {
    unlink(tmp.c_str());
    return error;
  }

  // The rename itself reaches the disk with the folder.
  std::string dir = path.substr(0, path.rfind('/') == std::string::npos ? 0 :
                                   path.rfind('/'));
  int         dfd = open(dir.empty() ? "." : dir.c_str(),
                         O_RDONLY | O_DIRECTORY | O_CLOEXEC);

  if (dfd >= 0)
  {
    fsync(dfd);
    close(dfd);
  }
  return 0;
}

//
// 'kqJournalAppendLocked()' - Queue one line (the lock is held).
//

static void
kqJournalAppendLocked(const KQ_JOB_REC &rec) // I - Record
{
  if (!kqJournalApply(rec))
    return;

  kq_jbuffer += kqJournalEncode(kq_jobs[KQ_JOB_KEY(rec.printer_id, rec.job_id)]);
  kq_jappended ++;
  kq_jlines ++;
}

//
// 'kqJournalFlushLocked()' - Write and sync the queued lines.
//
// One thread writes at a time; the lock is let go while it writes, and
// every line queued up to then is synced when it returns.
//

static bool                             // O - true if written
kqJournalFlushLocked(std::unique_lock<std::mutex> &lock) // I - Held lock
{
  while (kq_jwriting)
    kq_jcond.wait(lock);

  if (kq_jbuffer.empty() || kq_jfd < 0)
    return kq_jfd >= 0;

  std::string out;
  uint64_t    upto = kq_jappended;
  int         fd   = kq_jfd;

  out.swap(kq_jbuffer);
  kq_jwriting = true;
  lock.unlock();

  bool ok = kqJournalWriteAll(fd, out.data(), out.size()) && !fdatasync(fd);

  lock.lock();
  kq_jwriting = false;
  if (ok)
    kq_jsynced = upto;
  kq_jcond.notify_all();
  return ok;
}

//
// 'kqAppJournalJob()' - Record a job's change.
//
// how: KQ_APP_JOURNAL_LATER (written within a tenth of a second),
// KQ_APP_JOURNAL_SYNC (on the disk when this returns) or
// KQ_APP_JOURNAL_DELIVERED (the printer took the job whole: completed, on
// the disk when this returns).  Once the server stops only what the printer
// took is still recorded: a job cut by the stop is printed again.
//

void
kqAppJournalJob(pappl_job_t       *job, // I - Job
                kq_app_journal_t  how)  // I - How
{
  if (!job)
    return;

  KQ_JOB_REC rec;

  kqJournalRecordOf(job, &rec);

  // A job whose document has not come yet is not accepted yet.
  if (rec.filename.empty() && rec.state < IPP_JSTATE_CANCELED &&
      how != KQ_APP_JOURNAL_DELIVERED)
    return;

  if (how == KQ_APP_JOURNAL_DELIVERED)
  {
    rec.state     = IPP_JSTATE_COMPLETED;
    rec.delivered = true;
    rec.reasons  &= ~static_cast<unsigned>(PAPPL_JREASON_JOB_PRINTING);
    rec.reasons  |= PAPPL_JREASON_JOB_COMPLETED_SUCCESSFULLY;
    if (!rec.completed)
      rec.completed = static_cast<long long>(time(nullptr));
  }
  else if (kq_jstopping && rec.state >= IPP_JSTATE_CANCELED)
    return;

  std::unique_lock<std::mutex> lock(kq_jmutex);

  if (kq_jclosed)
    return;

  kqJournalAppendLocked(rec);

  if (how == KQ_APP_JOURNAL_LATER)
  {
    kq_jcond.notify_all();
    return;
  }

  uint64_t mine = kq_jappended;

  while (kq_jsynced < mine && !kq_jclosed)
  {
    if (!kq_jwriting)
    {
      if (!kqJournalFlushLocked(lock))
      {
        papplLog(kq_jsystem, PAPPL_LOGLEVEL_ERROR, "Unable to write the job "
                 "journal '%s': %s", kq_jpath.c_str(), strerror(errno));
        return;
      }
    }
    else
      kq_jcond.wait(lock);
  }
}

//
// 'kqJournalCollect()' - Note what one job is now.
//

static void
kqJournalCollect(pappl_job_t *job,      // I - Job
                 void        *data)     // I - Records
{
  KQ_JOB_REC rec;

  kqJournalRecordOf(job, &rec);
  static_cast<std::vector<KQ_JOB_REC> *>(data)->push_back(rec);
}

// What compaction learns of the printers before it takes the lock.
struct KQ_JOURNAL_PRINTERS
{
  std::map<int, int>      history;      // printer ID -> ended jobs kept
  std::vector<KQ_JOB_REC> jobs;         // what PAPPL has of each job now
};

//
// 'kqJournalCollectPrinter()' - Note a printer's history bound and jobs.
//

static void
kqJournalCollectPrinter(pappl_printer_t *printer, // I - Printer
                        void            *data)    // I - KQ_JOURNAL_PRINTERS
{
  KQ_JOURNAL_PRINTERS *p   = static_cast<KQ_JOURNAL_PRINTERS *>(data);
  int                 max  = papplPrinterGetMaxCompletedJobs(printer);

  p->history[papplPrinterGetID(printer)] = max > 0 ? max : 100;
  papplPrinterIterateAllJobs(printer, kqJournalCollect, &p->jobs, 1, 0);
}

//
// 'kqJournalCompact()' - Write the journal anew: the jobs that wait and the
//                        newest ended jobs of each printer's history.
//
// What PAPPL has of each job is taken in first (no line of a change goes
// missing this way); a printer that is gone takes its jobs with it.
//

static bool                             // O - true on success
kqJournalCompact(void)
{
  KQ_JOURNAL_PRINTERS printers;

  if (kq_jsystem)
    papplSystemIteratePrinters(kq_jsystem, kqJournalCollectPrinter, &printers);

  std::unique_lock<std::mutex> lock(kq_jmutex);

  while (kq_jwriting)
    kq_jcond.wait(lock);
  if (kq_jclosed)
    return false;

  for (const KQ_JOB_REC &rec : printers.jobs)
    if (!rec.filename.empty() || rec.state >= IPP_JSTATE_CANCELED)
      kqJournalApply(rec);

  // The newest ended jobs of each printer (job IDs grow).
  std::map<int, int> ended;
  std::string        text;

  for (auto it = kq_jobs.rbegin(); it != kq_jobs.rend(); )
  {
    const KQ_JOB_REC &rec  = it->second;
    auto             bound = printers.history.find(rec.printer_id);
    bool             keep  = bound != printers.history.end() &&
                             (rec.state < IPP_JSTATE_CANCELED ||
                              ended[rec.printer_id] ++ < bound->second);

    if (!kq_jsystem)
      keep = true;

    if (keep)
    {
      text += kqJournalEncode(rec);
      ++ it;
    }
    else
      it = std::map<KQ_JOB_KEY, KQ_JOB_REC>::reverse_iterator(
          kq_jobs.erase(std::next(it).base()));
  }

  // Lines still queued are in the new file already.
  int error = kqJournalWriteFile(kq_jpath, text);

  if (error)
  {
    papplLog(kq_jsystem, PAPPL_LOGLEVEL_ERROR, "Unable to write the job journal "
             "'%s': %s", kq_jpath.c_str(), strerror(error));
    return false;
  }

  int fd = open(kq_jpath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);

  if (fd < 0)
  {
    papplLog(kq_jsystem, PAPPL_LOGLEVEL_ERROR, "Unable to open the job journal "
             "'%s': %s", kq_jpath.c_str(), strerror(errno));
    return false;
  }

  if (kq_jfd >= 0)
    close(kq_jfd);
  kq_jfd     = fd;
  kq_jbuffer.clear();
  kq_jsynced = kq_jappended;
  kq_jlines  = 0;
  kq_jcond.notify_all();
  return true;
}

//
// 'kqJournalSaveState()' - Write the state file (system and printers).
//

static bool                             // O - true on success
kqJournalSaveState(void)
{
  std::string tmp = kq_jstate + ".save";

  if (!papplSystemSaveState(kq_jsystem, tmp.c_str()))
  {
    unlink(tmp.c_str());
    papplLog(kq_jsystem, PAPPL_LOGLEVEL_ERROR, "Unable to write the state file "
             "'%s'.", tmp.c_str());
    return false;
  }

  int fd = open(tmp.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);

  if (fd >= 0)
  {
    fchmod(fd, S_IRUSR | S_IWUSR);
    fdatasync(fd);
    close(fd);
  }

  if (rename(tmp.c_str(), kq_jstate.c_str()))
  {
    papplLog(kq_jsystem, PAPPL_LOGLEVEL_ERROR, "Unable to replace the state file "
             "'%s': %s", kq_jstate.c_str(), strerror(errno));
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

//
// 'kqJournalRun()' - The journal's thread: writes what waits, the state
//                    file when it changed, and compacts now and then.
//

static void
kqJournalRun(void)
{
  double last_save = 0.0, last_compact = kqAppNow(), last_clean = 0.0;

  for (;;)
  {
    {
      std::unique_lock<std::mutex> lock(kq_jmutex);

      kq_jcond.wait_for(lock, std::chrono::milliseconds(KQ_JOURNAL_FLUSH_MSEC));
      if (kq_jclosed)
        return;
      if (!kq_jbuffer.empty())
        kqJournalFlushLocked(lock);
    }

    double now = kqAppNow();

    // The histories are trimmed here, in small steps, and what they let go
    // of a while ago is freed (kqappstate.cpp, kqappqueue.cpp).
    if (now - last_clean >= KQ_JOURNAL_CLEAN_SECONDS)
    {
      last_clean = now;
      papplSystemCleanJobs(kq_jsystem);
      kqAppReapJobs(kq_jsystem);
    }

    if (kq_jsave && now - last_save >= KQ_JOURNAL_SAVE_SECONDS)
    {
      kq_jsave  = false;
      last_save = now;
      if (!kqJournalSaveState())
        kq_jsave = true;
    }

    size_t lines;

    {
      std::lock_guard<std::mutex> lock(kq_jmutex);

      lines = kq_jlines;
    }

    if (lines >= KQ_JOURNAL_COMPACT_LINES ||
        (lines > 0 && now - last_compact >= KQ_JOURNAL_COMPACT_SECONDS))
    {
      kqJournalCompact();
      last_compact = kqAppNow();
    }
  }
}

//
// 'kqAppJournalRead()' - Read the journal of a state file, if it has one.
//

bool                                    // O - true if a journal was read
kqAppJournalRead(const char *state_file)// I - State file
{
  std::lock_guard<std::mutex> lock(kq_jmutex);

  kq_jstate = state_file;
  kq_jpath  = kq_jstate + ".jobs";
  kq_jobs.clear();

  FILE *fp = fopen(kq_jpath.c_str(), "re");

  if (!fp)
    return false;

  char   *line = nullptr;
  size_t linesize = 0;
  ssize_t len;
  int    bad = 0;

  while ((len = getline(&line, &linesize, fp)) > 0)
  {
    KQ_JOB_REC rec;

    if (line[len - 1] != '\n')
    {
      bad ++;                           // cut by a crash
      break;
    }
    line[len - 1] = '\0';
    if (kqJournalParse(line, &rec))
      kqJournalApply(rec);
    else
      bad ++;
  }

  free(line);
  fclose(fp);

  if (bad)
    fprintf(stderr, "kqpjl-app: %d damaged line(s) of the job journal '%s' "
            "were skipped.\n", bad, kq_jpath.c_str());

  kq_jloaded = true;
  return true;
}

//
// 'kqAppJournalMerge()' - Write the state file PAPPL loads at start-up.
//
// The printers and the system come from the state file, the jobs from the
// journal (the state file's own job lines are left out, unless there is
// no journal yet); each printer's next job ID follows its journal's jobs.
// false if the state file cannot be read (there is none yet).
//

bool                                    // O - true if merged written
kqAppJournalMerge(const char *merged)   // I - File to write
{
  FILE *fp = fopen(kq_jstate.c_str(), "re");

  if (!fp)
    return false;

  std::lock_guard<std::mutex> lock(kq_jmutex);
  std::map<int, int>          next_id;

  for (const auto &entry : kq_jobs)
    next_id[entry.first.first] = std::max(next_id[entry.first.first],
                                          entry.first.second + 1);

  std::string text;
  char        *line = nullptr;
  size_t      linesize = 0;
  ssize_t     len;
  int         printer_id = 0;

  while ((len = getline(&line, &linesize, fp)) > 0)
  {
    std::string l(line, static_cast<size_t>(len));

    if (!strncmp(line, "<Printer ", 9))
    {
      const char *id = strstr(line, " id=\"");

      printer_id = id ? atoi(id + 5) : 0;
    }
    else if (!strncmp(line, "</Printer>", 10))
    {
      // Newest first, as PAPPL writes them.
      for (auto it = kq_jobs.rbegin(); kq_jloaded && it != kq_jobs.rend(); ++ it)
      {
        const KQ_JOB_REC &rec = it->second;

        if (rec.printer_id != printer_id)
          continue;

        std::string job = "Job";
        auto        add = [&job](const char *name, const std::string &value)
        {
          job += ' ';
          job += name;
          job += "=\"";
          for (char c : value)
          {
            if (c == '"' || c == '\\')
              job += '\\';
            job += (c == '\n' || c == '\r') ? ' ' : c;
          }
          job += '"';
        };

        if (rec.completed)
          add("completed", std::to_string(rec.completed));
        add("created", std::to_string(rec.created));
        if (!rec.filename.empty())
          add("filename", rec.filename);
        add("format", rec.format);
        add("id", std::to_string(rec.job_id));
        if (rec.impcompleted)
          add("imcompleted", std::to_string(rec.impcompleted));
        if (rec.impressions)
          add("impressions", std::to_string(rec.impressions));
        add("name", rec.name);
        if (rec.processing)
          add("processing", std::to_string(rec.processing));
        add("state", std::to_string(rec.state));
        if (rec.reasons)
          add("state_reasons", std::to_string(rec.reasons));
        add("username", rec.username);
        text += job + "\n";
      }
      printer_id = 0;
    }
    else if (kq_jloaded && printer_id && !strncmp(line, "Job ", 4))
      continue;
    else if (printer_id && !strncmp(line, "NextJobId ", 10))
    {
      int next = std::max(atoi(line + 10), next_id[printer_id]);

      l = "NextJobId " + std::to_string(next) + "\n";
    }

    text += l;
  }

  free(line);
  fclose(fp);

  return kqJournalWriteFile(merged, text) == 0;
}

//
// 'kqAppJournalSetMessages()' - Give each loaded job its message again.
//

static void
kqJournalSetMessage(pappl_job_t *job,   // I - Job
                    void        *data)  // I - Unused
{
  (void)data;

  KQ_JOB_KEY key(papplPrinterGetID(papplJobGetPrinter(job)), papplJobGetID(job));
  std::string message;

  {
    std::lock_guard<std::mutex> lock(kq_jmutex);
    auto                        it = kq_jobs.find(key);

    if (it != kq_jobs.end())
      message = it->second.message;
  }

  if (!message.empty())
    papplJobSetMessage(job, "%s", message.c_str());
}

static void
kqJournalSetPrinterMessages(pappl_printer_t *printer, // I - Printer
                            void            *data)    // I - Unused
{
  papplPrinterIterateAllJobs(printer, kqJournalSetMessage, data, 1, 0);
}

void
kqAppJournalSetMessages(pappl_system_t *system) // I - System
{
  papplSystemIteratePrinters(system, kqJournalSetPrinterMessages, nullptr);
}

//
// 'kqAppJournalStart()' - Write the journal anew and start its thread.
//
// Called once the state is loaded and the jobs a crash interrupted are put
// right, before the server runs.
//

bool                                    // O - true on success
kqAppJournalStart(pappl_system_t *system) // I - System
{
  kq_jsystem = system;

  {
    // What was read is written back as PAPPL now has it.
    std::lock_guard<std::mutex> lock(kq_jmutex);

    kq_jobs.clear();
  }

  if (!kqJournalCompact())
    return false;

  std::thread(kqJournalRun).detach();
  return true;
}

//
// '_papplSystemConfigChanged()' - Mark the state file to be written, unless
//                                 only a job changed.
//
// PAPPL marks every change of a job as a change of the state file, which it
// then writes whole, each job of the history in it.  The jobs are kept in
// the journal here: a mark made while PAPPL changes a job (inside the
// wrappers of its job functions, kqAppJournalJobChange()) is left out.
//

static thread_local int kq_jchanging = 0;  // depth of job changes in this thread

extern "C" void
_papplSystemConfigChanged(pappl_system_t *system) // I - System
{
  typedef void (*changed_t)(pappl_system_t *);
  static changed_t real = reinterpret_cast<changed_t>(
      kqAppRealFunction(KQ_APP_REAL__papplSystemConfigChanged));

  if (kq_jchanging && kq_jsystem)
    return;

  if (real)
    real(system);
}

//
// 'kqAppJournalJobChange()' - PAPPL changes a job in this thread (true) or
//                             no longer (false).
//

void
kqAppJournalJobChange(bool changing)    // I - Begins or ends
{
  kq_jchanging += changing ? 1 : -1;
}

//
// 'kqAppJournalSaveLater()' - The system or a printer changed: write the
//                             state file soon (the save callback).
//

bool                                    // O - true
kqAppJournalSaveLater(pappl_system_t *system, // I - System
                      void           *data)   // I - Unused
{
  (void)system;
  (void)data;

  kq_jsave = true;
  return true;
}

//
// 'kqAppJournalStop()' - The server stops: write what waits, then nothing.
//
// Jobs that end from now on (cut by the stop) keep their last line: they
// are printed again at the next start.  The state file is written if it
// changed since it was last written.
//

void
kqAppJournalStop(void)
{
  kq_jstopping = true;

  {
    std::unique_lock<std::mutex> lock(kq_jmutex);

    kqJournalFlushLocked(lock);
    kq_jclosed = true;
    kq_jcond.notify_all();
  }

  if (kq_jsave && kq_jsystem)
    kqJournalSaveState();
}
