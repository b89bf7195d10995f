//
// The converter's private temporary folder: made under TMPDIR with its
// owner's pid namespace, pid and start time in its name, removed with
// everything in it when its owner goes out of scope; a folder whose owner
// was killed outright is removed by the next one made in the same TMPDIR.
//

#ifndef KQPRIVATEDIR_H
#define KQPRIVATEDIR_H

#include <climits>

//
// 'KQ_PRIVATE_DIR' - Owns the converter's temporary folder and removes it,
// with everything in it, when it goes out of scope.
//
class KQ_PRIVATE_DIR
{
public:
  KQ_PRIVATE_DIR() = default;
  ~KQ_PRIVATE_DIR();
  KQ_PRIVATE_DIR(const KQ_PRIVATE_DIR &) = delete;
  KQ_PRIVATE_DIR &operator=(const KQ_PRIVATE_DIR &) = delete;

  // Make the folder; 0, or -1 with errno set.  The folders of owners that
  // are gone are swept first, or, with sweep false, by sweep() later (off
  // the path of a converter that must start at once).
  int create(bool sweep = true);
  void sweep();
  void remove();                        // remove it now (as when destroyed)
  const char *path() const { return path_; }
  const char *base() const { return base_; }

private:
  char path_[PATH_MAX] = "";
  char base_[PATH_MAX] = "";
  bool made_           = false;
  unsigned long long ns_ = 0;           // pid namespace; 0: no sweep
};

#endif // !KQPRIVATEDIR_H
