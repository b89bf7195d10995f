//
// Option resolution without the world: kqResolveOptions() on an opened PPD
// (or none) and parsed options, as the filters and the printer application
// call it.  The precedence of a job's own "KQ" option over a standard job
// attribute over the PPD default, the standard attributes themselves, the
// copies count and the notes; then the filters' layer, kqGetPrintOptions(),
// which turns the notes into "WARNING: " and "ERROR: " lines.
//

#include "kqlinuxprint.h"

#include <cups/cups.h>
#include <cups/ppd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace
{

// The paths are objects of namespace scope so that the case tables can hold their addresses, with
// nullptr left to mean that there is no PPD. KQ_FIXTURES must expand to a string.
const std::string kStandard = std::string(KQ_FIXTURES) + "/kqstandard.ppd";
// The cases run against this PPD need its default job type to be one without a hold key:
// KQHoldKey=0d8@ given alone has to resolve without a failure.
const std::string kBasic    = std::string(KQ_FIXTURES) + "/kqbasic.ppd";
// Paper type under the standard name, and under the older KQMediaType;
// both default to the printer's own setting.
const std::string kPaperType    = std::string(KQ_FIXTURES) + "/kqpapertype.ppd";
const std::string kPaperTypeOld = std::string(KQ_FIXTURES) + "/kqpapertype-old.ppd";

// What one resolution left behind. The checks read it after Resolve() has closed the PPD and freed
// the parsed options, so no text they look at may point into either.
struct Resolved
{
  // KQ_RESOLVE_PPD, KQ_RESOLVE_NOPPD or KQ_RESOLVE_FAILED; the first two tell whether a PPD took
  // part.
  int         status;
  KQ_OPTION_T opt;
  KQ_NOTES_T  notes;
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

// Resolve an options text against a PPD (nullptr: none) for user "carol";
// whatever the job, the call itself says nothing on standard error.
Resolved
Resolve(const std::string *ppd, const std::string &options,
        const char *copies = "1")
{
  Resolved      r;
  cups_option_t *parsed = nullptr;
  // libcups turns a name without "=" into a boolean: "collate" becomes collate=true and
  // "nocollate" becomes collate=false. The tables below use both forms.
  int           num     = cupsParseOptions(options.c_str(), 0, &parsed);
  ppd_file_t    *file   = ppd ? ppdOpenFile(ppd->c_str()) : nullptr;

  if (ppd)
  {
    // This cannot be an ASSERT, which needs a function returning void. If the fixture does not
    // open, the call still runs as it would without a PPD, and the clean-up below is reached.
    EXPECT_NE(nullptr, file) << *ppd;
  }

  // What neither the PPD nor the job settles keeps its value from this record, which is where
  // LOUT_LEFTUP and JOB_NORMAL come from in the cases without a PPD.
  r.opt = printOptionDefault;
  memset(&r.notes, 0x55, sizeof(r.notes));   // must be cleared by the call
  ::testing::internal::CaptureStderr();
  r.status = kqResolveOptions(file, "carol", "title", copies, num, parsed,
                              &r.opt, &r.notes);
  // This also ends the capture. It has to happen before the next CaptureStderr(), since googletest
  // allows one stderr capture at a time.
  EXPECT_EQ("", ::testing::internal::GetCapturedStderr())
      << "resolution itself writes nothing";

  // ppdClose() accepts a null pointer, so the case without a PPD needs no branch here.
  ppdClose(file);
  cupsFreeOptions(num, parsed);
  return r;
}

#pragma GCC diagnostic pop

// The names of the attributes noted as not honoured, "name=value" each.
std::vector<std::string>
Ignored(const KQ_NOTES_T &notes)
{
  // The order of the notes is kept, and the callers compare whole vectors, so a note that is
  // missing, doubled or out of place fails the test.
  std::vector<std::string> v;

  for (int i = 0; i < notes.num_ignored; i ++)
    v.push_back(std::string(notes.ignored[i].name) + "=" + notes.ignored[i].value);
  return v;
}

// One row of a table: the inputs of Resolve() and a function that makes the expectations on its
// result. The name becomes part of the test's name, so it must be unique in its table and hold
// only letters, digits and underscores.
struct ResolveCase
{
  const char                          *name;
  const std::string                   *ppd;
  const char                          *options;
  std::function<void(const Resolved &)> check;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ResolveCase. Without it a failure would print the row as raw bytes.
void PrintTo(const ResolveCase &c, std::ostream *os) { *os << c.name; }

class Precedence : public ::testing::TestWithParam<ResolveCase> {};

// Nothing to warn about, nothing failed.
void
ExpectQuiet(const KQ_NOTES_T &n)
{
  // All of these are EXPECTs, so one run shows every field that is not quiet. Texts such as
  // number_up are not compared; only flags, the number of ignored attributes and the failure code
  // count.
  EXPECT_EQ(0, n.copies_replaced);
  EXPECT_EQ(0, n.number_up_ignored);
  EXPECT_EQ(0, n.no_hold_key);
  EXPECT_EQ(0, n.password_ignored);
  EXPECT_EQ(0, n.num_ignored);
  EXPECT_EQ(KQ_FAIL_NONE, n.fail);
}

} // namespace

TEST_P(Precedence, Resolves)
{
  const ResolveCase &c = GetParam();

  c.check(Resolve(c.ppd, c.options));
}

// kqstandard.ppd defaults: KQLayout Center, KQCollate False, KQJobType Sample.
static const ResolveCase kPrecedenceCases[] =
{
  { "PpdDefaultsWhenTheJobSaysNothing", &kStandard, "",
    [](const Resolved &r) {
      EXPECT_EQ(KQ_RESOLVE_PPD, r.status);
      // Center and Sample differ from what the starting record gives without a PPD (LOUT_LEFTUP,
      // JOB_NORMAL), so these two values prove that the PPD's defaults were applied.
      EXPECT_EQ(LOUT_CENTER, r.opt.layout);
      EXPECT_EQ(COLLATE_OFF, r.opt.collate);
      EXPECT_EQ(JOB_SAMPLE, r.opt.job_type);
      EXPECT_STREQ("carol", r.opt.user_name);  // a held job shows its user
      ExpectQuiet(r.notes);
    } },
  { "StandardAttributesBeatPpdDefaults", &kStandard,
    "collate number-up=2 job-password=1234",
    [](const Resolved &r) {
      EXPECT_EQ(KQ_RESOLVE_PPD, r.status);
      EXPECT_EQ(COLLATE_ON, r.opt.collate);
      EXPECT_EQ(LOUT_N2, r.opt.layout);
      // A password alone is enough to turn the PPD's Sample into a secure job; no KQJobType is
      // given here.
      EXPECT_EQ(JOB_SECURITY, r.opt.job_type);
      EXPECT_STREQ("1234", r.opt.hold_key);
      // The flag says that hold_key is the key itself, to be used as typed. It is 0 for a
      // KQHoldKey, whose text is in the codec's form and has to be decoded first.
      EXPECT_EQ(1, r.opt.hold_key_plain);
      EXPECT_STREQ("carol", r.opt.user_name);
      ExpectQuiet(r.notes);
    } },
  { "ExplicitKqOptionsBeatStandardAttributes", &kStandard,
    "KQCollate=False collate=true KQLayout=TopLeft number-up=4 KQJobType=Secure "
    "KQHoldKey=9jqo^ KQUserName=dave job-password=1234",
    [](const Resolved &r) {
      // Each KQ option here contradicts its rival: False against true, TopLeft against 4 pages up,
      // one key against another. No expected value could come from the standard attribute by
      // chance.
      EXPECT_EQ(COLLATE_OFF, r.opt.collate);
      EXPECT_EQ(LOUT_LEFTUP, r.opt.layout);
      EXPECT_EQ(JOB_SECURITY, r.opt.job_type);
      EXPECT_STREQ("9jqo^", r.opt.hold_key);
      EXPECT_EQ(0, r.opt.hold_key_plain);
      EXPECT_STREQ("dave", r.opt.user_name);
      // The password loses to KQHoldKey without a note, because the job is still held under a key
      // its user gave. Compare PasswordUnderAnotherExplicitJobTypeIsNoted, where the job is not
      // held at all.
      ExpectQuiet(r.notes);
    } },
  { "ExplicitKqJobTypeSecureTakesThePasswordAsKey", &kStandard,
    "KQJobType=Secure job-password=77",
    [](const Resolved &r) {
      EXPECT_EQ(JOB_SECURITY, r.opt.job_type);
      EXPECT_STREQ("77", r.opt.hold_key);
      EXPECT_EQ(1, r.opt.hold_key_plain);
      EXPECT_STREQ("carol", r.opt.user_name);
    } },
  { "KqNamesWinWhateverTheirCase", &kStandard, "kqcollate=False Collate kqlayout=4up number-up=2",
    [](const Resolved &r) {
      // The standard attribute stands after the KQ option in the text and still loses, so position
      // does not decide.
      EXPECT_EQ(COLLATE_OFF, r.opt.collate);
      EXPECT_EQ(LOUT_N4, r.opt.layout);
    } },
  { "KqValueThePpdLacksLetsTheAttributeApply", &kStandard,
    "KQLayout=Poster number-up=2 KQCollate=Maybe collate",
    [](const Resolved &r) {
      // Poster is no choice of this PPD, so the option counts as not given, and the next in
      // precedence is the attribute: number-up=2 gives LOUT_N2, not the default Center.
      EXPECT_EQ(LOUT_N2, r.opt.layout);
      EXPECT_EQ(COLLATE_ON, r.opt.collate);
    } },
  { "ValuesThatAskForNothingKeepPpdDefaults", &kStandard,
    "number-up=1 multiple-document-handling=separate-documents-uncollated-copies "
    "nocollate job-password-encryption=none",
    [](const Resolved &r) {
      // number-up=1 does not ask for a layout of its own. If it did, the PPD's Center would be
      // replaced.
      EXPECT_EQ(LOUT_CENTER, r.opt.layout);
      EXPECT_EQ(COLLATE_OFF, r.opt.collate);
      // job-password-encryption without a job-password must not make the job secure.
      EXPECT_EQ(JOB_SAMPLE, r.opt.job_type);
      ExpectQuiet(r.notes);
    } },
  { "WithoutPpdStandardAttributesStillApply", nullptr,
    "collate number-up=4 job-password=42 KQLayout=2up KQUserName=zed KQJobType=Normal",
    [](const Resolved &r) {
      EXPECT_EQ(KQ_RESOLVE_NOPPD, r.status);
      EXPECT_EQ(COLLATE_ON, r.opt.collate);
      // Without a PPD the KQ options have no effect, so number-up=4 wins over KQLayout=2up, the
      // reverse of the precedence with a PPD. In the same way "carol" stays in spite of
      // KQUserName=zed.
      EXPECT_EQ(LOUT_N4, r.opt.layout);
      EXPECT_EQ(JOB_SECURITY, r.opt.job_type);
      EXPECT_STREQ("42", r.opt.hold_key);
      EXPECT_STREQ("carol", r.opt.user_name);
      EXPECT_STREQ("title", r.opt.job_name);
      ExpectQuiet(r.notes);
    } },
  { "WithoutPpdKqRowsStayUnapplied", nullptr, "KQLayout=2up KQJobType=Secure",
    [](const Resolved &r) {
      EXPECT_EQ(KQ_RESOLVE_NOPPD, r.status);
      EXPECT_EQ(LOUT_LEFTUP, r.opt.layout);
      EXPECT_EQ(JOB_NORMAL, r.opt.job_type);
    } },
};

INSTANTIATE_TEST_SUITE_P(All, Precedence, ::testing::ValuesIn(kPrecedenceCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Paper type has two names: MediaType (what the scheduler maps IPP's
// media-type to) and KQMediaType (queues of older PPDs, scripts).  The job's
// value under either name beats the PPD default under the other; given
// under both, the standard name wins.
TEST(Resolve, PaperTypeUnderEitherName)
{
  // The rows avoid passing by default: with both names given, Printer stands under the old name
  // and Plain under the new, so MEDIA_PRINTER would mean that the old name won. Glossy has no
  // effect, and the PPD default stays.
  const struct
  {
    const std::string *ppd;
    const char        *options;
    int               media_type;
  } cases[] =
  {
    { &kPaperType,    "",                                  MEDIA_PRINTER },
    { &kPaperType,    "MediaType=Plain",                   MEDIA_NORMAL },
    { &kPaperType,    "KQMediaType=Plain",                 MEDIA_NORMAL },
    { &kPaperType,    "KQMediaType=Printer MediaType=Plain", MEDIA_NORMAL },
    { &kPaperType,    "KQMediaType=Glossy",                MEDIA_PRINTER },
    { &kPaperTypeOld, "",                                  MEDIA_PRINTER },
    { &kPaperTypeOld, "KQMediaType=Plain",                 MEDIA_NORMAL },
    { &kPaperTypeOld, "MediaType=Plain",                   MEDIA_NORMAL },
    { &kPaperTypeOld, "mediatype=Plain",                   MEDIA_NORMAL },
  };

  for (const auto &c : cases)
  {
    // The trace names the row in each failure below, including those raised inside ExpectQuiet(),
    // which knows nothing of the case.
    SCOPED_TRACE(std::string(c.ppd ? *c.ppd : "no PPD") + ": " + c.options);
    Resolved r = Resolve(c.ppd, c.options);

    EXPECT_EQ(c.media_type, r.opt.media_type);
    ExpectQuiet(r.notes);
  }
}

// This is a class of its own because a table is instantiated for every TEST_P of its suite;
// sharing Precedence would run both tables under one name.
class StandardAttributes : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(StandardAttributes, Resolves)
{
  const ResolveCase &c = GetParam();

  c.check(Resolve(c.ppd, c.options));
}

// Three outcomes are kept apart here: a value is applied, it is noted while the job goes on, or it
// fails the job. Rows for a failure check the status or the reason and expect nothing of the other
// options.
static const ResolveCase kStandardCases[] =
{
  { "CollatedByMultipleDocumentHandling", &kBasic,
    "multiple-document-handling=separate-documents-collated-copies",
    [](const Resolved &r) { EXPECT_EQ(COLLATE_ON, r.opt.collate); } },
  { "CollateFalseIsNotCollated", &kBasic, "collate=false",
    [](const Resolved &r) { EXPECT_EQ(COLLATE_OFF, r.opt.collate); } },
  { "NumberUpOtherThanOneTwoFourIsNoted", &kBasic, "number-up=6",
    [](const Resolved &r) {
      // There is no layout for six pages, so the layout stays as it was, and the note keeps the
      // value as text for the later message.
      EXPECT_EQ(LOUT_LEFTUP, r.opt.layout);
      EXPECT_EQ(1, r.notes.number_up_ignored);
      EXPECT_STREQ("6", r.notes.number_up);
    } },
  { "NumberUpThatIsNoNumberIsNoted", &kBasic, "number-up=2x",
    [](const Resolved &r) {
      // The whole value must be a number: "2x" is not read as 2. The copies text is treated more
      // leniently, as "5 copies" counts as 5.
      EXPECT_EQ(LOUT_LEFTUP, r.opt.layout);
      EXPECT_STREQ("2x", r.notes.number_up);
    } },
  { "PasswordEncryptionNoneIsThePlainPin", &kBasic,
    "job-password=1234 job-password-encryption=none",
    [](const Resolved &r) {
      EXPECT_EQ(JOB_SECURITY, r.opt.job_type);
      EXPECT_STREQ("1234", r.opt.hold_key);
      EXPECT_EQ(1, r.opt.hold_key_plain);
      ExpectQuiet(r.notes);
    } },
  { "HashedPasswordFailsTheJob", &kBasic,
    "job-password=abcd job-password-encryption=sha2-256",
    [](const Resolved &r) {
      // The printer needs the PIN itself, which cannot be recovered from a hash, so there is no
      // key to hold the job under.
      EXPECT_EQ(KQ_RESOLVE_FAILED, r.status);
      EXPECT_EQ(KQ_FAIL_PASSWORD_ENCRYPTED, r.notes.fail);
      EXPECT_STREQ("sha2-256", r.notes.encryption);
    } },
  { "PasswordLongerThanAHoldKeyFailsTheJob", &kBasic,
    "job-password=1234567890123456789012345",
    [](const Resolved &r) {
      // This password has 25 characters, one more than a hold key can have;
      // PasswordOfTwentyFourCharactersIsTaken checks the other side of the limit.
      EXPECT_EQ(KQ_RESOLVE_FAILED, r.status);
      EXPECT_EQ(KQ_FAIL_PASSWORD_LONG, r.notes.fail);
    } },
  { "PasswordWithADoubleQuoteFailsTheJob", &kBasic,
    "job-password='12\"34'",
    [](const Resolved &r) {
      // The single quotes in the options text carry the double quote through cupsParseOptions()
      // into the value. In the header the key stands between double quotes, so it cannot hold one
      // itself.
      EXPECT_EQ(KQ_RESOLVE_FAILED, r.status);
      EXPECT_EQ(KQ_FAIL_PASSWORD_CHARS, r.notes.fail);
    } },
  { "PasswordWithAControlCharacterFailsTheJob", &kBasic,
    "job-password='12\t34'",
    [](const Resolved &r) {
      EXPECT_EQ(KQ_RESOLVE_FAILED, r.status);
      EXPECT_EQ(KQ_FAIL_PASSWORD_CHARS, r.notes.fail);
    } },
  { "PasswordOfTwentyFourCharactersIsTaken", &kBasic,
    "job-password=123456789012345678901234",
    [](const Resolved &r) {
      EXPECT_EQ(KQ_RESOLVE_PPD, r.status);
      EXPECT_STREQ("123456789012345678901234", r.opt.hold_key);
    } },
  { "PasswordUnderAnotherExplicitJobTypeIsNoted", &kBasic,
    "KQJobType=Normal job-password=1234",
    [](const Resolved &r) {
      EXPECT_EQ(JOB_NORMAL, r.opt.job_type);
      // The password is dropped, not stored for a job that will not be held; the note is what
      // remains of it.
      EXPECT_STREQ("", r.opt.hold_key);
      EXPECT_EQ(1, r.notes.password_ignored);
    } },
  { "EmptyPasswordFailsTheJob", &kBasic, "job-password=",
    [](const Resolved &r) {
      // An empty password is not the same as none: the job asked to be held, so it fails instead
      // of falling back to the default job type.
      EXPECT_EQ(KQ_RESOLVE_FAILED, r.status);
      EXPECT_EQ(KQ_FAIL_PASSWORD_EMPTY, r.notes.fail);
    } },
  // Keys that decode to 1"2, 12 BEL 34 and 1 NUL 2: the header would drop
  // those bytes and hold the job under a key the user never chose.
  { "HoldKeyDecodingToAQuoteFailsTheJob", &kBasic, "KQJobType=Secure KQHoldKey=0d8@",
    [](const Resolved &r) {
      // With '!' as digit 0, the text 0d8@ is the base-85 digits 15, 67, 23 and 31, which give the
      // bytes 0x31 0x22 0x32. The check has to look at the decoded key, since the text itself
      // holds no quote.
      EXPECT_EQ(KQ_RESOLVE_FAILED, r.status);
      EXPECT_EQ(KQ_FAIL_HOLDKEY_CHARS, r.notes.fail);
    } },
  { "HoldKeyDecodingToAControlCharacterFailsTheJob", &kBasic,
    "KQJobType=Secure KQHoldKey=0erti1]",
    [](const Resolved &r) { EXPECT_EQ(KQ_FAIL_HOLDKEY_CHARS, r.notes.fail); } },
  { "HoldKeyDecodingToAZeroByteFailsTheJob", &kBasic, "KQJobType=Secure KQHoldKey=0zWs",
    [](const Resolved &r) { EXPECT_EQ(KQ_FAIL_HOLDKEY_CHARS, r.notes.fail); } },
  { "UnquotableKeyOfANormalJobIsNotLookedAt", &kBasic, "KQHoldKey=0d8@",
    [](const Resolved &r) { EXPECT_EQ(KQ_RESOLVE_PPD, r.status); } },
  { "SecureJobWithoutKeyIsNoted", &kBasic, "KQJobType=Secure",
    [](const Resolved &r) { EXPECT_EQ(1, r.notes.no_hold_key); } },
  { "SecureJobWithUndecodableKeyIsNoted", &kBasic, "KQJobType=Secure KQHoldKey=ab~cd",
    [](const Resolved &r) { EXPECT_EQ(1, r.notes.no_hold_key); } },
  { "SecureJobWithKeyOfNothingIsNoted", &kBasic, "KQJobType=Secure KQHoldKey=A",
    [](const Resolved &r) { EXPECT_EQ(1, r.notes.no_hold_key); } },
  { "SecureJobWithKeyIsQuiet", &kBasic, "KQJobType=Secure KQHoldKey=9jqo^",
    [](const Resolved &r) { ExpectQuiet(r.notes); } },
  { "SampleJobNeedsNoKey", &kBasic, "KQJobType=Sample",
    [](const Resolved &r) { ExpectQuiet(r.notes); } },
  { "HarmlessValuesOfUnsupportedAttributesAreQuiet", &kBasic,
    "orientation-requested=3 nolandscape print-scaling=auto "
    "page-delivery=same-order-face-down OutputOrder=Normal page-set=all "
    "page-border=none number-up-layout=lrtb nomirror nofit-to-page nofitplot "
    "scaling=100",
    [](const Resolved &r) { ExpectQuiet(r.notes); } },
  { "OrientationLeftToThePrinterIsQuiet", &kBasic, "orientation-requested=7",
    [](const Resolved &r) { ExpectQuiet(r.notes); } },
  { "UnsupportedAttributesAreNotedOnceEach", &kBasic,
    "orientation-requested=4 landscape print-scaling=fit "
    "page-delivery=reverse-order-face-up OutputOrder=Reverse page-set=odd "
    "page-border=single number-up-layout=tblr mirror fit-to-page fitplot scaling=50",
    [](const Resolved &r) {
      // Twelve attributes are given and eleven noted: OutputOrder=Reverse asks for the same thing
      // as page-delivery=reverse-order-face-up, so it is left out. Attributes given as bare names
      // appear with the value "true" that libcups gave them.
      EXPECT_EQ((std::vector<std::string>{
                  "orientation-requested=4", "landscape=true", "print-scaling=fit",
                  "page-delivery=reverse-order-face-up", "page-set=odd",
                  "page-border=single", "number-up-layout=tblr", "mirror=true",
                  "fit-to-page=true", "fitplot=true", "scaling=50" }),
                Ignored(r.notes));
    } },
  { "OutputOrderAloneIsNoted", &kBasic, "OutputOrder=Reverse",
    [](const Resolved &r) {
      // Without page-delivery beside it, OutputOrder gets its own note. The name comes out in
      // lower case whatever the job wrote, while the value keeps its case.
      EXPECT_EQ(std::vector<std::string>{ "outputorder=Reverse" }, Ignored(r.notes));
    } },
  { "UnsupportedAttributesAreNotedWithoutPpd", nullptr, "orientation-requested=5",
    [](const Resolved &r) {
      EXPECT_EQ(std::vector<std::string>{ "orientation-requested=5" }, Ignored(r.notes));
    } },
};

INSTANTIATE_TEST_SUITE_P(All, StandardAttributes, ::testing::ValuesIn(kStandardCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The copies text is a 64-bit count: a count of 1 up to INT_MAX is taken
// whole (copies_total), each PJL job carrying at most 999 of it; what does
// not fit or is no count gives one copy and a note of what was asked for.
TEST(Resolve, CopiesOutsideTheRangeGiveOneCopyAndANote)
{
  // The large values are chosen for what they become when cut short: 4294967298 is 2^32 + 2 and
  // would turn into 2 in 32 bits, and 18446744073709551618 is 2^64 + 2 and would turn into 2 in 64
  // bits. 4294967297 and -4294967295 would both turn into 1, the same as the fallback, so there
  // only the note shows that the range was checked.
  const struct { const char *arg; int copies; int total; bool noted; } cases[] =
  {
    { "1", 1, 1, false }, { "999", 999, 999, false }, { " 12", 12, 12, false },
    { "+7", 7, 7, false }, { "5 copies", 5, 5, false },
    { "1000", 999, 1000, false }, { "2147483647", 999, 2147483647, false },
    { "0", 1, 1, true }, { "-5", 1, 1, true }, { "abc", 1, 1, true },
    { "", 1, 1, true }, { "2147483648", 1, 1, true },
    { "4294967298", 1, 1, true }, { "4294967297", 1, 1, true },
    { "-4294967295", 1, 1, true }, { "18446744073709551618", 1, 1, true },
    { "99999999999999999999999999999999999999", 1, 1, true },
  };

  for (const auto &c : cases)
  {
    Resolved r = Resolve(nullptr, "", c.arg);

    // A count above 999 is no error: "1000" gives 999 here, keeps 1000 in copies_total and leaves
    // no note.
    EXPECT_EQ(c.copies, r.opt.copies) << "'" << c.arg << "'";
    EXPECT_EQ(c.total, r.opt.copies_total) << "'" << c.arg << "'";
    EXPECT_EQ(c.noted ? 1 : 0, r.notes.copies_replaced) << "'" << c.arg << "'";
    if (c.noted)
    {
      // The note holds at most KQ_NOTE_TEXT - 1 characters, so the expected text is cut in the
      // same way for arguments that are longer.
      EXPECT_EQ(std::string(c.arg).substr(0, KQ_NOTE_TEXT - 1), r.notes.copies_asked);
    }
  }

  // No copies text at all leaves the record's count.
  KQ_OPTION_T opt = printOptionDefault;
  KQ_NOTES_T  notes;

  // Five is neither the fallback of 1 nor a limit, so finding it afterwards shows that the field
  // was left alone.
  opt.copies = 5;
  EXPECT_EQ(KQ_RESOLVE_NOPPD, kqResolveOptions(nullptr, nullptr, nullptr, nullptr,
                                               0, nullptr, &opt, &notes));
  EXPECT_EQ(5, opt.copies);
  // A null title is replaced by this text; the null user name must be accepted as well.
  EXPECT_STREQ("(unknown)", opt.job_name);
  ExpectQuiet(notes);

  // Notes are optional; the outcome is the same without them.
  cups_option_t *parsed = nullptr;
  int           num     = cupsParseOptions("job-password=1 job-password-encryption=md5",
                                           0, &parsed);

  // This call has two things to report, a copies text of "0" and a hashed password, and nowhere to
  // put them, so each write to the notes has to be guarded.
  EXPECT_EQ(KQ_RESOLVE_FAILED, kqResolveOptions(nullptr, "u", "t", "0", num, parsed,
                                                &opt, nullptr));
  // The record still held 5 from above. The 1 shows that the copies are settled even when the job
  // fails.
  EXPECT_EQ(1, opt.copies);
  cupsFreeOptions(num, parsed);
}

//
// The filters' layer: the PPD named by the PPD variable, argv[2..5], the
// notes as lines on standard error.
//

namespace
{

// What a filter would see of one call: the return value, the resolved options and everything
// written to standard error.
struct Logged
{
  int         status;
  KQ_OPTION_T opt;
  std::string err;
};

// Calls the function as the scheduler starts a filter, with job id, user, title, copies and
// options as arguments 1 to 5. The user is "erin" here, which tells these results from those of
// Resolve().
Logged
GetPrintOptions(const std::string &ppd, const std::string &options,
                const std::string &copies = "1")
{
  Logged      l;
  // argv points into these strings, so they must live, unchanged in size, until the call returns.
  std::string args[6] = { "kqpdfpjl", "42", "erin", "title", copies, options };
  char        *argv[7];

  for (int i = 0; i < 6; i ++)
    argv[i] = args[i].data();
  argv[6] = nullptr;

  l.opt = printOptionDefault;
  // The variable belongs to the whole test process, so it is removed again after the call;
  // otherwise a later test would find this PPD.
  setenv("PPD", ppd.c_str(), 1);
  ::testing::internal::CaptureStderr();
  l.status = kqGetPrintOptions(6, argv, &l.opt);
  l.err    = ::testing::internal::GetCapturedStderr();
  unsetenv("PPD");
  return l;
}

std::vector<std::string>
ErrLines(const std::string &err)
{
  // No output gives an empty vector, and a blank line counts as a line. Comparing the size
  // therefore also catches stray output.
  std::vector<std::string> lines;
  std::istringstream       in(err);

  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

} // namespace

TEST(GetPrintOptions, ReportsEachNoteInOneLine)
{
  // lines[i] and texts[i] describe the same output line, so both vectors of a row need the same
  // length; only that of lines is compared with the output.
  const struct
  {
    const char               *options;
    const char               *copies;
    // 0 when the job goes on, even with warnings, and -1 when it has to be given up, which goes
    // with an "ERROR: " line.
    int                      status;
    std::vector<std::string> lines;     // prefixes, with one text each
    std::vector<std::string> texts;
  } cases[] =
  {
    { "", "1", 0, {}, {} },
    { "job-password=1234 collate number-up=2", "3", 0, {}, {} },
    { "", "4294967298", 0, { "WARNING: " }, { "\"4294967298\"" } },
    { "", "1000", 0, {}, {} },
    { "", "0", 0, { "WARNING: " }, { "1 copy" } },
    { "KQJobType=Secure", "1", 0, { "WARNING: " }, { "no usable hold key" } },
    { "KQJobType=Secure KQHoldKey=ab~cd", "1", 0, { "WARNING: " },
      { "no usable hold key" } },
    { "number-up=3", "1", 0, { "WARNING: " }, { "number-up=3" } },
    { "orientation-requested=4 print-scaling=fill", "1", 0,
      { "WARNING: ", "WARNING: " }, { "orientation-requested=4", "print-scaling=fill" } },
    { "KQJobType=Normal job-password=5150", "1", 0, { "WARNING: " }, { "job-password" } },
    { "job-password=5150 job-password-encryption=md5", "1", -1, { "ERROR: " },
      { "job-password-encryption \"md5\"" } },
    { "job-password=5150123456789012345678901", "1", -1, { "ERROR: " },
      { "job-password is longer than 24" } },
    { "job-password='51\"50'", "1", -1, { "ERROR: " },
      { "job-password holds a double quote" } },
  };

  for (const auto &c : cases)
  {
    Logged l     = GetPrintOptions(kBasic, c.options, c.copies);
    auto   lines = ErrLines(l.err);

    EXPECT_EQ(c.status, l.status) << c.options;
    // This has to be an ASSERT: the loop below indexes the expected vectors by the lines found,
    // and extra output would run past their end.
    ASSERT_EQ(c.lines.size(), lines.size()) << c.options << "\n" << l.err;
    for (size_t i = 0; i < lines.size(); i ++)
    {
      // Position 0 means that the line starts with the prefix, which the scheduler needs to
      // recognise its level; the text may stand anywhere in the line.
      EXPECT_EQ(0u, lines[i].find(c.lines[i])) << lines[i];
      EXPECT_NE(std::string::npos, lines[i].find(c.texts[i])) << lines[i];
    }

    // Keys and passwords never reach the log, in any form.
    for (const char *secret : { "5150", "1234", "ab~cd", "9jqo^" })
      EXPECT_EQ(std::string::npos, l.err.find(secret)) << l.err;
  }
}

// The secure job of a PIN typed in a print dialog: the password is the key
// as it stands (not decoded), the job's user is the user on the printer.
TEST(GetPrintOptions, PasswordJobReachesTheHeaderAsTyped)
{
  // The password is chosen to be a valid coded key as well: 9jqo^ decodes to "Man ". If it were
  // decoded by mistake, the header would show that text instead.
  Logged l = GetPrintOptions(kBasic, "job-password=9jqo^ KQColorMode=Auto");
  char   pjl[KQ_PJL_MAX];

  ASSERT_EQ(0, l.status);
  // pjl is not initialised, so the test stops here on failure rather than reading it as a string.
  ASSERT_EQ(0, kqMakePJL(pjl, sizeof(pjl), &l.opt));

  std::string header(pjl);
  EXPECT_NE(std::string::npos, header.find("@PJL SET HOLD=STORE\n")) << header;
  // The closing quote and the newline are part of the search, so a key that was cut, extended or
  // followed by something else on its line does not match.
  EXPECT_NE(std::string::npos, header.find("@PJL SET HOLDKEY=\"9jqo^\"\n")) << header;
  EXPECT_NE(std::string::npos, header.find("@PJL SET USERNAME=\"erin\"\n")) << header;
  EXPECT_EQ(std::string::npos, header.find("Man ")) << header;
}
