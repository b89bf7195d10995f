//
// The monotonic clock of the units that link the C library only (the C++
// library's steady_clock lives in libstdc++, which the filters never load).
//

#ifndef KQCLOCK_H
#define KQCLOCK_H

#include <time.h>

//
// 'kqNowMs()' - Milliseconds on the monotonic clock.
//

inline long long                        // O - Milliseconds
kqNowMs(void)
{
  struct timespec ts;

  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

#endif // !KQCLOCK_H
