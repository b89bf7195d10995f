//
// The converter's private temporary folder and the sweep of folders whose
// owner is gone.
//
// The folder's name carries its owner's pid namespace, process id and start
// time; the next folder made in the same TMPDIR removes those whose owner
// no longer runs (no process has the pid, or the one that has it started at
// another time).
//

#include "kqprivatedir.h"

#include "kqfd.h"
#include "kqtempfile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

//
// Local functions...
//

static bool kqParseDirName(const char *name, unsigned long long *ns,
                           long *pid, unsigned long long *start);
static int  kqPidNamespace(unsigned long long *ns);
static int  kqProcessStart(long pid, unsigned long long *start);
static void kqRemoveTree(int dirfd, int depth);
static void kqSweepPrivateDirs(const char *base, unsigned long long ns);

// Name of a private folder: prefix, the owner's pid namespace, pid and
// start time, then mkdtemp()'s six characters.
static const char kq_private_prefix[] = "kqps2pdf-";

//
// 'KQ_PRIVATE_DIR::create()' - Make the folder in the temporary folder.
//

int                                     // O - 0 on success, -1 on error
KQ_PRIVATE_DIR::create(bool sweep)      // I - Sweep gone owners' folders now
{
  const char *tmp = kqSpoolFolder();

  snprintf(base_, sizeof(base_), "%s", tmp);

  // Without /proc no owner can be checked: the folder is named with zeros
  // and nothing is swept.
  unsigned long long ns = 0, start = 0;

  if (kqPidNamespace(&ns) == 0 && kqProcessStart(getpid(), &start) == 0)
    ns_ = ns;
  else
    ns = start = 0;

  if (sweep)
    this->sweep();

  if (snprintf(path_, sizeof(path_), "%s/%s%llu-%ld-%llu-XXXXXX", tmp,
               kq_private_prefix, ns, static_cast<long>(getpid()), start) >=
      static_cast<int>(sizeof(path_)))
  {
    errno = ENAMETOOLONG;
    return -1;
  }

  if (!mkdtemp(path_))
    return -1;

  made_ = true;
  return 0;
}

//
// 'KQ_PRIVATE_DIR::sweep()' - Remove the folders of owners that are gone.
//

void
KQ_PRIVATE_DIR::sweep()
{
  if (ns_)
    kqSweepPrivateDirs(base_, ns_);
  ns_ = 0;
}

//
// 'KQ_PRIVATE_DIR::~KQ_PRIVATE_DIR()' - Remove the folder and its contents.
//

KQ_PRIVATE_DIR::~KQ_PRIVATE_DIR()
{
  remove();
}

//
// 'KQ_PRIVATE_DIR::remove()' - Remove the folder and its contents now.
//

void
KQ_PRIVATE_DIR::remove()
{
  if (!made_)
    return;

  made_ = false;

  // The converter usually leaves the folder empty.
  if (rmdir(path_) == 0)
    return;

  int fd = open(path_, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);

  if (fd >= 0)
    kqRemoveTree(fd, 0);                // closes fd

  rmdir(path_);
}

//
// 'kqRemoveTree()' - Delete everything inside a folder (bounded depth).
//

static void
kqRemoveTree(int dirfd,                 // I - Open folder (closed here)
             int depth)                 // I - Nesting level
{
  DIR *dir = fdopendir(dirfd);

  if (!dir)
  {
    close(dirfd);
    return;
  }

  struct dirent *entry;

  while ((entry = readdir(dir)) != nullptr)
  {
    if (!strcmp(entry->d_name, ".") || !strcmp(entry->d_name, ".."))
      continue;

    if (unlinkat(dirfd, entry->d_name, 0) == 0)
      continue;

    if ((errno == EISDIR || errno == EPERM) && depth < 8)
    {
      int sub = openat(dirfd, entry->d_name,
                       O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
      if (sub >= 0)
        kqRemoveTree(sub, depth + 1);
      unlinkat(dirfd, entry->d_name, AT_REMOVEDIR);
    }
  }

  closedir(dir);
}

//
// 'kqSweepPrivateDirs()' - Remove private folders whose owner is gone.
//
// Only folders of this naming, owned by this user, made in this pid
// namespace, are looked at.  The owner is gone when no process has its
// pid, or the process that has it started at another time (the pid was
// reused); when that cannot be told, the folder stays.
//

static void
kqSweepPrivateDirs(const char         *base, // I - Folder the private ones are in
                   unsigned long long ns)   // I - This process's pid namespace
{
  int dirfd = open(base, O_RDONLY | O_DIRECTORY | O_CLOEXEC);

  if (dirfd < 0)
    return;

  DIR *dir = fdopendir(dirfd);

  if (!dir)
  {
    close(dirfd);
    return;
  }

  struct dirent *entry;

  while ((entry = readdir(dir)) != nullptr)
  {
    unsigned long long dir_ns, start, now;
    long               pid;
    struct stat        st;

    if (!kqParseDirName(entry->d_name, &dir_ns, &pid, &start) || dir_ns != ns)
      continue;

    if (fstatat(dirfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) ||
        !S_ISDIR(st.st_mode) || st.st_uid != geteuid())
      continue;

    if (kqProcessStart(pid, &now) == 0 ? now == start : errno != ENOENT)
      continue;                         // alive, or cannot tell

    int sub = openat(dirfd, entry->d_name,
                     O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);

    if (sub >= 0)
      kqRemoveTree(sub, 0);             // closes sub
    unlinkat(dirfd, entry->d_name, AT_REMOVEDIR);
  }

  closedir(dir);
}

//
// 'kqParseDirName()' - Read namespace, pid and start time from a name.
//
// The name must be exactly prefix, three decimal numbers separated by
// '-', then '-' and six letters or digits.
//

static bool                             // O - true for a private folder name
kqParseDirName(const char         *name,  // I - Folder name
               unsigned long long *ns,    // O - Owner's pid namespace
               long               *pid,   // O - Owner's pid
               unsigned long long *start) // O - Owner's start time
{
  unsigned long long value[3];
  const char         *p = name;

  if (strncmp(p, kq_private_prefix, sizeof(kq_private_prefix) - 1))
    return false;
  p += sizeof(kq_private_prefix) - 1;

  for (unsigned long long &v : value)
  {
    if (*p < '0' || *p > '9')
      return false;
    for (v = 0; *p >= '0' && *p <= '9'; p ++)
    {
      if (v > (ULLONG_MAX - 9) / 10)
        return false;
      v = v * 10 + static_cast<unsigned>(*p - '0');
    }
    if (*p++ != '-')
      return false;
  }

  for (int i = 0; i < 6; i ++, p ++)
    if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'z') ||
          (*p >= 'A' && *p <= 'Z')))
      return false;

  if (*p || value[1] == 0 || value[1] > LONG_MAX)
    return false;

  *ns    = value[0];
  *pid   = static_cast<long>(value[1]);
  *start = value[2];
  return true;
}

//
// 'kqPidNamespace()' - The inode number of this process's pid namespace.
//

static int                              // O - 0, or -1 with errno set
kqPidNamespace(unsigned long long *ns)  // O - Namespace inode number
{
  struct stat st;

  if (stat("/proc/self/ns/pid", &st))
    return -1;

  *ns = static_cast<unsigned long long>(st.st_ino);
  return 0;
}

//
// 'kqProcessStart()' - When a process started, in clock ticks since boot.
//
// Field 22 of /proc/PID/stat; the fields are counted after the command
// name's closing parenthesis, since the name itself may hold spaces.
//

static int                              // O - 0, or -1 with errno (ENOENT: none)
kqProcessStart(long               pid,  // I - Process id
               unsigned long long *start) // O - Start time
{
  char  path[64], text[1024];

  snprintf(path, sizeof(path), "/proc/%ld/stat", pid);

  KQ_FD   fd(open(path, O_RDONLY | O_CLOEXEC));
  ssize_t len;

  if (!fd.valid())
    return -1;

  while ((len = read(fd.get(), text, sizeof(text) - 1)) < 0 && errno == EINTR)
    ;
  if (len <= 0)
  {
    errno = len < 0 ? errno : EIO;
    return -1;
  }
  text[len] = '\0';

  const char *p = strrchr(text, ')');

  // After the name: state (field 3) ... start time (field 22).
  for (int field = 2; p && field < 22; field ++)
    p = strchr(p + 1, ' ');

  if (!p || sscanf(p + 1, "%llu", start) != 1)
  {
    errno = EIO;
    return -1;
  }

  return 0;
}
