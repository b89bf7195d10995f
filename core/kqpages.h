//
// Page selection and counting: writes the pages of a PDF document that a
// job's "page-ranges" value names, and nothing else, and tells how many
// pages a document has.  Built on libqpdf; the filters run both through
// their helper program kqpdfpages, and any other program that prints PDF
// may link it.
//

#ifndef KQPAGES_H
#define KQPAGES_H

#include <cstddef>

// Longest "page-ranges" text accepted (an IPP client sends a handful of
// ranges; the scheduler writes each as "lower-upper").
constexpr size_t KQ_PAGE_RANGES_MAX = 4096;

//
// 'kqSelectPages()' - Write the selected pages of a PDF to a descriptor.
//
// ranges is the IPP "page-ranges" text: comma-separated page numbers "N"
// and ranges "N-M", "N-" (to the end) and "-M" (from page 1), numbered from
// 1.  The pages come out once each, in the document's order.  An upper end
// past the last page is cut to the last page (the scheduler writes an open
// range as "N-2147483647"); a range that starts past the last page is an
// error.  The new document is made completely (in an unnamed temporary file
// in TMPDIR, or /tmp) before its first byte is written, so a bad range or a
// document that cannot be read writes nothing to out_fd.
//
// Returns 0 on success, or -1 with a message a person can act on in reason
// (no "ERROR: " prefix, no line feed).
//

extern int kqSelectPages(const char *in_path,   // I - PDF file to read
                         const char *ranges,    // I - "page-ranges" text
                         int        out_fd,     // I - Where the PDF goes
                         char       *reason,    // O - Why it failed
                         size_t     reasonsize);// I - Size of reason

//
// 'kqCountPages()' - The number of pages of a PDF, from its page tree.
//
// Reads the cross-reference data, the catalog and the root of the page tree
// and takes its /Count: the pages themselves are never visited, so a long
// document costs no more than its cross-reference table.  Returns 0 with the
// count (0 or more) in *count, or -1 with a reason (no "ERROR: " prefix, no
// line feed) when the document cannot be read or has no page count.  All
// arguments are required.
//

extern int kqCountPages(const char *in_path,    // I - PDF file to read
                        long long  *count,      // O - Pages in the document
                        char       *reason,     // O - Why it failed
                        size_t     reasonsize); // I - Size of reason

#endif // !KQPAGES_H
