//
// Helper paths: where a filter finds the programs installed beside it.
//

#include "kqhelper.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <unistd.h>

//
// 'kqHelperPath()' - A program in the running program's own folder.
//

int                                     // O - 0, or -1 with errno set
kqHelperPath(const char *name,          // I - Program name
             char       *path,          // O - Its path
             size_t     pathsize)       // I - Size of path
{
  char    self[PATH_MAX];
  ssize_t len = readlink("/proc/self/exe", self, sizeof(self) - 1);

  if (len < 0)
    return -1;

  if (len >= static_cast<ssize_t>(sizeof(self)) - 1)
  {
    errno = ENAMETOOLONG;
    return -1;
  }

  self[len] = '\0';
  if (char *slash = strrchr(self, '/'))
    *slash = '\0';

  if (snprintf(path, pathsize, "%s/%s", self, name) >= static_cast<int>(pathsize))
  {
    errno = ENAMETOOLONG;
    return -1;
  }

  return 0;
}
