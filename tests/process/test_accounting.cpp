//
// Process tests of what the PJL filters print and report for a job's
// pages and copies: the scheduler's page accounting ("PAGE: total N", the
// document's pages times the copies, counted beside the send) and copy
// counts past the printer's maximum of 999, sent as several PJL jobs with
// the same settings that together make exactly the count asked for.
//

#include "kqproc.h"

#include <climits>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace kqtest;

namespace {


Command filterCommand(const char *program, const std::string &copies,
                      const std::string &options = "")
{
  Command cmd;
  cmd.program = program;
  cmd.args    = { "42", "alice", "ledger", copies, options };
  cmd.env     = noPpdEnv();
  return cmd;
}

// The header lines of an envelope that name a count ("COPIES=", "QTY="),
// and the rest of the header without them.
std::pair<std::vector<std::string>, std::string> splitCounts(const Envelope &env)
{
  std::vector<std::string> counts;
  std::string              rest;
  size_t                   pos = 0;

  while (pos < env.header.size())
  {
    size_t      nl   = env.header.find('\n', pos);
    std::string line = env.header.substr(pos, nl - pos + 1);

    if (!line.compare(0, 15, "@PJL SET COPIES") || !line.compare(0, 12, "@PJL SET QTY"))
      counts.push_back(line.substr(0, line.size() - 1));
    else
      rest += line;
    pos = nl + 1;
  }
  return { counts, rest };
}

// A damaged PDF of many objects and no cross-reference table: libqpdf
// scans all of it before it gives up, for several seconds.
std::string slowToCountPdf()
{
  std::string doc = "%PDF-1.4\n";

  for (int n = 1; n <= 600000; n ++)
    doc += std::to_string(n) + " 0 obj\n<< /Type /Page /K [1 2 3] >>\nendobj\n";
  return doc + "%%EOF\n";
}

// The page counters (kqpdfpages of this build) that are children of pid.
std::vector<pid_t> countersOf(pid_t pid)
{
  const std::string  helper = std::string(KQPDFPJL).substr(
      0, std::string(KQPDFPJL).rfind('/')) + "/kqpdfpages";
  std::vector<pid_t> found;

  for (const std::string &entry : dirEntries("/proc"))
  {
    if (entry.find_first_not_of("0123456789") != std::string::npos)
      continue;

    char    exe[PATH_MAX];
    ssize_t n = readlink(("/proc/" + entry + "/exe").c_str(), exe, sizeof(exe) - 1);
    FILE    *fp = fopen(("/proc/" + entry + "/stat").c_str(), "r");
    int     ppid = 0;
    char    state = 0;

    if (fp)
    {
      if (fscanf(fp, "%*d (%*[^)]) %c %d", &state, &ppid) != 2)
        ppid = 0;
      fclose(fp);
    }
    if (n > 0 && std::string(exe, static_cast<size_t>(n)) == helper && ppid == pid)
      found.push_back(std::stoi(entry));
  }
  return found;
}

// The counter of a running filter, once it has started; -1 if none is seen.
pid_t runningCounter(Process &p)
{
  std::vector<pid_t> counters;

  p.pumpUntil([&] { return !(counters = countersOf(p.pid())).empty(); },
              milliseconds(10000));
  return counters.empty() ? -1 : counters[0];
}

} // namespace

//
// Page accounting.
//

// The filter tells the scheduler the document's pages times the copies, in
// one "PAGE: total" line after the job.
TEST(Accounting, PageTotalIsThePagesTimesTheCopies)
{
  ASSERT_TRUE(*KQ_PS2PDF) << "ps2pdf not installed";

  struct Case
  {
    const char  *name;
    const char  *program;
    std::string doc;
    Route       route;
    const char  *copies;
    long long   total;
  };
  const Case cases[] = {
    { "one page", KQPDFPJL, pagedPdf(1), Route::FileArgument, "1", 1 },
    { "three pages, four copies", KQPDFPJL, pagedPdf(3), Route::FileArgument, "4", 12 },
    { "from a pipe (spooled)", KQPDFPJL, pagedPdf(5), Route::StdinPipe, "2", 10 },
    { "standard input a file", KQPDFPJL, pagedPdf(2), Route::StdinFile, "3", 6 },
    { "past the printer's maximum", KQPDFPJL, pagedPdf(3), Route::FileArgument, "1000",
      3000 },
    { "not what the page tree claims", KQPDFPJL, pagedPdf(2, 7), Route::FileArgument, "1",
      2 },
    { "PostScript, converted", KQPSPJL, pagedPs(3), Route::FileArgument, "2", 6 },
    { "PostScript from a pipe", KQPSPJL, pagedPs(2), Route::StdinPipe, "5", 10 },
  };

  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);

    TempDir dir;
    Command cmd = filterCommand(c.program, c.copies);

    writeFile(dir.file("doc"), c.doc);
    routeDocument(cmd, c.route, dir.file("doc"), c.doc);

    Result                r = run(cmd);
    std::vector<Envelope> envs;

    ASSERT_TRUE(cleanSuccess(r));
    ASSERT_TRUE(parseEnvelopes(r.out, &envs));
    EXPECT_EQ(c.total, pageTotal(r.err)) << printable(r.err);
    EXPECT_EQ("", withoutDebugLines(r.err.substr(0, r.err.rfind("PAGE: "))))
        << "the page line is the job's last word: " << printable(r.err);
  }
}

// A document libqpdf cannot read (one the printer may still repair) is
// printed all the same; only the accounting misses it, and says so in a
// DEBUG line.
TEST(Accounting, UncountableDocumentIsPrintedUncounted)
{
  const std::string doc = "%PDF-1.4\n" + randomBytes(5000, 77) + "\n%%EOF\n";
  TempDir           dir;
  Command           cmd = filterCommand(KQPDFPJL, "3");

  writeFile(dir.file("doc.pdf"), doc);
  cmd.args.push_back(dir.file("doc.pdf"));

  Result   r = run(cmd);
  Envelope env;

  ASSERT_TRUE(cleanSuccess(r));
  ASSERT_TRUE(parseEnvelope(r.out, &env));
  EXPECT_TRUE(env.body == doc);
  EXPECT_EQ(-1, pageTotal(r.err)) << printable(r.err);
  EXPECT_EQ("", withoutDebugLines(r.err)) << printable(r.err);
  EXPECT_NE(std::string::npos, r.err.find("DEBUG: The job's pages are not counted: "))
      << printable(r.err);
}

// A page tree made to be counted one way and printed another: the count is
// the pages a renderer prints (the tree's leaves), whatever the /Count
// entries claim, and a claim that is wrong is noted in a DEBUG line; the
// same whether the filter counts the document itself or libqpdf does.
TEST(Accounting, PagesAreTheLeavesWhateverTheTreeClaims)
{
  struct Case
  {
    const char  *name;
    std::string shape;                  // treePdf()
    const char  *copies;
    long long   total;
    const char  *debug;                 // the line about the claim, if any
    bool        streams = false;        // rewritten with object streams
  };
  const Case cases[] = {
    { "one page that claims none", "[=0 p]", "5", 5,
      "DEBUG: The document's page tree claims 0 pages; it has 1\n" },
    { "three pages that claim two", "[=2 p p p]", "1", 3,
      "DEBUG: The document's page tree claims 2 pages; it has 3\n" },
    { "two pages that claim a trillion", "[=1000000000000 p p]", "1", 2,
      "DEBUG: The document's page tree claims 1000000000000 pages; it has 2\n" },
    { "nested, every count wrong", "[=3 [=1 p p] [=9 p p]]", "2", 8,
      "DEBUG: The document's page tree claims 3 pages; it has 4\n" },
    { "no count at all", "[=- p p p]", "1", 3,
      "DEBUG: The document's page tree gives no page count; it has 3 pages\n" },
    { "a page listed twice prints twice", "[p &]", "1", 2,
      "DEBUG: The document's page tree claims 1 page; it has 2\n" },
    { "null and dangling kids are no pages", "[p n d [p n]]", "3", 6, nullptr },
    { "a true count", "[[p p] [p [p]] p]", "2", 10, nullptr },
    { "deep but within bounds", std::string(3000, '[') + "p" + std::string(3000, ']'),
      "1", 1, nullptr },
    // Counted by libqpdf (the helper): objects in object streams.
    { "in object streams, claims none", "[=0 p]", "5", 5,
      "DEBUG: The document's page tree claims 0 pages; it has 1\n", true },
    { "in object streams, nested, every count wrong", "[=3 [=1 p p] [=9 p p]]", "2", 8,
      "DEBUG: The document's page tree claims 3 pages; it has 4\n", true },
  };

  ASSERT_TRUE(*KQ_QPDF) << "qpdf not installed";

  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);

    TempDir     dir;
    std::string doc = treePdf(c.shape);
    Command     cmd = filterCommand(KQPDFPJL, c.copies);

    writeFile(dir.file("doc.pdf"), doc);
    if (c.streams)
    {
      Command qpdf;
      qpdf.program = KQ_QPDF;
      qpdf.args    = { "--object-streams=generate", dir.file("doc.pdf"), dir.file("s.pdf") };
      ASSERT_TRUE(cleanSuccess(run(qpdf)));
      doc = readFile(dir.file("s.pdf"));
      writeFile(dir.file("doc.pdf"), doc);
    }
    cmd.args.push_back(dir.file("doc.pdf"));

    Result   r = run(cmd);
    Envelope env;

    ASSERT_TRUE(cleanSuccess(r));
    ASSERT_TRUE(parseEnvelope(r.out, &env));
    EXPECT_TRUE(env.body == doc);
    EXPECT_EQ(c.total, pageTotal(r.err)) << printable(r.err);
    EXPECT_EQ("", withoutDebugLines(r.err.substr(0, r.err.rfind("PAGE: "))))
        << printable(r.err);
    if (c.debug)
      EXPECT_NE(std::string::npos, r.err.find(c.debug)) << printable(r.err);
    else
      EXPECT_EQ(std::string::npos, r.err.find("page tree")) << printable(r.err);
  }
}

// A page tree that cannot be counted soundly (one too deep for a renderer's
// stack, a loop, a node with two parents) leaves the job uncounted, with a
// warning that names the fault, never with a smaller number; the job is
// sent whole.
TEST(Accounting, FaultyPageTreeIsPrintedUncounted)
{
  struct Case
  {
    const char  *name;
    std::string doc;
    const char  *fault;
  };
  const Case cases[] = {
    { "4097 levels deep", deepPdf(4097),
      "The PDF document's page tree is more than 4096 levels deep" },
#if !defined(__SANITIZE_ADDRESS__)
    // Deep enough to overflow a recursive reader's stack: this tree once
    // crashed libqpdf.  Under AddressSanitizer reading its objects alone
    // takes seconds (every allocation is traced), so there the time bound
    // would answer first and the row above checks the limit alone.
    { "100000 levels deep", deepPdf(100000),
      "The PDF document's page tree is more than 4096 levels deep" },
#endif
    { "a loop", treePdf("[p [p ^] p]"),
      "The PDF document's page tree loops: node 2 0 R is among its own kids" },
    { "a node with two parents", treePdf("[[p] &]"),
      "The PDF document's page tree reaches node 4 0 R twice" },
  };

  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);

    TempDir dir;
    Command cmd = filterCommand(KQPDFPJL, "2");

    writeFile(dir.file("doc.pdf"), c.doc);
    cmd.args.push_back(dir.file("doc.pdf"));

    Result   r = run(cmd);
    Envelope env;

    ASSERT_TRUE(cleanSuccess(r));
    ASSERT_TRUE(parseEnvelope(r.out, &env));
    EXPECT_TRUE(env.body == c.doc);
    EXPECT_EQ(-1, pageTotal(r.err)) << printable(r.err);
    EXPECT_EQ(std::string("WARNING: The job's pages are not counted: ") + c.fault + "\n",
              withoutDebugLines(r.err));
  }
}

// A count that takes too long is given up: the filter ends soon after the
// job is out, stops the counter and warns; the job is sent whole, only
// uncounted.
TEST(Accounting, SlowCountIsGivenUpAndStopped)
{
  const std::string doc = slowToCountPdf();
  TempDir           dir;
  Command           cmd = filterCommand(KQPDFPJL_TEST, "1");

  writeFile(dir.file("doc.pdf"), doc);
  cmd.args.push_back(dir.file("doc.pdf"));
  cmd.env.push_back({ "KQ_TEST_COUNT_WAIT_MS", "200" });

  Process p(cmd);
  pid_t   counter = runningCounter(p);

  ASSERT_GT(counter, 0) << "no counter seen";

  Result   r = p.finish();
  Envelope env;

  ASSERT_TRUE(cleanSuccess(r));
  ASSERT_TRUE(parseEnvelope(r.out, &env));
  EXPECT_TRUE(env.body == doc);
  EXPECT_EQ(-1, pageTotal(r.err)) << printable(r.err);
  EXPECT_NE(std::string::npos,
            r.err.find("WARNING: The job's pages are not counted: The page counter gave no "
                       "answer within 200 ms\n")) << printable(r.err);
  EXPECT_FALSE(processAlive(counter)) << "the counter outlived its filter";
}

// A filter killed outright (SIGKILL, no chance to clean up) takes its
// counter along.
TEST(Accounting, KilledFilterTakesItsCounterAlong)
{
  const std::string doc = slowToCountPdf();
  TempDir           dir;
  Command           cmd = filterCommand(KQPDFPJL, "1");

  writeFile(dir.file("doc.pdf"), doc);
  cmd.args.push_back(dir.file("doc.pdf"));

  Process p(cmd);
  pid_t   counter = runningCounter(p);

  ASSERT_GT(counter, 0) << "no counter seen";
  p.signal(SIGKILL);

  Result r = p.finish();

  EXPECT_EQ(SIGKILL, r.term_signal) << r.describe();
  // The kernel ends it at once; left alone it would count for seconds.
  for (int i = 0; i < 200 && processAlive(counter); i ++)
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_FALSE(processAlive(counter)) << "the counter outlived its filter";
}

//
// Copies.
//

// More copies than the printer makes of one job: PJL jobs of at most 999
// copies, each with the same settings and the whole document, that add up
// to the count asked for; a secure job carries its PIN in each.
TEST(Copies, PastThePrinterMaximumGoAsSeveralJobs)
{
  struct Case
  {
    const char               *name;
    const char               *program;
    const char               *copies;
    const char               *options;
    std::vector<std::string> counts;     // the count line of each job
    std::vector<std::string> each;       // lines every job's header has
  };
  const Case cases[] = {
    { "at the maximum", KQPDFPJL, "999", "", { "@PJL SET COPIES=999" }, {} },
    { "one past it", KQPDFPJL, "1000", "",
      { "@PJL SET COPIES=999", "@PJL SET COPIES=1" }, {} },
    { "collated", KQPDFPJL, "2500", "collate",
      { "@PJL SET QTY=999", "@PJL SET QTY=999", "@PJL SET QTY=502" },
      { "@PJL SET COLLATE=COLLATENORMAL" } },
    { "secure", KQPDFPJL, "1998", "job-password=8642",
      { "@PJL SET COPIES=999", "@PJL SET COPIES=999" },
      { "@PJL SET HOLD=STORE", "@PJL SET HOLDKEY=\"8642\"" } },
    { "PostScript", KQPSPJL, "1001", "",
      { "@PJL SET COPIES=999", "@PJL SET COPIES=2" }, {} },
  };
  const std::string pdf = pagedPdf(2);
  const std::string ps  = pagedPs(2);

  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);

    if (c.program == std::string(KQPSPJL) && !*KQ_PS2PDF)
    {
      ADD_FAILURE() << "ps2pdf not installed";
      continue;
    }

    TempDir     dir;
    Command     cmd = filterCommand(c.program, c.copies, c.options);
    bool        is_ps = c.program == std::string(KQPSPJL);

    writeFile(dir.file("doc"), is_ps ? ps : pdf);
    cmd.args.push_back(dir.file("doc"));

    Result                r = run(cmd);
    std::vector<Envelope> envs;

    ASSERT_TRUE(cleanSuccess(r));
    ASSERT_TRUE(parseEnvelopes(r.out, &envs));
    ASSERT_EQ(c.counts.size(), envs.size());
    EXPECT_EQ("", withoutDebugLines(r.err.substr(0, r.err.rfind("PAGE: "))))
        << "no warning: every copy is printed";
    EXPECT_EQ(2 * std::stoll(c.copies), pageTotal(r.err)) << printable(r.err);

    std::string first_rest;

    for (size_t i = 0; i < envs.size(); i ++)
    {
      auto [counts, rest] = splitCounts(envs[i]);

      EXPECT_EQ(std::vector<std::string>{ c.counts[i] }, counts) << "job " << i + 1;
      for (const std::string &line : c.each)
        EXPECT_NE(std::string::npos, envs[i].header.find(line + "\n"))
            << line << " missing from job " << i + 1;
      if (i == 0)
        first_rest = rest;
      EXPECT_EQ(first_rest, rest) << "job " << i + 1 << " has other settings";
      EXPECT_TRUE(envs[i].body == envs[0].body) << "job " << i + 1 << " has another body";
      if (!is_ps)
      {
        EXPECT_TRUE(envs[i].body == pdf);
      }
    }

    // The PIN never reaches the log.
    EXPECT_EQ(std::string::npos, r.err.find("8642")) << printable(r.err);
  }
}
