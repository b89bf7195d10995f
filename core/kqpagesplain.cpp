//
// Page counting of plain documents, in the filter's own process: one
// cross-reference table (read here), plain page tree objects (read with
// kqScanPageObject()), no node met twice.  Such a document is counted in
// microseconds with no PDF library and no other process; whatever is not
// plain (a cross-reference stream, an incremental update, an object in an
// object stream, a reference to no object, a loop, an object the scanner is
// unsure of) is left to libqpdf (kqpdfpages).  C library only.
//

#include "kqpagesplain.h"

#include "kqpages.h"
#include "kqpagesscan.h"

#include <climits>
#include <csetjmp>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>

//
// Local types...
//

// The cross-reference table, by object number.
struct KQ_XREF_TABLE
{
  long long *offsets = nullptr;         // -1: not in use
  int       *gens    = nullptr;
  char      *seen    = nullptr;         // nodes met on the walk
  size_t    size     = 0;               // object numbers 0 to size - 1

  ~KQ_XREF_TABLE()
  {
    free(offsets);
    free(gens);
    free(seen);
  }
};

// A node on the walk's stack: its kids, and the next one to visit.
struct KQ_COUNT_FRAME
{
  KQ_SCAN_REF *kids  = nullptr;
  size_t      count  = 0;
  size_t      space  = 0;
  size_t      index  = 0;
};

// Where a count goes.
struct KQ_PLAIN_COUNT
{
  long long *pages;
  long long *claimed;
};

//
// Local globals...
//

// Where a SIGBUS during the count returns to (a document cut short under
// its memory map).
static sigjmp_buf            kq_plain_jump;
static volatile sig_atomic_t kq_plain_counting = 0;

//
// Local functions...
//

static int  kqAddKid(void *data, int obj, int gen);
static int  kqCheckMapped(const char *buf, size_t size, void *data);
static int  kqCountMapped(const char *buf, size_t size, void *data);
static int  kqReadMapped(int fd, int (*fn)(const char *, size_t, void *),
                         void *data);
static int  kqCountPlain(const char *buf, size_t size, long long *pages,
                         long long *claimed);
static bool kqLookUp(const KQ_XREF_TABLE &xref, int obj, int gen, size_t *offset);
static void kqPlainBus(int sig);
static bool kqPlainTimeIsUp(const struct timespec *start);
static int  kqReadXref(const char *buf, size_t size, KQ_XREF_TABLE *xref,
                       size_t *trailer);
static int  kqReadTrailer(const char *buf, size_t size, size_t at,
                          KQ_SCAN_REF *root);

//
// 'kqCheckPlainPages()' - Whether the cross-reference table is plain.
//

int                                     // O - 1 if plain, else 0
kqCheckPlainPages(int fd)               // I - The document (a regular file)
{
  return kqReadMapped(fd, kqCheckMapped, nullptr);
}

//
// 'kqCountPlainPages()' - Count the pages of a plain document.
//

int                                     // O - 1 counted, 0 not plain, -1 slow
kqCountPlainPages(int       fd,         // I - The document (a regular file)
                  long long *pages,     // O - Leaves of the page tree
                  long long *claimed)   // O - The root's /Count, -1 if none
{
  KQ_PLAIN_COUNT count = { pages, claimed };

  return kqReadMapped(fd, kqCountMapped, &count);
}

//
// 'kqCheckMapped()' - Whether a mapped document's table is plain.
//

static int                              // O - 1 if plain, else 0
kqCheckMapped(const char *buf,          // I - The document
              size_t     size,          // I - Its size
              void       *data)         // I - Unused
{
  size_t      at;
  KQ_SCAN_REF root;

  (void)data;
  return !kqReadXref(buf, size, nullptr, &at) && !kqReadTrailer(buf, size, at, &root);
}

//
// 'kqCountMapped()' - Count the pages of a mapped document.
//

static int                              // O - 1, 0 or -1 (too slow)
kqCountMapped(const char *buf,          // I - The document
              size_t     size,          // I - Its size
              void       *data)         // I - The KQ_PLAIN_COUNT
{
  KQ_PLAIN_COUNT *count = static_cast<KQ_PLAIN_COUNT *>(data);

  return kqCountPlain(buf, size, count->pages, count->claimed);
}

//
// 'kqReadMapped()' - Map a document and read it with fn.
//
// A file cut short while it is read (a job file rewritten under the filter)
// makes a read past its new end a SIGBUS: the reading then gives up (0),
// and libqpdf is asked instead.
//

static int                              // O - What fn says, 0 if unread
kqReadMapped(int  fd,                   // I - The document (a regular file)
             int  (*fn)(const char *, size_t, void *),// I - The reader
             void *data)                // I - For fn
{
  struct stat info;

  if (fstat(fd, &info) || !S_ISREG(info.st_mode) || info.st_size <= 0)
    return 0;

  size_t size = static_cast<size_t>(info.st_size);
  void   *map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);

  if (map == MAP_FAILED)
    return 0;

  struct sigaction action, saved;
  volatile int     result = 0;

  memset(&action, 0, sizeof(action));
  action.sa_handler = kqPlainBus;
  sigemptyset(&action.sa_mask);
  sigaction(SIGBUS, &action, &saved);

  if (sigsetjmp(kq_plain_jump, 1) == 0)
  {
    kq_plain_counting = 1;
    result = (*fn)(static_cast<const char *>(map), size, data);
  }
  kq_plain_counting = 0;

  sigaction(SIGBUS, &saved, nullptr);
  munmap(map, size);
  return result;
}

//
// 'kqAddKid()' - Keep a kid the scanner read out, on the frame's list.
//

static int                              // O - 0, or -1 out of memory
kqAddKid(void *data,                    // I - The frame
         int  obj,                      // I - Object number
         int  gen)                      // I - Generation
{
  KQ_COUNT_FRAME *frame = static_cast<KQ_COUNT_FRAME *>(data);

  if (frame->count == frame->space)
  {
    size_t      space = frame->space ? frame->space * 2 : 16;
    KQ_SCAN_REF *kids = static_cast<KQ_SCAN_REF *>(
        realloc(frame->kids, space * sizeof(KQ_SCAN_REF)));

    if (!kids)
      return -1;
    frame->kids  = kids;
    frame->space = space;
  }

  frame->kids[frame->count ++] = { obj, gen };
  return 0;
}

//
// 'kqCountPlain()' - Count the pages of a plain document.
//
// Returns 1 with the count, 0 when the document is not plain, or -1 when
// the walk took longer than KQ_PAGES_WAIT_MS.
//

static int                              // O - 1, 0 or -1 (too slow)
kqCountPlain(const char *buf,           // I - The document
             size_t     size,           // I - Its size
             long long  *pages,         // O - Leaves of the page tree
             long long  *claimed)       // O - The root's /Count
{
  KQ_XREF_TABLE xref;
  KQ_SCAN_REF   cat;
  size_t        at;

  if (kqReadXref(buf, size, &xref, &at) || kqReadTrailer(buf, size, at, &cat))
    return 0;

  KQ_SCAN_KEY catalog[1];
  size_t      offset;

  catalog[0].name = "/Pages";
  if (!kqLookUp(xref, cat.obj, cat.gen, &offset) ||
      kqScanObjectDictionary(buf, size, offset, cat.obj, cat.gen, catalog, 1) ||
      !catalog[0].is_ref)
    return 0;

  // The walk: a stack of frames, each node met once.
  KQ_COUNT_FRAME *stack = static_cast<KQ_COUNT_FRAME *>(
      calloc(KQ_PAGE_TREE_DEPTH_MAX, sizeof(KQ_COUNT_FRAME)));
  int            depth  = 0;
  int            result = 0;
  unsigned       steps  = 0;
  struct timespec start;
  long long      found  = 0;
  KQ_SCAN_REF    root   = catalog[0].ref;
  KQ_SCANNED     scanned;

  if (!stack)
    return 0;

  clock_gettime(CLOCK_MONOTONIC, &start);

  if (!kqLookUp(xref, root.obj, root.gen, &offset))
    goto done;
  kqScanPageObject(buf, size, offset, root.obj, root.gen, kqAddKid, stack, &scanned);
  if (scanned.kind == KQ_SCAN_UNSURE || scanned.count == KQ_SCAN_ODD_COUNT)
    goto done;
  *claimed                     = scanned.count;
  xref.seen[root.obj] = 1;
  depth                        = 1;

  while (depth > 0)
  {
    // A document of a few GiB can list one page a billion times: the walk
    // keeps the filters' time bound.
    if ((++ steps & 4095) == 0 && kqPlainTimeIsUp(&start))
    {
      result = -1;
      goto done;
    }

    KQ_COUNT_FRAME &top = stack[depth - 1];

    if (top.index >= top.count)
    {
      free(top.kids);
      top = KQ_COUNT_FRAME();
      depth --;
      continue;
    }

    KQ_SCAN_REF kid = top.kids[top.index ++];

    if (!kqLookUp(xref, kid.obj, kid.gen, &offset) || xref.seen[kid.obj])
      goto done;

    if (depth >= KQ_PAGE_TREE_DEPTH_MAX)
      goto done;

    KQ_COUNT_FRAME &next = stack[depth];

    kqScanPageObject(buf, size, offset, kid.obj, kid.gen, kqAddKid, &next, &scanned);

    if (scanned.kind == KQ_SCAN_PAGE)
    {
      free(next.kids);
      next = KQ_COUNT_FRAME();
      found ++;
    }
    else if (scanned.kind == KQ_SCAN_NODE)
    {
      xref.seen[kid.obj] = 1;
      depth ++;
    }
    else
      goto done;
  }

  *pages = found;
  result = 1;

  done:

  for (int i = 0; i < KQ_PAGE_TREE_DEPTH_MAX; i ++)
    free(stack[i].kids);
  free(stack);
  return result;
}

//
// 'kqLookUp()' - Where an object in use starts.
//

static bool                             // O - true with *offset set
kqLookUp(const KQ_XREF_TABLE &xref,     // I - The table
         int                 obj,       // I - Object number
         int                 gen,       // I - Generation
         size_t              *offset)   // O - Its offset
{
  if (obj <= 0 || static_cast<size_t>(obj) >= xref.size || xref.offsets[obj] < 0 ||
      xref.gens[obj] != gen)
    return false;

  *offset = static_cast<size_t>(xref.offsets[obj]);
  return true;
}

//
// 'kqPlainTimeIsUp()' - Whether the walk has taken KQ_PAGES_WAIT_MS.
//

static bool                             // O - true once it has
kqPlainTimeIsUp(const struct timespec *start)// I - When the walk began
{
  struct timespec now;

  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - start->tv_sec) * 1000LL +
         (now.tv_nsec - start->tv_nsec) / 1000000 >= KQ_PAGES_WAIT_MS;
}

//
// 'kqReadTrailer()' - The catalog the trailer names, if it names no other
// table.
//

static int                              // O - 0, or -1 if not plain
kqReadTrailer(const char  *buf,         // I - The document
              size_t      size,         // I - Its size
              size_t      at,           // I - Where the trailer's << is
              KQ_SCAN_REF *root)        // O - The catalog
{
  KQ_SCAN_KEY trailer[3];

  trailer[0].name = "/Root";
  trailer[1].name = "/Prev";
  trailer[2].name = "/XRefStm";
  if (kqScanDictionary(buf, size, &at, trailer, 3) || !trailer[0].is_ref ||
      trailer[1].found || trailer[2].found)
    return -1;

  *root = trailer[0].ref;
  return 0;
}

//
// 'kqPlainBus()' - A read past the end of a shrunk document.
//

static void
kqPlainBus(int sig)                     // I - SIGBUS
{
  if (kq_plain_counting)
    siglongjmp(kq_plain_jump, 1);

  signal(sig, SIG_DFL);
  raise(sig);
}

//
// 'kqReadXref()' - Read the one cross-reference table of a plain document.
//
// The table is the one "startxref" names in the document's last kilobyte,
// a classic table of exact 20-byte entries, every object once.  0 with the
// table and the position of the trailer's dictionary, or -1.
//

static int                              // O - 0, or -1 if not plain
kqReadXref(const char    *buf,          // I - The document
           size_t        size,          // I - Its size
           KQ_XREF_TABLE *table,        // O - The table, or nullptr to skim
           size_t        *trailer)      // O - Where the trailer's << is
{
  static const char startxref[] = "startxref";
  size_t            from = size > 1024 ? size - 1024 : 0;
  const char        *mark = nullptr;

  for (const char *p = buf + from;
       (p = static_cast<const char *>(memmem(p, static_cast<size_t>(buf + size - p),
                                             startxref, sizeof(startxref) - 1)));
       p ++)
    mark = p;

  if (!mark)
    return -1;

  size_t at = static_cast<size_t>(mark - buf) + sizeof(startxref) - 1;

  if (!kqScanSkipSpace(buf, size, &at))
    return -1;

  size_t pos = 0;

  for (; at < size && buf[at] >= '0' && buf[at] <= '9'; at ++)
  {
    pos = pos * 10 + static_cast<size_t>(buf[at] - '0');
    if (pos >= size)
      return -1;
  }

  if (pos + 4 > size || memcmp(buf + pos, "xref", 4))
    return -1;
  at = pos + 4;

  for (;;)
  {
    if (!kqScanSkipSpace(buf, size, &at))
      return -1;

    if (size - at >= 7 && !memcmp(buf + at, "trailer", 7))
    {
      *trailer = at + 7;
      return 0;
    }

    // "first count" and its entries.
    size_t first = 0, count = 0;

    for (; at < size && buf[at] >= '0' && buf[at] <= '9'; at ++)
      if ((first = first * 10 + static_cast<size_t>(buf[at] - '0')) > 100000000)
        return -1;
    if (at >= size || buf[at] != ' ')
      return -1;
    for (at ++; at < size && buf[at] >= '0' && buf[at] <= '9'; at ++)
      if ((count = count * 10 + static_cast<size_t>(buf[at] - '0')) > 100000000)
        return -1;
    if (at + 1 >= size || (buf[at] != '\r' && buf[at] != '\n' && buf[at] != ' '))
      return -1;
    at += buf[at] == '\r' && buf[at + 1] == '\n' ? 2 : 1;
    if (count > (size - at) / 20 || first + count > 100000000)
      return -1;

    if (!table)
    {
      at += count * 20;                 // skimming: the entries later
      continue;
    }

    KQ_XREF_TABLE &xref = *table;

    if (first + count > xref.size)
    {
      size_t    grown   = first + count;
      long long *offs   = static_cast<long long *>(realloc(xref.offsets,
                                                           grown * sizeof(long long)));
      if (offs)
        xref.offsets = offs;
      int       *gens   = static_cast<int *>(realloc(xref.gens, grown * sizeof(int)));
      if (gens)
        xref.gens = gens;
      char      *seen   = static_cast<char *>(realloc(xref.seen, grown));
      if (seen)
        xref.seen = seen;
      if (!offs || !gens || !seen)
        return -1;
      for (size_t i = xref.size; i < grown; i ++)
      {
        xref.offsets[i] = -2;           // no entry yet
        xref.gens[i]    = -1;
        xref.seen[i]    = 0;
      }
      xref.size = grown;
    }

    for (size_t i = 0; i < count; i ++, at += 20)
    {
      const char *e = buf + at;
      long long  off = 0;
      int        gen = 0;

      for (int k = 0; k < 10; k ++)
      {
        if (e[k] < '0' || e[k] > '9')
          return -1;
        off = off * 10 + (e[k] - '0');
      }
      for (int k = 11; k < 16; k ++)
      {
        if (e[k] < '0' || e[k] > '9')
          return -1;
        gen = gen * 10 + (e[k] - '0');
      }
      if (e[10] != ' ' || e[16] != ' ' || (e[17] != 'n' && e[17] != 'f') ||
          !((e[18] == '\r' && e[19] == '\n') || (e[18] == ' ' && (e[19] == '\r' ||
                                                                  e[19] == '\n'))))
        return -1;

      size_t obj = first + i;

      if (xref.offsets[obj] != -2)
        return -1;                      // the same object twice
      if (e[17] == 'n' && (obj == 0 || static_cast<size_t>(off) >= size))
        return -1;
      xref.offsets[obj] = e[17] == 'n' ? off : -1;
      xref.gens[obj]    = gen;
    }
  }
}

