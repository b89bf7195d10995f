//
// Who may do what on the printer application.
//
// Printing is open to everyone: submitting a job (Print-Job, Create-Job
// with Send-Document), validating one, asking about the printer and its
// jobs, and acting on one's own job.  Everything that changes the system, a
// printer, its defaults or another user's job, over IPP or through the web
// pages (the log pages too), is for administrators:
//
// - root, the application's own user and the members of the administrators'
//   group ("-o admin-group=", lpadmin by default), known by their
//   credentials: on the control socket by the peer's credentials, over TCP
//   from this machine by the owner of the client's socket (kqAppPeerUser());
//   an address alone, loopback included, makes nobody an administrator;
// - clients that log in through the PAM service named with
//   "-o auth-service=" (from another host over an encrypted connection;
//   with "-o admin-group=" given, the login must be a member of it).
//
// Job records are private, as with CUPS's default policy: to anyone but the
// job's owner and administrators, the job's name, its user and host and its
// documents' names are left out of Get-Jobs, Get-Job-Attributes and
// Get-Notifications, and the web status pages show "Withheld" for them.
// The owner is the user a request names (requesting-user-name, as CUPS
// without authentication), the user logged in, or the local user.
//
// PAPPL 1.3 lets every loopback client administer, lets a remote client
// without credentials disable printers and cancel or release other users'
// jobs over IPP, opens every web page when no auth service is set, and shows
// every job's name and user to all.  Some of its functions are wrapped here
// so that its own code follows the rules above (libpappl calls them through
// its PLT):
//
// - _papplClientIsAuthorizedForGroup(), which every IPP check ends in, lets
//   printing and one's own jobs through and holds everything else to the
//   administrators' rule;
// - papplSystemAddResourceCallback() puts a gate in front of every web page
//   PAPPL registers: anyone sees the status pages, only administrators the
//   others, and only they can post a form;
// - _papplClientProcessIPP() notes who asks for jobs or notifications,
//   _papplJobCopyAttributesNoLock() marks the attributes of a job that is
//   not theirs, and ippWrite() leaves the private values of the marked jobs
//   and of others' events out of the answer as it is sent;
// - papplJobGetName() and papplJobGetUsername() give the status pages
//   "Withheld" for others' jobs.
//

#include "kqappaccess.h"
#include "kqapppappl.h"
#include "kqapppeer.h"

#include "kqlinuxprint.h"

#include <pappl/pappl.h>

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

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

// Who is being answered, for the private values of jobs.
struct KQ_APP_VIEWER
{
  pappl_client_t *client;               // the client, nullptr when nobody
  bool           admin;                 // an administrator: sees everything
  char           names[3][256];         // the names the client goes by
};

// The user at the other end of a client's connection, as last looked up.
struct KQ_APP_PEER_CACHE
{
  http_t      *http;                    // connection
  int         fd;                       // its socket
  http_addr_t addr;                     // the peer's address
  bool        local;                    // a peer on this machine
  uid_t       uid;                      // its user
};

// The attributes an answer is sent without.
struct KQ_APP_DROP
{
  std::vector<ipp_attribute_t *> attrs; // in the answer's order
  size_t                         next;  // next one to meet
};

// PAPPL's own functions that are wrapped here.
typedef http_status_t (*kq_app_check_t)(pappl_client_t *, bool, const char *, gid_t);
typedef const char *(*kq_app_job_text_t)(pappl_job_t *);

//
// Local globals...
//

// IPP operations open to everyone: printing and questions; the job
// operations among them act on the client's own job only, except
// Get-Job-Attributes (another user's job shows no private values).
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

// A job's private values (CUPS's "JobPrivateValues default", the user's URI
// and the documents' names).
static const char *const kq_app_private_attrs[] =
{
  "job-name",
  "job-originating-user-name",
  "job-originating-user-uri",
  "job-originating-host-name",
  "document-name",
  "document-name-supplied",
};

// What the status pages show instead of a private value.
static const char kq_app_withheld[] = "Withheld";

// Marks the attributes of a job whose private values are left out; the mark
// itself never leaves the application.
static const char kq_app_private_mark[] = "kq-private-values-withheld";

// The administrators' group ("" for none).
static char kq_app_admin_group[256] = "lpadmin";

// The web pages kept (never freed: PAPPL may serve a page until it ends).
static std::mutex                                kq_app_pages_lock;
static std::vector<std::unique_ptr<KQ_APP_PAGE>> kq_app_pages;

// Who the IPP answer of this thread is for, and who the status page is for.
static thread_local KQ_APP_VIEWER kq_app_viewer;
static thread_local KQ_APP_VIEWER kq_app_page_viewer;

// The peer of the connection this thread last looked at.
static thread_local KQ_APP_PEER_CACHE kq_app_peer;

//
// Local functions...
//

static http_status_t  kqAppAdminStatus(pappl_client_t *client);
static bool           kqAppClientUser(pappl_client_t *client, uid_t *uid);
static int            kqAppCopyUnmarked(void *context, ipp_t *dst, ipp_attribute_t *attr);
static bool           kqAppIsAdminUser(uid_t uid);
static bool           kqAppIsOpenOperation(pappl_client_t *client);
static bool           kqAppIsOwnJob(pappl_client_t *client);
static bool           kqAppIsPrintOperation(ipp_op_t op);
static bool           kqAppIsPrivate(const char *name);
static http_status_t  kqAppLoginStatus(pappl_client_t *client);
static kq_app_check_t kqAppRealCheck(void);
static const char     *kqAppRealJobUser(pappl_job_t *job);
static bool           kqAppSees(const KQ_APP_VIEWER *viewer, const char *owner);
static void           kqAppSetViewer(pappl_client_t *client, KQ_APP_VIEWER *viewer);
static bool           kqAppWebGate(pappl_client_t *client, void *data);

//
// 'kqAppSetAdminGroup()' - Set the administrators' group ("" for none).
//

void
kqAppSetAdminGroup(const char *group)   // I - Group name
{
  kqCopyText(kq_app_admin_group, sizeof(kq_app_admin_group), group ? group : "");
}

//
// 'kqAppRealCheck()' - PAPPL's own authorization check.
//

static kq_app_check_t                   // O - PAPPL's function, or nullptr
kqAppRealCheck(void)
{
  static kq_app_check_t real = reinterpret_cast<kq_app_check_t>(
      kqAppRealFunction(KQ_APP_REAL__papplClientIsAuthorizedForGroup));

  return real;
}

//
// 'kqAppRealJobUser()' - PAPPL's owner of a job.
//

static const char *                     // O - User name or nullptr
kqAppRealJobUser(pappl_job_t *job)      // I - Job
{
  static kq_app_job_text_t real = reinterpret_cast<kq_app_job_text_t>(
      kqAppRealFunction(KQ_APP_REAL_papplJobGetUsername));

  return real && job ? real(job) : nullptr;
}

//
// 'kqAppClientUser()' - The user of a client on this machine.
//
// The answer stays the same for the whole connection, so it is kept for
// the connection this thread last asked about (PAPPL runs each connection
// in a thread of its own).
//

static bool                             // O - true for a client on this machine
kqAppClientUser(pappl_client_t *client, // I - Client
                uid_t          *uid)    // O - Its user
{
  http_t      *http = papplClientGetHTTP(client);
  http_addr_t *addr = http ? httpGetAddress(http) : nullptr;

  if (!addr)
    return false;

  int fd = httpGetFd(http);

  if (kq_app_peer.http != http || kq_app_peer.fd != fd ||
      memcmp(&kq_app_peer.addr, addr, sizeof(*addr)))
  {
    kq_app_peer.http  = http;
    kq_app_peer.fd    = fd;
    kq_app_peer.addr  = *addr;
    kq_app_peer.local = !kqAppPeerUser(fd, &kq_app_peer.uid);
  }

  *uid = kq_app_peer.uid;
  return kq_app_peer.local;
}

//
// 'kqAppIsAdminUser()' - Whether a local user is an administrator.
//

static bool                             // O - true for root, us or the group
kqAppIsAdminUser(uid_t uid)             // I - User
{
  if (uid == 0 || uid == geteuid())
    return true;

  if (!kq_app_admin_group[0])
    return false;

  struct passwd     pw, *pwp = nullptr;
  struct group      gr, *grp = nullptr;
  std::vector<char> pwbuf(4096), grbuf(16384);
  int               err;

  while ((err = getpwuid_r(uid, &pw, pwbuf.data(), pwbuf.size(), &pwp)) == ERANGE &&
         pwbuf.size() < 1048576)
    pwbuf.resize(pwbuf.size() * 2);
  if (err || !pwp)
    return false;

  while ((err = getgrnam_r(kq_app_admin_group, &gr, grbuf.data(), grbuf.size(),
                           &grp)) == ERANGE && grbuf.size() < 16777216)
    grbuf.resize(grbuf.size() * 2);
  if (err || !grp)
    return false;

  if (pw.pw_gid == gr.gr_gid)
    return true;

  std::vector<gid_t> groups(64);
  int                count = static_cast<int>(groups.size());

  if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0)
  {
    groups.resize(static_cast<size_t>(count));
    if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0)
      return false;
  }

  for (int i = 0; i < count; i ++)
    if (groups[static_cast<size_t>(i)] == gr.gr_gid)
      return true;

  return false;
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

  const char *owner = kqAppRealJobUser(job);
  const char *user  = papplClientGetUsername(client);

  if (!user || !*user)
  {
    ipp_attribute_t *attr = ippFindAttribute(papplClientGetRequest(client),
                                             "requesting-user-name",
                                             IPP_TAG_NAME);

    user = attr ? ippGetString(attr, 0, nullptr) : nullptr;
  }

  return owner && user && *user && !strcmp(owner, user);
}

//
// 'kqAppIsOpenOperation()' - Whether a client's request is open to anyone.
//

static bool                             // O - true for printing, own jobs
kqAppIsOpenOperation(pappl_client_t *client) // I - Client
{
  ipp_op_t op = papplClientGetOperation(client);

  return kqAppIsPrintOperation(op) &&
         (op == IPP_OP_GET_JOB_ATTRIBUTES || kqAppIsOwnJob(client));
}

//
// 'kqAppLoginStatus()' - Whether a client logs in as an administrator
//                        through the PAM service: HTTP status.
//
// PAPPL checks the login (and asks a client on another host for an
// encrypted connection first); with "-o admin-group=" given, the user must
// be a member of that group.
//

static http_status_t                    // O - HTTP_STATUS_CONTINUE if allowed
kqAppLoginStatus(pappl_client_t *client) // I - Client
{
  pappl_system_t *system = papplClientGetSystem(client);
  kq_app_check_t real    = kqAppRealCheck();

  // Without a PAM service PAPPL would let every loopback client through.
  if (!real || !papplSystemGetAuthService(system))
    return HTTP_STATUS_FORBIDDEN;

  char  group[256] = "";
  gid_t gid        = static_cast<gid_t>(-1);

  if (papplSystemGetAdminGroup(system, group, sizeof(group)) && group[0])
  {
    struct group      gr, *grp = nullptr;
    std::vector<char> buf(16384);
    int               err;

    while ((err = getgrnam_r(group, &gr, buf.data(), buf.size(), &grp)) == ERANGE &&
           buf.size() < 16777216)
      buf.resize(buf.size() * 2);
    if (err || !grp)
    {
      papplLogClient(client, PAPPL_LOGLEVEL_ERROR, "The administrators' group '%s' "
                     "does not exist: no login administers.", group);
      return HTTP_STATUS_FORBIDDEN;
    }
    gid = grp->gr_gid;
  }

  return real(client, false, group[0] ? group : nullptr, gid);
}

//
// 'kqAppAdminStatus()' - Whether a client may administer: HTTP status.
//

static http_status_t                    // O - HTTP_STATUS_CONTINUE if allowed
kqAppAdminStatus(pappl_client_t *client) // I - Client
{
  uid_t uid;

  if (kqAppClientUser(client, &uid) && kqAppIsAdminUser(uid))
    return HTTP_STATUS_CONTINUE;

  // PAPPL lets every peer of the control socket through; only its owner and
  // root can reach it (mode 0600), but the rule holds there too.
  http_t      *http = papplClientGetHTTP(client);
  http_addr_t *addr = http ? httpGetAddress(http) : nullptr;

  if (!addr || httpAddrFamily(addr) == AF_LOCAL)
    return HTTP_STATUS_FORBIDDEN;

  return kqAppLoginStatus(client);
}

//
// '_papplClientIsAuthorizedForGroup()' - PAPPL's IPP authorization, with the
//                                        rules above.
//
// PAPPL asks with allow_remote for every printer and job operation: those
// open to anyone go through (to PAPPL's own check when the printer limits
// printing to a group); everything else is for administrators.
//

extern "C" http_status_t                // O - HTTP status
_papplClientIsAuthorizedForGroup(
    pappl_client_t *client,             // I - Client
    bool           allow_remote,        // I - Allow remote access?
    const char     *group,              // I - Group name, if any
    gid_t          groupid)             // I - Group ID, if any
{
  kq_app_check_t real = kqAppRealCheck();

  if (!real || !client)
    return HTTP_STATUS_FORBIDDEN;

  if (allow_remote && kqAppIsOpenOperation(client))
  {
    pappl_printer_t *printer = papplClientGetPrinter(client);
    char            print_group[256] = "";

    if (printer)
      papplPrinterGetPrintGroup(printer, print_group, sizeof(print_group));

    if (!group || !*group || strcmp(group, print_group))
      return HTTP_STATUS_CONTINUE;      // printing, or one's own job: no login

    return real(client, allow_remote, group, groupid);
  }

  http_status_t status = kqAppAdminStatus(client);

  if (status == HTTP_STATUS_FORBIDDEN)
    papplLogClient(client, PAPPL_LOGLEVEL_WARN, "Refused %s to a client that is "
                   "not an administrator.", ippOpString(papplClientGetOperation(client)));

  return status;
}

//
// 'kqAppIsPrivate()' - Whether a job attribute is a private value.
//

static bool                             // O - true if private
kqAppIsPrivate(const char *name)        // I - Attribute name
{
  if (name)
    for (const char *attr : kq_app_private_attrs)
      if (!strcmp(name, attr))
        return true;

  return false;
}

//
// 'kqAppSetViewer()' - Note who a client is, for the private values.
//
// A client that sends a login (and the PAM service is set) is checked now:
// an administrator's login shows everything.
//

static void
kqAppSetViewer(pappl_client_t *client,  // I - Client
               KQ_APP_VIEWER  *viewer)  // O - Who it is
{
  memset(viewer, 0, sizeof(*viewer));

  uid_t uid;
  bool  local = kqAppClientUser(client, &uid);

  if (local && kqAppIsAdminUser(uid))
  {
    viewer->client = client;
    viewer->admin  = true;
    return;
  }

  if (local)
  {
    struct passwd pw, *pwp = nullptr;
    char          buf[4096];

    if (!getpwuid_r(uid, &pw, buf, sizeof(buf), &pwp) && pwp)
      kqCopyText(viewer->names[0], sizeof(viewer->names[0]), pw.pw_name);
  }

  http_t     *http  = papplClientGetHTTP(client);
  const char *login = http ? httpGetField(http, HTTP_FIELD_AUTHORIZATION) : nullptr;
  http_addr_t *addr = http ? httpGetAddress(http) : nullptr;

  if (login && *login && addr && httpAddrFamily(addr) != AF_LOCAL &&
      papplSystemGetAuthService(papplClientGetSystem(client)) &&
      kqAppLoginStatus(client) == HTTP_STATUS_CONTINUE)
    viewer->admin = true;

  const char *user = papplClientGetUsername(client);

  if (user)
    kqCopyText(viewer->names[1], sizeof(viewer->names[1]), user);

  ipp_attribute_t *attr = ippFindAttribute(papplClientGetRequest(client),
                                           "requesting-user-name", IPP_TAG_NAME);

  if (attr && ippGetString(attr, 0, nullptr))
    kqCopyText(viewer->names[2], sizeof(viewer->names[2]),
               ippGetString(attr, 0, nullptr));

  viewer->client = client;
}

//
// 'kqAppSees()' - Whether a viewer sees the private values of a user's job.
//

static bool                             // O - true for the owner and admins
kqAppSees(const KQ_APP_VIEWER *viewer,  // I - Viewer
          const char          *owner)   // I - Job's owner
{
  if (viewer->admin)
    return true;

  if (owner && *owner)
    for (const char *name : viewer->names)
      if (*name && !strcmp(name, owner))
        return true;

  return false;
}

//
// '_papplClientProcessIPP()' - Answer an IPP request, noting who asks for
//                              jobs or notifications.
//

extern "C" bool                         // O - true to keep the connection
_papplClientProcessIPP(pappl_client_t *client) // I - Client
{
  typedef bool (*process_t)(pappl_client_t *);
  static process_t real = reinterpret_cast<process_t>(
      kqAppRealFunction(KQ_APP_REAL__papplClientProcessIPP));

  if (!real)
    return false;

  ipp_t    *request = client ? papplClientGetRequest(client) : nullptr;
  ipp_op_t op       = request ? ippGetOperation(request) : IPP_OP_CUPS_INVALID;

  if (op == IPP_OP_GET_JOBS || op == IPP_OP_GET_JOB_ATTRIBUTES ||
      op == IPP_OP_GET_NOTIFICATIONS)
    kqAppSetViewer(client, &kq_app_viewer);

  bool result = real(client);

  kq_app_viewer.client = nullptr;
  return result;
}

//
// '_papplJobCopyAttributesNoLock()' - Copy a job's attributes into an answer,
//                                     marking those of another user's job.
//

extern "C" void
_papplJobCopyAttributesNoLock(pappl_job_t    *job,    // I - Job
                              pappl_client_t *client, // I - Client
                              cups_array_t   *ra)     // I - Requested attributes
{
  typedef void (*copy_t)(pappl_job_t *, pappl_client_t *, cups_array_t *);
  static copy_t real = reinterpret_cast<copy_t>(
      kqAppRealFunction(KQ_APP_REAL__papplJobCopyAttributesNoLock));

  if (!real)
    return;

  ipp_t *response = client ? papplClientGetResponse(client) : nullptr;

  if (response && kq_app_viewer.client == client &&
      !kqAppSees(&kq_app_viewer, kqAppRealJobUser(job)))
    ippAddBoolean(response, IPP_TAG_JOB, kq_app_private_mark, 1);

  real(job, client, ra);
}

//
// 'kqAppCopyUnmarked()' - ippCopyAttributes() filter: all but the dropped.
//

static int                              // O - 1 to copy
kqAppCopyUnmarked(void            *context, // I - Attributes to drop
                  ipp_t           *dst,     // I - Unused
                  ipp_attribute_t *attr)    // I - Attribute
{
  (void)dst;

  KQ_APP_DROP *drop = static_cast<KQ_APP_DROP *>(context);

  if (drop->next < drop->attrs.size() && drop->attrs[drop->next] == attr)
  {
    drop->next ++;
    return 0;
  }

  return 1;
}

//
// 'ippWrite()' - Write an IPP message; an answer about jobs leaves out the
//                private values its viewer may not see.
//
// Job groups come marked (_papplJobCopyAttributesNoLock()); an event names
// its job's owner (job-originating-user-name).  The answer is sent as a
// copy without them: the attributes are found in one pass and skipped in
// another, whatever the number of jobs.
//

extern "C" ipp_state_t                  // O - IPP state
ippWrite(http_t *http,                  // I - Connection
         ipp_t  *ipp)                   // I - Message
{
  typedef ipp_state_t (*write_t)(http_t *, ipp_t *);
  static write_t real = reinterpret_cast<write_t>(
      kqAppRealFunction(KQ_APP_REAL_ippWrite));

  if (!real)
    return IPP_STATE_ERROR;

  const KQ_APP_VIEWER *viewer = &kq_app_viewer;

  if (!viewer->client || viewer->admin || !ipp ||
      http != papplClientGetHTTP(viewer->client) ||
      ipp != papplClientGetResponse(viewer->client))
    return real(http, ipp);

  KQ_APP_DROP                    drop = { {}, 0 };
  std::vector<ipp_attribute_t *> group;        // private values of this group
  ipp_tag_t                      group_tag = IPP_TAG_ZERO;
  bool                           marked = false, event_job = false;
  const char                     *owner = nullptr;

  auto end_group = [&]()
  {
    bool hide = marked || (group_tag == IPP_TAG_EVENT_NOTIFICATION && event_job &&
                           !kqAppSees(viewer, owner));

    if (hide)
      drop.attrs.insert(drop.attrs.end(), group.begin(), group.end());
    group.clear();
    marked = event_job = false;
    owner  = nullptr;
  };

  for (ipp_attribute_t *attr = ippFirstAttribute(ipp); attr;
       attr = ippNextAttribute(ipp))
  {
    const char *name = ippGetName(attr);

    if (!name || ippGetGroupTag(attr) != group_tag)
    {
      end_group();
      group_tag = name ? ippGetGroupTag(attr) : IPP_TAG_ZERO;
    }
    if (!name)
      continue;

    // The mark comes first in its job's group.
    if (!strcmp(name, kq_app_private_mark))
    {
      end_group();
      marked = true;
      drop.attrs.push_back(attr);
      continue;
    }

    if (kqAppIsPrivate(name))
      group.push_back(attr);
    if (!strcmp(name, "notify-job-id"))
      event_job = true;
    if (!strcmp(name, "job-originating-user-name"))
      owner = ippGetString(attr, 0, nullptr);
  }
  end_group();

  if (drop.attrs.empty())
    return real(http, ipp);

  ipp_t *answer = ippNew();
  int   minor;
  int   major = ippGetVersion(ipp, &minor);

  ippSetVersion(answer, major, minor);
  ippSetRequestId(answer, ippGetRequestId(ipp));
  ippSetStatusCode(answer, ippGetStatusCode(ipp));
  ippCopyAttributes(answer, ipp, 0, kqAppCopyUnmarked, &drop);

  ipp_state_t state = real(http, answer);

  ippDelete(answer);
  return state;
}

//
// 'papplJobGetUsername()' - A job's owner ("Withheld" on a status page
//                           shown to another user).
//

extern "C" const char *                 // O - User name
papplJobGetUsername(pappl_job_t *job)   // I - Job
{
  const char *owner = kqAppRealJobUser(job);

  if (kq_app_page_viewer.client && !kqAppSees(&kq_app_page_viewer, owner))
    return kq_app_withheld;

  return owner;
}

//
// 'papplJobGetName()' - A job's name ("Withheld" on a status page shown to
//                       another user).
//

extern "C" const char *                 // O - Job name
papplJobGetName(pappl_job_t *job)       // I - Job
{
  static kq_app_job_text_t real = reinterpret_cast<kq_app_job_text_t>(
      kqAppRealFunction(KQ_APP_REAL_papplJobGetName));

  if (!real || !job)
    return nullptr;

  if (kq_app_page_viewer.client && !kqAppSees(&kq_app_page_viewer, kqAppRealJobUser(job)))
    return kq_app_withheld;

  return real(job);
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
      papplLogClient(client, PAPPL_LOGLEVEL_WARN, "Refused %s to a client that "
                     "is not an administrator.", page->path);
      return papplClientRespond(client, code, nullptr, nullptr, 0, 0);
    }

    return (page->cb)(client, page->data);
  }

  kqAppSetViewer(client, &kq_app_page_viewer);

  bool result = (page->cb)(client, page->data);

  kq_app_page_viewer.client = nullptr;
  return result;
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
      kqAppRealFunction(KQ_APP_REAL_papplSystemAddResourceCallback));
  // PAPPL's pages that only show status (a form posted to them still
  // changes something: holding new jobs, a test page, ...).
  static void *status_pages[] =
  {
    kqAppRealFunction(KQ_APP_REAL__papplSystemWebHome),
    kqAppRealFunction(KQ_APP_REAL__papplPrinterWebHome),
    kqAppRealFunction(KQ_APP_REAL__papplPrinterWebSupplies),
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
