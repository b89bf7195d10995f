//
// Filter core of the PJL filters: the job option record and its choice
// tables, the resolution of a job's options from the PPD and the command
// line, and the PJL job header builder.
//
// The choice tables link the PPD choice keywords to the printer's PJL
// values; every enumeration value equals its row's index, so the header
// builder reads a table by a field's value and option resolution scans it
// by keyword.  All tables are constant and sized by their rows; the record
// is plain data.
//
// Option resolution is a pure function of an opened PPD and parsed job
// options (kqResolveOptions); for each setting a job's own option wins over
// a standard job attribute that maps to it, and that over the PPD default.
// Whatever the job must be warned about, or fails on, is handed back in a
// KQ_NOTES_T for the caller to print.
//

#ifndef KQLINUXPRINT_H
#define KQLINUXPRINT_H

#include <cups/cups.h>
#include <cups/ppd.h>

#include <cstddef>
#include <cstdint>
#include <iterator>

//
// Choice enumerations (values equal the row index in their table)...
//

enum { PAPER_AUTO, PAPER_A4, PAPER_A3, PAPER_A5, PAPER_B4, PAPER_B5,
       PAPER_LETTER, PAPER_LEGAL, PAPER_LEDGER };
enum { LOUT_AUTO, LOUT_LEFTUP, LOUT_CENTER, LOUT_BOOKLET, LOUT_N2, LOUT_N4 };
enum { PM_STANDARD, PM_QUALITY2, PM_SPEED };
enum { DUPLEX_OFF, DUPLEX_ON_SHORT, DUPLEX_ON_LONG };
enum { BINDING_OFF, BINDING_SHORT, BINDING_LONG };
enum { MEDIA_NORMAL, MEDIA_PRINTER };
enum { TRAY_AUTO, TRAY_1, TRAY_2, TRAY_3, TRAY_4, TRAY_5 };
enum { COLOR_AUTO, COLOR_GRAY };
enum { COLLATE_OFF, COLLATE_ON };
enum { JOB_NORMAL, JOB_SECURITY, JOB_SAMPLE };
enum { STAPLE_OFF, STAPLE_TOPLEFT, STAPLE_LEFTDUAL, STAPLE_TOPDUAL };
enum { PUNCH_OFF, PUNCH_ON };
enum { BANNER_OFF, BANNER_ON };

// How an option_list row interprets its value.
enum { MODE_CHOICE = 1, MODE_NUMBER = 2, MODE_STRING = 3 };

// Size of every text field of the record, and of the header buffer.
constexpr size_t KQ_TEXT_MAX = 128;
constexpr size_t KQ_PJL_MAX  = 1025;

// Most copies the printer makes of one job; a job asking for more is sent
// as several jobs of at most this many copies each (see copies_total).
constexpr int KQ_COPIES_MAX = 999;

//
// 'KQ_OPTION_T' - Everything the PJL header says about one job.
//

typedef struct KQ_OPTION_S
{
  uint32_t size;                        // byte length of the PDF
  int      paper;                       // PAPER_*
  int      layout;                      // LOUT_*
  int      print_mode;                  // PM_*
  int      resolution;                  // converter resolution, 600 or 1200 dpi
  int      duplex;                      // DUPLEX_*
  int      media_type;                  // MEDIA_*
  int      input_slot;                  // TRAY_*
  int      color_mode;                  // COLOR_*
  int      copies;                      // 1..999: copies of one PJL job
  int      copies_total;                // copies asked, 1..INT_MAX: sent as
                                        // PJL jobs of at most KQ_COPIES_MAX
  int      collate;                     // COLLATE_*
  int      job_type;                    // JOB_*
  int      staple;                      // STAPLE_*
  int      punch;                       // PUNCH_*
  int      banner;                      // BANNER_* (not sent)
  char     job_name[KQ_TEXT_MAX];       // job title
  char     hold_key[KQ_TEXT_MAX];       // encoded key of a secure job
  char     user_name[KQ_TEXT_MAX];      // user shown on the printer
  char     bn_user[KQ_TEXT_MAX];        // banner user (not sent)
  int      hold_key_plain;              // 1: hold_key is the key itself (a
                                        // job password), not text to decode
} KQ_OPTION_T, *LPKQ_OPTION_T;

//
// 'KQ_PPD_OPT_CHOICE' - One row of a choice table.
//

typedef struct KQ_PPD_OPT_CHOICE_S
{
  int        num;                       // enumeration value (= row index)
  const char *key;                      // PPD choice keyword, case-sensitive
  const char *pjl;                      // PJL value with its line end, or ""
} KQ_PPD_OPT_CHOICE, *LPKQ_PPD_OPT_CHOICE;

//
// 'KQ_PPD_OPT_LIST' - One option: its PPD keyword, mode, table and field.
//

typedef struct KQ_PPD_OPT_LIST_S
{
  const char              *ppd_key;     // PPD main keyword and job option name
  int                     mode;         // MODE_*
  const KQ_PPD_OPT_CHOICE *ppd_options; // choice table (MODE_CHOICE only)
  int                     num_options;  // rows in ppd_options
  int  KQ_OPTION_T::*     p_value;      // int field (MODE_CHOICE, MODE_NUMBER)
  char (KQ_OPTION_T::*    p_string)[KQ_TEXT_MAX]; // text field (MODE_STRING)
} KQ_PPD_OPT_LIST, *LPKQ_PPD_OPT_LIST;

//
// Choice tables: enumeration value, PPD choice keyword, PJL value.  Each
// table is sized by its rows; the checks after the tables make sure every
// row's number is its index and every enumerator has its row.
//

inline constexpr KQ_PPD_OPT_CHOICE paper_size_list[] =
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
inline constexpr KQ_PPD_OPT_CHOICE layout_list[] =
{
  { LOUT_AUTO,    "Auto",    "AUTOSCALING\"\n" },
  { LOUT_LEFTUP,  "TopLeft", "NOSCALING\"\n" },
  { LOUT_CENTER,  "Center",  "CENTER\"\n" },
  { LOUT_BOOKLET, "Booklet", "BOOKLET\"\n" },
  { LOUT_N2,      "2up",     "N2\"\n" },
  { LOUT_N4,      "4up",     "N4\"\n" },
};

// Values of the "@DIPQ" attribute.
inline constexpr KQ_PPD_OPT_CHOICE print_mode_list[] =
{
  { PM_STANDARD, "Standard", "STANDARD\"\n" },
  { PM_QUALITY2, "Quality2", "QUALITY2\"\n" },
  { PM_SPEED,    "Speed",    "SPEED\"\n" },
};

inline constexpr KQ_PPD_OPT_CHOICE duplex_list[] =
{
  { DUPLEX_OFF,      "None",           "OFF\n" },
  { DUPLEX_ON_SHORT, "DuplexTumble",   "ON\n" },
  { DUPLEX_ON_LONG,  "DuplexNoTumble", "ON\n" },
};

// Indexed by the duplex value; never looked up by key.
inline constexpr KQ_PPD_OPT_CHOICE binding_list[] =
{
  { BINDING_OFF,   "", "" },
  { BINDING_SHORT, "", "SHORTEDGE\n" },
  { BINDING_LONG,  "", "LONGEDGE\n" },
};

inline constexpr KQ_PPD_OPT_CHOICE media_type_list[] =
{
  { MEDIA_NORMAL,  "Plain",   "NORMAL\n" },
  { MEDIA_PRINTER, "Printer", "" },
};

inline constexpr KQ_PPD_OPT_CHOICE input_slot_list[] =
{
  { TRAY_AUTO, "Auto",  "" },
  { TRAY_1,    "Tray1", "TRAY1\n" },
  { TRAY_2,    "Tray2", "TRAY2\n" },
  { TRAY_3,    "Tray3", "TRAY3\n" },
  { TRAY_4,    "Tray4", "TRAY4\n" },
  { TRAY_5,    "Tray5", "TRAY5\n" },
};

inline constexpr KQ_PPD_OPT_CHOICE color_mode_list[] =
{
  { COLOR_AUTO, "Auto",  "AUTOCOLOR\n" },
  { COLOR_GRAY, "Black", "GRAYSCALE\n" },
};

inline constexpr KQ_PPD_OPT_CHOICE collate_list[] =
{
  { COLLATE_OFF, "False", "OFF\n" },
  { COLLATE_ON,  "True",  "COLLATENORMAL\n" },
};

inline constexpr KQ_PPD_OPT_CHOICE job_type_list[] =
{
  { JOB_NORMAL,   "Normal", "" },
  { JOB_SECURITY, "Secure", "STORE\n" },
  { JOB_SAMPLE,   "Sample", "PROOF\n" },
};

inline constexpr KQ_PPD_OPT_CHOICE staple_list[] =
{
  { STAPLE_OFF,      "None",            "" },
  { STAPLE_TOPLEFT,  "UpperLeftSingle", "TOPLEFT\n" },
  { STAPLE_LEFTDUAL, "LeftDouble",      "LEFTDUAL\n" },
  { STAPLE_TOPDUAL,  "TopDouble",       "TOPDUAL\n" },
};

// Only the keys are used: the header writes fixed punch lines.
inline constexpr KQ_PPD_OPT_CHOICE punch_list[] =
{
  { PUNCH_OFF, "Off", "" },
  { PUNCH_ON,  "On",  "" },
};

inline constexpr KQ_PPD_OPT_CHOICE banner_list[] =
{
  { BANNER_OFF, "False", "" },
  { BANNER_ON,  "True",  "" },
};

//
// 'kqTableIsNumbered()' - Whether every row's num is its index and no text
//                         is missing, for a table of count rows.
//

template <size_t N>
constexpr bool                          // O - true if the table is sound
kqTableIsNumbered(const KQ_PPD_OPT_CHOICE (&table)[N], // I - Choice table
                  int count)                           // I - Rows expected
{
  if (static_cast<size_t>(count) != N)
    return false;

  for (size_t i = 0; i < N; i ++)
    if (table[i].num != static_cast<int>(i) || !table[i].key || !table[i].pjl)
      return false;

  return true;
}

static_assert(kqTableIsNumbered(paper_size_list, PAPER_LEDGER + 1));
static_assert(kqTableIsNumbered(layout_list, LOUT_N4 + 1));
static_assert(kqTableIsNumbered(print_mode_list, PM_SPEED + 1));
static_assert(kqTableIsNumbered(duplex_list, DUPLEX_ON_LONG + 1));
static_assert(kqTableIsNumbered(binding_list, BINDING_LONG + 1));
static_assert(kqTableIsNumbered(media_type_list, MEDIA_PRINTER + 1));
static_assert(kqTableIsNumbered(input_slot_list, TRAY_5 + 1));
static_assert(kqTableIsNumbered(color_mode_list, COLOR_GRAY + 1));
static_assert(kqTableIsNumbered(collate_list, COLLATE_ON + 1));
static_assert(kqTableIsNumbered(job_type_list, JOB_SAMPLE + 1));
static_assert(kqTableIsNumbered(staple_list, STAPLE_TOPDUAL + 1));
static_assert(kqTableIsNumbered(punch_list, PUNCH_ON + 1));
static_assert(kqTableIsNumbered(banner_list, BANNER_ON + 1));
// The duplex value selects the binding row.
static_assert(std::size(binding_list) == std::size(duplex_list));

//
// 'kqChoiceRow()' - An option_list row of a choice table, sized by it.
//

template <size_t N>
constexpr KQ_PPD_OPT_LIST               // O - Row
kqChoiceRow(const char              *ppd_key,          // I - PPD keyword
            const KQ_PPD_OPT_CHOICE (&table)[N],       // I - Choice table
            int KQ_OPTION_T::*      field)             // I - Record field
{
  return { ppd_key, MODE_CHOICE, table, static_cast<int>(N), field, nullptr };
}

//
// 'kqStringRow()' - An option_list row whose raw value is copied as text.
//

constexpr KQ_PPD_OPT_LIST               // O - Row
kqStringRow(const char *ppd_key,                        // I - PPD keyword
            char (KQ_OPTION_T::*field)[KQ_TEXT_MAX])    // I - Record field
{
  return { ppd_key, MODE_STRING, nullptr, 0, nullptr, field };
}

//
// Options in the order they are resolved: PPD keyword, mode, table, field.
//

inline constexpr KQ_PPD_OPT_LIST option_list[] =
{
  kqChoiceRow("PageSize",     paper_size_list, &KQ_OPTION_T::paper),
  kqChoiceRow("KQLayout",     layout_list,     &KQ_OPTION_T::layout),
  kqChoiceRow("KQOutputMode", print_mode_list, &KQ_OPTION_T::print_mode),
  kqChoiceRow("Duplex",       duplex_list,     &KQ_OPTION_T::duplex),
  kqChoiceRow("KQMediaType",  media_type_list, &KQ_OPTION_T::media_type),
  // Paper type under the standard PPD name, the one the scheduler maps
  // IPP's media-type to; queues of older PPDs have KQMediaType.
  kqChoiceRow("MediaType",    media_type_list, &KQ_OPTION_T::media_type),
  kqChoiceRow("InputSlot",    input_slot_list, &KQ_OPTION_T::input_slot),
  kqChoiceRow("KQColorMode",  color_mode_list, &KQ_OPTION_T::color_mode),
  kqChoiceRow("KQCollate",    collate_list,    &KQ_OPTION_T::collate),
  kqChoiceRow("KQStaple",     staple_list,     &KQ_OPTION_T::staple),
  kqChoiceRow("KQPunch",      punch_list,      &KQ_OPTION_T::punch),
  kqChoiceRow("KQJobType",    job_type_list,   &KQ_OPTION_T::job_type),
  kqStringRow("KQHoldKey",    &KQ_OPTION_T::hold_key),
  kqStringRow("KQUserName",   &KQ_OPTION_T::user_name),
};

// Rows of option_list by name, for the precedence rules of the resolution.
enum { ROW_PAGESIZE, ROW_LAYOUT, ROW_OUTPUTMODE, ROW_DUPLEX, ROW_MEDIATYPE,
       ROW_MEDIATYPE_STD, ROW_INPUTSLOT, ROW_COLORMODE, ROW_COLLATE, ROW_STAPLE,
       ROW_PUNCH, ROW_JOBTYPE, ROW_HOLDKEY, ROW_USERNAME, ROW_COUNT };

static_assert(std::size(option_list) == ROW_COUNT);
static_assert(option_list[ROW_LAYOUT].ppd_options == layout_list);
static_assert(option_list[ROW_MEDIATYPE_STD].p_value ==
              option_list[ROW_MEDIATYPE].p_value);
static_assert(option_list[ROW_COLLATE].ppd_options == collate_list);
static_assert(option_list[ROW_JOBTYPE].ppd_options == job_type_list);
static_assert(option_list[ROW_HOLDKEY].p_string == &KQ_OPTION_T::hold_key);
static_assert(option_list[ROW_USERNAME].p_string == &KQ_OPTION_T::user_name);

// The default record, and the process-wide record of the running job.
extern const KQ_OPTION_T printOptionDefault;
extern KQ_OPTION_T       printOption;

//
// PJL texts (lines end in a bare line feed)...
//

inline constexpr char PJLHeader[]          = "\x1b%-12345X@PJL JOB MODE=PRINTER\n";
inline constexpr char PJLTrailer[]         = "\x1b%-12345X@PJL EOJ\n";
inline constexpr char PJLCommentBegin[]    = "@PJL COMMENT begin\n";
inline constexpr char PJLCommentVersion[]  = "@PJL COMMENT Version:4.00\n";
inline constexpr char PJLSetRenderMode[]   = "@PJL SET RENDERMODE=";
inline constexpr char PJLSetPaperSize[]    = "@PJL SET PAPER=";
inline constexpr char PJLSetCollate[]      = "@PJL SET COLLATE=";
inline constexpr char PJLSetCopies[]       = "@PJL SET COPIES=";
inline constexpr char PJLSetQty[]          = "@PJL SET QTY=";
inline constexpr char PJLSetJobAttribute[] = "@PJL SET JOBATTR=";
inline constexpr char PJLSetDuplex[]       = "@PJL SET DUPLEX=";
inline constexpr char PJLSetBinding[]      = "@PJL SET BINDING=";
inline constexpr char PJLSetAutoSelectOn[] = "@PJL SET AUTOSELECT=ON\n";
inline constexpr char PJLSetAutoSelectOff[] = "@PJL SET AUTOSELECT=OFF\n";
inline constexpr char PJLSetMediaSource[]  = "@PJL SET MEDIASOURCE=";
inline constexpr char PJLSetMediaType[]    = "@PJL SET MEDIATYPE=";
inline constexpr char PJLSetOutMain[]      = "@PJL SET OUTBIN=MAINTRAY\n";
inline constexpr char PJLSetOutBin100[]    = "@PJL SET OUTBIN=OUTBIN100\n";
inline constexpr char PJLSetTimeOut[]      = "@PJL SET TIMEOUT=0\n";
inline constexpr char PJLSetHold[]         = "@PJL SET HOLD=";
inline constexpr char PJLSetHoldType[]     = "@PJL SET HOLDTYPE=PRIVATE\n";
inline constexpr char PJLSetHoldKey[]      = "@PJL SET HOLDKEY=";
inline constexpr char PJLSetUserName[]     = "@PJL SET USERNAME=";
inline constexpr char PJLSetJobName[]      = "@PJL SET JOBNAME=";
inline constexpr char PJLSetFinishOn[]     = "@PJL SET FINISH=ON\n";
inline constexpr char PJLSetStaple[]       = "@PJL SET STAPLE=";
inline constexpr char PJLSetPunch[]        = "@PJL SET PUNCH=LEFT\n";
inline constexpr char PJLEnterLanguage[]   = "@PJL ENTER LANGUAGE=PDF\n";
inline constexpr char PJLAttributeDipq[]   = "\"@DIPQ=";
inline constexpr char PJLAttributeFstp[]   = "\"@FSTP=0\"\n";
inline constexpr char PJLAttributeLstp[]   = "\"@LSTP=0\"\n";
inline constexpr char PJLAttributeLout[]   = "\"@LOUT=";
inline constexpr char PJLAttributeZoom[]   = "\"@ZOOM=100\"\n";
inline constexpr char PJLAttributeAnnt[]   = "\"@ANNT=OFF\"\n";
inline constexpr char PJLAttributePunch[]  = "\"@PNHN=TWO\"\n";
inline constexpr char PJLAttributeFsize[]  = "\"@FSIZ=";

//
// 'KQ_NOTES_T' - What option resolution found that the job must be told.
//
// Option resolution itself writes nothing; it fills this record, and the
// caller turns it into "WARNING: " and "ERROR: " lines (kqLogNotes()).
// Texts are cut to KQ_NOTE_TEXT - 1 bytes; none of them is ever a key or a
// password.
//

constexpr size_t KQ_NOTE_TEXT = 32;     // size of a copied value
constexpr int    KQ_NOTE_MAX  = 16;     // attributes noted as not honoured

// Why a job cannot be printed.
enum
{
  KQ_FAIL_NONE = 0,
  KQ_FAIL_PASSWORD_ENCRYPTED,           // job-password-encryption is not none
  KQ_FAIL_PASSWORD_LONG,                // job-password longer than a hold key
  KQ_FAIL_PASSWORD_CHARS,               // job-password with a double quote or
                                        // a control character
  KQ_FAIL_PASSWORD_EMPTY,               // job-password of no characters
  KQ_FAIL_HOLDKEY_CHARS                 // KQHoldKey decodes to a key with a
                                        // double quote or a control character
};

typedef struct KQ_IGNORED_S
{
  const char *name;                     // attribute name (static text)
  char       value[KQ_NOTE_TEXT];       // the job's value
} KQ_IGNORED_T;

typedef struct KQ_NOTES_S
{
  int          copies_replaced;         // copies not a count of 1 or
                                        // more: 1 printed
  char         copies_asked[KQ_NOTE_TEXT]; // the copies text as given
  int          number_up_ignored;       // number-up other than 1, 2, 4
  char         number_up[KQ_NOTE_TEXT]; // its value
  int          no_hold_key;             // secure job without a usable key
  int          password_ignored;        // job-password overridden by the
                                        // job type chosen in KQJobType
  int          num_ignored;             // attributes the printer cannot honour
  KQ_IGNORED_T ignored[KQ_NOTE_MAX];
  int          fail;                    // KQ_FAIL_*: the job must not print
  char         encryption[KQ_NOTE_TEXT];// job-password-encryption value
} KQ_NOTES_T, *LPKQ_NOTES_T;

// Status of kqResolveOptions().
enum
{
  KQ_RESOLVE_FAILED = -1,               // the job must fail (notes.fail)
  KQ_RESOLVE_NOPPD  = 0,                // no PPD: no option_list row applied
  KQ_RESOLVE_PPD    = 1                 // the PPD and its rows were applied
};

//
// Functions...
//

// Fill opt (set to the defaults by the caller) from an opened PPD (or
// none), the job's user, title, copies text and parsed options; marks the
// PPD.  Any text may be nullptr (it is then not used).  No environment,
// files or messages: what the job must be told goes into notes (nullptr:
// not wanted).  Returns KQ_RESOLVE_*.
extern int kqResolveOptions(ppd_file_t *ppd, const char *user,
                            const char *title, const char *copies,
                            int num_options, cups_option_t *options,
                            LPKQ_OPTION_T opt, LPKQ_NOTES_T notes);

// Print the notes as "WARNING: " lines and, for a failed job, the
// "ERROR: " line.
extern void kqLogNotes(const KQ_NOTES_T *notes);

// Store one option value (a choice keyword, or the raw text) in opt by the
// mode of its option_list row; true if the value was stored.
extern bool kqApplyValue(const KQ_PPD_OPT_LIST *row, const char *value,
                         LPKQ_OPTION_T opt);

//
// The rules of the standard job attributes, shared by the filters (values
// from the command line) and the printer application (values from IPP).
// explicit_rows has bit ROW_* set for each option_list row the job named
// itself: such a row wins over the attribute.
//

// Store row num of a MODE_CHOICE row's table in opt, with what it implies
// (the converter's resolution of an output mode); false if num is no row.
extern bool kqApplyChoice(const KQ_PPD_OPT_LIST *row, int num,
                          LPKQ_OPTION_T opt);

// Copies: a count of 1 or more (copies_total; at most KQ_COPIES_MAX in one
// PJL job); false, and 1 copy, for any other count.
extern bool kqApplyCopies(long long count, LPKQ_OPTION_T opt);

// PIN printing: check a job-password of len bytes (nullptr: none, only its
// encryption is checked) and make the job secure under it.  Returns
// KQ_FAIL_NONE, or the KQ_FAIL_* also stored in notes (the job must fail).
extern int kqApplyPassword(const char *password, size_t len,
                           const char *encryption, unsigned explicit_rows,
                           LPKQ_OPTION_T opt, LPKQ_NOTES_T notes);

// Collated copies: collate (-1 not given, 0, 1) or multiple-document-
// handling (nullptr if not given) asks for them.
extern void kqApplyCollate(int collate, const char *handling,
                           unsigned explicit_rows, LPKQ_OPTION_T opt);

// N-up: 2 and 4 are the printer's own layouts; false for a number other
// than 1, 2 or 4 (the record is left as it is).
extern bool kqApplyNumberUp(long number, unsigned explicit_rows,
                            LPKQ_OPTION_T opt);

// A secure job's hold key: KQ_FAIL_HOLDKEY_CHARS (also in notes) if it
// decodes to bytes a quoted header value cannot carry; notes no_hold_key
// when it has none that can be used.  KQ_FAIL_NONE otherwise.
extern int kqCheckHoldKey(const KQ_OPTION_T *opt, LPKQ_NOTES_T notes);

// The text of why a job fails (notes->fail), without "ERROR: "; "" when
// it does not fail.
extern void kqFailText(const KQ_NOTES_T *notes, char *text, size_t textsize);

// Fill opt from the job's PPD (the PPD variable, else a copy of the default
// destination's) and the filter command line (argv[2..5]), and report the
// notes; 0, or -1 when the job must fail.
extern int kqGetPrintOptions(int argc, char *argv[], LPKQ_OPTION_T opt);

// Adjust opt and build its PJL header, NUL-terminated, in pjl (pjlsize
// bytes); 0, or -1 (and pjl empty) if the header does not fit.
extern int kqMakePJL(char *pjl, size_t pjlsize, LPKQ_OPTION_T opt);

// The same, in a buffer of KQ_PJL_MAX bytes.
inline int
kqMakePJL(char *pjl, LPKQ_OPTION_T opt)
{
  return kqMakePJL(pjl, KQ_PJL_MAX, opt);
}

// The key text that the header writes for a secure job's hold_key, NUL-
// terminated, without double quotes and control characters: 1 if it is the
// decoded (or plain) key, 0 if the option text did not decode and is
// written as decoding left it.
extern int kqHoldKeyText(const KQ_OPTION_T *opt, char *text, size_t textsize);

// Copy src into dst (dstsize bytes with the NUL), cut before a partial
// UTF-8 character if it does not fit; returns the length copied.
extern size_t kqCopyText(char *dst, size_t dstsize, const char *src);

#endif // !KQLINUXPRINT_H
