//
// Process tests of pdftopdfkq, the pass-through filter: the document comes
// out byte for byte from standard input or the file argument, and a file it
// cannot open or an output it cannot write ends the job with one ERROR line.
//

#include "kqproc.h"

using namespace kqtest;

namespace {

Command passCommand()
{
  Command cmd;
  cmd.program = PDFTOPDFKQ;
  cmd.args    = { "3", "carol", "scan", "1", "" };
  return cmd;
}

enum class Route { StdinFile, StdinPipe, FileArgument };

struct CopyCase
{
  size_t size;
  Route  route;
};

std::string copyCaseName(const ::testing::TestParamInfo<CopyCase> &info)
{
  static const char *const routes[] = { "StdinFile", "StdinPipe", "FileArgument" };
  return "Size" + std::to_string(info.param.size) + "_" +
         routes[static_cast<int>(info.param.route)];
}

void PrintTo(const CopyCase &c, std::ostream *os)
{
  *os << c.size << " bytes, route " << static_cast<int>(c.route);
}

class PdftopdfkqCopy : public ::testing::TestWithParam<CopyCase> {};

TEST_P(PdftopdfkqCopy, CopiesTheDocumentUnchanged)
{
  const CopyCase &c = GetParam();
  TempDir        dir;
  std::string    doc = randomBytes(c.size, 0x5eed + c.size);
  Command           cmd = passCommand();

  writeFile(dir.file("doc.pdf"), doc);

  switch (c.route)
  {
    case Route::StdinFile :
        cmd.in         = In::File;
        cmd.stdin_path = dir.file("doc.pdf");
        break;
    case Route::StdinPipe :
        cmd.in         = In::Pipe;
        cmd.stdin_data = doc;
        break;
    case Route::FileArgument :
        // Standard input holds something else, which must not be read.
        writeFile(dir.file("decoy"), "decoy\n");
        cmd.in         = In::File;
        cmd.stdin_path = dir.file("decoy");
        cmd.args.push_back(dir.file("doc.pdf"));
        break;
  }

  Result r = run(cmd);

  ASSERT_TRUE(r.exited && r.exit_code == 0) << r.describe();
  EXPECT_TRUE(noSanitizerReport(r));
  EXPECT_EQ(r.err.find("ERROR"), std::string::npos) << printable(r.err);
  EXPECT_EQ(r.out.size(), doc.size());
  EXPECT_TRUE(r.out == doc) << "document changed on the way";
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, PdftopdfkqCopy,
    ::testing::ValuesIn(std::vector<CopyCase>{
        { 0, Route::StdinFile },
        { 0, Route::StdinPipe },
        { 0, Route::FileArgument },
        { (5 << 20) + 3, Route::StdinFile },
        { (5 << 20) + 3, Route::StdinPipe },
        { (5 << 20) + 3, Route::FileArgument } }),
    copyCaseName);

TEST(PdftopdfkqFailure, MissingFileIsOneErrorAndNoOutput)
{
  TempDir dir;
  Command    cmd = passCommand();
  cmd.args.push_back(dir.file("missing.pdf"));

  Result r = run(cmd);

  EXPECT_TRUE(r.exited && r.exit_code == 254) << r.describe();
  EXPECT_TRUE(noSanitizerReport(r));
  EXPECT_EQ(r.err, "ERROR: Unable to open '" + dir.file("missing.pdf") +
                       "': No such file or directory\n");
  EXPECT_EQ(r.out, "");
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

    Result r = run(cmd);

    EXPECT_TRUE(r.exited && r.exit_code == 254) << r.describe();
    EXPECT_TRUE(noSanitizerReport(r));
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(PdftopdfkqFailure, UnreadableInputIsOneError)
{
  TempDir dir;
  Command    cmd = passCommand();
  cmd.args.push_back(dir.path());      // opens, but read() fails

  Result r = run(cmd);

  EXPECT_TRUE(r.exited && r.exit_code == 254) << r.describe();
  EXPECT_TRUE(noSanitizerReport(r));
  EXPECT_TRUE(matchesAll(r.err, "ERROR: [^\n]*Is a directory\n"))
      << printable(r.err);
  EXPECT_EQ(r.out, "");
}

} // namespace
