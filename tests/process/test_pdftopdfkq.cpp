//
// Process tests of pdftopdfkq, the pass-through filter: the document comes
// out byte for byte from standard input or the file argument, and a file it
// cannot open or an output it cannot write ends the job with one ERROR line.
// A job with "page-ranges" gets exactly the selected pages (counted and
// named with qpdf), or one ERROR line and no document at all.
//

#include "kqproc.h"

#include <sys/stat.h>

using namespace kqtest;

namespace {

Command passCommand()
{
  Command cmd;
  cmd.program = PDFTOPDFKQ;
  cmd.args    = { "3", "carol", "scan", "1", "" };
  return cmd;
}

class PdftopdfkqCopy : public ::testing::TestWithParam<SizeRoute> {};

TEST_P(PdftopdfkqCopy, CopiesTheDocumentUnchanged)
{
  const SizeRoute &c = GetParam();
  TempDir         dir;
  std::string     doc = randomBytes(c.size, 0x5eed + c.size);
  Command         cmd = passCommand();

  writeFile(dir.file("doc.pdf"), doc);

  routeDocument(cmd, c.route, dir.file("doc.pdf"), doc);

  Result r = run(cmd);

  ASSERT_TRUE(cleanSuccess(r));
  EXPECT_EQ(r.out.size(), doc.size());
  EXPECT_TRUE(r.out == doc) << "document changed on the way";
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, PdftopdfkqCopy,
    ::testing::ValuesIn(std::vector<SizeRoute>{
        { 0, Route::StdinFile },
        { 0, Route::StdinPipe },
        { 0, Route::FileOverDecoy },
        { (5 << 20) + 3, Route::StdinFile },
        { (5 << 20) + 3, Route::StdinPipe },
        { (5 << 20) + 3, Route::FileOverDecoy } }),
    sizeRouteName);

TEST(PdftopdfkqFailure, MissingFileIsOneErrorAndNoOutput)
{
  TempDir dir;
  Command    cmd = passCommand();
  cmd.args.push_back(dir.file("missing.pdf"));

  auto   before = spoolFiles();
  Result r = run(cmd);

  EXPECT_TRUE(cleanFailure(r, before,
                           quoteEre("ERROR: Unable to open '" + dir.file("missing.pdf") +
                                    "': No such file or directory\n")));
}

TEST(PdftopdfkqFailure, FailingOutputIsOneError)
{
  struct Case
  {
    const char *name;
    Out        out;
    const char *err;
  };
  const Case cases[] = {
    { "/dev/full", Out::File,
      "ERROR: Unable to write standard output: No space left on device\n" },
    { "closed pipe", Out::ClosedPipe,
      "ERROR: Unable to write standard output: Broken pipe\n" },
  };

  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);

    Command cmd = passCommand();
    cmd.in          = In::Pipe;
    cmd.stdin_data  = randomBytes(700000, 11);
    cmd.out         = c.out;
    cmd.stdout_path = "/dev/full";

    auto   before = spoolFiles();
    Result r = run(cmd);

    EXPECT_TRUE(cleanFailure(r, before, quoteEre(c.err)));
  }
}

TEST(PdftopdfkqFailure, UnreadableInputIsOneError)
{
  TempDir dir;
  Command    cmd = passCommand();
  cmd.args.push_back(dir.path());      // opens, but read() fails

  auto   before = spoolFiles();
  Result r = run(cmd);

  EXPECT_TRUE(cleanFailure(r, before, "ERROR: [^\n]*Is a directory\n"));
}

//
// Page selection.
//

// The pages of a PDF, as the numbers of their "(doc page n)" texts in
// order, read with qpdf (which also counts them); empty on failure.
std::vector<int> pageLabels(const TempDir &dir, const std::string &pdf)
{
  writeFile(dir.file("selected.pdf"), pdf);

  Command count;
  count.program = KQ_QPDF;
  count.args    = { "--show-npages", dir.file("selected.pdf") };
  Result n = run(count);
  EXPECT_TRUE(n.exited && n.exit_code == 0) << n.describe() << " " << n.err;

  Command qdf;
  qdf.program = KQ_QPDF;
  qdf.args    = { "--qdf", "--object-streams=disable", dir.file("selected.pdf"), "-" };
  Result r = run(qdf);
  EXPECT_TRUE(r.exited && r.exit_code == 0) << r.describe() << " " << r.err;

  std::vector<int> labels;
  const std::string mark = "(doc page ";
  for (size_t pos = r.out.find(mark); pos != std::string::npos; pos = r.out.find(mark, pos + 1))
    labels.push_back(atoi(r.out.c_str() + pos + mark.size()));

  EXPECT_EQ(std::to_string(labels.size()) + "\n", n.out) << "qpdf counts other pages";
  return labels;
}

TEST(PdftopdfkqPages, WritesExactlyTheSelectedPages)
{
  struct Case
  {
    const char       *name;
    const char       *options;
    Route            route;
    std::vector<int> pages;
  };
  const Case cases[] = {
    { "single page",        "page-ranges=2",           Route::FileArgument, { 2 } },
    { "range",              "page-ranges=2-4",         Route::FileArgument, { 2, 3, 4 } },
    { "open range",         "page-ranges=4-",          Route::FileArgument, { 4, 5 } },
    { "scheduler's open range", "page-ranges=3-2147483647", Route::FileArgument, { 3, 4, 5 } },
    { "from the start",     "page-ranges=-2",          Route::FileArgument, { 1, 2 } },
    { "several, any order", "page-ranges=5,1-2,2",     Route::FileArgument, { 1, 2, 5 } },
    { "end past the last page", "page-ranges=4-9",     Route::FileArgument, { 4, 5 } },
    { "among other options, quoted",
      "media=A4 PAGE-RANGES='1, 3' sides=one-sided",   Route::FileArgument, { 1, 3 } },
    { "last of two wins",   "page-ranges=1 page-ranges=5", Route::FileArgument, { 5 } },
    { "standard input file", "page-ranges=3",          Route::StdinFile,    { 3 } },
    { "standard input pipe", "page-ranges=1,4-5",      Route::StdinPipe,    { 1, 4, 5 } },
    { "file over decoy",    "page-ranges=2",           Route::FileOverDecoy, { 2 } },
  };

  ASSERT_TRUE(*KQ_QPDF) << "qpdf not installed";

  TempDir     dir;
  std::string doc = pagedPdf(5);
  writeFile(dir.file("doc.pdf"), doc);
  ASSERT_EQ(pageLabels(dir, doc), (std::vector<int>{ 1, 2, 3, 4, 5 }));

  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);

    Command cmd = passCommand();
    cmd.args[4] = c.options;
    routeDocument(cmd, c.route, dir.file("doc.pdf"), doc);

    auto   before = spoolFiles();
    Result r = run(cmd);

    ASSERT_TRUE(cleanSuccess(r));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(pageLabels(dir, r.out), c.pages);
    EXPECT_EQ(leftSpoolFiles(before), std::set<std::string>{});
  }
}

TEST(PdftopdfkqPages, RefusesWhatItCannotSelect)
{
  struct Case
  {
    const char *name;
    const char *options;
    bool       broken;                  // the document is not a PDF
    Route      route;
    const char *err;                    // ERE of all of standard error
  };
  const Case cases[] = {
    { "page past the end", "page-ranges=6", false, Route::FileArgument,
      "ERROR: The page-ranges value \"6\" asks for page 6, but the document has 5 pages\n" },
    { "range past the end", "page-ranges=1,6-8", false, Route::StdinPipe,
      "ERROR: The page-ranges value \"1,6-8\" asks for page 6, but the document has 5 pages\n" },
    { "page zero", "page-ranges=0-2", false, Route::FileArgument,
      "ERROR: Invalid page-ranges value \"0-2\"[^\n]*\n" },
    { "reversed range", "page-ranges=3-2", false, Route::FileArgument,
      "ERROR: Invalid page-ranges value \"3-2\"[^\n]*\n" },
    { "not a number", "page-ranges=all", false, Route::FileArgument,
      "ERROR: Invalid page-ranges value \"all\"[^\n]*\n" },
    { "broken PDF", "page-ranges=1", true, Route::FileArgument,
      "ERROR: Unable to read the PDF document: [^\n]+\n" },
    { "broken PDF on a pipe", "page-ranges=1", true, Route::StdinPipe,
      "ERROR: Unable to read the PDF document: [^\n]+\n" },
  };

  TempDir     dir;
  std::string good   = pagedPdf(5);
  std::string broken = good.substr(0, good.size() / 2) + randomBytes(3000, 7);

  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);

    const std::string &doc = c.broken ? broken : good;
    writeFile(dir.file("doc.pdf"), doc);

    Command cmd = passCommand();
    cmd.args[4] = c.options;
    routeDocument(cmd, c.route, dir.file("doc.pdf"), doc);

    auto   before = spoolFiles();
    Result r = run(cmd);

    EXPECT_TRUE(cleanFailure(r, before, c.err))
        << "a document must not go on when the selection fails";
  }
}

// The selected pages of any page tree come out under one node whose /Count
// is theirs, each with what it inherited from the nodes above it, whatever
// the input's /Count entries claimed.
TEST(PdftopdfkqPages, SelectsFromAnyTreeWithATrueCount)
{
  struct Case
  {
    const char       *name;
    std::string      shape;             // treePdf()
    const char       *ranges;
    std::vector<int> pages;
  };
  const Case cases[] = {
    { "nested, every count wrong", "[=1 [=7 p p] [p [p p]] p]", "2-5", { 2, 3, 4, 5 } },
    { "root claims none", "[=0 p p p]", "2-", { 2, 3 } },
    { "root claims no count", "[=- [p] [p]]", "1,2", { 1, 2 } },
    { "a page listed twice, the second kept", "[p & p]", "2-3", { 1, 2 } },
    { "null and dangling kids", "[p n d p]", "2", { 2 } },
    { "deep but within bounds", std::string(3000, '[') + "p p" + std::string(3000, ']'),
      "2", { 2 } },
  };

  ASSERT_TRUE(*KQ_QPDF) << "qpdf not installed";

  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);

    TempDir dir;
    Command cmd = passCommand();

    writeFile(dir.file("doc.pdf"), treePdf(c.shape));
    cmd.args[4] = std::string("page-ranges=") + c.ranges;
    cmd.args.push_back(dir.file("doc.pdf"));

    Result r = run(cmd);

    ASSERT_TRUE(cleanSuccess(r));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(pageLabels(dir, r.out), c.pages);

    // One node, its /Count the pages; every page with its own page size
    // and fonts (in the input they were only the root's).
    Command qdf;
    qdf.program = KQ_QPDF;
    qdf.args    = { "--qdf", "--object-streams=disable", dir.file("selected.pdf"), "-" };
    std::string out = run(qdf).out;
    auto        occurrences = [&](const std::string &what) {
      size_t n = 0;
      for (size_t pos = out.find(what); pos != std::string::npos; pos = out.find(what, pos + 1))
        n ++;
      return n;
    };

    EXPECT_EQ(1u, occurrences("/Count "));
    EXPECT_NE(std::string::npos, out.find("/Count " + std::to_string(c.pages.size()) + "\n"));
    EXPECT_EQ(c.pages.size(), occurrences("/MediaBox"));
    EXPECT_EQ(c.pages.size(), occurrences("/Resources"));
  }
}

// A page tree too deep for a renderer's stack, or one that loops or shares
// a node, ends the selection with an ERROR line naming the fault; nothing
// is written, from one level past the limit to a tree that once crashed
// the selector.
TEST(PdftopdfkqPages, RefusesAFaultyPageTree)
{
  struct Case
  {
    const char  *name;
    std::string doc;
    const char  *err;
  };
  const Case cases[] = {
    { "4097 levels deep", deepPdf(4097),
      "ERROR: The PDF document's page tree is more than 4096 levels deep\n" },
#if !defined(__SANITIZE_ADDRESS__)
    // Deep enough to overflow a recursive reader's stack: this tree once
    // crashed libqpdf.  Under AddressSanitizer reading its objects alone
    // takes seconds (every allocation is traced), so there the time bound
    // would answer first and the row above checks the limit alone.
    { "100000 levels deep", deepPdf(100000),
      "ERROR: The PDF document's page tree is more than 4096 levels deep\n" },
#endif
    { "a loop", treePdf("[p [p ^] p]"),
      "ERROR: The PDF document's page tree loops: node 2 0 R is among its own kids\n" },
    { "a node with two parents", treePdf("[[p] &]"),
      "ERROR: The PDF document's page tree reaches node 4 0 R twice\n" },
  };

  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);

    TempDir dir;
    Command cmd = passCommand();

    writeFile(dir.file("doc.pdf"), c.doc);
    cmd.args[4] = "page-ranges=1";
    cmd.args.push_back(dir.file("doc.pdf"));

    auto   before = spoolFiles();
    Result r = run(cmd);

    EXPECT_TRUE(cleanFailure(r, before, quoteEre(c.err)));
  }
}

// An output that cannot be written ends the job with one ERROR line.
TEST(PdftopdfkqPages, FailingOutputIsOneError)
{
  TempDir dir;
  writeFile(dir.file("doc.pdf"), pagedPdf(3));

  Command cmd = passCommand();
  cmd.args[4]     = "page-ranges=2-3";
  cmd.args.push_back(dir.file("doc.pdf"));
  cmd.out         = Out::File;
  cmd.stdout_path = "/dev/full";

  auto   before = spoolFiles();
  Result r = run(cmd);

  EXPECT_TRUE(cleanFailure(r, before, quoteEre("ERROR: Unable to write the selected pages: "
                                               "No space left on device\n")));
}

// Without a page selection the document is not parsed at all: even bytes
// that are no PDF pass unchanged, also with an empty page-ranges value.
TEST(PdftopdfkqPages, NoSelectionMeansNoParsing)
{
  TempDir     dir;
  std::string doc = randomBytes(100000, 99);
  writeFile(dir.file("doc.bin"), doc);

  for (const char *options : { "", "page-ranges=", "media=A4 page-ranges-extra=2 xpage-ranges=1" })
  {
    SCOPED_TRACE(options);

    Command cmd = passCommand();
    cmd.args[4] = options;
    routeDocument(cmd, Route::StdinPipe, dir.file("doc.bin"), doc);

    Result r = run(cmd);

    ASSERT_TRUE(cleanSuccess(r));
    EXPECT_TRUE(r.out == doc) << "document changed on the way";
  }
}

// A document from a pipe is spooled to be read from its end, into TMPDIR
// and without a name there, so that nothing is left even when the job is
// killed outright (the scheduler's SIGKILL of a filter that ignores a
// cancel).
TEST(PdftopdfkqPages, PipeIsSpooledWithoutAName)
{
  TempDir     spool_dir;
  std::string doc = pagedPdf(3);
  Command     cmd = passCommand();

  cmd.args[4]         = "page-ranges=2";
  cmd.env             = { { "TMPDIR", spool_dir.path() } };
  cmd.in              = In::Pipe;
  cmd.stdin_data      = doc;
  cmd.keep_stdin_open = true;           // the document never ends

  Process p(cmd);
  ASSERT_TRUE(p.started());

  std::vector<std::pair<std::string, off_t>> open_files;
  bool ready = p.pumpUntil([&] {
    open_files = openFilesIn(p.pid(), spool_dir.path());
    return open_files.size() == 1 &&
           open_files[0].second == static_cast<off_t>(doc.size());
  }, milliseconds(10000));
  ASSERT_TRUE(ready) << "no spool file with the document in TMPDIR";

  EXPECT_EQ(dirEntries(spool_dir.path()), std::set<std::string>{})
      << "the spool file has a name";

  p.signal(SIGKILL);
  Result r = p.finish();
  EXPECT_EQ(r.term_signal, SIGKILL) << r.describe();
  EXPECT_EQ(dirEntries(spool_dir.path()), std::set<std::string>{});
}

// The page selection program is the one beside the filter: never one found
// on the search path, and its absence is an error, not a silent full copy.
TEST(PdftopdfkqPages, HelperComesOnlyFromTheFiltersFolder)
{
  TempDir dir;
  mkdir(dir.file("alone").c_str(), 0755);
  mkdir(dir.file("path").c_str(), 0755);
  writeFile(dir.file("alone/pdftopdfkq"), readFile(PDFTOPDFKQ), 0755);
  writeFile(dir.file("path/kqpdfpages"), "#!/bin/sh\necho impostor\n", 0755);
  writeFile(dir.file("doc.pdf"), pagedPdf(2));

  Command cmd = passCommand();
  cmd.program = dir.file("alone/pdftopdfkq");
  cmd.args[4] = "page-ranges=1";
  cmd.args.push_back(dir.file("doc.pdf"));
  cmd.env.push_back({ "PATH", dir.file("path") });

  auto   before = spoolFiles();
  Result r = run(cmd);

  EXPECT_TRUE(cleanFailure(r, before,
                           quoteEre("ERROR: Unable to run the page selection program '" +
                                    dir.file("alone/kqpdfpages") +
                                    "': No such file or directory\n")));
}

} // namespace
