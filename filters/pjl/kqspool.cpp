//
// Input stage of kqpdfpjl: the PDF as it comes.
//
// The header announces the document's length, so the length must be known
// before anything is sent.  A regular file (named in argv[6], or standard
// input redirected from one) shows it: the file is sent as it is.  Anything
// else (a pipe from the previous filter, a socket) is spooled into a
// temporary file first, and the descriptor that wrote the spool is the one
// measured and sent from.
//
// The spool file has no name (see KQ_TEMPFILE::createUnnamed()), so a job
// that is killed leaves nothing behind; from a pipe the kernel moves the
// document into it and out of it without a copy through this process.
//
// The test build of the filter (KQ_TEST_HOOKS) spools into a named file
// even where the file system could do without, so that route is tested
// too, and takes a smaller size limit from KQ_TEST_DOC_MAX.
//

#include "kqstage.h"

#include "kqcopy.h"
#include "kqfd.h"
#include "kqlog.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

//
// Local functions...
//

static uint64_t kqSpoolLimit(void);
static int      kqSpoolInput(int in_fd, KQ_DOCUMENT *doc);

#ifdef KQ_TEST_HOOKS
static const bool kq_spool_tmpfile = false;
#else
static const bool kq_spool_tmpfile = true;
#endif // KQ_TEST_HOOKS

// On this driver's routes every PDF reaches kqpdfpjl through pdftopdfkq.
const char kq_previous_stage[] = "pdftopdfkq on this driver's routes";

//
// 'kqStartDocument()', 'kqDropDocument()' - Nothing to start early: the PDF
// is taken once the options are known.
//

void
kqStartDocument(int  argc,              // I - Number of arguments
                char *argv[])           // I - Filter command line
{
  (void)argc;
  (void)argv;
}

void
kqDropDocument(void)
{
}

//
// 'kqGetDocument()' - Open the PDF; spool it unless it is a regular file.
//

int                                     // O - 0 on success, -1 on error
kqGetDocument(int           argc,       // I - Number of arguments
              char          *argv[],    // I - Filter command line
              LPKQ_OPTION_T opt,        // I - Job options (unused here)
              KQ_DOCUMENT   *doc)       // O - Document to send
{
  (void)opt;

  int in_fd = kqOpenDocument(argc, argv, &doc->input, &doc->name);

  if (in_fd < 0)
    return -1;

  struct stat st;

  if (fstat(in_fd, &st))
  {
    kqLogError("Unable to read %s: %s", doc->name, strerror(errno));
    return -1;
  }

  if (S_ISDIR(st.st_mode))
  {
    kqLogError("Unable to read %s: %s", doc->name, strerror(EISDIR));
    return -1;
  }

  if (S_ISREG(st.st_mode))
  {
    // Standard input may have been read from already: the document is
    // what follows the current position.
    off_t pos = lseek(in_fd, 0, SEEK_CUR);

    if (pos < 0 || pos > st.st_size)
      pos = 0;

    doc->fd     = in_fd;
    doc->offset = pos;
    doc->size   = static_cast<uint64_t>(st.st_size - pos);
    return 0;
  }

  return kqSpoolInput(in_fd, doc);
}

//
// 'kqSpoolLimit()' - The largest document the spool takes.
//

static uint64_t                         // O - Limit in bytes
kqSpoolLimit(void)
{
#ifdef KQ_TEST_HOOKS
  if (const char *max = getenv("KQ_TEST_DOC_MAX"))
    return strtoull(max, nullptr, 10);
#endif // KQ_TEST_HOOKS

  return KQ_DOC_MAX;
}

//
// 'kqSpoolInput()' - Copy the PDF into the spool file, at most KQ_DOC_MAX
// bytes: reading stops as soon as the document passes the limit.
//

static int                              // O - 0 on success, -1 on error
kqSpoolInput(int         in_fd,         // I - Document
             KQ_DOCUMENT *doc)          // O - Spooled document
{
  doc->spool_fd.reset(doc->spool.createUnnamed(kq_spool_tmpfile));

  if (!doc->spool_fd.valid())
  {
    kqLogError("file not opend. %s", doc->spool.path());
    return -1;
  }

  uint64_t       limit  = kqSpoolLimit();
  uint64_t       total  = 0;
  KQ_COPY_RESULT result = kqCopyFdLimit(in_fd, doc->spool_fd.get(), limit + 1,
                                        &total);

  if (result != COPY_OK)
  {
    kqLogCopyError(result, doc->name, doc->spool.name());
    return -1;
  }

  if (total > limit)
  {
    kqLogError("The document (%s) is too large for the printer (more than %llu "
               "bytes)", doc->name, static_cast<unsigned long long>(limit));
    return -1;
  }

  struct stat st;

  if (fstat(doc->spool_fd.get(), &st))
  {
    kqLogError("Unable to read %s: %s", doc->spool.name(), strerror(errno));
    return -1;
  }

  doc->fd     = doc->spool_fd.get();
  doc->offset = 0;
  doc->size   = static_cast<uint64_t>(st.st_size);
  return 0;
}
