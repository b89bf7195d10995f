//
// Low-level I/O shared by the three filters: the one copy loop, the one
// "ERROR: " writer, descriptor and temporary-file owners, and the signal
// handling that keeps a cancelled job from leaving its spool file behind.
// Depends on nothing but the C library, so the pass-through filter can use it.
//

#ifndef KQIO_H
#define KQIO_H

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
// 'KQ_FD' - Owns one open descriptor and closes it when it goes out of scope.
//
class KQ_FD
{
public:
  explicit KQ_FD(int fd = -1) : fd_(fd) {}
  ~KQ_FD() { reset(); }
  KQ_FD(const KQ_FD &) = delete;
  KQ_FD &operator=(const KQ_FD &) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset(int fd = -1);              // close the held descriptor, take fd
  int close();                          // close now; returns close()'s result

private:
  int fd_;
};

//
// 'KQ_TEMPFILE' - Owns the spool file of one job.
//
// The file lives in the spool folder (kqSpoolFolder()).  create() makes a
// named one, "tmp_kqpdfXXXXXX", for a program that must hand a path on (the
// converter writes by path).  Its path lives in
// process-wide storage so the termination handler can delete the file when
// the scheduler cancels the job; there is at most one spool file per
// process.  A named file is deleted by the destructor, by remove(), or by
// the handler, whichever comes first.
//
// createUnnamed() makes a file that never has a name (O_TMPFILE), so that
// nothing is left behind even when the process is killed outright; where
// the file system cannot do that, it makes a named file and deletes the
// name at once.  Either way the
// descriptor is the only way to the data.
//
class KQ_TEMPFILE
{
public:
  KQ_TEMPFILE() = default;
  ~KQ_TEMPFILE() { remove(); }
  KQ_TEMPFILE(const KQ_TEMPFILE &) = delete;
  KQ_TEMPFILE &operator=(const KQ_TEMPFILE &) = delete;

  int create();                         // make the file; fd or -1 (errno set)
  int createUnnamed(bool tmpfile = true); // a file without a name; fd or -1
  const char *path() const;             // the path (the template before create)
  const char *name() const;             // the file as messages name it
  void remove();                        // delete the file now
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

// The folder for spool files: TMPDIR when it is an absolute path (the
// scheduler names its own temporary folder there), else /tmp.
extern const char *kqSpoolFolder(void);

// Write all of len bytes; 0 on success, -1 with errno set on failure.
extern int kqWriteAll(int fd, const void *buf, size_t len);

// Print one "ERROR: " line (printf-style text, line feed added) on stderr.
extern void kqLogError(const char *format, ...)
    __attribute__((format(printf, 1, 2)));

// Print one "WARNING: " line (printf-style text, line feed added) on stderr.
extern void kqLogWarning(const char *format, ...)
    __attribute__((format(printf, 1, 2)));

// Print one "DEBUG: " line (printf-style text, line feed added) on stderr.
extern void kqLogDebug(const char *format, ...)
    __attribute__((format(printf, 1, 2)));

// Report a failed copy in one "ERROR: " line naming the side that failed.
extern void kqLogCopyError(KQ_COPY_RESULT result, const char *in_name,
                           const char *out_name);

// Open a temporary file without a name in folder: O_TMPFILE where tmpfile
// is true and the file system has it, else a file made from name (ending in
// "XXXXXX") whose name is deleted before the termination signals are let
// through again.  path receives the name tried.  Returns the descriptor, or
// -1 with errno set.
extern int kqCreateUnnamed(const char *folder, const char *name, bool tmpfile,
                           char *path, size_t pathsize);

// The path of the program name in the folder of the running program (a
// helper installed beside it, never one found on the search path); 0, or
// -1 with errno set.
extern int kqHelperPath(const char *name, char *path, size_t pathsize);

// Whether len bytes of text hold no double quote and no control character
// (NUL included): the bytes a quoted PJL value can carry unchanged.
extern bool kqIsQuotable(const char *text, size_t len);

// Read exactly len bytes at offset (pread, EINTR retried); 0, or -1 with
// errno set (EIO when the file ends first).
extern int kqReadAt(int fd, void *buf, size_t len, off_t offset);

// Open the document of a filter command line: the file named in argv[6],
// else standard input.  Returns the descriptor (input owns a named file),
// or -1 after an "ERROR: " line; *name names the input for messages.
extern int kqOpenDocument(int argc, char *argv[], KQ_FD *input,
                          const char **name);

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

// Install the handlers that delete the spool file (and stop a converter
// child) on SIGTERM, SIGINT and SIGHUP, and ignore SIGPIPE and SIGXFSZ so
// failing writes come back as errors instead of killing the process.
extern void kqInitSignals(void);

// Name one more temporary file for the termination handler to delete (a
// PPD copy fetched from the scheduler); null forgets it.  Call it with the
// termination signals blocked from the file's creation on.
extern void kqTrackTempPath(const char *path);

// Restore default signal dispositions and mask in a child before exec.
extern void kqResetChildSignals(void);

// Block or unblock the termination signals around a critical step.
extern void kqBlockSignals(bool block);

// Record the converter's process group so a termination signal is passed
// on to all of it (0 when there is none).
extern void kqSetChildPid(pid_t pid);

// While deferred, a termination signal is only recorded (and passed on to
// the converter's group); the code that deferred it finishes its step and
// then calls kqDieOfSignal().  Otherwise the handler deletes the spool file
// and the process dies at once.
extern void kqDeferTermination(bool defer);

// The termination signal received while deferred, or 0.
extern int kqTerminateSignal(void);

// Die of sig with its default action (after the caller's clean-up).
extern void kqDieOfSignal(int sig) __attribute__((noreturn));

#endif // !KQIO_H
