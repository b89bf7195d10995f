//
// The printer application's bridges to the shared core: page selection,
// the PostScript converter, the page count and the monotonic clock
// (kqappcore.cpp).
//

#ifndef KQAPPCORE_H
#define KQAPPCORE_H

#include "kqlinuxprint.h"

#include <cstddef>

// Write the pages named by ranges ("1-3,5") of the PDF at in_path to out_fd;
// 0, or -1 with a reason.
extern int kqAppSelectPages(const char *in_path, const char *ranges,
                            int out_fd, char *reason, size_t reasonsize);

// Convert PostScript on in_fd into the PDF at pdf_path; 0 done, -1 no
// converter, 1 failed or cancelled (reason says why).
extern int kqAppConvertPostScript(int in_fd, const char *pdf_path,
                                  int resolution, int (*cancelled)(void *data),
                                  void *data, char *reason, size_t reasonsize);

// Seconds on the monotonic clock.
extern double kqAppNow(void);

// A page count running in a thread of its own (kqappcore.cpp).
struct KQ_APP_COUNT;

// Start counting the pages of the PDF open on fd; nullptr if it cannot be.
extern KQ_APP_COUNT *kqAppStartCount(int fd);

// The count (pages, or -1), waiting at most wait_ms; releases the count.
extern int kqAppFinishCount(KQ_APP_COUNT *count, int wait_ms);

#endif // !KQAPPCORE_H
