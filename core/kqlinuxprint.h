//
// Filter core of the PJL filters: the job option record and its choice
// tables, the resolution of a job's options from the PPD and the command
// line, and the PJL job header builder.
//
// The choice tables link the PPD choice keywords to the printer's PJL
// values; every enumeration value equals its row's index, so the header
// builder reads a table by a field's value and option resolution scans it
// by keyword.  All tables are constant; the record is plain data.
//

#ifndef KQLINUXPRINT_H
#define KQLINUXPRINT_H

#include <cstddef>
#include <cstdint>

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
  int      copies;                      // 1..999
  int      collate;                     // COLLATE_*
  int      job_type;                    // JOB_*
  int      staple;                      // STAPLE_*
  int      punch;                       // PUNCH_*
  int      banner;                      // BANNER_* (not sent)
  char     job_name[KQ_TEXT_MAX];       // job title
  char     hold_key[KQ_TEXT_MAX];       // encoded key of a secure job
  char     user_name[KQ_TEXT_MAX];      // user shown on the printer
  char     bn_user[KQ_TEXT_MAX];        // banner user (not sent)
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
// Choice tables and the option list...
//

extern const KQ_PPD_OPT_CHOICE paper_size_list[9];
extern const KQ_PPD_OPT_CHOICE layout_list[6];
extern const KQ_PPD_OPT_CHOICE print_mode_list[3];
extern const KQ_PPD_OPT_CHOICE duplex_list[3];
extern const KQ_PPD_OPT_CHOICE binding_list[3];
extern const KQ_PPD_OPT_CHOICE media_type_list[2];
extern const KQ_PPD_OPT_CHOICE input_slot_list[6];
extern const KQ_PPD_OPT_CHOICE color_mode_list[2];
extern const KQ_PPD_OPT_CHOICE collate_list[2];
extern const KQ_PPD_OPT_CHOICE job_type_list[3];
extern const KQ_PPD_OPT_CHOICE staple_list[4];
extern const KQ_PPD_OPT_CHOICE punch_list[2];
extern const KQ_PPD_OPT_CHOICE banner_list[2];

extern const KQ_PPD_OPT_LIST option_list[13];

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
// Functions...
//

// Fill opt from the PPD and the filter command line (argv[3..5]); always 0.
extern int kqGetPrintOptions(int argc, char *argv[], LPKQ_OPTION_T opt);

// Adjust opt and build its PJL header, NUL-terminated, in pjl (1025 bytes);
// always 0.
extern int kqMakePJL(char *pjl, LPKQ_OPTION_T opt);

// Copy src into dst (dstsize bytes with the NUL), cut before a partial
// UTF-8 character if it does not fit; returns the length copied.
extern size_t kqCopyText(char *dst, size_t dstsize, const char *src);

#endif // !KQLINUXPRINT_H
