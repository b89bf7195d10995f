//
// The PostScript converter: runs Ghostscript's ps2pdf on a document and
// waits for it, keeping everything it says away from the scheduler.
//
// The converter runs in a process group of its own, led by a small keeper
// process that ends the whole group when the caller dies (by any signal,
// SIGKILL included), with a private temporary folder (its TMPDIR) that is
// removed with everything in it on every path; a folder whose owner was
// killed outright is removed by the next conversion.  Its standard output and standard error come back through a
// pipe that is drained while it runs; each line becomes a "DEBUG: " line,
// cleaned of control characters and cut to a bounded length, so nothing a
// document prints can start a line the scheduler acts on.
//

#ifndef KQCONVERT_H
#define KQCONVERT_H

#include "kqfd.h"
#include "kqprivatedir.h"

#include <sys/types.h>

#include <cstddef>

// Longest converter line passed on to the log, in bytes.
constexpr size_t KQ_CONVERTER_LINE_MAX = 200;

// How long a cancelled converter gets to stop before it is killed, in ms.
constexpr int KQ_CONVERTER_GRACE_MS = 5000;

// Asked while the converter runs: non-zero to cancel it.
typedef int (*KQ_CANCEL_CB)(void *data);

//
// 'KQ_CONVERTER' - A converter that has been started and not yet waited
// for: the keeper that leads its process group, the pipe its output comes
// back through and its private temporary folder.  One still running when
// the record goes out of scope is killed with its whole group, waited for
// and its folder removed.
//
class KQ_CONVERTER
{
public:
  KQ_CONVERTER() = default;
  ~KQ_CONVERTER();
  KQ_CONVERTER(const KQ_CONVERTER &) = delete;
  KQ_CONVERTER &operator=(const KQ_CONVERTER &) = delete;

  bool running() const { return pid > 0; }

  pid_t          pid = 0;               // keeper, leader of the group
  KQ_FD          out;                   // its standard output and error
  KQ_FD          ended;                 // readable once the keeper ended
  KQ_PRIVATE_DIR tmpdir;                // its TMPDIR
  char           name[64] = "";         // arg[0], for messages
};

//
// 'kqStartFilter()' - Start a converter (arg[0] on the search path,
// argument vector arg) on in_fd without waiting for it.
//
// Descriptors as for kqExecFilter().  Returns 0 when it runs, -1 when no
// converter process could be started (with the reason).
//
extern int kqStartFilter(KQ_CONVERTER *conv, const char *const *arg,
                         int in_fd, int out_fd, int pass_fd, char *reason,
                         size_t reasonsize);

//
// 'kqFinishFilter()' - Drain a started converter's output and wait for its
// end; as kqExecFilter() from there on (0, or 1 with the reason).
//
extern int kqFinishFilter(KQ_CONVERTER *conv, KQ_CANCEL_CB cancelled,
                          void *data, char *reason, size_t reasonsize);

//
// 'kqStopFilter()' - End a started converter that is not wanted any more:
// its whole group is killed and waited for, its folder removed, its output
// dropped.
//
extern void kqStopFilter(KQ_CONVERTER *conv);

//
// 'kqExecFilter()' - Run a converter (arg[0] on the search path, argument
// vector arg) on in_fd and wait for it.
//
// Its standard output goes to out_fd when that is 0 or more, else into the
// drained log pipe with its standard error; pass_fd, when 0 or more, is its
// descriptor 3 (named "/dev/fd/3" on its command line).  Returns 0 when it
// ended with status 0; -1 when no converter process could be started; 1
// when it failed or was cancelled, with a line a person can act on in reason
// (its own first error line when it gave one).  Writes no "ERROR: " line
// itself.  The converter and everything it starts end with the calling
// process, even when that is killed outright.
//
extern int kqExecFilter(const char *const *arg, int in_fd, int out_fd,
                        int pass_fd, KQ_CANCEL_CB cancelled, void *data,
                        char *reason, size_t reasonsize);

//
// 'kqConvertPostScript()' - Turn the PostScript on in_fd into a PDF at
// pdf_path with ps2pdf at the given resolution.
//
// As kqExecFilter(); in addition a converter that ends well but leaves an
// empty PDF has failed.
//
extern int kqConvertPostScript(int in_fd, const char *pdf_path,
                               int resolution, KQ_CANCEL_CB cancelled,
                               void *data, char *reason, size_t reasonsize);

//
// 'kqConvertPostScriptFd()' - Turn the PostScript on in_fd into a PDF in
// the open file pdf_fd (a file without a name) with ps2pdf.
//
// As kqConvertPostScript(); the PDF starts at offset 0 of pdf_fd.
//
extern int kqConvertPostScriptFd(int in_fd, int pdf_fd, int resolution,
                                 KQ_CANCEL_CB cancelled, void *data,
                                 char *reason, size_t reasonsize);

//
// 'kqStartPostScriptFd()' - Start what kqConvertPostScriptFd() runs, and
// 'kqFinishPostScriptFd()' - wait for it (with the same result).
//
extern int kqStartPostScriptFd(KQ_CONVERTER *conv, int in_fd, int pdf_fd,
                               int resolution, char *reason,
                               size_t reasonsize);
extern int kqFinishPostScriptFd(KQ_CONVERTER *conv, int pdf_fd,
                                KQ_CANCEL_CB cancelled, void *data,
                                char *reason, size_t reasonsize);

#endif // !KQCONVERT_H
