//
// Driver of the PJL filters kqpdfpjl and kqpspjl.
//
// Both programs share this main; the input stage linked with it decides how
// the PDF is obtained (kqspool.cpp for kqpdfpjl, kqpsconvert.cpp for
// kqpspjl).  The job's road is straight: options, document, a check that it
// is a PDF, then one PJL job: header, the PDF byte for byte, trailer.
// Nothing reaches standard output before the document is complete and
// checked, and once the header is out the job is always ended cleanly.
// A job asking for more copies than the printer makes of one job goes out
// as several PJL jobs with the same settings, each of at most KQ_COPIES_MAX
// copies.  The document's pages are counted (a plain one at once, any other
// by a helper while the job is sent), and the scheduler is told the pages
// times the copies for its page accounting.
//
// Usage:
//
//   kqpdfpjl job-id user title copies options [file]
//   kqpspjl  job-id user title copies options [file]
//

#include "kqstage.h"

#include "kqcopy.h"
#include "kqfd.h"
#include "kqjobopt.h"
#include "kqlog.h"
#include "kqpagecount.h"
#include "kqsignal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

//
// Local globals...
//

// Header buffer handed to kqMakePJL().
static char chPJL[KQ_PJL_MAX];

// How far from each end of the document the PDF markers are looked for.
static constexpr size_t KQ_MARKER_WINDOW = KQ_PDF_WINDOW;

//
// Local functions...
//

static int kqCheckDocument(const KQ_DOCUMENT *doc);
static int kqSendJob(const KQ_DOCUMENT *doc, LPKQ_OPTION_T opt);

//
// 'main()' - Send one job to the printer as a PJL envelope around a PDF.
//

int                                     // O - 0 on success, -2 on failure
main(int  argc,                         // I - Number of arguments
     char *argv[])                      // I - Filter command line
{
  setvbuf(stderr, nullptr, _IONBF, 0);

  if (argc < 6)
  {
    fprintf(stderr, "Usage: %s job-id user title copies options [file]\n",
            argc > 0 ? argv[0] : "kqpdfpjl");
    return -2;
  }

  kqInitSignals();

  // kqpspjl's converter takes most of a job's time: it starts before the
  // options are resolved, where it can be started again should they ask
  // for another resolution.
  kqStartDocument(argc, argv);

  printOption = printOptionDefault;
  int resolved = kqGetPrintOptions(argc, argv, &printOption);

  // Read: the PIN and hold key leave the process list.
  kqHideJobSecrets(argv[5]);

  if (int sig = kqTerminateSignal())
  {
    kqDropDocument();
    kqRaiseSignal(sig);
  }
  if (resolved < 0)
  {
    kqDropDocument();
    return -2;
  }

  KQ_DOCUMENT doc;

  if (kqGetDocument(argc, argv, &printOption, &doc))
    return -2;

  if (kqCheckDocument(&doc))
    return -2;

  if (kqSendJob(&doc, &printOption))
    return -2;

  // The job is out and every message written (standard output and error
  // are unbuffered, the spool file has no name).  A job ends here without
  // the exit handlers of libcups and of the libraries it loads, which the
  // scheduler would otherwise wait for; the sanitizer build returns, so
  // that its leak check runs.
#if defined(__SANITIZE_ADDRESS__)
  return 0;
#else
  _exit(0);
#endif
}

//
// 'kqCheckDocument()' - Refuse what is not a PDF; warn of a truncated one.
//
// A PDF starts with "%PDF-" within its first kilobyte and ends with "%%EOF"
// within its last.  Without the first it is not a PDF at all and the
// printer would print garbage or hang; without the second it is probably
// cut short, which many printers repair, so it is still sent.
//

static int                              // O - 0 to send, -1 to refuse
kqCheckDocument(const KQ_DOCUMENT *doc) // I - Document
{
  char   head[KQ_MARKER_WINDOW], tail[KQ_MARKER_WINDOW];
  size_t head_len = doc->size < sizeof(head) ? static_cast<size_t>(doc->size)
                                             : sizeof(head);
  size_t tail_len = head_len;
  off_t  tail_off = doc->offset + static_cast<off_t>(doc->size - tail_len);

  if (doc->size == 0)
  {
    kqLogNoDocument(doc);
    return -1;
  }

  if (doc->size > KQ_DOC_MAX)
  {
    kqLogError("The document (%s) is too large for the printer (%llu bytes, at most "
               "%llu)", doc->name, static_cast<unsigned long long>(doc->size),
               static_cast<unsigned long long>(KQ_DOC_MAX));
    return -1;
  }

  if (kqReadAt(doc->fd, head, head_len, doc->offset) ||
      kqReadAt(doc->fd, tail, tail_len, tail_off))
  {
    kqLogError("Unable to read %s: %s", doc->name, strerror(errno));
    return -1;
  }

  if (!kqIsPDFStart(head, head_len))
  {
    kqLogError("The document is not a PDF file (no \"%%PDF-\" in its first "
               "%zu bytes)", KQ_MARKER_WINDOW);
    return -1;
  }

  if (!memmem(tail, tail_len, "%%EOF", 5))
    kqLogWarning("The PDF file has no \"%%%%EOF\" at its end and may be "
                 "incomplete; sending it anyway");

  return 0;
}

//
// 'kqLogNoDocument()' - One error for a document without any data.
//

void
kqLogNoDocument(const KQ_DOCUMENT *doc) // I - Document
{
  if (doc->input.valid())
    kqLogError("The document '%s' is empty", doc->name);
  else
    kqLogError("No document data on standard input: the filter before this one "
               "(%s) wrote nothing; its messages before this line say why",
               kq_previous_stage);
}

//
// 'kqSendJob()' - Build the header and write the whole envelope, once per
// KQ_COPIES_MAX copies, and report the job's pages.
//
// The page count runs in its own process beside the send, so the printer's
// first byte does not wait for it; a document it cannot count is printed
// all the same, and only the accounting misses it, with a warning.
//

static int                              // O - 0 on success, -1 on error
kqSendJob(const KQ_DOCUMENT *doc,       // I  - Document
          LPKQ_OPTION_T     opt)        // IO - Job options
{
  KQ_PAGE_COUNT count;
  char          reason[512];
  bool          counting = true;
  int           total    = opt->copies_total > opt->copies ? opt->copies_total
                                                           : opt->copies;

#ifdef KQ_TEST_HOOKS
  // The test build counts nothing with KQ_TEST_NO_COUNT set: what the
  // accounting costs is measured against that.
  counting = !getenv("KQ_TEST_NO_COUNT");
#endif // KQ_TEST_HOOKS

  if (counting &&
      (counting = !kqStartPageCount(doc->fd, &count, reason, sizeof(reason))) == false)
    kqLogDebug("The job's pages are not counted: %s", reason);

  opt->size = static_cast<uint32_t>(doc->size);

  for (int left = total; left > 0; left -= opt->copies)
  {
    opt->copies = left < KQ_COPIES_MAX ? left : KQ_COPIES_MAX;

    if (kqMakePJL(chPJL, sizeof(chPJL), opt))
    {
      kqLogError("The job header does not fit its %zu-byte buffer", sizeof(chPJL));
      return -1;
    }

    if (kqSendEnvelope(chPJL, strlen(chPJL), doc->fd, doc->offset, doc->size,
                       PJLTrailer, sizeof(PJLTrailer) - 1))
      return -1;
  }

  // The job is out: the next stage (the backend) gets its end of file now,
  // not only once the count is in.
  kqEndOutput();

  long long pages;

  if (!counting)
    return 0;

  // A count given up or a page tree refused is worth a warning (the job
  // goes unaccounted, and a document can be made so on purpose); one that
  // libqpdf cannot read at all is damaged, and the printer may still
  // repair it.
  if (kqFinishPageCount(&count, &pages, reason, sizeof(reason)))
  {
    if (count.refused)
      kqLogWarning("The job's pages are not counted: %s", reason);
    else
      kqLogDebug("The job's pages are not counted: %s", reason);
    return 0;
  }

  if (count.miscounted && count.claimed < 0)
    kqLogDebug("The document's page tree gives no page count; it has %lld page%s",
               pages, pages == 1 ? "" : "s");
  else if (count.miscounted)
    kqLogDebug("The document's page tree claims %lld page%s; it has %lld",
               count.claimed, count.claimed == 1 ? "" : "s", pages);
  kqLogPageTotal(pages, total);

  return 0;
}
