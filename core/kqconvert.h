//
// The PostScript converter: runs Ghostscript's ps2pdf on a document and
// waits for it, keeping everything it says away from the scheduler.
//
// The converter runs in a process group of its own with a private
// temporary folder (its TMPDIR), which is removed with everything in it on
// every path.  Its standard output and standard error come back through a
// pipe that is drained while it runs; each line becomes a "DEBUG: " line,
// cleaned of control characters and cut to a bounded length, so nothing a
// document prints can start a line the scheduler acts on.
//

#ifndef KQCONVERT_H
#define KQCONVERT_H

#include <cstddef>

// Longest converter line passed on to the log, in bytes.
constexpr size_t KQ_CONVERTER_LINE_MAX = 200;

// How long a cancelled converter gets to stop before it is killed, in ms.
constexpr int KQ_CONVERTER_GRACE_MS = 5000;

// Asked while the converter runs: non-zero to cancel it.
typedef int (*KQ_CANCEL_CB)(void *data);

//
// 'kqExecFilter()' - Run a converter (arg[0] on the search path, argument
// vector arg) on in_fd and wait for it.
//
// Its standard output goes to out_fd when that is 0 or more, else into the
// drained log pipe with its standard error.  Returns 0 when it ended with
// status 0; -1 when no converter process could be started; 1 when it failed
// or was cancelled, with a line a person can act on in reason (its own
// first error line when it gave one).  Writes no "ERROR: " line itself.
//
extern int kqExecFilter(const char *const *arg, int in_fd, int out_fd,
                        KQ_CANCEL_CB cancelled, void *data,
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

#endif // !KQCONVERT_H
