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

#include "kqstage.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

//
// Local functions...
//

static int kqSpoolInput(int in_fd, KQ_DOCUMENT *doc);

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
// 'kqSpoolInput()' - Copy the PDF into the spool file, at most KQ_DOC_MAX
// bytes: reading stops as soon as the document passes the limit.
//

static int                              // O - 0 on success, -1 on error
kqSpoolInput(int         in_fd,         // I - Document
             KQ_DOCUMENT *doc)          // O - Spooled document
{
  doc->spool_fd.reset(doc->spool.create());

  if (!doc->spool_fd.valid())
  {
    kqLogError("file not opend. %s", doc->spool.path());
    return -1;
  }

  uint64_t       total = 0;
  KQ_COPY_RESULT result = kqCopyFdLimit(in_fd, doc->spool_fd.get(),
                                        KQ_DOC_MAX + 1, &total);

  if (result != COPY_OK)
  {
    kqLogCopyError(result, doc->name, doc->spool.path());
    return -1;
  }

  if (total > KQ_DOC_MAX)
  {
    kqLogError("Document %s is too large for the printer (more than %llu "
               "bytes)", doc->name, static_cast<unsigned long long>(KQ_DOC_MAX));
    return -1;
  }

  struct stat st;

  if (fstat(doc->spool_fd.get(), &st))
  {
    kqLogError("Unable to read %s: %s", doc->spool.path(), strerror(errno));
    return -1;
  }

  doc->fd     = doc->spool_fd.get();
  doc->offset = 0;
  doc->size   = static_cast<uint64_t>(st.st_size);
  return 0;
}
