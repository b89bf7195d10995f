//
// Hold-key codec: decoding groups, limits, escapes and failures, and the
// encoder's round trip for every key length.
//

#include "codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

namespace
{

struct DecodeCase
{
  const char  *name;
  std::string text;
  bool        ok;
  std::string bytes;                    // expected output when ok
};

void PrintTo(const DecodeCase &c, std::ostream *os) { *os << c.name; }

class DecodeCases : public ::testing::TestWithParam<DecodeCase> {};

} // namespace

TEST_P(DecodeCases, DecodesOrFails)
{
  const DecodeCase &c = GetParam();
  unsigned char    enc[128];
  unsigned char    dec[32];
  int              len = -7;

  ASSERT_LT(c.text.size(), sizeof(enc));
  memcpy(enc, c.text.c_str(), c.text.size() + 1);
  memset(dec, 0xAA, sizeof(dec));

  int ok = Decode(enc, dec, &len);

  EXPECT_EQ(c.ok ? 1 : 0, ok);
  if (c.ok)
  {
    ASSERT_EQ(static_cast<int>(c.bytes.size()), len);
    EXPECT_EQ(c.bytes, std::string(reinterpret_cast<char *>(dec), len));
    EXPECT_EQ(0xAA, dec[len]) << "wrote past its output";
  }
  else
    EXPECT_EQ(-7, len) << "length must be untouched on failure";
}

static const DecodeCase kDecodeCases[] =
{
  { "Empty", "", true, "" },
  { "FullGroup", "9jqo^", true, "Man " },
  { "ShortGroupOfFourDigits", "@:E^", true, "abc" },
  { "SingleDigitYieldsNothing", "A", true, "" },
  { "TwoGroups", "9jqo^@:E^", true, "Man abc" },
  { "ZeroBytesAreDigitsNotShorthand", "!!!!!", true, std::string(4, '\0') },
  { "ThirtyDigitsGiveTwentyFourBytes", std::string(30, '!'), true,
    std::string(24, '\0') },
  { "ThirtyFirstDigitIsIgnored", std::string(31, '!'), true,
    std::string(24, '\0') },
  { "ThirtySecondDigitFails", std::string(32, '!'), false, "" },
  { "TildeFails", "9j~o^", false, "" },
  { "SpaceFails", "9jq o^", false, "" },
  { "ZShorthandIsAnEscapeNotZeros", "z", true, "" },
  { "HighByteFails", "9jq\xc3\xa9", false, "" },
};

INSTANTIATE_TEST_SUITE_P(All, DecodeCases, ::testing::ValuesIn(kDecodeCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The five escape letters stand for their digits; Decode leaves its input as
// it was and says how far it read, so the text can be shown as decoding
// left it: the escapes read before the failure as digits, the rest as typed.
TEST(Decode, EscapesAreReadAsDigitsAndTheInputStays)
{
  const unsigned char enc[] = "vwxyz~vw";
  unsigned char       dec[32];
  int                 len  = -7;
  size_t              used = 99;
  char                text[16];

  EXPECT_EQ(0, Decode(enc, dec, sizeof(dec), &len, &used));
  EXPECT_EQ(-7, len);
  EXPECT_EQ(5u, used);
  EXPECT_STREQ("vwxyz~vw", reinterpret_cast<const char *>(enc));

  EXPECT_EQ(8u, kqUnescapeKey(enc, used, text, sizeof(text)));
  EXPECT_STREQ("\"'\\$`~vw", text);

  // Too long for the output: the group that overflowed has been read.
  const std::string over(35, '!');
  EXPECT_EQ(0, Decode(reinterpret_cast<const unsigned char *>(over.c_str()), dec,
                      sizeof(dec), &len, &used));
  EXPECT_EQ(35u, used);

  // A short copy is cut, and NUL-terminated.
  EXPECT_EQ(3u, kqUnescapeKey(enc, used, text, 4));
  EXPECT_STREQ("\"'\\", text);

  for (const CNV_T &cnv : convTbl)
  {
    EXPECT_FALSE(cnv.after >= '!' && cnv.after <= 'u') << cnv.after;
    EXPECT_TRUE(cnv.before >= '!' && cnv.before <= 'u') << cnv.before;
  }
}

// Decode stores no more than its output holds: a key longer than the output
// fails with the bytes beyond it untouched.
TEST(Decode, StaysWithinItsOutput)
{
  const struct { std::string text; size_t size; bool ok; } cases[] =
  {
    { "9jqo^", 4, true },               // exactly four bytes
    { "9jqo^", 3, false },              // one byte too many
    { "9jqo^@:E^", 6, false },          // second group overflows
    { "9jqo^@:E^", 7, true },
    { "A", 0, true },                   // a single digit yields nothing
    { std::string(30, '!'), 100, true },// never more than 24 bytes
    { std::string(35, '!'), 100, false },
  };

  for (const auto &c : cases)
  {
    unsigned char dec[128];
    int           len = -7;

    memset(dec, 0xAA, sizeof(dec));
    EXPECT_EQ(c.ok ? 1 : 0,
              Decode(reinterpret_cast<const unsigned char *>(c.text.c_str()), dec,
                     c.size, &len)) << c.text << " into " << c.size;
    EXPECT_EQ(0xAA, dec[c.size]) << c.text << " into " << c.size;
    if (c.ok)
      EXPECT_LE(static_cast<size_t>(len), c.size);
    else
      EXPECT_EQ(-7, len);
  }
}

// Every key of 0 to 24 bytes survives Encode() then Decode(), and its text
// carries none of the characters that the escapes replace.
TEST(Encode, RoundTripsEveryLength)
{
  std::mt19937 rng(20261222);

  for (int len = 0; len <= KQ_HOLDKEY_MAX; len ++)
  {
    for (int round = 0; round < 50; round ++)
    {
      unsigned char key[KQ_HOLDKEY_MAX];
      for (int i = 0; i < len; i ++)
        key[i] = static_cast<unsigned char>(rng());

      char text[KQ_HOLDKEY_TEXTMAX + 1];
      int  n = Encode(key, len, text, sizeof(text));

      ASSERT_EQ(len == 0 ? 0 : len + (len + 3) / 4, n) << "len " << len;
      ASSERT_EQ(std::string::npos, std::string(text).find_first_of("\"'\\$`"))
          << text;

      unsigned char dec[KQ_HOLDKEY_MAX + 1];
      int           dec_len = -1;

      ASSERT_EQ(1, Decode(reinterpret_cast<unsigned char *>(text), dec, &dec_len));
      ASSERT_EQ(len, dec_len);
      ASSERT_EQ(0, memcmp(key, dec, len)) << "len " << len;
    }
  }
}

TEST(Encode, RefusesWhatItCannotEncode)
{
  unsigned char key[KQ_HOLDKEY_MAX + 1] = {};
  char          text[64];

  EXPECT_EQ(-1, Encode(key, KQ_HOLDKEY_MAX + 1, text, sizeof(text)));
  EXPECT_EQ(-1, Encode(key, -1, text, sizeof(text)));
  EXPECT_EQ(-1, Encode(key, 4, text, KQ_HOLDKEY_TEXTMAX));
}
