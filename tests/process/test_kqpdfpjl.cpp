//
// Process tests of kqpdfpjl, the PDF filter: the command-line and input
// errors, failing spool and output writes, and cancellation while the
// document is being spooled.  The envelope on every input route is tested
// in test_routes.cpp.
//

#include "kqproc.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using namespace kqtest;

namespace {

// Lines of the default header.
constexpr size_t kDefaultHeaderLines = 20;

Command pdfCommand()
{
  Command cmd;
  cmd.program = KQPDFPJL;
  cmd.args    = { "42", "alice", "quarterly report", "1", "" };
  cmd.env     = noPpdEnv();
  return cmd;
}

// Size of the file in /tmp that the process holds open (its spool), or -1.
off_t spooledBytes(pid_t pid)
{
  for (int fd = 3; fd < 64; fd ++)
  {
    std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    char        target[512];
    ssize_t     n = readlink(link.c_str(), target, sizeof(target) - 1);
    struct stat st;

    // A file right in /tmp: not what the test runner holds open below it.
    if (n > 5 && !strncmp(target, "/tmp/", 5) &&
        !memchr(target + 5, '/', static_cast<size_t>(n) - 5) &&
        stat(link.c_str(), &st) == 0)
      return st.st_size;
  }
  return -1;
}

// A document of n bytes (n > 15) that passes as a PDF.
std::string pdfBytes(size_t n, uint64_t seed)
{
  return "%PDF-1.4\n" + randomBytes(n - 16, seed) + "\n%%EOF\n";
}

//
// Failures: each is one ERROR line, exit 254, nothing on a captured
// standard output and no spool file left behind.
//

struct FailCase
{
  const char *name;
  // Sets up the run; returns the regular expression of the whole stderr.
  std::function<std::string(const TempDir &, Command &)> setup;
};

// A sparse file one byte past what "@FSIZ" can describe.
std::string makeHugeFile(const TempDir &dir)
{
  std::string path = dir.file("huge.pdf");
  writeFile(path, "%PDF-1.4\n");
  EXPECT_EQ(truncate(path.c_str(), 4294967296LL), 0) << strerror(errno);
  return path;
}

const FailCase kFailCases[] = {
  { "MissingFile",
    [](const TempDir &dir, Command &cmd) {
      cmd.args.push_back(dir.file("missing.pdf"));
      return "ERROR: Unable to open '" + quoteEre(dir.file("missing.pdf")) +
             "': No such file or directory\n";
    } },
  { "DirectoryAsFile",
    [](const TempDir &dir, Command &cmd) {
      cmd.args.push_back(dir.path());
      return "ERROR: [^\n]*" + quoteEre(dir.path()) + "[^\n]*Is a directory\n";
    } },
  { "HugeFileArgument",
    [](const TempDir &dir, Command &cmd) {
      cmd.args.push_back(makeHugeFile(dir));
      cmd.fsize_limit = 1 << 20;       // a spool attempt would fail, not fill /tmp
      return "ERROR: [^\n]*" + quoteEre(dir.file("huge.pdf")) +
             "[^\n]*too large[^\n]*\n";
    } },
  { "HugeFileOnStdin",
    [](const TempDir &dir, Command &cmd) {
      cmd.in          = In::File;
      cmd.stdin_path  = makeHugeFile(dir);
      cmd.fsize_limit = 1 << 20;
      return std::string("ERROR: [^\n]*standard input[^\n]*too large[^\n]*\n");
    } },
  { "StdoutFull",
    [](const TempDir &, Command &cmd) {
      cmd.in         = In::Pipe;
      cmd.stdin_data = pdfBytes(5000, 1);
      cmd.out        = Out::File;
      cmd.stdout_path = "/dev/full";
      return std::string("ERROR: Unable to write standard output: No space left on device\n");
    } },
  { "StdoutClosedPipe",
    [](const TempDir &, Command &cmd) {
      cmd.in         = In::Pipe;
      cmd.stdin_data = pdfBytes(5000, 2);
      cmd.out        = Out::ClosedPipe;
      return std::string("ERROR: Unable to write standard output: Broken pipe\n");
    } },
  { "StdoutLimitInsideDocument",
    [](const TempDir &dir, Command &cmd) {
      // The spool (the document alone) fits; the job (header + document)
      // does not, so the copy to standard output fails midway.
      std::string doc = pdfBytes(600000, 3);
      writeFile(dir.file("doc.pdf"), doc);
      cmd.args.push_back(dir.file("doc.pdf"));
      cmd.out         = Out::File;
      cmd.stdout_path = dir.file("job.out");
      cmd.fsize_limit = static_cast<long long>(doc.size()) + 10;
      return std::string("ERROR: Unable to write standard output: File too large\n");
    } },
  { "SpoolLimitFromPipe",
    [](const TempDir &, Command &cmd) {
      cmd.in          = In::Pipe;
      cmd.stdin_data  = pdfBytes(3 << 20, 4);
      cmd.fsize_limit = 1 << 20;
      return std::string("ERROR: Unable to write the spool file in /tmp: "
                         "File too large\n");
    } },
  { "SpoolLimitFromSocket",
    [](const TempDir &, Command &cmd) {
      cmd.in          = In::Socket;
      cmd.stdin_data  = pdfBytes(3 << 20, 5);
      cmd.fsize_limit = 1 << 20;
      return std::string("ERROR: Unable to write the spool file in /tmp: "
                         "File too large\n");
    } },
  { "NamedSpoolLimitFromPipe",
    [](const TempDir &, Command &cmd) {
      cmd.program     = KQPDFPJL_TEST;
      cmd.in          = In::Pipe;
      cmd.stdin_data  = pdfBytes(3 << 20, 6);
      cmd.fsize_limit = 1 << 20;
      return std::string("ERROR: Unable to write the spool file in /tmp: "
                         "File too large\n");
    } },
};

void PrintTo(const FailCase &c, std::ostream *os)
{
  *os << c.name;
}

class KqpdfpjlFailure : public ::testing::TestWithParam<FailCase> {};

TEST_P(KqpdfpjlFailure, ReportsOneErrorAndLeavesNothing)
{
  TempDir dir;
  Command    cmd = pdfCommand();
  std::string expected = GetParam().setup(dir, cmd);

  auto   before = spoolFiles();
  Result r = run(cmd);

  EXPECT_TRUE(cleanFailure(r, before, expected));

  std::string named;
  if (matchesAll(r.err, expected, &named) && !named.empty())
  {
    EXPECT_FALSE(fileExists(named)) << "spool file left: " << named;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, KqpdfpjlFailure, ::testing::ValuesIn(kFailCases),
                         [](const ::testing::TestParamInfo<FailCase> &info) {
                           return std::string(info.param.name);
                         });

// Run kqpdfpjl on a small PDF from a pipe with this PPD and these options;
// the job must succeed as a well-formed envelope (in *env).
Result runPdfJob(const std::string &ppd, const std::string &options, Envelope *env)
{
  Command cmd = pdfCommand();
  cmd.args[4]    = options;
  cmd.env        = { { "PPD", ppd } };
  cmd.in         = In::Pipe;
  cmd.stdin_data = pdfBytes(4000, 7);

  Result r = run(cmd);
  EXPECT_TRUE(cleanSuccess(r));
  EXPECT_TRUE(parseEnvelope(r.out, env));
  return r;
}

//
// A PPD named that cannot be opened or read: one WARNING line naming it,
// and the job prints with the driver's defaults.
//

TEST(KqpdfpjlPpd, UnusablePpdIsNamedInAWarning)
{
  TempDir dir;
  writeFile(dir.file("notes.ppd"), "not a PPD file\n");
  struct Case
  {
    const char  *name;
    std::string ppd;
    std::string warning;                // ERE of the WARNING line
  };
  const Case cases[] = {
    { "missing", dir.file("missing.ppd"),
      "WARNING: Unable to open the PPD file '" + quoteEre(dir.file("missing.ppd")) +
          "': No such file or directory; printing with the driver's defaults" },
    { "not a PPD", dir.file("notes.ppd"),
      "WARNING: The PPD file '" + quoteEre(dir.file("notes.ppd")) +
          "' is not valid \\([^\n]*line 1\\); printing with the driver's defaults" },
  };

  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);

    Envelope env;
    Result   r = runPdfJob(c.ppd, "", &env);
    EXPECT_EQ(kDefaultHeaderLines, env.header_lines);
    std::string warnings;
    for (size_t pos = 0; (pos = r.err.find("WARNING: ", pos)) != std::string::npos; pos ++)
      warnings += r.err.substr(pos, r.err.find('\n', pos) - pos + 1);
    EXPECT_TRUE(matchesAll(warnings, c.warning + "\n")) << r.err;
  }
}

//
// A held job (secure or sample) shows its owner on the printer's panel: the
// job's user (the second argument, as the scheduler gives it) unless the job
// names one with KQUserName; a normal job names no user.
//

TEST(KqpdfpjlUserName, HeldJobShowsItsOwner)
{
  struct Case
  {
    const char *name;
    std::string options;
    const char *username;               // nullptr: no USERNAME line
  };
  const Case cases[] = {
    { "secure job", "KQJobType=Secure KQHoldKey=0etOA", "alice" },  // kqholdkey 1234
    { "sample job", "KQJobType=Sample", "alice" },
    { "PIN job", "job-password=1234", "alice" },
    { "KQUserName wins", "KQJobType=Sample KQUserName=bob", "bob" },
    { "normal job", "KQJobType=Normal", nullptr },
  };

  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);

    Envelope env;
    runPdfJob(KQ_PPD, c.options, &env);
    if (c.username)
      EXPECT_NE(std::string::npos,
                env.header.find("@PJL SET USERNAME=\"" + std::string(c.username) + "\"\n"))
          << env.header;
    else
      EXPECT_EQ(std::string::npos, env.header.find("USERNAME")) << env.header;
  }
}

//
// Fewer than six arguments: one usage line, exit 254, for both PJL filters.
//

TEST(KqpjlUsage, FewerThanSixArgumentsPrintUsage)
{
  // The five words a filter needs; each run has fewer.
  const std::vector<std::string> all = { "42", "alice", "title", "1", "" };

  for (const char *program : { KQPDFPJL, KQPSPJL })
  {
    for (size_t n = 0; n < all.size(); n ++)
    {
      SCOPED_TRACE(std::string(program) + " with argc " + std::to_string(n + 1));

      Command cmd = pdfCommand();
      cmd.program = program;
      cmd.args.assign(all.begin(), all.begin() + static_cast<long>(n));
      cmd.in         = In::Pipe;
      cmd.stdin_data = "%PDF-1.4\n";

      auto   before = spoolFiles();
      Result r = run(cmd);

      EXPECT_TRUE(cleanFailure(r, before, "Usage: [^\n]*\n"));
    }
  }
}

//
// Cancellation while spooling: the spool file goes, the process dies by
// the signal.
//

TEST(KqpdfpjlSignal, CancelWhileSpoolingRemovesTheSpoolFile)
{
  for (int sig : { SIGTERM, SIGINT, SIGHUP })
  {
    SCOPED_TRACE(strsignal(sig));

    Command cmd = pdfCommand();
    cmd.in              = In::Pipe;
    cmd.stdin_data      = pdfBytes(100000, 6);
    cmd.keep_stdin_open = true;        // the job never reaches end of file
    cmd.timeout         = milliseconds(15000);

    auto    before = spoolFiles();
    Process p(cmd);
    ASSERT_TRUE(p.started());

    // Wait until the filter holds its spool file with the data in it.
    bool ready = p.pumpUntil([&] {
      return spooledBytes(p.pid()) == 100000;
    }, milliseconds(10000));
    ASSERT_TRUE(ready) << "no spool file with the data appeared";

    auto start = std::chrono::steady_clock::now();
    p.signal(sig);
    Result r = p.finish();
    auto   took = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(r.term_signal, sig) << r.describe();
    EXPECT_FALSE(r.timed_out);
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_TRUE(noSanitizerReport(r));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(leftSpoolFiles(before), std::set<std::string>{});
  }
}

} // namespace
