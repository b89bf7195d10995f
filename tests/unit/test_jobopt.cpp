//
// Unit tests of the pass-through filter's option look-up: for each options
// text it must find what libcups finds (cupsParseOptions, cupsGetOption),
// since the PJL filters read the same text through libcups.
//

#include "kqjobopt.h"

#include <cups/cups.h>
#include <gtest/gtest.h>

#include <string>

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
