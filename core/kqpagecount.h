//
// Page accounting of the PJL filters.  The count is the leaves of the
// document's page tree, whatever its /Count entries claim.  A plain
// document (kqpagesplain.h) is counted in the filter's own process, in
// microseconds; any other by the helper program kqpdfpages (libqpdf) in a
// process of its own while the filter sends the job, so the count costs the
// printer no time and the filters load no PDF library.  When the job is out
// the filter tells the scheduler "PAGE: total N", the pages times the
// copies, which CUPS records in its page_log, in the job's
// job-impressions-completed and against the user's page quota.  C library
// only.
//

#ifndef KQPAGECOUNT_H
#define KQPAGECOUNT_H

#include "kqfd.h"

#include <sys/types.h>

#include <cstddef>

// How long the filter waits for the count once the job is out, in ms.  A
// well-formed document of a hundred thousand pages is counted in a fraction
// of a second; a damaged one makes libqpdf scan the whole file, which may
// take minutes, and the job is then reported uncounted rather than held
// open.
constexpr int KQ_COUNT_WAIT_MS = 5000;

// Exit status of the counting helper when it refuses the document's page
// tree (a loop, too deep, too slow to count): the filter then warns, where
// a document the helper cannot read at all is only noted in a DEBUG line.
constexpr int KQ_COUNT_REFUSED = 3;

//
// 'KQ_PAGE_COUNT' - A count: one to make here, or one running in the
// helper, with the pipe of its answer.
//
// Owns both: a helper still running when the record goes out of scope is
// killed and reaped.  The helper also dies with its parent (a parent-death
// signal), so a filter killed outright leaves it running for no longer than
// the kernel takes to deliver the signal.
//
struct KQ_PAGE_COUNT
{
  pid_t     pid        = -1;            // the helper, until reaped
  KQ_FD     answer;                     // read end of its output pipe
  int       plain_fd   = -1;            // a plain document, to count here
  bool      refused    = false;         // the helper refused the tree
  bool      miscounted = false;         // the page tree's /Count is wrong:
  long long claimed    = -1;            // what it says (-1: it has none)

  KQ_PAGE_COUNT() = default;
  ~KQ_PAGE_COUNT();
  KQ_PAGE_COUNT(const KQ_PAGE_COUNT &) = delete;
  KQ_PAGE_COUNT &operator=(const KQ_PAGE_COUNT &) = delete;
};

//
// Functions...
//

// Count the pages of the PDF open on doc_fd (a regular file, read from its
// start, open until the count is finished): a plain document in this
// process once the job is out, any other with kqpdfpages from this
// program's folder (through a descriptor of the helper's own) beside the
// send.  0, or -1 with a reason (no "ERROR: "
// prefix): the job is then printed uncounted.
extern int kqStartPageCount(int doc_fd, KQ_PAGE_COUNT *count, char *reason,
                            size_t reasonsize);

// Wait for the count, at most KQ_COUNT_WAIT_MS: 0 with the document's pages
// in *pages (and count->miscounted set when the page tree claims another
// number), or -1 with the helper's reason (a helper that takes longer is
// killed; count->refused is then set, as for a tree the helper refused).
extern int kqFinishPageCount(KQ_PAGE_COUNT *count, long long *pages,
                             char *reason, size_t reasonsize);

// End standard output (it becomes /dev/null): the next stage sees the end
// of the job while the filter still waits for its count.
extern void kqEndOutput(void);

// Tell the scheduler the job's impressions: "PAGE: total N" on standard
// error, pages times copies (at most INT_MAX, what the scheduler reads).
extern void kqLogPageTotal(long long pages, long long copies);

#endif // !KQPAGECOUNT_H
