//
// libFuzzer harness of PPD loading.
//
// Each input is the text of a queue's PPD.  It is put into an anonymous
// memory file whose /proc path is handed to the filter core as the
// scheduler hands over a queue's PPD (the PPD environment variable), so
// the whole road runs: opening, marking the defaults and the job options,
// mapping the marked choices into the record, and building the header,
// which must keep to the dialect's line forms.  After every input no PPD
// and no parsed option array may be left (kqfuzz_ppdtrack.cpp); when the
// run ends, LeakSanitizer checks the whole heap, with the leaks known
// inside libcups suppressed by name (lsan.supp).
//

#include "kqfuzz.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sys/mman.h>
#include <unistd.h>

// Abort if the filter core left a PPD open (kqfuzz_ppdtrack.cpp).
void kqFuzzCheckPPDsClosed(void);

// Job options that reach every kind of option the filter core reads.  The
// IPP names "media" and "sides" make libcups build its PPD cache, which
// leaks a few strings each time (lsan.supp); a leak makes libFuzzer scan
// the whole heap, so only one input in eight (by length) carries them.
static char kq_job_options[] =
  "PageSize=A3 Duplex=DuplexTumble KQLayout=Booklet KQOutputMode=Quality2 "
  "InputSlot=Tray2 KQStaple=LeftDouble KQPunch=On KQJobType=Secure "
  "KQHoldKey=0etOA KQUserName=alice";
static char kq_ipp_options[] =
  "PageSize=A3 KQLayout=2up KQJobType=Sample KQUserName=alice "
  "media=iso_a5_148x210mm sides=two-sided-short-edge";

static int  kq_ppd_fd = -1;             // memory file holding the input
static char kq_ppd_path[64];            // its /proc path

//
// 'LLVMFuzzerInitialize()' - Make the memory file and point PPD at it.
//

extern "C" int
LLVMFuzzerInitialize(int    *argc,      // I - Unused
                     char ***argv)      // I - Unused
{
  (void)argc;
  (void)argv;

  kq_ppd_fd = memfd_create("kqfuzz.ppd", MFD_CLOEXEC);
  if (kq_ppd_fd < 0)
  {
    perror("kqfuzz: memfd_create");
    abort();
  }

  snprintf(kq_ppd_path, sizeof(kq_ppd_path), "/proc/self/fd/%d", kq_ppd_fd);
  setenv("PPD", kq_ppd_path, 1);
  setenv("CUPS_SERVER", "/nonexistent/kqfuzz.sock", 1);
  return 0;
}

//
// 'LLVMFuzzerTestOneInput()' - Load one PPD text and build a header.
//

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data,   // I - PPD text
                       size_t        size)    // I - Its length
{
  if (ftruncate(kq_ppd_fd, 0) ||
      pwrite(kq_ppd_fd, data, size, 0) != static_cast<ssize_t>(size))
  {
    perror("kqfuzz: writing the memory file");
    abort();
  }

  char *argv[] = { const_cast<char *>("kqpdfpjl"), const_cast<char *>("1"),
                   const_cast<char *>("alice"),
                   const_cast<char *>("Quarterly report"),
                   const_cast<char *>("3"),
                   size % 8 ? kq_job_options : kq_ipp_options, nullptr };
  KQ_OPTION_T opt = printOptionDefault;

  kqGetPrintOptions(6, argv, &opt);
  kqFuzzCheckPPDsClosed();
  opt.size = 12345;

  std::unique_ptr<char[]> pjl(new char[KQ_PJL_MAX]);

  if (kqMakePJL(pjl.get(), KQ_PJL_MAX, &opt))
    kqFuzzFail("the header does not fit its buffer", pjl.get());
  kqFuzzCheckHeader(pjl.get(), KQ_PJL_MAX, opt.size);

  return 0;
}
