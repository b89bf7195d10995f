//
// The real functions behind the printer application's replacements of
// PAPPL's (kqapppappl.list): looked up once with dlsym(RTLD_NEXT), so that
// a replacement reaches the library's own function, not itself.
//

#include "kqapppappl.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

//
// Local globals...
//

// Names, in KQ_APP_REAL_ID order.
static const char *const kq_app_real_names[] =
{
#define KQ_APP_REAL_NAME_OF(name) #name,
  KQ_APP_REAL_LIST(KQ_APP_REAL_NAME_OF)
#undef KQ_APP_REAL_NAME_OF
};

static_assert(std::size(kq_app_real_names) == KQ_APP_REAL_COUNT);

// What was found (replacements may run in any thread, and before main()).
static std::atomic<void *> kq_app_reals[KQ_APP_REAL_COUNT];

//
// Local functions...
//

static void *kqAppLookUp(KQ_APP_REAL_ID id);

//
// 'kqAppLookUp()' - Find one real function, or nullptr.
//

static void *                           // O - Function or nullptr
kqAppLookUp(KQ_APP_REAL_ID id)          // I - Which
{
  void *real = kq_app_reals[id].load(std::memory_order_acquire);

  if (!real && (real = dlsym(RTLD_NEXT, kq_app_real_names[id])) != nullptr)
    kq_app_reals[id].store(real, std::memory_order_release);

  return real;
}

//
// 'kqAppRealFunction()' - The real function behind a replacement.
//

void *                                  // O - Function
kqAppRealFunction(KQ_APP_REAL_ID id)    // I - Which
{
  void *real = kqAppLookUp(id);

  if (!real)
  {
    // Only a program that skipped the check at start-up gets here.
    fprintf(stderr, "ERROR: kqpjl-app needs %s, which the libraries it runs "
            "with lack.\n", kq_app_real_names[id]);
    abort();
  }

  return real;
}

//
// 'kqAppFindRealFunctions()' - Look up every real function at start-up.
//

int                                     // O - 0, or -1 if one is missing
kqAppFindRealFunctions(void)
{
  char   missing[2048] = "";
  size_t len           = 0;

  for (int i = 0; i < KQ_APP_REAL_COUNT; i ++)
  {
    if (kqAppLookUp(static_cast<KQ_APP_REAL_ID>(i)))
      continue;

    int n = snprintf(missing + len, sizeof(missing) - len, "%s%s",
                     len ? ", " : "", kq_app_real_names[i]);

    if (n > 0 && static_cast<size_t>(n) < sizeof(missing) - len)
      len += static_cast<size_t>(n);
  }

  if (!len)
    return 0;

  fprintf(stderr, "ERROR: kqpjl-app was built for PAPPL %s, and these "
          "functions it replaces or calls are missing from the libraries it "
          "runs with: %s.\n", KQ_APP_PAPPL_VERSION, missing);
  return -1;
}
