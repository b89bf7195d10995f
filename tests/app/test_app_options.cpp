//
// Mapping of a job's IPP request to the option record of the printer
// application: each standard and vendor attribute selects its choice table
// row, a PIN makes a secure job that the header builder writes as typed, and
// values the printer does not offer fail the job with a reason.
//

#include "kqappoptions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

namespace
{

// A request with nothing set but the user and title.
KQ_APP_REQUEST
BaseRequest()
{
  // Both tests that map a request and the PIN test start from this record, so a field changed here
  // changes the starting point of all their cases.
  KQ_APP_REQUEST req;

  // Clearing the record leaves untouched attributes null or zero. A null password means no PIN:
  // the "nothing set" row maps to a normal job with it, while a non-null pointer with length 0 is
  // refused as an empty PIN.
  memset(&req, 0, sizeof(req));
  req.user    = "alice";
  req.title   = "Report";
  req.copies  = 1;
  // Zero is a real value here, collate=false, so an unset attribute needs -1; the memset alone
  // would switch collation off.
  req.collate = -1;
  return req;
}

// One row of the mapping test: set edits a base request before the mapping, and check looks at the
// resulting record, only at the fields the row is about.
struct MapCase
{
  const char                                   *name;
  std::function<void(KQ_APP_REQUEST *)>        set;
  std::function<void(const KQ_OPTION_T &)>     check;
};

TEST(AppOptions, EachAttributeSelectsItsRow)
{
  const MapCase cases[] =
  {
    { "nothing set keeps the defaults", [](KQ_APP_REQUEST *) {},
      [](const KQ_OPTION_T &o) {
        EXPECT_EQ(PAPER_A4, o.paper);
        EXPECT_EQ(LOUT_LEFTUP, o.layout);
        EXPECT_EQ(TRAY_AUTO, o.input_slot);
        EXPECT_EQ(JOB_NORMAL, o.job_type);
        EXPECT_EQ(600, o.resolution);
        EXPECT_STREQ("Report", o.job_name);
        EXPECT_STREQ("alice", o.user_name);
      } },
    { "media by PWG name", [](KQ_APP_REQUEST *r) { r->media = "jis_b5_182x257mm"; },
      [](const KQ_OPTION_T &o) { EXPECT_EQ(PAPER_B5, o.paper); } },
    { "tray", [](KQ_APP_REQUEST *r) { r->source = "tray-4"; },
      [](const KQ_OPTION_T &o) { EXPECT_EQ(TRAY_4, o.input_slot); } },
    { "short edge", [](KQ_APP_REQUEST *r) { r->sides = PAPPL_SIDES_TWO_SIDED_SHORT_EDGE; },
      [](const KQ_OPTION_T &o) { EXPECT_EQ(DUPLEX_ON_SHORT, o.duplex); } },
    { "monochrome", [](KQ_APP_REQUEST *r) { r->color_mode = PAPPL_COLOR_MODE_MONOCHROME; },
      [](const KQ_OPTION_T &o) { EXPECT_EQ(COLOR_GRAY, o.color_mode); } },
    { "high quality converts at 1200 dpi",
      [](KQ_APP_REQUEST *r) { r->quality = IPP_QUALITY_HIGH; },
      [](const KQ_OPTION_T &o) { EXPECT_EQ(PM_QUALITY2, o.print_mode);
                                 // High quality moves two fields, the print mode and the
                                 // resolution, which rises from the default 600 to 1200. The draft
                                 // row below changes the mode and must leave 600 alone.
                                 EXPECT_EQ(1200, o.resolution); } },
    { "draft", [](KQ_APP_REQUEST *r) { r->quality = IPP_QUALITY_DRAFT; },
      [](const KQ_OPTION_T &o) { EXPECT_EQ(PM_SPEED, o.print_mode);
                                 EXPECT_EQ(600, o.resolution); } },
    { "plain staple goes where the default position says",
      [](KQ_APP_REQUEST *r) { r->finishings[0] = IPP_FINISHINGS_STAPLE;
                              // IPP_FINISHINGS_STAPLE names no position, so staple_position
                              // supplies it: "dual-top" gives STAPLE_TOPDUAL. The count has to be
                              // set along with the array, as the base request says 0 finishings.
                              r->num_finishings = 1; r->staple_position = "dual-top"; },
      [](const KQ_OPTION_T &o) { EXPECT_EQ(STAPLE_TOPDUAL, o.staple); } },
    { "staple position and punch",
      [](KQ_APP_REQUEST *r) { r->finishings[0] = IPP_FINISHINGS_STAPLE_DUAL_LEFT;
                              r->finishings[1] = IPP_FINISHINGS_PUNCH_DUAL_LEFT;
                              r->num_finishings = 2; },
      [](const KQ_OPTION_T &o) { EXPECT_EQ(STAPLE_LEFTDUAL, o.staple);
                                 // Staple and punch land in separate fields, so the two finishings
                                 // combine; two staple positions would compete for one field and
                                 // are refused in the test further down.
                                 EXPECT_EQ(PUNCH_ON, o.punch); } },
    { "collated copies", [](KQ_APP_REQUEST *r) {
        // collate stays at -1 from the base request, so COLLATE_ON can only come from the document
        // handling keyword.
        r->copies = 7; r->document_handling = "separate-documents-collated-copies"; },
      [](const KQ_OPTION_T &o) { EXPECT_EQ(7, o.copies); EXPECT_EQ(COLLATE_ON, o.collate); } },
    { "collate=false", [](KQ_APP_REQUEST *r) { r->collate = 0; },
      [](const KQ_OPTION_T &o) { EXPECT_EQ(COLLATE_OFF, o.collate); } },
    { "number-up 4 replaces the scaling layout",
      [](KQ_APP_REQUEST *r) { r->number_up = 4; r->layout = "center"; },
      [](const KQ_OPTION_T &o) { EXPECT_EQ(LOUT_N4, o.layout); } },
    { "vendor settings", [](KQ_APP_REQUEST *r) {
        // With number_up still 0 the layout keyword counts; in the row above, number_up 4 wins
        // over "center".
        r->layout = "booklet"; r->media_type = "printer-setting"; r->job_type = "sample"; },
      [](const KQ_OPTION_T &o) { EXPECT_EQ(LOUT_BOOKLET, o.layout);
                                 EXPECT_EQ(MEDIA_PRINTER, o.media_type);
                                 EXPECT_EQ(JOB_SAMPLE, o.job_type); } },
    { "a PIN makes a secure job even for a sample job", [](KQ_APP_REQUEST *r) {
        // The job type is set to sample on purpose, to show that the PIN overrides it.
        r->job_type = "sample";
        r->password = reinterpret_cast<const unsigned char *>("0042");
        // "none" is accepted as a PIN sent in plain text; "sha2-256" and "md5" are refused below.
        r->password_len = 4; r->password_encryption = "none"; },
      [](const KQ_OPTION_T &o) { EXPECT_EQ(JOB_SECURITY, o.job_type); } },
  };

  for (const MapCase &c : cases)
  {
    SCOPED_TRACE(c.name);
    KQ_APP_REQUEST req = BaseRequest();
    KQ_OPTION_T    opt;
    char           reason[256] = "";

    c.set(&req);
    // opt is uninitialized until the mapping succeeds, so a failure must end the test here, before
    // check reads it.
    ASSERT_EQ(0, kqAppMakeOptions(&req, &opt, reason, sizeof(reason))) << reason;
    c.check(opt);
  }
}

// The header carries the PIN exactly as typed, whatever its characters.
TEST(AppOptions, PinReachesTheHeaderAsTyped)
{
  // The pins cover leading zeros, which a conversion to a number would lose, punctuation, and the
  // longest length allowed, 24 characters.
  const char *pins[] = { "1234", "0000", "!u~{z", "abcdefghijklmnopqrstuvwx" };

  for (const char *pin : pins)
  {
    SCOPED_TRACE(pin);
    KQ_APP_REQUEST req = BaseRequest();
    KQ_OPTION_T    opt;
    char           reason[256] = "", pjl[KQ_PJL_MAX];

    req.password     = reinterpret_cast<const unsigned char *>(pin);
    req.password_len = strlen(pin);
    ASSERT_EQ(0, kqAppMakeOptions(&req, &opt, reason, sizeof(reason))) << reason;
    kqMakePJL(pjl, &opt);
    // The search text includes both quotes and the newline, so a cut, padded or encoded PIN does
    // not match: "0000" must appear as HOLDKEY="0000" and end the line.
    EXPECT_NE(nullptr, strstr(pjl, ("@PJL SET HOLDKEY=\"" + std::string(pin) + "\"\n").c_str()))
        << pjl;
    EXPECT_NE(nullptr, strstr(pjl, "@PJL SET USERNAME=\"alice\"\n"));
  }
}

TEST(AppOptions, RefusedRequestsSayWhy)
{
  const struct
  {
    const char                            *name;
    std::function<void(KQ_APP_REQUEST *)> set;
    // A fragment the message must contain, so its other wording can change without breaking the
    // test.
    const char                            *reason;
  } cases[] =
  {
    { "unknown size", [](KQ_APP_REQUEST *r) { r->media = "na_index-4x6_4x6in"; },
      "no paper of size" },
    { "unknown tray", [](KQ_APP_REQUEST *r) { r->source = "manual"; }, "no paper source" },
    { "unknown finishing", [](KQ_APP_REQUEST *r) { r->finishings[0] = IPP_FINISHINGS_BIND;
                                                   r->num_finishings = 1; },
      "cannot apply finishing" },
    { "two staple positions", [](KQ_APP_REQUEST *r) {
        r->finishings[0] = IPP_FINISHINGS_STAPLE_TOP_LEFT;
        r->finishings[1] = IPP_FINISHINGS_STAPLE_DUAL_TOP; r->num_finishings = 2; },
      "one position" },
    { "3-up", [](KQ_APP_REQUEST *r) { r->number_up = 3; }, "1, 2 or 4" },
    { "1000 copies", [](KQ_APP_REQUEST *r) { r->copies = 1000; }, "at most 999 copies" },
    { "unknown layout", [](KQ_APP_REQUEST *r) { r->layout = "poster"; }, "kq-layout" },
    { "PIN of 25", [](KQ_APP_REQUEST *r) {
        // One character more than the longest PIN accepted above.
        r->password = reinterpret_cast<const unsigned char *>("1234567890123456789012345");
        r->password_len = 25; }, "longer than 24" },
    { "empty PIN", [](KQ_APP_REQUEST *r) {
        r->password = reinterpret_cast<const unsigned char *>(""); r->password_len = 0; },
      "empty" },
    { "PIN with a quote", [](KQ_APP_REQUEST *r) {
        // The header puts the PIN between double quotes, so a quote inside it would end the value
        // early, after 12.
        r->password = reinterpret_cast<const unsigned char *>("12\"4"); r->password_len = 4; },
      "double quote" },
    { "hashed PIN", [](KQ_APP_REQUEST *r) {
        r->password = reinterpret_cast<const unsigned char *>("abcd"); r->password_len = 4;
        r->password_encryption = "sha2-256"; }, "job-password-encryption \"sha2-256\"" },
    { "hash without PIN", [](KQ_APP_REQUEST *r) { r->password_encryption = "md5"; },
      "job-password-encryption" },
  };

  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    KQ_APP_REQUEST req = BaseRequest();
    KQ_OPTION_T    opt;
    char           reason[256] = "";

    c.set(&req);
    EXPECT_EQ(-1, kqAppMakeOptions(&req, &opt, reason, sizeof(reason)));
    // Checking the text as well as the -1 makes sure the request failed for the expected cause and
    // not for some other field.
    EXPECT_NE(nullptr, strstr(reason, c.reason)) << reason;
  }
}

// Every advertised value names a row of the core's own tables.
TEST(AppOptions, CapabilityTablesPointIntoTheChoiceTables)
{
  for (const KQ_APP_KEYWORD &m : kq_app_media_list)
  {
    // PAPER_AUTO itself is excluded: an advertised size has to be a definite paper.
    ASSERT_GT(m.num, PAPER_AUTO);
    ASSERT_LT(m.num, static_cast<int>(std::size(paper_size_list)));
  }
  // Each option is followed in two steps: row selects the entry of option_list, then the value's
  // num selects the choice in it, whose key must not be empty.
  for (const KQ_APP_OPTION &o : kq_app_option_list)
    for (size_t i = 0; i < o.num_values; i ++)
      EXPECT_NE('\0', option_list[o.row].ppd_options[o.values[i].num].key[0]) << o.name;
}

} // namespace
