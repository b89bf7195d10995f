//
// Capabilities of the printer application and the mapping of a job's IPP
// attributes to the driver's option record.
//
// Every value the printer advertises is a row of one of the filter core's
// choice tables; the tables here only give each row its IPP name.  A job is
// mapped by naming, for each setting, the core table's own keyword under the
// option's usual name ("PageSize=A4", "KQStaple=LeftDouble") and passing the
// standard attributes the filters take (job-password, collate, number-up) as
// they are to the shared resolution; the header comes from kqMakePJL() alone.
//

#include "kqappcore.h"
#include "kqappoptions.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

//
// Capability tables: IPP name and the choice table row it stands for...
//

// paper_size_list without "Auto", by PWG self-describing name.
const KQ_APP_KEYWORD kq_app_media_list[8] =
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
const KQ_APP_KEYWORD kq_app_source_list[6] =
{
  { "auto",   TRAY_AUTO },
  { "tray-1", TRAY_1 },
  { "tray-2", TRAY_2 },
  { "tray-3", TRAY_3 },
  { "tray-4", TRAY_4 },
  { "tray-5", TRAY_5 },
};

// staple_list by "finishings" value ('staple' alone: see the position below).
const KQ_APP_NUMBER kq_app_staple_list[4] =
{
  { IPP_FINISHINGS_STAPLE,           STAPLE_OFF },
  { IPP_FINISHINGS_STAPLE_TOP_LEFT,  STAPLE_TOPLEFT },
  { IPP_FINISHINGS_STAPLE_DUAL_LEFT, STAPLE_LEFTDUAL },
  { IPP_FINISHINGS_STAPLE_DUAL_TOP,  STAPLE_TOPDUAL },
};

// Where plain 'staple' goes (kq-staple-position); the first is the default.
const KQ_APP_KEYWORD kq_app_staple_position_list[3] =
{
  { "top-left",  STAPLE_TOPLEFT },
  { "dual-left", STAPLE_LEFTDUAL },
  { "dual-top",  STAPLE_TOPDUAL },
};

// punch_list by "finishings" value: the printer punches two holes, left.
const KQ_APP_NUMBER kq_app_punch_list[2] =
{
  { IPP_FINISHINGS_PUNCH,           PUNCH_ON },
  { IPP_FINISHINGS_PUNCH_DUAL_LEFT, PUNCH_ON },
};

// The staple and punch values under CUPS's names (the StapleLocation and
// PunchMedia choices CUPS 2.4 makes from finishings-supported).
const KQ_APP_NAMED_FINISHING kq_app_named_finishing_list[4] =
{
  { "StapleLocation", "SinglePortrait", IPP_FINISHINGS_STAPLE_TOP_LEFT },
  { "StapleLocation", "DualPortrait",   IPP_FINISHINGS_STAPLE_DUAL_LEFT },
  { "StapleLocation", "DualLandscape",  IPP_FINISHINGS_STAPLE_DUAL_TOP },
  { "PunchMedia",     "DualPortrait",   IPP_FINISHINGS_PUNCH_DUAL_LEFT },
};

// Vendor attribute values; the first row is the printer's default.
static const KQ_APP_KEYWORD kq_app_layout_values[4] =
{
  { "top-left", LOUT_LEFTUP },
  { "center",   LOUT_CENTER },
  { "auto",     LOUT_AUTO },
  { "booklet",  LOUT_BOOKLET },
};

static const KQ_APP_KEYWORD kq_app_media_type_values[2] =
{
  { "plain",           MEDIA_NORMAL },
  { "printer-setting", MEDIA_PRINTER },
};

static const KQ_APP_KEYWORD kq_app_job_type_values[2] =
{
  { "normal", JOB_NORMAL },
  { "sample", JOB_SAMPLE },
};

const KQ_APP_VENDOR kq_app_vendor_list[3] =
{
  { KQ_APP_ATTR_LAYOUT,     "KQLayout",    layout_list,     kq_app_layout_values,
    std::size(kq_app_layout_values) },
  { KQ_APP_ATTR_MEDIA_TYPE, "KQMediaType", media_type_list, kq_app_media_type_values,
    std::size(kq_app_media_type_values) },
  { KQ_APP_ATTR_JOB_TYPE,   "KQJobType",   job_type_list,   kq_app_job_type_values,
    std::size(kq_app_job_type_values) },
};

static_assert(std::size(kq_app_media_list) == std::size(paper_size_list) - 1,
              "every real paper size is advertised");
static_assert(std::size(kq_app_source_list) == std::size(input_slot_list),
              "every tray is advertised");

//
// Local types...
//

// Owner of the KQ job options built for one job.
struct KQ_APP_OPTIONS
{
  int           num_options = 0;
  cups_option_t *options    = nullptr;

  ~KQ_APP_OPTIONS() { cupsFreeOptions(num_options, options); }
  void add(const char *name, const char *value)
  { num_options = cupsAddOption(name, value, num_options, &options); }
};

//
// Local functions...
//

static const KQ_APP_KEYWORD *kqAppFindKeyword(const KQ_APP_KEYWORD *list,
                                              size_t count, const char *ipp);
static const KQ_APP_NUMBER  *kqAppFindNumber(const KQ_APP_NUMBER *list,
                                             size_t count, int ipp);

//
// 'kqAppFindKeyword()' - Find the row of an IPP keyword, or null.
//

static const KQ_APP_KEYWORD *           // O - Row
kqAppFindKeyword(const KQ_APP_KEYWORD *list,  // I - Table
                 size_t               count,  // I - Rows
                 const char           *ipp)   // I - Keyword
{
  for (size_t i = 0; ipp && i < count; i ++)
    if (!strcmp(list[i].ipp, ipp))
      return list + i;

  return nullptr;
}

//
// 'kqAppFindNumber()' - Find the row of an IPP enum value, or null.
//

static const KQ_APP_NUMBER *            // O - Row
kqAppFindNumber(const KQ_APP_NUMBER *list,    // I - Table
                size_t              count,    // I - Rows
                int                 ipp)      // I - Value
{
  for (size_t i = 0; i < count; i ++)
    if (list[i].ipp == ipp)
      return list + i;

  return nullptr;
}

//
// 'kqAppGetFinishings()' - Collect the finishings a job asks for.
//
// A finishing-template keyword is the finishings value of the same name
// ("staple-top-left" is 20); a name without a value is kept, so that the
// job fails with a reason instead of printing unfinished.
//

void
kqAppGetFinishings(pappl_job_t    *job, // I - Job
                   KQ_APP_REQUEST *req) // IO - Request
{
  const int        max = static_cast<int>(std::size(req->finishings));
  ipp_attribute_t  *attr;

  auto add = [req, max](int value)
  {
    if (req->num_finishings < max)
      req->finishings[req->num_finishings ++] = value;
  };
  auto add_template = [&add, req](const char *keyword)
  {
    if (!keyword || !strcmp(keyword, "none"))
      return;

    int value = ippEnumValue("finishings", keyword);

    if (value > 0)
      add(value);
    else
      req->finishing_name = keyword;
  };

  if ((attr = papplJobGetAttribute(job, "finishings")) != nullptr)
    for (int i = 0; i < ippGetCount(attr); i ++)
      add(ippGetInteger(attr, i));

  if ((attr = papplJobGetAttribute(job, "finishings-col")) != nullptr &&
      ippGetValueTag(attr) == IPP_TAG_BEGIN_COLLECTION)
  {
    for (int i = 0; i < ippGetCount(attr); i ++)
    {
      ipp_attribute_t *member = ippFindAttribute(ippGetCollection(attr, i),
                                                 "finishing-template",
                                                 IPP_TAG_ZERO);

      add_template(member ? ippGetString(member, 0, nullptr) : nullptr);
    }
  }

  if ((attr = papplJobGetAttribute(job, "finishing-template")) != nullptr)
    add_template(ippGetString(attr, 0, nullptr));

  for (const char *option : { "StapleLocation", "PunchMedia" })
  {
    const char *choice;

    if ((attr = papplJobGetAttribute(job, option)) == nullptr ||
        (choice = ippGetString(attr, 0, nullptr)) == nullptr ||
        !strcmp(choice, "None"))
      continue;

    int value = 0;

    for (const KQ_APP_NAMED_FINISHING &row : kq_app_named_finishing_list)
      if (!strcmp(row.option, option) && !strcmp(row.choice, choice))
        value = row.ipp;

    if (value)
      add(value);
    else
      req->finishing_name = choice;
  }
}

//
// 'kqAppCheckPassword()' - Check that a PIN can reach the printer as typed.
//
// The printer compares the hold key it receives with what the user types at
// its panel, so the key must arrive unchanged: in clear text, within the
// header's key length, without the characters a quoted PJL value drops.
//

int                                     // O - 0 if usable, -1 if not
kqAppCheckPassword(
    const unsigned char *password,      // I - job-password
    size_t              len,            // I - Its length
    const char          *encryption,    // I - job-password-encryption or null
    char                *reason,        // O - Why not
    size_t              reasonsize)     // I - Size of reason
{
  if (encryption && strcmp(encryption, "none"))
  {
    snprintf(reason, reasonsize, "The printer needs the PIN itself, not a "
             "'%s' hash of it: send job-password with "
             "job-password-encryption 'none'.", encryption);
    return -1;
  }

  if (len == 0)
  {
    snprintf(reason, reasonsize, "The PIN (job-password) is empty.");
    return -1;
  }

  if (len > static_cast<size_t>(KQ_APP_PIN_MAX))
  {
    snprintf(reason, reasonsize, "The PIN (job-password) is longer than %d "
             "characters.", KQ_APP_PIN_MAX);
    return -1;
  }

  for (size_t i = 0; i < len; i ++)
  {
    if (password[i] < 0x20 || password[i] == 0x7F || password[i] == '"')
    {
      snprintf(reason, reasonsize, "The PIN (job-password) contains a double "
               "quote or a control character, which the printer cannot take.");
      return -1;
    }
  }

  return 0;
}

//
// 'kqAppMakeOptions()' - Map a job's request to the option record.
//
// A setting the job does not name keeps the record's default; a value the
// printer does not offer fails the job rather than print something else.
//

int                                     // O - 0 on success, -1 on error
kqAppMakeOptions(const KQ_APP_REQUEST *req,   // I - The job's request
                 LPKQ_OPTION_T        opt,    // O - Record
                 char                 *reason,// O - Why the job cannot print
                 size_t               reasonsize) // I - Size of reason
{
  KQ_APP_OPTIONS job;

  if (req->media && *req->media)
  {
    const KQ_APP_KEYWORD *row = kqAppFindKeyword(kq_app_media_list,
                                                 std::size(kq_app_media_list),
                                                 req->media);
    if (!row)
    {
      snprintf(reason, reasonsize, "The printer has no paper of size '%s'.",
               req->media);
      return -1;
    }
    job.add("PageSize", paper_size_list[row->num].key);
  }

  if (req->source && *req->source)
  {
    const KQ_APP_KEYWORD *row = kqAppFindKeyword(kq_app_source_list,
                                                 std::size(kq_app_source_list),
                                                 req->source);
    if (!row)
    {
      snprintf(reason, reasonsize, "The printer has no paper source '%s'.",
               req->source);
      return -1;
    }
    job.add("InputSlot", input_slot_list[row->num].key);
  }

  if (req->sides == PAPPL_SIDES_TWO_SIDED_LONG_EDGE)
    job.add("Duplex", duplex_list[DUPLEX_ON_LONG].key);
  else if (req->sides == PAPPL_SIDES_TWO_SIDED_SHORT_EDGE)
    job.add("Duplex", duplex_list[DUPLEX_ON_SHORT].key);
  else if (req->sides == PAPPL_SIDES_ONE_SIDED)
    job.add("Duplex", duplex_list[DUPLEX_OFF].key);

  if (req->color_mode & (PAPPL_COLOR_MODE_MONOCHROME | PAPPL_COLOR_MODE_BI_LEVEL |
                         PAPPL_COLOR_MODE_AUTO_MONOCHROME |
                         PAPPL_COLOR_MODE_PROCESS_MONOCHROME))
    job.add("KQColorMode", color_mode_list[COLOR_GRAY].key);
  else if (req->color_mode)
    job.add("KQColorMode", color_mode_list[COLOR_AUTO].key);

  if (req->quality == IPP_QUALITY_DRAFT)
    job.add("KQOutputMode", print_mode_list[PM_SPEED].key);
  else if (req->quality == IPP_QUALITY_HIGH)
    job.add("KQOutputMode", print_mode_list[PM_QUALITY2].key);
  else if (req->quality == IPP_QUALITY_NORMAL)
    job.add("KQOutputMode", print_mode_list[PM_STANDARD].key);

  // Finishings: one staple position and punching; 'none' adds nothing.
  int staple = STAPLE_OFF;

  if (req->finishing_name)
  {
    snprintf(reason, reasonsize, "The printer has no finishing '%s'.",
             req->finishing_name);
    return -1;
  }

  for (int i = 0; i < req->num_finishings; i ++)
  {
    int                 value = req->finishings[i];
    const KQ_APP_NUMBER *row;

    if (value == IPP_FINISHINGS_NONE)
      continue;

    if ((row = kqAppFindNumber(kq_app_staple_list, std::size(kq_app_staple_list),
                               value)) != nullptr)
    {
      int position = row->num;

      if (position == STAPLE_OFF)
      {
        const KQ_APP_KEYWORD *where = kqAppFindKeyword(
            kq_app_staple_position_list, std::size(kq_app_staple_position_list),
            req->staple_position ? req->staple_position : "top-left");

        if (!where)
        {
          snprintf(reason, reasonsize, "The printer has no %s '%s'.",
                   KQ_APP_ATTR_STAPLE_POSITION, req->staple_position);
          return -1;
        }
        position = where->num;
      }

      if (staple != STAPLE_OFF && staple != position)
      {
        snprintf(reason, reasonsize, "The printer staples in one position "
                 "only: choose one staple finishing.");
        return -1;
      }
      staple = position;
    }
    else if ((row = kqAppFindNumber(kq_app_punch_list,
                                    std::size(kq_app_punch_list), value)) != nullptr)
      job.add("KQPunch", punch_list[row->num].key);
    else
    {
      snprintf(reason, reasonsize, "The printer cannot apply finishing %d (%s).",
               value, ippEnumString("finishings", value));
      return -1;
    }
  }
  if (staple != STAPLE_OFF)
    job.add("KQStaple", staple_list[staple].key);

  // Collated copies, as the filters take them.
  if (req->document_handling)
    job.add("multiple-document-handling", req->document_handling);
  else if (req->collate >= 0)
    job.add("collate", req->collate ? "true" : "false");

  // Vendor settings (the job's value or the printer's default).
  for (size_t i = 0; i < std::size(kq_app_vendor_list); i ++)
  {
    const KQ_APP_VENDOR *vendor = kq_app_vendor_list + i;
    const char          *value  = req->vendor[i];

    if (!value || !*value)
      continue;

    const KQ_APP_KEYWORD *row = kqAppFindKeyword(vendor->values,
                                                 vendor->num_values, value);
    if (!row)
    {
      snprintf(reason, reasonsize, "The printer has no %s '%s'.", vendor->name,
               value);
      return -1;
    }
    job.add(vendor->ppd_key, vendor->table[row->num].key);
  }

  // N-up is the printer's own layout and replaces the scaling layout.
  if (req->number_up != 0 && req->number_up != 1 && req->number_up != 2 &&
      req->number_up != 4)
  {
    snprintf(reason, reasonsize, "The printer prints 1, 2 or 4 pages per "
             "sheet, not %d.", req->number_up);
    return -1;
  }
  if (req->number_up)
  {
    char number[16];

    snprintf(number, sizeof(number), "%d", req->number_up);
    job.add("number-up", number);
  }

  // A PIN makes the job secure whatever kq-job-type says: it is held at the
  // printer until the user types it there, and the header carries it as is.
  if (req->pin_lost)
  {
    snprintf(reason, reasonsize, "The PIN of this job was lost when the "
             "printer application restarted: print the job again.");
    return -1;
  }

  if (req->password)
  {
    std::string pin(reinterpret_cast<const char *>(req->password),
                    req->password_len);

    if (kqAppCheckPassword(req->password, req->password_len,
                           req->password_encryption, reason, reasonsize))
      return -1;

    job.add("job-password", pin.c_str());
    job.add("job-password-encryption", "none");
    memset(pin.data(), 0, pin.size());
  }
  else if (req->password_encryption && strcmp(req->password_encryption, "none"))
  {
    kqAppCheckPassword(nullptr, 0, req->password_encryption, reason, reasonsize);
    return -1;
  }

  // The user shown on the printer for held jobs.
  if (req->user && *req->user)
    job.add("KQUserName", req->user);

  int status = kqAppResolveOptions(req->user, req->title, req->copies,
                                   job.num_options, job.options, opt, reason,
                                   reasonsize);

  // The PIN must not outlive the job's option list in memory.
  for (int i = 0; i < job.num_options; i ++)
    if (!strcmp(job.options[i].name, "job-password"))
      memset(job.options[i].value, 0, strlen(job.options[i].value));

  return status;
}
