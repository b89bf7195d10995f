//
// Descriptors of the filters: the owner, whole writes, exact reads and the
// opening of the document named on the filter's command line.
//

#include "kqfd.h"
#include "kqlog.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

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
// 'kqInputIsEmpty()' - Whether the document holds no data at all.
//
// For a pipe or socket, poll() returns once data is there or the writer has
// ended; no bytes waiting then means the end came first.
//

int                                     // O - 1 when empty, else 0
kqInputIsEmpty(int fd)                  // I - Document descriptor
{
  struct stat st;

  if (fstat(fd, &st))
    return 0;

  if (S_ISREG(st.st_mode))
  {
    off_t pos = lseek(fd, 0, SEEK_CUR);

    return pos >= 0 && pos >= st.st_size;
  }

  if (!S_ISFIFO(st.st_mode) && !S_ISSOCK(st.st_mode))
    return 0;

  struct pollfd pfd = { fd, POLLIN, 0 };

  if (poll(&pfd, 1, -1) != 1)
    return 0;                           // a signal: the caller looks

  int waiting = 0;

  return ioctl(fd, FIONREAD, &waiting) == 0 && waiting == 0;
}
