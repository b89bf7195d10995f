//
// Job option look-up without libcups, for the pass-through filter: finds
// one option in the options text of the filter command line (argv[5]) the
// way cupsParseOptions() reads it, so the filter itself needs nothing but
// the C library.
//

#ifndef KQJOBOPT_H
#define KQJOBOPT_H

#include <cstddef>

//
// 'kqFindJobOption()' - Find an option's value in a filter options text.
//
// The text is "name=value" pairs separated by white space; a value may hold
// quoted parts ('...' or "...") and backslash escapes, and a "{...}"
// collection; a name without "=" is a boolean ("name" is true, "noname" is
// false).  Names are compared without regard to case, and when a name is
// given more than once the last value counts, as in libcups.
//
// Returns 1 with the value in value, 0 when the option is absent, or -1
// when its value does not fit in valuesize bytes.
//

extern int kqFindJobOption(const char *options,   // I - Options text
                           const char *name,      // I - Option name
                           char       *value,     // O - Its value
                           size_t     valuesize); // I - Size of value

#endif // !KQJOBOPT_H
