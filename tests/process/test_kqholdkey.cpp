//
// The key encoder as a user runs it: the key from its argument or from
// standard input, the option text on standard output that the filters'
// decoder turns back into the key, and refusals that never echo the key.
//

#include "codec.h"
#include "kqproc.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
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

// The option text of a key, as the in-process encoder makes it, with the
// line feed the program ends it with.
std::string
EncodedLine(const std::string &key)
{
  char text[KQ_HOLDKEY_TEXTMAX + 1];
  int  n = Encode(reinterpret_cast<const unsigned char *>(key.data()),
                  static_cast<int>(key.size()), text, sizeof(text));

  EXPECT_GE(n, 0) << "key of " << key.size() << " bytes";
  return n < 0 ? "" : std::string(text, static_cast<size_t>(n)) + "\n";
}

// A job of the PJL filter program (KQPDFPJL or KQPSPJL) with options, on a
// one-page document of its kind written into dir, with the driver's PPD.
Command
FilterJob(const char *program, const TempDir &dir, const std::string &options)
{
  bool        pdf = program == std::string(KQPDFPJL);
  std::string doc = dir.file(pdf ? "doc.pdf" : "doc.ps");

  writeFile(doc, pdf ? "%PDF-1.4\n% tiny\n%%EOF\n" : "%!PS\nshowpage\n");

  Command cmd;
  cmd.program = program;
  cmd.args    = { "9", "alice", "payroll", "1", options, doc };
  cmd.env     = { { "PPD", KQ_PROCESS_DIR "/../../ppd/kqprinter.ppd" } };
  return cmd;
}

} // namespace

// The key from the argument and from standard input gives the encoder's
// text; the round trip over every length is the codec's own unit test.
TEST(KqHoldKey, PrintsTheOptionTextFromArgumentAndStdin)
{
  for (const std::string key : { "1", "1234", "73915", "0123456789 abc~'\\$`XYZ!" })
  {
    SCOPED_TRACE(key);

    KeyResult arg = RunHoldKey({ key }, "");
    EXPECT_EQ(0, arg.status) << arg.err;
    EXPECT_EQ(EncodedLine(key), arg.out);
    EXPECT_EQ(std::string::npos, arg.out.find_first_of("\"'\\$` ")) << arg.out;
    EXPECT_EQ("", arg.err);

    KeyResult in = RunHoldKey({}, key + "\n");
    EXPECT_EQ(0, in.status) << in.err;
    EXPECT_EQ(EncodedLine(key), in.out);
    EXPECT_EQ("", in.err);
  }
}

TEST(KqHoldKey, StdinKeyEndsAtTheLineEnd)
{
  for (const std::string input : { "1234\r\nrest\n", "1234\nrest", "1234" })
  {
    SCOPED_TRACE(printable(input));

    KeyResult r = RunHoldKey({}, input);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(EncodedLine("1234"), r.out);
    EXPECT_EQ("", r.err);
  }
}

// Keys the header would change or drop are refused, never echoed, and
// nothing reaches standard output.
TEST(KqHoldKey, RefusesKeysThePrinterCannotTakeWithoutEchoingThem)
{
  struct Case
  {
    const char  *name;
    std::string key;
    bool        by_argument;            // also testable through argv
  };
  const Case cases[] = {
    { "TooLong", "abcdefghijklmnopqrstuvwxy", true },
    { "Empty", "", true },
    { "DoubleQuote", "ab\"cdefgh", true },
    { "Tab", "abcd\tefgh", true },
    { "Escape", "abcd\x1b" "efgh", true },
    { "Delete", "abcd\x7f" "efgh", true },
    { "NulByte", std::string("abcd\0efgh", 9), false },
  };

  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);

    std::vector<KeyResult> runs = { RunHoldKey({}, c.key + "\n") };
    if (c.by_argument)
      runs.push_back(RunHoldKey({ c.key }, ""));

    for (const KeyResult &r : runs)
    {
      EXPECT_EQ(1, r.status);
      EXPECT_EQ("", r.out);
      EXPECT_TRUE(matchesAll(r.err, "ERROR: [^\n]*\n")) << printable(r.err);
      EXPECT_EQ(std::string::npos, r.err.find("abcd")) << r.err;
      EXPECT_EQ(std::string::npos, r.err.find("efgh")) << r.err;
    }
  }

  KeyResult usage = RunHoldKey({ "1234", "5678" }, "");
  EXPECT_EQ(1, usage.status);
  EXPECT_EQ("", usage.out);
  EXPECT_EQ(std::string::npos, usage.err.find("1234"));
}

// What the filters themselves write to standard error never holds the key:
// neither the PIN nor its encoded option text, whether the key is usable or
// not, from the hold-key option or from an IPP job-password.  (The
// scheduler's own debug log records every filter's command line; that is
// outside the filters.)
TEST(KqHoldKey, FiltersNeverLogTheKey)
{
  ASSERT_TRUE(*KQ_PS2PDF) << "ps2pdf not installed";

  const std::string pin = "73915";
  const std::string encoded = EncodedLine(pin).substr(0, EncodedLine(pin).size() - 1);

  struct Case
  {
    const char  *name;
    std::string options;
    bool        pin_in_header;          // the key is usable and reaches the printer
  };
  const Case cases[] = {
    { "EncodedKey", "KQJobType=Secure KQHoldKey=" + encoded + " KQUserName=alice", true },
    { "UndecodableKey", "KQJobType=Secure KQHoldKey=~" + encoded + pin, false },
    // With the IPP attributes a client sends beside it, which the PPD maps.
    { "JobPassword", "job-password=" + pin + " finishings=20 sides=two-sided-long-edge",
      true },
  };

  TempDir dir;

  for (const Case &c : cases)
  {
    for (const char *program : { KQPDFPJL, KQPSPJL })
    {
      SCOPED_TRACE(std::string(c.name) + " " + program);

      Result r = run(FilterJob(program, dir, c.options));

      EXPECT_TRUE(cleanSuccess(r));
      EXPECT_EQ(r.err.find(pin), std::string::npos) << printable(r.err);
      EXPECT_EQ(r.err.find(encoded), std::string::npos) << printable(r.err);
      EXPECT_EQ(r.out.find("@PJL SET HOLDKEY=\"" + pin + "\"\n") != std::string::npos,
                c.pin_in_header) << printable(r.out, 1200);
    }
  }
}

namespace {

// PIN edges fail the job before anything is sent: an empty job-password
// (a secure job nobody could release), and a hold key that decodes to a
// byte the quoted header value cannot carry (it would hold the job under a
// key the user never typed).  The ERROR line never shows the key.
TEST(KqHoldKey, PinEdgesFailTheJob)
{
  struct Case
  {
    const char *name;
    const char *options;
    const char *error;                  // expression of the one ERROR line
  };
  const Case cases[] = {
    { "EmptyJobPassword", "job-password=''", "ERROR: job-password is empty[^\n]*\n" },
    { "EmptyJobPasswordWithItsEncryption", "job-password= job-password-encryption=none",
      "ERROR: job-password is empty[^\n]*\n" },
    // 0d8@ decodes to 1"2.
    { "KeyDecodingToAQuote", "KQJobType=Secure KQHoldKey=0d8@",
      "ERROR: KQHoldKey decodes to a key with a double quote[^\n]*\n" },
    // 0zWs decodes to 1, a zero byte, 2.
    { "KeyDecodingToAZeroByte", "KQJobType=Secure KQHoldKey=0zWs",
      "ERROR: KQHoldKey decodes to a key with a double quote or a control "
      "character[^\n]*\n" },
  };

  TempDir dir;

  for (const Case &c : cases)
  {
    for (const char *program : { KQPDFPJL, KQPSPJL })
    {
      SCOPED_TRACE(std::string(c.name) + " " + program);

      auto   before = spoolFiles();
      Result r = run(FilterJob(program, dir, c.options));

      EXPECT_TRUE(cleanFailure(r, before, c.error));
      EXPECT_EQ(r.err.find("0d8@"), std::string::npos);
      EXPECT_EQ(r.err.find("0zWs"), std::string::npos);
    }
  }
}

// Once the options are read, each filter overwrites the PIN and the hold
// key in its own arguments: while it waits for the rest of its document
// (standard input kept open), its /proc/PID/cmdline shows neither, and the
// rest of the options as they were.
TEST(KqHoldKey, FiltersTakeTheSecretsOffTheirCommandLine)
{
  const std::string pin = "8642";
  const std::string encoded = EncodedLine("5173").substr(0, EncodedLine("5173").size() - 1);

  struct Case
  {
    const char  *name;
    const char  *program;
    std::string options;
    const char  *document;
  };
  const Case cases[] = {
    { "kqpdfpjl", KQPDFPJL, "", "%PDF-1.4\n" },
    { "kqpspjl", KQPSPJL, "", "%!PS\n" },
    { "pdftopdfkq", PDFTOPDFKQ, "", "%PDF-1.4\n" },
    // pdftopdfkq becomes kqpdfpages for a page range: still hidden.
    { "kqpdfpages", PDFTOPDFKQ, " page-ranges=1", "%PDF-1.4\n" },
  };

  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);

    const std::string options = "media=A4 job-password=" + pin + " KQJobType=Secure "
                                "KQHoldKey=" + encoded + " sides=one-sided" + c.options;
    Command cmd;
    cmd.program         = c.program;
    cmd.args            = { "9", "alice", "payroll", "1", options };
    cmd.env             = noPpdEnv();
    cmd.in              = In::Pipe;
    cmd.stdin_data      = c.document;
    cmd.keep_stdin_open = true;

    Process p(cmd);
    ASSERT_TRUE(p.started());

    std::string cmdline, expected = options;
    for (const std::string &secret : { pin, encoded })
      expected.replace(expected.find(secret), secret.size(), std::string(secret.size(), 'x'));

    // The filter runs on, waiting for its document, with the secrets gone.
    bool hidden = p.pumpUntil([&] {
      std::ifstream in("/proc/" + std::to_string(p.pid()) + "/cmdline");
      std::stringstream text;
      text << in.rdbuf();
      cmdline = text.str();
      // pdftopdfkq hides them before it becomes kqpdfpages: wait for the
      // program the case names.
      return cmdline.find(c.name) != std::string::npos &&
             cmdline.find(expected) != std::string::npos;
    }, milliseconds(10000));

    EXPECT_TRUE(hidden) << printable(cmdline);
    EXPECT_EQ(cmdline.find(pin), std::string::npos) << printable(cmdline);
    EXPECT_EQ(cmdline.find(encoded), std::string::npos) << printable(cmdline);
    EXPECT_NE(cmdline.find(c.name), std::string::npos) << printable(cmdline);

    p.signal(SIGTERM);
    Result r = p.finish();
    EXPECT_EQ(r.term_signal, SIGTERM) << r.describe();
    EXPECT_EQ(r.err.find(pin), std::string::npos) << printable(r.err);
  }
}

} // namespace
