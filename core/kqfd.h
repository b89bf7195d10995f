//
// Descriptors of the filters: the owner that closes one on every path,
// whole writes and exact reads that finish short transfers and retry
// EINTR, and the opening of a filter's document.  C library only.
//

#ifndef KQFD_H
#define KQFD_H

#include <sys/types.h>

#include <cstddef>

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
  int release()                         // give the descriptor up unclosed
  {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

private:
  int fd_;
};

//
// Functions...
//

// Write all of len bytes; 0 on success, -1 with errno set on failure.
extern int kqWriteAll(int fd, const void *buf, size_t len);

// Read exactly len bytes at offset (pread, EINTR retried); 0, or -1 with
// errno set (EIO when the file ends first).
extern int kqReadAt(int fd, void *buf, size_t len, off_t offset);

// Open the document of a filter command line: the file named in argv[6],
// else standard input.  Returns the descriptor (input owns a named file),
// or -1 after an "ERROR: " line; *name names the input for messages.
extern int kqOpenDocument(int argc, char *argv[], KQ_FD *input,
                          const char **name);

// Whether a document's descriptor holds no data at all: a regular file with
// nothing past its offset, or a pipe or socket whose writer closed it
// without writing.  Waits until data arrives or the writer ends (or a
// signal comes); reads nothing.  1 when empty, 0 otherwise or when unknown.
extern int kqInputIsEmpty(int fd);

#endif // !KQFD_H
