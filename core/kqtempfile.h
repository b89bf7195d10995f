//
// Temporary and spool files of the filters: the spool folder, the owner of
// a job's spool file and files that never have a name.  A named spool file
// is given to the termination handler (kqsignal.h), so a cancelled job
// leaves nothing behind.  C library only.
//

#ifndef KQTEMPFILE_H
#define KQTEMPFILE_H

#include <cstddef>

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

// The folder for spool files: TMPDIR when it is an absolute path (the
// scheduler names its own temporary folder there), else /tmp.
extern const char *kqSpoolFolder(void);

// Open a temporary file without a name in folder: O_TMPFILE where tmpfile
// is true and the file system has it, else a file made from name (ending in
// "XXXXXX") whose name is deleted before the termination signals are let
// through again.  path receives the name tried.  Returns the descriptor, or
// -1 with errno set.
extern int kqCreateUnnamed(const char *folder, const char *name, bool tmpfile,
                           char *path, size_t pathsize);

#endif // !KQTEMPFILE_H
