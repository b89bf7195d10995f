//
// Process tests of the ways a document travels through the filters: every
// input route of kqpdfpjl (a file by name or on standard input, a pipe, a
// socket), with the unnamed spool file and, in the test build of the
// filter, the named one, gives the same envelope byte for byte; the spool
// goes into TMPDIR; a file that shrinks or grows while it is sent, a read
// failure and a cancel in the middle of the body still leave the printer
// exactly the announced number of bytes and the trailer; a pipe past the
// size limit stops being read; pdftopdfkq copies byte for byte whichever
// way the kernel moves the bytes.
//

#include "kqproc.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kqtest;

namespace {


const std::string kTrailer = "\x1b%-12345X@PJL EOJ\n";

// The two builds of kqpdfpjl: the filter, and its test build that spools
// into a named file (and has the fault hooks).
struct Program
{
  const char *name;
  const char *path;
};

const Program kPrograms[] = {
  { "kqpdfpjl", KQPDFPJL },
  { "kqpdfpjl-test", KQPDFPJL_TEST },
};

const Route kRoutes[] = { Route::StdinFile, Route::FileArgument,
                          Route::FileOverDecoy, Route::StdinPipe,
                          Route::StdinSocket };

const char *routeName(Route route)
{
  switch (route)
  {
    case Route::StdinFile :     return "stdin file";
    case Route::FileArgument :  return "file argument";
    case Route::FileOverDecoy : return "file argument over a decoy";
    case Route::StdinPipe :     return "pipe";
    case Route::StdinSocket :   return "socket";
  }
  return "?";
}

Command jobCommand(const char *program = KQPDFPJL)
{
  Command cmd;
  cmd.program = program;
  cmd.args    = { "42", "alice", "quarterly report", "1", "" };
  cmd.env     = noPpdEnv();
  return cmd;
}

// A document of exactly size bytes (at least 15) that passes as a PDF:
// "%PDF-1.4", bytes that do not repeat, "%%EOF".
std::string pdfBytes(size_t size, uint64_t seed)
{
  static const std::string head = "%PDF-1.4\n", tail = "\n%%EOF\n";

  if (size <= head.size() + tail.size())
    return std::string("%PDF-1.0\n%%EOF\n").substr(0, size);

  return head + randomBytes(size - head.size() - tail.size(), seed) + tail;
}

// Where body (the bytes between header and trailer) first differs from doc.
size_t commonPrefix(const std::string &body, const std::string &doc)
{
  size_t n = 0;

  while (n < body.size() && n < doc.size() && body[n] == doc[n])
    n ++;
  return n;
}

// body is doc's first bytes, then NUL bytes up to doc's length: the form of
// a job whose document failed or was cancelled after the header.
::testing::AssertionResult paddedPrefix(const std::string &body,
                                        const std::string &doc, size_t *kept)
{
  if (body.size() != doc.size())
    return ::testing::AssertionFailure() << body.size() << " body bytes for "
                                         << doc.size() << " announced";

  size_t k = commonPrefix(body, doc);

  for (size_t i = k; i < body.size(); i ++)
    if (body[i] != '\0')
      return ::testing::AssertionFailure() << "byte " << i << " is neither the "
                "document's nor padding (document kept up to " << k << ")";

  *kept = k;
  return ::testing::AssertionSuccess();
}

//
// 'HeldOutput' - A pipe for the filter's standard output that the test
// reads only when it chooses, so the filter can be caught while sending.
//
class HeldOutput
{
public:
  HeldOutput()
  {
    if (pipe2(fds_, O_CLOEXEC))
      ADD_FAILURE() << "pipe: " << strerror(errno);
    // The size the filter asks for itself, so it does not change under us.
    fcntl(fds_[0], F_SETPIPE_SZ, 1 << 20);
  }
  ~HeldOutput()
  {
    for (int fd : fds_)
      if (fd >= 0)
        close(fd);
  }

  // Route cmd's standard output into the pipe.
  void route(Command &cmd) const
  {
    cmd.out         = Out::File;
    cmd.stdout_path = "/proc/self/fd/" + std::to_string(fds_[1]);
  }

  // Once the program holds its own end: the test keeps only the read end.
  void started()
  {
    close(fds_[1]);
    fds_[1] = -1;
  }

  // Bytes waiting in the pipe.
  size_t queued() const
  {
    int n = 0;
    return ioctl(fds_[0], FIONREAD, &n) == 0 && n > 0 ? static_cast<size_t>(n) : 0;
  }

  // Read everything until the writer is gone (bounded in time).
  std::string drain(Process &p)
  {
    std::string data;
    char        buf[65536];
    auto        end = std::chrono::steady_clock::now() + std::chrono::seconds(30);

    while (std::chrono::steady_clock::now() < end)
    {
      struct pollfd pfd = { fds_[0], POLLIN, 0 };

      if (poll(&pfd, 1, 20) > 0)
      {
        ssize_t n = read(fds_[0], buf, sizeof(buf));
        if (n == 0)
          break;
        if (n > 0)
          data.append(buf, static_cast<size_t>(n));
      }
      else
        p.pumpUntil([] { return true; }, milliseconds(0));
    }
    return data;
  }

private:
  int fds_[2] = { -1, -1 };
};

// Start cmd with its output held and wait until the pipe to the printer is
// full: the filter is then blocked in the middle of the body.
bool startHeld(Process &p, HeldOutput &held)
{
  held.started();
  if (!p.started())
    return false;

  size_t last = 0;
  int    still = 0;

  // Full means: a good part of the buffer filled and nothing moving.
  return p.pumpUntil([&] {
    size_t now = held.queued();
    still = (now == last && now >= (512u << 10)) ? still + 1 : 0;
    last  = now;
    return still >= 10;
  }, milliseconds(20000));
}

// Names in a folder that a spool file could have.
std::set<std::string> folderEntries(const std::string &folder)
{
  std::set<std::string> names;
  DIR                   *dir = opendir(folder.c_str());

  if (!dir)
    return names;
  while (struct dirent *ent = readdir(dir))
    if (!strncmp(ent->d_name, "tmp_kqpdf", 9) || ent->d_name[0] == '#')
      names.insert(ent->d_name);
  closedir(dir);
  return names;
}

//
// The envelope is the same on every route, with either spool file, at sizes
// around the default and the grown pipe buffer, the copy chunk and the
// kernel's transfer size.
//

class RoutesEnvelope : public ::testing::TestWithParam<size_t> {};

TEST_P(RoutesEnvelope, IsTheSameOnEveryRoute)
{
  size_t      size = GetParam();
  TempDir     dir;
  std::string doc  = pdfBytes(size, 0x7a11 + size);
  std::string path = dir.file("doc.pdf");
  std::string reference;

  writeFile(path, doc);

  // Every input route with the output a pipe, plus outputs that take other
  // ways: a file opened for appending (sendfile refuses it), a plain file.
  struct Run
  {
    Route route;
    bool  append;
    bool  file;
  };
  std::vector<Run> runs;
  for (Route route : kRoutes)
    runs.push_back({ route, false, false });
  runs.push_back({ Route::FileArgument, true, false });
  runs.push_back({ Route::StdinPipe, true, false });
  runs.push_back({ Route::StdinPipe, false, true });

  for (const Program &prog : kPrograms)
  {
    for (const Run &run_case : runs)
    {
      SCOPED_TRACE(std::string(prog.name) + ", " + routeName(run_case.route) +
                   (run_case.append ? ", output appended to a file"
                                    : run_case.file ? ", output to a file" : ""));

      Command cmd = jobCommand(prog.path);
      routeDocument(cmd, run_case.route, path, doc);
      if (run_case.append || run_case.file)
      {
        cmd.out           = Out::File;
        cmd.stdout_path   = dir.file("job.out");
        cmd.stdout_append = run_case.append;
        writeFile(cmd.stdout_path, "");
      }

      auto   before = spoolFiles();
      Result r = run(cmd);

      ASSERT_TRUE(cleanSuccess(r));
      std::string out = cmd.out == Out::File ? readFile(cmd.stdout_path) : r.out;

      Envelope env;
      ASSERT_TRUE(parseEnvelope(out, &env));
      EXPECT_TRUE(env.body == doc) << "document changed on the way: "
                                   << doc.size() << " bytes in, "
                                   << env.body.size() << " out";
      if (reference.empty())
        reference = out;
      EXPECT_TRUE(out == reference) << "the job differs from the first route's";
      EXPECT_EQ(leftSpoolFiles(before), std::set<std::string>{});
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, RoutesEnvelope,
    ::testing::Values(15, 1000, 65535, 65536, 65537, 262143, 262144, 262145,
                      1048575, 1048576, 1048577, (8u << 20) + 1,
                      (5u << 20) + 12345),
    [](const ::testing::TestParamInfo<size_t> &info) {
      return "Size" + std::to_string(info.param);
    });

// Run each build of kqpdfpjl on the document by every route; check gets the
// result and the spool files that were there before the run.
void onEveryRoute(const std::string &doc,
                  const std::function<void(const Result &,
                                           const std::set<std::string> &)> &check)
{
  TempDir     dir;
  std::string path = dir.file("doc.pdf");

  writeFile(path, doc);

  for (const Program &prog : kPrograms)
    for (Route route : kRoutes)
    {
      SCOPED_TRACE(std::string(prog.name) + ", " + routeName(route));

      Command cmd = jobCommand(prog.path);
      routeDocument(cmd, route, path, doc);

      auto   before = spoolFiles();
      Result r = run(cmd);

      check(r, before);
    }
}

//
// A document that is not a PDF is refused alike on every route: one ERROR
// line, exit 254, nothing sent, no spool file left.
//

TEST(RoutesRefusal, NonPdfIsRefusedOnEveryRouteAlike)
{
  struct Case
  {
    const char  *name;
    std::string doc;
  };
  const Case cases[] = {
    { "random bytes", randomBytes(300000, 11) },
    { "marker after the first kilobyte", std::string(1024, ' ') + "%PDF-1.4\n%%EOF\n" },
    { "PostScript", "%!PS-Adobe-3.0\nshowpage\n%%EOF\n" },
  };

  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);

    std::string first_err;

    onEveryRoute(c.doc, [&](const Result &r, const std::set<std::string> &before) {
      EXPECT_TRUE(cleanFailure(r, before,
                               "ERROR: The document is not a PDF file[^\n]*\n"));
      if (first_err.empty())
        first_err = r.err;
      EXPECT_EQ(r.err, first_err);
    });
  }
}

//
// No document data at all is no "not a PDF": a named file is called empty,
// and standard input that ends at once points at the filter before this
// one, which is where the job went wrong.  Both PJL filters, every route.
//

TEST(RoutesRefusal, EmptyDocumentNamesItsSource)
{
  const Program programs[] = { { "kqpdfpjl", KQPDFPJL }, { "kqpspjl", KQPSPJL } };
  TempDir       dir;
  std::string   path = dir.file("doc.pdf");

  writeFile(path, "");

  for (const Program &prog : programs)
    for (Route route : kRoutes)
    {
      SCOPED_TRACE(std::string(prog.name) + ", " + routeName(route));

      Command cmd = jobCommand(prog.path);
      routeDocument(cmd, route, path, "");

      bool named = route == Route::FileArgument || route == Route::FileOverDecoy;
      std::string expected =
          named ? "ERROR: The document '" + quoteEre(path) + "' is empty\n"
                : std::string("ERROR: No document data on standard input: the filter "
                              "before this one \\(") +
                      (prog.path == std::string(KQPDFPJL) ? "pdftopdfkq"
                                                          : "the one that made the PostScript") +
                      "[^\n]*\n";
      auto before = spoolFiles();
      EXPECT_TRUE(cleanFailure(run(cmd), before, expected));
    }
}

// The route a newcomer meets: pdftopdfkq refuses a page range past the
// document's end and writes nothing; kqpdfpjl then says that it got nothing
// and where to look, once, instead of calling the job "not a PDF".
TEST(RoutesRefusal, FailedFirstStageLeavesOneErrorEach)
{
  Command first;
  first.program    = PDFTOPDFKQ;
  first.args       = { "42", "alice", "report", "1", "page-ranges=7-9" };
  first.env        = noPpdEnv();
  first.in         = In::Pipe;
  first.stdin_data = pagedPdf(2);

  auto   before = spoolFiles();
  Result r1     = run(first);
  EXPECT_TRUE(cleanFailure(r1, before, "ERROR: [^\n]*page[^\n]*\n"));

  Command second  = jobCommand();
  second.in         = In::Pipe;
  second.stdin_data = r1.out;
  EXPECT_TRUE(cleanFailure(run(second), before,
                           "ERROR: No document data on standard input: [^\n]*"
                           "pdftopdfkq[^\n]*\n"));
}

// A PDF without "%%EOF" in its last kilobyte is probably cut short; printers
// repair many, so it is sent unchanged, with one WARNING line, on every
// route.  "%%EOF" anywhere in the last kilobyte counts as the end.
TEST(RoutesRefusal, TruncatedPdfIsSentWithOneWarning)
{
  const std::string warning = "WARNING: The PDF file has no \"%%EOF\" at its end "
                              "and may be incomplete; sending it anyway\n";
  const std::string body    = randomBytes(200000, 12);
  struct Case
  {
    const char  *name;
    std::string doc;
    bool        warned;
  };
  const Case cases[] = {
    { "cut short", "%PDF-1.4\n" + body, true },
    { "marker before the last kilobyte",
      "%PDF-1.4\n" + body + "\n%%EOF\n" + std::string(1024, ' '), true },
    { "marker inside the last kilobyte",
      "%PDF-1.4\n" + body + "\n%%EOF\n" + std::string(1000, ' '), false },
    { "header only", "%PDF-1.4\n", true },
  };

  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);

    onEveryRoute(c.doc, [&](const Result &r, const std::set<std::string> &) {
      EXPECT_TRUE(cleanSuccess(r));
      // Debug lines aside (these stand-ins have no page tree to count).
      EXPECT_EQ(withoutDebugLines(r.err), c.warned ? warning : "");

      Envelope env;
      ASSERT_TRUE(parseEnvelope(r.out, &env));
      EXPECT_TRUE(env.body == c.doc) << env.body.size() << " bytes sent";
    });
  }
}

//
// The spool file: unnamed in the filter, named (and its name gone at once)
// in the test build; in TMPDIR when that is an absolute path, else /tmp.
//

TEST(RoutesSpool, GoesIntoTmpdirWithoutAName)
{
  TempDir spool_dir;
  struct Case
  {
    const char  *tmpdir;                // nullptr: TMPDIR unset
    std::string folder;                 // where the spool must be
  };
  const Case cases[] = {
    { nullptr, "/tmp" },
    { spool_dir.path().c_str(), spool_dir.path() },
    { "relative/tmp", "/tmp" },
  };

  for (const Program &prog : kPrograms)
    for (const Case &c : cases)
    {
      SCOPED_TRACE(std::string(prog.name) + ", TMPDIR " +
                   (c.tmpdir ? c.tmpdir : "unset"));

      bool        named = std::string(prog.name) == "kqpdfpjl-test";
      std::string doc   = pdfBytes(100000, 21);
      Command     cmd   = jobCommand(prog.path);

      if (c.tmpdir)
        cmd.env.push_back({ "TMPDIR", c.tmpdir });
      cmd.in              = In::Pipe;
      cmd.stdin_data      = doc;
      cmd.keep_stdin_open = true;

      // TMPDIR unset: the helper passes the test's own environment on.
      const char *saved = getenv("TMPDIR");
      std::string saved_value = saved ? saved : "";
      if (!c.tmpdir)
        unsetenv("TMPDIR");

      auto    before_entries = folderEntries(c.folder);
      Process p(cmd);

      if (!c.tmpdir && saved)
        setenv("TMPDIR", saved_value.c_str(), 1);
      ASSERT_TRUE(p.started());

      // With the document spooled (the writer keeps the pipe open), the
      // spool is open in the folder and has no name there.
      std::vector<std::pair<std::string, off_t>> open_files;
      bool ready = p.pumpUntil([&] {
        open_files = openFilesIn(p.pid(), c.folder);
        return open_files.size() == 1 &&
               open_files[0].second == static_cast<off_t>(doc.size());
      }, milliseconds(10000));
      ASSERT_TRUE(ready) << "no spool file with the document in " << c.folder;

      std::string expected = named
          ? quoteEre(c.folder) + "/tmp_kqpdf[A-Za-z0-9]{6} \\(deleted\\)"
          : quoteEre(c.folder) + "/#[0-9]+ \\(deleted\\)";
      EXPECT_TRUE(matchesAll(open_files[0].first, expected)) << open_files[0].first;
      EXPECT_EQ(folderEntries(c.folder), before_entries)
          << "the spool file has a name in " << c.folder;

      p.signal(SIGTERM);
      Result r = p.finish();
      EXPECT_EQ(r.term_signal, SIGTERM) << r.describe();
      EXPECT_EQ(folderEntries(c.folder), before_entries);
    }
}

TEST(RoutesSpool, MissingTmpdirFailsNamingThePath)
{
  // A regular file needs no spool and is sent; a pipe cannot be spooled.
  TempDir     dir;
  std::string doc = pdfBytes(5000, 31);

  writeFile(dir.file("doc.pdf"), doc);

  for (const Program &prog : kPrograms)
    for (Route route : kRoutes)
    {
      SCOPED_TRACE(std::string(prog.name) + ", " + routeName(route));

      Command cmd = jobCommand(prog.path);
      cmd.env.push_back({ "TMPDIR", dir.file("missing") });
      routeDocument(cmd, route, dir.file("doc.pdf"), doc);

      auto   before = spoolFiles();
      Result r = run(cmd);

      if (route == Route::StdinPipe || route == Route::StdinSocket)
        EXPECT_TRUE(cleanFailure(r, before, "ERROR: file not opend. " +
                                 quoteEre(dir.file("missing")) +
                                 "/tmp_kqpdf[A-Za-z0-9]{6}\n"));
      else
        EXPECT_TRUE(cleanSuccess(r));
    }
}

//
// The announced count is the count sent: a file that shrinks while it is
// sent is padded and fails, one that grows is cut at the announced length.
//

TEST(RoutesExact, ChangingFileGivesTheAnnouncedCount)
{
  struct Case
  {
    const char *name;
    size_t     size;                    // document size when it is measured
    long       change;                  // bytes added (> 0) or cut (< 0) then
  };
  const Case cases[] = {
    { "shrinks", 16 << 20, -(12l << 20) },
    { "grows", 4 << 20, 2l << 20 },
  };

  for (const Case &c : cases)
    for (Route route : { Route::FileArgument, Route::StdinFile })
    {
      SCOPED_TRACE(std::string(c.name) + ", " + routeName(route));

      TempDir     dir;
      std::string doc = pdfBytes(c.size, c.change < 0 ? 41 : 42);
      std::string path = dir.file("doc.pdf");
      Command     cmd = jobCommand();
      HeldOutput  held;

      writeFile(path, doc);
      routeDocument(cmd, route, path, doc);
      held.route(cmd);

      Process p(cmd);
      ASSERT_TRUE(startHeld(p, held)) << "the filter did not block on its output";

      const size_t now = static_cast<size_t>(static_cast<long>(doc.size()) + c.change);
      if (c.change < 0)
        ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(now)), 0) << strerror(errno);
      else
        writeFile(path, doc + std::string(now - doc.size(), 'G'));

      std::string out = held.drain(p);
      Result      r = p.finish();

      Envelope env;
      ASSERT_TRUE(parseEnvelope(out, &env));
      EXPECT_EQ(env.fsiz, doc.size());

      if (c.change > 0)
      {
        EXPECT_TRUE(cleanSuccess(r));
        EXPECT_TRUE(env.body == doc) << env.body.size() << " bytes sent";
        continue;
      }

      size_t kept = 0;
      EXPECT_TRUE(paddedPrefix(env.body, doc, &kept));
      EXPECT_LE(kept, now);
      EXPECT_GE(kept, size_t(512) << 10);
      EXPECT_TRUE(r.exited && r.exit_code == 254) << r.describe();
      EXPECT_TRUE(matchesAll(r.err, "ERROR: The document ended after [0-9]+ of " +
                             std::to_string(doc.size()) + " bytes\n"))
          << printable(r.err);
    }
}

//
// A read failure after the header (the test build fails reading at a set
// offset): padded to the announced length, the trailer, one ERROR line.
//

TEST(RoutesExact, ReadErrorAfterTheHeaderEndsTheJobCleanly)
{
  for (Route route : { Route::FileArgument, Route::StdinPipe })
  {
    SCOPED_TRACE(routeName(route));

    TempDir     dir;
    std::string doc = pdfBytes(3 << 20, 43);
    Command     cmd = jobCommand(KQPDFPJL_TEST);

    writeFile(dir.file("doc.pdf"), doc);
    routeDocument(cmd, route, dir.file("doc.pdf"), doc);
    cmd.env.push_back({ "KQ_TEST_READ_FAIL_AT", "300000" });

    auto   before = spoolFiles();
    Result r = run(cmd);

    EXPECT_TRUE(r.exited && r.exit_code == 254) << r.describe();
    EXPECT_EQ(r.err, "ERROR: Unable to read the document: Input/output error\n");

    Envelope env;
    ASSERT_TRUE(parseEnvelope(r.out, &env));
    size_t kept = 0;
    EXPECT_TRUE(paddedPrefix(env.body, doc, &kept));
    EXPECT_GE(kept, 300000u);
    EXPECT_LT(kept, doc.size());
    EXPECT_EQ(leftSpoolFiles(before), std::set<std::string>{});
  }
}

//
// A cancel while the body is being sent: the body is padded to the
// announced length, the trailer follows, then the filter dies of SIGTERM.
//

TEST(RoutesCancel, SigtermDuringTheBodyEndsTheStream)
{
  for (const Program &prog : kPrograms)
    for (Route route : { Route::FileArgument, Route::StdinFile, Route::StdinPipe })
    {
      SCOPED_TRACE(std::string(prog.name) + ", " + routeName(route));

      TempDir     dir;
      std::string doc = pdfBytes(16 << 20, 44);
      Command     cmd = jobCommand(prog.path);
      HeldOutput  held;

      writeFile(dir.file("doc.pdf"), doc);
      routeDocument(cmd, route, dir.file("doc.pdf"), doc);
      held.route(cmd);

      auto    before = spoolFiles();
      Process p(cmd);
      ASSERT_TRUE(startHeld(p, held)) << "the filter did not block on its output";

      p.signal(SIGTERM);

      std::string out = held.drain(p);
      Result      r = p.finish();

      EXPECT_EQ(r.term_signal, SIGTERM) << r.describe();
      EXPECT_TRUE(noSanitizerReport(r));

      Envelope env;
      ASSERT_TRUE(parseEnvelope(out, &env));
      size_t kept = 0;
      EXPECT_TRUE(paddedPrefix(env.body, doc, &kept));
      EXPECT_LT(kept, doc.size()) << "the whole document went out after the cancel";
      EXPECT_EQ(leftSpoolFiles(before), std::set<std::string>{});
    }
}

//
// A pipe past the size limit (a small limit in the test build) is refused
// as soon as it passes it: the writer never closes the pipe, so a filter
// that read on to the end would never finish.
//

TEST(RoutesLimit, PipePastTheLimitStopsBeingRead)
{
  const size_t limit = 1 << 20;
  struct Case
  {
    size_t size;
    bool   fits;
  };
  const Case cases[] = { { limit, true }, { limit + 1, false }, { 8 * limit, false } };

  for (const Case &c : cases)
  {
    SCOPED_TRACE(std::to_string(c.size) + " bytes");

    std::string doc = pdfBytes(c.size, 45);
    Command     cmd = jobCommand(KQPDFPJL_TEST);

    cmd.env.push_back({ "KQ_TEST_DOC_MAX", std::to_string(limit) });
    cmd.in              = In::Pipe;
    cmd.stdin_data      = doc;
    cmd.keep_stdin_open = !c.fits;
    cmd.timeout         = milliseconds(20000);

    auto   before = spoolFiles();
    Result r = run(cmd);

    EXPECT_FALSE(r.timed_out) << "the filter read on past the limit";
    if (c.fits)
    {
      ASSERT_TRUE(cleanSuccess(r));
      Envelope env;
      ASSERT_TRUE(parseEnvelope(r.out, &env));
      EXPECT_TRUE(env.body == doc);
    }
    else
      EXPECT_TRUE(cleanFailure(r, before,
                               "ERROR: The document \\(standard input\\) is too large for "
                               "the printer \\(more than " + std::to_string(limit) +
                               " bytes\\)\n"));
  }
}

//
// pdftopdfkq: byte for byte from a file, a pipe or a socket, to a pipe, a
// file, or a file opened for appending (where the kernel's copy is refused
// and the plain loop takes over).
//

TEST(RoutesPassThrough, CopiesByteForByteEveryWay)
{
  for (size_t size : { size_t(0), size_t(65537), size_t(1048577), (size_t(9) << 20) + 7 })
  {
    TempDir     dir;
    std::string doc = randomBytes(size, 0x9a55 + size);
    writeFile(dir.file("doc.pdf"), doc);

    for (Route route : kRoutes)
      for (int out_kind = 0; out_kind < 3; out_kind ++)
      {
        SCOPED_TRACE(std::to_string(size) + " bytes, " + routeName(route) +
                     (out_kind == 1 ? ", to a file" :
                      out_kind == 2 ? ", appended to a file" : ", to a pipe"));

        Command cmd;
        cmd.program = PDFTOPDFKQ;
        cmd.args    = { "3", "carol", "scan", "1", "" };
        routeDocument(cmd, route, dir.file("doc.pdf"), doc);
        if (out_kind)
        {
          cmd.out           = Out::File;
          cmd.stdout_path   = dir.file("copy.out");
          cmd.stdout_append = out_kind == 2;
          writeFile(cmd.stdout_path, "");
        }

        Result r = run(cmd);

        ASSERT_TRUE(cleanSuccess(r));
        std::string out = out_kind ? readFile(cmd.stdout_path) : r.out;
        EXPECT_EQ(out.size(), doc.size());
        EXPECT_TRUE(out == doc) << "document changed on the way";
      }
  }
}

} // namespace
