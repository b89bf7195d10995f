//
// libFuzzer harness of page counting and selection.
//
// Each input is a document.  The filters' own count of a plain document
// (kqCountPlainPages()) and the count through libqpdf (kqTallyPages()) must
// agree whenever both give one: a document that reads one way to the quick
// count and another to libqpdf would be a way to be charged the wrong
// pages.  A selection must end, with a result or a reason, never a crash,
// whatever the page tree: deep, looping, shared, forged.  The document is
// held in a memory file, read through /proc/self/fd as the filters read
// theirs.
//

#include "kqpages.h"
#include "kqpagesplain.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

//
// 'LLVMFuzzerTestOneInput()' - Count and select the pages of one input.
//

extern "C" int                          // O - 0
LLVMFuzzerTestOneInput(const uint8_t *data,// I - The document
                       size_t        size) // I - Its size
{
  int fd = memfd_create("kqfuzz-pages", MFD_CLOEXEC);

  if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size))
    abort();

  char path[64];
  char reason[1024];

  snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);

  long long     pages = -1, claimed = -1;
  int           plain = kqCountPlainPages(fd, &pages, &claimed);
  KQ_PAGE_TALLY tally;
  int           tallied = kqTallyPages(path, 2000, &tally, reason, sizeof(reason));

  if (plain > 0 && (pages < 0 || claimed < -1))
  {
    fprintf(stderr, "kqfuzz: plain count %lld, claimed %lld\n", pages, claimed);
    abort();
  }

  if (plain > 0 && tallied == 0 && (pages != tally.pages || claimed != tally.claimed))
  {
    fprintf(stderr, "kqfuzz: the plain count says %lld (claimed %lld), libqpdf's walk "
            "%lld (claimed %lld)\n", pages, claimed, tally.pages, tally.claimed);
    abort();
  }

  int out = open("/dev/null", O_WRONLY | O_CLOEXEC);

  if (out < 0)
    abort();
  kqSelectPagesWithin(path, "2-3,1", out, 2000, nullptr, reason, sizeof(reason));
  close(out);
  close(fd);
  return 0;
}
