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
  KQ_SCAN_KIND kind  = KQ_SCAN_UNSURE;
  long long    count = KQ_SCAN_NO_COUNT;// its /Count
};

// Told each kid of a node in turn, if the caller asks for them; the kids
// told so far do not count if the answer is "unsure" after all.  Returns 0
// to go on, -1 to give up (the answer is then "unsure").
typedef int (*KQ_SCAN_KID_CB)(void *data, int obj, int gen);

// Look at object obj gen, which the cross-reference table places at offset
// of the document buf[0..size); kid (if not null) is told a node's kids.
// The scanner uses no memory of its own: C library only.
extern void kqScanPageObject(const char *buf, size_t size, size_t offset,
                             int obj, int gen, KQ_SCAN_KID_CB kid, void *data,
                             KQ_SCANNED *scanned);

//
// 'KQ_SCAN_KEY' - A key of a dictionary to read a reference or integer of.
//
struct KQ_SCAN_KEY
{
  const char  *name;                    // with its slash: "/Root"
  bool        found  = false;           // the key is there
  bool        is_ref = false;           // its value is "obj gen R"
  KQ_SCAN_REF ref    = { 0, 0 };
  bool        is_int = false;           // its value is an integer
  long long   value  = 0;
};

// Read the given keys of the plain dictionary that starts at *offset (at
// its "<<"; white space and comments before it are passed over), and move
// *offset past it.  0, or -1 when the dictionary is not plain (as above) or
// names one of the keys twice.
extern int kqScanDictionary(const char *buf, size_t size, size_t *offset,
                            KQ_SCAN_KEY *keys, int nkeys);

// The same for the dictionary of object obj gen at offset (its header
// checked, and "endobj" after the dictionary).
extern int kqScanObjectDictionary(const char *buf, size_t size, size_t offset,
                                  int obj, int gen, KQ_SCAN_KEY *keys, int nkeys);

// Where the next token starts after *offset: white space and comments are
// passed over.  Returns false at the end of the document.
extern bool kqScanSkipSpace(const char *buf, size_t size, size_t *offset);

#endif // !KQPAGESSCAN_H
