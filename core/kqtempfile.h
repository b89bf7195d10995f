//
// Temporary and spool files of the filters: the spool folder, a job's
// spool file and files that never have a name, so a cancelled job leaves
// nothing behind, even when it is killed outright.  C library only.
//

#ifndef KQTEMPFILE_H
#define KQTEMPFILE_H

#include <cstddef>

//
// 'KQ_TEMPFILE' - The spool file of one job.
//
// The file lives in the spool folder (kqSpoolFolder()).  createUnnamed()
// makes a file that never has a name (O_TMPFILE), so that nothing is left
// behind even when the process is killed outright; where the file system
// cannot do that, it makes a named file, "tmp_kqpdfXXXXXX", and deletes the
// name at once.  Either way the descriptor, owned by the caller, is the only
// way to the data.  There is at most one spool file per process.
//
class KQ_TEMPFILE
{
public:
  KQ_TEMPFILE() = default;
  KQ_TEMPFILE(const KQ_TEMPFILE &) = delete;
  KQ_TEMPFILE &operator=(const KQ_TEMPFILE &) = delete;

  int createUnnamed(bool tmpfile = true); // a file without a name; fd or -1
  const char *path() const;             // the name tried, if one was
  const char *name() const;             // the file as messages name it
};

//
// Functions...
//

// The temporary folder of every file and folder a program makes for a job
// (spool files, the converter's private folder, page selection's scratch
// file): TMPDIR when it is an absolute path short enough for the names made
// in it (the scheduler names its own temporary folder there), else /tmp.
extern const char *kqSpoolFolder(void);

// Open a temporary file without a name in folder: O_TMPFILE where tmpfile
// is true and the file system has it, else a file made from name (ending in
// "XXXXXX") whose name is deleted before the termination signals are let
// through again.  path receives the name tried.  Returns the descriptor, or
// -1 with errno set.
extern int kqCreateUnnamed(const char *folder, const char *name, bool tmpfile,
                           char *path, size_t pathsize);

#endif // !KQTEMPFILE_H
