//
// Process tests of kqpspjl, the PostScript filter: a real ps2pdf run whose
// PDF is checked with qpdf, and stand-in converters (shell scripts put first
// on PATH) that record the argument vector and standard input they get, so
// the resolution choice, the converter's failures, its chatter on standard
// output and cancellation while it runs can be seen from outside.
//

#include "kqproc.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

using namespace kqtest;

namespace {

const char kNoPPD[] = "/nonexistent/kq-process-tests.ppd";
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

Command psCommand(const std::string &ppd = kNoPPD, const std::string &options = "")
{
  Command cmd;
  cmd.program = KQPSPJL;
  cmd.args    = { "7", "bob", "slides", "1", options };
  cmd.env     = { { "PPD", ppd } };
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

  std::string text = readFile(KQ_PROCESS_DIR "/kqmode.ppd");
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

  std::vector<std::string> argv = conv.argv();
  ASSERT_EQ(argv.size(), 5u) << readFile(conv.dir().file("argv"));
  EXPECT_EQ(argv[0], "ps2pdf");
  EXPECT_EQ(argv[1], "-dQUIET");
  EXPECT_EQ(argv[2], c.resolution);
  EXPECT_EQ(argv[3], "-");
  EXPECT_TRUE(isSpoolPath(argv[4])) << argv[4];
  EXPECT_FALSE(fileExists(argv[4])) << "spool file left: " << argv[4];

  EXPECT_EQ(conv.stdinSeen(), doc);

  Envelope env;
  ASSERT_TRUE(parseEnvelope(r.out, &env));
  EXPECT_EQ(env.body, kFakePdf);
  EXPECT_EQ(leftSpoolFiles(before), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    PrintModes, KqpspjlResolution,
    ::testing::ValuesIn(std::vector<ResolutionCase>{
        { "PpdDefaultStandard", Ppd::Mode, "", "-r600" },
        { "JobStandard", Ppd::Mode, "KQOutputMode=Standard", "-r600" },
        { "JobQuality2", Ppd::Mode, "KQOutputMode=Quality2", "-r1200" },
        { "JobSpeed", Ppd::Mode, "KQOutputMode=Speed", "-r600" },
        { "JobQuality2AmongOthers", Ppd::Mode,
          "copies=2 KQOutputMode=Quality2 sides=one-sided", "-r1200" },
        { "JobUnknownChoice", Ppd::Mode, "KQOutputMode=Best", "-r600" },
        { "PpdDefaultQuality2", Ppd::Quality2Default, "", "-r1200" },
        { "JobSpeedOverPpdQuality2", Ppd::Quality2Default, "KQOutputMode=Speed",
          "-r600" },
        { "RawJobQuality2", Ppd::NoKeyword, "KQOutputMode=Quality2", "-r1200" },
        { "NoKeywordNoOption", Ppd::NoKeyword, "", "-r600" },
        { "NoPpdIgnoresOption", Ppd::None, "KQOutputMode=Quality2", "-r600" } }),
    [](const ::testing::TestParamInfo<ResolutionCase> &info) {
      return std::string(info.param.name);
    });

//
// The document reaches the converter's standard input from every route,
// and what the converter prints goes to the log, never into the job.
//

TEST(KqpspjlStandIn, ConverterReadsTheDocumentFromEveryRoute)
{
  const std::string doc = "%!PS\n" + randomBytes(300000, 9) + "\nshowpage\n";

  for (Route route : { Route::StdinFile, Route::StdinPipe, Route::FileArgument })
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

    Envelope env;
    ASSERT_TRUE(parseEnvelope(r.out, &env));
    EXPECT_EQ(env.body, kFakePdf);
  }
}

TEST(KqpspjlStandIn, ConverterOutputGoesToStderrNotIntoTheJob)
{
  StandIn conv("echo junk-from-converter\n" + kOk);
  Command    cmd = psCommand();

  writeFile(conv.dir().file("doc.ps"), "%!PS\nshowpage\n");
  cmd.env.push_back({ "PATH", conv.path() });
  cmd.args.push_back(conv.dir().file("doc.ps"));

  Result r = run(cmd);

  ASSERT_TRUE(cleanSuccess(r));
  EXPECT_NE(r.err.find("junk-from-converter"), std::string::npos) << printable(r.err);
  EXPECT_EQ(r.out.find("junk"), std::string::npos);
  EXPECT_EQ(r.out.compare(0, 31, "\x1b%-12345X@PJL JOB MODE=PRINTER\n"), 0)
      << printable(r.out, 80);

  Envelope env;
  ASSERT_TRUE(parseEnvelope(r.out, &env));
  EXPECT_EQ(env.body, kFakePdf);
}

//
// Converter failures: one abnormal-end error, exit 254, no job, no spool.
//

struct ConverterFailCase
{
  const char *name;
  const char *behaviour;                // stand-in script tail, or null: none on PATH
  bool       junk;                      // the stand-in prints junk first
};

void PrintTo(const ConverterFailCase &c, std::ostream *os)
{
  *os << c.name;
}

class KqpspjlConverterFailure : public ::testing::TestWithParam<ConverterFailCase> {};

TEST_P(KqpspjlConverterFailure, ReportsAbnormalEnd)
{
  const ConverterFailCase &c = GetParam();
  StandIn                  conv(c.behaviour ? c.behaviour : "exit 0");
  Command                     cmd = psCommand();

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

  EXPECT_TRUE(r.exited && r.exit_code == 254) << r.describe();
  EXPECT_TRUE(noSanitizerReport(r));
  EXPECT_EQ(r.out, "") << printable(r.out, 80);

  // Exactly one ERROR line, the abnormal end.
  EXPECT_NE(r.err.find(kAbnormal), std::string::npos) << printable(r.err);
  EXPECT_EQ(r.err.find("ERROR"), r.err.rfind("ERROR")) << printable(r.err);
  if (r.err.find(kAbnormal) != std::string::npos)
  {
    EXPECT_TRUE(r.err.find(kAbnormal) == 0 || r.err[r.err.find(kAbnormal) - 1] == '\n');
  }

  if (c.junk)
  {
    EXPECT_NE(r.err.find("junk-from-converter"), std::string::npos);
  }

  EXPECT_EQ(conv.ran(), c.behaviour != nullptr);
  if (conv.ran())
  {
    EXPECT_FALSE(fileExists(conv.argv().back())) << "spool file left";
  }
  EXPECT_EQ(leftSpoolFiles(before), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KqpspjlConverterFailure,
    ::testing::ValuesIn(std::vector<ConverterFailCase>{
        { "ExitsNonZero", "exit 3", false },
        { "ExitsNonZeroAfterWriting", "printf '%%PDF-1.4\\n' > \"$last\"; exit 1", false },
        { "KilledBySignal", "kill -KILL $$", false },
        { "TerminatedBySignal", "kill -TERM $$", false },
        { "NotOnPath", nullptr, false },
        { "JunkThenFails", "echo junk-from-converter; exit 1", true } }),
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

  EXPECT_TRUE(r.exited && r.exit_code == 254) << r.describe();
  EXPECT_TRUE(noSanitizerReport(r));
  EXPECT_EQ(r.err, "ERROR: Unable to open '" + conv.dir().file("missing.ps") +
                       "': No such file or directory\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(conv.ran());
  EXPECT_EQ(leftSpoolFiles(before), std::set<std::string>{});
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

  auto   before = spoolFiles();
  Result r = run(cmd);

  EXPECT_TRUE(r.exited && r.exit_code == 254) << r.describe();
  EXPECT_TRUE(noSanitizerReport(r));
  EXPECT_EQ(r.err, "ERROR: Unable to write standard output: No space left on device\n");
  ASSERT_TRUE(conv.ran());
  EXPECT_FALSE(fileExists(conv.argv().back())) << "spool file left";
  EXPECT_EQ(leftSpoolFiles(before), std::set<std::string>{});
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
      return v.traps ||
             readFile("/proc/" + std::to_string(converter) + "/comm") == "sleep\n";
    }, milliseconds(10000));
    ASSERT_TRUE(waiting) << "the stand-in did not start";

    std::string spool = conv.argv().back();
    ASSERT_TRUE(isSpoolPath(spool)) << spool;
    EXPECT_TRUE(fileExists(spool));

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
    EXPECT_FALSE(fileExists(spool)) << "spool file left: " << spool;
    EXPECT_EQ(leftSpoolFiles(before), std::set<std::string>{});
  }
}

} // namespace
