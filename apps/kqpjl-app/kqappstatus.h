//
// What the printer shows and reports: its display and its supplies
// (kqappstatus.cpp).
//

#ifndef KQAPPSTATUS_H
#define KQAPPSTATUS_H

#include <pappl/pappl.h>

#include <cstddef>

// Identify-Printer: show a message on the printer's display.
extern void kqAppIdentify(pappl_printer_t *printer,
                          pappl_identify_actions_t actions, const char *message);

// PJL that shows message (else fallback) on the display; its length or -1.
extern int kqAppMakeDisplayMessage(const char *message, const char *fallback,
                                   char *pjl, size_t pjlsize);

// Status callback: reports the printer's toners, levels unknown.
extern bool kqAppStatus(pappl_printer_t *printer);

#endif // !KQAPPSTATUS_H
