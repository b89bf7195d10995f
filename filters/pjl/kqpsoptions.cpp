//
// Option resolution of kqpspjl: by its option module (kqpsoptions.h),
// loaded from the folder of the running program (never from a path the
// environment names) once the converter has been started.
//

#include "kqpsoptions.h"

#include "kqhelper.h"
#include "kqlog.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <dlfcn.h>

//
// 'kqGetPrintOptions()' - Load the option module and have it fill the record.
//
// The module stays loaded for the life of the process, as libcups would in
// a filter linked with it.
//

int                                     // O - 0, or -1 if the job must fail
kqGetPrintOptions(int           argc,   // I - Argument count
                  char          *argv[],// I - Filter command line
                  LPKQ_OPTION_T opt)    // O - Record to fill
{
  if (argc < 6)
    return 0;

  char path[PATH_MAX];

  if (kqHelperPath(KQ_OPTIONS_MODULE, path, sizeof(path)))
  {
    kqLogError("Unable to find the folder of kqpspjl: %s", strerror(errno));
    return -1;
  }

  void *module = dlopen(path, RTLD_NOW | RTLD_LOCAL);

  if (!module)
  {
    kqLogError("Unable to load the option module: %s", dlerror());
    return -1;
  }

  auto entry = reinterpret_cast<KQ_RESOLVE_FN>(dlsym(module, KQ_OPTIONS_ENTRY));
  int  status = entry ? entry(sizeof(KQ_OPTION_T), argc, argv, opt) : -2;

  if (status == -2)
  {
    kqLogError("The option module %s does not belong to this kqpspjl", path);
    return -1;
  }

  return status < 0 ? -1 : 0;
}
