//
// Unit tests of page counting and selection: the quick look at page tree
// objects must never call an object a page or a node where libqpdf (and a
// renderer) could read it otherwise, and both walks keep their time bound.
//

#include "kqpages.h"
#include "kqpagesplain.h"
#include "kqpagesscan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

TEST(KqScanPageObject, SaysPageOrNodeOnlyWhenPlain)
{
  struct Case
  {
    const char                *name;
    const char                *text;     // object 7 0
    KQ_SCAN_KIND              kind;
    long long                 count;
    std::vector<KQ_SCAN_REF>  kids;
  };
  const Case cases[] = {
    { "a page", "7 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] "
      "/Rotate 90 /UserUnit 1.5 /Hidden false >>\nendobj\n", KQ_SCAN_PAGE, KQ_SCAN_NO_COUNT, {} },
    { "a node", "7 0 obj<</Type/Pages/Kids[8 0 R 9 1 R]/Count 2>>endobj", KQ_SCAN_NODE, 2,
      { { 8, 0 }, { 9, 1 } } },
    { "a node with no kids and no count", "7 0 obj << /Kids [ ] >> endobj", KQ_SCAN_NODE,
      KQ_SCAN_NO_COUNT, {} },
    { "/Kids only in a string, a comment, a value, a nested dictionary",
      "7 0 obj << /T (x \\) /Kids [8 0 R]) % /Kids [8 0 R]\n /S /Kids /H <4b696473> "
      "/U << /Kids [8 0 R] >> >> endobj", KQ_SCAN_PAGE, KQ_SCAN_NO_COUNT, {} },
    { "/Count a reference", "7 0 obj << /Kids [] /Count 5 0 R >> endobj", KQ_SCAN_NODE,
      KQ_SCAN_ODD_COUNT, {} },
    { "a name that may decode to /Kids", "7 0 obj << /K#69ds [8 0 R] >> endobj",
      KQ_SCAN_UNSURE, KQ_SCAN_NO_COUNT, {} },
    { "/Kids twice", "7 0 obj << /Kids [8 0 R] /Kids [9 0 R] >> endobj", KQ_SCAN_UNSURE,
      KQ_SCAN_NO_COUNT, {} },
    { "/Kids a reference", "7 0 obj << /Kids 8 0 R >> endobj", KQ_SCAN_UNSURE,
      KQ_SCAN_NO_COUNT, {} },
    { "/Kids null", "7 0 obj << /Kids null >> endobj", KQ_SCAN_UNSURE, KQ_SCAN_NO_COUNT, {} },
    { "a direct kid", "7 0 obj << /Kids [8 0 R << /Type /Page >>] >> endobj",
      KQ_SCAN_UNSURE, KQ_SCAN_NO_COUNT, {} },
    { "a stream", "7 0 obj << /Length 0 >> stream\n\nendstream\nendobj", KQ_SCAN_UNSURE,
      KQ_SCAN_NO_COUNT, {} },
    { "another object", "8 0 obj << /Type /Page >> endobj", KQ_SCAN_UNSURE,
      KQ_SCAN_NO_COUNT, {} },
    { "another generation", "7 1 obj << /Type /Page >> endobj", KQ_SCAN_UNSURE,
      KQ_SCAN_NO_COUNT, {} },
    { "no dictionary", "7 0 obj [1 2] endobj", KQ_SCAN_UNSURE, KQ_SCAN_NO_COUNT, {} },
    { "a string that does not end", "7 0 obj << /T (a >> endobj", KQ_SCAN_UNSURE,
      KQ_SCAN_NO_COUNT, {} },
    { "the document ends", "7 0 obj << /Type /Page", KQ_SCAN_UNSURE, KQ_SCAN_NO_COUNT, {} },
    { "a value that is a keyword", "7 0 obj << /Type obj >> endobj", KQ_SCAN_UNSURE,
      KQ_SCAN_NO_COUNT, {} },
    { "mismatched brackets", "7 0 obj << /A [1 >> ] >> endobj", KQ_SCAN_UNSURE,
      KQ_SCAN_NO_COUNT, {} },
  };

  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);

    std::string doc = std::string("%PDF-1.4\n") + c.text;
    KQ_SCANNED  scanned;

    std::vector<KQ_SCAN_REF> kids;

    kqScanPageObject(doc.data(), doc.size(), 9, 7, 0,
                     [](void *data, int obj, int gen) {
                       static_cast<std::vector<KQ_SCAN_REF> *>(data)->push_back({ obj, gen });
                       return 0;
                     }, &kids, &scanned);
    EXPECT_EQ(c.kind, scanned.kind);
    if (c.kind == KQ_SCAN_UNSURE)
      continue;
    EXPECT_EQ(c.count, scanned.count);
    ASSERT_EQ(c.kids.size(), kids.size());
    for (size_t i = 0; i < c.kids.size(); i ++)
    {
      EXPECT_EQ(c.kids[i].obj, kids[i].obj);
      EXPECT_EQ(c.kids[i].gen, kids[i].gen);
    }
  }
}

// A PDF of the given objects (numbered from 1) with a classic table; tail
// goes into the trailer's dictionary.
std::string plainPdf(const std::vector<std::string> &objs, const std::string &tail = "")
{
  std::string         doc = "%PDF-1.4\n";
  std::vector<size_t> offsets;

  for (size_t i = 0; i < objs.size(); i ++)
  {
    offsets.push_back(doc.size());
    doc += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
  }

  size_t xref = doc.size();
  doc += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets)
  {
    char line[32];
    snprintf(line, sizeof(line), "%010zu 00000 n \n", off);
    doc += line;
  }
  return doc + "trailer\n<< /Size " + std::to_string(objs.size() + 1) + " /Root 1 0 R" +
         tail + " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
}

// The filters count a plain document themselves: exactly (the leaves, with
// the root's claim beside them), or not at all, leaving it to libqpdf.
TEST(KqCountPlainPages, CountsExactlyOrLeavesItToLibqpdf)
{
  const std::string cat   = "<< /Type /Catalog /Pages 2 0 R >>";
  const std::string page  = "<< /Type /Page /Parent 2 0 R >>";
  struct Case
  {
    const char  *name;
    std::string doc;
    int         plain;
    long long   pages, claimed;
  };
  const Case cases[] = {
    { "flat", plainPdf({ cat, "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>", page, page }),
      1, 2, 2 },
    { "nested, claims none", plainPdf({ cat, "<< /Type /Pages /Kids [3 0 R 4 0 R] >>",
                                        "<< /Type /Pages /Kids [4 0 R 4 0 R] /Count 9 >>",
                                        page }), 1, 3, -1 },
    { "an incremental update", plainPdf({ cat, "<< /Kids [3 0 R] /Count 1 >>", page },
                                        " /Prev 9"), 0, 0, 0 },
    { "a hybrid table", plainPdf({ cat, "<< /Kids [3 0 R] /Count 1 >>", page },
                                 " /XRefStm 9"), 0, 0, 0 },
    { "a kid that is no object", plainPdf({ cat, "<< /Kids [3 0 R 7 0 R] >>", page }),
      0, 0, 0 },
    { "a kid of another generation", plainPdf({ cat, "<< /Kids [3 1 R] >>", page }),
      0, 0, 0 },
    { "a loop", plainPdf({ cat, "<< /Kids [3 0 R 2 0 R] >>", page }), 0, 0, 0 },
    { "a kid the scanner is unsure of", plainPdf({ cat, "<< /Kids [3 0 R] >>",
                                                   "<< /K#69ds [] >>" }), 0, 0, 0 },
    { "no table", "%PDF-1.4\n1 0 obj\n" + cat + "\nendobj\n%%EOF\n", 0, 0, 0 },
  };

  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);

    FILE *fp = tmpfile();

    ASSERT_NE(nullptr, fp);
    ASSERT_EQ(c.doc.size(), fwrite(c.doc.data(), 1, c.doc.size(), fp));
    fflush(fp);

    long long pages = -7, claimed = -7;

    EXPECT_EQ(c.plain, kqCountPlainPages(fileno(fp), &pages, &claimed));
    if (c.plain)
    {
      EXPECT_EQ(c.pages, pages);
      EXPECT_EQ(c.claimed, claimed);
      EXPECT_EQ(1, kqCheckPlainPages(fileno(fp)));
    }
    fclose(fp);
  }
}

// PDFs of pages in a flat tree, each in a file of its own, removed after
// the test.
class PagesFile : public ::testing::Test
{
protected:
  void TearDown() override
  {
    for (const std::string &path : paths_)
      unlink(path.c_str());
  }

  // The path of a new file holding a PDF of n pages.
  std::string flatPdf(int n)
  {
    char tmpl[] = "/tmp/kq-pages-test-XXXXXX";
    int  fd     = mkstemp(tmpl);

    if (fd < 0)
    {
      ADD_FAILURE() << "mkstemp failed";
      return std::string();
    }
    paths_.push_back(tmpl);

    std::vector<std::string> objs = { "<< /Type /Catalog /Pages 2 0 R >>", "" };
    std::string              kids;

    for (int i = 0; i < n; i ++)
    {
      objs.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] >>");
      kids += std::to_string(objs.size()) + " 0 R ";
    }
    objs[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>";

    std::string doc = plainPdf(objs);
    EXPECT_EQ(static_cast<ssize_t>(doc.size()), write(fd, doc.data(), doc.size()));
    close(fd);
    return paths_.back();
  }

  std::vector<std::string> paths_;
};

int readyCalls = 0;

void countReady(void)
{
  readyCalls ++;
}

// Both walks keep their time bound: past it the count is unknown (-2, not a
// smaller number) and the selection writes nothing; within it the callback
// comes once, before the output.  The document given up on is long enough
// that the walks meet their clock however seldom they look at it; the one
// that must finish within the bound is short, so that no machine is too
// slow for it (libqpdf makes an object for every object of the file before
// it writes, which a sanitizer build makes costly).
TEST_F(PagesFile, TimeBoundIsKept)
{
  const std::string long_doc  = flatPdf(5000);
  const std::string short_doc = flatPdf(3);
  KQ_PAGE_TALLY     tally;
  char              reason[256];

  EXPECT_EQ(-2, kqTallyPages(long_doc.c_str(), 0, &tally, reason, sizeof(reason)));
  EXPECT_STREQ("Counting the pages took longer than 0 ms", reason);

  ASSERT_EQ(0, kqTallyPages(short_doc.c_str(), KQ_PAGES_WAIT_MS, &tally, reason,
                            sizeof(reason))) << reason;
  EXPECT_EQ(3, tally.pages);
  EXPECT_EQ(3, tally.claimed);

  int fds[2];

  ASSERT_EQ(0, pipe(fds));
  readyCalls = 0;
  EXPECT_EQ(-1, kqSelectPagesWithin(long_doc.c_str(), "1-2", fds[1], 0, countReady, reason,
                                    sizeof(reason)));
  EXPECT_STREQ("Selecting the pages took longer than 0 ms", reason);
  EXPECT_EQ(0, readyCalls);
  close(fds[1]);

  char byte;
  EXPECT_EQ(0, read(fds[0], &byte, 1)) << "a selection given up wrote something";
  close(fds[0]);

  FILE *out = tmpfile();

  ASSERT_NE(nullptr, out);
  EXPECT_EQ(0, kqSelectPagesWithin(short_doc.c_str(), "1-2", fileno(out), KQ_PAGES_WAIT_MS,
                                   countReady, reason, sizeof(reason))) << reason;
  EXPECT_EQ(1, readyCalls);
  EXPECT_GT(ftell(out), 0L);
  fclose(out);
}

// The printer application counts its own spool file in a thread of its
// own: a file cut short meanwhile ends that count (a number no larger than
// the document's, or unknown), never the process, as a memory map of the
// file would (SIGBUS).  A second thread cuts the file to half and writes
// it whole again, over and over, while it is counted.
TEST_F(PagesFile, FileCutShortWhileCountedEndsOnlyTheCount)
{
  const std::string doc = flatPdf(2000);
  struct stat       st;

  ASSERT_EQ(0, stat(doc.c_str(), &st));

  std::string whole(static_cast<size_t>(st.st_size), '\0');
  int         fd = open(doc.c_str(), O_RDWR);

  ASSERT_GE(fd, 0);
  ASSERT_EQ(st.st_size, pread(fd, whole.data(), whole.size(), 0));

  std::atomic<bool> stop{false};
  std::thread       cutter([&] {
    while (!stop)
    {
      if (ftruncate(fd, st.st_size / 2) ||
          pwrite(fd, whole.data(), whole.size(), 0) != st.st_size)
        break;
    }
  });

  auto until  = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  int  counts = 0;

  do
  {
    long long pages = -1;
    char      reason[256];
    int       status = kqCountPages(doc.c_str(), &pages, reason, sizeof(reason));

    EXPECT_TRUE(status == -1 || status == -2 || (status == 0 && pages <= 2000))
        << status << " " << pages;
    counts ++;
  }
  while (std::chrono::steady_clock::now() < until);

  stop = true;
  cutter.join();
  close(fd);
  EXPECT_GT(counts, 0);
}

} // namespace
