//
// Low-level I/O shared by the three filters: the copy loop, the "ERROR: "
// writer, the descriptor and spool-file owners and the termination handler.
//

#include "kqio.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ctime>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

//
// Local globals...
//

// Copy buffer: one chunk plus one byte, as every filter of the driver uses.
// Page-aligned: a buffer that starts off a page boundary makes every copy
// between it and the kernel's page cache markedly slower.
alignas(4096) static char ch[KQ_COPY_CHUNK + 1];

// Name of the spool file in the spool folder; mkstemp() fills in the X.
static const char kq_tmp_template[] = "tmp_kqpdfXXXXXX";

// The spool file's path, and whether a file of that name is ours to delete.
// Read by the termination handler, so they are plain process-wide storage.
static char kq_tmp_path[1024] = "/tmp/tmp_kqpdfXXXXXX";
static volatile sig_atomic_t kq_tmp_active = 0;

// How messages name a spool file that has no name.
static char kq_tmp_label[1100] = "the spool file in /tmp";

// The converter's process group to pass a termination signal on to, or 0.
static volatile pid_t kq_child_pid = 0;

// One more temporary file of ours (a fetched PPD copy), or an empty name.
static char kq_extra_path[1024] = "";

// Deferred termination: whether it is on, and the signal that arrived.
static volatile sig_atomic_t kq_defer    = 0;
static volatile sig_atomic_t kq_term_sig = 0;

//
// Local functions...
//

static void           kqMakePath(char *path, size_t pathsize,
                                 const char *folder, const char *name);
static KQ_COPY_RESULT kqMoveFd(int in, int out, uint64_t limit,
                               uint64_t *total);
static void           kqTerminate(int sig);

//
// 'KQ_FD::reset()' - Close the held descriptor and take ownership of fd.
//

void
KQ_FD::reset(int fd)                    // I - New descriptor or -1
{
  if (fd_ >= 0 && fd_ != fd)
    ::close(fd_);
  fd_ = fd;
}

//
// 'KQ_FD::close()' - Close the descriptor now and report the outcome.
//
// A failing close() of a written file is a lost write (NFS, quotas), so
// writers check it; the descriptor is released either way.
//

int
KQ_FD::close()
{
  if (fd_ < 0)
    return 0;

  int fd = fd_;
  fd_ = -1;
  return ::close(fd);
}

//
// 'KQ_TEMPFILE::create()' - Make the spool file with mkstemp().
//
// The termination signals are held back while the name is being made, so a
// cancel that arrives in between still finds the name and deletes the file.
//

int                                     // O - Descriptor, or -1 with errno
KQ_TEMPFILE::create()
{
  remove();

  kqBlockSignals(true);
  kqMakePath(kq_tmp_path, sizeof(kq_tmp_path), kqSpoolFolder(), kq_tmp_template);
  int fd = mkostemp(kq_tmp_path, O_CLOEXEC);
  int saved = errno;
  if (fd >= 0)
    kq_tmp_active = 1;
  kqBlockSignals(false);

  errno = saved;
  return fd;
}

//
// 'KQ_TEMPFILE::createUnnamed()' - Make a spool file that has no name.
//
// O_TMPFILE gives a file that only the descriptor reaches: the kernel frees
// it when the last descriptor closes, even after SIGKILL.  A file system
// without it gets a named file whose name is deleted before the
// termination signals are let through again.  If both fail, path() holds
// the name that was tried.
//

int                                     // O - Descriptor, or -1 with errno
KQ_TEMPFILE::createUnnamed(bool tmpfile)// I - Try O_TMPFILE first
{
  remove();

  const char *folder = kqSpoolFolder();

  snprintf(kq_tmp_label, sizeof(kq_tmp_label), "the spool file in %s", folder);

  return kqCreateUnnamed(folder, kq_tmp_template, tmpfile, kq_tmp_path,
                         sizeof(kq_tmp_path));
}

//
// 'kqCreateUnnamed()' - Open a temporary file that has no name.
//

int                                     // O - Descriptor, or -1 with errno
kqCreateUnnamed(const char *folder,     // I - Folder of the file
                const char *name,       // I - Name template (XXXXXX end)
                bool       tmpfile,     // I - Try O_TMPFILE first
                char       *path,       // O - Name tried
                size_t     pathsize)    // I - Size of path
{
  if (tmpfile)
  {
    int fd = open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);

    if (fd >= 0)
      return fd;
  }

  kqBlockSignals(true);
  kqMakePath(path, pathsize, folder, name);
  int fd    = mkostemp(path, O_CLOEXEC);
  int saved = errno;
  if (fd >= 0)
    unlink(path);
  kqBlockSignals(false);

  errno = saved;
  return fd;
}

//
// 'kqHelperPath()' - A program in the running program's own folder.
//

int                                     // O - 0, or -1 with errno set
kqHelperPath(const char *name,          // I - Program name
             char       *path,          // O - Its path
             size_t     pathsize)       // I - Size of path
{
  char    self[PATH_MAX];
  ssize_t len = readlink("/proc/self/exe", self, sizeof(self) - 1);

  if (len < 0)
    return -1;

  if (len >= static_cast<ssize_t>(sizeof(self)) - 1)
  {
    errno = ENAMETOOLONG;
    return -1;
  }

  self[len] = '\0';
  if (char *slash = strrchr(self, '/'))
    *slash = '\0';

  if (snprintf(path, pathsize, "%s/%s", self, name) >= static_cast<int>(pathsize))
  {
    errno = ENAMETOOLONG;
    return -1;
  }

  return 0;
}

//
// 'KQ_TEMPFILE::path()' - The spool file's path.
//

const char *                            // O - Path text
KQ_TEMPFILE::path() const
{
  return kq_tmp_path;
}

//
// 'KQ_TEMPFILE::name()' - The spool file as messages name it.
//

const char *                            // O - Path, or the folder's words
KQ_TEMPFILE::name() const
{
  return kq_tmp_active ? kq_tmp_path : kq_tmp_label;
}

//
// 'KQ_TEMPFILE::remove()' - Delete the spool file if it is ours.
//

void
KQ_TEMPFILE::remove()
{
  kqBlockSignals(true);
  if (kq_tmp_active)
  {
    unlink(kq_tmp_path);
    kq_tmp_active = 0;
  }
  kqBlockSignals(false);
}

//
// 'kqWriteAll()' - Write a whole buffer, finishing short writes.
//

int                                     // O - 0 on success, -1 on error
kqWriteAll(int        fd,               // I - Descriptor to write
           const void *buf,             // I - Bytes to write
           size_t     len)              // I - Number of bytes
{
  const char *p = static_cast<const char *>(buf);

  while (len > 0)
  {
    ssize_t n = write(fd, p, len);

    if (n < 0)
    {
      if (errno == EINTR)
        continue;
      return -1;
    }
    if (n == 0)
    {
      // A write that moves nothing would repeat for ever; call it an I/O error.
      errno = EIO;
      return -1;
    }

    p   += n;
    len -= static_cast<size_t>(n);
  }

  return 0;
}

//
// 'kqCopyFd()' - Copy everything from one descriptor to another.
//

KQ_COPY_RESULT                          // O - Which side failed, if any
kqCopyFd(int in,                        // I - Input descriptor
         int out)                       // I - Output descriptor
{
  uint64_t total;

  return kqCopyFdLimit(in, out, UINT64_MAX, &total);
}

//
// 'kqGrowPipe()' - Give a pipe a bigger buffer where the kernel allows.
//
// With the default 64 KiB every stage of a chain wakes up for each few
// pages; a buffer of a megabyte lets the kernel move the document in big
// pieces.  An unprivileged user is limited in pipe pages, so a refusal is
// normal and the pipe simply keeps its size.
//

int                                     // O - Buffer size, 0 if not a pipe
kqGrowPipe(int fd)                      // I - Descriptor
{
  struct stat st;

  if (fstat(fd, &st) || !S_ISFIFO(st.st_mode))
    return 0;

  int size = fcntl(fd, F_GETPIPE_SZ);

  if (size < 0)
    return 0;

  if (size < KQ_PIPE_SIZE)
  {
    int grown = fcntl(fd, F_SETPIPE_SZ, KQ_PIPE_SIZE);

    if (grown > 0)
      size = grown;
  }

  return size;
}

//
// 'kqSpoolFolder()' - The folder spool files go into.
//
// The scheduler runs its filters with TMPDIR set to its own temporary
// folder, normally on the spool's file system; /tmp may be a small tmpfs.
// A relative TMPDIR, or one too long for a spool path, is not used.
//

const char *                            // O - Folder path
kqSpoolFolder(void)
{
  const char *dir = getenv("TMPDIR");

  if (!dir || dir[0] != '/' ||
      strlen(dir) + sizeof(kq_tmp_template) + 1 > sizeof(kq_tmp_path))
    return "/tmp";

  return dir;
}

//
// 'kqMakePath()' - Join a folder and a file name into path.
//

static void
kqMakePath(char       *path,            // O - Joined path
           size_t     pathsize,         // I - Size of path
           const char *folder,          // I - Folder of the file
           const char *name)            // I - File name
{
  size_t len = strlen(folder);

  snprintf(path, pathsize, "%s%s%s", folder,
           len > 0 && folder[len - 1] == '/' ? "" : "/", name);
}

//
// 'kqIsQuotable()' - Whether text can stand inside a quoted PJL value.
//

bool                                    // O - true if nothing would be dropped
kqIsQuotable(const char *text,          // I - Text
             size_t     len)            // I - Its length in bytes
{
  for (size_t i = 0; i < len; i ++)
  {
    unsigned char c = static_cast<unsigned char>(text[i]);

    if (c == '"' || c < 0x20 || c == 0x7F)
      return false;
  }

  return true;
}

//
// 'kqReadAt()' - Read exactly len bytes at an offset.
//

int                                     // O - 0 on success, -1 on error
kqReadAt(int    fd,                     // I - Descriptor
         void   *buf,                   // O - Bytes read
         size_t len,                    // I - Number of bytes
         off_t  offset)                 // I - Where to read
{
  char *p = static_cast<char *>(buf);

  while (len > 0)
  {
    ssize_t n = pread(fd, p, len, offset);

    if (n < 0)
    {
      if (errno == EINTR)
        continue;
      return -1;
    }
    if (n == 0)
    {
      errno = EIO;
      return -1;
    }

    p      += n;
    len    -= static_cast<size_t>(n);
    offset += n;
  }

  return 0;
}

//
// 'kqOpenDocument()' - Open the document: the named file, else standard input.
//

int                                     // O - Descriptor, or -1 on error
kqOpenDocument(int        argc,         // I - Number of arguments
               char       *argv[],      // I - Filter command line
               KQ_FD      *input,       // O - Owner of an opened file
               const char **name)       // O - Name for messages
{
  *name = "standard input";

  if (argc <= 6)
    return 0;

  *name = argv[6];
  input->reset(open(argv[6], O_RDONLY | O_CLOEXEC));

  if (!input->valid())
  {
    kqLogError("Unable to open '%s': %s", argv[6], strerror(errno));
    return -1;
  }

  return input->get();
}

#ifdef KQ_TEST_HOOKS
//
// 'kqTestReadFails()' - Whether the test build is to fail reading here.
//
// Only the test build of a filter has this: reading the document fails
// with EIO once KQ_TEST_READ_FAIL_AT bytes of it have been sent.
//

static bool                             // O - true to fail the read
kqTestReadFails(uint64_t sent)          // I - Bytes sent so far
{
  const char *at = getenv("KQ_TEST_READ_FAIL_AT");

  return at && *at && sent >= strtoull(at, nullptr, 10);
}
#endif // KQ_TEST_HOOKS

//
// 'kqSendEnvelope()' - Write header, exactly count document bytes, trailer.
//

int                                     // O - 0 on success, -1 on error
kqSendEnvelope(const char *header,      // I - PJL header
               size_t     header_len,   // I - Its length
               int        in,           // I - Document descriptor
               off_t      offset,       // I - Where the document starts
               uint64_t   count,        // I - Bytes announced in the header
               const char *trailer,     // I - PJL trailer
               size_t     trailer_len)  // I - Its length
{
  static const char zeros[4096] = { 0 };
  uint64_t          sent    = 0;
  uint64_t          got     = 0;        // bytes the document gave
  int               failed  = 0;        // errno of the document's failure
  bool              at_end  = false;    // the document ended early
  bool              kernel  = true;     // sendfile() still worth a try

  // The pipe to the next stage carries the whole document: a big buffer.
  kqGrowPipe(1);

  // A cancel from here on is handled by this loop: the job is ended first.
  kqDeferTermination(true);

  if (kqWriteAll(1, header, header_len))
  {
    kqLogError("Unable to write standard output: %s", strerror(errno));
    kqDeferTermination(false);
    return -1;
  }

  while (sent < count && !kqTerminateSignal() && !failed && !at_end)
  {
#ifdef KQ_TEST_HOOKS
    if (kqTestReadFails(sent))
    {
      failed = EIO;
      continue;
    }
#endif // KQ_TEST_HOOKS

    if (kernel)
    {
      // The kernel copies from the page cache to the output; pieces of a
      // few megabytes keep a cancel from waiting long.  Any failure is
      // retried through the buffer below, which says which side failed.
      size_t  want = count - sent < KQ_KERNEL_CHUNK
                         ? static_cast<size_t>(count - sent) : KQ_KERNEL_CHUNK;
      off_t   pos  = offset + static_cast<off_t>(sent);
      ssize_t n    = sendfile(1, in, &pos, want);

      if (n < 0 && errno != EINTR)
        kernel = false;
      else if (n == 0)
        at_end = true;
      else if (n > 0)
        sent += static_cast<uint64_t>(n);
      continue;
    }

    size_t  want = count - sent < KQ_COPY_CHUNK ? static_cast<size_t>(count - sent)
                                                : KQ_COPY_CHUNK;
    ssize_t n    = pread(in, ch, want, offset + static_cast<off_t>(sent));

    if (n < 0)
    {
      if (errno != EINTR)
        failed = errno;
      continue;
    }
    if (n == 0)
    {
      at_end = true;
      continue;
    }

    if (kqWriteAll(1, ch, static_cast<size_t>(n)))
    {
      kqLogError("Unable to write standard output: %s", strerror(errno));
      kqDeferTermination(false);
      return -1;
    }
    sent += static_cast<uint64_t>(n);
  }
  got = sent;

  // Pad what the document did not give, so the printer leaves the job.
  while (sent < count)
  {
    size_t want = count - sent < sizeof(zeros) ? static_cast<size_t>(count - sent)
                                               : sizeof(zeros);

    if (kqWriteAll(1, zeros, want))
    {
      kqLogError("Unable to write standard output: %s", strerror(errno));
      kqDeferTermination(false);
      return -1;
    }
    sent += want;
  }

  int write_failed = kqWriteAll(1, trailer, trailer_len);
  int saved        = errno;

  kqDeferTermination(false);
  if (int sig = kqTerminateSignal())
    kqDieOfSignal(sig);

  if (write_failed)
  {
    kqLogError("Unable to write standard output: %s", strerror(saved));
    return -1;
  }
  if (failed)
  {
    kqLogError("Unable to read the document: %s", strerror(failed));
    return -1;
  }
  if (at_end)
  {
    kqLogError("The document ended after %llu of %llu bytes",
               static_cast<unsigned long long>(got),
               static_cast<unsigned long long>(count));
    return -1;
  }

  return 0;
}

//
// 'kqCopyFdLimit()' - Copy until end of file or until a limit is reached.
//
// The kernel moves the bytes without a detour through this process where
// it can: sendfile() from a regular file, splice() from a pipe.  Where it
// refuses (an output opened for appending, a kernel without the call) or
// fails, the rest goes through read() and write(), which also tell which
// side failed.
//

KQ_COPY_RESULT                          // O - Which side failed, if any
kqCopyFdLimit(int      in,              // I - Input descriptor
              int      out,             // I - Output descriptor
              uint64_t limit,           // I - Most bytes to copy
              uint64_t *total)          // O - Bytes copied
{
  struct stat st;
  bool        from_file = false;
  bool        from_pipe = false;

  *total = 0;

  kqGrowPipe(in);
  kqGrowPipe(out);

  if (!fstat(in, &st))
  {
    from_file = S_ISREG(st.st_mode);
    from_pipe = S_ISFIFO(st.st_mode);
  }

  while ((from_file || from_pipe) && *total < limit)
  {
    size_t  want = limit - *total < KQ_KERNEL_CHUNK
                       ? static_cast<size_t>(limit - *total) : KQ_KERNEL_CHUNK;
    ssize_t n    = from_file ? sendfile(out, in, nullptr, want)
                             : splice(in, nullptr, out, nullptr, want,
                                      SPLICE_F_MOVE);

    if (n < 0)
    {
      if (errno == EINTR)
        continue;
      break;                            // the loop below takes over
    }
    if (n == 0)
      return COPY_OK;

    *total += static_cast<uint64_t>(n);
  }

  if (*total >= limit)
    return COPY_OK;

  uint64_t rest = 0;
  KQ_COPY_RESULT result = kqMoveFd(in, out, limit - *total, &rest);

  *total += rest;
  return result;
}

//
// 'kqMoveFd()' - Copy through the buffer until end of file or a limit.
//

static KQ_COPY_RESULT                   // O - Which side failed, if any
kqMoveFd(int      in,                   // I - Input descriptor
         int      out,                  // I - Output descriptor
         uint64_t limit,                // I - Most bytes to copy
         uint64_t *total)               // O - Bytes copied
{
  *total = 0;

  while (*total < limit)
  {
    size_t  want = limit - *total < KQ_COPY_CHUNK
                       ? static_cast<size_t>(limit - *total) : KQ_COPY_CHUNK;
    ssize_t n    = read(in, ch, want);

    if (n < 0)
    {
      if (errno == EINTR)
        continue;
      return COPY_READ_ERROR;
    }
    if (n == 0)
      return COPY_OK;

    if (kqWriteAll(out, ch, static_cast<size_t>(n)))
      return COPY_WRITE_ERROR;

    *total += static_cast<uint64_t>(n);
  }

  return COPY_OK;
}

//
// 'kqLogLine()' - Print one prefixed message line on standard error.
//
// The line goes out in a single write so that it is not interleaved with
// the lines of the other processes of the job; line feeds and other control
// characters inside the text are replaced by spaces, so one message is
// always one line for the scheduler.
//

static void
kqLogLine(const char *prefix,           // I - "ERROR: ", "WARNING: ", ...
          const char *format,           // I - printf-style format
          va_list    ap)                // I - Arguments
{
  char   line[1024];
  int    saved = errno;
  size_t plen  = strlen(prefix);

  memcpy(line, prefix, plen);
  int n = vsnprintf(line + plen, sizeof(line) - plen - 1, format, ap);

  size_t len = plen;
  if (n > 0)
    len += (static_cast<size_t>(n) < sizeof(line) - plen - 1)
               ? static_cast<size_t>(n) : sizeof(line) - plen - 2;

  for (size_t i = plen; i < len; i ++)
    if (static_cast<unsigned char>(line[i]) < 0x20 || line[i] == 0x7F)
      line[i] = ' ';

  line[len++] = '\n';

  kqWriteAll(2, line, len);
  errno = saved;
}

//
// 'kqLogError()' - Print one "ERROR: " line on standard error.
//

void
kqLogError(const char *format,          // I - printf-style format
           ...)                         // I - Arguments
{
  va_list ap;

  va_start(ap, format);
  kqLogLine("ERROR: ", format, ap);
  va_end(ap);
}

//
// 'kqLogWarning()' - Print one "WARNING: " line on standard error.
//

void
kqLogWarning(const char *format,        // I - printf-style format
             ...)                       // I - Arguments
{
  va_list ap;

  va_start(ap, format);
  kqLogLine("WARNING: ", format, ap);
  va_end(ap);
}

//
// 'kqLogDebug()' - Print one "DEBUG: " line on standard error.
//

void
kqLogDebug(const char *format,          // I - printf-style format
           ...)                         // I - Arguments
{
  va_list ap;

  va_start(ap, format);
  kqLogLine("DEBUG: ", format, ap);
  va_end(ap);
}

//
// 'kqLogCopyError()' - Report a failed copy, naming the side that failed.
//

void
kqLogCopyError(KQ_COPY_RESULT result,   // I - Outcome of kqCopyFd()
               const char     *in_name, // I - What was read
               const char     *out_name)// I - What was written
{
  if (result == COPY_READ_ERROR)
    kqLogError("Unable to read %s: %s", in_name, strerror(errno));
  else if (result == COPY_WRITE_ERROR)
    kqLogError("Unable to write %s: %s", out_name, strerror(errno));
}

//
// 'kqTerminate()' - Handle a termination signal.
//
// Only async-signal-safe calls.  While termination is deferred the signal is
// recorded and passed on to the converter's process group; the interrupted
// step ends the job cleanly and then dies of it.  Otherwise the spool file
// is deleted and the process dies at once by the signal the scheduler sent.
//

static void
kqTerminate(int sig)                    // I - Signal number
{
  int saved = errno;

  if (kq_extra_path[0])
  {
    unlink(kq_extra_path);
    kq_extra_path[0] = '\0';
  }

  if (kq_defer)
  {
    if (!kq_term_sig)
      kq_term_sig = sig;
    if (kq_child_pid > 0)
      kill(-kq_child_pid, SIGTERM);
    errno = saved;
    return;
  }

  if (kq_tmp_active)
  {
    unlink(kq_tmp_path);
    kq_tmp_active = 0;
  }

  signal(sig, SIG_DFL);
  raise(sig);
  errno = saved;
}

//
// 'kqInitSignals()' - Install the filters' signal dispositions.
//

void
kqInitSignals(void)
{
  struct sigaction action;

  memset(&action, 0, sizeof(action));
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGTERM);
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGHUP);
  action.sa_handler = kqTerminate;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);

  // Failing writes must come back as errors so the spool file is deleted.
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
  sigaction(SIGXFSZ, &action, nullptr);

  // The converter's exit status must be readable by waitpid().
  action.sa_handler = SIG_DFL;
  sigaction(SIGCHLD, &action, nullptr);
}

//
// 'kqResetChildSignals()' - Give a child to be exec'd the default signals.
//
// Ignored dispositions and the signal mask survive exec, so both are reset.
//

void
kqResetChildSignals(void)
{
  static const int sigs[] = { SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGXFSZ, SIGCHLD };

  for (int sig : sigs)
    signal(sig, SIG_DFL);

  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

//
// 'kqBlockSignals()' - Hold back or release the termination signals.
//

void
kqBlockSignals(bool block)              // I - true to block, false to unblock
{
  sigset_t set;

  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  sigprocmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

//
// 'kqSetChildPid()' - Record the converter's process group for the handler.
//

void
kqSetChildPid(pid_t pid)                // I - Process group ID or 0
{
  kq_child_pid = pid;
}

//
// 'kqTrackTempPath()' - Name a temporary file for the handler to delete.
//

void
kqTrackTempPath(const char *path)       // I - Path, or null to forget it
{
  kqBlockSignals(true);
  if (path && strlen(path) < sizeof(kq_extra_path))
    memcpy(kq_extra_path, path, strlen(path) + 1);
  else
    kq_extra_path[0] = '\0';
  kqBlockSignals(false);
}

//
// 'kqDeferTermination()' - Turn deferred termination on or off.
//

void
kqDeferTermination(bool defer)          // I - true to defer
{
  kq_defer = defer ? 1 : 0;
}

//
// 'kqTerminateSignal()' - The termination signal received while deferred.
//

int                                     // O - Signal number or 0
kqTerminateSignal(void)
{
  return kq_term_sig;
}

//
// 'kqDieOfSignal()' - Die of a signal with its default action.
//

void
kqDieOfSignal(int sig)                  // I - Signal number
{
  sigset_t set;

  if (kq_tmp_active)
  {
    unlink(kq_tmp_path);
    kq_tmp_active = 0;
  }

  signal(sig, SIG_DFL);
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  _exit(128 + sig);
}
