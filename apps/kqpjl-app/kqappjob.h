//
// The job stage: a job's document becomes the PJL envelope on the printer's
// device (kqappjob.cpp).
//

#ifndef KQAPPJOB_H
#define KQAPPJOB_H

#include <pappl/pappl.h>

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

#endif // !KQAPPJOB_H
