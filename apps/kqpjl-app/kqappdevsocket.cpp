//
// The application's own "socket" device: a network printer's raw port
// (socket://HOST[:PORT], port 9100 by default), one connection per job.
//
// PAPPL's socket device keeps one connection open for as long as jobs wait
// and cannot tell whether the printer took a job: a connection the printer
// dropped (it restarted) swallows small jobs without an error, and a printer
// that closes the connection unread leaves nothing to see.  This device
// works as CUPS's socket backend does.  Each job connects afresh
// (kqAppDeviceBegin(), waiting while the printer cannot be reached); every
// write is finished or fails; at the end of the job the sending side is
// shut down and the device waits, bounded, for the printer to close its
// side (kqAppDeviceEnd()).  The job counts as delivered only when the
// printer closed the connection in order and acknowledged every byte; a
// reset, a connection error or bytes left unacknowledged mean it was not.
//

#include "kqappcore.h"
#include "kqappdevsocket.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <linux/sockios.h>
#include <netdb.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

//
// Constants...
//

constexpr unsigned KQ_APP_SOCKET_MAGIC = 0x4b51534bU;   // "KQSK"
constexpr int      KQ_APP_SOCKET_PORT  = 9100;          // raw port
constexpr int      KQ_APP_CONNECT_MSEC = 10000;         // one connect attempt
constexpr int      KQ_APP_RETRY_SECONDS = 5;            // between attempts
constexpr int      KQ_APP_STALL_SECONDS = 300;          // printer takes nothing
constexpr int      KQ_APP_CANCEL_STALL_SECONDS = 10;    // ... for a cancelled job
constexpr int      KQ_APP_CLOSE_SECONDS = 30;           // printer closes its side
constexpr int      KQ_APP_ACK_SECONDS   = 5;            // last bytes acknowledged
constexpr int      KQ_APP_UNKNOWN_HOST_SECONDS = 30;    // a name no host has
// kqAppSocketConnect(): the host name does not exist (not an errno value).
constexpr int      KQ_APP_UNKNOWN_HOST = -1;

//
// Local types...
//

// One printer's connection (the device's data).
struct KQ_APP_SOCKET
{
  unsigned    magic = KQ_APP_SOCKET_MAGIC;
  int         fd    = -1;               // connection of the current job
  char        host[256] = "";           // printer's host name or address
  int         port  = KQ_APP_SOCKET_PORT;
  char        where[300] = "";          // "host:port" for messages
  int         error = 0;                // errno of the failure, 0 if none
  pappl_job_t *job  = nullptr;          // job being sent (for cancels)
};

//
// Local globals...
//

// The open connections to printers (reset when the process ends).
static std::mutex    kq_sockets_mutex;
static std::set<int> kq_sockets;

//
// Local functions...
//

static void    kqAppSocketCloseFd(KQ_APP_SOCKET *s);
static KQ_APP_SOCKET *kqAppSocketData(pappl_device_t *device);
static void    kqAppSocketClose(pappl_device_t *device);
static int     kqAppSocketConnect(KQ_APP_SOCKET *s);
static void    kqAppSocketDrop(KQ_APP_SOCKET *s, int error);
static bool    kqAppSocketOpen(pappl_device_t *device, const char *device_uri,
                               const char *name);
static ssize_t kqAppSocketRead(pappl_device_t *device, void *buffer,
                               size_t bytes);
static ssize_t kqAppSocketWrite(pappl_device_t *device, const void *buffer,
                                size_t bytes);

//
// 'kqAppSocketData()' - This device's connection, if it is one of ours.
//

static KQ_APP_SOCKET *                  // O - Connection or nullptr
kqAppSocketData(pappl_device_t *device) // I - Device
{
  KQ_APP_SOCKET *s = static_cast<KQ_APP_SOCKET *>(papplDeviceGetData(device));

  // Only this scheme's open callback sets device data that begins so; other
  // schemes (USB) keep their own records.
  return s && s->magic == KQ_APP_SOCKET_MAGIC ? s : nullptr;
}

//
// 'kqAppSocketCloseFd()' - Close the connection (no longer listed).
//

static void
kqAppSocketCloseFd(KQ_APP_SOCKET *s)    // I - Connection
{
  if (s->fd < 0)
    return;

  {
    std::lock_guard<std::mutex> lock(kq_sockets_mutex);

    kq_sockets.erase(s->fd);
  }
  close(s->fd);
  s->fd = -1;
}

//
// 'kqAppAbandonConnections()' - Reset the printers' connections at exit.
//
// A connection closed in order looks to the printer like a job that ended;
// one that is reset does not, so a job the stop cut is not taken whole.
//

void
kqAppAbandonConnections(void)
{
  std::lock_guard<std::mutex> lock(kq_sockets_mutex);
  struct linger               reset;

  reset.l_onoff  = 1;
  reset.l_linger = 0;
  for (int fd : kq_sockets)
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
}

//
// 'kqAppSocketDrop()' - Close the connection after a failure.
//

static void
kqAppSocketDrop(KQ_APP_SOCKET *s,       // I - Connection
                int           error)    // I - errno of the failure
{
  kqAppSocketCloseFd(s);
  s->error = error ? error : EIO;
}

//
// 'kqAppSocketConnect()' - Make one attempt to connect to the printer.
//

static int                              // O - 0, or an errno value
kqAppSocketConnect(KQ_APP_SOCKET *s)    // I - Connection
{
  char            portname[16];
  http_addrlist_t *list, *addr;
  int             fd = -1;

  // Out of descriptors, libcups would report the printer's host as down.
  int probe = fcntl(0, F_DUPFD_CLOEXEC, 0);

  if (probe < 0 && errno != EBADF)
    return errno;
  if (probe >= 0)
    close(probe);

  snprintf(portname, sizeof(portname), "%d", s->port);
  if ((list = httpAddrGetList(s->host, AF_UNSPEC, portname)) == nullptr)
  {
    // A name that does not exist (a placeholder copied as it stands, a
    // typing error) never becomes reachable; a name service that does not
    // answer may yet.
    struct addrinfo hints = {}, *found = nullptr;

    hints.ai_socktype = SOCK_STREAM;
    int status = getaddrinfo(s->host, portname, &hints, &found);

    if (found)
      freeaddrinfo(found);
    return status == EAI_NONAME || status == EAI_FAIL || status == EAI_NODATA ?
           KQ_APP_UNKNOWN_HOST : EHOSTUNREACH;
  }

  errno = 0;
  addr  = httpAddrConnect2(list, &fd, KQ_APP_CONNECT_MSEC, nullptr);
  int error = errno ? errno : ECONNREFUSED;

  httpAddrFreeList(list);
  if (!addr || fd < 0)
    return error;

  int flags = 1;

  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &flags, sizeof(flags));
  s->fd    = fd;
  s->error = 0;

  std::lock_guard<std::mutex> lock(kq_sockets_mutex);

  kq_sockets.insert(fd);
  return 0;
}

//
// 'kqAppSocketOpen()' - Open the device: check the URI, connect later.
//
// PAPPL opens the device once and keeps it while jobs wait; the connection
// itself belongs to each job (kqAppDeviceBegin()).
//

static bool                             // O - true on success
kqAppSocketOpen(pappl_device_t *device, // I - Device
                const char     *device_uri, // I - socket://HOST[:PORT]
                const char     *name)   // I - Job name (unused)
{
  (void)name;

  char scheme[32], userpass[32], host[256], resource[256];
  int  port = 0;

  if (httpSeparateURI(HTTP_URI_CODING_ALL, device_uri, scheme, sizeof(scheme),
                      userpass, sizeof(userpass), host, sizeof(host), &port,
                      resource, sizeof(resource)) < HTTP_URI_STATUS_OK ||
      !host[0])
  {
    papplDeviceError(device, "Bad printer address '%s': use socket://HOST:PORT.",
                     device_uri);
    return false;
  }

  KQ_APP_SOCKET *s = new KQ_APP_SOCKET;

  kqCopyText(s->host, sizeof(s->host), host);
  s->port = port > 0 ? port : KQ_APP_SOCKET_PORT;
  snprintf(s->where, sizeof(s->where), "%s:%d", s->host, s->port);
  papplDeviceSetData(device, s);
  return true;
}

//
// 'kqAppSocketClose()' - Close the device.
//

static void
kqAppSocketClose(pappl_device_t *device) // I - Device
{
  KQ_APP_SOCKET *s = kqAppSocketData(device);

  if (!s)
    return;

  // What was written outside a job: let the printer read it before closing.
  if (s->fd >= 0 && !shutdown(s->fd, SHUT_WR))
  {
    struct pollfd pfd;
    char          back[1024];

    pfd.fd     = s->fd;
    pfd.events = POLLIN;
    while (poll(&pfd, 1, 2000) > 0 && recv(s->fd, back, sizeof(back), 0) > 0);
  }
  kqAppSocketCloseFd(s);
  s->magic = 0;
  delete s;
  papplDeviceSetData(device, nullptr);
}

//
// 'kqAppSocketRead()' - Read what the printer sends back.
//

static ssize_t                          // O - Bytes read or -1
kqAppSocketRead(pappl_device_t *device, // I - Device
                void           *buffer, // I - Buffer
                size_t         bytes)   // I - Its size
{
  KQ_APP_SOCKET *s = kqAppSocketData(device);
  struct pollfd pfd;

  if (!s || s->fd < 0)
    return -1;

  pfd.fd     = s->fd;
  pfd.events = POLLIN;
  if (poll(&pfd, 1, 10000) <= 0)
    return -1;

  ssize_t n;

  while ((n = recv(s->fd, buffer, bytes, 0)) < 0 && errno == EINTR);
  return n;
}

//
// 'kqAppSocketWrite()' - Write all of a buffer, or fail.
//
// A printer that takes nothing for KQ_APP_STALL_SECONDS (a cancelled job's
// for KQ_APP_CANCEL_STALL_SECONDS) has gone away.  After a failure every
// write fails until the job ends (kqAppDeviceEnd()), so nothing of a failed
// job (PAPPL's buffer still holds its last bytes) reaches another
// connection.
//

static ssize_t                          // O - bytes, or -1 on error
kqAppSocketWrite(pappl_device_t *device,// I - Device
                 const void     *buffer,// I - Data
                 size_t         bytes)  // I - Length
{
  KQ_APP_SOCKET *s = kqAppSocketData(device);
  const char    *p = static_cast<const char *>(buffer);
  size_t        left = bytes;
  double        stalled = kqAppNow();

  if (!s || s->error)
    return -1;

  // A connection opened outside a job (papplPrinterOpenDevice(), for the
  // display message of Identify-Printer) connects on its first write.
  if (s->fd < 0 && (s->error = kqAppSocketConnect(s)) != 0)
    return -1;

  while (left > 0)
  {
    ssize_t n = send(s->fd, p, left, MSG_NOSIGNAL | MSG_DONTWAIT);

    if (n > 0)
    {
      p       += n;
      left    -= static_cast<size_t>(n);
      stalled  = kqAppNow();
      continue;
    }

    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
    {
      kqAppSocketDrop(s, errno);
      return -1;
    }

    struct pollfd pfd;

    pfd.fd     = s->fd;
    pfd.events = POLLOUT;
    if (poll(&pfd, 1, 1000) < 0 && errno != EINTR)
    {
      kqAppSocketDrop(s, errno);
      return -1;
    }

    double limit = s->job && papplJobIsCanceled(s->job) ?
                   KQ_APP_CANCEL_STALL_SECONDS : KQ_APP_STALL_SECONDS;

    if (kqAppNow() - stalled > limit)
    {
      kqAppSocketDrop(s, ETIMEDOUT);
      return -1;
    }
  }

  return static_cast<ssize_t>(bytes);
}

//
// 'kqAppAddSocketScheme()' - Register the "socket" device scheme.
//
// Registered before PAPPL's own schemes, this one serves "socket:" URIs.
//

void
kqAppAddSocketScheme(void)
{
  papplDeviceAddScheme("socket", PAPPL_DEVTYPE_SOCKET, nullptr,
                       kqAppSocketOpen, kqAppSocketClose, kqAppSocketRead,
                       kqAppSocketWrite, nullptr, nullptr);
}

//
// 'kqAppDeviceBegin()' - Connect to the printer for one job.
//
// Bytes of an earlier job still in PAPPL's buffer are dropped, never sent.
// While the printer cannot be reached the job waits (its message says for
// what), as long as it is not cancelled and the application runs.  A host
// name that does not exist fails the job after KQ_APP_UNKNOWN_HOST_SECONDS
// with a message that says so, instead of waiting for ever.  Other devices
// (USB) are used as PAPPL opened them.
//

int                                     // O - 0, or -1 (reason set)
kqAppDeviceBegin(pappl_job_t    *job,   // I - Job
                 pappl_device_t *device,// I - Device
                 char           *reason,// O - Why not
                 size_t         reasonsize) // I - Size of reason
{
  KQ_APP_SOCKET *s = kqAppSocketData(device);

  if (!s)
    return 0;

  kqAppSocketCloseFd(s);
  s->error = EIO;                       // the flush below sends nothing
  papplDeviceFlush(device);
  s->job   = job;

  pappl_system_t *system = papplPrinterGetSystem(papplJobGetPrinter(job));
  bool           waited  = false;
  int            told    = 0;           // the failure the job's message names
  double         unknown_since = 0.0;   // since when the host name is unknown

  for (;;)
  {
    int error = kqAppSocketConnect(s);

    if (!error)
      break;

    if (error != KQ_APP_UNKNOWN_HOST)
      unknown_since = 0.0;
    else if (unknown_since == 0.0)
      unknown_since = kqAppNow();
    else if (kqAppNow() - unknown_since >= KQ_APP_UNKNOWN_HOST_SECONDS)
    {
      snprintf(reason, reasonsize, "The printer's host name '%s' is not known: "
               "give the printer its real address (kqpjl-app modify -d PRINTER "
               "-v socket://ADDRESS:%d).", s->host, s->port);
      s->error = EHOSTUNREACH;
      return -1;
    }

    if (error != told)
    {
      if (error == KQ_APP_UNKNOWN_HOST)
      {
        papplLogJob(job, PAPPL_LOGLEVEL_WARN, "The printer's host name '%s' is "
                    "not known; the job fails in %d seconds unless it becomes "
                    "known.", s->host, KQ_APP_UNKNOWN_HOST_SECONDS);
        papplJobSetMessage(job, "Waiting for the printer at %s: the host name "
                           "'%s' is not known; the job fails in %d seconds unless "
                           "it becomes known.", s->where, s->host,
                           KQ_APP_UNKNOWN_HOST_SECONDS);
      }
      else
      {
        papplLogJob(job, PAPPL_LOGLEVEL_WARN, "Unable to connect to the printer "
                    "at %s (%s); trying again every %d seconds.", s->where,
                    strerror(error), KQ_APP_RETRY_SECONDS);
        papplJobSetMessage(job, "Waiting for the printer at %s (%s).", s->where,
                           strerror(error));
      }
      told   = error;
      waited = true;
    }

    if (error == KQ_APP_UNKNOWN_HOST)
      error = EHOSTUNREACH;

    for (int i = 0; i < KQ_APP_RETRY_SECONDS * 4; i ++)
    {
      if (papplJobIsCanceled(job) || !papplSystemIsRunning(system))
      {
        snprintf(reason, reasonsize, "The printer at %s could not be reached "
                 "(%s).", s->where, strerror(error));
        s->error = error;
        return -1;
      }
      usleep(250000);
    }
  }

  if (waited)
    papplJobSetMessage(job, "Sending the job to the printer at %s.", s->where);

  return 0;
}

//
// 'kqAppDeviceEnd()' - End a job's connection; whether the printer took it.
//
// The sending side is shut down; what the printer sends back is read and
// dropped until it closes its side.  Delivered means: no error, the printer
// closed in order (or kept the connection open past KQ_APP_CLOSE_SECONDS)
// and acknowledged every byte.
//

int                                     // O - 0 if delivered, -1 (reason set)
kqAppDeviceEnd(pappl_device_t *device,  // I - Device
               char           *reason,  // O - Why it was not delivered
               size_t         reasonsize) // I - Size of reason
{
  KQ_APP_SOCKET *s = kqAppSocketData(device);

  if (!s)
    return 0;

  s->job = nullptr;
  if (s->fd < 0 || s->error)
  {
    snprintf(reason, reasonsize, "the connection to %s failed: %s", s->where,
             strerror(s->error ? s->error : EIO));
    kqAppSocketDrop(s, 0);
    s->error = 0;
    return -1;
  }

  if (shutdown(s->fd, SHUT_WR))
  {
    int error = errno;

    snprintf(reason, reasonsize, "the connection to %s failed: %s", s->where,
             strerror(error));
    kqAppSocketDrop(s, error);
    s->error = 0;
    return -1;
  }

  double start = kqAppNow();
  char   back[4096];

  while (kqAppNow() - start < KQ_APP_CLOSE_SECONDS)
  {
    struct pollfd pfd;

    pfd.fd     = s->fd;
    pfd.events = POLLIN;
    if (poll(&pfd, 1, 1000) <= 0)
      continue;

    ssize_t n = recv(s->fd, back, sizeof(back), MSG_DONTWAIT);

    if (n == 0)
      break;
    if (n < 0 && errno != EAGAIN && errno != EINTR)
    {
      int error = errno;

      snprintf(reason, reasonsize, "the printer at %s closed the connection "
               "before it took the whole job (%s)", s->where, strerror(error));
      kqAppSocketDrop(s, error);
      s->error = 0;
      return -1;
    }
  }

  // A closed connection is not yet a delivered job: a printer that closed
  // without reading answers the bytes that reach it with a reset.
  double acked = kqAppNow();
  int    unacked = -1, error = 0;

  for (;;)
  {
    socklen_t len = sizeof(error);

    if (getsockopt(s->fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error)
      break;
    if (ioctl(s->fd, SIOCOUTQ, &unacked) == 0 && unacked == 0)
      break;
    if (kqAppNow() - acked > KQ_APP_ACK_SECONDS)
      break;
    usleep(10000);
  }

  if (error || unacked != 0)
  {
    if (error)
      snprintf(reason, reasonsize, "the printer at %s did not take the job "
               "(%s)", s->where, strerror(error));
    else
      snprintf(reason, reasonsize, "the printer at %s did not acknowledge the "
               "last %d bytes of the job", s->where, unacked);
    kqAppSocketDrop(s, error ? error : ETIMEDOUT);
    s->error = 0;
    return -1;
  }

  kqAppSocketCloseFd(s);
  s->error = 0;
  return 0;
}
