//
// Option resolution: the option record from an opened PPD and the job's
// options.
//
// kqResolveOptions marks an opened PPD's defaults and the job's options,
// maps each marked choice through the tables into a KQ_OPTION_T, and then
// takes the standard job attributes that no PPD keyword can carry
// (job-password, collate, number-up, ...).  It touches nothing outside its
// arguments: what the job must be warned about goes into a KQ_NOTES_T.
//

#include "kqlinuxprint.h"

#include "codec.h"
#include "kqtext.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

//
// Local types...
//

// A standard job attribute that the printer cannot honour, with the values
// that ask for nothing beyond what it does anyway (compared without case).
typedef struct KQ_UNSUPPORTED_S
{
  const char *name;                     // attribute (option) name
  const char *defaults[5];              // harmless values, nullptr-ended
} KQ_UNSUPPORTED_T;

//
// Local globals...
//

// The document goes to the printer unchanged: nothing turns, scales,
// reorders, mirrors or frames its pages.  "outputorder" is what the
// scheduler derives from "page-delivery"; it is reported only on its own.
static const KQ_UNSUPPORTED_T kq_unsupported[] =
{
  { "orientation-requested", { "3", "portrait", "7", "none" } },
  { "landscape",             { "false", "no", "off" } },
  { "print-scaling",         { "auto" } },
  { "page-delivery",         { "same-order-face-down" } },
  { "outputorder",           { "normal" } },
  { "page-set",              { "all" } },
  { "page-border",           { "none" } },
  { "number-up-layout",      { "lrtb" } },
  { "mirror",                { "false", "no", "off" } },
  { "fit-to-page",           { "false", "no", "off" } },
  { "fitplot",               { "false", "no", "off" } },
  { "scaling",               { "100" } },
};

static_assert(std::size(kq_unsupported) <= KQ_NOTE_MAX);

//
// Local functions...
//

static bool        kqHoldKeyUnquotable(const KQ_OPTION_T *opt);
static bool        kqIsTrue(const char *value);
static void        kqResolveCopies(const char *copies, LPKQ_OPTION_T opt,
                                   LPKQ_NOTES_T notes);
static void        kqResolveStandard(int num_options,
                                     cups_option_t *options,
                                     unsigned explicit_rows,
                                     LPKQ_OPTION_T opt, LPKQ_NOTES_T notes);

// The PPD interface of libcups is deprecated in favour of IPP Everywhere,
// but it is how a PPD-based driver reads its queue's settings; the warnings
// are silenced for these wrappers only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

//
// 'kqMarkPPD()' - Mark a PPD's defaults, then the job's options.
//

static void
kqMarkPPD(ppd_file_t    *ppd,           // I - Opened PPD
          int           num_options,    // I - Number of job options
          cups_option_t *options)       // I - Job options
{
  ppdMarkDefaults(ppd);
  cupsMarkOptions(ppd, num_options, options);
}

//
// 'kqMarkedChoice()' - The marked choice keyword of a PPD option, or null.
//

static const char *                     // O - Choice keyword
kqMarkedChoice(ppd_file_t *p_ppd,       // I - Opened PPD
               const char *ppd_key)     // I - Main keyword
{
  ppd_choice_t *p_choice = ppdFindMarkedChoice(p_ppd, ppd_key);

  return p_choice ? p_choice->choice : nullptr;
}

#pragma GCC diagnostic pop

//
// 'kqIsTrue()' - Whether a boolean option value says yes.
//

static bool                             // O - true for true, yes, on
kqIsTrue(const char *value)             // I - Option value
{
  return !strcasecmp(value, "true") || !strcasecmp(value, "yes") ||
         !strcasecmp(value, "on");
}

//
// 'kqApplyValue()' - Store one option value in the record by the row's mode.
//

bool                                    // O - true if the value was stored
kqApplyValue(const KQ_PPD_OPT_LIST *row,  // I - option_list row
             const char            *value,// I - Choice keyword or raw value
             LPKQ_OPTION_T         opt)   // O - Record
{
  bool stored = false;

  switch (row->mode)
  {
    case MODE_CHOICE :
        for (int i = 0; i < row->num_options; i ++)
          if (!strcmp(row->ppd_options[i].key, value))
            stored = kqApplyChoice(row, row->ppd_options[i].num, opt);
        break;

    case MODE_NUMBER :
        opt->*(row->p_value) = static_cast<int>(strtol(value, nullptr, 10));
        stored               = true;
        break;

    case MODE_STRING :
        kqCopyText(opt->*(row->p_string), KQ_TEXT_MAX, value);
        stored = true;
        break;

    default :
        break;
  }

  return stored;
}

//
// 'kqApplyChoice()' - Store a choice table row in the record.
//

bool                                    // O - true if num is a row
kqApplyChoice(const KQ_PPD_OPT_LIST *row, // I - option_list row
              int                   num,  // I - Row of its choice table
              LPKQ_OPTION_T         opt)  // O - Record
{
  if (row->mode != MODE_CHOICE || num < 0 || num >= row->num_options)
    return false;

  opt->*(row->p_value) = row->ppd_options[num].num;

  // The converter renders the finest output mode at 1200 dpi.
  if (row->p_value == &KQ_OPTION_T::print_mode)
    opt->resolution = num == PM_QUALITY2 ? 1200 : 600;

  return true;
}

//
// 'kqApplyCopies()' - Take a count of copies if it is 1 or more.
//

bool                                    // O - false if 1 copy replaced it
kqApplyCopies(long long     count,      // I - Copies asked
              LPKQ_OPTION_T opt)        // O - Record
{
  if (count >= 1 && count <= INT_MAX)
  {
    opt->copies_total = static_cast<int>(count);
    opt->copies       = count < KQ_COPIES_MAX ? static_cast<int>(count)
                                              : KQ_COPIES_MAX;
    return true;
  }

  opt->copies       = 1;
  opt->copies_total = 1;
  return false;
}

//
// 'kqApplyPassword()' - Make a job secure under its job-password.
//
// The password itself is the printer's hold key.  A hashed or encrypted
// password cannot be turned back into it, and one longer than a hold key,
// or with characters a quoted header value drops, cannot be it; each job
// fails rather than print a confidential document openly or under a key
// the user never typed.  A job type the job named itself (KQJobType) wins:
// the password is then ignored.
//

int                                     // O - KQ_FAIL_*
kqApplyPassword(const char    *password,    // I - job-password, or nullptr
                size_t        len,          // I - Its length in bytes
                const char    *encryption,  // I - Its encryption, or nullptr
                unsigned      explicit_rows,// I - Bits of rows the job named
                LPKQ_OPTION_T opt,          // IO - Record
                LPKQ_NOTES_T  notes)        // O  - Notes
{
  auto named = [explicit_rows](int row) { return (explicit_rows >> row) & 1u; };

  if (encryption && strcasecmp(encryption, "none"))
  {
    kqCopyText(notes->encryption, sizeof(notes->encryption), encryption);
    return notes->fail = KQ_FAIL_PASSWORD_ENCRYPTED;
  }

  if (!password)
    return KQ_FAIL_NONE;
  else if (len == 0)
    return notes->fail = KQ_FAIL_PASSWORD_EMPTY;
  else if (len > static_cast<size_t>(KQ_HOLDKEY_MAX))
    return notes->fail = KQ_FAIL_PASSWORD_LONG;
  else if (!kqIsQuotable(password, len))
    return notes->fail = KQ_FAIL_PASSWORD_CHARS;

  if (!named(ROW_JOBTYPE))
    opt->job_type = JOB_SECURITY;

  if (opt->job_type != JOB_SECURITY)
    notes->password_ignored = 1;
  else if (!named(ROW_HOLDKEY))
  {
    // Quotable: no zero byte, so the key is the text up to len.
    kqCopyText(opt->hold_key, sizeof(opt->hold_key), password);
    opt->hold_key_plain = 1;
  }

  return KQ_FAIL_NONE;
}

//
// 'kqApplyCollate()' - Collate the copies if the job asks for it.
//

void
kqApplyCollate(int           collate,   // I - collate: -1 not given, 0, 1
               const char    *handling, // I - multiple-document-handling
               unsigned      explicit_rows, // I - Bits of rows the job named
               LPKQ_OPTION_T opt)       // IO - Record
{
  if ((explicit_rows >> ROW_COLLATE) & 1u)
    return;

  if (collate == 1 ||
      (handling && !strcasecmp(handling, "separate-documents-collated-copies")))
    opt->collate = COLLATE_ON;
}

//
// 'kqApplyNumberUp()' - Lay out 2 or 4 pages per sheet if asked for.
//

bool                                    // O - false unless 1, 2 or 4
kqApplyNumberUp(long          number,   // I - number-up
                unsigned      explicit_rows, // I - Bits of rows the job named
                LPKQ_OPTION_T opt)      // IO - Record
{
  if (number != 2 && number != 4)
    return number == 1;

  if (!((explicit_rows >> ROW_LAYOUT) & 1u))
    opt->layout = number == 2 ? LOUT_N2 : LOUT_N4;

  return true;
}

//
// 'kqCheckHoldKey()' - Check the hold key of a secure job.
//
// A key that decodes to bytes a quoted header value drops would reach the
// printer as another key than the one the user chose.
//

int                                     // O - KQ_FAIL_*
kqCheckHoldKey(const KQ_OPTION_T *opt,  // I - Record
               LPKQ_NOTES_T      notes) // O - Notes
{
  char key[KQ_TEXT_MAX];

  if (opt->job_type != JOB_SECURITY)
    return KQ_FAIL_NONE;

  if (kqHoldKeyUnquotable(opt))
    return notes->fail = KQ_FAIL_HOLDKEY_CHARS;

  if (!opt->hold_key[0] || !kqHoldKeyText(opt, key, sizeof(key)) || !key[0])
    notes->no_hold_key = 1;

  return KQ_FAIL_NONE;
}

//
// 'kqResolveCopies()' - Take the copies text if it is a count of 1 or more.
//
// Read like atoi() (leading blanks and a sign allowed, text after the
// digits ignored, no digits counts as 0) but as a 64-bit number with
// overflow detected, so that a count too large for any integer is out of
// range instead of wrapping into it.  The whole count is copies_total; a
// PJL job carries at most KQ_COPIES_MAX of it (copies), the driver sends
// the rest as further jobs.
//

static void
kqResolveCopies(const char    *copies,  // I - Copies text, or nullptr
                LPKQ_OPTION_T opt,      // O - Record
                LPKQ_NOTES_T  notes)    // O - Notes
{
  if (!copies)
    return;

  errno = 0;

  long long count = strtoll(copies, nullptr, 10);

  if (errno == ERANGE)
    count = 0;

  if (kqApplyCopies(count, opt))
    return;

  notes->copies_replaced = 1;
  kqCopyText(notes->copies_asked, sizeof(notes->copies_asked), copies);
}

//
// 'kqResolveStandard()' - Take the standard attributes no PPD keyword maps.
//
// An option_list row whose value the job named itself (explicit_rows) wins
// over the attribute; the attribute wins over the PPD default.  Values
// that ask for nothing ("number-up=1", uncollated copies) leave the
// record as it is.
//

static void
kqResolveStandard(
    int           num_options,          // I - Number of job options
    cups_option_t *options,             // I - Job options
    unsigned      explicit_rows,        // I - Bits of rows the job named
    LPKQ_OPTION_T opt,                  // IO - Record
    LPKQ_NOTES_T  notes)                // O  - Notes
{
  const char *value;

  // PIN printing: the password itself is the printer's hold key.
  if ((value = cupsGetOption("job-password", num_options, options)) != nullptr)
    kqApplyPassword(value, strlen(value),
                    cupsGetOption("job-password-encryption", num_options,
                                  options),
                    explicit_rows, opt, notes);

  // Collated copies; the scheduler passes "collate" under the name the
  // client used ("collate" or "Collate"), a boolean as "true"/"false".
  const char *collate = cupsGetOption("collate", num_options, options);

  kqApplyCollate(collate ? kqIsTrue(collate) : -1,
                 cupsGetOption("multiple-document-handling", num_options,
                               options),
                 explicit_rows, opt);

  // N-up: the printer lays out 2 or 4 pages per sheet itself.
  if ((value = cupsGetOption("number-up", num_options, options)) != nullptr)
  {
    char *end  = nullptr;

    errno = 0;
    long number = strtol(value, &end, 10);

    if (errno || end == value || *end)
      number = 0;

    if (!kqApplyNumberUp(number, explicit_rows, opt))
    {
      notes->number_up_ignored = 1;
      kqCopyText(notes->number_up, sizeof(notes->number_up), value);
    }
  }

  // Attributes the printer cannot honour, set to something that matters.
  bool delivery = cupsGetOption("page-delivery", num_options, options);

  for (const KQ_UNSUPPORTED_T &attr : kq_unsupported)
  {
    if ((value = cupsGetOption(attr.name, num_options, options)) == nullptr)
      continue;

    if (delivery && !strcmp(attr.name, "outputorder"))
      continue;

    bool harmless = false;

    for (const char *const *d = attr.defaults; *d && !harmless; d ++)
      harmless = !strcasecmp(value, *d);

    if (harmless || notes->num_ignored >= KQ_NOTE_MAX)
      continue;

    KQ_IGNORED_T *ignored = notes->ignored + notes->num_ignored ++;

    ignored->name = attr.name;
    kqCopyText(ignored->value, sizeof(ignored->value), value);
  }
}

//
// 'kqResolveOptions()' - Fill the record from a PPD and the job's options.
//
// Precedence for each setting: the job's own option (a PPD keyword, or a
// keyword the PPD lacks, under either name of a setting that has two), then
// a standard attribute that maps to it, then the PPD's default; a choice keyword the tables lack leaves the
// record default.  Without a PPD no option_list row is applied, but the
// standard attributes still are.
//

int                                     // O - KQ_RESOLVE_*
kqResolveOptions(ppd_file_t    *ppd,    // I - Opened PPD, or nullptr
                 const char    *user,   // I - Job's user, or nullptr
                 const char    *title,  // I - Job title, or nullptr
                 const char    *copies, // I - Copies text, or nullptr
                 int           num_options, // I - Number of job options
                 cups_option_t *options,    // I - Job options
                 LPKQ_OPTION_T opt,     // IO - Record (defaults filled in)
                 LPKQ_NOTES_T  notes)   // O  - What the job must be told,
                                        //      or nullptr
{
  unsigned   explicit_rows = 0;
  int        status        = KQ_RESOLVE_NOPPD;
  KQ_NOTES_T unused;

  if (!notes)
    notes = &unused;

  memset(notes, 0, sizeof(*notes));

  if (title)
    kqCopyText(opt->job_name, sizeof(opt->job_name), title);

  kqResolveCopies(copies, opt, notes);

  if (ppd)
  {
    kqMarkPPD(ppd, num_options, options);

    for (int i = 0; i < ROW_COUNT; i ++)
    {
      const KQ_PPD_OPT_LIST &row = option_list[i];
      const char *job_value = cupsGetOption(row.ppd_key, num_options, options);
      const char *value     = kqMarkedChoice(ppd, row.ppd_key);
      bool       from_job;

      // A marked choice is the job's own when the job named it; a keyword
      // the PPD lacks takes the job's raw value (names match without case,
      // as libcups matches them; of a name given twice libcups keeps one).
      if (value)
        from_job = job_value && !strcasecmp(job_value, value);
      else
      {
        value    = job_value;
        from_job = true;
      }

      if (!value)
        continue;

      // A setting read under two names (paper type: KQMediaType and
      // MediaType): a PPD default under one leaves what the job named under
      // the other.
      bool named_before = false;

      for (int j = 0; j < i && !from_job && !named_before; j ++)
        named_before = ((explicit_rows >> j) & 1u) && row.mode == MODE_CHOICE &&
                       option_list[j].p_value == row.p_value;

      if (named_before)
        continue;

      // A choice keyword is at most 40 characters, like a raw value taken
      // into a libcups choice record.
      char choice[41];

      kqCopyText(choice, sizeof(choice), value);
      if (kqApplyValue(&row, choice, opt) && from_job)
        explicit_rows |= 1u << i;
    }

    status = KQ_RESOLVE_PPD;
  }

  kqResolveStandard(num_options, options, explicit_rows, opt, notes);

  if (notes->fail)
    return KQ_RESOLVE_FAILED;

  // A held job is found at the printer's panel by its owner's name: unless
  // the job names one (KQUserName), it is the job's user.
  if (opt->job_type != JOB_NORMAL && !((explicit_rows >> ROW_USERNAME) & 1u) &&
      user && *user)
    kqCopyText(opt->user_name, sizeof(opt->user_name), user);

  if (kqCheckHoldKey(opt, notes))
    return KQ_RESOLVE_FAILED;

  return status;
}

//
// 'kqHoldKeyUnquotable()' - Whether an encoded key decodes to bytes that a
// quoted header value cannot carry (a double quote, a control character,
// a zero byte).
//

static bool                             // O - true if the key cannot be sent
kqHoldKeyUnquotable(const KQ_OPTION_T *opt) // I - Record
{
  unsigned char decoded[KQ_HOLDKEY_MAX + 1];
  int           len = 0;

  if (opt->hold_key_plain || !opt->hold_key[0])
    return false;

  return Decode(reinterpret_cast<const unsigned char *>(opt->hold_key), decoded,
                static_cast<size_t>(KQ_HOLDKEY_MAX), &len) &&
         !kqIsQuotable(reinterpret_cast<const char *>(decoded),
                       static_cast<size_t>(len));
}
