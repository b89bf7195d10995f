//
// Sub-commands that say why a job waits.
//
// PAPPL's "jobs" lists each job's id, state, user and title, and "status"
// the server's state; neither says why a job waits (a printer that cannot
// be reached, a host name that is not known), which the job's
// "job-state-message" does.  Both are wrapped: PAPPL's lines come first,
// then one line for each job that waits and has a message, as "lpstat -l -o"
// shows it for a CUPS queue; "jobs" also tells why a job failed.  Only the local server (the
// control socket) is asked; "-u URI" keeps PAPPL's lines alone.
//

#include "kqappcontrol.h"
#include "kqapppappl.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

//
// Local types...
//

typedef int (*kq_app_subcommand_t)(const char *, int, cups_option_t *);

//
// Local functions...
//

static void kqAppPrinterNames(http_t *http, const char *only,
                              std::vector<std::string> *names);
static void kqAppShowWaiting(http_t *http, const char *printer, bool named,
                             bool failed_too);
static int  kqAppWithWaiting(KQ_APP_REAL_ID symbol, const char *base_name,
                             int num_options, cups_option_t *options,
                             bool all_printers);

//
// '_papplMainloopShowJobs()' - "jobs": the list, then why jobs wait.
//

extern "C" int                          // O - Exit status
_papplMainloopShowJobs(const char    *base_name,   // I - Application name
                       int           num_options,  // I - Number of options
                       cups_option_t *options)     // I - Options
{
  return kqAppWithWaiting(KQ_APP_REAL__papplMainloopShowJobs, base_name, num_options,
                          options, false);
}

//
// '_papplMainloopShowStatus()' - "status": the state, then why jobs wait.
//

extern "C" int                          // O - Exit status
_papplMainloopShowStatus(const char    *base_name,   // I - Application name
                         int           num_options,  // I - Number of options
                         cups_option_t *options)     // I - Options
{
  return kqAppWithWaiting(KQ_APP_REAL__papplMainloopShowStatus, base_name, num_options,
                          options, true);
}

//
// 'kqAppWithWaiting()' - Run PAPPL's sub-command, then show waiting jobs.
//
// "jobs" without "-d" is about the default printer, "status" without it
// about every printer.
//

static int                              // O - Exit status
kqAppWithWaiting(KQ_APP_REAL_ID symbol,  // I - PAPPL's function
                 const char    *base_name,   // I - Application name
                 int           num_options,  // I - Number of options
                 cups_option_t *options,     // I - Options
                 bool          all_printers) // I - Every printer without -d
{
  kq_app_subcommand_t real = reinterpret_cast<kq_app_subcommand_t>(
      kqAppRealFunction(symbol));

  if (!real)
    return 1;

  int status = real(base_name, num_options, options);

  if (status || cupsGetOption("printer-uri", num_options, options))
    return status;

  http_t *http = kqAppConnectQuietly(base_name);

  if (!http)
    return status;

  const char *printer = cupsGetOption("printer-name", num_options, options);
  std::vector<std::string> names;

  if (printer)
    names.push_back(printer);
  else if (all_printers)
    kqAppPrinterNames(http, nullptr, &names);
  else
    kqAppPrinterNames(http, "default", &names);

  for (const std::string &name : names)
    kqAppShowWaiting(http, name.c_str(), all_printers && !printer, !all_printers);

  httpClose(http);
  return status;
}

//
// 'kqAppPrinterNames()' - The server's printers, or its default printer.
//

static void
kqAppPrinterNames(http_t                   *http,  // I - Connection
                  const char               *only,  // I - "default", or all
                  std::vector<std::string> *names) // O - Printer names
{
  ipp_t *request = ippNewRequest(only ? IPP_OP_CUPS_GET_DEFAULT :
                                 static_cast<ipp_op_t>(ippOpValue("Get-Printers")));

  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "system-uri", nullptr,
               "ipp://localhost/ipp/system");
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
               nullptr, "printer-name");

  ipp_t *response = cupsDoRequest(http, request, "/ipp/system");

  for (ipp_attribute_t *attr = ippFindAttribute(response, "printer-name", IPP_TAG_NAME);
       attr; attr = ippFindNextAttribute(response, "printer-name", IPP_TAG_NAME))
    names->push_back(ippGetString(attr, 0, nullptr));

  ippDelete(response);
}

//
// 'kqAppShowWaiting()' - One line for each job of a printer that waits with
// a message (or failed with one).
//

static void
kqAppShowWaiting(http_t     *http,      // I - Connection
                 const char *printer,   // I - Printer name
                 bool       named,      // I - Name the printer in each line
                 bool       failed_too) // I - Aborted jobs too
{
  static const char *const wanted[] = { "job-id", "job-state", "job-state-message" };
  char uri[1024], resource[1024];

  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof(uri), "ipp", nullptr,
                   "localhost", 0, "/ipp/print/%s", printer);
  snprintf(resource, sizeof(resource), "/ipp/print/%s", printer);

  ipp_t *request = ippNewRequest(IPP_OP_GET_JOBS);

  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr,
               failed_too ? "all" : "not-completed");
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(sizeof(wanted) / sizeof(wanted[0])), nullptr, wanted);

  ipp_t *response = cupsDoRequest(http, request, resource);
  int   id = 0, state = 0;
  const char *message = nullptr;

  // Each job's attributes, up to the separator before the next job.
  for (ipp_attribute_t *attr = ippFirstAttribute(response); ; attr = ippNextAttribute(response))
  {
    if (!attr || !ippGetName(attr))
    {
      const char *what = state < IPP_JSTATE_STOPPED ? "waits" :
                         state == IPP_JSTATE_ABORTED && failed_too ? "failed" :
                         nullptr;

      if (id && message && *message && what)
      {
        if (named)
          printf("%s: job %d %s: %s\n", printer, id, what, message);
        else
          printf("Job %d %s: %s\n", id, what, message);
      }
      id = state = 0;
      message = nullptr;
      if (!attr)
        break;
      continue;
    }

    const char *name = ippGetName(attr);

    if (!strcmp(name, "job-id"))
      id = ippGetInteger(attr, 0);
    else if (!strcmp(name, "job-state"))
      state = ippGetInteger(attr, 0);
    else if (!strcmp(name, "job-state-message"))
      message = ippGetString(attr, 0, nullptr);
  }

  ippDelete(response);
}
