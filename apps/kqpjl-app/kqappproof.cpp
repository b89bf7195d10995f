//
// Proof prints: the printer's sample jobs.
//
// A job with proof-print (or kq-job-type 'sample') is the printer's sample
// job: one set is printed and the others wait on the printer until they
// are released at its panel.  PAPPL 1.3 knows only the which-jobs values
// 'completed', 'not-completed' and 'all'; a Get-Jobs for 'proof-print' is
// answered from PAPPL's answer for 'all', keeping the proof prints.
//

#include "kqappproof.h"
#include "kqappoptions.h"

#include <cstring>
#include <vector>

//
// 'kqAppIsProofJob()' - Whether a job is a proof print.
//

static bool                             // O - true if it is
kqAppIsProofJob(pappl_printer_t *printer, // I - Printer
                int             job_id)   // I - Job ID
{
  pappl_job_t     *job = papplPrinterFindJob(printer, job_id);
  ipp_attribute_t *attr;

  if (!job)
    return false;
  if (papplJobGetAttribute(job, "proof-print"))
    return true;
  if ((attr = papplJobGetAttribute(job, KQ_APP_ATTR_JOB_TYPE)) != nullptr)
    return ippGetString(attr, 0, nullptr) &&
           !strcmp(ippGetString(attr, 0, nullptr), "sample");

  // The printer's default job type applies.
  ipp_t *defaults = papplPrinterGetDriverAttributes(printer);
  bool  sample    = false;

  if ((attr = ippFindAttribute(defaults, "kq-job-type-default", IPP_TAG_KEYWORD)) != nullptr)
    sample = !strcmp(ippGetString(attr, 0, nullptr), "sample");
  ippDelete(defaults);
  return sample;
}

//
// 'kqAppAskProofJobs()' - Ask PAPPL for all jobs instead of 'proof-print'.
//

bool                                    // O - true for a proof-print Get-Jobs
kqAppAskProofJobs(pappl_client_t *client) // I - Client
{
  ipp_t           *request = papplClientGetRequest(client);
  ipp_attribute_t *which;

  if (!request || ippGetOperation(request) != IPP_OP_GET_JOBS ||
      (which = ippFindAttribute(request, "which-jobs", IPP_TAG_KEYWORD)) == nullptr ||
      strcmp(ippGetString(which, 0, nullptr), "proof-print"))
    return false;

  ippSetString(request, &which, 0, "all");
  return true;
}

//
// 'kqAppKeepProofJobs()' - Leave only the proof prints in a Get-Jobs answer.
//

void
kqAppKeepProofJobs(pappl_client_t *client) // I - Client
{
  ipp_t           *response = papplClientGetResponse(client);
  pappl_printer_t *printer  = papplClientGetPrinter(client);

  if (!response || !printer)
    return;

  // Each job is a group of its own, after a separator.
  std::vector<ipp_attribute_t *> drop, group;
  int                            job_id = 0;
  bool                           in_job = false;

  auto close_group = [&]()
  {
    if (in_job && !kqAppIsProofJob(printer, job_id))
      drop.insert(drop.end(), group.begin(), group.end());
    group.clear();
    job_id = 0;
  };

  for (ipp_attribute_t *attr = ippFirstAttribute(response); attr;
       attr = ippNextAttribute(response))
  {
    ipp_tag_t tag = ippGetGroupTag(attr);

    if (!ippGetName(attr) || tag != IPP_TAG_JOB)
    {
      close_group();
      in_job = false;
      if (!ippGetName(attr))
        group.push_back(attr);          // the separator before a job
      continue;
    }

    if (!in_job)
      in_job = true;
    group.push_back(attr);
    if (!strcmp(ippGetName(attr), "job-id"))
      job_id = ippGetInteger(attr, 0);
  }
  close_group();

  for (ipp_attribute_t *attr : drop)
    ippDeleteAttribute(response, attr);
}
