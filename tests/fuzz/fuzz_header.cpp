//
// libFuzzer harness of option resolution and the PJL header builder.
//
// An input is five fields separated by NUL bytes: a selector, the job
// title, the user name, the copies text and the job option text.  The
// selector's first byte picks one of the test PPDs (or none), the next
// four give the document length, and each further pair of bytes picks a
// PPD option and one of its choices, which is added to the job options.
// The record resolved from all that is turned into a header, which must
// keep to the dialect's line forms (kqfuzz.h).
//

#include "kqfuzz.h"

#include <cups/cups.h>
#include <cups/ppd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

//
// Local types...
//

// One PPD option and its choice keywords.
struct KQ_FUZZ_OPTION
{
  std::string              keyword;
  std::vector<std::string> choices;
};

// One test PPD: its path and options.
struct KQ_FUZZ_PPD
{
  std::string                 path;
  std::vector<KQ_FUZZ_OPTION> options;
};

//
// Local functions...
//

static std::vector<KQ_FUZZ_PPD> &kqFuzzPPDs(void);
static std::string               kqFuzzField(const uint8_t **data,
                                             size_t *size);

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

//
// 'kqFuzzPPDs()' - The test PPDs (KQ_FUZZ_PPDS, ':'-separated), read once.
//

static std::vector<KQ_FUZZ_PPD> &       // O - PPDs and their options
kqFuzzPPDs(void)
{
  static std::vector<KQ_FUZZ_PPD> ppds;
  static bool                     loaded = false;

  if (loaded)
    return ppds;

  loaded = true;

  std::string list = KQ_FUZZ_PPDS;

  for (size_t start = 0; start <= list.size(); )
  {
    size_t      end  = list.find(':', start);
    std::string path = list.substr(start, end == std::string::npos
                                              ? std::string::npos
                                              : end - start);
    ppd_file_t  *ppd = ppdOpenFile(path.c_str());

    if (!ppd)
    {
      fprintf(stderr, "kqfuzz: cannot open test PPD %s\n", path.c_str());
      abort();
    }

    KQ_FUZZ_PPD entry;
    entry.path = path;

    for (ppd_option_t *option = ppdFirstOption(ppd); option;
         option = ppdNextOption(ppd))
    {
      KQ_FUZZ_OPTION item;

      item.keyword = option->keyword;
      for (int i = 0; i < option->num_choices; i ++)
        item.choices.push_back(option->choices[i].choice);
      entry.options.push_back(item);
    }

    ppdClose(ppd);
    ppds.push_back(entry);

    if (end == std::string::npos)
      break;
    start = end + 1;
  }

  return ppds;
}

#pragma GCC diagnostic pop

//
// 'kqFuzzField()' - Take the bytes up to the next NUL (or the end).
//

static std::string                      // O - Field
kqFuzzField(const uint8_t **data,       // IO - Input
            size_t        *size)        // IO - Bytes left
{
  const uint8_t *nul = static_cast<const uint8_t *>(memchr(*data, 0, *size));
  size_t        n    = nul ? static_cast<size_t>(nul - *data) : *size;
  std::string   field(reinterpret_cast<const char *>(*data), n);

  *data += nul ? n + 1 : n;
  *size -= nul ? n + 1 : n;
  return field;
}

//
// 'LLVMFuzzerInitialize()' - Keep libcups away from any scheduler.
//

extern "C" int
LLVMFuzzerInitialize(int    *argc,      // I - Unused
                     char ***argv)      // I - Unused
{
  (void)argc;
  (void)argv;

  setenv("CUPS_SERVER", "/nonexistent/kqfuzz.sock", 1);
  kqFuzzPPDs();
  return 0;
}

//
// 'LLVMFuzzerTestOneInput()' - Resolve one job and check its header.
//

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data,   // I - Input bytes
                       size_t        size)    // I - Input length
{
  std::vector<KQ_FUZZ_PPD> &ppds     = kqFuzzPPDs();
  std::string              selector = kqFuzzField(&data, &size);
  std::string              title    = kqFuzzField(&data, &size);
  std::string              user     = kqFuzzField(&data, &size);
  std::string              copies   = kqFuzzField(&data, &size);
  std::string              options  = kqFuzzField(&data, &size);

  if (selector.size() < 5)
    return 0;

  const uint8_t     *sel   = reinterpret_cast<const uint8_t *>(selector.data());
  size_t            which  = sel[0] % (ppds.size() + 1);
  const KQ_FUZZ_PPD *ppd   = which < ppds.size() ? &ppds[which] : nullptr;
  uint32_t          length = (uint32_t)sel[1] << 24 | (uint32_t)sel[2] << 16 |
                             (uint32_t)sel[3] << 8 | sel[4];

  for (size_t i = 5; ppd && i + 1 < selector.size(); i += 2)
  {
    const KQ_FUZZ_OPTION &option = ppd->options[sel[i] % ppd->options.size()];

    if (option.choices.empty())
      continue;

    options += " " + option.keyword + "=" +
               option.choices[sel[i + 1] % option.choices.size()];
  }

  // Without a PPD the filter would ask the scheduler for one: a path that
  // does not open stands for "no PPD".
  setenv("PPD", ppd ? ppd->path.c_str() : "/nonexistent/kqfuzz.ppd", 1);

  char *argv[] = { const_cast<char *>("kqpdfpjl"), const_cast<char *>("1"),
                   user.data(), title.data(), copies.data(), options.data(),
                   nullptr };
  KQ_OPTION_T opt = printOptionDefault;

  kqGetPrintOptions(6, argv, &opt);
  kqFuzzCheckPPDsClosed();
  opt.size = length;

  std::unique_ptr<char[]> pjl(new char[KQ_PJL_MAX]);

  kqMakePJL(pjl.get(), &opt);
  kqFuzzCheckHeader(pjl.get(), KQ_PJL_MAX, length);

  return 0;
}
