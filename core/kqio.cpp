//
// Low-level I/O shared by the three filters: the copy loop, the "ERROR: "
// writer, the descriptor and spool-file owners and the termination handler.
//

#include "kqio.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ctime>
#include <sys/wait.h>
#include <unistd.h>

//
// Local globals...
//

// Copy buffer: one chunk plus one byte, as every filter of the driver uses.
static char ch[KQ_COPY_CHUNK + 1];

// Template of the spool file; mkstemp() fills in the six X in place.
static const char kq_tmp_template[] = "/tmp/tmp_kqpdfXXXXXX";

// The spool file's path, and whether a file of that name is ours to delete.
// Read by the termination handler, so they are plain process-wide storage.
static char kq_tmp_path[128] = "/tmp/tmp_kqpdfXXXXXX";
static volatile sig_atomic_t kq_tmp_active = 0;

// The converter's process group to pass a termination signal on to, or 0.
static volatile pid_t kq_child_pid = 0;

// Deferred termination: whether it is on, and the signal that arrived.
static volatile sig_atomic_t kq_defer    = 0;
static volatile sig_atomic_t kq_term_sig = 0;

//
// Local functions...
//

static void kqTerminate(int sig);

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
  snprintf(kq_tmp_path, sizeof(kq_tmp_path), "%s", kq_tmp_template);
  int fd = mkostemp(kq_tmp_path, O_CLOEXEC);
  int saved = errno;
  if (fd >= 0)
    kq_tmp_active = 1;
  kqBlockSignals(false);

  errno = saved;
  return fd;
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
// Reads of at most one chunk into the static buffer, each written out in
// full, until a read returns 0.
//

KQ_COPY_RESULT                          // O - Which side failed, if any
kqCopyFd(int in,                        // I - Input descriptor
         int out)                       // I - Output descriptor
{
  for (;;)
  {
    ssize_t n = read(in, ch, KQ_COPY_CHUNK);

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
  }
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

KQ_COPY_RESULT                          // O - Which side failed, if any
kqCopyFdLimit(int      in,              // I - Input descriptor
              int      out,             // I - Output descriptor
              uint64_t limit,           // I - Most bytes to copy
              uint64_t *total)          // O - Bytes copied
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
