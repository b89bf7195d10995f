//
// The parts of libcups 2.4.2 the printer application replaces because they
// do not stand many threads at once: its string pool and cupsArrayIndex()
// (kqapplibcups.cpp).
//

#ifndef KQAPPLIBCUPS_H
#define KQAPPLIBCUPS_H

#include <cups/array.h>

// A stand-in for one array while this thread reads it: cupsArrayCount()
// and cupsArrayIndex() of array answer from the count elements given
// (kqappattrs.cpp, for PAPPL's walk of the server's resources).
struct KQ_APP_ARRAY_VIEW
{
  cups_array_t *array;                  // The array stood in for
  void *const  *elements;               // Its stand-in elements
  int          count;                   // Their number
};

extern thread_local const KQ_APP_ARRAY_VIEW *kq_app_array_view;

// Make sure libcups keeps its strings in this pool and its arrays have the
// layout of 2.4.2: 0, or -1 after one "ERROR: " line.
extern int kqAppLibcupsCheck(void);

#endif // !KQAPPLIBCUPS_H
