//
// Printer application kqpjl-app: the PJL driver presented as a driverless
// IPP Everywhere printer through PAPPL.
//
// The driver advertises what the filter core's choice tables offer, turns a
// job's IPP attributes into the same option record the filters fill, and
// sends the same PJL envelope (header from kqMakePJL(), the PDF byte for
// byte, trailer) to the printer's device.  This header links the units of
// the application: the capability tables (kqappoptions.cpp), the bridges to
// the shared core (kqappcore.cpp), the job stage (kqappjob.cpp), what the
// printer shows and reports (kqappstatus.cpp), the attributes clients look
// for (kqappattrs.cpp), the raster-to-PDF stage (kqappraster.cpp), the PIN
// keeper (kqapppin.cpp), the order of job processing (kqappqueue.cpp), the
// devices a printer may have and their discovery (kqappdevices.cpp), the
// printer's socket device (kqappdevsocket.cpp), the history, state file and
// crash recovery (kqappstate.cpp), who may administer (kqappaccess.cpp),
// the control socket (kqappsocket.cpp) and the program itself
// (kqpjl-app.cpp).
//

#ifndef KQAPP_H
#define KQAPP_H

#include "kqlinuxprint.h"

#include <pappl/pappl.h>

#include <cstddef>
#include <string>

//
// Constants...
//

// Driver name on the command line ("-m") and the name users see.
inline constexpr char KQ_APP_DRIVER_NAME[] = "kq_pdf_pjl";
inline constexpr char KQ_APP_DRIVER_DESC[] = "Generic KQ PDF PJL Printer";

// Longest PIN of a secure job: the key length the header's hold key takes.
constexpr int KQ_APP_PIN_MAX = 24;

// Vendor attributes for the PJL-only settings (job attribute names; the
// printer carries NAME-default and NAME-supported).
inline constexpr char KQ_APP_ATTR_LAYOUT[]     = "kq-layout";
inline constexpr char KQ_APP_ATTR_MEDIA_TYPE[] = "kq-media-type";
inline constexpr char KQ_APP_ATTR_JOB_TYPE[]   = "kq-job-type";
inline constexpr char KQ_APP_ATTR_STAPLE_POSITION[] = "kq-staple-position";

// Job attribute marking a job that came with a PIN (the PIN is kept apart).
inline constexpr char KQ_APP_ATTR_PIN_JOB[] = "kq-pin-job";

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
// Capability tables (kqappoptions.cpp)...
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

//
// Functions...
//

// Fill the printer's driver data and its extra IPP attributes.
extern bool kqAppDriverCallback(pappl_system_t *system, const char *driver_name,
                                const char *device_uri, const char *device_id,
                                pappl_pr_driver_data_t *data, ipp_t **attrs,
                                void *cbdata);

// Map a job's request to the option record; 0, or -1 with a reason that
// names what the user must change.
extern int kqAppMakeOptions(const KQ_APP_REQUEST *req, LPKQ_OPTION_T opt,
                            char *reason, size_t reasonsize);

// The finishings a job asks for: its finishings values, the templates of
// its finishings-col (or a finishing-template attribute), and CUPS's option
// names (StapleLocation, PunchMedia), all as finishings enum values.
extern void kqAppGetFinishings(pappl_job_t *job, KQ_APP_REQUEST *req);

// Add the attributes clients look for that PAPPL does not make (positional
// finishings, correctly spelt names, ...) to a printer's extra attributes;
// they replace PAPPL's attributes of the same name.
extern void kqAppAddClientAttributes(ipp_t *extra);

// Identify-Printer: show a message on the printer's display.
extern void kqAppIdentify(pappl_printer_t *printer,
                          pappl_identify_actions_t actions, const char *message);

// PJL that shows message (else fallback) on the display; its length or -1.
extern int kqAppMakeDisplayMessage(const char *message, const char *fallback,
                                   char *pjl, size_t pjlsize);

// Status callback: reports the printer's toners, levels unknown.
extern bool kqAppStatus(pappl_printer_t *printer);

// Check a PIN and its encryption before a job is taken; 0 or -1 + reason.
extern int kqAppCheckPassword(const unsigned char *password, size_t len,
                              const char *encryption, char *reason,
                              size_t reasonsize);

// Fill the record from KQ job options (option_list names) and the standard
// attributes the filters take (job-password, collate, number-up); 0, or -1
// with a reason.
extern int kqAppResolveOptions(const char *user, const char *title, int copies,
                               int num_options, cups_option_t *options,
                               LPKQ_OPTION_T opt, char *reason,
                               size_t reasonsize);

// Write the pages named by ranges ("1-3,5") of the PDF at in_path to out_fd;
// 0, or -1 with a reason.
extern int kqAppSelectPages(const char *in_path, const char *ranges,
                            int out_fd, char *reason, size_t reasonsize);

// Convert PostScript on in_fd into the PDF at pdf_path; 0 done, -1 no
// converter, 1 failed or cancelled (reason says why).
extern int kqAppConvertPostScript(int in_fd, const char *pdf_path,
                                  int resolution, int (*cancelled)(void *data),
                                  void *data, char *reason, size_t reasonsize);

// Print a PDF job (the driver's own format).
extern bool kqAppPrintFile(pappl_job_t *job, pappl_pr_options_t *options,
                           pappl_device_t *device);

// Print a PostScript job through the converter.
extern bool kqAppFilterPostScript(pappl_job_t *job, pappl_device_t *device,
                                  void *data);

// Print a PDF made from a job's document (no page selection: the document
// already holds only the pages to print; has_copies: and all its copies).
extern bool kqAppPrintConverted(pappl_job_t *job, pappl_pr_options_t *options,
                                pappl_device_t *device, const char *pdf_path,
                                bool has_copies);

// Raster interface: images and raster documents become a PDF.
extern bool kqAppRasterStartJob(pappl_job_t *job, pappl_pr_options_t *options,
                                pappl_device_t *device);
extern bool kqAppRasterStartPage(pappl_job_t *job, pappl_pr_options_t *options,
                                 pappl_device_t *device, unsigned page);
extern bool kqAppRasterWriteLine(pappl_job_t *job, pappl_pr_options_t *options,
                                 pappl_device_t *device, unsigned y,
                                 const unsigned char *line);
extern bool kqAppRasterEndPage(pappl_job_t *job, pappl_pr_options_t *options,
                               pappl_device_t *device, unsigned page);
extern bool kqAppRasterEndJob(pappl_job_t *job, pappl_pr_options_t *options,
                              pappl_device_t *device);

// Limit device listings to "local", "network" or "all" types; 0 or -1.
extern int kqAppSetDeviceTypes(const char *value);

// Make the server's control socket folder and claim the socket (refused,
// with an "ERROR: " line, while another server holds it); 0 or -1.
extern int kqAppClaimSocket(void);

// Take the PIN that came with a job (once); false if none came.
extern bool kqAppTakePassword(pappl_job_t *job, std::string *password,
                              bool *has_password, std::string *encryption);

// Wipe the PIN of a job that ended before it printed.
extern void kqAppForgetPassword(pappl_job_t *job);

// System event callback: wipes the PIN and the document of every ended job.
extern void kqAppJobEvent(pappl_system_t *system, pappl_printer_t *printer,
                          pappl_job_t *job, pappl_event_t event, void *data);

// Register a job PAPPL has just created (kqappqueue.cpp).
extern void kqAppJobCreated(pappl_job_t *job);

// Whether a printer may have this device URI (socket: and usb: only).
extern bool kqAppIsAllowedDevice(const char *device_uri);

// Register the device schemes printers may use; before any device is used.
extern void kqAppRegisterDevices(void);

// Register the application's own "socket" device scheme.
extern void kqAppAddSocketScheme(void);

// Connect to the printer for one job (waits while it cannot be reached);
// 0, or -1 with a reason (cancelled, or the application stops).
extern int kqAppDeviceBegin(pappl_job_t *job, pappl_device_t *device,
                            char *reason, size_t reasonsize);

// End a job's connection: 0 if the printer took the whole job, or -1 with a
// reason.
extern int kqAppDeviceEnd(pappl_device_t *device, char *reason,
                          size_t reasonsize);

// Seconds on the monotonic clock.
extern double kqAppNow(void);

// A page count running in a thread of its own (kqappcore.cpp).
struct KQ_APP_COUNT;

// Start counting the pages of the PDF open on fd; nullptr if it cannot be.
extern KQ_APP_COUNT *kqAppStartCount(int fd);

// The count (pages, or -1), waiting at most wait_ms; releases the count.
extern int kqAppFinishCount(KQ_APP_COUNT *count, int wait_ms);

// Set up the job history of a printer PAPPL has just created.
extern void kqAppPrinterCreated(pappl_printer_t *printer);

// Load the state file (kept by the caller; written back at most every few
// seconds), restart or abort jobs a crash interrupted, clean the spool.
extern void kqAppLoadState(pappl_system_t *system, const char *state_file,
                           const char *spooldir);

#endif // !KQAPP_H
