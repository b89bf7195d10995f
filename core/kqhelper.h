//
// Helper programs of the filters (kqpdfpages): found in the folder of the
// running program, never on the search path.  C library only.
//

#ifndef KQHELPER_H
#define KQHELPER_H

#include <cstddef>

// The path of the program name in the folder of the running program (a
// helper installed beside it, never one found on the search path); 0, or
// -1 with errno set.
extern int kqHelperPath(const char *name, char *path, size_t pathsize);

#endif // !KQHELPER_H
