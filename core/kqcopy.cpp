//
// Copying and sending: the copy loop (sendfile(), splice(), else a buffer)
// and the PJL job writer that pads a short document and always sends the
// trailer.
//

#include "kqcopy.h"
#include "kqfd.h"
#include "kqlog.h"
#include "kqsignal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

//
// Local globals...
//

// Copy buffer: one chunk plus one byte, as every filter of the driver uses.
// Page-aligned: a buffer that starts off a page boundary makes every copy
// between it and the kernel's page cache markedly slower.
alignas(4096) static char ch[KQ_COPY_CHUNK + 1];

//
// Local functions...
//

static KQ_COPY_RESULT kqMoveFd(int in, int out, uint64_t limit,
                               uint64_t *total);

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
