//
// Copying and sending: the one copy loop of the filters (the kernel moves
// the bytes where it can) and the sending of one PJL job, header, document
// and trailer, that always ends the job it started.  C library only.
//

#ifndef KQCOPY_H
#define KQCOPY_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Largest transfer of one read; the copy buffer holds one byte more.
constexpr size_t KQ_COPY_CHUNK = 0x40000;

// Largest transfer of one sendfile() or splice() call: the kernel moves the
// bytes itself, so the only reason to stop is to look for a cancel.
constexpr size_t KQ_KERNEL_CHUNK = 0x800000;

// Pipe buffer the filters ask for on their standard input and output.
constexpr int KQ_PIPE_SIZE = 0x100000;

// Outcome of kqCopyFd(): which side failed, with errno kept for the message.
enum KQ_COPY_RESULT
{
  COPY_OK = 0,        // input reached end of file, everything written
  COPY_READ_ERROR,    // read() on the input failed
  COPY_WRITE_ERROR,   // write() on the output failed or wrote nothing
};

//
// Functions...
//

// Copy in to out until end of file; retries EINTR and finishes short writes.
// The kernel moves the bytes where it can (sendfile() from a regular file,
// splice() from a pipe), read() and write() through a page-aligned buffer
// elsewhere; a pipe at either end is first grown to KQ_PIPE_SIZE.
extern KQ_COPY_RESULT kqCopyFd(int in, int out);

// Copy in to out until end of file or until limit bytes have been copied;
// *total receives the number copied.  Moves the bytes as kqCopyFd() does.
extern KQ_COPY_RESULT kqCopyFdLimit(int in, int out, uint64_t limit,
                                    uint64_t *total);

// Grow the buffer of a pipe to KQ_PIPE_SIZE (never shrink it); a refusal
// (the user's pipe-page limit) leaves the pipe as it was.  Returns the
// buffer size, or 0 when fd is not a pipe.
extern int kqGrowPipe(int fd);

// Report a failed copy in one "ERROR: " line naming the side that failed.
extern void kqLogCopyError(KQ_COPY_RESULT result, const char *in_name,
                           const char *out_name);

//
// 'KQ_SINK' - Where one PJL job goes: the filters' standard output (with the
//             kernel's fast path), the printer application's device.
//

typedef struct KQ_SINK_S
{
  // Write all len bytes; 0, or -1 with errno set.
  int     (*write)(void *data, const void *buf, size_t len);
  // The kernel's fast path, or nullptr: move up to len bytes of in from
  // offset; the bytes moved, 0 at the document's end, or -1 with errno
  // (the buffer below takes over from there).
  ssize_t (*send)(void *data, int in, off_t offset, size_t len);
  // Non-zero once the job is to stop: the document is padded, the job ended.
  int     (*canceled)(void *data);
  void    *data;                        // passed to the callbacks
  char    *buffer;                      // buffer the document is read into
  size_t  bufsize;                      // its size
} KQ_SINK;

// How the sending of one PJL job ended.
enum KQ_ENVELOPE_RESULT
{
  ENVELOPE_OK = 0,      // header, the whole document and trailer written
  ENVELOPE_WRITE_ERROR, // a write before the trailer failed: the job is open
  ENVELOPE_TRAILER_ERROR, // the trailer's write failed
  ENVELOPE_READ_ERROR,  // the document could not be read (padded, ended)
  ENVELOPE_SHORT,       // the document ended early (padded, ended)
  ENVELOPE_CANCELED     // the sink's cancel came (padded, ended)
};

// Send one PJL job to sink: the header, exactly count bytes of in starting
// at offset, and the trailer.  Once the header is out the job is always
// ended cleanly: a document that ends early or cannot be read, or a cancel
// that arrives meanwhile, is padded with zeros to the announced length and
// the trailer follows.  *error gets the errno of a failed read or write,
// *got the bytes the document gave.  Writes no message.
extern KQ_ENVELOPE_RESULT kqWriteEnvelope(const KQ_SINK *sink,
                                          const char *header,
                                          size_t header_len, int in,
                                          off_t offset, uint64_t count,
                                          const char *trailer,
                                          size_t trailer_len, int *error,
                                          uint64_t *got);

// Write one PJL job to standard output with kqWriteEnvelope() (the kernel
// moves the document with sendfile() where it allows).  A cancel (a
// termination signal) pads and ends the job, then the process dies of the
// signal.  Returns 0, or -1 after an "ERROR: " line.
extern int kqSendEnvelope(const char *header, size_t header_len, int in,
                          off_t offset, uint64_t count, const char *trailer,
                          size_t trailer_len);

// Where a PDF's "%PDF-" must lie: within its first KQ_PDF_WINDOW bytes.
constexpr size_t KQ_PDF_WINDOW = 1024;

// Whether the first len bytes of a document (at most KQ_PDF_WINDOW are
// looked at) start a PDF.
extern bool kqIsPDFStart(const char *head, size_t len);

#endif // !KQCOPY_H
