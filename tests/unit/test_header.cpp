//
// PJL job header: the exact default header, the record adjustments, the
// conditional lines, and the quoting and length limits of text values.
//

#include "kqlinuxprint.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace
{

// Build the header of a record and return it with the adjusted record.
std::string
MakeHeader(KQ_OPTION_T *opt)
{
  char pjl[KQ_PJL_MAX];

  // A non-zero fill keeps leftover zeros from ending the string, so the terminator that the
  // std::string below stops at has to come from kqMakePJL() itself.
  memset(pjl, 'X', sizeof(pjl));
  // The call adjusts the caller's record in place, which is how the cases below can look at the
  // resulting paper, duplex or media type afterwards. A failure is recorded here but does not stop
  // the test.
  EXPECT_EQ(0, kqMakePJL(pjl, opt));
  return std::string(pjl);
}

// Splits at newlines and puts back the newline that getline() drops, so entries compare equal to
// full PJL lines such as "@PJL SET COPIES=1\n". The newline at the header's end adds no empty
// entry, and an empty header gives an empty vector.
std::vector<std::string>
Lines(const std::string &header)
{
  std::vector<std::string> lines;
  std::istringstream       in(header);

  for (std::string line; std::getline(in, line);)
    lines.push_back(line + "\n");
  return lines;
}

// Whether want appears in lines in this order (other lines may lie between).
::testing::AssertionResult
InOrder(const std::vector<std::string> &lines,
        const std::vector<std::string> &want)
{
  // The position is kept from one wanted line to the next, so each search starts behind the
  // previous match. With lines B, A and wanted A, B, the search for A stops at 1, the position
  // becomes 2 and B runs off the end, which is a failure. An empty list of wanted lines succeeds
  // at once.
  size_t at = 0;

  for (const std::string &w : want)
  {
    while (at < lines.size() && lines[at] != w)
      at ++;
    if (at == lines.size())
      return ::testing::AssertionFailure() << "missing or out of order: " << w;
    // Stepping past the match makes a line that is wanted twice need two occurrences.
    at ++;
  }
  return ::testing::AssertionSuccess();
}

} // namespace

TEST(PjlHeader, DefaultRecordGivesTheExact512ByteHeader)
{
  KQ_OPTION_T opt = printOptionDefault;
  // @FSIZ prints this in decimal, so its five digits are part of the 512 bytes expected below; a
  // size with another number of digits would change the length.
  opt.size = 12345;

  // The 12345 in the first line belongs to the fixed escape sequence in front of PJL and has
  // nothing to do with the record's size, which shows up in @FSIZ near the end.
  const std::string want =
      "\x1b%-12345X@PJL JOB MODE=PRINTER\n"
      "@PJL COMMENT begin\n"
      "@PJL COMMENT Version:4.00\n"
      "@PJL SET RENDERMODE=AUTOCOLOR\n"
      "@PJL SET JOBATTR=\"@DIPQ=STANDARD\"\n"
      "@PJL SET PAPER=A4\n"
      "@PJL SET COLLATE=OFF\n"
      "@PJL SET COPIES=1\n"
      "@PJL SET JOBATTR=\"@FSTP=0\"\n"
      "@PJL SET JOBATTR=\"@LSTP=0\"\n"
      "@PJL SET JOBATTR=\"@LOUT=NOSCALING\"\n"
      "@PJL SET JOBATTR=\"@ZOOM=100\"\n"
      "@PJL SET DUPLEX=OFF\n"
      "@PJL SET JOBATTR=\"@ANNT=OFF\"\n"
      "@PJL SET AUTOSELECT=ON\n"
      "@PJL SET MEDIATYPE=NORMAL\n"
      "@PJL SET OUTBIN=MAINTRAY\n"
      "@PJL SET JOBATTR=\"@FSIZ=12345\"\n"
      "@PJL SET TIMEOUT=0\n"
      "@PJL ENTER LANGUAGE=PDF\n";

  std::string got = MakeHeader(&opt);
  EXPECT_EQ(512u, got.size());
  EXPECT_EQ(want, got);
  EXPECT_EQ(18u, strlen(PJLTrailer));
}

// A row's set function changes a copy of the default record, so it names only the fields it is
// about. The header must then hold the present lines in order and none of the absent texts, and
// the after function, where given, checks what kqMakePJL() did to the record.
struct HeaderCase
{
  // Becomes part of the test's name, so it has to be unique in the table and made of letters,
  // digits and underscores.
  const char                       *name;
  std::function<void(KQ_OPTION_T *)> set;
  std::vector<std::string>         present;   // in this order
  // Searched for in the whole header rather than line by line: "HOLD" rules out HOLD, HOLDTYPE and
  // HOLDKEY together.
  std::vector<std::string>         absent;    // substrings never written
  std::function<void(const KQ_OPTION_T &)> after = nullptr;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// HeaderCase. Failure output then shows the row's name instead of a dump of the object's bytes.
void PrintTo(const HeaderCase &c, std::ostream *os) { *os << c.name; }

class PjlHeaderCases : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(PjlHeaderCases, WritesTheLinesOfTheRecord)
{
  const HeaderCase &c   = GetParam();
  KQ_OPTION_T      opt = printOptionDefault;

  c.set(&opt);
  std::string header = MakeHeader(&opt);
  auto        lines  = Lines(header);

  EXPECT_TRUE(InOrder(lines, c.present)) << header;
  for (const std::string &a : c.absent)
    EXPECT_EQ(std::string::npos, header.find(a)) << a << "\n" << header;
  // Rows that leave the function out hold an empty std::function, and calling that would throw.
  if (c.after)
    c.after(opt);

  // Every header opens and closes the same way and fits its buffer.
  EXPECT_EQ(0u, header.find(PJLHeader));
  EXPECT_EQ(std::string(PJLEnterLanguage), lines.back());
  // Strictly less, because the terminating NUL needs a byte of the buffer too.
  EXPECT_LT(header.size(), KQ_PJL_MAX);
}

static const HeaderCase kHeaderCases[] =
{
  { "BookletOnLetterBecomesAutoLongEdgePlain",
    [](KQ_OPTION_T *o) { o->layout = LOUT_BOOKLET; o->paper = PAPER_LETTER;
                         // MEDIA_PRINTER on its own writes no MEDIATYPE line, as a later row
                         // shows; the booklet layout turns it into NORMAL, so here the line
                         // appears. Letter turns into AUTO in the same way, while the A4 of the
                         // next row stays.
                         o->media_type = MEDIA_PRINTER; },
    { "@PJL SET PAPER=AUTO\n", "@PJL SET JOBATTR=\"@LOUT=BOOKLET\"\n",
      "@PJL SET DUPLEX=ON\n", "@PJL SET BINDING=LONGEDGE\n",
      "@PJL SET MEDIATYPE=NORMAL\n" },
    { "@ZOOM" },
    [](const KQ_OPTION_T &o) { EXPECT_EQ(PAPER_AUTO, o.paper);
                               EXPECT_EQ(DUPLEX_ON_LONG, o.duplex);
                               EXPECT_EQ(MEDIA_NORMAL, o.media_type); } },
  { "BookletKeepsA4",
    [](KQ_OPTION_T *o) { o->layout = LOUT_BOOKLET; },
    { "@PJL SET PAPER=A4\n", "@PJL SET DUPLEX=ON\n" }, {} },
  { "TwoUpForcesA4WithoutZoom",
    [](KQ_OPTION_T *o) { o->layout = LOUT_N2; o->paper = PAPER_LETTER; },
    { "@PJL SET PAPER=A4\n", "@PJL SET JOBATTR=\"@LOUT=N2\"\n" },
    { "@ZOOM", "LETTER" },
    [](const KQ_OPTION_T &o) { EXPECT_EQ(PAPER_A4, o.paper); } },
  { "FourUpForcesA4",
    [](KQ_OPTION_T *o) { o->layout = LOUT_N4; o->paper = PAPER_LEDGER; },
    { "@PJL SET PAPER=A4\n", "@PJL SET JOBATTR=\"@LOUT=N4\"\n" }, { "@ZOOM" } },
  { "AutoLayoutHasNoZoom",
    [](KQ_OPTION_T *o) { o->layout = LOUT_AUTO; },
    { "@PJL SET JOBATTR=\"@LOUT=AUTOSCALING\"\n" }, { "@ZOOM" } },
  { "CenterLayoutZooms",
    [](KQ_OPTION_T *o) { o->layout = LOUT_CENTER; },
    { "@PJL SET JOBATTR=\"@LOUT=CENTER\"\n", "@PJL SET JOBATTR=\"@ZOOM=100\"\n" },
    {} },
  { "SampleJobIsCollatedAndProofed",
    [](KQ_OPTION_T *o) { o->job_type = JOB_SAMPLE; o->copies = 3;
                         // The names are written for a sample or secure job only. The job type
                         // also turns collation on, and a collated count goes out as QTY instead
                         // of COPIES.
                         snprintf(o->user_name, sizeof(o->user_name), "alice");
                         snprintf(o->job_name, sizeof(o->job_name), "report"); },
    { "@PJL SET COLLATE=COLLATENORMAL\n", "@PJL SET QTY=3\n",
      "@PJL SET HOLD=PROOF\n", "@PJL SET USERNAME=\"alice\"\n",
      "@PJL SET JOBNAME=\"report\"\n" },
    { "HOLDTYPE", "HOLDKEY", "COPIES=" },
    [](const KQ_OPTION_T &o) { EXPECT_EQ(COLLATE_ON, o.collate); } },
  { "SecureJobWithoutKey",
    [](KQ_OPTION_T *o) { o->job_type = JOB_SECURITY; },
    { "@PJL SET HOLD=STORE\n", "@PJL SET HOLDTYPE=PRIVATE\n",
      "@PJL SET USERNAME=\"(unknown)\"\n", "@PJL SET JOBNAME=\"(unknown)\"\n" },
    { "HOLDKEY" } },
  { "SecureJobDecodesTheKey",
    [](KQ_OPTION_T *o) { o->job_type = JOB_SECURITY;
                         // Counted from '!', the five characters are the digits 24, 73, 80, 78 and
                         // 61. Read in base 85 they make 1298230816, or 0x4D616E20, which is "Man
                         // " with a trailing space that the quotes must keep.
                         snprintf(o->hold_key, sizeof(o->hold_key), "9jqo^"); },
    { "@PJL SET HOLD=STORE\n", "@PJL SET HOLDTYPE=PRIVATE\n",
      "@PJL SET HOLDKEY=\"Man \"\n", "@PJL SET USERNAME=\"(unknown)\"\n" }, {} },
  { "UndecodableKeyIsWrittenAsTyped",
    [](KQ_OPTION_T *o) { o->job_type = JOB_SECURITY;
                         snprintf(o->hold_key, sizeof(o->hold_key), "ab~cd"); },
    { "@PJL SET HOLDKEY=\"ab~cd\"\n" }, {} },
  { "SingleDigitKeyIsEmptyBetweenQuotes",
    [](KQ_OPTION_T *o) { o->job_type = JOB_SECURITY;
                         // One digit decodes successfully to zero bytes, so the line is written
                         // with an empty value. A secure job with no key text at all gets no
                         // HOLDKEY line.
                         snprintf(o->hold_key, sizeof(o->hold_key), "A"); },
    { "@PJL SET HOLDKEY=\"\"\n" }, {} },
  { "NormalJobHasNoHoldLines",
    [](KQ_OPTION_T *o) { snprintf(o->hold_key, sizeof(o->hold_key), "9jqo^");
                         // The key and the user name are filled in on purpose: the job type
                         // decides whether the lines appear, not whether the fields hold text.
                         snprintf(o->user_name, sizeof(o->user_name), "alice"); },
    {}, { "HOLD", "USERNAME", "JOBNAME" } },
  { "ShortEdgeDuplex",
    [](KQ_OPTION_T *o) { o->duplex = DUPLEX_ON_SHORT; },
    { "@PJL SET DUPLEX=ON\n", "@PJL SET BINDING=SHORTEDGE\n" }, {} },
  { "SimplexHasNoBinding",
    [](KQ_OPTION_T *o) { o->duplex = DUPLEX_OFF; }, {}, { "BINDING" } },
  { "StapleAndPunch",
    [](KQ_OPTION_T *o) { o->staple = STAPLE_LEFTDUAL; o->punch = PUNCH_ON; },
    { "@PJL SET OUTBIN=OUTBIN100\n", "@PJL SET FINISH=ON\n",
      "@PJL SET STAPLE=LEFTDUAL\n", "@PJL SET PUNCH=LEFT\n",
      "@PJL SET JOBATTR=\"@PNHN=TWO\"\n" },
    { "MAINTRAY" } },
  { "PunchOnly",
    [](KQ_OPTION_T *o) { o->punch = PUNCH_ON; },
    { "@PJL SET OUTBIN=OUTBIN100\n", "@PJL SET FINISH=ON\n",
      "@PJL SET PUNCH=LEFT\n" },
    { "STAPLE", "MAINTRAY" } },
  { "TrayThree",
    [](KQ_OPTION_T *o) { o->input_slot = TRAY_3; },
    { "@PJL SET AUTOSELECT=OFF\n", "@PJL SET MEDIASOURCE=TRAY3\n" },
    { "AUTOSELECT=ON" } },
  { "PrinterMediaHasNoMediaTypeLine",
    [](KQ_OPTION_T *o) { o->media_type = MEDIA_PRINTER; }, {}, { "MEDIATYPE" } },
  { "JisSizesGrayQualityCollatedCopies",
    [](KQ_OPTION_T *o) { o->paper = PAPER_B4; o->color_mode = COLOR_GRAY;
                         o->print_mode = PM_QUALITY2; o->collate = COLLATE_ON;
                         o->copies = 999; },
    { "@PJL SET RENDERMODE=GRAYSCALE\n", "@PJL SET JOBATTR=\"@DIPQ=QUALITY2\"\n",
      "@PJL SET PAPER=JISB4\n", "@PJL SET COLLATE=COLLATENORMAL\n",
      "@PJL SET QTY=999\n" },
    { "COPIES=" } },
  { "LargestSizeInFull",
    [](KQ_OPTION_T *o) { o->size = 4294967295u; },
    { "@PJL SET JOBATTR=\"@FSIZ=4294967295\"\n" }, {} },
  { "PlainKeyIsWrittenAsItStands",
    [](KQ_OPTION_T *o) { o->job_type = JOB_SECURITY; o->hold_key_plain = 1;
                         // The same text as in the decoding row above, but the plain flag makes it
                         // the key itself, so "Man " must not appear.
                         snprintf(o->hold_key, sizeof(o->hold_key), "9jqo^"); },
    { "@PJL SET HOLDKEY=\"9jqo^\"\n" }, { "Man " } },
  { "PlainKeyLosesQuotesAndControlCharacters",
    [](KQ_OPTION_T *o) { o->job_type = JOB_SECURITY; o->hold_key_plain = 1;
                         snprintf(o->hold_key, sizeof(o->hold_key), "12\"3\n4\x7f"); },
    { "@PJL SET HOLDKEY=\"1234\"\n" }, {} },
  { "UndecodableKeyShowsTheEscapesReadBeforeTheFailure",
    [](KQ_OPTION_T *o) { o->job_type = JOB_SECURITY;
                         snprintf(o->hold_key, sizeof(o->hold_key), "wxy~wxy"); },
    { "@PJL SET HOLDKEY=\"'\\$~wxy\"\n" }, {} },
  { "QuotesAndControlCharactersAreRemoved",
    [](KQ_OPTION_T *o) { o->job_type = JOB_SAMPLE;
                         // The literal is split after \x1b and \x7f because a hex escape takes in
                         // every hex digit that follows: "\x1be" would be read as one number and
                         // lose the letter e.
                         snprintf(o->job_name, sizeof(o->job_name),
                                  "a\"b\nc\rd\x1b" "e\x7f" "f");
                         snprintf(o->user_name, sizeof(o->user_name), "\"bob\""); },
    { "@PJL SET USERNAME=\"bob\"\n", "@PJL SET JOBNAME=\"abcdef\"\n" }, {} },
};

INSTANTIATE_TEST_SUITE_P(All, PjlHeaderCases, ::testing::ValuesIn(kHeaderCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Texts too long for the 64-byte line are cut so that the line stays whole
// and no UTF-8 character is split; the longest record still fits the buffer.
TEST(PjlHeader, LongTextsAreCutToTheLineAtCharacterBoundaries)
{
  KQ_OPTION_T opt = printOptionDefault;

  // The settings that follow bring in the optional lines together: hold, key and names from the
  // job type, QTY from collation, ZOOM from the centred layout, then binding, tray, staple and
  // punch. This makes the header long enough to try the buffer as a whole.
  opt.job_type = JOB_SECURITY;
  opt.collate  = COLLATE_ON;
  opt.copies   = 999;
  opt.size     = 4294967295u;
  opt.layout   = LOUT_CENTER;
  opt.duplex   = DUPLEX_ON_SHORT;
  opt.input_slot = TRAY_5;
  opt.staple   = STAPLE_TOPDUAL;
  opt.punch    = PUNCH_ON;

  // 41 ASCII bytes then "é" (2 bytes): 43 bytes, one over the user-name room.
  std::string user(41, 'u');
  // The value has room for 42 bytes, so only the first byte of this character would fit. Both
  // bytes have to go, which leaves the 41 letters.
  user += "\xc3\xa9";
  snprintf(opt.user_name, sizeof(opt.user_name), "%s", user.c_str());

  // 127 bytes of three-byte characters (42 of them and one byte more).
  std::string title;
  for (int i = 0; i < 42; i ++)
    title += "\xe2\x82\xac";
  title += "x";
  snprintf(opt.job_name, sizeof(opt.job_name), "%s", title.c_str());

  // A key text that does not decode, longer than its line.
  snprintf(opt.hold_key, sizeof(opt.hold_key), "%s", std::string(127, '~').c_str());

  std::string header = MakeHeader(&opt);
  auto        lines  = Lines(header);

  EXPECT_TRUE(InOrder(lines, {
      "@PJL SET HOLDKEY=\"" + std::string(43, '~') + "\"\n",
      "@PJL SET USERNAME=\"" + std::string(41, 'u') + "\"\n",
  })) << header;

  // The job name keeps 14 whole characters (42 bytes) of the 43 that fit.
  std::string euros;
  // A fifteenth character would end at byte 45, past the 43 that fit, so one byte of room stays
  // unused.
  for (int i = 0; i < 14; i ++)
    euros += "\xe2\x82\xac";
  EXPECT_TRUE(InOrder(lines, { "@PJL SET JOBNAME=\"" + euros + "\"\n" })) << header;

  // A line of 63 characters and its NUL fill the 64 bytes.
  for (const std::string &line : lines)
    EXPECT_LE(line.size(), 63u) << line;
  EXPECT_LE(header.size(), 913u);
}

// A long value that does fit is written in full.
TEST(PjlHeader, ValuesThatFitAreNotCut)
{
  KQ_OPTION_T opt = printOptionDefault;

  opt.job_type = JOB_SAMPLE;
  // The longest values that fit. For USERNAME, 19 characters up to the opening quote, 42 of value
  // and 2 for the closing quote and newline make 63. JOBNAME is one letter shorter, so its value
  // may have 43.
  snprintf(opt.user_name, sizeof(opt.user_name), "%s", std::string(42, 'u').c_str());
  snprintf(opt.job_name, sizeof(opt.job_name), "%s", std::string(43, 'j').c_str());

  auto lines = Lines(MakeHeader(&opt));
  EXPECT_TRUE(InOrder(lines, {
      "@PJL SET USERNAME=\"" + std::string(42, 'u') + "\"\n",
      "@PJL SET JOBNAME=\"" + std::string(43, 'j') + "\"\n",
  }));
}

// A buffer too small for the header gets nothing and the call says so; the
// exact size of the default header plus its NUL is enough.
TEST(PjlHeader, TooSmallABufferIsReportedNotCut)
{
  // 512 is the edge that matters: the characters of the header would fit but not its NUL, so the
  // call has to refuse. 513 is the first size that succeeds.
  for (size_t size : { size_t(0), size_t(1), size_t(100), size_t(512), size_t(513) })
  {
    KQ_OPTION_T       opt = printOptionDefault;
    // The extra byte lies just behind the size given to the call and must still be 'X' afterwards.
    // It also gives the size 0 case a real address to pass.
    std::vector<char> pjl(size + 1, 'X');

    opt.size = 12345;
    int status = kqMakePJL(pjl.data(), size, &opt);

    EXPECT_EQ(size == 513 ? 0 : -1, status) << size;
    // With size 0 not even a NUL may be written, so there is no string to measure. For the other
    // sizes that are too small, the result must be an empty string.
    if (size > 0)
    {
      EXPECT_EQ(size == 513 ? 512u : 0u, strlen(pjl.data())) << size;
    }
    EXPECT_EQ('X', pjl[size]) << "wrote past " << size;
  }

  // The two-argument form has the whole KQ_PJL_MAX buffer.
  KQ_OPTION_T opt = printOptionDefault;
  char        pjl[KQ_PJL_MAX];

  EXPECT_EQ(0, kqMakePJL(pjl, &opt));
}

// A title that is not UTF-8 (bytes that look like continuations with no
// lead byte) is cut where it is, not stepped back over the whole run.
TEST(PjlHeader, TextThatIsNotUtf8IsCutWhereItIs)
{
  KQ_OPTION_T opt = printOptionDefault;

  opt.job_type = JOB_SAMPLE;
  // "Report " and 45 bytes make 52, of which 43 fit, so 36 of the 0xB0 bytes remain. Each has the
  // bit pattern of a UTF-8 continuation byte; stepping back over all of them would leave just
  // "Report ".
  snprintf(opt.job_name, sizeof(opt.job_name), "Report %s",
           std::string(45, '\xb0').c_str());

  auto lines = Lines(MakeHeader(&opt));
  EXPECT_TRUE(InOrder(lines, {
      "@PJL SET JOBNAME=\"Report " + std::string(36, '\xb0') + "\"\n" }));
}

TEST(CopyText, CutsBeforeAPartialCharacterOnly)
{
  // The size includes the NUL. In the row with size 4 and a four-byte character, three bytes have
  // room, the cut falls inside the character and stepping back to its lead byte leaves nothing. In
  // the row with size 20, 19 bytes remain: "Report" and 13 stray bytes.
  const struct { std::string src; size_t size; std::string want; } cases[] =
  {
    { "abc", 4, "abc" },
    { "abc", 3, "ab" },
    { "abc", 1, "" },
    { "a\xc3\xa9", 3, "a" },                     // 2-byte character cut
    { "a\xc3\xa9", 4, "a\xc3\xa9" },
    { "\xe2\x82\xac\xe2\x82\xac", 5, "\xe2\x82\xac" },   // 3-byte
    { "\xf0\x9f\x98\x80!", 4, "" },              // 4-byte, three back
    { "ab\xf0\x9f\x98\x80", 6, "ab" },
    { "Report" + std::string(45, '\xb0'), 20, "Report" + std::string(13, '\xb0') },
    { std::string(5, '\xb0'), 3, std::string(2, '\xb0') },
    { "a\xb0\xb0", 3, "a\xb0" },                 // no lead byte: cut as is
  };

  for (const auto &c : cases)
  {
    char dst[64];

    memset(dst, 'X', sizeof(dst));
    // The return value is the length of what was stored, not of the source, so a caller can see
    // where the text ends after a cut.
    EXPECT_EQ(c.want.size(), kqCopyText(dst, c.size, c.src.c_str())) << c.size;
    EXPECT_EQ(c.want, std::string(dst)) << c.size;
  }

  // A size of 0 leaves no room for a NUL either, so the single byte must stay as it was.
  char one = 'X';
  EXPECT_EQ(0u, kqCopyText(&one, 0, "abc"));
  EXPECT_EQ('X', one);
}
