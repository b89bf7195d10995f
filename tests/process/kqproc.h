//
// Process-test helper: runs a built program with a chosen argument vector,
// environment, standard input and standard output, collects what it wrote
// and how it ended, and bounds every wait in time.  Also the small owners
// and checks the process tests share: a temporary directory, file helpers,
// the spool files under /tmp and the PJL envelope of a job.
//

#ifndef KQPROC_H
#define KQPROC_H

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kqtest {

using std::chrono::milliseconds;

//
// 'TempDir' - A private directory under /tmp, removed with its contents.
//
class TempDir
{
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

// Whole-file helpers; failures are reported as test failures.
void writeFile(const std::string &path, const std::string &data,
               unsigned mode = 0644);
std::string readFile(const std::string &path);
bool fileExists(const std::string &path);

// Names in a folder (without "." and ".."); empty if it cannot be read.
std::set<std::string> dirEntries(const std::string &path);

// The files a process holds open right inside folder (from /proc): the
// link text, e.g. "/tmp/#1234 (deleted)", and the size of the file.
std::vector<std::pair<std::string, off_t>> openFilesIn(pid_t pid,
                                                       const std::string &folder);

// n bytes that do not repeat (splitmix64 stream), the same for one seed.
std::string randomBytes(size_t n, uint64_t seed);

// Where the child's standard input comes from.
enum class In
{
  DevNull,     // /dev/null
  File,        // Command::stdin_path
  Pipe,        // a pipe the parent feeds with Command::stdin_data
  Socket,      // a stream socket the parent feeds with Command::stdin_data
};

// Where the child's standard output goes.
enum class Out
{
  Capture,     // a pipe read into Result::out
  File,        // Command::stdout_path opened for writing (e.g. /dev/full)
  ClosedPipe,  // a pipe whose read end is already closed
};

//
// 'Command' - How to start one program.
//
struct Command
{
  std::string program;                  // path, or a name looked up on PATH
  std::vector<std::string> args;        // argv[1] onwards
  std::optional<std::string> argv0;     // argv[0]; the program by default
  std::vector<std::pair<std::string, std::string>> env; // set or replace
  In in = In::DevNull;
  std::string stdin_path;
  std::string stdin_data;
  bool keep_stdin_open = false;         // Pipe: leave it open after the data
  Out out = Out::Capture;
  std::string stdout_path;
  bool stdout_append = false;           // File: open it for appending
  long long fsize_limit = -1;           // RLIMIT_FSIZE in bytes, -1 for none
  milliseconds timeout{60000};          // from start to the end of finish()
};

//
// 'Result' - How the program ended and what it wrote.
//
struct Result
{
  bool        timed_out = false;        // killed by the helper at the deadline
  bool        exited = false;           // ended by exit()
  int         exit_code = -1;           // its status when exited
  int         term_signal = 0;          // the signal that ended it, if any
  std::string out;                      // standard output (Out::Capture)
  std::string err;                      // standard error

  std::string describe() const;         // one line for failure messages
};

//
// 'Process' - One running program; killed and reaped if still running at
// destruction.
//
class Process
{
public:
  explicit Process(const Command &cmd);
  ~Process();
  Process(const Process &) = delete;
  Process &operator=(const Process &) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  void signal(int sig);

  // Feed standard input and drain the outputs until pred() holds or the
  // wait ends; true if pred() held.
  bool pumpUntil(const std::function<bool()> &pred, milliseconds wait);

  // Feed, drain and wait for the end (bounded by the command's timeout).
  Result finish();

private:
  void pump(int wait_ms);
  bool reap(int options);

  Command                               cmd_;
  pid_t                                 pid_ = -1;
  int                                   in_fd_ = -1;
  int                                   out_fd_ = -1;
  int                                   err_fd_ = -1;
  size_t                                in_off_ = 0;
  bool                                  reaped_ = false;
  int                                   status_ = 0;
  Result                                result_;
  std::chrono::steady_clock::time_point deadline_;
};

// Start, finish and return the result.
Result run(const Command &cmd);

// The program ended with exit status 0, no sanitizer report and no line
// starting with "ERROR: ".
::testing::AssertionResult cleanSuccess(const Result &r);

// The program failed as a filter must: exit status 254, standard error
// matching err_ere as a whole (by default exactly one "ERROR: " line), no
// sanitizer report, nothing on a captured standard output, and no spool
// file left that was not there before.
::testing::AssertionResult cleanFailure(const Result &r,
                                        const std::set<std::string> &before,
                                        const std::string &err_ere =
                                            "ERROR: [^\n]*\n");

// How a test hands a program its document.
enum class Route
{
  StdinFile,      // stdin is the document file
  StdinPipe,      // stdin is a pipe fed by the test
  FileArgument,   // argv[6], stdin /dev/null
  FileOverDecoy,  // argv[6], stdin another document that must be ignored
  StdinSocket,    // stdin is a stream socket fed by the test
};

// Point cmd at the document written at path (holding doc) by route; the
// decoy is written beside it.
void routeDocument(Command &cmd, Route route, const std::string &path,
                   const std::string &doc);

// A document of some size on one route: the case of the copy tests.
struct SizeRoute
{
  size_t size;
  Route  route;
};

std::string sizeRouteName(const ::testing::TestParamInfo<SizeRoute> &info);
void PrintTo(const SizeRoute &c, std::ostream *os);

// The program's result is that of a clean process: no sanitizer report.
::testing::AssertionResult noSanitizerReport(const Result &r);

// The environment of a filter run without a PPD: no PPD named and no
// scheduler to fetch the default destination's from, so the filter keeps
// its own defaults, silently.  (A PPD named that cannot be opened is
// warned of.)
std::vector<std::pair<std::string, std::string>> noPpdEnv();

// Names of the spool files /tmp/tmp_kqpdf* present now.
std::set<std::string> spoolFiles();

// Spool files present now that were not in before.
std::set<std::string> newSpoolFiles(const std::set<std::string> &before);

// New spool files that are still there after a short bounded wait: another
// job running on the machine may hold one for a moment, a leaked one stays.
std::set<std::string> leftSpoolFiles(const std::set<std::string> &before);

// The spool file a process holds open, if any (from /proc/<pid>/fd).
std::optional<std::string> openSpoolFile(pid_t pid);

// True if text is a spool file path: /tmp/tmp_kqpdf and six characters.
bool isSpoolPath(const std::string &text);

// Whether a process id is still alive (and not a zombie).
bool processAlive(pid_t pid);

//
// 'Envelope' - A PJL job split into its pieces.
//
struct Envelope
{
  std::string header;                   // through "@PJL ENTER LANGUAGE=PDF\n"
  std::string body;                     // the document
  std::string trailer;                  // "\x1b%-12345X@PJL EOJ\n"
  uint64_t    fsiz = 0;                 // the "@FSIZ" value
  size_t      header_lines = 0;
};

// Split a job and check its form: header lines, one "@FSIZ" equal to the
// body length, the trailer at the very end.
::testing::AssertionResult parseEnvelope(const std::string &out, Envelope *env);

// Whether all of text matches the POSIX extended expression ere; the first
// group's text goes to group when given.
bool matchesAll(const std::string &text, const std::string &ere,
                std::string *group = nullptr);

// ere with its metacharacters escaped, to match text literally.
std::string quoteEre(const std::string &text);

// A valid PDF of the given number of pages, page n showing "(doc page n)"
// uncompressed; its page tree claims count pages (pages when negative).
std::string pagedPdf(int pages, int count = -1);

// A PDF of the given objects (numbered from 1, the catalog first) with an
// exact cross-reference table.
std::string pdfOfObjects(const std::vector<std::string> &objs);

// A PDF whose page tree is shape: "[" ... "]" a node (the first the root),
// "p" a page, showing "(doc page n)" in document order, "n" a null kid,
// "d" a reference to no object, "^" a reference to the root, "&" the kid
// before once more.  A node's /Count is its real count unless "=N" follows
// its "[" ("=-": none at all).  The pages have no /MediaBox or /Resources
// of their own: they inherit the root's.
std::string treePdf(const std::string &shape);

// A PDF of one page at the bottom of a chain of levels page tree nodes.
std::string deepPdf(int levels);

// A PostScript document of the given number of pages, each showing its
// number.
std::string pagedPs(int pages);

// Split the output of a filter that sent several PJL jobs one after the
// other (each checked as parseEnvelope() does).
::testing::AssertionResult parseEnvelopes(const std::string &out,
                                          std::vector<Envelope> *envs);

// text without its "DEBUG: " lines (the filters' messages for developers).
std::string withoutDebugLines(const std::string &text);

// The number N of the "PAGE: total N" line a filter wrote on standard
// error, or -1 when there is none; -2 when there is more than one.
long long pageTotal(const std::string &err);

// Escape control bytes of a short text for messages.
std::string printable(const std::string &text, size_t max = 400);

} // namespace kqtest

#endif // !KQPROC_H
