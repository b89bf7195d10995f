//
// The printer application's options: the IPP keywords and values a printer
// offers for each setting of the option record, and the mapping of a job's
// request onto that record (kqappoptions.cpp).
//

#ifndef KQAPPOPTIONS_H
#define KQAPPOPTIONS_H

#include "kqlinuxprint.h"

#include <pappl/pappl.h>

#include <cstddef>

// Longest PIN of a secure job: the key length the header's hold key takes.
constexpr int KQ_APP_PIN_MAX = 24;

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
// 'KQ_APP_VENDOR' - One vendor attribute: its values and the option it sets.
//

typedef struct KQ_APP_VENDOR_S
{
  const char           *name;           // attribute name ("kq-layout")
  const char           *ppd_key;        // option_list keyword it sets
  const KQ_PPD_OPT_CHOICE *table;       // choice table of that option
  const KQ_APP_KEYWORD *values;         // IPP keywords, first is the default
  size_t               num_values;      // rows in values
} KQ_APP_VENDOR;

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
  pappl_sides_t       sides;            // sides
  pappl_color_mode_t  color_mode;       // print-color-mode
  ipp_quality_t       quality;          // print-quality
  int                 finishings[16];   // finishings enum values
  int                 num_finishings;   // values in finishings
  const char          *finishing_name;  // a finishing named that the printer lacks
  const char          *document_handling; // multiple-document-handling
  int                 collate;          // collate: -1 not given, 0, 1
  int                 number_up;        // number-up, 0 when not given
  const char          *vendor[3];       // kq-layout, kq-media-type, kq-job-type
  const char          *staple_position; // kq-staple-position (for 'staple')
  const unsigned char *password;        // job-password, null when none
  size_t              password_len;     // its length in bytes
  const char          *password_encryption; // job-password-encryption
  bool                pin_lost;         // a PIN came but is no longer known
} KQ_APP_REQUEST;

//
// Capability tables...
//

extern const KQ_APP_KEYWORD kq_app_media_list[8];
extern const KQ_APP_KEYWORD kq_app_source_list[6];
extern const KQ_APP_NUMBER  kq_app_staple_list[4];
extern const KQ_APP_KEYWORD kq_app_staple_position_list[3];
extern const KQ_APP_NUMBER  kq_app_punch_list[2];
extern const KQ_APP_VENDOR  kq_app_vendor_list[3];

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

extern const KQ_APP_NAMED_FINISHING kq_app_named_finishing_list[4];

// Map a job's request to the option record; 0, or -1 with a reason that
// names what the user must change.
extern int kqAppMakeOptions(const KQ_APP_REQUEST *req, LPKQ_OPTION_T opt,
                            char *reason, size_t reasonsize);

// The finishings a job asks for: its finishings values, the templates of
// its finishings-col (or a finishing-template attribute), and CUPS's option
// names (StapleLocation, PunchMedia), all as finishings enum values.
extern void kqAppGetFinishings(pappl_job_t *job, KQ_APP_REQUEST *req);

// Check a PIN and its encryption before a job is taken; 0 or -1 + reason.
extern int kqAppCheckPassword(const unsigned char *password, size_t len,
                              const char *encryption, char *reason,
                              size_t reasonsize);

#endif // !KQAPPOPTIONS_H
