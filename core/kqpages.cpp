//
// Page selection and counting with libqpdf: map the document into memory,
// walk its page tree with a stack of our own, and either count the leaves
// or hang the selected ones under the root in one pass and write the
// result to an unnamed temporary file, then copy that file to the output
// descriptor.
//
// libqpdf reports every failure by throwing, so this unit is the one place
// of the driver that is compiled with exceptions: the public functions catch
// everything at their boundary and turn it into a return value and a
// reason.  Nothing of libqpdf writes to standard output or standard error:
// its logger is pointed at nothing and its warnings are suppressed.
//

#include "kqpages.h"
#include "kqcopy.h"
#include "kqfd.h"
#include "kqpagesscan.h"
#include "kqtempfile.h"

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFLogger.hh>
#include <qpdf/QPDFWriter.hh>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

//
// Local types...
//

// One range of pages; upper is INT_MAX for an open range.
struct KQ_PAGE_RANGE
{
  int lower;
  int upper;
};

//
// 'KQ_MAPPING' - A document mapped into memory, read-only, for libqpdf.
//
// libqpdf reads a file through stdio, one seek and one read for each
// cross-reference entry and object; from memory it only copies.  The
// mapping must outlive the QPDF object that reads it (declare it first).
//
// map() maps the file itself: a file cut short meanwhile raises SIGBUS in
// whatever reads beyond its new end, which kqpdfpages turns into an error
// of its own.  copy() reads the file into private memory instead, for a
// process that must survive such a file (the printer application, whose
// counting thread shares the process with every printer).
//
class KQ_MAPPING
{
public:
  KQ_MAPPING() = default;
  ~KQ_MAPPING()
  {
    if (data_ != MAP_FAILED)
      munmap(data_, size_);
  }
  KQ_MAPPING(const KQ_MAPPING &) = delete;
  KQ_MAPPING &operator=(const KQ_MAPPING &) = delete;

  int map(const char *path);            // 0, or -1 with errno set
  int copy(const char *path);           // 0, or -1 with errno set
  const char *data() const
  {
    return data_ == MAP_FAILED ? "" : static_cast<const char *>(data_);
  }
  size_t size() const { return used_; }

private:
  void   *data_ = MAP_FAILED;
  size_t size_  = 0;                    // bytes mapped
  size_t used_  = 0;                    // bytes of the document in them
};

//
// 'KQ_DEADLINE' - The moment a count or selection is given up.
//
struct KQ_DEADLINE
{
  struct timespec end;
  int             wait_ms;

  explicit KQ_DEADLINE(int ms);
  bool passed() const;
};

//
// 'KQ_TIME_UP' - Thrown from libqpdf's progress callback at the deadline.
//
struct KQ_TIME_UP : std::runtime_error
{
  KQ_TIME_UP() : std::runtime_error("time is up") {}
};

//
// 'KQ_WRITE_PROGRESS' - Stops the writer at the deadline.
//
class KQ_WRITE_PROGRESS : public QPDFWriter::ProgressReporter
{
public:
  explicit KQ_WRITE_PROGRESS(const KQ_DEADLINE &deadline) : deadline_(deadline) {}
  void reportProgress(int) override
  {
    if (deadline_.passed())
      throw KQ_TIME_UP();
  }

private:
  const KQ_DEADLINE &deadline_;
};

// The attributes a page inherits from the nodes above it.
static const char *const kq_inherited[] = { "/Resources", "/MediaBox",
                                            "/CropBox", "/Rotate" };
constexpr int KQ_INHERITED = sizeof(kq_inherited) / sizeof(kq_inherited[0]);

//
// 'KQ_KID' - A kid of a node: a reference, or a direct object.
//
struct KQ_KID
{
  int              obj = 0;             // 0 for a direct object
  int              gen = 0;
  QPDFObjectHandle direct;
};

//
// 'KQ_TREE_FRAME' - A node of the page tree on the walk's stack.
//
struct KQ_TREE_FRAME
{
  std::vector<KQ_KID> kids;             // its /Kids
  size_t              index = 0;        // next kid to visit
  uint64_t            key   = 0;        // its object (0: a direct object)
  QPDFObjectHandle    inherited[KQ_INHERITED];// what its pages inherit
};

//
// 'KQ_TREE_WALK' - One walk of the page tree: what it reads and makes.
//
// A count looks at each object with kqScanPageObject() and asks libqpdf
// only about what that leaves unsure; a selection has libqpdf read the
// nodes and the selected pages (their attributes are needed), and looks at
// the pages it passes over.
//
struct KQ_TREE_WALK
{
  KQ_TREE_WALK(QPDF &p, const KQ_MAPPING &m, const KQ_DEADLINE &d, const char *w)
      : pdf(p), mapping(m), deadline(d), doing(w) {}

  QPDF                          &pdf;
  const KQ_MAPPING              &mapping;
  const KQ_DEADLINE             &deadline;
  const char                    *doing;   // "Counting" or "Selecting"
  const std::vector<KQ_PAGE_RANGE> *ranges = nullptr;// merged; null: a count
  size_t                        range = 0;// first range not yet passed
  QPDFObjectHandle              root;     // /Root /Pages
  long long                     pages   = 0;// leaves so far
  long long                     claimed = -1;// the root's /Count
  std::vector<QPDFObjectHandle> kept;     // selected pages, in order
  std::vector<QPDFObjectHandle> nodes;    // nodes below the root
  std::unordered_set<uint64_t>  used;     // pages among kept
  std::unordered_map<uint64_t, bool> seen;// nodes: on the stack / done
  std::vector<KQ_TREE_FRAME>    stack;
  std::vector<long long>        offsets;  // by object number, -1 if none
  std::vector<int>              gens;
  bool                          indexed = false;
  bool                          refused = false;// a faulty tree, or too slow
};

//
// Local functions...
//

static uint64_t kqObjectKey(const QPDFObjectHandle &obj);
static void     kqQuietPDF(QPDF &pdf);
static int      kqMakeScratch(void);
static int      kqTally(const char *in_path, int wait_ms, bool copy,
                        KQ_PAGE_TALLY *tally, char *reason, size_t reasonsize);
static int      kqOpenDocument(const char *path, size_t *size);
static int      kqOpenPDF(QPDF &pdf, KQ_MAPPING &mapping, bool copy,
                          const char *in_path,
                          char *reason, size_t reasonsize);
static int      kqParseNumber(const char **ptr, int *value);
static int      kqParseRanges(const char *text, std::vector<KQ_PAGE_RANGE> &ranges,
                              char *reason, size_t reasonsize);
static int      kqAddKid(void *data, int obj, int gen);
static void     kqKidsOf(QPDFObjectHandle node, std::vector<KQ_KID> &kids);
static void     kqMergeRanges(const std::vector<KQ_PAGE_RANGE> &ranges,
                              std::vector<KQ_PAGE_RANGE> &merged);
static bool     kqOffsetOf(KQ_TREE_WALK &walk, int obj, int gen, size_t *offset);
static int      kqPushNode(KQ_TREE_WALK &walk, uint64_t key,
                           std::vector<KQ_KID> &&kids, QPDFObjectHandle node,
                           char *reason, size_t reasonsize);
static void     kqTakePage(KQ_TREE_WALK &walk, const KQ_KID &kid,
                           QPDFObjectHandle page);
static int      kqVisitKid(KQ_TREE_WALK &walk, const KQ_KID &kid, char *reason,
                           size_t reasonsize);
static int      kqWalkPageTree(KQ_TREE_WALK &walk, char *reason, size_t reasonsize);
static int      kqWritePages(const char *in_path, const char *text,
                             const std::vector<KQ_PAGE_RANGE> &ranges, int scratch,
                             const KQ_DEADLINE &deadline, char *reason,
                             size_t reasonsize);

//
// 'kqSelectPages()' - Write the selected pages of a PDF to a descriptor.
//

int                                     // O - 0 on success, -1 on failure
kqSelectPages(const char *in_path,      // I - PDF file to read
              const char *ranges,       // I - "page-ranges" text
              int        out_fd,        // I - Where the PDF goes
              char       *reason,       // O - Why it failed
              size_t     reasonsize)    // I - Size of reason
{
  return kqSelectPagesWithin(in_path, ranges, out_fd, KQ_PAGES_WAIT_MS, nullptr,
                             reason, reasonsize);
}

//
// 'kqSelectPagesWithin()' - Write the selected pages within a time bound.
//

int                                     // O - 0 on success, -1 on failure
kqSelectPagesWithin(const char *in_path,// I - PDF file to read
                    const char *ranges, // I - "page-ranges" text
                    int        out_fd,  // I - Where the PDF goes
                    int        wait_ms, // I - Time bound in ms
                    void       (*ready)(void),// I - Called before output
                    char       *reason, // O - Why it failed
                    size_t     reasonsize)// I - Size of reason
{
  char dummy[1];

  if (!reason || reasonsize == 0)
  {
    reason     = dummy;
    reasonsize = sizeof(dummy);
  }
  reason[0] = '\0';

  if (!in_path || !ranges)
  {
    snprintf(reason, reasonsize, "No document or no page-ranges value given");
    return -1;
  }

  try
  {
    KQ_DEADLINE                deadline(wait_ms);
    std::vector<KQ_PAGE_RANGE> list;

    if (kqParseRanges(ranges, list, reason, reasonsize))
      return -1;

    KQ_FD scratch(kqMakeScratch());

    if (!scratch.valid())
    {
      snprintf(reason, reasonsize, "Unable to create a temporary file: %s",
               strerror(errno));
      return -1;
    }

    if (kqWritePages(in_path, ranges, list, scratch.get(), deadline, reason,
                     reasonsize))
      return -1;

    if (lseek(scratch.get(), 0, SEEK_SET) < 0)
    {
      snprintf(reason, reasonsize, "Unable to rewind the selected pages: %s",
               strerror(errno));
      return -1;
    }

    if (ready)
      (*ready)();

    KQ_COPY_RESULT result = kqCopyFd(scratch.get(), out_fd);

    if (result != COPY_OK)
    {
      snprintf(reason, reasonsize, "Unable to %s the selected pages: %s",
               result == COPY_READ_ERROR ? "read" : "write", strerror(errno));
      return -1;
    }

    return 0;
  }
  catch (const KQ_TIME_UP &)
  {
    snprintf(reason, reasonsize, "Selecting the pages took longer than %d ms",
             wait_ms);
  }
  catch (const std::exception &e)
  {
    snprintf(reason, reasonsize, "Unable to select pages: %s", e.what());
  }
  catch (...)
  {
    snprintf(reason, reasonsize, "Unable to select pages: unknown failure");
  }

  return -1;
}

//
// 'kqCountPages()' - The number of pages of a PDF: the page tree's leaves.
//

int                                     // O - 0, -1 or -2 (refused)
kqCountPages(const char *in_path,       // I - PDF file to read
             long long  *count,         // O - Pages in the document
             char       *reason,        // O - Why it failed
             size_t     reasonsize)     // I - Size of reason (at least 1)
{
  KQ_PAGE_TALLY tally;

  if (int status = kqTally(in_path, KQ_PAGES_WAIT_MS, true, &tally, reason,
                           reasonsize))
    return status;

  *count = tally.pages;
  return 0;
}

//
// 'kqTallyPages()' - Count the leaves; keep the root's claim beside them.
//

int                                     // O - 0, -1 or -2 (refused)
kqTallyPages(const char    *in_path,    // I - PDF file to read
             int           wait_ms,     // I - Time bound in ms
             KQ_PAGE_TALLY *tally,      // O - Pages, and the claimed count
             char          *reason,     // O - Why it failed
             size_t        reasonsize)  // I - Size of reason (at least 1)
{
  return kqTally(in_path, wait_ms, false, tally, reason, reasonsize);
}

//
// 'kqTally()' - Count the leaves of a mapped or a copied document.
//

static int                              // O - 0, -1 or -2 (refused)
kqTally(const char    *in_path,         // I - PDF file to read
        int           wait_ms,          // I - Time bound in ms
        bool          copy,             // I - Read a private copy
        KQ_PAGE_TALLY *tally,           // O - Pages, and the claimed count
        char          *reason,          // O - Why it failed
        size_t        reasonsize)       // I - Size of reason (at least 1)
{
  try
  {
    KQ_DEADLINE deadline(wait_ms);
    KQ_MAPPING  mapping;
    QPDF        pdf;

    if (kqOpenPDF(pdf, mapping, copy, in_path, reason, reasonsize))
      return -1;

    KQ_TREE_WALK walk(pdf, mapping, deadline, "Counting");

    walk.root = pdf.getRoot().getKey("/Pages");
    if (kqWalkPageTree(walk, reason, reasonsize))
      return walk.refused ? -2 : -1;

    tally->pages   = walk.pages;
    tally->claimed = walk.claimed;
    return 0;
  }
  catch (const std::exception &e)
  {
    snprintf(reason, reasonsize, "Unable to read the PDF document: %s", e.what());
  }
  catch (...)
  {
    snprintf(reason, reasonsize, "Unable to read the PDF document: unknown failure");
  }

  return -1;
}

//
// 'kqOpenDocument()' - Open a document that must be a regular file.
//

static int                              // O - Descriptor, or -1 with errno set
kqOpenDocument(const char *path,        // I - File to open
               size_t     *size)        // O - Its size
{
  KQ_FD       fd(open(path, O_RDONLY | O_CLOEXEC));
  struct stat info;

  if (!fd.valid() || fstat(fd.get(), &info))
    return -1;

  if (!S_ISREG(info.st_mode))
  {
    errno = EINVAL;
    return -1;
  }

  *size = static_cast<size_t>(info.st_size);
  return fd.release();
}

//
// 'KQ_MAPPING::map()' - Map a whole file.
//

int                                     // O - 0, or -1 with errno set
KQ_MAPPING::map(const char *path)       // I - File to map
{
  size_t size;
  KQ_FD  fd(kqOpenDocument(path, &size));

  if (!fd.valid())
    return -1;

  if (size == 0)
    return 0;                           // nothing to map: an empty document

  void *data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);

  if (data == MAP_FAILED)
    return -1;

  data_ = data;
  size_ = size;
  used_ = size_;
  return 0;
}

//
// 'KQ_MAPPING::copy()' - Read a whole file into private memory.
//
// Memory of its own (an anonymous mapping, given back whole when the
// record goes): a file cut short while it is read leaves a shorter copy,
// which libqpdf reads as the damaged document it has become.
//

int                                     // O - 0, or -1 with errno set
KQ_MAPPING::copy(const char *path)      // I - File to read
{
  size_t size;
  KQ_FD  fd(kqOpenDocument(path, &size));

  if (!fd.valid())
    return -1;

  if (size == 0)
    return 0;                           // nothing to read: an empty document

  void   *data = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);

  if (data == MAP_FAILED)
    return -1;

  size_t got = 0;

  while (got < size)
  {
    ssize_t n = pread(fd.get(), static_cast<char *>(data) + got, size - got,
                      static_cast<off_t>(got));

    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
    {
      int saved = errno;

      munmap(data, size);
      errno = saved;
      return -1;
    }
    if (n == 0)
      break;                            // cut short meanwhile
    got += static_cast<size_t>(n);
  }

  data_ = data;
  size_ = size;                         // what munmap() needs
  used_ = got;
  return 0;
}

//
// 'KQ_DEADLINE::KQ_DEADLINE()' - A deadline ms from now.
//

KQ_DEADLINE::KQ_DEADLINE(int ms)        // I - Milliseconds from now
    : wait_ms(ms)
{
  clock_gettime(CLOCK_MONOTONIC, &end);
  end.tv_sec  += ms / 1000;
  end.tv_nsec += (ms % 1000) * 1000000L;
  if (end.tv_nsec >= 1000000000L)
  {
    end.tv_sec ++;
    end.tv_nsec -= 1000000000L;
  }
}

//
// 'KQ_DEADLINE::passed()' - Whether the deadline has come.
//

bool                                    // O - true once it is over
KQ_DEADLINE::passed() const
{
  struct timespec now;

  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec > end.tv_sec ||
         (now.tv_sec == end.tv_sec && now.tv_nsec >= end.tv_nsec);
}

//
// 'kqObjectKey()' - A number for an indirect object; 0 for a direct one.
//

static uint64_t                         // O - Key
kqObjectKey(const QPDFObjectHandle &obj)// I - Object
{
  QPDFObjGen og = obj.getObjGen();

  if (og.getObj() <= 0)
    return 0;

  return (static_cast<uint64_t>(static_cast<uint32_t>(og.getObj())) << 32) |
         static_cast<uint32_t>(og.getGen());
}

//
// 'kqQuietPDF()' - Keep libqpdf from writing anything itself.
//

static void
kqQuietPDF(QPDF &pdf)                   // I - Document about to be read
{
  std::shared_ptr<QPDFLogger> logger = QPDFLogger::create();

  logger->setInfo(logger->discard());
  logger->setWarn(logger->discard());
  logger->setError(logger->discard());

  pdf.setLogger(logger);
  pdf.setSuppressWarnings(true);
}

//
// 'kqOpenPDF()' - Map the document and have libqpdf read its structure.
//
// Throws what libqpdf throws; the caller catches it.
//

static int                              // O - 0, or -1 with a reason
kqOpenPDF(QPDF       &pdf,              // I - Document to read into
          KQ_MAPPING &mapping,          // O - The mapping (outlives pdf)
          bool       copy,              // I - Read a private copy, not a map
          const char *in_path,          // I - PDF file to read
          char       *reason,           // O - Why it failed
          size_t     reasonsize)        // I - Size of reason
{
  if (copy ? mapping.copy(in_path) : mapping.map(in_path))
  {
    snprintf(reason, reasonsize, "Unable to read the PDF document: %s",
             strerror(errno));
    return -1;
  }

  kqQuietPDF(pdf);

  try
  {
    pdf.processMemoryFile("the document", mapping.data(), mapping.size());
  }
  catch (const std::exception &e)
  {
    snprintf(reason, reasonsize, "Unable to read the PDF document: %s",
             e.what());
    return -1;
  }

  return 0;
}

//
// 'kqMakeScratch()' - Make an unnamed temporary file for the new document.
//
// The file goes into the scheduler's temporary folder (kqSpoolFolder()).
// It has no name (O_TMPFILE), or loses it at once where the file system
// cannot make such files, so it is never left behind.
//

static int                              // O - Descriptor or -1
kqMakeScratch(void)
{
  char path[1024];

  return kqCreateUnnamed(kqSpoolFolder(), "kqpagesXXXXXX", true, path,
                         sizeof(path));
}

//
// 'kqParseNumber()' - Read a page number (1 to INT_MAX) and move past it.
//

static int                              // O - 0 on success, -1 if none
kqParseNumber(const char **ptr,         // IO - Text position
              int        *value)        // O  - The number
{
  const char *p = *ptr;
  long long  n  = 0;

  if (*p < '0' || *p > '9')
    return -1;

  for (; *p >= '0' && *p <= '9'; p ++)
  {
    n = n * 10 + (*p - '0');
    if (n > INT_MAX)
      return -1;
  }

  if (n < 1)
    return -1;

  *value = (int)n;
  *ptr   = p;
  return 0;
}

//
// 'kqParseRanges()' - Split a "page-ranges" text into ranges.
//

static int                              // O - 0 on success, -1 on bad text
kqParseRanges(
    const char                 *text,   // I - "page-ranges" text
    std::vector<KQ_PAGE_RANGE> &ranges, // O - The ranges
    char                       *reason, // O - Why it failed
    size_t                     reasonsize)// I - Size of reason
{
  const char *p = text;

  ranges.clear();

  if (strlen(text) > KQ_PAGE_RANGES_MAX)
  {
    snprintf(reason, reasonsize, "The page-ranges value is too long");
    return -1;
  }

  for (;;)
  {
    KQ_PAGE_RANGE r = { 1, INT_MAX };
    bool          ok;

    while (*p == ' ' || *p == '\t')
      p ++;

    if (*p == '-')
    {
      // "-M": from the first page.
      p ++;
      ok = kqParseNumber(&p, &r.upper) == 0;
    }
    else if ((ok = kqParseNumber(&p, &r.lower) == 0))
    {
      while (*p == ' ' || *p == '\t')
        p ++;

      if (*p == '-')
      {
        p ++;
        while (*p == ' ' || *p == '\t')
          p ++;
        if (*p >= '0' && *p <= '9')
          ok = kqParseNumber(&p, &r.upper) == 0;   // "N-M"; else "N-"
      }
      else
        r.upper = r.lower;                         // "N"
    }

    while (*p == ' ' || *p == '\t')
      p ++;

    if (!ok || r.lower > r.upper || (*p != ',' && *p != '\0'))
    {
      snprintf(reason, reasonsize,
               "Invalid page-ranges value \"%.64s\": expected page numbers "
               "from 1 such as \"1-3,5,8-\"", text);
      return -1;
    }

    ranges.push_back(r);

    if (*p == '\0')
      return 0;

    p ++;                                  // the comma
  }
}

//
// 'kqAddKid()' - Keep a kid the scanner read out.
//

static int                              // O - 0 to go on
kqAddKid(void *data,                    // I - The std::vector<KQ_KID>
         int  obj,                      // I - Object number
         int  gen)                      // I - Generation
{
  KQ_KID kid;

  kid.obj = obj;
  kid.gen = gen;
  static_cast<std::vector<KQ_KID> *>(data)->push_back(std::move(kid));
  return 0;
}

//
// 'kqKidsOf()' - The kids of a node that libqpdf has read.
//

static void
kqKidsOf(QPDFObjectHandle    node,      // I - Node
         std::vector<KQ_KID> &kids)     // O - Its kids
{
  QPDFObjectHandle array = node.getKey("/Kids");
  int              n     = array.isArray() ? array.getArrayNItems() : 0;

  kids.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; i ++)
  {
    QPDFObjectHandle item = array.getArrayItem(i);
    KQ_KID           kid;

    if (item.isIndirect())
    {
      kid.obj = item.getObjGen().getObj();
      kid.gen = item.getObjGen().getGen();
    }
    else
      kid.direct = item;
    kids.push_back(std::move(kid));
  }
}

//
// 'kqMergeRanges()' - Sort the ranges and join those that overlap or touch.
//

static void
kqMergeRanges(const std::vector<KQ_PAGE_RANGE> &ranges,// I - As given
              std::vector<KQ_PAGE_RANGE>       &merged)// O - In order, apart
{
  merged = ranges;
  std::sort(merged.begin(), merged.end(),
            [](const KQ_PAGE_RANGE &a, const KQ_PAGE_RANGE &b)
            { return a.lower < b.lower; });

  size_t n = 0;

  for (const KQ_PAGE_RANGE &r : merged)
  {
    if (n > 0 && (merged[n - 1].upper == INT_MAX || r.lower <= merged[n - 1].upper + 1))
    {
      if (r.upper > merged[n - 1].upper)
        merged[n - 1].upper = r.upper;
    }
    else
      merged[n ++] = r;
  }
  merged.resize(n);
}

//
// 'kqOffsetOf()' - Where the cross-reference table places an object.
//
// Only objects stored on their own have an offset; one in an object stream
// is left to libqpdf.
//

static bool                             // O - true with *offset set
kqOffsetOf(KQ_TREE_WALK &walk,          // I - The walk
           int          obj,            // I - Object number
           int          gen,            // I - Generation
           size_t       *offset)        // O - Its offset
{
  if (!walk.indexed)
  {
    walk.indexed = true;
    for (const auto &entry : walk.pdf.getXRefTable())
    {
      int number = entry.first.getObj();

      if (entry.second.getType() != 1 || number <= 0 ||
          number > 100000000)           // a document of a few GiB at most
        continue;
      if (static_cast<size_t>(number) >= walk.offsets.size())
      {
        walk.offsets.resize(static_cast<size_t>(number) + 1, -1);
        walk.gens.resize(static_cast<size_t>(number) + 1, -1);
      }
      walk.offsets[static_cast<size_t>(number)] = entry.second.getOffset();
      walk.gens[static_cast<size_t>(number)]    = entry.first.getGen();
    }
  }

  if (obj <= 0 || static_cast<size_t>(obj) >= walk.offsets.size() ||
      walk.offsets[static_cast<size_t>(obj)] < 0 ||
      walk.gens[static_cast<size_t>(obj)] != gen)
    return false;

  *offset = static_cast<size_t>(walk.offsets[static_cast<size_t>(obj)]);
  return true;
}

//
// 'kqPushNode()' - Go down into a node, unless it was met before or the
// tree is too deep.
//

static int                              // O - 0, or -1 with a reason
kqPushNode(KQ_TREE_WALK        &walk,   // I - The walk
           uint64_t            key,     // I - The node's object, or 0
           std::vector<KQ_KID> &&kids,  // I - Its kids
           QPDFObjectHandle    node,    // I - The node, if libqpdf read it
           char                *reason, // O - Why it failed
           size_t              reasonsize)// I - Size of reason
{
  if (key)
  {
    auto seen = walk.seen.find(key);

    if (seen != walk.seen.end())
    {
      int obj = static_cast<int>(key >> 32);
      int gen = static_cast<int>(key & 0xffffffff);

      if (seen->second)
        snprintf(reason, reasonsize, "The PDF document's page tree loops: node "
                 "%d %d R is among its own kids", obj, gen);
      else
        snprintf(reason, reasonsize, "The PDF document's page tree reaches node "
                 "%d %d R twice", obj, gen);
      walk.refused = true;
      return -1;
    }
  }

  if (walk.stack.size() >= static_cast<size_t>(KQ_PAGE_TREE_DEPTH_MAX))
  {
    snprintf(reason, reasonsize,
             "The PDF document's page tree is more than %d levels deep",
             KQ_PAGE_TREE_DEPTH_MAX);
    walk.refused = true;
    return -1;
  }

  KQ_TREE_FRAME frame;

  frame.kids = std::move(kids);
  frame.key  = key;
  if (walk.ranges)
  {
    for (int i = 0; i < KQ_INHERITED; i ++)
    {
      QPDFObjectHandle own = node.isInitialized() ? node.getKey(kq_inherited[i])
                                                  : QPDFObjectHandle::newNull();

      frame.inherited[i] = !own.isNull() || walk.stack.empty()
                           ? own : walk.stack.back().inherited[i];
    }
    if (!walk.stack.empty() && node.isInitialized())
      walk.nodes.push_back(node);
  }

  if (key)
    walk.seen[key] = true;
  walk.stack.push_back(std::move(frame));
  return 0;
}

//
// 'kqTakePage()' - Count a page; keep it if the ranges select it.
//
// A kept page is made to stand on its own under the root: it gets the
// attributes it inherits, /Type /Page and the root as /Parent.  A page the
// tree lists twice and the ranges keep twice is kept twice, as a copy.
//

static void
kqTakePage(KQ_TREE_WALK     &walk,      // I - The walk
           const KQ_KID     &kid,       // I - The page
           QPDFObjectHandle page)       // I - The page, if libqpdf read it
{
  walk.pages ++;

  if (!walk.ranges)
    return;

  const std::vector<KQ_PAGE_RANGE> &ranges = *walk.ranges;

  while (walk.range < ranges.size() && ranges[walk.range].upper < walk.pages)
    walk.range ++;
  if (walk.range >= ranges.size() || ranges[walk.range].lower > walk.pages)
    return;

  if (!page.isInitialized())
    page = walk.pdf.getObject(kid.obj, kid.gen);

  KQ_TREE_FRAME &top = walk.stack.back();

  for (int i = 0; i < KQ_INHERITED; i ++)
  {
    if (!top.inherited[i].isNull() && page.getKey(kq_inherited[i]).isNull())
      page.replaceKey(kq_inherited[i], top.inherited[i]);
  }
  if (!page.isDictionaryOfType("/Page"))
    page.replaceKey("/Type", QPDFObjectHandle::newName("/Page"));
  page.replaceKey("/Parent", walk.root);

  uint64_t key = kqObjectKey(page);

  if (key && !walk.used.insert(key).second)
    page = walk.pdf.makeIndirectObject(page.shallowCopy());
  walk.kept.push_back(page);
}

//
// 'kqVisitKid()' - A node goes onto the stack, a page is taken, anything
// else (a null, a dangling reference) is no page and is passed over, as
// renderers do.
//

static int                              // O - 0, or -1 with a reason
kqVisitKid(KQ_TREE_WALK &walk,          // I - The walk
           const KQ_KID &kid,           // I - The kid
           char         *reason,        // O - Why it failed
           size_t       reasonsize)     // I - Size of reason
{
  QPDFObjectHandle obj = kid.direct;
  size_t           offset;

  if (kid.obj)
  {
    if (kqOffsetOf(walk, kid.obj, kid.gen, &offset))
    {
      KQ_SCANNED          scanned;
      bool                counting = !walk.ranges;
      std::vector<KQ_KID> kids;

      kqScanPageObject(walk.mapping.data(), walk.mapping.size(), offset, kid.obj,
                       kid.gen, counting ? kqAddKid : nullptr, &kids, &scanned);

      if (scanned.kind == KQ_SCAN_PAGE)
      {
        kqTakePage(walk, kid, QPDFObjectHandle());
        return 0;
      }

      if (scanned.kind == KQ_SCAN_NODE && counting)
        return kqPushNode(walk, (static_cast<uint64_t>(kid.obj) << 32) |
                                static_cast<uint32_t>(kid.gen),
                          std::move(kids), QPDFObjectHandle(), reason, reasonsize);
    }

    obj = walk.pdf.getObject(kid.obj, kid.gen);
  }

  if (!obj.isDictionary())
    return 0;

  if (obj.hasKey("/Kids"))
  {
    std::vector<KQ_KID> kids;

    kqKidsOf(obj, kids);
    return kqPushNode(walk, kqObjectKey(obj), std::move(kids), obj, reason,
                      reasonsize);
  }

  kqTakePage(walk, kid, obj);
  return 0;
}

//
// 'kqWalkPageTree()' - Visit the leaves of the page tree in order.
//
// A dictionary with /Kids is a node, any other dictionary a page.  Throws
// what libqpdf throws; the caller catches it.
//

static int                              // O - 0, or -1 with a reason
kqWalkPageTree(KQ_TREE_WALK &walk,      // I - The walk, its root set
               char         *reason,    // O - Why it failed
               size_t       reasonsize) // I - Size of reason
{
  std::vector<KQ_KID> kids;
  QPDFObjectHandle    node;
  bool                scanned_root = false;
  size_t              offset;

  // The root of a count is looked at as any node is; libqpdf reads it when
  // that is unsure, and for a selection.
  if (!walk.ranges && walk.root.isIndirect())
  {
    QPDFObjGen og = walk.root.getObjGen();
    KQ_SCANNED scanned;

    if (kqOffsetOf(walk, og.getObj(), og.getGen(), &offset))
    {
      kqScanPageObject(walk.mapping.data(), walk.mapping.size(), offset,
                       og.getObj(), og.getGen(), kqAddKid, &kids, &scanned);
      if (scanned.kind != KQ_SCAN_UNSURE && scanned.count != KQ_SCAN_ODD_COUNT)
      {
        scanned_root = true;
        walk.claimed = scanned.count;
      }
      else
        kids.clear();
    }
  }

  if (!scanned_root)
  {
    if (!walk.root.isDictionary())
    {
      snprintf(reason, reasonsize, "The PDF document has no page tree");
      return -1;
    }

    QPDFObjectHandle claim = walk.root.getKey("/Count");

    walk.claimed = claim.isInteger() && claim.getIntValue() >= 0
                   ? claim.getIntValue() : -1;
    node = walk.root;
    kqKidsOf(node, kids);
  }

  if (kqPushNode(walk, kqObjectKey(walk.root), std::move(kids), node, reason,
                 reasonsize))
    return -1;

  unsigned steps = 0;

  while (!walk.stack.empty())
  {
    if ((steps ++ & 1023) == 0 && walk.deadline.passed())
    {
      snprintf(reason, reasonsize, "%s the pages took longer than %d ms",
               walk.doing, walk.deadline.wait_ms);
      walk.refused = true;
      return -1;
    }

    KQ_TREE_FRAME &top = walk.stack.back();

    if (top.index >= top.kids.size())
    {
      if (top.key)
        walk.seen[top.key] = false;
      walk.stack.pop_back();
      continue;
    }

    KQ_KID kid = std::move(top.kids[top.index ++]);

    if (kqVisitKid(walk, kid, reason, reasonsize))
      return -1;
  }

  return 0;
}

//
// 'kqWritePages()' - Open the document and write the selected pages.
//
// The tree is flattened as it is walked: the selected pages become the
// root's kids, in the document's order, and the root's /Count is theirs;
// the nodes between are no longer referenced and are not written.  A page
// the tree lists twice and the ranges keep twice is written twice.  Throws
// what libqpdf throws; the caller catches it.
//

static int                              // O - 0 on success, -1 on failure
kqWritePages(
    const char                       *in_path,  // I - PDF file to read
    const char                       *text,     // I - "page-ranges" text
    const std::vector<KQ_PAGE_RANGE> &ranges,   // I - Parsed ranges
    int                              scratch,   // I - Output file
    const KQ_DEADLINE                &deadline, // I - When to give up
    char                             *reason,   // O - Why it failed
    size_t                           reasonsize)// I - Size of reason
{
  KQ_MAPPING mapping;
  QPDF       pdf;

  if (kqOpenPDF(pdf, mapping, false, in_path, reason, reasonsize))
    return -1;

  std::vector<KQ_PAGE_RANGE> merged;
  KQ_TREE_WALK               walk(pdf, mapping, deadline, "Selecting");

  kqMergeRanges(ranges, merged);
  walk.ranges = &merged;
  walk.root   = pdf.getRoot().getKey("/Pages");
  if (kqWalkPageTree(walk, reason, reasonsize))
    return -1;

  int count = walk.pages > INT_MAX ? INT_MAX : static_cast<int>(walk.pages);

  for (const KQ_PAGE_RANGE &r : ranges)
  {
    if (r.lower > count)
    {
      snprintf(reason, reasonsize,
               "The page-ranges value \"%.64s\" asks for page %d, but the "
               "document has %d page%s", text, r.lower, count,
               count == 1 ? "" : "s");
      return -1;
    }
  }

  // The selected pages hang from the root; the nodes below it are emptied,
  // so that a page left out but still referenced (from an outline, a link)
  // brings no other page along.  What the pages inherit is now their own.
  QPDFObjectHandle root = walk.root;

  for (QPDFObjectHandle &node : walk.nodes)
  {
    node.replaceKey("/Kids", QPDFObjectHandle::newArray());
    node.replaceKey("/Count", QPDFObjectHandle::newInteger(0));
  }
  for (int i = 0; i < KQ_INHERITED; i ++)
    root.removeKey(kq_inherited[i]);
  root.replaceKey("/Kids", QPDFObjectHandle::newArray(walk.kept));
  root.replaceKey("/Count",
                  QPDFObjectHandle::newInteger(static_cast<long long>(walk.kept.size())));

  if (deadline.passed())
    throw KQ_TIME_UP();

  FILE *fp = fdopen(dup(scratch), "wb");

  if (!fp)
  {
    snprintf(reason, reasonsize, "Unable to write the selected pages: %s",
             strerror(errno));
    return -1;
  }

  try
  {
    QPDFWriter writer(pdf);

    writer.setOutputFile("the selected pages", fp, false);
    writer.registerProgressReporter(std::make_shared<KQ_WRITE_PROGRESS>(deadline));
    writer.write();
  }
  catch (...)
  {
    fclose(fp);
    throw;
  }

  if (fflush(fp) != 0 || ferror(fp))
  {
    snprintf(reason, reasonsize, "Unable to write the selected pages: %s",
             strerror(errno));
    fclose(fp);
    return -1;
  }

  if (fclose(fp) != 0)
  {
    snprintf(reason, reasonsize, "Unable to write the selected pages: %s",
             strerror(errno));
    return -1;
  }

  return 0;
}
