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

//
// 'kqHideJobOption()' - Overwrite an option's values in the options text.
//
// Every value given for name (the whole of it, quotes and escapes
// included) becomes as many 'x' characters, so the text keeps its length
// and still reads as the same options with that one changed.  A filter
// calls it on its own argv[5] once the options are read, so that the
// process list (ps, /proc/PID/cmdline) no longer shows a secret.
//

extern void kqHideJobOption(char       *options,  // IO - Options text
                            const char *name);    // I  - Option name

//
// 'kqHideJobSecrets()' - Overwrite the job's PIN and hold key (the values
// of "job-password" and "KQHoldKey") in the options text.
//

extern void kqHideJobSecrets(char *options);      // IO - Options text

#endif // !KQJOBOPT_H
