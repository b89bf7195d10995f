//
// kqpspjl's option module: the job's options resolved with libcups, in a
// module of the filter's own that kqpspjl loads once its converter runs.
// kqpspjl itself loads nothing but the C library at start-up, so the
// converter starts before libcups and its libraries are loaded; the module
// links libcups and the filter core and fills the option record exactly
// as kqpdfpjl's kqGetPrintOptions() does, in the same process.
//

#ifndef KQPSOPTIONS_H
#define KQPSOPTIONS_H

#include "kqlinuxprint.h"

#include <cstddef>

// The module's file, in the folder of the running program.
inline constexpr char KQ_OPTIONS_MODULE[] = "kqpspjl-options.so";

// Its entry: kqGetPrintOptions() for a record of recordsize bytes (a
// module of another build, whose record differs, refuses with -2).
inline constexpr char KQ_OPTIONS_ENTRY[] = "kqResolveJobOptions";

typedef int (*KQ_RESOLVE_FN)(size_t recordsize, int argc, char *argv[],
                             LPKQ_OPTION_T opt);

#endif // !KQPSOPTIONS_H
