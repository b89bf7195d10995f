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
