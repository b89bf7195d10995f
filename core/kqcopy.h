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

// Write one PJL job to standard output: the header, exactly count bytes of
// in starting at offset (sent with sendfile() where the kernel allows), and
// the trailer.  Once the header is out the job is
// always ended cleanly: a document that ends early or cannot be read is
// padded to the announced length and the trailer follows; a cancel that
// arrives meanwhile does the same, then the process dies of the signal.
// Returns 0, or -1 after an "ERROR: " line.
extern int kqSendEnvelope(const char *header, size_t header_len, int in,
                          off_t offset, uint64_t count, const char *trailer,
                          size_t trailer_len);

#endif // !KQCOPY_H
