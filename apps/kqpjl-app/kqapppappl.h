//
// The functions of PAPPL (and of the libraries it calls) that the printer
// application replaces or looks up: one list, kqapppappl.list, from which
// the build makes the program's export flags and KQ_APP_REAL_LIST
// (kqapppappl-list.h); the real functions are found here (kqapppappl.cpp).
//
// A replacement calls the real function as
//
//   static T real = reinterpret_cast<T>(kqAppRealFunction(KQ_APP_REAL_name));
//
// main() calls kqAppFindRealFunctions() first: the program does not run
// without every one of them.
//

#ifndef KQAPPPAPPL_H
#define KQAPPPAPPL_H

#include "kqapppappl-list.h"

// One identifier per real function: KQ_APP_REAL_<name>.
enum KQ_APP_REAL_ID
{
#define KQ_APP_REAL_ID_OF(name) KQ_APP_REAL_##name,
  KQ_APP_REAL_LIST(KQ_APP_REAL_ID_OF)
#undef KQ_APP_REAL_ID_OF
  KQ_APP_REAL_COUNT
};

// The real function (the next definition after the program's own); never
// nullptr: a missing one ends the program with an "ERROR: " line.
extern void *kqAppRealFunction(KQ_APP_REAL_ID id);

// Look up every real function; 0, or -1 after one "ERROR: " line naming
// each that is missing.
extern int kqAppFindRealFunctions(void);

#endif // !KQAPPPAPPL_H
