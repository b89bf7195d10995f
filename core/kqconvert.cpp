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
// The converter must not outlive the filter: a filter killed outright
// (SIGKILL, the OOM killer) runs no handler.  So the converter's group is
// led by a keeper, a forked copy of this process that asks the kernel for
// a signal when its parent dies (PR_SET_PDEATHSIG) and then kills the whole
// group, Ghostscript and anything it started.  The converter's TMPDIR is a
// private folder (kqprivatedir.cpp) removed on every path.
//

#include "kqconvert.h"

#include "kqclock.h"
#include "kqfd.h"
#include "kqlog.h"
#include "kqprivatedir.h"
#include "kqsignal.h"
#include "kqtext.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <linux/magic.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

//
// Local types...
//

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
static const char *kqConverterInput(int in_fd);
static void kqEndLine(KQ_LINE_READER *reader);
static bool kqIsErrorLine(const char *line);
static void kqRunKeeper(const char *const *arg, char *const *envp,
                        pid_t parent, const int *fds, int nfds,
                        int started_fd)
    __attribute__((noreturn));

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

    if (kqIsControl(c))
      continue;

    if (reader->len < KQ_CONVERTER_LINE_MAX)
      reader->line[reader->len ++] = static_cast<char>(c);
  }
}

//
// 'kqRunKeeper()' - Lead the converter's process group in the forked child.
//
// The keeper starts the converter as its own child and passes on how it
// ended (its exit status, or death by the same signal).  When the process
// that started the keeper dies, the kernel sends the keeper SIGHUP
// (PR_SET_PDEATHSIG; checked against getppid() so that a parent that died
// before the request counts too, and a stray SIGHUP does not), and the
// keeper kills its whole group: the converter and everything it started
// that stayed in the group.  The converter itself also gets SIGKILL if the
// keeper dies.  A cancel (SIGTERM to the group) reaches the converter; the
// keeper holds it back and reports the converter's end.
//
// The keeper is forked from a process that may have threads (the printer
// application, whose job thread waits here for the whole conversion), so it
// calls only async-signal-safe functions.
//

static void
kqRunKeeper(const char *const *arg,     // I - Converter's argument vector
            char *const       *envp,    // I - Its environment
            pid_t             parent,   // I - The process that forked us
            const int         *fds,     // I - Its descriptors 0, 1, 2 (, 3)
            int               nfds,     // I - Number of them
            int               started_fd)// I - Closed once it has exec'd
{
  sigset_t waitfor, hold;

  setpgid(0, 0);

  // SIGCHLD and SIGHUP are taken with sigwaitinfo(); the termination
  // signals stay blocked (the fork happened with them blocked).
  signal(SIGCHLD, SIG_DFL);
  signal(SIGHUP, SIG_DFL);
  sigemptyset(&waitfor);
  sigaddset(&waitfor, SIGCHLD);
  sigaddset(&waitfor, SIGHUP);
  hold = waitfor;
  sigaddset(&hold, SIGTERM);
  sigaddset(&hold, SIGINT);
  sigprocmask(SIG_BLOCK, &hold, nullptr);

  if (prctl(PR_SET_PDEATHSIG, SIGHUP) || getppid() != parent)
    _exit(255);

  // Move the descriptors out of the way, then into place: a source may be
  // one of the target numbers.
  int moved[4];
  int started = fcntl(started_fd, F_DUPFD_CLOEXEC, 10);

  for (int i = 0; i < nfds; i ++)
    if ((moved[i] = fcntl(fds[i], F_DUPFD_CLOEXEC, 10)) < 0 || started < 0)
      _exit(255);
  for (int i = 0; i < nfds; i ++)
    if (dup2(moved[i], i) < 0)
      _exit(255);

  // Nothing else stays open here: a descriptor that another thread of the
  // caller made in the meantime (the printer application converts several
  // jobs at once) would otherwise stay open as long as this converter runs,
  // and its pipe would not end when its own converter does.
  if (dup3(started, nfds, O_CLOEXEC) < 0)
    _exit(255);
  started = nfds;
  close_range(static_cast<unsigned>(nfds) + 1, ~0U, 0);

  pid_t keeper = getpid();
  pid_t child  = fork();

  if (child < 0)
  {
    char line[256];
    int  n = snprintf(line, sizeof(line), "Unable to start %s: %s\n", arg[0],
                      strerror(errno));
    if (n > 0)
      kqWriteAll(2, line, static_cast<size_t>(n) < sizeof(line)
                              ? static_cast<size_t>(n) : sizeof(line) - 1);
    _exit(255);
  }

  if (child == 0)
  {
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) || getppid() != keeper)
      _exit(255);

    kqResetChildSignals();
    execvpe(arg[0], const_cast<char *const *>(arg), envp);

    char line[256];
    int  n = snprintf(line, sizeof(line), "Unable to execute %s: %s\n", arg[0],
                      strerror(errno));
    if (n > 0)
      kqWriteAll(2, line, static_cast<size_t>(n) < sizeof(line)
                              ? static_cast<size_t>(n) : sizeof(line) - 1);
    _exit(255);
  }

  // The converter holds the last copy until it has exec'd (or failed to).
  close(started);

  for (;;)
  {
    siginfo_t info;
    int       status;

    sigwaitinfo(&waitfor, &info);

    if (getppid() != parent)
    {
      kill(0, SIGKILL);                 // the whole group, the keeper too
      _exit(255);
    }

    if (waitpid(child, &status, WNOHANG) != child)
      continue;

    if (WIFEXITED(status))
      _exit(WEXITSTATUS(status));

    // Die of the converter's signal, without a core file of our own.
    struct rlimit none = { 0, 0 };

    setrlimit(RLIMIT_CORE, &none);
    kqRaiseSignal(WTERMSIG(status));
  }
}

//
// 'kqStartFilter()' - Start a converter in its own group, led by a keeper.
//

int                                     // O - 0 running, -1 not started
kqStartFilter(KQ_CONVERTER      *conv,  // O - The running converter
              const char *const *arg,   // I - Argument vector, null-ended
              int               in_fd,  // I - Converter's standard input
              int               out_fd, // I - Its standard output, or -1
              int               pass_fd,// I - Its descriptor 3, or -1
              char              *reason,// O - Why it did not start
              size_t            reasonsize)// I - Size of reason
{
  int fds[2];

  if (reasonsize)
    reason[0] = '\0';

  snprintf(conv->name, sizeof(conv->name), "%s", arg[0]);

  // The sweep of folders left by killed filters waits until the converter
  // runs: it is not on the converter's way.
  if (conv->tmpdir.create(false))
  {
    snprintf(reason, reasonsize, "Unable to create a temporary folder in %s: %s",
             conv->tmpdir.base(), strerror(errno));
    return -1;
  }

  // The child's environment: ours, with TMPDIR (and the names some programs
  // use instead) pointing at the private folder.
  char   tmpvars[3][PATH_MAX + 8];
  char   *envp[1024];
  size_t       nenv = 0;

  snprintf(tmpvars[0], sizeof(tmpvars[0]), "TMPDIR=%s", conv->tmpdir.path());
  snprintf(tmpvars[1], sizeof(tmpvars[1]), "TEMP=%s", conv->tmpdir.path());
  snprintf(tmpvars[2], sizeof(tmpvars[2]), "TMP=%s", conv->tmpdir.path());
  for (char *var : tmpvars)
    envp[nenv ++] = var;
  for (char **e = environ; e && *e && nenv < sizeof(envp) / sizeof(envp[0]) - 1; e ++)
    if (strncmp(*e, "TMPDIR=", 7) && strncmp(*e, "TEMP=", 5) &&
        strncmp(*e, "TMP=", 4))
      envp[nenv ++] = *e;
  envp[nenv] = nullptr;

  int started[2];

  if (pipe2(fds, O_CLOEXEC))
  {
    snprintf(reason, reasonsize, "Unable to create a pipe: %s", strerror(errno));
    conv->tmpdir.remove();
    return -1;
  }

  KQ_FD out_r(fds[0]), out_w(fds[1]);

  if (pipe2(started, O_CLOEXEC))
  {
    snprintf(reason, reasonsize, "Unable to create a pipe: %s", strerror(errno));
    conv->tmpdir.remove();
    return -1;
  }

  KQ_FD started_r(started[0]), started_w(started[1]);

  // What the converter gets as descriptors 0, 1, 2 and 3.
  int   child_fds[4] = { in_fd, out_fd >= 0 ? out_fd : fds[1], fds[1], pass_fd };
  int   nfds         = pass_fd >= 0 ? 4 : 3;
  pid_t parent       = getpid();

  kqBlockSignals(true);

  pid_t pid = fork();

  if (pid < 0)
  {
    int saved = errno;
    kqBlockSignals(false);
    snprintf(reason, reasonsize, "Unable to start %s: %s", arg[0], strerror(saved));
    conv->tmpdir.remove();
    return -1;
  }

  if (pid == 0)
    kqRunKeeper(arg, envp, parent, child_fds, nfds, started[1]);

  setpgid(pid, pid);                    // either side may win the race
  kqSetChildPid(pid);
  kqBlockSignals(false);
  out_w.close();
  started_w.close();

  // Wait until the converter has exec'd: a caller that goes on with work
  // of its own (kqpspjl loading libcups) would otherwise keep the CPU the
  // new processes wait for, and the converter would start milliseconds
  // later.
  char    byte;
  ssize_t n;

  while ((n = read(started_r.get(), &byte, 1)) < 0 && errno == EINTR)
    ;
  started_r.close();

  conv->pid = pid;
  conv->out.reset(out_r.release());
  // The keeper's end is seen at once through a descriptor of the process
  // (Linux 5.3 on); without one it is looked for every few milliseconds.
  conv->ended.reset(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));

  conv->tmpdir.sweep();
  return 0;
}

//
// 'kqStopFilter()' - Kill a started converter's group and wait for it.
//

void
kqStopFilter(KQ_CONVERTER *conv)        // IO - Converter
{
  if (conv->running())
  {
    int status;

    // The keeper is not waited for yet, so its group id is still its own.
    kill(-conv->pid, SIGKILL);
    kqBlockSignals(true);
    kqSetChildPid(0);
    while (waitpid(conv->pid, &status, 0) < 0 && errno == EINTR)
      ;
    kqBlockSignals(false);
    conv->pid = 0;
  }

  conv->out.reset();
  conv->ended.reset();
  conv->tmpdir.remove();
}

//
// 'KQ_CONVERTER::~KQ_CONVERTER()' - Stop a converter still running.
//

KQ_CONVERTER::~KQ_CONVERTER()
{
  kqStopFilter(this);
}

//
// 'kqFinishFilter()' - Drain a converter's output, wait for its end.
//

int                                     // O - 0 ok, 1 failed
kqFinishFilter(KQ_CONVERTER *conv,      // IO - Started converter
               KQ_CANCEL_CB cancelled,  // I  - Cancel test or null
               void         *data,      // I  - Its data
               char         *reason,    // O  - Why it failed
               size_t       reasonsize) // I  - Size of reason
{
  pid_t pid = conv->pid;

  if (reasonsize)
    reason[0] = '\0';

  // Drain the output while waiting; cancel and stray members of the group
  // are dealt with here, outside any signal handler.
  KQ_LINE_READER reader;
  reader.reason     = reason;
  reader.reasonsize = reasonsize;

  bool  pipe_open  = true;
  bool  ended      = false;
  bool  group_kill = false;
  bool  cancel     = false;
  long long cancel_at = 0;
  long long ended_at  = 0;
  char  buf[4096];

  while (pipe_open || !ended)
  {
    // Woken by output, by the keeper's end, by a signal, or every 100 ms
    // for the cancel test; without the keeper's descriptor a closed
    // output is followed by a look at the keeper every 2 ms.
    struct pollfd pfd[2] =
    {
      { pipe_open ? conv->out.get() : -1, POLLIN, 0 },
      { ended ? -1 : conv->ended.get(), POLLIN, 0 }
    };
    int timeout = pipe_open || conv->ended.valid() ? 100 : 2;

    poll(pfd, 2, timeout);

    if (pfd[0].revents)
    {
      ssize_t n = read(conv->out.get(), buf, sizeof(buf));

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

  conv->pid = 0;
  kqStopFilter(conv);                   // closes the pipe, removes the folder

  if (cancel)
  {
    snprintf(reason, reasonsize, "The job was cancelled while %s was running",
             conv->name);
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
      snprintf(reason, reasonsize, "%s was stopped by signal %d (%s)", conv->name,
               WTERMSIG(status), strsignal(WTERMSIG(status)));
    else
      snprintf(reason, reasonsize, "%s ended with exit status %d", conv->name,
               WEXITSTATUS(status));
  }

  return 1;
}

//
// 'kqExecFilter()' - Run a converter, drain its output, wait for its end.
//

int                                     // O - 0 ok, -1 not started, 1 failed
kqExecFilter(const char *const *arg,    // I - Argument vector, null-ended
             int               in_fd,   // I - Converter's standard input
             int               out_fd,  // I - Its standard output, or -1
             int               pass_fd, // I - Its descriptor 3, or -1
             KQ_CANCEL_CB      cancelled,// I - Cancel test or null
             void              *data,   // I - Its data
             char              *reason, // O - Why it failed
             size_t            reasonsize)// I - Size of reason
{
  KQ_CONVERTER conv;

  if (kqStartFilter(&conv, arg, in_fd, out_fd, pass_fd, reason, reasonsize))
    return -1;

  return kqFinishFilter(&conv, cancelled, data, reason, reasonsize);
}

//
// 'kqConverterInput()' - The name ps2pdf is given for its standard input.
//
// Ghostscript reads "-" one byte per read(); a name it opens itself is read
// in large blocks.  "/dev/stdin" reopens the converter's standard input
// (the same file, or the same pipe); it is a fixed name, so nothing from the
// job (a file name that looks like an option or an I/O device) reaches the
// converter's command line.  Only a regular file or an unnamed pipe is
// reopened, and only when this process may open it again: a socket cannot
// be, and a named FIFO could block the opening.  Anything else is "-".
//

static const char *                     // O - "/dev/stdin" or "-"
kqConverterInput(int in_fd)             // I - What the converter reads
{
  struct stat   st;
  struct statfs fs;
  char          path[64];

  if (fstat(in_fd, &st))
    return "-";

  if (S_ISFIFO(st.st_mode))
  {
    if (fstatfs(in_fd, &fs) || fs.f_type != PIPEFS_MAGIC)
      return "-";
  }
  else if (!S_ISREG(st.st_mode))
    return "-";

  snprintf(path, sizeof(path), "/proc/self/fd/%d", in_fd);

  KQ_FD again(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));

  return again.valid() ? "/dev/stdin" : "-";
}

//
// 'kqStartPs2pdf()' - Start ps2pdf from in_fd into the named PDF.
//

static int                              // O - 0 running, -1 not started
kqStartPs2pdf(KQ_CONVERTER *conv,       // O - The running converter
              int          in_fd,       // I - PostScript document
              const char   *pdf_name,   // I - Where the PDF goes
              int          pass_fd,     // I - Descriptor 3 of it, or -1
              int          resolution,  // I - Dots per inch
              char         *reason,     // O - Why it did not start
              size_t       reasonsize)  // I - Size of reason
{
  char       res[64];
  const char *argPS2PDF[6] = { "ps2pdf", "-dQUIET", "-r", "-", " ", nullptr };

  snprintf(res, sizeof(res), "%s%d", "-r", resolution);
  argPS2PDF[2] = res;
  argPS2PDF[3] = kqConverterInput(in_fd);
  argPS2PDF[4] = pdf_name;

  return kqStartFilter(conv, argPS2PDF, in_fd, -1, pass_fd, reason, reasonsize);
}

//
// 'kqFinishPs2pdf()' - Wait for ps2pdf; one that ends well but leaves an
// empty PDF has failed too.
//

static int                              // O - 0 ok, 1 failed
kqFinishPs2pdf(KQ_CONVERTER *conv,      // IO - Started converter
               const char   *pdf_name,  // I  - Where the PDF goes
               int          pass_fd,    // I  - Descriptor 3 of it, or -1
               KQ_CANCEL_CB cancelled,  // I  - Cancel test or null
               void         *data,      // I  - Its data
               char         *reason,    // O  - Why it failed
               size_t       reasonsize) // I  - Size of reason
{
  int status = kqFinishFilter(conv, cancelled, data, reason, reasonsize);

  if (status)
    return status;

  struct stat st;

  if ((pass_fd >= 0 ? fstat(pass_fd, &st) : stat(pdf_name, &st)) ||
      st.st_size == 0)
  {
    snprintf(reason, reasonsize, "ps2pdf ended without writing a PDF");
    return 1;
  }

  return 0;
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
  KQ_CONVERTER conv;

  if (kqStartPs2pdf(&conv, in_fd, pdf_path, -1, resolution, reason, reasonsize))
    return -1;

  return kqFinishPs2pdf(&conv, pdf_path, -1, cancelled, data, reason,
                        reasonsize);
}

//
// 'kqStartPostScriptFd()' - Start ps2pdf writing into an open file.
//
// The converter opens the file again through "/dev/fd/3", so a file
// without a name (O_TMPFILE) can take the PDF: nothing is left to delete
// whatever becomes of the filter.
//

int                                     // O - 0 running, -1 not started
kqStartPostScriptFd(KQ_CONVERTER *conv, // O - The running converter
                    int          in_fd, // I - PostScript document
                    int          pdf_fd,// I - File for the PDF
                    int          resolution, // I - Dots per inch
                    char         *reason,    // O - Why it did not start
                    size_t       reasonsize) // I - Size of reason
{
  return kqStartPs2pdf(conv, in_fd, "/dev/fd/3", pdf_fd, resolution, reason,
                       reasonsize);
}

//
// 'kqFinishPostScriptFd()' - Wait for what kqStartPostScriptFd() started.
//

int                                     // O - 0 ok, 1 failed
kqFinishPostScriptFd(KQ_CONVERTER *conv,     // IO - Started converter
                     int          pdf_fd,    // I  - File for the PDF
                     KQ_CANCEL_CB cancelled, // I  - Cancel test or null
                     void         *data,     // I  - Its data
                     char         *reason,   // O  - Why it failed
                     size_t       reasonsize)// I  - Size of reason
{
  return kqFinishPs2pdf(conv, "/dev/fd/3", pdf_fd, cancelled, data, reason,
                        reasonsize);
}

//
// 'kqConvertPostScriptFd()' - Have ps2pdf write the PDF into an open file.
//

int                                     // O - 0 ok, -1 not started, 1 failed
kqConvertPostScriptFd(int          in_fd,     // I - PostScript document
                      int          pdf_fd,    // I - File for the PDF
                      int          resolution,// I - Dots per inch
                      KQ_CANCEL_CB cancelled, // I - Cancel test or null
                      void         *data,     // I - Its data
                      char         *reason,   // O - Why it failed
                      size_t       reasonsize)// I - Size of reason
{
  KQ_CONVERTER conv;

  if (kqStartPostScriptFd(&conv, in_fd, pdf_fd, resolution, reason, reasonsize))
    return -1;

  return kqFinishPostScriptFd(&conv, pdf_fd, cancelled, data, reason,
                              reasonsize);
}
