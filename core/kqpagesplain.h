//
// Page counting of plain documents, in the caller's own process and with
// the C library only (see kqpagesplain.cpp).
//

#ifndef KQPAGESPLAIN_H
#define KQPAGESPLAIN_H

// Count the pages (the page tree's leaves) of the PDF open on fd, a regular
// file, if it is plain: 1 with the count and the root's /Count (-1 if it
// has none), or 0 when the document is not plain, or cannot be read, and
// libqpdf must count it; -1 when the count took longer than
// KQ_PAGES_WAIT_MS (it is then unknown).  Never a guess: a page tree this
// cannot read to the end is not plain.
extern int kqCountPlainPages(int fd, long long *pages, long long *claimed);

// Whether the PDF open on fd has a plain cross-reference table (one classic
// table, a trailer that names the catalog and no other table): a quick
// look at its end and its table's subsection headers, before the job is
// sent.  1 if so (its page tree may still turn out not plain), else 0.
extern int kqCheckPlainPages(int fd);

#endif // !KQPAGESPLAIN_H
