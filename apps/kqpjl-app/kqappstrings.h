//
// The printer's own attributes in the user's language: the strings files,
// and the guard of the responses PAPPL fills (kqappstrings.cpp).
//

#ifndef KQAPPSTRINGS_H
#define KQAPPSTRINGS_H

#include <pappl/pappl.h>

// Register the strings file of every language with the system.
extern void kqAppAddStrings(pappl_system_t *system);

// Around PAPPL's filling of a response with a printer's attributes (null:
// PAPPL fills none): what it adds to the printer's own attributes by
// mistake goes to the response.
extern void kqAppStringsCopyBegin(ipp_t *response);
extern void kqAppStringsCopyEnd(void);

// The message ippAddStrings() is to add an attribute of that name to.
extern ipp_t *kqAppStringsTarget(ipp_t *ipp, const char *name);

#endif // !KQAPPSTRINGS_H
