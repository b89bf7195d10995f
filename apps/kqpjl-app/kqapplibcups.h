//
// The parts of libcups 2.4.2 the printer application replaces because they
// do not stand many threads at once: its string pool and cupsArrayIndex()
// (kqapplibcups.cpp).
//

#ifndef KQAPPLIBCUPS_H
#define KQAPPLIBCUPS_H

// Make sure libcups keeps its strings in this pool and its arrays have the
// layout of 2.4.2: 0, or -1 after one "ERROR: " line.
extern int kqAppLibcupsCheck(void);

#endif // !KQAPPLIBCUPS_H
