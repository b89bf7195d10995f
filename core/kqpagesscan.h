//
// A quick look at one object of a PDF's page tree, straight from the bytes
// of the document: is it a page (a dictionary without /Kids), a node (a
// dictionary whose /Kids is an array of references, read out) or something
// to leave to libqpdf?  Counting a hundred thousand pages this way takes a
// few milliseconds, where libqpdf builds and keeps a full object for each.
//
// The answer is "page" or "node" only when the object is plain: its header
// names the expected object, it is one dictionary followed by "endobj",
// no name in it has a #-escape, and /Kids appears at most once, as a key of
// the dictionary itself.  Anything else (a stream, a reference where the
// array would be, a name that could decode to /Kids, a string that does not
// end) is "unsure", and the caller asks libqpdf, so a forged object cannot
// read one way here and another way to a renderer.
//

#ifndef KQPAGESSCAN_H
#define KQPAGESSCAN_H

#include <cstddef>
#include <vector>

enum KQ_SCAN_KIND
{
  KQ_SCAN_UNSURE,                       // ask libqpdf
  KQ_SCAN_PAGE,                         // a dictionary without /Kids
  KQ_SCAN_NODE                          // a dictionary with /Kids [refs]
};

// No /Count in the dictionary, or one that is not a plain integer.
constexpr long long KQ_SCAN_NO_COUNT    = -1;
constexpr long long KQ_SCAN_ODD_COUNT   = -2;

//
// 'KQ_SCAN_REF' - A reference "obj gen R".
//
struct KQ_SCAN_REF
{
  int obj;
  int gen;
};

//
// 'KQ_SCANNED' - What the look found.
//
struct KQ_SCANNED
{
  KQ_SCAN_KIND             kind  = KQ_SCAN_UNSURE;
  long long                count = KQ_SCAN_NO_COUNT;// its /Count
  std::vector<KQ_SCAN_REF> kids;        // a node's /Kids, if asked for
};

// Look at object obj gen, which the cross-reference table places at offset
// of the document buf[0..size); with want_kids a node's kids are read out.
extern void kqScanPageObject(const char *buf, size_t size, size_t offset,
                             int obj, int gen, bool want_kids,
                             KQ_SCANNED *scanned);

#endif // !KQPAGESSCAN_H
