//
// Page selection and counting: writes the pages of a PDF document that a
// job's "page-ranges" value names, and nothing else, and tells how many
// pages a document has.  Built on libqpdf; the filters run both through
// their helper program kqpdfpages, and any other program that prints PDF
// may link it.
//
// Both walk the document's page tree themselves, one node at a time with a
// stack of their own (libqpdf's own walk recurses once per level, and a
// hostile tree thousands of levels deep would overflow the stack): a page
// is a leaf of the tree, what a renderer prints, whatever the tree's /Count
// entries claim.  A tree deeper than KQ_PAGE_TREE_DEPTH_MAX levels, or one
// that reaches a node twice (a loop, or a node shared by two parents), is
// refused, as is a walk still busy at its time bound.
//

#ifndef KQPAGES_H
#define KQPAGES_H

#include "kqpagecount.h"

#include <cstddef>

// Longest "page-ranges" text accepted (an IPP client sends a handful of
// ranges; the scheduler writes each as "lower-upper").
constexpr size_t KQ_PAGE_RANGES_MAX = 4096;

// Deepest page tree accepted.  A balanced tree of a million pages is a few
// levels deep; even producers that add a level for every appended page stay
// far below this.
constexpr int KQ_PAGE_TREE_DEPTH_MAX = 4096;

// How long a count or a selection may take, in ms: the same bound as the
// PJL filters' wait for a count once the job is out.
constexpr int KQ_PAGES_WAIT_MS = KQ_COUNT_WAIT_MS;

//
// 'KQ_PAGE_TALLY' - What a count found.
//
struct KQ_PAGE_TALLY
{
  long long pages   = 0;                // leaves of the page tree
  long long claimed = -1;               // the root's /Count, -1 if none
};

//
// 'kqSelectPages()' - Write the selected pages of a PDF to a descriptor.
//
// ranges is the IPP "page-ranges" text: comma-separated page numbers "N"
// and ranges "N-M", "N-" (to the end) and "-M" (from page 1), numbered from
// 1.  The pages come out once each, in the document's order, under one page
// tree node whose /Count is theirs.  An upper end past the last page is cut
// to the last page (the scheduler writes an open range as "N-2147483647");
// a range that starts past the last page is an error.  The new document is
// made completely (in an unnamed temporary file in TMPDIR, or /tmp) before
// its first byte is written, so a bad range or a document that cannot be
// read writes nothing to out_fd.  Takes at most KQ_PAGES_WAIT_MS to make.
//
// Returns 0 on success, or -1 with a message a person can act on in reason
// (no "ERROR: " prefix, no line feed).
//

extern int kqSelectPages(const char *in_path,   // I - PDF file to read
                         const char *ranges,    // I - "page-ranges" text
                         int        out_fd,     // I - Where the PDF goes
                         char       *reason,    // O - Why it failed
                         size_t     reasonsize);// I - Size of reason

// The same with a bound of wait_ms, and ready (if not null) called once the
// new document is complete, just before its first byte goes to out_fd.
extern int kqSelectPagesWithin(const char *in_path, const char *ranges,
                               int out_fd, int wait_ms, void (*ready)(void),
                               char *reason, size_t reasonsize);

//
// 'kqCountPages()' - The number of pages of a PDF: the page tree's leaves.
//
// Returns 0 with the count (0 or more) in *count; -1 with a reason (no
// "ERROR: " prefix, no line feed) when the document cannot be read or has
// no page tree; -2 with a reason when its tree is refused (see above) or
// takes longer than KQ_PAGES_WAIT_MS to count.  The count is then unknown,
// never a lower number.  All arguments are required.  The file is read into
// private memory first, so one cut short meanwhile cannot end the process
// (a mapped file raises SIGBUS): for the printer application.
//

extern int kqCountPages(const char *in_path,    // I - PDF file to read
                        long long  *count,      // O - Pages in the document
                        char       *reason,     // O - Why it failed
                        size_t     reasonsize); // I - Size of reason

// The same with a bound of wait_ms, and the root's claimed /Count beside
// the real one, reading the file through a memory map of it (a file cut
// short meanwhile raises SIGBUS: for a process that handles it).
extern int kqTallyPages(const char *in_path, int wait_ms, KQ_PAGE_TALLY *tally,
                        char *reason, size_t reasonsize);

#endif // !KQPAGES_H
