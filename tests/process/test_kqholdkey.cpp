//
// The key encoder as a user runs it: the key from its argument or from
// standard input, the option text on standard output that the filters'
// decoder turns back into the key, and refusals that never echo the key.
//

#include "codec.h"
#include "kqproc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kqtest;

namespace
{

struct KeyResult
{
  int         status = -1;              // exit status, or -1 if it did not exit
  std::string out;
  std::string err;
};

// Run kqholdkey with the arguments and standard input given.
KeyResult
RunHoldKey(const std::vector<std::string> &args, const std::string &input)
{
  Command cmd;

  cmd.program    = KQHOLDKEY;
  cmd.args       = args;
  cmd.in         = In::Pipe;
  cmd.stdin_data = input;
  cmd.timeout    = milliseconds(10000);

  Result r = run(cmd);
  EXPECT_TRUE(noSanitizerReport(r));
  return { r.exited ? r.exit_code : -1, r.out, r.err };
}

// Decode option text as the filters do.
std::string
DecodeText(std::string text)
{
  unsigned char dec[KQ_HOLDKEY_MAX + 1];
  int           len = -1;

  EXPECT_EQ(1, Decode(reinterpret_cast<unsigned char *>(text.data()), dec, &len))
      << text;
  return len < 0 ? "" : std::string(reinterpret_cast<char *>(dec), len);
}

} // namespace

TEST(KqHoldKey, EncodesKeysOfEveryLengthFromArgumentAndStdin)
{
  const std::string alphabet = "0123456789 abc~\"'\\$`XYZ!";

  for (size_t len = 0; len <= KQ_HOLDKEY_MAX; len ++)
  {
    std::string key = alphabet.substr(0, len);

    KeyResult arg = RunHoldKey({ key }, "");
    ASSERT_EQ(0, arg.status) << arg.err;
    ASSERT_EQ('\n', arg.out.back());
    std::string text = arg.out.substr(0, arg.out.size() - 1);
    EXPECT_EQ(key, DecodeText(text)) << "length " << len;
    EXPECT_EQ(std::string::npos, text.find_first_of("\"'\\$` \n"));
    EXPECT_EQ("", arg.err);

    KeyResult in = RunHoldKey({}, key + "\n");
    ASSERT_EQ(0, in.status) << in.err;
    EXPECT_EQ(arg.out, in.out);
  }
}

TEST(KqHoldKey, StdinKeyEndsAtTheLineEnd)
{
  EXPECT_EQ(RunHoldKey({ "1234" }, "").out, RunHoldKey({}, "1234\r\nrest\n").out);
  EXPECT_EQ(RunHoldKey({ "1234" }, "").out, RunHoldKey({}, "1234").out);
}

TEST(KqHoldKey, RefusesLongKeysWithoutEchoingThem)
{
  const std::string key = "abcdefghijklmnopqrstuvwxy";      // 25 bytes

  for (const KeyResult &r : { RunHoldKey({ key }, ""), RunHoldKey({}, key + "\n") })
  {
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ(0u, r.err.find("ERROR: ")) << r.err;
    EXPECT_EQ(std::string::npos, r.err.find("abcdefgh")) << r.err;
  }

  KeyResult usage = RunHoldKey({ "1234", "5678" }, "");
  EXPECT_EQ(1, usage.status);
  EXPECT_EQ("", usage.out);
  EXPECT_EQ(std::string::npos, usage.err.find("1234"));
}
