//
// Option resolution against small fixture PPDs named by the PPD variable,
// as the scheduler names a queue's PPD: PPD defaults, job options that the
// PPD offers or not, standard IPP attributes, keywords the PPD lacks, and
// the copies and title arguments.
//

#include "kqlinuxprint.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

namespace
{

const std::string kBasic   = std::string(KQ_FIXTURES) + "/kqbasic.ppd";
// Its defaults differ from those of the basic PPD in output mode, and it names a page size and a
// layout that the option tables do not know.
const std::string kQuality = std::string(KQ_FIXTURES) + "/kqquality.ppd";
const std::string kNone    = std::string(KQ_FIXTURES) + "/no-such.ppd";

// Resolve a job's options the way a filter does and return the record.
KQ_OPTION_T
Resolve(const std::string &ppd, const std::string &options,
        const std::string &copies = "1", const std::string &title = "title")
{
  KQ_OPTION_T opt = printOptionDefault;
  // The strings own the text that argv points into, so they have to outlive the call. The order is
  // that of a CUPS filter: program, job id, user, title, copies, options.
  std::string args[6] = { "kqpdfpjl", "42", "user", title, copies, options };
  char        *argv[7];

  for (int i = 0; i < 6; i ++)
    argv[i] = args[i].data();
  argv[6] = nullptr;

  // The variable belongs to the whole process, so it is removed again after the call and the next
  // test does not inherit this PPD. The call must return 0 even when the PPD does not exist.
  setenv("PPD", ppd.c_str(), 1);
  EXPECT_EQ(0, kqGetPrintOptions(6, argv, &opt));
  unsetenv("PPD");
  return opt;
}

// A row gives the PPD and the options text; the copies and title arguments keep the defaults of
// Resolve(). The check function sees only the finished record.
struct OptionCase
{
  const char                               *name;
  const std::string                        *ppd;
  const char                               *options;
  std::function<void(const KQ_OPTION_T &)> check;
};

void PrintTo(const OptionCase &c, std::ostream *os) { *os << c.name; }

class OptionCases : public ::testing::TestWithParam<OptionCase> {};

} // namespace

TEST_P(OptionCases, Resolves)
{
  const OptionCase &c = GetParam();

  c.check(Resolve(*c.ppd, c.options));
}

static const OptionCase kOptionCases[] =
{
  { "PpdDefaultsReplaceRecordDefaults", &kBasic, "",
    [](const KQ_OPTION_T &o) {
      // Five of these values differ from the record defaults, which are A4, no duplex, automatic
      // colour and automatic tray, so they can only have come from the PPD.
      EXPECT_EQ(PAPER_LETTER, o.paper);
      EXPECT_EQ(DUPLEX_ON_SHORT, o.duplex);
      EXPECT_EQ(COLOR_GRAY, o.color_mode);
      EXPECT_EQ(TRAY_2, o.input_slot);
      EXPECT_EQ(PM_STANDARD, o.print_mode);
      EXPECT_EQ(600, o.resolution);
      // Options the PPD lacks keep the record defaults.
      EXPECT_EQ(LOUT_LEFTUP, o.layout);
      EXPECT_EQ(STAPLE_OFF, o.staple);
      // The user argument of the job is "user", yet the field keeps its default: that argument
      // does not fill it for an ordinary job.
      EXPECT_STREQ("(unknown)", o.user_name);
      EXPECT_STREQ("", o.hold_key);
    } },
  { "JobOptionsNamingPpdChoicesWin", &kBasic,
    "PageSize=A3 Duplex=None KQColorMode=Auto InputSlot=Tray1 KQJobType=Sample",
    [](const KQ_OPTION_T &o) {
      EXPECT_EQ(PAPER_A3, o.paper);
      EXPECT_EQ(DUPLEX_OFF, o.duplex);
      EXPECT_EQ(COLOR_AUTO, o.color_mode);
      EXPECT_EQ(TRAY_1, o.input_slot);
      EXPECT_EQ(JOB_SAMPLE, o.job_type);
    } },
  { "JobOptionThePpdDoesNotOfferIsIgnored", &kBasic,
    "PageSize=Ledger Duplex=Sideways",
    [](const KQ_OPTION_T &o) {
      // Ledger is a paper the record can hold, but this PPD does not offer it. The result is the
      // PPD's default, Letter, and not the record's A4.
      EXPECT_EQ(PAPER_LETTER, o.paper);
      EXPECT_EQ(DUPLEX_ON_SHORT, o.duplex);
    } },
  { "IppSidesAndMediaMapThroughThePpd", &kBasic,
    "sides=two-sided-long-edge media=iso_a3_297x420mm",
    [](const KQ_OPTION_T &o) {
      // The job uses neither PPD keyword: sides has to be turned into a Duplex choice and the
      // media size name into a PageSize choice first.
      EXPECT_EQ(DUPLEX_ON_LONG, o.duplex);
      EXPECT_EQ(PAPER_A3, o.paper);
    } },
  { "IppOneSidedAndMediaName", &kBasic, "sides=one-sided media=A4",
    [](const KQ_OPTION_T &o) {
      EXPECT_EQ(DUPLEX_OFF, o.duplex);
      EXPECT_EQ(PAPER_A4, o.paper);
    } },
  { "JisSizeFromThePpd", &kBasic, "PageSize=B5",
    [](const KQ_OPTION_T &o) { EXPECT_EQ(PAPER_B5, o.paper); } },
  { "KeywordsThePpdLacksTakeTheRawJobValue", &kBasic,
    "KQUserName=alice KQHoldKey=9jqo^ KQStaple=LeftDouble KQLayout=2up KQPunch=On",
    [](const KQ_OPTION_T &o) {
      // Text fields take the raw value as it is, while the keywords below still go through a
      // table: LeftDouble becomes STAPLE_LEFTDUAL.
      EXPECT_STREQ("alice", o.user_name);
      EXPECT_STREQ("9jqo^", o.hold_key);
      EXPECT_EQ(STAPLE_LEFTDUAL, o.staple);
      EXPECT_EQ(LOUT_N2, o.layout);
      EXPECT_EQ(PUNCH_ON, o.punch);
    } },
  { "RawValueTheTableLacksLeavesTheField", &kBasic, "KQStaple=Everywhere",
    [](const KQ_OPTION_T &o) { EXPECT_EQ(STAPLE_OFF, o.staple); } },
  { "RawOptionNamesMatchWithoutCase", &kBasic,
    "kqjobtype=Secure kqholdkey=9jqo^ kqusername=alice KQSTAPLE=TopDouble",
    [](const KQ_OPTION_T &o) {
      // Only the option names ignore case. The values are written exactly as the tables have them;
      // a later row shows that "leftdouble" is not accepted.
      EXPECT_EQ(JOB_SECURITY, o.job_type);
      EXPECT_STREQ("9jqo^", o.hold_key);
      EXPECT_STREQ("alice", o.user_name);
      EXPECT_EQ(STAPLE_TOPDUAL, o.staple);
    } },
  { "NameGivenTwiceTakesTheValueLibcupsKeeps", &kBasic,
    "KQUserName=alice kqusername=bob KQStaple=LeftDouble kqstaple=TopDouble",
    [](const KQ_OPTION_T &o) {
      // libcups treats both spellings as one name and keeps the later value, so bob and TopDouble
      // win.
      EXPECT_STREQ("bob", o.user_name);
      EXPECT_EQ(STAPLE_TOPDUAL, o.staple);
    } },
  { "ChoiceKeywordsStayCaseSensitive", &kBasic, "KQStaple=leftdouble",
    [](const KQ_OPTION_T &o) { EXPECT_EQ(STAPLE_OFF, o.staple); } },
  { "QuotedRawValueKeepsItsSpaces", &kBasic, "KQUserName='Alice Smith'",
    [](const KQ_OPTION_T &o) { EXPECT_STREQ("Alice Smith", o.user_name); } },
  { "RawValueIsCutToFortyCharacters", &kBasic,
    "KQUserName=aaaaaaaaaabbbbbbbbbbccccccccccdddddddddd\xc3\xa9zzz",
    [](const KQ_OPTION_T &o) {
      EXPECT_STREQ("aaaaaaaaaabbbbbbbbbbccccccccccdddddddddd", o.user_name);
    } },
  { "RawValueIsNotCutInsideACharacter", &kBasic,
    "KQUserName=aaaaaaaaaabbbbbbbbbbccccccccccddddddddd\xc3\xa9zzz",
    [](const KQ_OPTION_T &o) {
      // The limit counts bytes. 39 letters leave room for one more, but the next character needs
      // two, so it is dropped whole and the result is one byte short of the limit.
      EXPECT_STREQ("aaaaaaaaaabbbbbbbbbbccccccccccddddddddd", o.user_name);
    } },
  { "Quality2DefaultAsksFor1200Dpi", &kQuality, "",
    [](const KQ_OPTION_T &o) {
      // The resolution is not an option in these rows; it follows from the output mode, 1200 for
      // Quality2 and 600 for Speed.
      EXPECT_EQ(PM_QUALITY2, o.print_mode);
      EXPECT_EQ(1200, o.resolution);
    } },
  { "SpeedJobOptionAsksFor600Dpi", &kQuality, "KQOutputMode=Speed",
    [](const KQ_OPTION_T &o) {
      EXPECT_EQ(PM_SPEED, o.print_mode);
      EXPECT_EQ(600, o.resolution);
    } },
  { "DefaultsTheTablesLackKeepRecordDefaults", &kQuality, "",
    [](const KQ_OPTION_T &o) {
      EXPECT_EQ(PAPER_A4, o.paper);      // EnvDL
      EXPECT_EQ(LOUT_LEFTUP, o.layout);  // Poster
    } },
  { "NoPpdAppliesNoOptionRow", &kNone,
    "PageSize=A3 KQUserName=alice KQOutputMode=Quality2",
    [](const KQ_OPTION_T &o) {
      // Without a PPD the job still resolves, but its page size, user name and output mode are not
      // applied. The title comes from its own argument and is taken all the same.
      EXPECT_EQ(PAPER_A4, o.paper);
      EXPECT_STREQ("(unknown)", o.user_name);
      EXPECT_EQ(600, o.resolution);
      EXPECT_STREQ("title", o.job_name);
    } },
};

INSTANTIATE_TEST_SUITE_P(All, OptionCases, ::testing::ValuesIn(kOptionCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Options, CopiesInRangeAreTakenElseOne)
{
  // A leading number is enough, as in "5 copies". 1000 keeps its full value in the total while the
  // per-job count stops at 999. 4294967298 is 2 to the power of 32 plus 2, so cutting it to 32
  // bits would give 2 instead of the expected 1.
  const struct { const char *arg; int copies; int total; } cases[] =
  {
    { "1", 1, 1 }, { "3", 3, 3 }, { "999", 999, 999 }, { " 12", 12, 12 },
    { "+7", 7, 7 }, { "5 copies", 5, 5 }, { "1000", 999, 1000 }, { "0", 1, 1 },
    { "-5", 1, 1 }, { "abc", 1, 1 }, { "", 1, 1 }, { "4294967298", 1, 1 },
    { "4294967297", 1, 1 },
  };

  for (const auto &c : cases)
  {
    KQ_OPTION_T opt = Resolve(kBasic, "", c.arg);

    EXPECT_EQ(c.copies, opt.copies) << "'" << c.arg << "'";
    EXPECT_EQ(c.total, opt.copies_total) << "'" << c.arg << "'";
  }

  // Without a PPD the copies argument still counts.
  EXPECT_EQ(4, Resolve(kNone, "", "4").copies);
}

TEST(Options, TitleIsCutToTheFieldAtACharacterBoundary)
{
  // The field has room for 127 bytes and a NUL, so the first byte of the next character would fit
  // but the second would not.
  std::string title(126, 't');
  title += "\xc3\xa9";                  // bytes 127 and 128: does not fit

  KQ_OPTION_T opt = Resolve(kBasic, "", "1", title);
  EXPECT_EQ(std::string(126, 't'), opt.job_name);

  EXPECT_STREQ("short title", Resolve(kBasic, "", "1", "short title").job_name);
}
