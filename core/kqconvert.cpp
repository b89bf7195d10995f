//
// The PostScript converter runner: ps2pdf in its own process group, with a
// private temporary folder, its output drained into "DEBUG: " lines.
//
// A PostScript document is a program written by whoever submits the job,
// and whatever it prints comes out of the converter.  The scheduler acts on
// lines of a filter's standard error that start with a known prefix
// ("PPD:", "ATTR:", "STATE:", "ERROR:" ...), so the converter never gets the
// filter's standard error: its output comes back through a pipe, and each
// line is written on as "DEBUG: " followed by the cleaned, bounded text.
//

#include "kqconvert.h"

#include "kqfd.h"
#include "kqlog.h"
#include "kqsignal.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

//
// Local types...
//

//
// 'KQ_PRIVATE_DIR' - Owns the converter's temporary folder and removes it,
// with everything in it, when it goes out of scope.
//
class KQ_PRIVATE_DIR
{
public:
  KQ_PRIVATE_DIR() = default;
  ~KQ_PRIVATE_DIR();
  KQ_PRIVATE_DIR(const KQ_PRIVATE_DIR &) = delete;
  KQ_PRIVATE_DIR &operator=(const KQ_PRIVATE_DIR &) = delete;

  int create();                         // 0, or -1 with errno set
  const char *path() const { return path_; }
  const char *base() const { return base_; }

private:
  char path_[PATH_MAX] = "";
  char base_[PATH_MAX] = "";
  bool made_           = false;
};

//
// 'KQ_LINE_READER' - Splits the converter's output into bounded log lines.
//
struct KQ_LINE_READER
{
  char   line[KQ_CONVERTER_LINE_MAX + 1];
  size_t len       = 0;
  char   *reason   = nullptr;           // first error line goes here
  size_t reasonsize = 0;
};

//
// Local functions...
//

static void kqAddBytes(KQ_LINE_READER *reader, const char *buf, size_t len);
static void kqEndLine(KQ_LINE_READER *reader);
static bool kqIsErrorLine(const char *line);
static long kqNowMs(void);
static void kqRemoveTree(int dirfd, int depth);

//
// 'KQ_PRIVATE_DIR::create()' - Make the folder under TMPDIR (else /tmp).
//

int                                     // O - 0 on success, -1 on error
KQ_PRIVATE_DIR::create()
{
  const char *tmp = getenv("TMPDIR");

  if (!tmp || tmp[0] != '/')
    tmp = "/tmp";

  snprintf(base_, sizeof(base_), "%s", tmp);
  if (snprintf(path_, sizeof(path_), "%s/kqps2pdf-XXXXXX", tmp) >=
      static_cast<int>(sizeof(path_)))
  {
    errno = ENAMETOOLONG;
    return -1;
  }

  if (!mkdtemp(path_))
    return -1;

  made_ = true;
  return 0;
}

//
// 'KQ_PRIVATE_DIR::~KQ_PRIVATE_DIR()' - Remove the folder and its contents.
//

KQ_PRIVATE_DIR::~KQ_PRIVATE_DIR()
{
  if (!made_)
    return;

  int fd = open(path_, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);

  if (fd >= 0)
    kqRemoveTree(fd, 0);                // closes fd

  rmdir(path_);
}

//
// 'kqRemoveTree()' - Delete everything inside a folder (bounded depth).
//

static void
kqRemoveTree(int dirfd,                 // I - Open folder (closed here)
             int depth)                 // I - Nesting level
{
  DIR *dir = fdopendir(dirfd);

  if (!dir)
  {
    close(dirfd);
    return;
  }

  struct dirent *entry;

  while ((entry = readdir(dir)) != nullptr)
  {
    if (!strcmp(entry->d_name, ".") || !strcmp(entry->d_name, ".."))
      continue;

    if (unlinkat(dirfd, entry->d_name, 0) == 0)
      continue;

    if ((errno == EISDIR || errno == EPERM) && depth < 8)
    {
      int sub = openat(dirfd, entry->d_name,
                       O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
      if (sub >= 0)
        kqRemoveTree(sub, depth + 1);
      unlinkat(dirfd, entry->d_name, AT_REMOVEDIR);
    }
  }

  closedir(dir);
}

//
// 'kqNowMs()' - Monotonic time in milliseconds.
//

static long                             // O - Milliseconds
kqNowMs(void)
{
  struct timespec ts;

  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

//
// 'kqIsErrorLine()' - Whether a converter line reports an error.
//

static bool                             // O - true for an error report
kqIsErrorLine(const char *line)         // I - Cleaned line
{
  static const char *const words[] = { "error", "unable to", "could not",
                                       "cannot", "no space left" };

  for (const char *word : words)
    if (strcasestr(line, word))
      return true;

  return false;
}

//
// 'kqEndLine()' - Pass one collected line on as a "DEBUG: " line.
//

static void
kqEndLine(KQ_LINE_READER *reader)       // IO - Line reader
{
  if (reader->len == 0)
    return;

  reader->line[reader->len] = '\0';
  kqLogDebug("%s", reader->line);

  if (reader->reason && !reader->reason[0] && kqIsErrorLine(reader->line))
    snprintf(reader->reason, reader->reasonsize, "%s", reader->line);

  reader->len = 0;
}

//
// 'kqAddBytes()' - Feed converter output to the line reader.
//
// Control characters are dropped; a line longer than the limit is cut and
// the rest of it discarded.
//

static void
kqAddBytes(KQ_LINE_READER *reader,      // IO - Line reader
           const char     *buf,         // I  - Bytes read
           size_t         len)          // I  - Number of bytes
{
  for (size_t i = 0; i < len; i ++)
  {
    unsigned char c = static_cast<unsigned char>(buf[i]);

    if (c == '\n')
    {
      kqEndLine(reader);
      reader->line[0] = '\0';
      continue;
    }

    if (c < 0x20 || c == 0x7F)
      continue;

    if (reader->len < KQ_CONVERTER_LINE_MAX)
      reader->line[reader->len ++] = static_cast<char>(c);
  }
}

//
// 'kqExecFilter()' - Run a converter, drain its output, wait for its end.
//

int                                     // O - 0 ok, -1 not started, 1 failed
kqExecFilter(const char *const *arg,    // I - Argument vector, null-ended
             int               in_fd,   // I - Converter's standard input
             int               out_fd,  // I - Its standard output, or -1
             KQ_CANCEL_CB      cancelled,// I - Cancel test or null
             void              *data,   // I - Its data
             char              *reason, // O - Why it failed
             size_t            reasonsize)// I - Size of reason
{
  KQ_PRIVATE_DIR tmpdir;
  int            fds[2];

  if (reasonsize)
    reason[0] = '\0';

  if (tmpdir.create())
  {
    snprintf(reason, reasonsize, "Unable to create a temporary folder in %s: %s",
             tmpdir.base(), strerror(errno));
    return -1;
  }

  // The child's environment: ours, with TMPDIR (and the names some programs
  // use instead) pointing at the private folder.
  char   tmpvars[3][PATH_MAX + 8];
  char   *envp[1024];
  size_t       nenv = 0;

  snprintf(tmpvars[0], sizeof(tmpvars[0]), "TMPDIR=%s", tmpdir.path());
  snprintf(tmpvars[1], sizeof(tmpvars[1]), "TEMP=%s", tmpdir.path());
  snprintf(tmpvars[2], sizeof(tmpvars[2]), "TMP=%s", tmpdir.path());
  for (char *var : tmpvars)
    envp[nenv ++] = var;
  for (char **e = environ; e && *e && nenv < sizeof(envp) / sizeof(envp[0]) - 1; e ++)
    if (strncmp(*e, "TMPDIR=", 7) && strncmp(*e, "TEMP=", 5) &&
        strncmp(*e, "TMP=", 4))
      envp[nenv ++] = *e;
  envp[nenv] = nullptr;

  if (pipe2(fds, O_CLOEXEC))
  {
    snprintf(reason, reasonsize, "Unable to create a pipe: %s", strerror(errno));
    return -1;
  }

  KQ_FD out_r(fds[0]), out_w(fds[1]);

  kqBlockSignals(true);

  pid_t pid = fork();

  if (pid < 0)
  {
    int saved = errno;
    kqBlockSignals(false);
    snprintf(reason, reasonsize, "Unable to start %s: %s", arg[0], strerror(saved));
    return -1;
  }

  if (pid == 0)
  {
    setpgid(0, 0);
    kqResetChildSignals();

    if ((in_fd != 0 && dup2(in_fd, 0) < 0) ||
        dup2(out_fd >= 0 ? out_fd : fds[1], 1) < 0 ||
        dup2(fds[1], 2) < 0)
      _exit(255);

    execvpe(arg[0], const_cast<char *const *>(arg), envp);

    char line[256];
    int  n = snprintf(line, sizeof(line), "Unable to execute %s: %s\n", arg[0],
                      strerror(errno));
    if (n > 0)
      kqWriteAll(2, line, static_cast<size_t>(n) < sizeof(line)
                              ? static_cast<size_t>(n) : sizeof(line) - 1);
    _exit(255);
  }

  setpgid(pid, pid);                    // either side may win the race
  kqSetChildPid(pid);
  kqBlockSignals(false);
  out_w.close();

  // Drain the output while waiting; cancel and stray members of the group
  // are dealt with here, outside any signal handler.
  KQ_LINE_READER reader;
  reader.reason     = reason;
  reader.reasonsize = reasonsize;

  bool  pipe_open  = true;
  bool  ended      = false;
  bool  group_kill = false;
  bool  cancel     = false;
  long  cancel_at  = 0;
  long  ended_at   = 0;
  char  buf[4096];

  while (pipe_open || !ended)
  {
    struct pollfd pfd = { out_r.get(), POLLIN, 0 };
    int           ready = pipe_open ? poll(&pfd, 1, 100) : 0;

    if (!pipe_open)
    {
      struct timespec pause = { 0, 20000000 };
      nanosleep(&pause, nullptr);
    }

    if (ready > 0)
    {
      ssize_t n = read(out_r.get(), buf, sizeof(buf));

      if (n > 0)
        kqAddBytes(&reader, buf, static_cast<size_t>(n));
      else if (n == 0 || (errno != EINTR && errno != EAGAIN))
        pipe_open = false;
    }

    if (!ended)
    {
      siginfo_t info;

      info.si_pid = 0;
      if (waitid(P_PID, static_cast<id_t>(pid), &info,
                 WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
      {
        // The leader is a zombie, so its group id cannot be reused yet: end
        // whatever it left behind (a child still writing the spool file).
        kill(-pid, SIGKILL);
        ended    = true;
        ended_at = kqNowMs();
      }
    }

    if (!cancel && cancelled && cancelled(data))
    {
      cancel    = true;
      cancel_at = kqNowMs();
      kill(-pid, SIGTERM);
    }

    if (cancel && !group_kill && !ended &&
        kqNowMs() - cancel_at > KQ_CONVERTER_GRACE_MS)
    {
      group_kill = true;
      kill(-pid, SIGKILL);
    }

    // Output still open long after the group was killed: give up on it.
    if (ended && pipe_open && kqNowMs() - ended_at > 2000)
      pipe_open = false;
  }

  kqEndLine(&reader);

  int status = 0;

  kqBlockSignals(true);
  kqSetChildPid(0);
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
    ;
  kqBlockSignals(false);

  if (cancel)
  {
    snprintf(reason, reasonsize, "The job was cancelled while %s was running",
             arg[0]);
    return 1;
  }

  if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
  {
    if (reasonsize)
      reason[0] = '\0';
    return 0;
  }

  if (!reason[0])
  {
    if (WIFSIGNALED(status))
      snprintf(reason, reasonsize, "%s was stopped by signal %d (%s)", arg[0],
               WTERMSIG(status), strsignal(WTERMSIG(status)));
    else
      snprintf(reason, reasonsize, "%s ended with exit status %d", arg[0],
               WEXITSTATUS(status));
  }

  return 1;
}

//
// 'kqConvertPostScript()' - Have ps2pdf write the PDF of a PostScript job.
//

int                                     // O - 0 ok, -1 not started, 1 failed
kqConvertPostScript(int          in_fd, // I - PostScript document
                    const char   *pdf_path,  // I - Where the PDF goes
                    int          resolution, // I - Dots per inch
                    KQ_CANCEL_CB cancelled,  // I - Cancel test or null
                    void         *data,      // I - Its data
                    char         *reason,    // O - Why it failed
                    size_t       reasonsize) // I - Size of reason
{
  char       res[64];
  const char *argPS2PDF[6] = { "ps2pdf", "-dQUIET", "-r", "-", " ", nullptr };

  snprintf(res, sizeof(res), "%s%d", "-r", resolution);
  argPS2PDF[2] = res;
  argPS2PDF[4] = pdf_path;

  int status = kqExecFilter(argPS2PDF, in_fd, -1, cancelled, data, reason,
                            reasonsize);

  if (status)
    return status;

  struct stat st;

  if (stat(pdf_path, &st) || st.st_size == 0)
  {
    snprintf(reason, reasonsize, "ps2pdf ended without writing a PDF");
    return 1;
  }

  return 0;
}
