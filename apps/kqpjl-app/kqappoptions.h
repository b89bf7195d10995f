//
// The printer application's options: for each IPP attribute of a job, the
// values a printer offers, the record field they fill and the words of the
// error a value it lacks gets; and the mapping of a job's request onto the
// driver's option record (kqappoptions.cpp).
//
// Every value is a row of one of the filter core's choice tables: a table
// here only gives each row its IPP name, and the checks after the tables
// make sure every value names a row of the table of the field it fills.
// A new keyword attribute is one table of values and one row of
// kq_app_option_list (and its place in KQ_APP_REQUEST); a vendor attribute
// among them is advertised by the driver as NAME-default (its first value)
// and NAME-supported.
//

#ifndef KQAPPOPTIONS_H
#define KQAPPOPTIONS_H

#include "codec.h"
#include "kqlinuxprint.h"

#include <pappl/pappl.h>

#include <cstddef>
#include <iterator>

//
// Constants...
//

// Longest PIN of a secure job: the key length the header's hold key takes.
constexpr int KQ_APP_PIN_MAX = KQ_HOLDKEY_MAX;

// Most values of one keyword attribute.
constexpr size_t KQ_APP_VALUES_MAX = 16;

// Vendor attributes for the PJL-only settings (job attribute names; the
// printer carries NAME-default and NAME-supported).
inline constexpr char KQ_APP_ATTR_LAYOUT[]     = "kq-layout";
inline constexpr char KQ_APP_ATTR_MEDIA_TYPE[] = "kq-media-type";
inline constexpr char KQ_APP_ATTR_JOB_TYPE[]   = "kq-job-type";
inline constexpr char KQ_APP_ATTR_STAPLE_POSITION[] = "kq-staple-position";

//
// 'KQ_APP_KEYWORD' - One IPP keyword and the choice table row it selects.
//

typedef struct KQ_APP_KEYWORD_S
{
  const char *ipp;                      // IPP keyword or PWG media name
  int        num;                       // enumeration value (row index)
} KQ_APP_KEYWORD;

//
// 'KQ_APP_NUMBER' - One IPP enum value and the choice table row it selects.
//

typedef struct KQ_APP_NUMBER_S
{
  int ipp;                              // IPP enum value
  int num;                              // enumeration value (row index)
} KQ_APP_NUMBER;

//
// 'KQ_APP_REQUEST' - What a job asks for, in IPP terms, before mapping.
//
// Text pointers belong to the caller (the job's attributes); a null text
// means the job does not say and the default of the printer applies.
//

typedef struct KQ_APP_REQUEST_S
{
  const char          *user;            // requesting user
  const char          *title;           // job name
  int                 copies;           // copies (1..999)
  const char          *media;           // PWG media size name
  const char          *source;          // media-source keyword
  int                 sides;            // pappl_sides_t, 0 when not given
  int                 color_mode;       // pappl_color_mode_t, 0 when not given
  int                 quality;          // ipp_quality_t, 0 when not given
  int                 finishings[16];   // finishings enum values
  int                 num_finishings;   // values in finishings
  const char          *finishing_name;  // a finishing named that the printer lacks
  const char          *document_handling; // multiple-document-handling
  int                 collate;          // collate: -1 not given, 0, 1
  int                 number_up;        // number-up, 0 when not given
  const char          *layout;          // kq-layout
  const char          *media_type;      // kq-media-type
  const char          *job_type;        // kq-job-type
  const char          *staple_position; // kq-staple-position (for 'staple')
  const unsigned char *password;        // job-password, null when none
  size_t              password_len;     // its length in bytes
  const char          *password_encryption; // job-password-encryption
  bool                pin_lost;         // a PIN came but is no longer known
} KQ_APP_REQUEST;

//
// 'KQ_APP_OPTION' - One keyword attribute of a job: where the request holds
//                   its value, the option_list row whose field it fills,
//                   its keywords and the words of its error.
//

typedef struct KQ_APP_OPTION_S
{
  const char           *name;           // IPP attribute ("kq-layout")
  const char *KQ_APP_REQUEST::*value;   // its value in the request
  int                  row;             // option_list row (ROW_*) it fills
  const KQ_APP_KEYWORD *values;         // keywords; a vendor attribute's
                                        // first is its default
  size_t               num_values;      // rows in values
  const char           *what;           // "The printer has no WHAT 'value'."
  bool                 vendor;          // advertised as NAME-default/-supported
  bool                 direct;          // fills the field itself (else only
                                        // where plain 'staple' goes)
} KQ_APP_OPTION;

//
// 'KQ_APP_ENUM_OPTION' - One enum attribute that PAPPL resolves (sides,
//                        print-color-mode, print-quality): the row whose
//                        field it fills, its values and how they match.
//

typedef struct KQ_APP_ENUM_OPTION_S
{
  const char           *name;           // IPP attribute
  int KQ_APP_REQUEST::*value;           // its value in the request (0: none)
  int                  row;             // option_list row (ROW_*) it fills
  const KQ_APP_NUMBER  *values;         // values
  size_t               num_values;      // rows in values
  bool                 bits;            // a value matches a row sharing a bit
  int                  other;           // row of any other value, -1 none
} KQ_APP_ENUM_OPTION;

//
// Capability tables: IPP name and the choice table row it stands for...
//

// paper_size_list without "Auto", by PWG self-describing name.
inline constexpr KQ_APP_KEYWORD kq_app_media_list[] =
{
  { "iso_a4_210x297mm",   PAPER_A4 },
  { "iso_a3_297x420mm",   PAPER_A3 },
  { "iso_a5_148x210mm",   PAPER_A5 },
  { "jis_b4_257x364mm",   PAPER_B4 },
  { "jis_b5_182x257mm",   PAPER_B5 },
  { "na_letter_8.5x11in", PAPER_LETTER },
  { "na_legal_8.5x14in",  PAPER_LEGAL },
  { "na_ledger_11x17in",  PAPER_LEDGER },
};

// input_slot_list by "media-source" keyword.
inline constexpr KQ_APP_KEYWORD kq_app_source_list[] =
{
  { "auto",   TRAY_AUTO },
  { "tray-1", TRAY_1 },
  { "tray-2", TRAY_2 },
  { "tray-3", TRAY_3 },
  { "tray-4", TRAY_4 },
  { "tray-5", TRAY_5 },
};

// Vendor attribute values; the first row is the printer's default.
inline constexpr KQ_APP_KEYWORD kq_app_layout_values[] =
{
  { "top-left", LOUT_LEFTUP },
  { "center",   LOUT_CENTER },
  { "auto",     LOUT_AUTO },
  { "booklet",  LOUT_BOOKLET },
};

inline constexpr KQ_APP_KEYWORD kq_app_media_type_values[] =
{
  { "plain",           MEDIA_NORMAL },
  { "printer-setting", MEDIA_PRINTER },
};

inline constexpr KQ_APP_KEYWORD kq_app_job_type_values[] =
{
  { "normal", JOB_NORMAL },
  { "sample", JOB_SAMPLE },
};

// Where plain 'staple' goes (kq-staple-position); the first is the default.
inline constexpr KQ_APP_KEYWORD kq_app_staple_position_list[] =
{
  { "top-left",  STAPLE_TOPLEFT },
  { "dual-left", STAPLE_LEFTDUAL },
  { "dual-top",  STAPLE_TOPDUAL },
};

// duplex_list by "sides".
inline constexpr KQ_APP_NUMBER kq_app_sides_list[] =
{
  { PAPPL_SIDES_ONE_SIDED,            DUPLEX_OFF },
  { PAPPL_SIDES_TWO_SIDED_LONG_EDGE,  DUPLEX_ON_LONG },
  { PAPPL_SIDES_TWO_SIDED_SHORT_EDGE, DUPLEX_ON_SHORT },
};

// color_mode_list by "print-color-mode": the grey modes; any other colour
// mode leaves the choice to the printer.
inline constexpr KQ_APP_NUMBER kq_app_color_mode_list[] =
{
  { PAPPL_COLOR_MODE_MONOCHROME,         COLOR_GRAY },
  { PAPPL_COLOR_MODE_BI_LEVEL,           COLOR_GRAY },
  { PAPPL_COLOR_MODE_AUTO_MONOCHROME,    COLOR_GRAY },
  { PAPPL_COLOR_MODE_PROCESS_MONOCHROME, COLOR_GRAY },
};

// print_mode_list by "print-quality".
inline constexpr KQ_APP_NUMBER kq_app_quality_list[] =
{
  { IPP_QUALITY_DRAFT,  PM_SPEED },
  { IPP_QUALITY_NORMAL, PM_STANDARD },
  { IPP_QUALITY_HIGH,   PM_QUALITY2 },
};

// staple_list by "finishings" value ('staple' alone: see the position above).
inline constexpr KQ_APP_NUMBER kq_app_staple_list[] =
{
  { IPP_FINISHINGS_STAPLE,           STAPLE_OFF },
  { IPP_FINISHINGS_STAPLE_TOP_LEFT,  STAPLE_TOPLEFT },
  { IPP_FINISHINGS_STAPLE_DUAL_LEFT, STAPLE_LEFTDUAL },
  { IPP_FINISHINGS_STAPLE_DUAL_TOP,  STAPLE_TOPDUAL },
};

// punch_list by "finishings" value: the printer punches two holes, left.
inline constexpr KQ_APP_NUMBER kq_app_punch_list[] =
{
  { IPP_FINISHINGS_PUNCH,           PUNCH_ON },
  { IPP_FINISHINGS_PUNCH_DUAL_LEFT, PUNCH_ON },
};

//
// 'KQ_APP_NAMED_FINISHING' - A finishing under the option names CUPS makes
//                            of it for a driverless queue.
//

typedef struct KQ_APP_NAMED_FINISHING_S
{
  const char *option;                   // "StapleLocation", "PunchMedia"
  const char *choice;                   // "SinglePortrait", ...
  int        ipp;                       // finishings enum value
} KQ_APP_NAMED_FINISHING;

// The staple and punch values under CUPS's names (the StapleLocation and
// PunchMedia choices CUPS 2.4 makes from finishings-supported).
inline constexpr KQ_APP_NAMED_FINISHING kq_app_named_finishing_list[] =
{
  { "StapleLocation", "SinglePortrait", IPP_FINISHINGS_STAPLE_TOP_LEFT },
  { "StapleLocation", "DualPortrait",   IPP_FINISHINGS_STAPLE_DUAL_LEFT },
  { "StapleLocation", "DualLandscape",  IPP_FINISHINGS_STAPLE_DUAL_TOP },
  { "PunchMedia",     "DualPortrait",   IPP_FINISHINGS_PUNCH_DUAL_LEFT },
};

//
// 'kqAppValueFits()' - Whether a value names a row of the choice table of
//                      option_list row 'row' (-1: no row, if allowed).
//

constexpr bool                          // O - true if it does
kqAppValueFits(int num,                 // I - Enumeration value
               int row)                 // I - option_list row
{
  return row >= 0 && row < ROW_COUNT && option_list[row].mode == MODE_CHOICE &&
         num >= 0 && num < option_list[row].num_options;
}

//
// 'kqAppValuesFit()' - Whether every value of a table names a row of the
//                      choice table of option_list row 'row'.
//

template <typename T, size_t N>
constexpr bool                          // O - true if the table is sound
kqAppValuesFit(const T (&values)[N],    // I - IPP values
               int     row)             // I - option_list row
{
  for (const T &value : values)
    if (!kqAppValueFits(value.num, row))
      return false;

  return N <= KQ_APP_VALUES_MAX;
}

//
// 'kqAppRowsFit()' - Whether every row of an attribute list fills a choice
//                    field with values of that field's table.
//

template <typename T, size_t N>
constexpr bool                          // O - true if the list is sound
kqAppRowsFit(const T (&list)[N])        // I - kq_app_option_list or the like
{
  for (const T &option : list)
  {
    if (option.num_values == 0 || option.num_values > KQ_APP_VALUES_MAX)
      return false;

    for (size_t i = 0; i < option.num_values; i ++)
      if (!kqAppValueFits(option.values[i].num, option.row))
        return false;
  }

  return true;
}

//
// 'kqAppOption()' - A keyword attribute's row, sized by its values and
//                   checked against the choice table of the field it fills.
//

template <size_t N>
constexpr KQ_APP_OPTION                 // O - Row
kqAppOption(const char           *name,         // I - IPP attribute
            const char *KQ_APP_REQUEST::*value, // I - Place in the request
            int                  row,           // I - option_list row
            const KQ_APP_KEYWORD (&values)[N],  // I - Its keywords
            const char           *what,         // I - Words of its error
            bool                 vendor,        // I - Advertised as vendor
            bool                 direct = true) // I - Fills the field itself
{
  return { name, value, row, values, N, what, vendor, direct };
}

//
// 'kqAppEnumOption()' - An enum attribute's row, sized by its values.
//

template <size_t N>
constexpr KQ_APP_ENUM_OPTION            // O - Row
kqAppEnumOption(const char          *name,         // I - IPP attribute
                int KQ_APP_REQUEST::*value,        // I - Place in the request
                int                 row,           // I - option_list row
                const KQ_APP_NUMBER (&values)[N],  // I - Its values
                bool                bits,          // I - Matched by bit
                int                 other)         // I - Row of other values
{
  return { name, value, row, values, N, bits, other };
}

// The keyword attributes, in the order a job's values are checked.
inline constexpr KQ_APP_OPTION kq_app_option_list[] =
{
  kqAppOption("media",        &KQ_APP_REQUEST::media,  ROW_PAGESIZE,
              kq_app_media_list, "paper of size", false),
  kqAppOption("media-source", &KQ_APP_REQUEST::source, ROW_INPUTSLOT,
              kq_app_source_list, "paper source", false),
  kqAppOption(KQ_APP_ATTR_LAYOUT,     &KQ_APP_REQUEST::layout,     ROW_LAYOUT,
              kq_app_layout_values, KQ_APP_ATTR_LAYOUT, true),
  kqAppOption(KQ_APP_ATTR_MEDIA_TYPE, &KQ_APP_REQUEST::media_type, ROW_MEDIATYPE,
              kq_app_media_type_values, KQ_APP_ATTR_MEDIA_TYPE, true),
  kqAppOption(KQ_APP_ATTR_JOB_TYPE,   &KQ_APP_REQUEST::job_type,   ROW_JOBTYPE,
              kq_app_job_type_values, KQ_APP_ATTR_JOB_TYPE, true),
  kqAppOption(KQ_APP_ATTR_STAPLE_POSITION, &KQ_APP_REQUEST::staple_position,
              ROW_STAPLE, kq_app_staple_position_list,
              KQ_APP_ATTR_STAPLE_POSITION, true, false),
};

// The enum attributes PAPPL resolves with the printer's defaults.
inline constexpr KQ_APP_ENUM_OPTION kq_app_enum_option_list[] =
{
  kqAppEnumOption("sides",            &KQ_APP_REQUEST::sides,      ROW_DUPLEX,
                  kq_app_sides_list, false, -1),
  kqAppEnumOption("print-color-mode", &KQ_APP_REQUEST::color_mode, ROW_COLORMODE,
                  kq_app_color_mode_list, true, COLOR_AUTO),
  kqAppEnumOption("print-quality",    &KQ_APP_REQUEST::quality,    ROW_OUTPUTMODE,
                  kq_app_quality_list, false, -1),
};

static_assert(kqAppRowsFit(kq_app_option_list));
static_assert(kqAppRowsFit(kq_app_enum_option_list));
static_assert(kqAppValuesFit(kq_app_staple_list, ROW_STAPLE));
static_assert(kqAppValuesFit(kq_app_punch_list, ROW_PUNCH));
static_assert(std::size(kq_app_media_list) == std::size(paper_size_list) - 1,
              "every real paper size is advertised");
static_assert(std::size(kq_app_source_list) == std::size(input_slot_list),
              "every tray is advertised");

//
// Functions...
//

// Map a job's request to the option record; 0, or -1 with a reason that
// names what the user must change.
extern int kqAppMakeOptions(const KQ_APP_REQUEST *req, LPKQ_OPTION_T opt,
                            char *reason, size_t reasonsize);

// The finishings a job asks for: its finishings values, the templates of
// its finishings-col (or a finishing-template attribute), and CUPS's option
// names (StapleLocation, PunchMedia), all as finishings enum values.
extern void kqAppGetFinishings(pappl_job_t *job, KQ_APP_REQUEST *req);

#endif // !KQAPPOPTIONS_H
