//
// Filter core: the default record, option resolution and the PJL header
// builder.
//
// Option resolution (kqResolveOptions) marks an opened PPD's defaults and
// the job's options, maps each marked choice through the tables into a
// KQ_OPTION_T, and then takes the standard job attributes that no PPD
// keyword can carry (job-password, collate, number-up, ...).  It touches
// nothing outside its arguments: what the job must be warned about goes
// into a KQ_NOTES_T.  kqGetPrintOptions is the filters' layer around it: it
// finds the queue's PPD (the file the scheduler names in the PPD variable,
// or else a copy of the default destination's PPD), parses the options
// text and prints the notes.  The header builder turns the record into the
// PJL lines that open the job.
//

#include "kqlinuxprint.h"

#include "codec.h"
#include "kqlog.h"
#include "kqsignal.h"
#include "kqtext.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <strings.h>
#include <unistd.h>

//
// Records...
//

const KQ_OPTION_T printOptionDefault =
{
  .size           = 0,
  .paper          = PAPER_A4,
  .layout         = LOUT_LEFTUP,
  .print_mode     = PM_STANDARD,
  .resolution     = 600,
  .duplex         = DUPLEX_OFF,
  .media_type     = MEDIA_NORMAL,
  .input_slot     = TRAY_AUTO,
  .color_mode     = COLOR_AUTO,
  .copies         = 1,
  .copies_total   = 1,
  .collate        = COLLATE_OFF,
  .job_type       = JOB_NORMAL,
  .staple         = STAPLE_OFF,
  .punch          = PUNCH_OFF,
  .banner         = BANNER_OFF,
  .job_name       = "(unknown)",
  .hold_key       = "",
  .user_name      = "(unknown)",
  .bn_user        = "(unknown)",
  .hold_key_plain = 0,
};

KQ_OPTION_T printOption = printOptionDefault;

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

// The header being built: its buffer, its size and whether text was lost.
struct KQ_PJL_BUF
{
  char   *pjl;
  size_t size;
  size_t len;
  bool   truncated;
};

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

static void        kqAppendPJL(KQ_PJL_BUF *buf, const char *text);
static void        kqAppendLine(KQ_PJL_BUF *buf, const char *command,
                                const char *value);
static void        kqAppendQuoted(KQ_PJL_BUF *buf, const char *command,
                                  const char *value);
static size_t      kqCleanText(char *dst, size_t dstsize, const char *src);
static void        kqFindPPD(KQ_PPD_PATH *path);
static bool        kqHoldKeyUnquotable(const KQ_OPTION_T *opt);
static bool        kqIsTrue(const char *value);
static void        kqResolveCopies(const char *copies, LPKQ_OPTION_T opt,
                                   LPKQ_NOTES_T notes);
static void        kqResolveStandard(const char *user, int num_options,
                                     cups_option_t *options,
                                     unsigned explicit_rows,
                                     LPKQ_OPTION_T opt, LPKQ_NOTES_T notes);

//
// 'kqChoicePJL()' - The PJL value of a table row chosen by a field's value.
//

template <size_t N>
static const char *                     // O - PJL value, "" if out of range
kqChoicePJL(const KQ_PPD_OPT_CHOICE (&table)[N], // I - Choice table
            int                     num)         // I - Field value
{
  return (num >= 0 && static_cast<size_t>(num) < N) ? table[num].pjl : "";
}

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

static KQ_PPD_PTR                       // O - Opened PPD or null
kqOpenPPD(const char *file_name)        // I - PPD path
{
  return KQ_PPD_PTR(file_name[0] ? ppdOpenFile(file_name) : nullptr);
}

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
// 'kqCopyText()' - Copy text, cutting it before a partial UTF-8 character.
//

size_t                                  // O - Bytes copied (without the NUL)
kqCopyText(char       *dst,             // O - Destination
           size_t     dstsize,          // I - Size of dst
           const char *src)             // I - Source text
{
  if (dstsize == 0)
    return 0;

  size_t len = strlen(src);

  if (len >= dstsize)
  {
    // src[cut] is the first byte left out.  When it continues a character
    // (10xxxxxx), the character's lead byte lies at most three bytes back:
    // cut before that lead byte.  Text that is not UTF-8 there (no lead
    // byte within reach) is cut where it is.
    size_t cut  = dstsize - 1;
    size_t back = cut;

    for (int i = 0; i < 3 && back > 0 &&
                    (static_cast<unsigned char>(src[back]) & 0xC0) == 0x80; i ++)
      back --;

    if (back != cut && (static_cast<unsigned char>(src[back]) & 0xC0) == 0xC0)
      len = back;
    else
      len = cut;
  }

  memcpy(dst, src, len);
  dst[len] = '\0';
  return len;
}

//
// 'kqCleanText()' - Copy text without double quotes and control characters.
//

static size_t                           // O - Bytes copied (without the NUL)
kqCleanText(char       *dst,            // O - Destination
            size_t     dstsize,         // I - Size of dst
            const char *src)            // I - Source text
{
  if (dstsize == 0)
    return 0;

  size_t n = 0;

  for (const char *p = src; *p && n < dstsize - 1; p ++)
  {
    unsigned char c = static_cast<unsigned char>(*p);

    if (c == '"' || c < 0x20 || c == 0x7F)
      continue;

    dst[n ++] = *p;
  }
  dst[n] = '\0';
  return n;
}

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
        {
          if (strcmp(row->ppd_options[i].key, value))
            continue;

          opt->*(row->p_value) = row->ppd_options[i].num;
          stored               = true;

          if (!strcmp(row->ppd_key, "KQOutputMode"))
            opt->resolution = strcmp(value, "Quality2") ? 600 : 1200;
        }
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

  if (errno != ERANGE && count >= 1 && count <= INT_MAX)
  {
    opt->copies_total = static_cast<int>(count);
    opt->copies       = count < KQ_COPIES_MAX ? static_cast<int>(count)
                                              : KQ_COPIES_MAX;
    return;
  }

  opt->copies            = 1;
  opt->copies_total      = 1;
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
    const char    *user,                // I - Job's user, or nullptr
    int           num_options,          // I - Number of job options
    cups_option_t *options,             // I - Job options
    unsigned      explicit_rows,        // I - Bits of rows the job named
    LPKQ_OPTION_T opt,                  // IO - Record
    LPKQ_NOTES_T  notes)                // O  - Notes
{
  auto named = [explicit_rows](int row) { return (explicit_rows >> row) & 1u; };
  const char *value;

  // PIN printing: the password itself is the printer's hold key.  A hashed
  // or encrypted password cannot be turned back into it, and one longer
  // than a hold key, or with characters a quoted header value drops, cannot
  // be it; each job fails rather than print a confidential document openly
  // or under a key the user never typed.
  if ((value = cupsGetOption("job-password", num_options, options)) != nullptr)
  {
    const char *encryption = cupsGetOption("job-password-encryption",
                                           num_options, options);

    if (encryption && strcasecmp(encryption, "none"))
    {
      notes->fail = KQ_FAIL_PASSWORD_ENCRYPTED;
      kqCopyText(notes->encryption, sizeof(notes->encryption), encryption);
    }
    else if (!value[0])
      notes->fail = KQ_FAIL_PASSWORD_EMPTY;
    else if (strlen(value) > static_cast<size_t>(KQ_HOLDKEY_MAX))
      notes->fail = KQ_FAIL_PASSWORD_LONG;
    else if (!kqIsQuotable(value, strlen(value)))
      notes->fail = KQ_FAIL_PASSWORD_CHARS;
    else
    {
      if (!named(ROW_JOBTYPE))
        opt->job_type = JOB_SECURITY;

      if (opt->job_type != JOB_SECURITY)
        notes->password_ignored = 1;
      else
      {
        if (!named(ROW_HOLDKEY))
        {
          kqCopyText(opt->hold_key, sizeof(opt->hold_key), value);
          opt->hold_key_plain = 1;
        }

        if (!named(ROW_USERNAME) && user && *user)
          kqCopyText(opt->user_name, sizeof(opt->user_name), user);
      }
    }
  }

  // Collated copies; the scheduler passes "collate" under the name the
  // client used ("collate" or "Collate"), a boolean as "true"/"false".
  if (!named(ROW_COLLATE))
  {
    const char *collate = cupsGetOption("collate", num_options, options);
    const char *handling = cupsGetOption("multiple-document-handling",
                                         num_options, options);

    if ((collate && kqIsTrue(collate)) ||
        (handling && !strcasecmp(handling, "separate-documents-collated-copies")))
      opt->collate = COLLATE_ON;
  }

  // N-up: the printer lays out 2 or 4 pages per sheet itself.
  if ((value = cupsGetOption("number-up", num_options, options)) != nullptr)
  {
    char *end  = nullptr;

    errno = 0;
    long number = strtol(value, &end, 10);

    if (errno || end == value || *end)
      number = 0;

    if (number == 2 || number == 4)
    {
      if (!named(ROW_LAYOUT))
        opt->layout = number == 2 ? LOUT_N2 : LOUT_N4;
    }
    else if (number != 1)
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
// "KQ" keyword the PPD lacks), then a standard attribute that maps to it,
// then the PPD's default; a choice keyword the tables lack leaves the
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

      // A choice keyword is at most 40 characters, like a raw value taken
      // into a libcups choice record.
      char choice[41];

      kqCopyText(choice, sizeof(choice), value);
      if (kqApplyValue(&row, choice, opt) && from_job)
        explicit_rows |= 1u << i;
    }

    status = KQ_RESOLVE_PPD;
  }

  kqResolveStandard(user, num_options, options, explicit_rows, opt, notes);

  if (notes->fail)
    return KQ_RESOLVE_FAILED;

  if (opt->job_type == JOB_SECURITY)
  {
    char key[KQ_TEXT_MAX];

    // A key that decodes to bytes a quoted header value drops would reach
    // the printer as another key than the one the user chose.
    if (kqHoldKeyUnquotable(opt))
    {
      notes->fail = KQ_FAIL_HOLDKEY_CHARS;
      return KQ_RESOLVE_FAILED;
    }

    if (!opt->hold_key[0] || !kqHoldKeyText(opt, key, sizeof(key)) || !key[0])
      notes->no_hold_key = 1;
  }

  return status;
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

  if (notes->fail == KQ_FAIL_PASSWORD_ENCRYPTED)
    kqLogError("job-password-encryption \"%s\" cannot be turned back into "
               "the printer's hold key; the job is not printed.",
               notes->encryption);
  else if (notes->fail == KQ_FAIL_PASSWORD_LONG)
    kqLogError("job-password is longer than %d characters, the longest "
               "hold key; the job is not printed.", KQ_HOLDKEY_MAX);
  else if (notes->fail == KQ_FAIL_PASSWORD_CHARS)
    kqLogError("job-password holds a double quote or a control character, "
               "which the printer's hold key cannot carry; the job is not "
               "printed.");
  else if (notes->fail == KQ_FAIL_PASSWORD_EMPTY)
    kqLogError("job-password is empty, and a secure job needs the PIN that "
               "releases it at the printer; the job is not printed.");
  else if (notes->fail == KQ_FAIL_HOLDKEY_CHARS)
    kqLogError("KQHoldKey decodes to a key with a double quote or a control "
               "character, which the printer's hold key cannot carry; the "
               "job is not printed.");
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

//
// 'kqHoldKeyText()' - The key text the header writes for a secure job.
//
// An encoded key that decodes gives its bytes up to the first zero byte;
// one that does not is written as decoding left it (the escape characters
// read before it failed are shown as their digits).  A plain key (a job
// password) is taken as it is.
//

int                                     // O - 1 decoded or plain, 0 not
kqHoldKeyText(const KQ_OPTION_T *opt,   // I - Record
              char              *text,  // O - Key text
              size_t            textsize) // I - Size of text
{
  char key[KQ_TEXT_MAX];
  char raw[KQ_TEXT_MAX];
  int  decoded = 1;

  memcpy(key, opt->hold_key, sizeof(key) - 1);
  key[sizeof(key) - 1] = '\0';

  if (opt->hold_key_plain)
    kqCopyText(raw, sizeof(raw), key);
  else
  {
    const unsigned char *enc = reinterpret_cast<const unsigned char *>(key);
    unsigned char       decode_buff[KQ_HOLDKEY_MAX + 1];
    int                 decode_len = 0;
    size_t              used       = 0;

    if (Decode(enc, decode_buff, KQ_HOLDKEY_MAX, &decode_len, &used))
    {
      decode_buff[decode_len] = '\0';
      kqCopyText(raw, sizeof(raw), reinterpret_cast<char *>(decode_buff));
    }
    else
    {
      kqUnescapeKey(enc, used, raw, sizeof(raw));
      decoded = 0;
    }
  }

  kqCleanText(text, textsize, raw);
  return decoded;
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

//
// 'kqAppendPJL()' - Append text to the header, noting what does not fit.
//

static void
kqAppendPJL(KQ_PJL_BUF *buf,            // IO - Header
            const char *text)           // I  - Text to append
{
  size_t n = strlen(text);

  if (n > buf->size - 1 - buf->len)
  {
    n              = buf->size - 1 - buf->len;
    buf->truncated = true;
  }

  memcpy(buf->pjl + buf->len, text, n);
  buf->len += n;
  buf->pjl[buf->len] = '\0';
}

//
// 'kqAppendLine()' - Append a command and its table value as one line.
//

static void
kqAppendLine(KQ_PJL_BUF *buf,           // IO - Header
             const char *command,       // I  - PJL command text
             const char *value)         // I  - Value with its line end
{
  char str[64];

  if (snprintf(str, sizeof(str), "%s%s", command, value) >=
      static_cast<int>(sizeof(str)))
    buf->truncated = true;

  kqAppendPJL(buf, str);
}

//
// 'kqAppendQuoted()' - Append a command with a quoted text value.
//
// Double quotes and control characters are dropped so the value can neither
// end its string nor its line early; a value too long for the 64-byte line
// is cut before a partial UTF-8 character.
//

static void
kqAppendQuoted(KQ_PJL_BUF *buf,         // IO - Header
               const char *command,     // I  - PJL command text
               const char *value)       // I  - Value text
{
  char clean[256];
  char str[64];

  kqCleanText(clean, sizeof(clean), value);

  // Room for the value: the line less the command, two quotes, line feed, NUL.
  char   fitted[64];
  size_t room = sizeof(str) - strlen(command) - 3;

  kqCopyText(fitted, room < sizeof(fitted) ? room : sizeof(fitted), clean);

  if (snprintf(str, sizeof(str), "%s\"%s\"\n", command, fitted) <
      static_cast<int>(sizeof(str)))
    kqAppendPJL(buf, str);
  else
    buf->truncated = true;
}

//
// 'kqMakePJL()' - Adjust the record and build the PJL job header.
//

int                                     // O  - 0, or -1 if it does not fit
kqMakePJL(char          *pjl,           // O  - Header buffer
          size_t        pjlsize,        // I  - Size of pjl
          LPKQ_OPTION_T opt)            // IO - Record (adjusted in place)
{
  char       str[64];
  KQ_PJL_BUF buf = { pjl, pjlsize, 0, false };

  // Sample jobs are always collated; N-up prints on A4; a booklet is folded
  // along the long edge of plain paper of its own size (A4 or automatic).
  if (opt->job_type == JOB_SAMPLE)
    opt->collate = COLLATE_ON;

  if (opt->layout == LOUT_N2 || opt->layout == LOUT_N4)
    opt->paper = PAPER_A4;
  else if (opt->layout == LOUT_BOOKLET)
  {
    opt->duplex     = DUPLEX_ON_LONG;
    opt->media_type = MEDIA_NORMAL;
    if (opt->paper != PAPER_A4)
      opt->paper = PAPER_AUTO;
  }

  if (pjlsize == 0)
    return -1;

  pjl[0] = '\0';
  kqAppendPJL(&buf, PJLHeader);
  kqAppendPJL(&buf, PJLCommentBegin);
  kqAppendPJL(&buf, PJLCommentVersion);
  kqAppendLine(&buf, PJLSetRenderMode,
               kqChoicePJL(color_mode_list, opt->color_mode));
  kqAppendPJL(&buf, PJLSetJobAttribute);
  kqAppendLine(&buf, PJLAttributeDipq,
               kqChoicePJL(print_mode_list, opt->print_mode));
  kqAppendLine(&buf, PJLSetPaperSize,
               kqChoicePJL(paper_size_list, opt->paper));
  kqAppendLine(&buf, PJLSetCollate, kqChoicePJL(collate_list, opt->collate));

  snprintf(str, sizeof(str), "%s%d\n",
           opt->collate != COLLATE_OFF ? PJLSetQty : PJLSetCopies, opt->copies);
  kqAppendPJL(&buf, str);

  kqAppendPJL(&buf, PJLSetJobAttribute);
  kqAppendPJL(&buf, PJLAttributeFstp);
  kqAppendPJL(&buf, PJLSetJobAttribute);
  kqAppendPJL(&buf, PJLAttributeLstp);
  kqAppendPJL(&buf, PJLSetJobAttribute);
  kqAppendLine(&buf, PJLAttributeLout, kqChoicePJL(layout_list, opt->layout));

  if (opt->layout == LOUT_LEFTUP || opt->layout == LOUT_CENTER)
  {
    kqAppendPJL(&buf, PJLSetJobAttribute);
    kqAppendPJL(&buf, PJLAttributeZoom);
  }

  kqAppendLine(&buf, PJLSetDuplex, kqChoicePJL(duplex_list, opt->duplex));
  if (opt->duplex != DUPLEX_OFF)
    kqAppendLine(&buf, PJLSetBinding, kqChoicePJL(binding_list, opt->duplex));

  if (opt->job_type != JOB_NORMAL)
    kqAppendLine(&buf, PJLSetHold, kqChoicePJL(job_type_list, opt->job_type));

  if (opt->job_type == JOB_SECURITY)
  {
    kqAppendPJL(&buf, PJLSetHoldType);

    if (opt->hold_key[0])
    {
      char key[256];

      kqHoldKeyText(opt, key, sizeof(key));
      kqAppendQuoted(&buf, PJLSetHoldKey, key);
    }
  }

  if (opt->job_type != JOB_NORMAL)
  {
    kqAppendQuoted(&buf, PJLSetUserName, opt->user_name);
    kqAppendQuoted(&buf, PJLSetJobName, opt->job_name);
  }

  kqAppendPJL(&buf, PJLSetJobAttribute);
  kqAppendPJL(&buf, PJLAttributeAnnt);

  if (opt->input_slot != TRAY_AUTO)
  {
    kqAppendPJL(&buf, PJLSetAutoSelectOff);
    kqAppendLine(&buf, PJLSetMediaSource,
                 kqChoicePJL(input_slot_list, opt->input_slot));
  }
  else
    kqAppendPJL(&buf, PJLSetAutoSelectOn);

  if (opt->media_type == MEDIA_NORMAL)
    kqAppendLine(&buf, PJLSetMediaType, media_type_list[MEDIA_NORMAL].pjl);

  if (opt->staple != STAPLE_OFF || opt->punch != PUNCH_OFF)
  {
    kqAppendPJL(&buf, PJLSetOutBin100);
    kqAppendPJL(&buf, PJLSetFinishOn);
    if (opt->staple != STAPLE_OFF)
      kqAppendLine(&buf, PJLSetStaple, kqChoicePJL(staple_list, opt->staple));
    if (opt->punch == PUNCH_ON)
    {
      kqAppendPJL(&buf, PJLSetPunch);
      kqAppendPJL(&buf, PJLSetJobAttribute);
      kqAppendPJL(&buf, PJLAttributePunch);
    }
  }
  else
    kqAppendPJL(&buf, PJLSetOutMain);

  kqAppendPJL(&buf, PJLSetJobAttribute);
  snprintf(str, sizeof(str), "%s%u\"\n", PJLAttributeFsize,
           static_cast<unsigned>(opt->size));
  kqAppendPJL(&buf, str);

  kqAppendPJL(&buf, PJLSetTimeOut);
  kqAppendPJL(&buf, PJLEnterLanguage);

  // A header cut short would end inside a command and never switch to PDF:
  // hand back nothing rather than a part of it.
  if (buf.truncated)
  {
    pjl[0] = '\0';
    return -1;
  }

  return 0;
}
