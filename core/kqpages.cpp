//
// Page selection with libqpdf: parse the "page-ranges" text, open the
// document, drop the pages that are not selected and write the rest to an
// unnamed temporary file, then copy that file to the output descriptor.
//
// libqpdf reports every failure by throwing, so this unit is the one place
// of the driver that is compiled with exceptions: kqSelectPages() catches
// everything at its boundary and turns it into a return value and a reason.
// Nothing of libqpdf writes to standard output or standard error: its
// logger is pointed at nothing and its warnings are suppressed.
//

#include "kqpages.h"
#include "kqcopy.h"
#include "kqfd.h"

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFLogger.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <unistd.h>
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
// Local functions...
//

static void kqQuietPDF(QPDF &pdf);
static int  kqMakeScratch(void);
static int  kqParseNumber(const char **ptr, int *value);
static int  kqParseRanges(const char *text, std::vector<KQ_PAGE_RANGE> &ranges,
                          char *reason, size_t reasonsize);
static int  kqWritePages(const char *in_path, const char *text,
                         const std::vector<KQ_PAGE_RANGE> &ranges, int scratch,
                         char *reason, size_t reasonsize);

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

    if (kqWritePages(in_path, ranges, list, scratch.get(), reason, reasonsize))
      return -1;

    if (lseek(scratch.get(), 0, SEEK_SET) < 0)
    {
      snprintf(reason, reasonsize, "Unable to rewind the selected pages: %s",
               strerror(errno));
      return -1;
    }

    KQ_COPY_RESULT result = kqCopyFd(scratch.get(), out_fd);

    if (result != COPY_OK)
    {
      snprintf(reason, reasonsize, "Unable to %s the selected pages: %s",
               result == COPY_READ_ERROR ? "read" : "write", strerror(errno));
      return -1;
    }

    return 0;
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
// 'kqCountPages()' - The number of pages of a PDF, from its page tree.
//

int                                     // O - 0 on success, -1 on failure
kqCountPages(const char *in_path,       // I - PDF file to read
             long long  *count,         // O - Pages in the document
             char       *reason,        // O - Why it failed
             size_t     reasonsize)     // I - Size of reason (at least 1)
{
  try
  {
    QPDF pdf;

    kqQuietPDF(pdf);
    pdf.processFile(in_path);

    QPDFObjectHandle pages = pdf.getRoot().getKey("/Pages");
    QPDFObjectHandle total = pages.isDictionary() ? pages.getKey("/Count")
                                                  : QPDFObjectHandle::newNull();

    if (!total.isInteger() || total.getIntValue() < 0)
    {
      snprintf(reason, reasonsize, "The PDF document's page tree has no page count");
      return -1;
    }

    *count = total.getIntValue();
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
// 'kqMakeScratch()' - Make an unnamed temporary file for the new document.
//
// The file goes into the scheduler's temporary folder (TMPDIR), or /tmp.
// It has no name (O_TMPFILE), or loses it at once where the file system
// cannot make such files, so it is never left behind.
//

static int                              // O - Descriptor or -1
kqMakeScratch(void)
{
  const char *dir = getenv("TMPDIR");
  char       path[1024];
  int        fd;

  if (!dir || !*dir)
    dir = "/tmp";

  if ((fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600)) >= 0)
    return fd;

  if (snprintf(path, sizeof(path), "%s/kqpagesXXXXXX", dir) >= (int)sizeof(path))
  {
    errno = ENAMETOOLONG;
    return -1;
  }

  if ((fd = mkostemp(path, O_CLOEXEC)) >= 0)
    unlink(path);

  return fd;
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
// 'kqWritePages()' - Open the document and write the selected pages.
//
// Throws what libqpdf throws; the caller catches it.
//

static int                              // O - 0 on success, -1 on failure
kqWritePages(
    const char                       *in_path,  // I - PDF file to read
    const char                       *text,     // I - "page-ranges" text
    const std::vector<KQ_PAGE_RANGE> &ranges,   // I - Parsed ranges
    int                              scratch,   // I - Output file
    char                             *reason,   // O - Why it failed
    size_t                           reasonsize)// I - Size of reason
{
  QPDF pdf;

  kqQuietPDF(pdf);

  try
  {
    pdf.processFile(in_path);
  }
  catch (const std::exception &e)
  {
    snprintf(reason, reasonsize, "Unable to read the PDF document: %s",
             e.what());
    return -1;
  }

  QPDFPageDocumentHelper            doc(pdf);
  std::vector<QPDFPageObjectHelper> pages = doc.getAllPages();
  int                               count = (int)pages.size();
  std::vector<bool>                 keep(pages.size(), false);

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

    for (int page = r.lower; page <= r.upper && page <= count; page ++)
      keep[page - 1] = true;
  }

  for (size_t i = 0; i < pages.size(); i ++)
  {
    if (!keep[i])
      doc.removePage(pages[i]);
  }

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
