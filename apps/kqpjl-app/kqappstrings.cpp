//
// The printer's own attributes in the user's language.
//
// kq-layout, kq-media-type, kq-job-type and kq-staple-position, and their
// values, have a strings file per language (strings/<language>.strings,
// built into the program).  PAPPL serves each at /strings/<language>.strings,
// names it to IPP clients (printer-strings-uri for the request's language,
// printer-strings-languages-supported) and localizes its web pages with it
// (the attribute's name and "name.value" are the keys).
//
// PAPPL 1.3.1 adds printer-strings-languages-supported to the printer's own
// attributes instead of the response, once per Get-Printer-Attributes that
// asks for it: the first answer lacks it, every later one has one more copy
// of it (duplicate attributes), and the printer's attributes grow without
// end, written under a read lock.  While PAPPL fills a response
// (_papplPrinterCopyAttributesNoLock(), kqappattrs.cpp), the call it makes
// that attribute with, ippAddStrings() (through its PLT, wrapped in
// kqappattrs.cpp), is turned to the response.
//

#include "kqappstrings.h"

#include <cstdio>
#include <cstring>

//
// Local types...
//

// One strings file: its language (an IPP natural language) and its text.
struct KQ_APP_STRINGS
{
  const char *language;
  const char *data;
};

#include "kqappstrings-data.h"          // kq_app_strings_list

//
// Local globals...
//

static constexpr char kq_app_languages_attr[] = "printer-strings-languages-supported";

// Where that attribute goes while this thread fills a response (else null).
static thread_local ipp_t *kq_app_strings_target = nullptr;
// What stands in for the response when PAPPL copies without a client.
static thread_local ipp_t *kq_app_strings_scratch = nullptr;

//
// 'kqAppAddStrings()' - Register the strings file of every language.
//

void
kqAppAddStrings(pappl_system_t *system) // I - System
{
  for (const KQ_APP_STRINGS &strings : kq_app_strings_list)
  {
    char path[64];

    snprintf(path, sizeof(path), "/strings/%s.strings", strings.language);
    papplSystemAddStringsData(system, path, strings.language, strings.data);
  }
}

//
// 'kqAppStringsCopyBegin()' - Note the response PAPPL starts to fill.
//

void
kqAppStringsCopyBegin(ipp_t *response)  // I - Response, or null
{
  if (!response)
    response = kq_app_strings_scratch = ippNew();

  kq_app_strings_target = response;
}

//
// 'kqAppStringsCopyEnd()' - PAPPL has filled the response.
//

void
kqAppStringsCopyEnd(void)
{
  kq_app_strings_target = nullptr;
  ippDelete(kq_app_strings_scratch);
  kq_app_strings_scratch = nullptr;
}

//
// 'kqAppStringsTarget()' - Where ippAddStrings() adds an attribute (the
//                          response, see above).
//

ipp_t *                                 // O - Message to add to
kqAppStringsTarget(ipp_t      *ipp,     // I - Message asked for
                   const char *name)    // I - Attribute's name
{
  if (kq_app_strings_target && ipp != kq_app_strings_target && name &&
      !strcmp(name, kq_app_languages_attr))
    return kq_app_strings_target;

  return ipp;
}
