//
// Temporary and spool files: the spool folder, the spool file and files
// without a name.
//

#include "kqtempfile.h"
#include "kqsignal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

//
// Local globals...
//

// Name of the spool file in the spool folder; mkstemp() fills in the X.
static const char kq_tmp_template[] = "tmp_kqpdfXXXXXX";

// The name a spool file was made under before it was deleted (the name
// tried, when making it failed).
static char kq_tmp_path[1024] = "/tmp/tmp_kqpdfXXXXXX";

// How messages name a spool file that has no name.
static char kq_tmp_label[1100] = "the spool file in /tmp";

//
// Local functions...
//

static void kqMakePath(char *path, size_t pathsize, const char *folder,
                       const char *name);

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
  const char *folder = kqSpoolFolder();

  snprintf(kq_tmp_label, sizeof(kq_tmp_label), "the spool file in %s", folder);

  return kqCreateUnnamed(folder, kq_tmp_template, tmpfile, kq_tmp_path,
                         sizeof(kq_tmp_path));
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

const char *                            // O - The folder's words
KQ_TEMPFILE::name() const
{
  return kq_tmp_label;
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
