//
// Count of the PPDs the filter core holds open, for the fuzz harnesses.
//
// libcups leaks a string when a PPD repeats a keyword, so LeakSanitizer's
// suppression file names _ppdOpen; that would also hide a PPD the filter
// core forgets to close.  These wrappers take the place of libcups'
// ppdOpenFile() and ppdClose() in the harness programs and keep the PPDs
// handed out, so a harness can check after each input that none is left.
// libcups calls ppdClose() itself on a PPD it fails to finish; only the
// PPDs handed out are counted.
//

#include <cups/ppd.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <set>

static std::set<ppd_file_t *> kq_open_ppds; // handed out, not yet closed

//
// 'kqFuzzNext()' - The libcups function a wrapper stands in for.
//

static void *                           // O - Function address
kqFuzzNext(const char *name)            // I - Symbol name
{
  void *fn = dlsym(RTLD_NEXT, name);

  if (!fn)
  {
    fprintf(stderr, "kqfuzz: %s not found in libcups\n", name);
    abort();
  }

  return fn;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

//
// 'ppdOpenFile()' - Open a PPD through libcups and count it.
//

extern "C" ppd_file_t *                 // O - PPD or null
ppdOpenFile(const char *filename)       // I - PPD path
{
  typedef ppd_file_t *(*open_fn)(const char *);
  static open_fn real = reinterpret_cast<open_fn>(kqFuzzNext("ppdOpenFile"));
  ppd_file_t     *ppd = real(filename);

  if (ppd)
    kq_open_ppds.insert(ppd);

  return ppd;
}

//
// 'ppdClose()' - Close a PPD through libcups and count it.
//

extern "C" void
ppdClose(ppd_file_t *ppd)               // I - PPD or null
{
  typedef void (*close_fn)(ppd_file_t *);
  static close_fn real = reinterpret_cast<close_fn>(kqFuzzNext("ppdClose"));

  kq_open_ppds.erase(ppd);

  real(ppd);
}

#pragma GCC diagnostic pop

//
// 'kqFuzzCheckPPDsClosed()' - Abort if a PPD is still open.
//

void
kqFuzzCheckPPDsClosed(void)
{
  if (!kq_open_ppds.empty())
  {
    fprintf(stderr, "kqfuzz: %zu PPD(s) left open by the filter core\n",
            kq_open_ppds.size());
    abort();
  }
}
