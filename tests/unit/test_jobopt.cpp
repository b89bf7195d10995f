//
// Unit tests of the pass-through filter's option look-up: for each options
// text it must find what libcups finds (cupsParseOptions, cupsGetOption),
// since the PJL filters read the same text through libcups.
//

#include "kqjobopt.h"

#include <cups/cups.h>
#include <gtest/gtest.h>

#include <string>
#include <cstring>
#include <strings.h>

namespace {

TEST(KqFindJobOption, FindsWhatLibcupsFinds)
{
  const char *const texts[] = {
    "page-ranges=1-3",
    "PAGE-RANGES=2",
    "Page-Ranges='1, 3'",
    "a=1 page-ranges=\"4-5\" b=2",
    "page-ranges=1 page-ranges=7",
    "page-ranges=1\\,2\\ 3",
    "xpage-ranges=1 page-rangesx=2",
    "nopage-ranges",
    "page-ranges",
    "nopage-ranges page-ranges=4",
    "  page-ranges = 3 ",
    "page-ranges =3",
    "job-name='a page-ranges=9 b' page-ranges=2",
    "job-name=\"say \\\"page-ranges=9\\\"\" copies=2",
    "media-col={media-size={x-dimension=1 page-ranges=9}} page-ranges=3",
    "page-ranges=",
    "a=\"unterminated page-ranges=9",
    "=x page-ranges=1",
    "page-ranges='1-2'\"3\"x",
    "page-ranges=1,2\tpage-ranges=5\n",
    "",
  };

  for (const char *text : texts)
  {
    SCOPED_TRACE(text);

    cups_option_t *options = nullptr;
    int           num_options = cupsParseOptions(text, 0, &options);
    const char    *expected = cupsGetOption("page-ranges", num_options, options);
    char          value[256];
    int           found = kqFindJobOption(text, "page-ranges", value, sizeof(value));

    EXPECT_EQ(found, expected ? 1 : 0);
    if (expected && found == 1)
    {
      EXPECT_EQ(std::string(value), expected);
    }

    cupsFreeOptions(num_options, options);
  }
}

TEST(KqFindJobOption, ValueTooLongIsAnError)
{
  char        value[8];
  std::string text = "page-ranges=" + std::string(8, '1');

  EXPECT_EQ(kqFindJobOption(text.c_str(), "page-ranges", value, sizeof(value)), -1);
  EXPECT_EQ(kqFindJobOption("page-ranges=1234567", "page-ranges", value, sizeof(value)), 1);
  EXPECT_EQ(std::string(value), "1234567");
}

} // namespace

namespace {

// The PIN and hold key leave the options text, and nothing else changes:
// libcups reads the same options, the others with the same values, and
// the secrets as 'x' only.
TEST(KqHideJobSecrets, OverwritesOnlyTheSecrets)
{
  const char *const texts[] = {
    "job-password=8642",
    "copies=2 JOB-PASSWORD=8642 sides=two-sided-long-edge",
    "job-password='86 42' KQHoldKey=\"9jqo^\" media=A4",
    "KQJobType=Secure KQHoldKey=9jqo^ KQUserName=alice",
    "kqholdkey=9jqo^ job-password=8642 job-password=8642",
    "job-password=86\\ 42 job-name='job-password=8642'",
    "job-name=\"x KQHoldKey=9jqo^\" job-password={8642}",
    "nojob-password job-password",
    "job-password= media=A4",
    "",
  };

  for (const char *text : texts)
  {
    SCOPED_TRACE(text);

    std::string hidden = text;
    kqHideJobSecrets(hidden.data());

    cups_option_t *before = nullptr, *after = nullptr;
    int           num_before = cupsParseOptions(text, 0, &before);
    int           num_after = cupsParseOptions(hidden.c_str(), 0, &after);

    EXPECT_EQ(hidden.size(), strlen(text));
    ASSERT_EQ(num_after, num_before) << hidden;
    for (int i = 0; i < num_before; i ++)
    {
      const char *now = cupsGetOption(before[i].name, num_after, after);
      ASSERT_NE(now, nullptr) << before[i].name;

      bool secret = !strcasecmp(before[i].name, "job-password") ||
                    !strcasecmp(before[i].name, "KQHoldKey");
      bool flag = !strcmp(before[i].value, "true") || !strcmp(before[i].value, "false");
      if (!secret || flag)              // a name without "=" holds no secret
        EXPECT_STREQ(now, before[i].value) << before[i].name;
      else
        EXPECT_EQ(std::string(now).find_first_not_of('x'), std::string::npos)
            << before[i].name << "=" << now;
    }

    // The job name may say what it likes; the values themselves are gone.
    if (!strstr(text, "job-name"))
    {
      EXPECT_EQ(hidden.find("8642"), std::string::npos) << hidden;
      EXPECT_EQ(hidden.find("86 42"), std::string::npos) << hidden;
      EXPECT_EQ(hidden.find("9jqo"), std::string::npos) << hidden;
    }

    cupsFreeOptions(num_before, before);
    cupsFreeOptions(num_after, after);
  }
}

} // namespace
