//
// The attributes clients look for that PAPPL does not make
// (kqappattrs.cpp).
//

#ifndef KQAPPATTRS_H
#define KQAPPATTRS_H

#include <pappl/pappl.h>

// Add the attributes clients look for that PAPPL does not make (positional
// finishings, correctly spelt names, ...) to a printer's extra attributes;
// they replace PAPPL's attributes of the same name.
extern void kqAppAddClientAttributes(ipp_t *extra);

#endif // !KQAPPATTRS_H
