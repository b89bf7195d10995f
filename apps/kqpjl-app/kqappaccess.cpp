//
// Who may do what on the printer application.
//
// Printing is open to the network: submitting a job (Print-Job, Create-Job
// with Send-Document), validating one and asking about the printer and
// one's own jobs.  Everything that changes the system, a printer, its
// defaults or another user's job, over IPP or through the web pages (the
// log pages too), is for local clients (the control socket, loopback) and
// for clients that authenticate through the PAM service named with
// "-o auth-service=".  PAPPL 1.3 lets a remote client without credentials
// disable printers and cancel or release other users' jobs over IPP, and
// open every web page when no auth service is set; two of its functions
// are wrapped here so that its own code follows the rule above (libpappl
// calls both through its PLT):
//
// - _papplClientIsAuthorizedForGroup(), which every IPP check ends in, lets
//   a remote client through only for the printing operations, and for job
//   operations only on the client's own job;
// - papplSystemAddResourceCallback() puts a gate in front of every web page
//   PAPPL registers: remote clients see the status pages, nothing else, and
//   can post no form.
//

#include <pappl/pappl.h>

#include <dlfcn.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

//
// Local types...
//

// One web page PAPPL registered, and PAPPL's own handler of it.
struct KQ_APP_PAGE
{
  char                path[256];        // resource path
  pappl_resource_cb_t cb;               // PAPPL's handler
  void                *data;            // its data
  bool                status_page;      // a page that only shows status
};

//
// Local globals...
//

// IPP operations open to remote clients without credentials: printing and
// questions; the job operations among them act on the client's own job only.
static const ipp_op_t kq_app_print_ops[] =
{
  IPP_OP_PRINT_JOB,
  IPP_OP_VALIDATE_JOB,
  IPP_OP_CREATE_JOB,
  IPP_OP_SEND_DOCUMENT,
  IPP_OP_CLOSE_JOB,
  IPP_OP_CANCEL_JOB,
  IPP_OP_HOLD_JOB,
  IPP_OP_RELEASE_JOB,
  IPP_OP_GET_JOB_ATTRIBUTES,
  IPP_OP_GET_JOBS,
  IPP_OP_GET_PRINTER_ATTRIBUTES,
  IPP_OP_GET_PRINTER_SUPPORTED_VALUES,
  IPP_OP_CREATE_JOB_SUBSCRIPTIONS,
  IPP_OP_CREATE_PRINTER_SUBSCRIPTIONS,
  IPP_OP_GET_SUBSCRIPTION_ATTRIBUTES,
  IPP_OP_GET_SUBSCRIPTIONS,
  IPP_OP_RENEW_SUBSCRIPTION,
  IPP_OP_CANCEL_SUBSCRIPTION,
  IPP_OP_GET_NOTIFICATIONS,
};

// The web pages kept (never freed: PAPPL may serve a page until it ends).
static std::mutex                                kq_app_pages_lock;
static std::vector<std::unique_ptr<KQ_APP_PAGE>> kq_app_pages;

//
// Local functions...
//

static http_status_t kqAppAdminStatus(pappl_client_t *client);
static bool          kqAppIsLocalClient(pappl_client_t *client);
static bool          kqAppIsOwnJob(pappl_client_t *client);
static bool          kqAppIsPrintOperation(ipp_op_t op);
static bool          kqAppWebGate(pappl_client_t *client, void *data);

//
// 'kqAppIsLocalClient()' - Whether a client is on this machine.
//

static bool                             // O - true for the socket or loopback
kqAppIsLocalClient(pappl_client_t *client) // I - Client
{
  http_t *http = papplClientGetHTTP(client);

  if (!http)
    return false;

  http_addr_t *addr = httpGetAddress(http);

  return addr && (httpAddrFamily(addr) == AF_LOCAL || httpAddrLocalhost(addr));
}

//
// 'kqAppIsPrintOperation()' - Whether an IPP operation is open to anyone.
//

static bool                             // O - true for printing operations
kqAppIsPrintOperation(ipp_op_t op)      // I - Operation
{
  for (ipp_op_t open_op : kq_app_print_ops)
    if (op == open_op)
      return true;

  return false;
}

//
// 'kqAppIsOwnJob()' - Whether a job operation's job is the client's own.
//
// An authenticated client is the user it logged in as; otherwise the client
// is who it says it is (requesting-user-name), as with CUPS without
// authentication.  A request without a job is no job operation.
//

static bool                             // O - true if own job or no job
kqAppIsOwnJob(pappl_client_t *client)   // I - Client
{
  pappl_job_t *job = papplClientGetJob(client);

  if (!job)
    return true;

  const char *owner = papplJobGetUsername(job);
  const char *user  = papplClientGetUsername(client);

  if (!user)
  {
    ipp_attribute_t *attr = ippFindAttribute(papplClientGetRequest(client),
                                             "requesting-user-name",
                                             IPP_TAG_NAME);

    user = attr ? ippGetString(attr, 0, nullptr) : nullptr;
  }

  return owner && user && *user && !strcmp(owner, user);
}

//
// 'kqAppAdminStatus()' - Whether a client may administer: HTTP status.
//
// Local clients may; a remote one only after PAPPL's authentication through
// the PAM service (which also asks for an encrypted connection).
//

static http_status_t                    // O - HTTP_STATUS_CONTINUE if allowed
kqAppAdminStatus(pappl_client_t *client) // I - Client
{
  if (kqAppIsLocalClient(client))
    return HTTP_STATUS_CONTINUE;

  if (!papplSystemGetAuthService(papplClientGetSystem(client)))
    return HTTP_STATUS_FORBIDDEN;

  return papplClientIsAuthorized(client);
}

//
// '_papplClientIsAuthorizedForGroup()' - PAPPL's IPP authorization, with the
//                                        printing rule for remote clients.
//
// PAPPL asks with allow_remote for every printer and job operation; a
// remote client keeps that only for printing and its own jobs, and is
// otherwise held to the administrator's rule (no remote access without the
// auth service).
//

extern "C" http_status_t                // O - HTTP status
_papplClientIsAuthorizedForGroup(
    pappl_client_t *client,             // I - Client
    bool           allow_remote,        // I - Allow remote access?
    const char     *group,              // I - Group name, if any
    gid_t          groupid)             // I - Group ID, if any
{
  typedef http_status_t (*check_t)(pappl_client_t *, bool, const char *, gid_t);
  static check_t real = reinterpret_cast<check_t>(
      dlsym(RTLD_NEXT, "_papplClientIsAuthorizedForGroup"));

  if (!real || !client)
    return HTTP_STATUS_FORBIDDEN;

  if (allow_remote && !kqAppIsLocalClient(client))
  {
    pappl_printer_t *printer = papplClientGetPrinter(client);
    char            print_group[256] = "";

    if (printer)
      papplPrinterGetPrintGroup(printer, print_group, sizeof(print_group));

    if (!kqAppIsPrintOperation(papplClientGetOperation(client)) ||
        !kqAppIsOwnJob(client))
      allow_remote = false;
    else if (!group || strcmp(group, print_group))
      return HTTP_STATUS_CONTINUE;      // printing, or one's own job: no login
  }

  return real(client, allow_remote, group, groupid);
}

//
// 'kqAppWebGate()' - Serve a web page to those allowed to see it.
//

static bool                             // O - PAPPL's result for the page
kqAppWebGate(pappl_client_t *client,    // I - Client
             void           *data)      // I - The page
{
  const KQ_APP_PAGE *page   = static_cast<const KQ_APP_PAGE *>(data);
  http_state_t      method  = papplClientGetMethod(client);
  bool              viewing = page->status_page &&
                              (method == HTTP_STATE_GET || method == HTTP_STATE_HEAD);

  if (!viewing)
  {
    http_status_t code = kqAppAdminStatus(client);

    if (code != HTTP_STATUS_CONTINUE)
    {
      papplLogClient(client, PAPPL_LOGLEVEL_WARN, "Refused %s to a remote client "
                     "that has not authenticated.", page->path);
      return papplClientRespond(client, code, nullptr, nullptr, 0, 0);
    }
  }

  return (page->cb)(client, page->data);
}

//
// 'papplSystemAddResourceCallback()' - Register a web page behind the gate.
//

extern "C" void
papplSystemAddResourceCallback(
    pappl_system_t      *system,        // I - System
    const char          *path,          // I - Resource path
    const char          *format,        // I - MIME media type
    pappl_resource_cb_t cb,             // I - Handler
    void                *data)          // I - Its data
{
  typedef void (*add_t)(pappl_system_t *, const char *, const char *,
                        pappl_resource_cb_t, void *);
  static add_t real = reinterpret_cast<add_t>(
      dlsym(RTLD_NEXT, "papplSystemAddResourceCallback"));
  // PAPPL's pages that only show status (a form posted to them still
  // changes something: holding new jobs, a test page, ...).
  static void *status_pages[] =
  {
    dlsym(RTLD_NEXT, "_papplSystemWebHome"),
    dlsym(RTLD_NEXT, "_papplPrinterWebHome"),
    dlsym(RTLD_NEXT, "_papplPrinterWebSupplies"),
  };

  if (!real)
    return;

  if (!cb || !path)
  {
    real(system, path, format, cb, data);
    return;
  }

  KQ_APP_PAGE *page = nullptr;

  {
    std::lock_guard<std::mutex> hold(kq_app_pages_lock);

    // A printer added again registers the same pages again.
    for (const auto &p : kq_app_pages)
      if (p->cb == cb && p->data == data && !strcmp(p->path, path))
        page = p.get();

    if (!page)
    {
      auto made = std::make_unique<KQ_APP_PAGE>();

      snprintf(made->path, sizeof(made->path), "%s", path);
      made->cb          = cb;
      made->data        = data;
      made->status_page = false;
      for (void *status : status_pages)
        if (status && reinterpret_cast<void *>(cb) == status)
          made->status_page = true;

      page = made.get();
      kq_app_pages.push_back(std::move(made));
    }
  }

  real(system, path, format, kqAppWebGate, page);
}
