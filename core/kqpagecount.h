//
// Page accounting of the PJL filters.  The helper program kqpdfpages counts
// the document's pages (libqpdf, from the page tree's /Count) in a process
// of its own while the filter sends the job, so the count costs the printer
// no time and the filters load no PDF library; when the job is out the
// filter tells the scheduler "PAGE: total N", the pages times the copies,
// which CUPS records in its page_log, in the job's job-impressions-completed
// and against the user's page quota.  C library only.
//

#ifndef KQPAGECOUNT_H
#define KQPAGECOUNT_H

#include "kqfd.h"

#include <sys/types.h>

#include <cstddef>

// How long the filter waits for the count once the job is out, in ms.  A
// well-formed document of any size is counted from its cross-reference
// table in milliseconds; a damaged one makes libqpdf scan the whole file,
// which may take minutes, and the job is then reported uncounted rather
// than held open.
constexpr int KQ_COUNT_WAIT_MS = 5000;

//
// 'KQ_PAGE_COUNT' - A running count: the helper and the pipe of its answer.
//
// Owns both: a helper still running when the record goes out of scope is
// killed and reaped.  The helper also dies with its parent (a parent-death
// signal), so a filter killed outright leaves it running for no longer than
// the kernel takes to deliver the signal.
//
struct KQ_PAGE_COUNT
{
  pid_t pid = -1;                       // the helper, until reaped
  KQ_FD answer;                         // read end of its output pipe

  KQ_PAGE_COUNT() = default;
  ~KQ_PAGE_COUNT();
  KQ_PAGE_COUNT(const KQ_PAGE_COUNT &) = delete;
  KQ_PAGE_COUNT &operator=(const KQ_PAGE_COUNT &) = delete;
};

//
// Functions...
//

// Start counting the pages of the PDF open on doc_fd (a regular file, read
// from its start through a descriptor of the helper's own) with kqpdfpages
// from this program's folder.  0, or -1 with a reason (no "ERROR: "
// prefix): the job is then printed uncounted.
extern int kqStartPageCount(int doc_fd, KQ_PAGE_COUNT *count, char *reason,
                            size_t reasonsize);

// Wait for the count, at most KQ_COUNT_WAIT_MS: 0 with the document's pages
// in *pages, or -1 with the helper's reason (a helper that takes longer is
// killed).
extern int kqFinishPageCount(KQ_PAGE_COUNT *count, long long *pages,
                             char *reason, size_t reasonsize);

// End standard output (it becomes /dev/null): the next stage sees the end
// of the job while the filter still waits for its count.
extern void kqEndOutput(void);

// Tell the scheduler the job's impressions: "PAGE: total N" on standard
// error, pages times copies (at most INT_MAX, what the scheduler reads).
extern void kqLogPageTotal(long long pages, long long copies);

#endif // !KQPAGECOUNT_H
