//
// The raster interface: images and raster documents become a PDF
// (kqappraster.cpp).
//

#ifndef KQAPPRASTER_H
#define KQAPPRASTER_H

#include <pappl/pappl.h>

// Declares the callbacks that take a job through PAPPL's raster printing in order: job start, then
// page start, lines and page end for each page, then job end.
extern bool kqAppRasterStartJob(pappl_job_t *job, pappl_pr_options_t *options,
                                pappl_device_t *device);
extern bool kqAppRasterStartPage(pappl_job_t *job, pappl_pr_options_t *options,
                                 pappl_device_t *device, unsigned page);
// No length comes with the line; its size follows from the page header in the options.
extern bool kqAppRasterWriteLine(pappl_job_t *job, pappl_pr_options_t *options,
                                 pappl_device_t *device, unsigned y,
                                 const unsigned char *line);
extern bool kqAppRasterEndPage(pappl_job_t *job, pappl_pr_options_t *options,
                               pappl_device_t *device, unsigned page);
extern bool kqAppRasterEndJob(pappl_job_t *job, pappl_pr_options_t *options,
                              pappl_device_t *device);

#endif // !KQAPPRASTER_H
