//
// The option module of kqpspjl (kqpsoptions.h): its one entry resolves the
// job's options with the filter core and libcups.
//
// The filter exports its termination-signal functions (kqpspjl.dynlist),
// so the module's calls of them bind to the filter's: one signal handler
// and one record of a fetched PPD copy for the whole process.  Everything
// else the module calls is its own.
//

#include "kqpsoptions.h"

//
// 'kqResolveJobOptions()' - Fill the record from the PPD and the command line.
//

extern "C" __attribute__((visibility("default"))) int
                                        // O - 0, -1 if the job must fail,
                                        //     -2 for a record of another build
kqResolveJobOptions(size_t        recordsize, // I - sizeof(KQ_OPTION_T) there
                    int           argc,       // I - Argument count
                    char          *argv[],    // I - Filter command line
                    LPKQ_OPTION_T opt)        // O - Record to fill
{
  if (recordsize != sizeof(KQ_OPTION_T))
    return -2;

  return kqGetPrintOptions(argc, argv, opt);
}
