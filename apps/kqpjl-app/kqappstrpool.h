//
// The process's string pool, which replaces libcups's (kqappstrpool.cpp).
//

#ifndef KQAPPSTRPOOL_H
#define KQAPPSTRPOOL_H

#include <cstddef>

// Strings in the pool (each counted once, whatever its users).
extern size_t kqAppStringPoolCount(void);

// Make sure libcups keeps its strings in this pool: 0, or -1 after one
// "ERROR: " line.
extern int kqAppStringPoolCheck(void);

#endif // !KQAPPSTRPOOL_H
