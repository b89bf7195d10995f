//
// What the printer shows and what it reports: Identify-Printer puts a
// message on the printer's display (PJL RDYMSG, outside any job), and the
// printer's supplies are its toners, whose levels the application cannot
// read from a raw port: they are reported as unknown.
//

#include "kqappstatus.h"

#include "kqtext.h"

#include <cstdio>
#include <cstring>
#include <iterator>

//
// Local globals...
//

// Universal Exit Language: ends whatever PJL or data came before.
static const char kq_app_uel[] = "\x1b%-12345X";

// Longest display message sent (the panel's usual line length).
constexpr size_t KQ_APP_DISPLAY_MAX = 32;

//
// 'kqAppMakeDisplayMessage()' - PJL that shows a message on the panel.
//
// The message is reduced to what a quoted PJL value carries (printable
// ASCII without double quotes) and to the panel's length; an empty one
// becomes the printer's name.
//

int                                     // O - Length of the PJL, or -1
kqAppMakeDisplayMessage(const char *message,   // I - Message or null
                        const char *fallback,  // I - Message when none
                        char       *pjl,       // O - PJL text
                        size_t     pjlsize)    // I - Size of pjl
{
  char   text[KQ_APP_DISPLAY_MAX + 1];
  size_t len = 0;

  for (const char *source : { message, fallback })
  {
    for (const char *p = source; p && *p && len < KQ_APP_DISPLAY_MAX; p ++)
      if (static_cast<unsigned char>(*p) < 0x80 &&
          kqIsQuotableByte(static_cast<unsigned char>(*p)))
        text[len ++] = *p;

    while (len > 0 && text[len - 1] == ' ')
      len --;

    if (len > 0)
      break;
  }
  text[len] = '\0';

  int n = snprintf(pjl, pjlsize, "%s@PJL\n@PJL RDYMSG DISPLAY=\"%s\"\n%s", kq_app_uel,
                   text, kq_app_uel);

  return (n < 0 || static_cast<size_t>(n) >= pjlsize) ? -1 : n;
}

//
// 'kqAppIdentify()' - Show a message on the printer's display.
//

void
kqAppIdentify(pappl_printer_t          *printer, // I - Printer
              pappl_identify_actions_t actions,  // I - Actions asked for
              const char               *message) // I - Message or null
{
  (void)actions;

  char            pjl[256];
  pappl_device_t  *device;

  if (kqAppMakeDisplayMessage(message, papplPrinterGetName(printer), pjl,
                              sizeof(pjl)) < 0)
    return;

  // The printer's connection belongs to the job being printed, if any.
  if ((device = papplPrinterOpenDevice(printer)) == nullptr)
  {
    papplLogPrinter(printer, PAPPL_LOGLEVEL_WARN, "Unable to identify the "
                    "printer: its connection is busy or cannot be opened.");
    return;
  }

  if (papplDeviceWrite(device, pjl, strlen(pjl)) < 0)
    papplLogPrinter(printer, PAPPL_LOGLEVEL_WARN, "Unable to send the display "
                    "message to the printer.");
  else
    papplLogPrinter(printer, PAPPL_LOGLEVEL_INFO, "Identified: message shown on "
                    "the printer's display.");

  papplDeviceFlush(device);
  papplPrinterCloseDevice(printer);
}

//
// 'kqAppStatus()' - Report the printer's supplies (levels unknown).
//

bool                                    // O - true on success
kqAppStatus(pappl_printer_t *printer)   // I - Printer
{
  static const struct
  {
    pappl_supply_color_t color;
    const char           *description;
  } toners[] =
  {
    { PAPPL_SUPPLY_COLOR_BLACK,   "Black Toner" },
    { PAPPL_SUPPLY_COLOR_CYAN,    "Cyan Toner" },
    { PAPPL_SUPPLY_COLOR_MAGENTA, "Magenta Toner" },
    { PAPPL_SUPPLY_COLOR_YELLOW,  "Yellow Toner" },
  };
  pappl_supply_t supply[std::size(toners)];

  if (papplPrinterGetSupplies(printer, 0, nullptr) > 0)
    return true;

  memset(supply, 0, sizeof(supply));
  for (size_t i = 0; i < std::size(toners); i ++)
  {
    supply[i].color       = toners[i].color;
    supply[i].is_consumed = true;
    supply[i].level       = -2;         // unknown (the printer MIB's value)
    supply[i].type        = PAPPL_SUPPLY_TYPE_TONER;
    snprintf(supply[i].description, sizeof(supply[i].description), "%s",
             toners[i].description);
  }

  papplPrinterSetSupplies(printer, static_cast<int>(std::size(supply)), supply);
  return true;
}
