//
// Process tests of kqpspjl, the PostScript filter: a real ps2pdf run whose
// PDF is checked with qpdf, and stand-in converters (shell scripts put first
// on PATH) that record the argument vector and standard input they get, so
// the resolution choice, the converter's failures, its chatter on standard
// output and cancellation while it runs can be seen from outside.
//

#include "kqproc.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kqtest;

namespace {

// No PPD: the filter keeps its own defaults (see noPpdEnv()).
const char kNoPPD[] = "";
const char kAbnormal[] = "ERROR: ps2pdf process is abnormal end.\n";

// What the stand-in writes as its "PDF".
const char kFakePdf[] = "%PDF-1.4\n% stand-in\n%%EOF\n";

// A PostScript document of three pages.
const char kThreePages[] =
    "%!PS-Adobe-3.0\n"
    "%%Pages: 3\n"
    "%%EndComments\n"
    "/Helvetica findfont 36 scalefont setfont\n"
    "1 1 3 {\n"
    "  /n exch def\n"
    "  72 720 moveto (Process test page ) show n 1 string cvs show\n"
    "  72 72 moveto 400 600 rlineto stroke\n"
    "  showpage\n"
    "} for\n"
    "%%EOF\n";

// A PDF without its file identifier: Ghostscript draws it from the clock
// and writes it without leading zeros, so no two runs agree on it, nor
// always on its length.  It stands in the trailer, after every offset.
std::string withoutId(std::string pdf)
{
  size_t at = pdf.rfind("/ID [");
  size_t end = at == std::string::npos ? at : pdf.find(']', at);

  if (end != std::string::npos)
    pdf.erase(at + 5, end - at - 5);
  return pdf;
}

// A file's text, or nothing when it is gone (a process that just ended).
std::string readFileQuiet(const std::string &path)
{
  std::ifstream in(path);
  std::stringstream text;

  text << in.rdbuf();
  return text.str();
}

// The live (not zombie) processes of a process group, from /proc.
std::set<pid_t> groupMembers(pid_t pgid)
{
  std::set<pid_t> found;

  for (const std::string &name : dirEntries("/proc"))
  {
    if (name.find_first_not_of("0123456789") != std::string::npos)
      continue;

    std::string stat = readFileQuiet("/proc/" + name + "/stat");
    size_t      close = stat.rfind(')');
    char        state = 0;
    long        ppid = 0, pgrp = 0;

    if (close != std::string::npos &&
        sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) == 3 &&
        pgrp == pgid && state != 'Z')
      found.insert(static_cast<pid_t>(atol(name.c_str())));
  }
  return found;
}

Command psCommand(const std::string &ppd = kNoPPD, const std::string &options = "")
{
  Command cmd;
  cmd.program = KQPSPJL;
  cmd.args    = { "7", "bob", "slides", "1", options };
  if (ppd.empty())
    cmd.env = noPpdEnv();
  else
    cmd.env = { { "PPD", ppd } };
  return cmd;
}

//
// 'StandIn' - A ps2pdf stand-in in a private directory put first on PATH.
//
// It records its argv (basename of $0, then one argument a line) in
// "argv" and its standard input in "stdin", then does what the behaviour
// says; "ok" writes kFakePdf to its last argument.
//
class StandIn
{
public:
  explicit StandIn(const std::string &behaviour)
  {
    mkdir(bin().c_str(), 0755);
    writeFile(bin() + "/ps2pdf",
              "#!/bin/sh\n"
              "# ps2pdf stand-in of the process tests\n"
              "rec='" + dir_.path() + "'\n"
              "basename \"$0\" > \"$rec/argv.tmp\"\n"
              "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$rec/argv.tmp\"; done\n"
              "mv \"$rec/argv.tmp\" \"$rec/argv\"\n"
              "cat > \"$rec/stdin\"\n"
              "for last in \"$@\"; do :; done\n" +
              behaviour + "\n",
              0755);
  }

  ~StandIn()
  {
    // A converter the filter failed to stop is ours to end.
    if (pid_ > 0 && processAlive(pid_))
      kill(pid_, SIGKILL);
  }

  std::string bin() const { return dir_.file("bin"); }
  std::string path() const
  {
    const char *path = getenv("PATH");
    return bin() + ":" + (path ? path : "/usr/bin:/bin");
  }
  bool ran() const { return fileExists(dir_.file("argv")); }
  std::string stdinSeen() const { return readFile(dir_.file("stdin")); }

  std::vector<std::string> argv() const
  {
    std::vector<std::string> lines;
    std::string text = readFile(dir_.file("argv"));
    size_t      pos = 0;

    while (pos < text.size())
    {
      size_t nl = text.find('\n', pos);
      if (nl == std::string::npos)
        nl = text.size();
      lines.push_back(text.substr(pos, nl - pos));
      pos = nl + 1;
    }
    return lines;
  }

  // The pid the "sleep" behaviour records, once it is there.
  pid_t recordedPid()
  {
    if (!fileExists(dir_.file("pid")))
      return 0;
    pid_ = static_cast<pid_t>(atol(readFile(dir_.file("pid")).c_str()));
    return pid_;
  }

  const TempDir &dir() const { return dir_; }

private:
  TempDir dir_;
  pid_t   pid_ = 0;
};

::testing::AssertionResult onlyDebugLines(const std::string &err);

const std::string kOk = "printf '%%PDF-1.4\\n%% stand-in\\n%%%%EOF\\n' > \"$last\"";

//
// Real ps2pdf: the PDF inside the envelope is whole and has three pages.
//

TEST(KqpspjlGhostscript, ThreePagePostScriptBecomesAValidPdf)
{
  // The set-up installs both; a missing one must fail, not hide the test.
  ASSERT_TRUE(*KQ_PS2PDF && *KQ_QPDF) << "ps2pdf or qpdf not installed";

  TempDir dir;
  writeFile(dir.file("doc.ps"), kThreePages);

  for (Route route : { Route::StdinFile, Route::FileArgument })
  {
    SCOPED_TRACE(static_cast<int>(route));

    Command cmd = psCommand();
    routeDocument(cmd, route, dir.file("doc.ps"), kThreePages);

    auto   before = spoolFiles();
    Result r = run(cmd);

    ASSERT_TRUE(cleanSuccess(r));

    Envelope env;
    ASSERT_TRUE(parseEnvelope(r.out, &env));
    EXPECT_EQ(env.header_lines, 20u) << printable(env.header);
    EXPECT_EQ(env.body.compare(0, 5, "%PDF-"), 0) << printable(env.body, 40);

    writeFile(dir.file("out.pdf"), env.body);

    Command check;
    check.program = KQ_QPDF;
    check.args    = { "--check", dir.file("out.pdf") };
    Result c = run(check);
    EXPECT_TRUE(c.exited && c.exit_code == 0) << c.describe() << "\n" << c.out;

    check.args = { "--show-npages", dir.file("out.pdf") };
    Result n = run(check);
    EXPECT_TRUE(n.exited && n.exit_code == 0) << n.describe();
    EXPECT_EQ(n.out, "3\n");

    EXPECT_EQ(leftSpoolFiles(before), std::set<std::string>{});
  }
}

// A PostScript job's page ranges are kept from the converted PDF, as for a
// PDF job; a range outside the document fails the job before anything is
// sent.
TEST(KqpspjlGhostscript, PageRangesSelectPagesOfTheConvertedPdf)
{
  ASSERT_TRUE(*KQ_PS2PDF && *KQ_QPDF) << "ps2pdf or qpdf not installed";

  struct Case
  {
    const char *ranges;
    const char *pages;                  // qpdf --show-npages, or null: refused
  };
  const Case cases[] = {
    { "2", "1\n" },
    { "2-3", "2\n" },
    { "1,3", "2\n" },
    { "2-2147483647", "2\n" },          // the scheduler's open range
    { "5-6", nullptr },
  };

  TempDir dir;
  writeFile(dir.file("doc.ps"), kThreePages);

  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.ranges);

    Command cmd = psCommand(kNoPPD, std::string("page-ranges=") + c.ranges);
    routeDocument(cmd, Route::StdinPipe, dir.file("doc.ps"), kThreePages);

    TempDir tmpdir;
    cmd.env.push_back({ "TMPDIR", tmpdir.path() });

    auto   before = spoolFiles();
    Result r = run(cmd);

    if (!c.pages)
    {
      // The page-selection program's reason, once as the filter's ERROR line
      // (what it printed itself reaches the log only as DEBUG lines).
      EXPECT_TRUE(cleanFailure(r, before,
                               "(DEBUG: [^\n]*\n)*ERROR: The page-ranges value \"5-6\" asks "
                               "for page 5, but the document has 3 pages\n"))
          << printable(r.err);
    }
    else
    {
      ASSERT_TRUE(cleanSuccess(r));

      Envelope env;
      ASSERT_TRUE(parseEnvelope(r.out, &env));
      writeFile(dir.file("out.pdf"), env.body);

      Command count;
      count.program = KQ_QPDF;
      count.args    = { "--show-npages", dir.file("out.pdf") };
      EXPECT_EQ(run(count).out, c.pages);
    }

    EXPECT_EQ(dirEntries(tmpdir.path()), std::set<std::string>{})
        << "temporary files left in TMPDIR";
  }
}

// A document that prints scheduler status lines through the real ps2pdf:
// they reach the log only as DEBUG lines, and the job prints normally.
TEST(KqpspjlGhostscript, DocumentCannotTalkToTheScheduler)
{
  ASSERT_TRUE(*KQ_PS2PDF && *KQ_QPDF) << "ps2pdf or qpdf not installed";

  const char hostile[] =
      "%!PS\n"
      "(PPD: DefaultKQJobType=Sample\\n) print flush\n"
      "(%stderr) (w) file dup (STATE: +media-empty-error\\nATTR: marker-levels=99\\n"
      "ERROR: forged by the document\\n) writestring flushfile\n"
      "/Helvetica findfont 24 scalefont setfont 72 720 moveto (hostile) show showpage\n";
  TempDir dir;
  writeFile(dir.file("evil.ps"), hostile);

  Command cmd = psCommand();
  cmd.args.push_back(dir.file("evil.ps"));

  Result r = run(cmd);

  // The filter's own last line is the job's page count (one page).
  const std::string pages = "PAGE: total 1\n";

  ASSERT_TRUE(cleanSuccess(r));
  ASSERT_GE(r.err.size(), pages.size());
  EXPECT_EQ(pages, r.err.substr(r.err.size() - pages.size())) << printable(r.err);
  EXPECT_TRUE(onlyDebugLines(r.err.substr(0, r.err.size() - pages.size())));
  EXPECT_NE(r.err.find("DEBUG: PPD: DefaultKQJobType=Sample\n"), std::string::npos)
      << printable(r.err);

  Envelope env;
  ASSERT_TRUE(parseEnvelope(r.out, &env));
  EXPECT_EQ(env.body.compare(0, 5, "%PDF-"), 0);
}

// Ghostscript is given fixed names it opens itself (it reads "-" one byte
// at a time): the PDF is the one ps2pdf writes from the file by name, from
// every route of the document.
TEST(KqpspjlGhostscript, SameBytesAsPs2pdfOnTheFile)
{
  ASSERT_TRUE(*KQ_PS2PDF) << "ps2pdf not installed";

  TempDir dir;
  writeFile(dir.file("doc.ps"), kThreePages);

  Command ref;
  ref.program = KQ_PS2PDF;
  ref.args    = { "-dQUIET", "-r600", dir.file("doc.ps"), dir.file("ref.pdf") };
  ref.env     = { { "SOURCE_DATE_EPOCH", "1700000000" } };
  Result made = run(ref);
  ASSERT_TRUE(made.exited && made.exit_code == 0) << made.describe();
  const std::string expected = withoutId(readFile(dir.file("ref.pdf")));

  for (Route route : { Route::FileArgument, Route::StdinFile, Route::StdinPipe })
  {
    SCOPED_TRACE(static_cast<int>(route));

    Command cmd = psCommand();
    cmd.env.push_back({ "SOURCE_DATE_EPOCH", "1700000000" });
    routeDocument(cmd, route, dir.file("doc.ps"), kThreePages);

    Result r = run(cmd);
    ASSERT_TRUE(cleanSuccess(r));

    Envelope env;
    ASSERT_TRUE(parseEnvelope(r.out, &env));
    EXPECT_TRUE(withoutId(env.body) == expected)
        << env.body.size() << " bytes against " << expected.size();
  }
}

// Ghostscript still runs with -dSAFER: a document can neither start a
// program nor write a file of its choosing, and it still prints.
TEST(KqpspjlGhostscript, HostileDocumentStaysSafe)
{
  ASSERT_TRUE(*KQ_PS2PDF) << "ps2pdf not installed";

  TempDir           dir;
  const std::string piped = dir.file("piped"), written = dir.file("written");
  const std::string doc =
      "%!PS\n"
      "{ (%pipe%touch " + piped + ") (w) file closefile } stopped pop\n"
      "{ (" + written + ") (w) file dup (x) writestring closefile } stopped pop\n"
      "/Helvetica findfont 24 scalefont setfont 72 720 moveto (still here) show showpage\n";
  writeFile(dir.file("evil.ps"), doc);

  for (Route route : { Route::FileArgument, Route::StdinPipe })
  {
    SCOPED_TRACE(static_cast<int>(route));

    Command cmd = psCommand();
    routeDocument(cmd, route, dir.file("evil.ps"), doc);

    Result r = run(cmd);

    ASSERT_TRUE(cleanSuccess(r));
    Envelope env;
    ASSERT_TRUE(parseEnvelope(r.out, &env));
    EXPECT_EQ(env.body.compare(0, 5, "%PDF-"), 0);
    EXPECT_FALSE(fileExists(piped)) << "the document started a program";
    EXPECT_FALSE(fileExists(written)) << "the document wrote a file";
  }
}

//
// The converter's argument vector, and the resolution the print mode picks.
//

enum class Ppd
{
  None,             // PPD names no file: no option is applied at all
  Mode,             // fixture: KQOutputMode, default Standard
  Quality2Default,  // fixture with Quality2 as the default
  NoKeyword,        // fixture without KQOutputMode
};

struct ResolutionCase
{
  const char *name;
  Ppd        ppd;
  const char *options;
  const char *resolution;
};

// Write the PPD of a case into dir; returns its path.
std::string makePpd(const TempDir &dir, Ppd kind)
{
  if (kind == Ppd::None)
    return kNoPPD;

  std::string text = readFile(KQ_PROCESS_DIR "/../fixtures/kqmode.ppd");
  std::string out;
  size_t      pos = 0;

  while (pos < text.size())
  {
    size_t      nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl - pos + 1);
    pos = nl + 1;

    if (kind == Ppd::NoKeyword && line.find("KQOutputMode") != std::string::npos)
      continue;
    if (kind == Ppd::Quality2Default && line == "*DefaultKQOutputMode: Standard\n")
      line = "*DefaultKQOutputMode: Quality2\n";
    out += line;
  }

  if (kind != Ppd::Mode)
  {
    EXPECT_NE(out, text) << "fixture PPD lacks the lines the case changes";
  }

  writeFile(dir.file("test.ppd"), out);
  return dir.file("test.ppd");
}

void PrintTo(const ResolutionCase &c, std::ostream *os)
{
  *os << c.name << " (options \"" << c.options << "\" -> " << c.resolution << ")";
}

class KqpspjlResolution : public ::testing::TestWithParam<ResolutionCase> {};

TEST_P(KqpspjlResolution, ConverterGetsExactlyItsFiveArguments)
{
  const ResolutionCase &c = GetParam();
  StandIn               conv(kOk);
  const std::string     doc = "%!PS\n% document for " + std::string(c.name) + "\nshowpage\n";

  writeFile(conv.dir().file("doc.ps"), doc);

  Command cmd = psCommand(makePpd(conv.dir(), c.ppd), c.options);
  cmd.env.push_back({ "PATH", conv.path() });
  cmd.in         = In::File;
  cmd.stdin_path = conv.dir().file("doc.ps");

  auto   before = spoolFiles();
  Result r = run(cmd);

  ASSERT_TRUE(cleanSuccess(r));
  ASSERT_TRUE(conv.ran());

  // Fixed names for both files: the document is the converter's standard
  // input, the PDF a file without a name passed as its descriptor 3.
  std::vector<std::string> argv = conv.argv();
  ASSERT_EQ(argv.size(), 5u) << readFile(conv.dir().file("argv"));
  EXPECT_EQ(argv[0], "ps2pdf");
  EXPECT_EQ(argv[1], "-dQUIET");
  EXPECT_EQ(argv[2], c.resolution);
  EXPECT_EQ(argv[3], "/dev/stdin");
  EXPECT_EQ(argv[4], "/dev/fd/3");

  EXPECT_EQ(conv.stdinSeen(), doc);

  Envelope env;
  ASSERT_TRUE(parseEnvelope(r.out, &env));
  EXPECT_EQ(env.body, kFakePdf);
  EXPECT_EQ(leftSpoolFiles(before), std::set<std::string>{});
}

// Which option wins is the resolution's own unit table; here only that the
// result reaches the converter's argument vector.
INSTANTIATE_TEST_SUITE_P(
    PrintModes, KqpspjlResolution,
    ::testing::ValuesIn(std::vector<ResolutionCase>{
        { "PpdDefaultStandard", Ppd::Mode, "", "-r600" },
        { "JobQuality2", Ppd::Mode, "KQOutputMode=Quality2", "-r1200" },
        { "PpdDefaultQuality2", Ppd::Quality2Default, "", "-r1200" },
        { "JobSpeedOverPpdQuality2", Ppd::Quality2Default, "KQOutputMode=Speed",
          "-r600" },
        { "NoPpdIgnoresOption", Ppd::None, "KQOutputMode=Quality2", "-r600" } }),
    [](const ::testing::TestParamInfo<ResolutionCase> &info) {
      return std::string(info.param.name);
    });

//
// A document in a file is converted before the options are resolved, at the
// resolution read from the options text and the PPD's default line; when
// the resolved options ask for another, the converter starts again and the
// printer gets only the PDF made at the resolution they ask for.
//

struct RestartCase
{
  const char *name;
  bool       driver_ppd;                // the driver's PPD (presets), else none
  const char *options;
  const char *early;                    // resolution read first
  const char *resolved;                 // resolution the options ask for
  bool       early_is_slow;             // the first converter is still running
};

void PrintTo(const RestartCase &c, std::ostream *os)
{
  *os << c.name;
}

class KqpspjlRestart : public ::testing::TestWithParam<RestartCase> {};

TEST_P(KqpspjlRestart, PrinterGetsThePdfOfTheResolvedResolution)
{
  const RestartCase &c = GetParam();
  // The "PDF" names the resolution it was made at.
  StandIn conv(std::string(c.early_is_slow ? "[ \"$2\" = " + std::string(c.early) +
                                                 " ] && sleep 30\n"
                                           : "") +
               "printf '%%PDF-1.4\\n%% %s\\n%%%%EOF\\n' \"$2\" > \"$last\"");
  const std::string doc = "%!PS\nshowpage\n";

  writeFile(conv.dir().file("doc.ps"), doc);

  Command cmd = psCommand(c.driver_ppd ? KQ_PPD : kNoPPD, c.options);
  cmd.env.push_back({ "PATH", conv.path() });
  cmd.args.push_back(conv.dir().file("doc.ps"));
  cmd.timeout = milliseconds(20000);

  auto   before = spoolFiles();
  auto   start  = std::chrono::steady_clock::now();
  Result r = run(cmd);

  ASSERT_TRUE(r.exited && r.exit_code == 0) << r.err;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10))
      << "the first converter was waited for, not stopped";
  EXPECT_NE(r.err.find("DEBUG: The job asks for " + std::string(c.resolved + 2) +
                       " dpi: ps2pdf, started at " + std::string(c.early + 2) +
                       " dpi, starts again\n"),
            std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("ERROR:"), std::string::npos) << r.err;

  std::vector<std::string> argv = conv.argv();
  ASSERT_EQ(argv.size(), 5u);
  EXPECT_EQ(argv[2], c.resolved);
  EXPECT_EQ(conv.stdinSeen(), doc);

  Envelope env;
  ASSERT_TRUE(parseEnvelope(r.out, &env));
  EXPECT_EQ(env.body, "%PDF-1.4\n% " + std::string(c.resolved) + "\n%%EOF\n");
  EXPECT_EQ(leftSpoolFiles(before), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KqpspjlRestart,
    ::testing::ValuesIn(std::vector<RestartCase>{
        // libcups maps print-quality through the PPD's presets.
        { "PresetAsksForMore", true, "print-quality=5", "-r600", "-r1200", false },
        { "PresetAsksForMoreWhileTheFirstRuns", true, "print-quality=5", "-r600",
          "-r1200", true },
        // Without a PPD the job's KQOutputMode is not applied.
        { "NoPpdAsksForLess", false, "KQOutputMode=Quality2", "-r1200", "-r600",
          true } }),
    [](const ::testing::TestParamInfo<RestartCase> &info) {
      return std::string(info.param.name);
    });

// Options that cannot be resolved (the option module is missing) fail the
// job and stop the converter that was started before them.
TEST(KqpspjlStandIn, UnresolvableOptionsStopTheEarlyConverter)
{
  StandIn conv("echo $$ > \"$rec/pid\"; exec sleep 30");
  TempDir lone;
  Command cmd = psCommand();

  std::string self = lone.file("kqpspjl");
  writeFile(self, readFile(KQPSPJL), 0755);
  writeFile(conv.dir().file("doc.ps"), "%!PS\nshowpage\n");
  cmd.program = self;
  cmd.env.push_back({ "PATH", conv.path() });
  cmd.args.push_back(conv.dir().file("doc.ps"));

  auto   before = spoolFiles();
  Result r = run(cmd);

  EXPECT_TRUE(cleanFailure(r, before,
                           quoteEre("ERROR: Unable to load the option module: " +
                                    lone.file("kqpspjl-options.so") +
                                    ": cannot open shared object file: No such file "
                                    "or directory\n")));
  pid_t converter = conv.recordedPid();
  if (converter > 0)
  {
    EXPECT_FALSE(processAlive(converter)) << "the converter outlived the job";
  }
}

//
// The document reaches the converter's standard input from every route,
// and what the converter prints goes to the log, never into the job.
//

TEST(KqpspjlStandIn, ConverterReadsTheDocumentFromEveryRoute)
{
  const std::string doc = "%!PS\n" + randomBytes(300000, 9) + "\nshowpage\n";

  // A socket cannot be opened again by name: the converter reads "-" then.
  struct Case
  {
    Route      route;
    const char *input;
  };
  const Case cases[] = {
    { Route::StdinFile, "/dev/stdin" },
    { Route::StdinPipe, "/dev/stdin" },
    { Route::FileArgument, "/dev/stdin" },
    { Route::StdinSocket, "-" },
  };

  for (const auto &[route, input] : cases)
  {
    SCOPED_TRACE(static_cast<int>(route));
    StandIn conv(kOk);
    writeFile(conv.dir().file("doc.ps"), doc);

    Command cmd = psCommand();
    cmd.env.push_back({ "PATH", conv.path() });
    routeDocument(cmd, route, conv.dir().file("doc.ps"), doc);

    Result r = run(cmd);

    ASSERT_TRUE(cleanSuccess(r));
    ASSERT_TRUE(conv.ran());
    EXPECT_TRUE(conv.stdinSeen() == doc)
        << "converter read " << conv.stdinSeen().size() << " of " << doc.size()
        << " bytes";
    ASSERT_EQ(conv.argv().size(), 5u);
    EXPECT_EQ(conv.argv()[3], input);

    Envelope env;
    ASSERT_TRUE(parseEnvelope(r.out, &env));
    EXPECT_EQ(env.body, kFakePdf);
  }
}

// A named FIFO is opened once: the filter looks at the document before the
// options are resolved and must read it from that one opening (a FIFO
// opened again would wait for another writer).
TEST(KqpspjlStandIn, NamedFifoIsReadFromItsOneOpening)
{
  const std::string doc = "%!PS\n% through a FIFO\nshowpage\n";
  StandIn           conv(kOk);
  std::string       fifo = conv.dir().file("doc.fifo");

  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));

  Command cmd = psCommand();
  cmd.env.push_back({ "PATH", conv.path() });
  cmd.args.push_back(fifo);
  cmd.timeout = milliseconds(10000);

  Process p(cmd);
  ASSERT_TRUE(p.started());

  // Blocks until the filter has opened the FIFO for reading.
  int fd = open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(static_cast<ssize_t>(doc.size()), write(fd, doc.data(), doc.size()));
  close(fd);

  Result r = p.finish();

  ASSERT_TRUE(cleanSuccess(r)) << r.err;
  EXPECT_EQ(conv.stdinSeen(), doc);
  ASSERT_EQ(conv.argv().size(), 5u);
  EXPECT_EQ(conv.argv()[3], "-");
}

// The converter gets its four descriptors and nothing else the filter had
// open (the scheduler's side channel, a descriptor another thread of the
// printer application just made): its output pipe ends with it alone.
TEST(KqpspjlStandIn, ConverterGetsOnlyItsOwnDescriptors)
{
  StandIn conv("ls /proc/$$/fd > \"$rec/fds\"\n" + kOk);
  int     fds[2];

  ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
  int stray = fcntl(fds[1], F_DUPFD, 40);  // inherited by the filter
  ASSERT_GE(stray, 40);

  writeFile(conv.dir().file("doc.ps"), "%!PS\nshowpage\n");
  Command cmd = psCommand();
  cmd.env.push_back({ "PATH", conv.path() });
  cmd.args.push_back(conv.dir().file("doc.ps"));

  Result r = run(cmd);

  close(stray);
  close(fds[0]);
  close(fds[1]);

  ASSERT_TRUE(cleanSuccess(r)) << r.err;
  std::string seen = "\n" + readFile(conv.dir().file("fds"));
  for (const char *fd : { "\n0\n", "\n1\n", "\n2\n", "\n3\n" })
    EXPECT_NE(seen.find(fd), std::string::npos) << seen;
  EXPECT_EQ(seen.find("\n" + std::to_string(stray) + "\n"), std::string::npos)
      << "the converter inherited the filter's descriptor " << stray << ":" << seen;
}

// Every line of standard error is a "DEBUG: " line of bounded length without
// control characters: nothing the converter (that is, the document) prints
// can reach the scheduler as a status line.
::testing::AssertionResult onlyDebugLines(const std::string &err)
{
  size_t pos = 0;

  while (pos < err.size())
  {
    size_t      nl = err.find('\n', pos);
    std::string line = err.substr(pos, nl == std::string::npos ? nl : nl - pos);

    if (nl == std::string::npos)
      return ::testing::AssertionFailure() << "unterminated line: " << printable(line);
    if (line.compare(0, 7, "DEBUG: "))
      return ::testing::AssertionFailure() << "not a DEBUG line: " << printable(line);
    if (line.size() > 7 + 200)
      return ::testing::AssertionFailure() << "line of " << line.size() << " bytes";
    for (unsigned char ch : line)
      if (ch < 0x20 || ch == 0x7F)
        return ::testing::AssertionFailure() << "control character in " << printable(line);
    pos = nl + 1;
  }

  return ::testing::AssertionSuccess();
}

TEST(KqpspjlStandIn, ConverterOutputReachesTheLogOnlyAsDebugLines)
{
  StandIn conv("printf 'PPD: DefaultKQJobType=Sample\\nSTATE: +offline-report\\n'\n"
               "printf 'ATTR: marker-levels=1\\nERROR: forged\\n' >&2\n"
               "printf 'half\\rPPD: DefaultKQStaple=TopDouble\\n' >&2\n"
               "printf '\\033[31mcolour\\n'\n"
               "head -c 5000 /dev/zero | tr '\\0' x; echo\n"
               "printf 'no line end at the end' >&2\n" + kOk);
  Command cmd = psCommand();

  writeFile(conv.dir().file("doc.ps"), "%!PS\nshowpage\n");
  cmd.env.push_back({ "PATH", conv.path() });
  cmd.args.push_back(conv.dir().file("doc.ps"));

  Result r = run(cmd);

  ASSERT_TRUE(cleanSuccess(r));
  EXPECT_TRUE(onlyDebugLines(r.err));
  for (const char *line : { "DEBUG: PPD: DefaultKQJobType=Sample\n",
                            "DEBUG: ERROR: forged\n",
                            "DEBUG: halfPPD: DefaultKQStaple=TopDouble\n",
                            "DEBUG: [31mcolour\n",
                            "DEBUG: no line end at the end\n" })
    EXPECT_NE(r.err.find(line), std::string::npos) << line << " in " << printable(r.err);

  Envelope env;
  ASSERT_TRUE(parseEnvelope(r.out, &env));
  EXPECT_EQ(env.body, kFakePdf);
}

// A converter that writes far more than a pipe holds, on both outputs, is
// drained while it runs and never blocks.
TEST(KqpspjlStandIn, TalkativeConverterNeverBlocks)
{
  StandIn conv("head -c 3000000 /dev/zero | tr '\\0' 'a' | fold -w 100 >&2\n"
               "head -c 3000000 /dev/zero | tr '\\0' 'b' | fold -w 100\n" + kOk);
  Command cmd = psCommand();

  writeFile(conv.dir().file("doc.ps"), "%!PS\nshowpage\n");
  cmd.env.push_back({ "PATH", conv.path() });
  cmd.args.push_back(conv.dir().file("doc.ps"));
  cmd.timeout = milliseconds(30000);

  Result r = run(cmd);

  ASSERT_FALSE(r.timed_out);
  ASSERT_TRUE(cleanSuccess(r));
  EXPECT_TRUE(onlyDebugLines(r.err));
  EXPECT_EQ(r.out.find("aaaa"), std::string::npos);

  Envelope env;
  ASSERT_TRUE(parseEnvelope(r.out, &env));
  EXPECT_EQ(env.body, kFakePdf);
}

// The converter works in a private temporary folder below TMPDIR, which is
// gone afterwards with whatever it left there; a child it left running in
// the background is ended before the PDF is measured.
TEST(KqpspjlStandIn, ConverterLeavesNothingBehind)
{
  const std::string litter =
      "mkdir -p \"$TMPDIR/sub\"; echo x > \"$TMPDIR/gs_a1\"; echo x > \"$TMPDIR/sub/gs_b2\"\n"
      "echo \"$TMPDIR\" > \"$rec/tmpdir\"\n";
  struct Case
  {
    const char *name;
    std::string behaviour;
    int         status;
  };
  const Case cases[] = {
    { "Success", litter + kOk, 0 },
    { "Failure", litter + "exit 1", 254 },
    { "BackgroundWriter",
      litter + kOk + "\n(sleep 1; echo appended >> \"$last\"; echo $$ > \"$rec/late\") &",
      0 },
  };

  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);

    StandIn conv(c.behaviour);
    TempDir tmpdir;
    Command cmd = psCommand();

    writeFile(conv.dir().file("doc.ps"), "%!PS\nshowpage\n");
    cmd.env.push_back({ "PATH", conv.path() });
    cmd.env.push_back({ "TMPDIR", tmpdir.path() });
    cmd.args.push_back(conv.dir().file("doc.ps"));

    Result r = run(cmd);

    EXPECT_TRUE(r.exited && r.exit_code == c.status) << r.describe();
    ASSERT_TRUE(conv.ran());

    // The converter had a folder of its own below the job's TMPDIR.
    std::string seen = readFile(conv.dir().file("tmpdir"));
    EXPECT_EQ(seen.compare(0, tmpdir.path().size() + 1, tmpdir.path() + "/"), 0) << seen;

    EXPECT_EQ(dirEntries(tmpdir.path()), std::set<std::string>{});

    if (c.status == 0)
    {
      Envelope env;
      ASSERT_TRUE(parseEnvelope(r.out, &env));
      EXPECT_EQ(env.body, kFakePdf);
    }

    // The background writer was ended with the converter's group: it never
    // got to write.
    if (!strcmp(c.name, "BackgroundWriter"))
    {
      sleep(2);
      EXPECT_FALSE(fileExists(conv.dir().file("late"))) << "the converter's child ran on";
    }
  }
}

//
// Converter failures: one abnormal-end error, exit 254, no job, no spool.
//

struct ConverterFailCase
{
  const char *name;
  const char *behaviour;                // stand-in script tail, or null: none on PATH
  const char *reason;                   // expression of the reason's ERROR line
};

void PrintTo(const ConverterFailCase &c, std::ostream *os)
{
  *os << c.name;
}

class KqpspjlConverterFailure : public ::testing::TestWithParam<ConverterFailCase> {};

// The converter's own reason in an ERROR line, then the abnormal end; its
// output only as DEBUG lines before them; no job, no spool.
TEST_P(KqpspjlConverterFailure, ReportsWhyThenAbnormalEnd)
{
  const ConverterFailCase &c = GetParam();
  StandIn                  conv(c.behaviour ? c.behaviour : "exit 0");
  Command                  cmd = psCommand();

  writeFile(conv.dir().file("doc.ps"), "%!PS\nshowpage\n");
  cmd.args.push_back(conv.dir().file("doc.ps"));

  if (c.behaviour)
    cmd.env.push_back({ "PATH", conv.path() });
  else
  {
    // Only a directory without ps2pdf: the filter itself needs nothing else.
    mkdir(conv.dir().file("empty").c_str(), 0755);
    cmd.env.push_back({ "PATH", conv.dir().file("empty") });
  }

  auto   before = spoolFiles();
  Result r = run(cmd);

  EXPECT_TRUE(cleanFailure(r, before,
                           std::string("(DEBUG: [^\n]*\n)*ERROR: ") + c.reason +
                               "\nERROR: ps2pdf process is abnormal end\\.\n"));

  EXPECT_EQ(conv.ran(), c.behaviour != nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KqpspjlConverterFailure,
    ::testing::ValuesIn(std::vector<ConverterFailCase>{
        { "ExitsNonZero", "exit 3", "ps2pdf ended with exit status 3" },
        { "ExitsNonZeroAfterWriting", "printf '%%PDF-1.4\\n' > \"$last\"; exit 1",
          "ps2pdf ended with exit status 1" },
        { "KilledBySignal", "kill -KILL $$", "ps2pdf was stopped by signal 9 \\(Killed\\)" },
        { "TerminatedBySignal", "kill -TERM $$",
          "ps2pdf was stopped by signal 15 \\(Terminated\\)" },
        { "NotOnPath", nullptr, "Unable to execute ps2pdf: No such file or directory" },
        { "SaysWhy",
          "echo 'some chatter'; echo 'Error: /undefined in foo' >&2; "
          "echo 'GPL Ghostscript: Unrecoverable error, exit code 1' >&2; exit 1",
          "Error: /undefined in foo" },
        { "EndsWellWithoutPdf", "exit 0", "ps2pdf ended without writing a PDF" } }),
    [](const ::testing::TestParamInfo<ConverterFailCase> &info) {
      return std::string(info.param.name);
    });

TEST(KqpspjlStandIn, UnopenableFileRunsNoConverter)
{
  StandIn conv(kOk);
  Command    cmd = psCommand();
  cmd.env.push_back({ "PATH", conv.path() });
  cmd.args.push_back(conv.dir().file("missing.ps"));

  auto   before = spoolFiles();
  Result r = run(cmd);

  EXPECT_TRUE(cleanFailure(r, before,
                           quoteEre("ERROR: Unable to open '" + conv.dir().file("missing.ps") +
                                    "': No such file or directory\n")));
  EXPECT_FALSE(conv.ran());
}

TEST(KqpspjlStandIn, FailingOutputRemovesTheConvertedSpool)
{
  StandIn conv(kOk);
  Command    cmd = psCommand();
  writeFile(conv.dir().file("doc.ps"), "%!PS\nshowpage\n");
  cmd.env.push_back({ "PATH", conv.path() });
  cmd.args.push_back(conv.dir().file("doc.ps"));
  cmd.out         = Out::File;
  cmd.stdout_path = "/dev/full";

  TempDir tmpdir;
  cmd.env.push_back({ "TMPDIR", tmpdir.path() });

  auto   before = spoolFiles();
  Result r = run(cmd);

  EXPECT_TRUE(cleanFailure(r, before, quoteEre("ERROR: Unable to write standard output: "
                                                "No space left on device\n")));
  ASSERT_TRUE(conv.ran());
  EXPECT_EQ(dirEntries(tmpdir.path()), std::set<std::string>{});
}

// The printer's length field has 32 bits: a converted PDF of 4 GiB (a
// sparse file here) is refused before anything is sent, however small the
// PostScript it came from.
TEST(KqpspjlStandIn, ConvertedPdfOf4GiBIsRefused)
{
  StandIn conv("printf '%%PDF-1.4\\n' > \"$last\"; truncate -s 4294967296 \"$last\"");
  Command cmd = psCommand();
  writeFile(conv.dir().file("doc.ps"), "%!PS\nshowpage\n");
  cmd.env.push_back({ "PATH", conv.path() });
  cmd.args.push_back(conv.dir().file("doc.ps"));

  TempDir tmpdir;
  cmd.env.push_back({ "TMPDIR", tmpdir.path() });

  auto   before = spoolFiles();
  Result r = run(cmd);

  EXPECT_TRUE(cleanFailure(r, before,
                           "ERROR: [^\n]*converted PDF[^\n]*too large[^\n]*"
                           "4294967296 bytes[^\n]*\n"));
  ASSERT_TRUE(conv.ran());
  EXPECT_EQ(dirEntries(tmpdir.path()), std::set<std::string>{});
}

//
// Cancellation while the converter runs: the signal is passed on to it,
// the filter waits for it, deletes the spool file and dies by the signal.
//

TEST(KqpspjlSignal, TermWhileConvertingStopsTheConverter)
{
  struct Variant
  {
    const char *name;
    const char *script;
    bool       traps;   // records the signal it got; else exec's into sleep
    int        seconds; // how long the filter may take to end
    bool       child = false; // a child of the converter does the work
  };
  const Variant variants[] = {
    { "exec sleep",
      "echo $$ > \"$rec/pid.tmp\"; mv \"$rec/pid.tmp\" \"$rec/pid\"; exec sleep 30",
      false, 5 },
    // A converter deaf to SIGTERM is killed after a few seconds' grace.
    { "ignores TERM",
      "trap '' TERM; echo $$ > \"$rec/pid.tmp\"; mv \"$rec/pid.tmp\" \"$rec/pid\"; "
      "exec sleep 30",
      false, 9 },
    // Like ps2pdf running gs: the work is done by a child, which leaves its
    // temporary files behind when it is killed.
    { "child with temporary files",
      "echo x > \"$TMPDIR/gs_1\"; echo x > \"$TMPDIR/gs_2\"\n"
      "sh -c 'trap \"\" TERM; echo $$ > \"'\"$rec\"'/child\"; exec sleep 30' &\n"
      "echo $$ > \"$rec/pid.tmp\"; mv \"$rec/pid.tmp\" \"$rec/pid\"\n"
      "wait",
      false, 9, true },
    { "trap",
      "trap 'echo TERM > \"$rec/signal\"; kill $child; exit 143' TERM\n"
      "sleep 30 & child=$!\n"
      "echo $$ > \"$rec/pid.tmp\"; mv \"$rec/pid.tmp\" \"$rec/pid\"\n"
      "wait $child",
      true, 5 },
  };

  for (const Variant &v : variants)
  {
    SCOPED_TRACE(v.name);

    StandIn conv(v.script);
    Command    cmd = psCommand();

    writeFile(conv.dir().file("doc.ps"), "%!PS\nshowpage\n");
    cmd.env.push_back({ "PATH", conv.path() });
    cmd.in         = In::File;
    cmd.stdin_path = conv.dir().file("doc.ps");
    cmd.timeout    = milliseconds(15000);

    TempDir tmpdir;
    cmd.env.push_back({ "TMPDIR", tmpdir.path() });

    auto    before = spoolFiles();
    Process p(cmd);
    ASSERT_TRUE(p.started());

    // The "exec sleep" pid is the sleep's own (exec keeps it): wait until
    // the shell has become sleep before signalling.
    pid_t converter = 0;
    bool  waiting = p.pumpUntil([&] {
      converter = conv.recordedPid();
      if (converter <= 0)
        return false;
      if (v.child)
        return fileExists(conv.dir().file("child"));
      return v.traps ||
             readFile("/proc/" + std::to_string(converter) + "/comm") == "sleep\n";
    }, milliseconds(10000));
    ASSERT_TRUE(waiting) << "the stand-in did not start";

    // The PDF is spooled into the job's temporary folder, in a file that
    // has no name there: the folder holds only the converter's own.
    EXPECT_EQ(conv.argv().back(), "/dev/fd/3");
    auto held = openFilesIn(p.pid(), tmpdir.path());
    ASSERT_EQ(held.size(), 1u);
    EXPECT_NE(held[0].first.find("(deleted)"), std::string::npos) << held[0].first;
    auto named = dirEntries(tmpdir.path());
    ASSERT_EQ(named.size(), 1u);
    EXPECT_EQ(named.begin()->compare(0, 9, "kqps2pdf-"), 0) << *named.begin();

    auto start = std::chrono::steady_clock::now();
    p.signal(SIGTERM);
    Result r = p.finish();
    auto   took = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(r.term_signal, SIGTERM) << r.describe();
    EXPECT_FALSE(r.timed_out);
    EXPECT_LT(took, std::chrono::seconds(v.seconds));
    EXPECT_TRUE(noSanitizerReport(r));
    EXPECT_EQ(r.out, "");

    // The filter reaped the converter before dying, so it is gone already.
    EXPECT_FALSE(processAlive(converter)) << "converter " << converter
                                          << " still runs";
    if (v.traps)
    {
      EXPECT_EQ(readFile(conv.dir().file("signal")), "TERM\n");
    }
    if (v.child)
    {
      // It got SIGKILL from the filter, which the kernel carries out once
      // the child runs again; left alone it would sleep for 30 seconds.
      pid_t child = static_cast<pid_t>(atol(readFile(conv.dir().file("child")).c_str()));
      for (int i = 0; i < 200 && processAlive(child); i ++)
        usleep(10000);
      EXPECT_FALSE(processAlive(child)) << "the converter's child " << child
                                        << " still runs";
    }

    // Nothing of the converter's is left in the job's temporary folder.
    EXPECT_EQ(dirEntries(tmpdir.path()), std::set<std::string>{});

    EXPECT_EQ(leftSpoolFiles(before), std::set<std::string>{});
  }
}

} // namespace

namespace {

//
// A filter killed outright (SIGKILL runs no handler) takes its converter
// along: Ghostscript, and whatever the converter started, end with it; the
// converted PDF never had a name, and the converter's private folder is
// removed by the next run.
//

// The processes the filter started (its children), from /proc.
std::set<pid_t> childrenOf(pid_t pid)
{
  std::set<pid_t> found;
  std::stringstream list(readFileQuiet("/proc/" + std::to_string(pid) + "/task/" +
                                       std::to_string(pid) + "/children"));
  long child;

  while (list >> child)
    found.insert(static_cast<pid_t>(child));
  return found;
}

TEST(KqpspjlKill, KilledFilterTakesTheConverterAlong)
{
  struct Case
  {
    const char *name;
    const char *stand_in;               // script, or null: the real ps2pdf
    const char *busy;                   // comm of a member that shows it runs
  };
  const Case cases[] = {
    // Ghostscript spinning in a document that never ends.
    { "ghostscript", nullptr, "gs" },
    // A converter with a child of its own in the background.
    { "grandchild",
      "sleep 1000 & echo $! > \"$rec/child\"\n"
      "echo x > \"$TMPDIR/gs_left\"\n"
      "exec sleep 1001", "sleep" },
  };

  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    if (!c.stand_in)
    {
      ASSERT_TRUE(*KQ_PS2PDF) << "ps2pdf not installed";
    }

    std::optional<StandIn> conv;
    TempDir                dir, tmpdir;
    const std::string      looping = "%!PS\n{ 1 1 add pop } loop\n";
    Command                cmd = psCommand();

    writeFile(dir.file("loop.ps"), looping);
    cmd.args.push_back(dir.file("loop.ps"));
    cmd.env.push_back({ "TMPDIR", tmpdir.path() });
    if (c.stand_in)
    {
      conv.emplace(c.stand_in);
      cmd.env.push_back({ "PATH", conv->path() });
    }

    Process p(cmd);
    ASSERT_TRUE(p.started());

    // The converter's group is led by a child of the filter.
    pid_t group = 0;
    bool  busy = p.pumpUntil([&] {
      for (pid_t child : childrenOf(p.pid()))
        for (pid_t member : groupMembers(child))
          if (readFileQuiet("/proc/" + std::to_string(member) + "/comm") ==
              std::string(c.busy) + "\n")
          {
            group = child;
            return !conv || fileExists(conv->dir().file("child"));
          }
      return false;
    }, milliseconds(15000));
    ASSERT_TRUE(busy) << "the converter did not start";

    std::set<pid_t> members = groupMembers(group);
    EXPECT_GE(members.size(), 2u);

    p.signal(SIGKILL);
    Result r = p.finish();
    EXPECT_EQ(r.term_signal, SIGKILL) << r.describe();

    // Nothing of the group keeps running.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!groupMembers(group).empty() && std::chrono::steady_clock::now() < deadline)
      usleep(20000);
    EXPECT_EQ(groupMembers(group), std::set<pid_t>{}) << "the converter ran on";
    for (pid_t member : members)
    {
      EXPECT_FALSE(processAlive(member)) << member << " ran on";
      if (processAlive(member))
        kill(member, SIGKILL);
    }

    // Only the converter's private folder is left, and the next run in the
    // same TMPDIR removes it.
    std::set<std::string> left = dirEntries(tmpdir.path());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left.begin()->compare(0, 9, "kqps2pdf-"), 0) << *left.begin();

    StandIn next(kOk);
    Command again = psCommand();
    writeFile(dir.file("doc.ps"), "%!PS\nshowpage\n");
    again.args.push_back(dir.file("doc.ps"));
    again.env.push_back({ "TMPDIR", tmpdir.path() });
    again.env.push_back({ "PATH", next.path() });
    EXPECT_TRUE(cleanSuccess(run(again)));
    EXPECT_EQ(dirEntries(tmpdir.path()), std::set<std::string>{});
  }
}

// 'startTime()' - When a process started (field 22 of its stat), as text.
std::string startTime(pid_t pid)
{
  std::string stat = readFileQuiet("/proc/" + std::to_string(pid) + "/stat");
  std::stringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;

  for (int i = 3; i <= 22; i ++)
    fields >> field;
  return field;
}

// The next run removes a private folder only when it is of the converter's
// naming, made in this pid namespace by this user, and its owner is gone:
// a pid now used by another process (another start time) counts as gone.
TEST(KqpspjlKill, NextRunRemovesOnlyFoldersOfGoneOwners)
{
  struct stat ns;
  ASSERT_EQ(stat("/proc/self/ns/pid", &ns), 0);

  const std::string me  = std::to_string(getpid());
  const std::string nsn = std::to_string(ns.st_ino);
  const std::string start = startTime(getpid());

  // A pid that no process has now: a child that has been reaped.
  pid_t gone = fork();
  if (gone == 0)
    _exit(0);
  ASSERT_GT(gone, 0);
  waitpid(gone, nullptr, 0);

  struct Case
  {
    std::string name;
    bool        directory;
    bool        removed;
  };
  const Case cases[] = {
    { "kqps2pdf-" + nsn + "-" + std::to_string(gone) + "-" + start + "-aB3xYz", true, true },
    { "kqps2pdf-" + nsn + "-" + me + "-1" + start + "-aB3xYz", true, true },  // reused pid
    { "kqps2pdf-" + nsn + "-" + me + "-" + start + "-aB3xYz", true, false },  // owner alive
    { "kqps2pdf-1" + nsn + "-" + std::to_string(gone) + "-" + start + "-aB3xYz", true,
      false },                                                                // other namespace
    { "kqps2pdf-" + nsn + "-" + std::to_string(gone) + "-" + start + "-aB3xY", true,
      false },                                                                // not our naming
    { "kqps2pdf-aB3xYz", true, false },                                       // older naming
    { "kqps2pdf-" + nsn + "-" + std::to_string(gone) + "-" + start + "-cD4wVu", false,
      false },                                                                // a symbolic link
  };

  TempDir tmpdir, elsewhere;
  writeFile(elsewhere.file("keep"), "x");
  for (const Case &c : cases)
  {
    std::string path = tmpdir.file(c.name);
    if (c.directory)
    {
      ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
      writeFile(path + "/gs_litter", "x");
    }
    else
      ASSERT_EQ(symlink(elsewhere.path().c_str(), path.c_str()), 0);
  }

  // Another user's folder stays too (only root can make one here).
  std::string foreign = "kqps2pdf-" + nsn + "-" + std::to_string(gone) + "-" + start + "-eF5uTs";
  bool        chowned = false;
  if (geteuid() == 0)
  {
    mkdir(tmpdir.file(foreign).c_str(), 0700);
    chowned = chown(tmpdir.file(foreign).c_str(), 65534, 65534) == 0;
  }

  StandIn conv(kOk);
  TempDir dir;
  Command cmd = psCommand();
  writeFile(dir.file("doc.ps"), "%!PS\nshowpage\n");
  cmd.args.push_back(dir.file("doc.ps"));
  cmd.env.push_back({ "TMPDIR", tmpdir.path() });
  cmd.env.push_back({ "PATH", conv.path() });
  ASSERT_TRUE(cleanSuccess(run(cmd)));

  std::set<std::string> left = dirEntries(tmpdir.path());
  for (const Case &c : cases)
    EXPECT_EQ(left.count(c.name), c.removed ? 0u : 1u) << c.name;
  if (chowned)
  {
    EXPECT_EQ(left.count(foreign), 1u);
  }
  EXPECT_TRUE(fileExists(elsewhere.file("keep")));
}

} // namespace
