//
// Bridges from the printer application to the work it shares with the
// filter chain: option resolution into the record (kqResolveOptions()),
// page selection (kqSelectPages()), the page count (kqCountPages()) and the
// PostScript converter (kqConvertPostScript()), each behind one function of
// the application.
//

#include "kqapp.h"

#include "kqconvert.h"
#include "kqpages.h"

#include <climits>
#include <cstdio>
#include <cstring>

//
// 'kqAppResolveOptions()' - Fill the record from KQ job options.
//
// There is no PPD: the application's own choices arrive under the option
// names of option_list with the core's choice keywords and are applied row
// by row; then the shared resolution takes the standard attributes the
// filters take too (job-password, collate, number-up) and the title, user
// and copies.  Returns 0, or -1 with a reason for a job that must fail.
//

int                                     // O - 0, or -1 if the job must fail
kqAppResolveOptions(const char    *user,        // I - Requesting user
                    const char    *title,       // I - Job name
                    int           copies,       // I - Copies
                    int           num_options,  // I - Job options
                    cups_option_t *options,     // I - Their values
                    LPKQ_OPTION_T opt,          // O - Record
                    char          *reason,      // O - Why the job must fail
                    size_t        reasonsize)   // I - Size of reason
{
  *opt = printOptionDefault;

  for (const KQ_PPD_OPT_LIST &row : option_list)
  {
    const char *value = cupsGetOption(row.ppd_key, num_options, options);

    if (!value)
      continue;

    kqApplyValue(&row, value, opt);
  }

  char       copies_text[16];
  KQ_NOTES_T notes;

  snprintf(copies_text, sizeof(copies_text), "%d", copies);

  if (kqResolveOptions(nullptr, user, title, copies_text, num_options, options,
                       opt, &notes) == KQ_RESOLVE_FAILED)
  {
    switch (notes.fail)
    {
      case KQ_FAIL_PASSWORD_ENCRYPTED :
          snprintf(reason, reasonsize, "The printer needs the PIN itself, not "
                   "a '%s' hash of it: send job-password with "
                   "job-password-encryption 'none'.", notes.encryption);
          break;
      case KQ_FAIL_PASSWORD_CHARS :
      case KQ_FAIL_HOLDKEY_CHARS :
          snprintf(reason, reasonsize, "The PIN (job-password) must not hold "
                   "double quotes or control characters.");
          break;
      case KQ_FAIL_PASSWORD_EMPTY :
          snprintf(reason, reasonsize, "The PIN (job-password) is empty.");
          break;
      default :
          snprintf(reason, reasonsize, "The PIN (job-password) is longer than "
                   "%d characters.", KQ_APP_PIN_MAX);
          break;
    }
    return -1;
  }

  // PAPPL refuses more copies than it advertises (999, the printer's own
  // maximum); a count past it must not become another count here either.
  if (opt->copies_total > opt->copies)
  {
    snprintf(reason, reasonsize, "The printer makes at most %d copies of a job.",
             KQ_COPIES_MAX);
    return -1;
  }

  return 0;
}

//
// 'kqAppSelectPages()' - Write the selected pages of a PDF to out_fd.
//

int                                     // O - 0 on success, -1 on error
kqAppSelectPages(const char *in_path,   // I - PDF
                 const char *ranges,    // I - Page ranges ("1-3,5")
                 int        out_fd,     // I - Destination
                 char       *reason,    // O - Why it failed
                 size_t     reasonsize) // I - Size of reason
{
  return kqSelectPages(in_path, ranges, out_fd, reason, reasonsize);
}

//
// 'kqAppCountPages()' - Number of pages of a PDF, or -1.
//

int                                     // O - Pages, or -1
kqAppCountPages(const char *path)       // I - PDF
{
  long long count = 0;
  char      reason[256];

  if (kqCountPages(path, &count, reason, sizeof(reason)) || count > INT_MAX)
    return -1;

  return static_cast<int>(count);
}

//
// 'kqAppConvertPostScript()' - Convert PostScript into a PDF with ps2pdf.
//

int                                     // O - 0, -1 no converter, 1 failed
kqAppConvertPostScript(int    in_fd,    // I - PostScript
                       const char *pdf_path, // I - PDF to write
                       int    resolution,// I - Resolution (600 or 1200)
                       int    (*cancelled)(void *data), // I - Cancel test
                       void   *data,    // I - Its data
                       char   *reason,  // O - Why it failed
                       size_t reasonsize) // I - Size of reason
{
  char detail[512] = "";
  int  status = kqConvertPostScript(in_fd, pdf_path, resolution, cancelled,
                                    data, detail, sizeof(detail));

  if (status < 0)
    snprintf(reason, reasonsize, "The PostScript converter ps2pdf cannot be "
             "started (%s): install Ghostscript.", detail);
  else if (status > 0)
    snprintf(reason, reasonsize, "The PostScript document could not be "
             "converted to PDF (%s).", detail[0] ? detail : "ps2pdf failed");

  return status;
}
