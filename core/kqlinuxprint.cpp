//
// Filter core: the filters' layer around option resolution.
//
// kqGetPrintOptions finds the queue's PPD (the file the scheduler names in
// the PPD variable, or else a copy of the default destination's PPD),
// parses the options text of the filter's command line, resolves the
// options into the record (kqresolve.cpp) and prints the notes.  The
// header builder that turns the record into the PJL lines that open the
// job is in kqpjlheader.cpp.
//

#include "kqlinuxprint.h"

#include "codec.h"
#include "kqlog.h"
#include "kqsignal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unistd.h>

//
// Local types...
//

// Owner of the parsed job options.
struct KQ_JOB_OPTIONS
{
  int           num_options = 0;
  cups_option_t *p_options  = nullptr;

  ~KQ_JOB_OPTIONS() { cupsFreeOptions(num_options, p_options); }
};

// Owner of the PPD's path; a copy fetched from the scheduler is deleted.
struct KQ_PPD_PATH
{
  char file_name[1024] = "";
  bool is_copy         = false;

  ~KQ_PPD_PATH()
  {
    if (is_copy && file_name[0])
    {
      unlink(file_name);
      kqTrackTempPath(nullptr);
    }
  }
};

//
// Local functions...
//

static void        kqFindPPD(KQ_PPD_PATH *path);

// The PPD interface of libcups is deprecated in favour of IPP Everywhere,
// but it is how a PPD-based driver reads its queue's settings; the warnings
// are silenced for these wrappers only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

struct KQ_PPD_CLOSE
{
  void operator()(ppd_file_t *ppd) const { ppdClose(ppd); }
};
typedef std::unique_ptr<ppd_file_t, KQ_PPD_CLOSE> KQ_PPD_PTR;

//
// 'kqOpenPPD()' - Open a PPD file.
//
// A PPD that cannot be opened or read leaves the job with the driver's own
// defaults, which is worth a warning that names it: the queue's settings
// are then not what the administrator chose.
//

static KQ_PPD_PTR                       // O - Opened PPD or null
kqOpenPPD(const char *file_name)        // I - PPD path
{
  if (!file_name[0])
    return KQ_PPD_PTR();

  KQ_PPD_PTR ppd(ppdOpenFile(file_name));
  int        error = errno;

  if (!ppd)
  {
    int          line   = 0;
    ppd_status_t status = ppdLastError(&line);

    if (status == PPD_FILE_OPEN_ERROR)
      kqLogWarning("Unable to open the PPD file '%s': %s; printing with the "
                   "driver's defaults", file_name, strerror(error));
    else
      kqLogWarning("The PPD file '%s' is not valid (%s, line %d); printing "
                   "with the driver's defaults", file_name,
                   ppdErrorString(status), line);
  }

  return ppd;
}

//
// 'kqFetchDefaultPPD()' - Copy of the default destination's PPD, or null.
//

static const char *                     // O - Path of a temporary copy
kqFetchDefaultPPD(void)
{
  cups_dest_t *dests     = nullptr;
  int         num_dests  = cupsGetDests(&dests);
  cups_dest_t *dest      = cupsGetDest(nullptr, nullptr, num_dests, dests);
  const char  *file_name = dest ? cupsGetPPD(dest->name) : nullptr;

  cupsFreeDests(num_dests, dests);
  return file_name;
}

#pragma GCC diagnostic pop

//
// 'kqFindPPD()' - Find the PPD of the job's queue.
//
// The scheduler names the queue's own PPD in the environment; only when the
// filter runs outside the scheduler is a copy of the default destination's
// PPD fetched, and that copy is deleted again by its owner.
//

static void
kqFindPPD(KQ_PPD_PATH *path)            // O - PPD path and ownership
{
  const char *env = getenv("PPD");

  if (env && *env)
  {
    kqCopyText(path->file_name, sizeof(path->file_name), env);
    return;
  }

  // A cancel during the fetch must not leave the copy behind: the signals
  // wait until the copy's name is known to the termination handler.
  kqBlockSignals(true);

  const char *copy = kqFetchDefaultPPD();

  if (copy && *copy)
  {
    kqCopyText(path->file_name, sizeof(path->file_name), copy);
    path->is_copy = true;
    kqTrackTempPath(path->file_name);
  }

  kqBlockSignals(false);
}

//
// 'kqLogNotes()' - Print what option resolution found.
//

void
kqLogNotes(const KQ_NOTES_T *notes)     // I - Notes of kqResolveOptions()
{
  if (notes->copies_replaced)
    kqLogWarning("Copies \"%s\" is not a count of 1 or more; printing 1 copy.",
                 notes->copies_asked);

  if (notes->number_up_ignored)
    kqLogWarning("number-up=%s is not supported (only 1, 2 or 4); printing "
                 "1-up.", notes->number_up);

  for (int i = 0; i < notes->num_ignored && i < KQ_NOTE_MAX; i ++)
    kqLogWarning("%s=%s is not supported by this printer and is ignored.",
                 notes->ignored[i].name, notes->ignored[i].value);

  if (notes->password_ignored)
    kqLogWarning("job-password is ignored: the job type chosen in KQJobType "
                 "is not Secure.");

  if (notes->no_hold_key)
    kqLogWarning("Secure job has no usable hold key (missing or not a valid "
                 "encoded key).");

  if (notes->fail)
  {
    char text[512];

    kqFailText(notes, text, sizeof(text));
    kqLogError("%s", text);
  }
}

//
// 'kqFailText()' - Why the job fails, in the words both products use.
//

void
kqFailText(const KQ_NOTES_T *notes,     // I - Notes of the resolution
           char             *text,      // O - Text
           size_t           textsize)   // I - Size of text
{
  if (textsize == 0)
    return;

  text[0] = '\0';

  switch (notes->fail)
  {
    case KQ_FAIL_PASSWORD_ENCRYPTED :
        snprintf(text, textsize, "job-password-encryption \"%s\" cannot be "
                 "turned back into the printer's hold key; the job is not "
                 "printed.", notes->encryption);
        break;
    case KQ_FAIL_PASSWORD_LONG :
        snprintf(text, textsize, "job-password is longer than %d characters, "
                 "the longest hold key; the job is not printed.",
                 KQ_HOLDKEY_MAX);
        break;
    case KQ_FAIL_PASSWORD_CHARS :
        snprintf(text, textsize, "job-password holds a double quote or a "
                 "control character, which the printer's hold key cannot "
                 "carry; the job is not printed.");
        break;
    case KQ_FAIL_PASSWORD_EMPTY :
        snprintf(text, textsize, "job-password is empty, and a secure job "
                 "needs the PIN that releases it at the printer; the job is "
                 "not printed.");
        break;
    case KQ_FAIL_HOLDKEY_CHARS :
        snprintf(text, textsize, "KQHoldKey decodes to a key with a double "
                 "quote or a control character, which the printer's hold key "
                 "cannot carry; the job is not printed.");
        break;
    default :
        break;
  }
}

//
// 'kqGetPrintOptions()' - Fill the record from the PPD and the command line.
//

int                                     // O - 0, or -1 if the job must fail
kqGetPrintOptions(int           argc,   // I - Argument count
                  char          *argv[],// I - Filter command line
                  LPKQ_OPTION_T opt)    // O - Record to fill
{
  if (argc < 6)
    return 0;

  KQ_PPD_PATH    path;
  KQ_JOB_OPTIONS job;
  KQ_NOTES_T     notes;

  kqFindPPD(&path);

  job.num_options = cupsParseOptions(argv[5], 0, &job.p_options);

  KQ_PPD_PTR p_ppd  = kqOpenPPD(path.file_name);
  int        status = kqResolveOptions(p_ppd.get(), argv[2], argv[3], argv[4],
                                       job.num_options, job.p_options, opt,
                                       &notes);

  kqLogNotes(&notes);

  return status == KQ_RESOLVE_FAILED ? -1 : 0;
}
