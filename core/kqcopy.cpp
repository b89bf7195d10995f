//
// Copying and sending: the copy loop (sendfile(), splice(), else a buffer)
// and the PJL job writer that pads a short document and always sends the
// trailer, to a filter's standard output or the printer application's
// device.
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
// 'kqWriteEnvelope()' - Send header, exactly count document bytes, trailer.
//

KQ_ENVELOPE_RESULT                      // O - How it ended
kqWriteEnvelope(const KQ_SINK *sink,    // I - Where the job goes
                const char    *header,  // I - PJL header
                size_t        header_len, // I - Its length
                int           in,       // I - Document descriptor
                off_t         offset,   // I - Where the document starts
                uint64_t      count,    // I - Bytes announced in the header
                const char    *trailer, // I - PJL trailer
                size_t        trailer_len, // I - Its length
                int           *error,   // O - errno of a failure
                uint64_t      *got)     // O - Bytes the document gave
{
  uint64_t           sent   = 0;
  bool               kernel = sink->send != nullptr; // fast path worth a try
  KQ_ENVELOPE_RESULT ended  = ENVELOPE_OK;

  *error = 0;
  *got   = 0;

  if (sink->write(sink->data, header, header_len))
  {
    *error = errno;
    return ENVELOPE_WRITE_ERROR;
  }

  while (sent < count && ended == ENVELOPE_OK)
  {
    if (sink->canceled && sink->canceled(sink->data))
    {
      ended = ENVELOPE_CANCELED;
      break;
    }

#ifdef KQ_TEST_HOOKS
    if (kqTestReadFails(sent))
    {
      *error = EIO;
      ended  = ENVELOPE_READ_ERROR;
      break;
    }
#endif // KQ_TEST_HOOKS

    if (kernel)
    {
      // The kernel copies from the page cache to the output; pieces of a
      // few megabytes keep a cancel from waiting long.  Any failure is
      // retried through the buffer below, which says which side failed.
      size_t  want = count - sent < KQ_KERNEL_CHUNK
                         ? static_cast<size_t>(count - sent) : KQ_KERNEL_CHUNK;
      ssize_t n    = sink->send(sink->data, in,
                                offset + static_cast<off_t>(sent), want);

      if (n < 0 && errno != EINTR)
        kernel = false;
      else if (n == 0)
        ended = ENVELOPE_SHORT;
      else if (n > 0)
        sent += static_cast<uint64_t>(n);
      continue;
    }

    size_t  want = count - sent < sink->bufsize ? static_cast<size_t>(count - sent)
                                                : sink->bufsize;
    ssize_t n    = pread(in, sink->buffer, want, offset + static_cast<off_t>(sent));

    if (n < 0)
    {
      if (errno != EINTR)
      {
        *error = errno;
        ended  = ENVELOPE_READ_ERROR;
      }
      continue;
    }
    if (n == 0)
    {
      ended = ENVELOPE_SHORT;
      continue;
    }

    if (sink->write(sink->data, sink->buffer, static_cast<size_t>(n)))
    {
      *error = errno;
      return ENVELOPE_WRITE_ERROR;
    }
    sent += static_cast<uint64_t>(n);
  }
  *got = sent;

  // Pad what the document did not give, so the printer leaves the job.
  if (sent < count)
    memset(sink->buffer, 0, sink->bufsize);

  while (sent < count)
  {
    size_t want = count - sent < sink->bufsize ? static_cast<size_t>(count - sent)
                                               : sink->bufsize;

    if (sink->write(sink->data, sink->buffer, want))
    {
      *error = errno;
      return ENVELOPE_WRITE_ERROR;
    }
    sent += want;
  }

  if (sink->write(sink->data, trailer, trailer_len))
  {
    *error = errno;
    return ENVELOPE_TRAILER_ERROR;
  }

  return ended;
}

//
// 'kqWriteStdout()' - Write to standard output (a filter's sink).
//

static int                              // O - 0, or -1 with errno
kqWriteStdout(void       *data,         // I - Unused
              const void *buf,          // I - Bytes
              size_t     len)           // I - Their number
{
  (void)data;
  return kqWriteAll(1, buf, len);
}

//
// 'kqSendfileStdout()' - Move document bytes to standard output in the
//                        kernel (a filter's fast path).
//

static ssize_t                          // O - Bytes moved, 0 at end, -1
kqSendfileStdout(void   *data,          // I - Unused
                 int    in,             // I - Document
                 off_t  offset,         // I - Where to start
                 size_t len)            // I - Most bytes
{
  (void)data;
  return sendfile(1, in, &offset, len);
}

//
// 'kqSignalled()' - Whether a termination signal came (a filter's cancel).
//

static int                              // O - Signal number or 0
kqSignalled(void *data)                 // I - Unused
{
  (void)data;
  return kqTerminateSignal();
}

//
// 'kqSendEnvelope()' - Write one PJL job to standard output.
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
  KQ_SINK  sink = { kqWriteStdout, kqSendfileStdout, kqSignalled, nullptr, ch,
                    KQ_COPY_CHUNK };
  int      error;
  uint64_t got;

  // The pipe to the next stage carries the whole document: a big buffer.
  kqGrowPipe(1);

  // A cancel from here on is handled by the writer: the job is ended first.
  kqDeferTermination(true);

  KQ_ENVELOPE_RESULT result = kqWriteEnvelope(&sink, header, header_len, in,
                                              offset, count, trailer,
                                              trailer_len, &error, &got);

  kqDeferTermination(false);

  if (result == ENVELOPE_WRITE_ERROR)
  {
    kqLogError("Unable to write standard output: %s", strerror(error));
    return -1;
  }

  if (int sig = kqTerminateSignal())
    kqRaiseSignal(sig);

  switch (result)
  {
    case ENVELOPE_TRAILER_ERROR :
        kqLogError("Unable to write standard output: %s", strerror(error));
        return -1;
    case ENVELOPE_READ_ERROR :
        kqLogError("Unable to read the document: %s", strerror(error));
        return -1;
    case ENVELOPE_SHORT :
        kqLogError("The document ended after %llu of %llu bytes",
                   static_cast<unsigned long long>(got),
                   static_cast<unsigned long long>(count));
        return -1;
    default :
        return 0;
  }
}

//
// 'kqIsPDFStart()' - Whether a document's first bytes start a PDF.
//

bool                                    // O - true for a PDF
kqIsPDFStart(const char *head,          // I - First bytes of the document
             size_t     len)            // I - Their number
{
  return memmem(head, len < KQ_PDF_WINDOW ? len : KQ_PDF_WINDOW, "%PDF-", 5) !=
         nullptr;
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
