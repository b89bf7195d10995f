//
// Filter core: choice tables, option resolution and the PJL header builder.
//
// Option resolution reads the queue's PPD (the file the scheduler names in
// the PPD environment variable, or else a copy of the default destination's
// PPD), marks its defaults and the job's options, and maps each marked
// choice through the tables into a KQ_OPTION_T.  The header builder turns
// that record into the PJL lines that open the job.
//

#include "kqlinuxprint.h"

#include "codec.h"

#include <cups/cups.h>
#include <cups/ppd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unistd.h>

//
// Choice tables: enumeration value, PPD choice keyword, PJL value...
//

const KQ_PPD_OPT_CHOICE paper_size_list[9] =
{
  { PAPER_AUTO,   "Auto",   "AUTO\n" },
  { PAPER_A4,     "A4",     "A4\n" },
  { PAPER_A3,     "A3",     "A3\n" },
  { PAPER_A5,     "A5",     "A5\n" },
  { PAPER_B4,     "B4",     "JISB4\n" },
  { PAPER_B5,     "B5",     "JISB5\n" },
  { PAPER_LETTER, "Letter", "LETTER\n" },
  { PAPER_LEGAL,  "Legal",  "LEGAL\n" },
  { PAPER_LEDGER, "Ledger", "LEDGER\n" },
};

// Values of the "@LOUT" attribute.
const KQ_PPD_OPT_CHOICE layout_list[6] =
{
  { LOUT_AUTO,    "Auto",    "AUTOSCALING\"\n" },
  { LOUT_LEFTUP,  "TopLeft", "NOSCALING\"\n" },
  { LOUT_CENTER,  "Center",  "CENTER\"\n" },
  { LOUT_BOOKLET, "Booklet", "BOOKLET\"\n" },
  { LOUT_N2,      "2up",     "N2\"\n" },
  { LOUT_N4,      "4up",     "N4\"\n" },
};

// Values of the "@DIPQ" attribute.
const KQ_PPD_OPT_CHOICE print_mode_list[3] =
{
  { PM_STANDARD, "Standard", "STANDARD\"\n" },
  { PM_QUALITY2, "Quality2", "QUALITY2\"\n" },
  { PM_SPEED,    "Speed",    "SPEED\"\n" },
};

const KQ_PPD_OPT_CHOICE duplex_list[3] =
{
  { DUPLEX_OFF,      "None",           "OFF\n" },
  { DUPLEX_ON_SHORT, "DuplexTumble",   "ON\n" },
  { DUPLEX_ON_LONG,  "DuplexNoTumble", "ON\n" },
};

// Indexed by the duplex value; never looked up by key.
const KQ_PPD_OPT_CHOICE binding_list[3] =
{
  { BINDING_OFF,   "", "" },
  { BINDING_SHORT, "", "SHORTEDGE\n" },
  { BINDING_LONG,  "", "LONGEDGE\n" },
};

const KQ_PPD_OPT_CHOICE media_type_list[2] =
{
  { MEDIA_NORMAL,  "Plain",   "NORMAL\n" },
  { MEDIA_PRINTER, "Printer", "" },
};

const KQ_PPD_OPT_CHOICE input_slot_list[6] =
{
  { TRAY_AUTO, "Auto",  "" },
  { TRAY_1,    "Tray1", "TRAY1\n" },
  { TRAY_2,    "Tray2", "TRAY2\n" },
  { TRAY_3,    "Tray3", "TRAY3\n" },
  { TRAY_4,    "Tray4", "TRAY4\n" },
  { TRAY_5,    "Tray5", "TRAY5\n" },
};

const KQ_PPD_OPT_CHOICE color_mode_list[2] =
{
  { COLOR_AUTO, "Auto",  "AUTOCOLOR\n" },
  { COLOR_GRAY, "Black", "GRAYSCALE\n" },
};

const KQ_PPD_OPT_CHOICE collate_list[2] =
{
  { COLLATE_OFF, "False", "OFF\n" },
  { COLLATE_ON,  "True",  "COLLATENORMAL\n" },
};

const KQ_PPD_OPT_CHOICE job_type_list[3] =
{
  { JOB_NORMAL,   "Normal", "" },
  { JOB_SECURITY, "Secure", "STORE\n" },
  { JOB_SAMPLE,   "Sample", "PROOF\n" },
};

const KQ_PPD_OPT_CHOICE staple_list[4] =
{
  { STAPLE_OFF,      "None",            "" },
  { STAPLE_TOPLEFT,  "UpperLeftSingle", "TOPLEFT\n" },
  { STAPLE_LEFTDUAL, "LeftDouble",      "LEFTDUAL\n" },
  { STAPLE_TOPDUAL,  "TopDouble",       "TOPDUAL\n" },
};

// Only the keys are used: the header writes fixed punch lines.
const KQ_PPD_OPT_CHOICE punch_list[2] =
{
  { PUNCH_OFF, "Off", "" },
  { PUNCH_ON,  "On",  "" },
};

const KQ_PPD_OPT_CHOICE banner_list[2] =
{
  { BANNER_OFF, "False", "" },
  { BANNER_ON,  "True",  "" },
};

//
// Options in the order they are resolved: PPD keyword, mode, table, field.
//

const KQ_PPD_OPT_LIST option_list[13] =
{
  { "PageSize",     MODE_CHOICE, paper_size_list, 9, &KQ_OPTION_T::paper,      nullptr },
  { "KQLayout",     MODE_CHOICE, layout_list,     6, &KQ_OPTION_T::layout,     nullptr },
  { "KQOutputMode", MODE_CHOICE, print_mode_list, 3, &KQ_OPTION_T::print_mode, nullptr },
  { "Duplex",       MODE_CHOICE, duplex_list,     3, &KQ_OPTION_T::duplex,     nullptr },
  { "KQMediaType",  MODE_CHOICE, media_type_list, 2, &KQ_OPTION_T::media_type, nullptr },
  { "InputSlot",    MODE_CHOICE, input_slot_list, 6, &KQ_OPTION_T::input_slot, nullptr },
  { "KQColorMode",  MODE_CHOICE, color_mode_list, 2, &KQ_OPTION_T::color_mode, nullptr },
  { "KQCollate",    MODE_CHOICE, collate_list,    2, &KQ_OPTION_T::collate,    nullptr },
  { "KQStaple",     MODE_CHOICE, staple_list,     4, &KQ_OPTION_T::staple,     nullptr },
  { "KQPunch",      MODE_CHOICE, punch_list,      2, &KQ_OPTION_T::punch,      nullptr },
  { "KQJobType",    MODE_CHOICE, job_type_list,   3, &KQ_OPTION_T::job_type,   nullptr },
  { "KQHoldKey",    MODE_STRING, nullptr,         0, nullptr, &KQ_OPTION_T::hold_key },
  { "KQUserName",   MODE_STRING, nullptr,         0, nullptr, &KQ_OPTION_T::user_name },
};

//
// Records...
//

const KQ_OPTION_T printOptionDefault =
{
  0,                                    // size
  PAPER_A4,                             // paper
  LOUT_LEFTUP,                          // layout
  PM_STANDARD,                          // print_mode
  600,                                  // resolution
  DUPLEX_OFF,                           // duplex
  MEDIA_NORMAL,                         // media_type
  TRAY_AUTO,                            // input_slot
  COLOR_AUTO,                           // color_mode
  1,                                    // copies
  COLLATE_OFF,                          // collate
  JOB_NORMAL,                           // job_type
  STAPLE_OFF,                           // staple
  PUNCH_OFF,                            // punch
  BANNER_OFF,                           // banner
  "(unknown)",                          // job_name
  "",                                   // hold_key
  "(unknown)",                          // user_name
  "(unknown)",                          // bn_user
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

  ~KQ_PPD_PATH() { if (is_copy && file_name[0]) unlink(file_name); }
};

//
// Local functions...
//

static void        kqApplyValue(const KQ_PPD_OPT_LIST *row, const char *value,
                                LPKQ_OPTION_T opt);
static void        kqAppendPJL(char *pjl, size_t *len, const char *text);
static void        kqAppendLine(char *pjl, size_t *len, const char *command,
                                const char *value);
static void        kqAppendQuoted(char *pjl, size_t *len, const char *command,
                                  const char *value);
static const char *kqChoicePJL(const KQ_PPD_OPT_CHOICE *table, int count,
                               int num);
static void        kqFindPPD(KQ_PPD_PATH *path);
static const char *kqJobOption(const KQ_JOB_OPTIONS *job, const char *name);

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
// 'kqOpenMarkedPPD()' - Open a PPD and mark its defaults, then the job's.
//

static KQ_PPD_PTR                       // O - Opened PPD or null
kqOpenMarkedPPD(const char           *file_name, // I - PPD path
                const KQ_JOB_OPTIONS *job)       // I - Job options
{
  KQ_PPD_PTR p_ppd(ppdOpenFile(file_name));

  if (p_ppd)
  {
    ppdMarkDefaults(p_ppd.get());
    cupsMarkOptions(p_ppd.get(), job->num_options, job->p_options);
  }

  return p_ppd;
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
    len = dstsize - 1;

    // A byte of the form 10xxxxxx continues a character begun before it:
    // step back to that character's lead byte and drop the whole character.
    while (len > 0 && (static_cast<unsigned char>(src[len]) & 0xC0) == 0x80)
      len --;
  }

  memcpy(dst, src, len);
  dst[len] = '\0';
  return len;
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

  const char *copy = kqFetchDefaultPPD();

  if (copy && *copy)
  {
    kqCopyText(path->file_name, sizeof(path->file_name), copy);
    path->is_copy = true;
  }
}

//
// 'kqJobOption()' - First job option whose name matches exactly, or null.
//

static const char *                     // O - Option value
kqJobOption(const KQ_JOB_OPTIONS *job,  // I - Job options
            const char           *name) // I - Option name (case-sensitive)
{
  for (int i = 0; i < job->num_options; i ++)
    if (!strcmp(job->p_options[i].name, name))
      return job->p_options[i].value;

  return nullptr;
}

//
// 'kqApplyValue()' - Store one option value in the record by the row's mode.
//

static void
kqApplyValue(const KQ_PPD_OPT_LIST *row,  // I - option_list row
             const char            *value,// I - Choice keyword or raw value
             LPKQ_OPTION_T         opt)   // O - Record
{
  switch (row->mode)
  {
    case MODE_CHOICE :
        for (int i = 0; i < row->num_options; i ++)
        {
          if (strcmp(row->ppd_options[i].key, value))
            continue;

          opt->*(row->p_value) = row->ppd_options[i].num;

          if (!strcmp(row->ppd_key, "KQOutputMode"))
            opt->resolution = strcmp(value, "Quality2") ? 600 : 1200;
        }
        break;

    case MODE_NUMBER :
        opt->*(row->p_value) = static_cast<int>(strtol(value, nullptr, 10));
        break;

    case MODE_STRING :
        kqCopyText(opt->*(row->p_string), KQ_TEXT_MAX, value);
        break;

    default :
        break;
  }
}

//
// 'kqGetPrintOptions()' - Fill the record from the PPD and the command line.
//
// Precedence for a PPD option: the job's value if the PPD offers it, else
// the PPD's default; a keyword the PPD does not define takes the job's raw
// value.  Nothing here fails: missing data leaves the defaults.
//

int                                     // O - Always 0
kqGetPrintOptions(int           argc,   // I - Argument count
                  char          *argv[],// I - Filter command line
                  LPKQ_OPTION_T opt)    // O - Record to fill
{
  if (argc < 6)
    return 0;

  KQ_PPD_PATH    path;
  KQ_JOB_OPTIONS job;

  kqFindPPD(&path);

  kqCopyText(opt->job_name, sizeof(opt->job_name), argv[3]);

  job.num_options = cupsParseOptions(argv[5], 0, &job.p_options);

  // Like atoi(): leading blanks and a sign are allowed, junk counts as 0.
  int copies = static_cast<int>(strtol(argv[4], nullptr, 10));
  opt->copies = (copies >= 1 && copies <= 999) ? copies : 1;

  if (!path.file_name[0])
    return 0;

  KQ_PPD_PTR p_ppd = kqOpenMarkedPPD(path.file_name, &job);

  if (!p_ppd)
    return 0;

  for (const KQ_PPD_OPT_LIST &row : option_list)
  {
    // A marked choice keyword is at most 40 characters, like a raw value
    // taken into a choice record.
    char       choice[41];
    const char *value = kqMarkedChoice(p_ppd.get(), row.ppd_key);

    if (!value)
      value = kqJobOption(&job, row.ppd_key);

    if (!value)
      continue;

    kqCopyText(choice, sizeof(choice), value);
    kqApplyValue(&row, choice, opt);
  }

  return 0;
}

//
// 'kqChoicePJL()' - The PJL value of a table row chosen by a field's value.
//

static const char *                     // O - PJL value, "" if out of range
kqChoicePJL(const KQ_PPD_OPT_CHOICE *table, // I - Choice table
            int                     count,  // I - Rows in table
            int                     num)    // I - Field value
{
  return (num >= 0 && num < count) ? table[num].pjl : "";
}

//
// 'kqAppendPJL()' - Append text to the header, never past its buffer.
//

static void
kqAppendPJL(char       *pjl,            // IO - Header buffer (KQ_PJL_MAX)
            size_t     *len,            // IO - Current length
            const char *text)           // I  - Text to append
{
  size_t n = strlen(text);

  if (n > KQ_PJL_MAX - 1 - *len)
    n = KQ_PJL_MAX - 1 - *len;

  memcpy(pjl + *len, text, n);
  *len += n;
  pjl[*len] = '\0';
}

//
// 'kqAppendLine()' - Append a command and its table value as one line.
//

static void
kqAppendLine(char       *pjl,           // IO - Header buffer
             size_t     *len,           // IO - Current length
             const char *command,       // I  - PJL command text
             const char *value)         // I  - Value with its line end
{
  char str[64];

  snprintf(str, sizeof(str), "%s%s", command, value);
  kqAppendPJL(pjl, len, str);
}

//
// 'kqAppendQuoted()' - Append a command with a quoted text value.
//
// Double quotes and control characters are dropped so the value can neither
// end its string nor its line early; a value too long for the 64-byte line
// is cut before a partial UTF-8 character.
//

static void
kqAppendQuoted(char       *pjl,         // IO - Header buffer
               size_t     *len,         // IO - Current length
               const char *command,     // I  - PJL command text
               const char *value)       // I  - Value text
{
  char   clean[256];
  char   str[64];
  size_t n = 0;

  for (const char *p = value; *p && n < sizeof(clean) - 1; p ++)
  {
    unsigned char c = static_cast<unsigned char>(*p);

    if (c == '"' || c < 0x20 || c == 0x7F)
      continue;

    clean[n ++] = *p;
  }
  clean[n] = '\0';

  // Room for the value: the line less the command, two quotes, line feed, NUL.
  char   fitted[64];
  size_t room = sizeof(str) - strlen(command) - 3;

  kqCopyText(fitted, room < sizeof(fitted) ? room : sizeof(fitted), clean);

  if (snprintf(str, sizeof(str), "%s\"%s\"\n", command, fitted) <
      static_cast<int>(sizeof(str)))
    kqAppendPJL(pjl, len, str);
}

//
// 'kqMakePJL()' - Adjust the record and build the PJL job header.
//

int                                     // O  - Always 0
kqMakePJL(char          *pjl,           // O  - Header buffer (KQ_PJL_MAX)
          LPKQ_OPTION_T opt)            // IO - Record (adjusted in place)
{
  char          str[64];
  unsigned char decode_buff[256];
  int           decode_len = 0;
  size_t        len        = 0;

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

  pjl[0] = '\0';
  kqAppendPJL(pjl, &len, PJLHeader);
  kqAppendPJL(pjl, &len, PJLCommentBegin);
  kqAppendPJL(pjl, &len, PJLCommentVersion);
  kqAppendLine(pjl, &len, PJLSetRenderMode,
               kqChoicePJL(color_mode_list, 2, opt->color_mode));
  kqAppendPJL(pjl, &len, PJLSetJobAttribute);
  kqAppendLine(pjl, &len, PJLAttributeDipq,
               kqChoicePJL(print_mode_list, 3, opt->print_mode));
  kqAppendLine(pjl, &len, PJLSetPaperSize,
               kqChoicePJL(paper_size_list, 9, opt->paper));
  kqAppendLine(pjl, &len, PJLSetCollate,
               kqChoicePJL(collate_list, 2, opt->collate));

  snprintf(str, sizeof(str), "%s%d\n",
           opt->collate != COLLATE_OFF ? PJLSetQty : PJLSetCopies, opt->copies);
  kqAppendPJL(pjl, &len, str);

  kqAppendPJL(pjl, &len, PJLSetJobAttribute);
  kqAppendPJL(pjl, &len, PJLAttributeFstp);
  kqAppendPJL(pjl, &len, PJLSetJobAttribute);
  kqAppendPJL(pjl, &len, PJLAttributeLstp);
  kqAppendPJL(pjl, &len, PJLSetJobAttribute);
  kqAppendLine(pjl, &len, PJLAttributeLout,
               kqChoicePJL(layout_list, 6, opt->layout));

  if (opt->layout == LOUT_LEFTUP || opt->layout == LOUT_CENTER)
  {
    kqAppendPJL(pjl, &len, PJLSetJobAttribute);
    kqAppendPJL(pjl, &len, PJLAttributeZoom);
  }

  kqAppendLine(pjl, &len, PJLSetDuplex,
               kqChoicePJL(duplex_list, 3, opt->duplex));
  if (opt->duplex != DUPLEX_OFF)
    kqAppendLine(pjl, &len, PJLSetBinding,
                 kqChoicePJL(binding_list, 3, opt->duplex));

  if (opt->job_type != JOB_NORMAL)
    kqAppendLine(pjl, &len, PJLSetHold,
                 kqChoicePJL(job_type_list, 3, opt->job_type));

  if (opt->job_type == JOB_SECURITY)
  {
    kqAppendPJL(pjl, &len, PJLSetHoldType);

    if (opt->hold_key[0])
    {
      unsigned char *enc = reinterpret_cast<unsigned char *>(opt->hold_key);

      if (Decode(enc, decode_buff, &decode_len))
        decode_buff[decode_len] = '\0';
      else
        kqCopyText(reinterpret_cast<char *>(decode_buff), sizeof(decode_buff),
                   opt->hold_key);

      kqAppendQuoted(pjl, &len, PJLSetHoldKey,
                     reinterpret_cast<const char *>(decode_buff));
    }
  }

  if (opt->job_type != JOB_NORMAL)
  {
    kqAppendQuoted(pjl, &len, PJLSetUserName, opt->user_name);
    kqAppendQuoted(pjl, &len, PJLSetJobName, opt->job_name);
  }

  kqAppendPJL(pjl, &len, PJLSetJobAttribute);
  kqAppendPJL(pjl, &len, PJLAttributeAnnt);

  if (opt->input_slot != TRAY_AUTO)
  {
    kqAppendPJL(pjl, &len, PJLSetAutoSelectOff);
    kqAppendLine(pjl, &len, PJLSetMediaSource,
                 kqChoicePJL(input_slot_list, 6, opt->input_slot));
  }
  else
    kqAppendPJL(pjl, &len, PJLSetAutoSelectOn);

  if (opt->media_type == MEDIA_NORMAL)
    kqAppendLine(pjl, &len, PJLSetMediaType, media_type_list[MEDIA_NORMAL].pjl);

  if (opt->staple != STAPLE_OFF || opt->punch != PUNCH_OFF)
  {
    kqAppendPJL(pjl, &len, PJLSetOutBin100);
    kqAppendPJL(pjl, &len, PJLSetFinishOn);
    if (opt->staple != STAPLE_OFF)
      kqAppendLine(pjl, &len, PJLSetStaple,
                   kqChoicePJL(staple_list, 4, opt->staple));
    if (opt->punch == PUNCH_ON)
    {
      kqAppendPJL(pjl, &len, PJLSetPunch);
      kqAppendPJL(pjl, &len, PJLSetJobAttribute);
      kqAppendPJL(pjl, &len, PJLAttributePunch);
    }
  }
  else
    kqAppendPJL(pjl, &len, PJLSetOutMain);

  kqAppendPJL(pjl, &len, PJLSetJobAttribute);
  snprintf(str, sizeof(str), "%s%u\"\n", PJLAttributeFsize,
           static_cast<unsigned>(opt->size));
  kqAppendPJL(pjl, &len, str);

  kqAppendPJL(pjl, &len, PJLSetTimeOut);
  kqAppendPJL(pjl, &len, PJLEnterLanguage);

  return 0;
}
