//
// What the printer application shows on the printer's panel: the PJL of
// Identify-Printer carries a message a quoted PJL value can hold, within
// the panel's length, and falls back to the printer's name.
//

#include "kqappstatus.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

// The PJL for one message, or "" when it does not fit.
std::string
Display(const char *message, const char *fallback, size_t size = 256)
{
  char pjl[256];
  int  n = kqAppMakeDisplayMessage(message, fallback, pjl, size);

  return n < 0 ? std::string() : std::string(pjl, static_cast<size_t>(n));
}

std::string
Pjl(const std::string &text)
{
  return "\x1b%-12345X@PJL\n@PJL RDYMSG DISPLAY=\"" + text + "\"\n\x1b%-12345X";
}

TEST(AppStatus, DisplayMessageIsWhatThePanelTakes)
{
  struct
  {
    const char *message, *fallback, *shown;
  } cases[] =
  {
    { "Hello.",                          "office", "Hello." },
    { nullptr,                           "office", "office" },
    { "",                                "office", "office" },
    { "\"\"\x01  ",                      "office", "office" },
    { "Say \"hi\"\r\n@PJL EOJ",          "office", "Say hi@PJL EOJ" },
    { "caf\xc3\xa9 ok",                  "office", "caf ok" },
    { "0123456789012345678901234567890123456789", "office",
      "01234567890123456789012345678901" },
  };

  for (const auto &c : cases)
    EXPECT_EQ(Pjl(c.shown), Display(c.message, c.fallback)) << c.shown;
}

TEST(AppStatus, DisplayMessageThatDoesNotFitIsRefused)
{
  EXPECT_EQ("", Display("Hello.", "office", 20));
  EXPECT_NE("", Display("Hello.", "office", Pjl("Hello.").size() + 1));
}

} // namespace
