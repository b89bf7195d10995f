//
// What the filter core holds from libcups, for the fuzz harnesses.
//
// libcups leaks a few blocks of its own (a string when a PPD repeats a
// keyword, the options of its PPD cache), and the suppression file names
// the libcups functions that allocate them (_ppdOpen, cupsAddOption, ...).
// Those names also cover a PPD or a parsed option array that the filter
// core forgets to free, so these wrappers take the place of libcups'
// ppdOpenFile(), ppdClose(), cupsParseOptions(), cupsAddOption() and
// cupsFreeOptions() in the harness program and keep what was handed to the
// program's own code (calls from inside libcups are passed through
// uncounted); a harness checks after each input that nothing is left.
//

#include <cups/ppd.h>

#include <cups/cups.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <set>

static std::set<ppd_file_t *>    kq_open_ppds; // handed out, not closed
static std::set<cups_option_t *> kq_options;   // parsed, not freed

//
// 'kqFuzzFromProgram()' - Whether a return address is in the program itself.
//

static bool                             // O - true for the harness program
kqFuzzFromProgram(void *ret)            // I - Caller's return address
{
  static Dl_info self;
  static bool    have_self = dladdr(reinterpret_cast<void *>(&kqFuzzFromProgram),
                                    &self) != 0;
  Dl_info        info;

  return have_self && dladdr(ret, &info) && info.dli_fbase == self.dli_fbase;
}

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
// 'cupsParseOptions()' - Parse options through libcups and keep the array.
//

extern "C" int                          // O - Number of options
cupsParseOptions(const char    *arg,    // I - Option text
                 int           num_options, // I - Options so far
                 cups_option_t **options)   // IO - Options
{
  typedef int (*parse_fn)(const char *, int, cups_option_t **);
  static parse_fn real = reinterpret_cast<parse_fn>(kqFuzzNext("cupsParseOptions"));
  bool            ours = kqFuzzFromProgram(__builtin_return_address(0));

  if (ours && options)
    kq_options.erase(*options);

  int count = real(arg, num_options, options);

  if (ours && options && *options)
    kq_options.insert(*options);

  return count;
}

//
// 'cupsAddOption()' - Add an option through libcups and keep the array.
//

extern "C" int                          // O - Number of options
cupsAddOption(const char    *name,      // I - Name
              const char    *value,     // I - Value
              int           num_options,// I - Options so far
              cups_option_t **options)  // IO - Options
{
  typedef int (*add_fn)(const char *, const char *, int, cups_option_t **);
  static add_fn real = reinterpret_cast<add_fn>(kqFuzzNext("cupsAddOption"));
  bool          ours = kqFuzzFromProgram(__builtin_return_address(0));

  if (ours && options)
    kq_options.erase(*options);

  int count = real(name, value, num_options, options);

  if (ours && options && *options)
    kq_options.insert(*options);

  return count;
}

//
// 'cupsFreeOptions()' - Free options through libcups and forget the array.
//

extern "C" void
cupsFreeOptions(int           num_options,  // I - Number of options
                cups_option_t *options)     // I - Options
{
  typedef void (*free_fn)(int, cups_option_t *);
  static free_fn real = reinterpret_cast<free_fn>(kqFuzzNext("cupsFreeOptions"));

  if (kqFuzzFromProgram(__builtin_return_address(0)))
    kq_options.erase(options);

  real(num_options, options);
}

//
// 'kqFuzzCheckPPDsClosed()' - Abort if a PPD or parsed options are left.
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

  if (!kq_options.empty())
  {
    fprintf(stderr, "kqfuzz: %zu parsed option array(s) left by the filter "
                    "core\n", kq_options.size());
    abort();
  }
}
