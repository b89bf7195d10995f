//
// The mapping of a job's IPP attributes to the driver's option record.
//
// Each attribute fills its field of the record directly through its table
// (kqappoptions.h): the IPP value selects the row of the filter core's
// choice table.  The standard attributes the filters take as well
// (job-password, copies, collate, number-up) go through the core's shared
// rules and messages; the header comes from kqMakePJL() alone.
//

#include "kqappoptions.h"
#include "kqappfinishings.h"

#include <cstdio>
#include <cstring>
#include <iterator>

//
// Local functions...
//

static const KQ_APP_KEYWORD *kqAppFindKeyword(const KQ_APP_KEYWORD *list,
                                              size_t count, const char *ipp);
static const KQ_APP_NUMBER  *kqAppFindNumber(const KQ_APP_NUMBER *list,
                                             size_t count, int ipp);
static int                   kqAppMapFinishings(const KQ_APP_REQUEST *req,
                                                LPKQ_OPTION_T opt, char *reason,
                                                size_t reasonsize);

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
// 'kqAppFindInJob()' - Find an attribute of a job.
//

static ipp_attribute_t *                // O - Attribute or null
kqAppFindInJob(void       *data,        // I - Job
               const char *name)        // I - Name
{
  return papplJobGetAttribute(static_cast<pappl_job_t *>(data), name);
}

//
// 'kqAppGetFinishings()' - Collect the finishings a job asks for.
//

void
kqAppGetFinishings(pappl_job_t    *job, // I - Job
                   KQ_APP_REQUEST *req) // IO - Request
{
  kqAppCollectFinishings(kqAppFindInJob, job, req);
}

//
// 'kqAppMapFinishings()' - Staple and punch as the job's finishings ask.
//
// One staple position and punching; 'none' adds nothing.  Plain 'staple'
// goes where kq-staple-position says.
//

static int                              // O - 0, or -1 with a reason
kqAppMapFinishings(const KQ_APP_REQUEST *req,   // I - The job's request
                   LPKQ_OPTION_T        opt,    // IO - Record
                   char                 *reason,// O - Why the job cannot print
                   size_t               reasonsize) // I - Size of reason
{
  const KQ_APP_OPTION &at = kq_app_option_list[std::size(kq_app_option_list) - 1];
  int                 staple = STAPLE_OFF;

  static_assert(kq_app_option_list[std::size(kq_app_option_list) - 1].row ==
                ROW_STAPLE, "the staple position is the last keyword attribute");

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
      int        position = row->num;
      const char *where   = req->*(at.value);

      if (position == STAPLE_OFF)
      {
        const KQ_APP_KEYWORD *found = kqAppFindKeyword(at.values, at.num_values,
                                                       where ? where :
                                                       at.values[0].ipp);

        if (!found)
        {
          snprintf(reason, reasonsize, "The printer has no %s '%s'.", at.what,
                   where);
          return -1;
        }
        position = found->num;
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
      kqApplyChoice(option_list + ROW_PUNCH, row->num, opt);
    else
    {
      snprintf(reason, reasonsize, "The printer cannot apply finishing %d (%s).",
               value, ippEnumString("finishings", value));
      return -1;
    }
  }

  if (staple != STAPLE_OFF)
    kqApplyChoice(option_list + ROW_STAPLE, staple, opt);

  return 0;
}

//
// 'kqAppMakeOptions()' - Map a job's request to the option record.
//
// A setting the job does not name keeps the record's default; a value the
// printer does not offer fails the job rather than print something else.
// No option the job names in IPP is a KQ option the job named itself: a
// PIN makes the job secure whatever kq-job-type says, and number-up
// replaces the scaling layout.
//

int                                     // O - 0 on success, -1 on error
kqAppMakeOptions(const KQ_APP_REQUEST *req,   // I - The job's request
                 LPKQ_OPTION_T        opt,    // O - Record
                 char                 *reason,// O - Why the job cannot print
                 size_t               reasonsize) // I - Size of reason
{
  KQ_NOTES_T notes;

  *opt = printOptionDefault;
  memset(&notes, 0, sizeof(notes));

  for (const KQ_APP_OPTION &option : kq_app_option_list)
  {
    const char *value = req->*(option.value);

    if (!option.direct || !value || !*value)
      continue;

    const KQ_APP_KEYWORD *row = kqAppFindKeyword(option.values,
                                                 option.num_values, value);
    if (!row)
    {
      snprintf(reason, reasonsize, "The printer has no %s '%s'.", option.what,
               value);
      return -1;
    }
    kqApplyChoice(option_list + option.row, row->num, opt);
  }

  for (const KQ_APP_ENUM_OPTION &option : kq_app_enum_option_list)
  {
    int value = req->*(option.value);
    int num   = value ? option.other : -1;

    for (size_t i = 0; value && i < option.num_values; i ++)
      if (option.bits ? (option.values[i].ipp & value) != 0
                      : option.values[i].ipp == value)
      {
        num = option.values[i].num;
        break;
      }

    if (num >= 0)
      kqApplyChoice(option_list + option.row, num, opt);
  }

  if (kqAppMapFinishings(req, opt, reason, reasonsize))
    return -1;

  // Collated copies, as the filters take them; the document handling,
  // when given, says it all.
  kqApplyCollate(req->document_handling ? -1 : req->collate,
                 req->document_handling, 0, opt);

  // N-up is the printer's own layout and replaces the scaling layout.
  if (req->number_up != 0 && !kqApplyNumberUp(req->number_up, 0, opt))
  {
    snprintf(reason, reasonsize, "The printer prints 1, 2 or 4 pages per "
             "sheet, not %d.", req->number_up);
    return -1;
  }

  // A PIN makes the job secure: it is held at the printer until the user
  // types it there, and the header carries it as is.
  if (req->pin_lost)
  {
    snprintf(reason, reasonsize, "The PIN of this job was lost when the "
             "printer application restarted: print the job again.");
    return -1;
  }

  // The user shown on the printer for held jobs.
  if (req->user && *req->user)
    kqCopyText(opt->user_name, sizeof(opt->user_name), req->user);
  if (req->title)
    kqCopyText(opt->job_name, sizeof(opt->job_name), req->title);

  if (kqApplyPassword(reinterpret_cast<const char *>(req->password),
                      req->password_len, req->password_encryption, 0, opt,
                      &notes) ||
      kqCheckHoldKey(opt, &notes))
  {
    kqFailText(&notes, reason, reasonsize);
    return -1;
  }

  // PAPPL refuses more copies than it advertises (999, the printer's own
  // maximum); a count past it must not become another count here either.
  kqApplyCopies(req->copies, opt);
  if (opt->copies_total > opt->copies)
  {
    snprintf(reason, reasonsize, "The printer makes at most %d copies of a job.",
             KQ_COPIES_MAX);
    return -1;
  }

  return 0;
}
