//
// libFuzzer harness of option resolution and the PJL header builder.
//
// An input is five fields separated by NUL bytes: a selector, the job
// title, the user name, the copies text and the job option text.  The
// selector's first byte picks one of the test PPDs (or none), the next
// four give the document length, and each further pair of bytes picks a
// PPD option and one of its choices, which is added to the parsed job
// options.  kqResolveOptions() turns all that into a record, and the header
// built from it must keep to the dialect's line forms (kqfuzz.h), fit its
// buffer, and be refused (not cut) by a buffer one byte too small.  The
// test PPDs are opened once; resolution marks their defaults afresh each
// time.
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

// One test PPD: its path, its options, and the opened PPD.
struct KQ_FUZZ_PPD
{
  std::string                 path;
  std::vector<KQ_FUZZ_OPTION> options;
  ppd_file_t                  *ppd;
};

// Owner of parsed job options.
struct KQ_FUZZ_JOB_OPTIONS
{
  int           num_options = 0;
  cups_option_t *options    = nullptr;

  ~KQ_FUZZ_JOB_OPTIONS() { cupsFreeOptions(num_options, options); }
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
// 'kqFuzzPPDs()' - The test PPDs (KQ_FUZZ_PPDS, ':'-separated), opened once.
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
    entry.ppd  = ppd;

    for (ppd_option_t *option = ppdFirstOption(ppd); option;
         option = ppdNextOption(ppd))
    {
      KQ_FUZZ_OPTION item;

      item.keyword = option->keyword;
      for (int i = 0; i < option->num_choices; i ++)
        item.choices.push_back(option->choices[i].choice);
      entry.options.push_back(item);
    }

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

  KQ_FUZZ_JOB_OPTIONS job;

  job.num_options = cupsParseOptions(options.c_str(), 0, &job.options);

  for (size_t i = 5; ppd && i + 1 < selector.size(); i += 2)
  {
    const KQ_FUZZ_OPTION &option = ppd->options[sel[i] % ppd->options.size()];

    if (option.choices.empty())
      continue;

    job.num_options = cupsAddOption(option.keyword.c_str(),
                                    option.choices[sel[i + 1] %
                                                   option.choices.size()].c_str(),
                                    job.num_options, &job.options);
  }

  KQ_OPTION_T opt = printOptionDefault;
  KQ_NOTES_T  notes;
  int         status = kqResolveOptions(ppd ? ppd->ppd : nullptr, user.c_str(),
                                        title.c_str(), copies.c_str(),
                                        job.num_options, job.options, &opt,
                                        &notes);

  if (status != KQ_RESOLVE_FAILED && status != KQ_RESOLVE_NOPPD &&
      status != KQ_RESOLVE_PPD)
    kqFuzzFail("kqResolveOptions returned an unknown status", "");
  if (status != KQ_RESOLVE_FAILED && (status == KQ_RESOLVE_PPD) != (ppd != nullptr))
    kqFuzzFail("kqResolveOptions misreports whether the PPD was applied", "");
  if (strnlen(notes.copies_asked, KQ_NOTE_TEXT) == KQ_NOTE_TEXT ||
      strnlen(notes.number_up, KQ_NOTE_TEXT) == KQ_NOTE_TEXT ||
      strnlen(notes.encryption, KQ_NOTE_TEXT) == KQ_NOTE_TEXT ||
      notes.num_ignored < 0 || notes.num_ignored > KQ_NOTE_MAX)
    kqFuzzFail("a note is not terminated inside its field", "");

  for (int i = 0; i < notes.num_ignored; i ++)
    if (strnlen(notes.ignored[i].value, KQ_NOTE_TEXT) == KQ_NOTE_TEXT)
      kqFuzzFail("an ignored attribute's note is not terminated", "");

  if (status == KQ_RESOLVE_FAILED)
    return 0;

  opt.size = length;

  // The header in its full buffer, then in one that is one byte short:
  // the builder must refuse that (and leave it empty) instead of cutting.
  KQ_OPTION_T             again = opt;
  std::unique_ptr<char[]> pjl(new char[KQ_PJL_MAX]);

  if (kqMakePJL(pjl.get(), KQ_PJL_MAX, &opt))
    kqFuzzFail("the header does not fit its buffer", pjl.get());
  kqFuzzCheckHeader(pjl.get(), KQ_PJL_MAX, length);

  size_t                  len = strlen(pjl.get());
  std::unique_ptr<char[]> tight(new char[len]);

  if (kqMakePJL(tight.get(), len, &again) != -1 || tight[0] != '\0')
    kqFuzzFail("a header one byte too long for its buffer was not refused",
               pjl.get());

  return 0;
}
