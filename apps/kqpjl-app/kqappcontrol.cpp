//
// The control socket of the printer application.
//
// The sub-commands ("add", "shutdown", ...) reach the server through a
// local socket, and PAPPL lets every client of that socket administer
// everything.  PAPPL 1.3 makes it world-writable in /tmp (or /run for root)
// and binds over a running server's socket, so one instance could take over
// another's.  Here each instance's socket is its own: it lies in a folder
// only its owner can enter (the service's runtime directory, the user's
// XDG_RUNTIME_DIR, or a private folder under the temporary directory), has
// mode 0600, and a second server for the same socket refuses to start.
// PAPPL's path function is wrapped, so the server and every sub-command
// agree on the place (libpappl calls it through its PLT).  The server
// notes its socket once it listens and removes it when it ends, unless
// another server has taken its place meanwhile.
//
//   service (systemd RuntimeDirectory=):  $RUNTIME_DIRECTORY/kqpjl-app.sock
//   root:                                 /run/kqpjl-app/kqpjl-app.sock
//   a user with XDG_RUNTIME_DIR:          $XDG_RUNTIME_DIR/kqpjl-app.sock
//   any other user:                       $TMPDIR/kqpjl-app<uid>/kqpjl-app.sock
//

#include "kqappcontrol.h"
#include "kqapppappl.h"

#include "kqlinuxprint.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

//
// Local globals...
//

// How often (every 100 ms) a sub-command tries a server that is starting.
static const int KQ_APP_STARTING_TRIES = 100;

// The socket of the system service when root runs or asks for it.
static const char kq_app_root_dir[] = "/run/kqpjl-app";

// Held for the server's life: the lock beside its socket, and its path.
static int  kq_app_socket_lock = -1;
static char kq_app_socket_lock_path[1200] = "";

// The server's control socket, as it was when the server started.
static char        kq_app_socket[1024] = "";
static struct stat kq_app_socket_st;

//
// Local functions...
//

static bool kqAppIsPrivateDir(const char *dir, uid_t uid);
static void kqAppReleaseSocket(void);
static void kqAppSocketDir(uid_t uid, char *dir, size_t dirsize);

//
// 'kqAppIsPrivateDir()' - Whether a folder is the user's alone.
//

static bool                             // O - true if owned by uid, mode 0700
kqAppIsPrivateDir(const char *dir,      // I - Folder
                  uid_t      uid)       // I - Its owner
{
  struct stat st;

  return !lstat(dir, &st) && S_ISDIR(st.st_mode) && st.st_uid == uid &&
         !(st.st_mode & (S_IRWXG | S_IRWXO));
}

//
// 'kqAppReleaseSocket()' - Remove the lock when the server ends.
//
// The file goes before the lock is let go; a server starting at that moment
// makes a new one.
//

static void
kqAppReleaseSocket(void)
{
  if (kq_app_socket_lock < 0)
    return;

  unlink(kq_app_socket_lock_path);
  close(kq_app_socket_lock);
  kq_app_socket_lock = -1;
}

//
// 'kqAppSocketDir()' - The folder of a user's control socket.
//

static void
kqAppSocketDir(uid_t  uid,              // I - User of the server
               char   *dir,             // O - Folder
               size_t dirsize)          // I - Size of dir
{
  const char *value;

  if (uid == getuid() && (value = getenv("RUNTIME_DIRECTORY")) != nullptr &&
      *value == '/')
  {
    // systemd may list several folders: the first is the application's.
    snprintf(dir, dirsize, "%.*s", static_cast<int>(strcspn(value, ":")), value);
  }
  else if (uid == 0)
    snprintf(dir, dirsize, "%s", kq_app_root_dir);
  else if (uid == getuid() && (value = getenv("XDG_RUNTIME_DIR")) != nullptr &&
           *value == '/' && kqAppIsPrivateDir(value, uid))
    snprintf(dir, dirsize, "%s", value);
  else
    snprintf(dir, dirsize, "%s/kqpjl-app%u", papplGetTempDir(),
             static_cast<unsigned>(uid));
}

//
// '_papplMainloopGetServerPath()' - The control socket of a user's server.
//

extern "C" char *                       // O - Socket path
_papplMainloopGetServerPath(const char *base_name, // I - Application name
                            uid_t      uid,        // I - User of the server
                            char       *buffer,    // O - Path
                            size_t     bufsize)    // I - Size of buffer
{
  (void)base_name;

  char dir[1024];

  kqAppSocketDir(uid, dir, sizeof(dir));
  // A folder name too long for the buffer gives a path no server listens on.
  if (snprintf(buffer, bufsize, "%s/kqpjl-app.sock", dir) >= static_cast<int>(bufsize))
    buffer[0] = '\0';
  return buffer;
}

//
// 'kqAppServerStarting()' - Whether a server holds the lock of a socket.
//

static bool                             // O - true while a server holds it
kqAppServerStarting(const char *path)   // I - Control socket
{
  char lock[1200];

  if (!path[0])
    return false;
  snprintf(lock, sizeof(lock), "%s.lock", path);

  int fd = open(lock, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);

  if (fd < 0)
    return false;

  bool held = flock(fd, LOCK_SH | LOCK_NB) && errno == EWOULDBLOCK;

  close(fd);
  return held;
}

//
// 'kqAppConnectQuietly()' - Reach the running server, or null.
//

http_t *                                // O - Connection, or null
kqAppConnectQuietly(const char *base_name) // I - Application name
{
  typedef http_t *(*connect_t)(const char *, bool);
  static connect_t real = reinterpret_cast<connect_t>(
      kqAppRealFunction(KQ_APP_REAL__papplMainloopConnect));

  return real ? real(base_name, false) : nullptr;
}

//
// '_papplMainloopConnect()' - Reach the running server, or say there is none.
//
// PAPPL would start a server of its own in the background when none answers
// (a private one, listening on every address, with printers apart from the
// service's; as root it fails with "Unable to start server").  A sub-command
// instead says that no server runs and how to start one.
//

extern "C" http_t *                     // O - Connection, or null
_papplMainloopConnect(const char *base_name, // I - Application name
                      bool       auto_start) // I - Ignored: never starts one
{
  (void)auto_start;

  char path[1100];

  _papplMainloopGetServerPath(base_name, getuid(), path, sizeof(path));

  http_t *http = kqAppConnectQuietly(base_name);

  // A server that holds the socket's lock is starting: PAPPL listens on its
  // network port before the control socket.  It gets a few seconds.
  for (int i = 0; !http && i < KQ_APP_STARTING_TRIES && kqAppServerStarting(path); i ++)
  {
    usleep(100000);
    http = kqAppConnectQuietly(base_name);
  }

  if (!http)
    fprintf(stderr,
            "kqpjl-app: No kqpjl-app server is running (none answers on %s).\n"
            "Start one: \"systemctl start kqpjl-app\" for the service (as root), "
            "or \"kqpjl-app server &\" by hand.\n", path);

  return http;
}

//
// 'papplSystemAddListeners()' - Listen, the control socket for its owner only.
//

extern "C" bool                         // O - true on success
papplSystemAddListeners(pappl_system_t *system, // I - System
                        const char     *name)   // I - Host, address or socket
{
  typedef bool (*add_t)(pappl_system_t *, const char *);
  static add_t real = reinterpret_cast<add_t>(
      kqAppRealFunction(KQ_APP_REAL_papplSystemAddListeners));

  if (!real)
    return false;

  bool ok = real(system, name);

  // libcups leaves a listening socket writable for everyone.
  if (ok && name && *name == '/' && chmod(name, S_IRUSR | S_IWUSR))
  {
    papplLog(system, PAPPL_LOGLEVEL_ERROR, "Unable to protect '%s': %s", name,
             strerror(errno));
    return false;
  }

  return ok;
}

//
// 'kqAppClaimSocket()' - Make the server's socket folder and claim its socket.
//
// Returns 0, or -1 after one "ERROR: " line when another server holds the
// socket or the folder is not the user's own.
//

int                                     // O - 0 or -1
kqAppClaimSocket(void)
{
  char dir[1024], path[1100], lock[1200];

  kqAppSocketDir(getuid(), dir, sizeof(dir));
  snprintf(path, sizeof(path), "%s/kqpjl-app.sock", dir);
  snprintf(lock, sizeof(lock), "%s.lock", path);

  if (mkdir(dir, S_IRWXU) && errno != EEXIST)
  {
    fprintf(stderr, "ERROR: Unable to create the folder '%s' of the control "
            "socket: %s\n", dir, strerror(errno));
    return -1;
  }

  if (!kqAppIsPrivateDir(dir, getuid()))
  {
    fprintf(stderr, "ERROR: The folder '%s' of the control socket must belong "
            "to this user alone (mode 0700).\n", dir);
    return -1;
  }

  int fd = open(lock, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);

  if (fd < 0)
  {
    fprintf(stderr, "ERROR: Unable to open '%s': %s\n", lock, strerror(errno));
    return -1;
  }

  if (flock(fd, LOCK_EX | LOCK_NB))
  {
    close(fd);
    fprintf(stderr, "ERROR: A kqpjl-app server already runs on %s: stop it "
            "first (kqpjl-app shutdown).\n", path);
    return -1;
  }

  if (kq_app_socket_lock >= 0)
    close(kq_app_socket_lock);
  else
  {
    atexit(kqAppReleaseSocket);
    at_quick_exit(kqAppReleaseSocket);  // the server's stop
  }

  kq_app_socket_lock = fd;
  snprintf(kq_app_socket_lock_path, sizeof(kq_app_socket_lock_path), "%s", lock);
  return 0;
}

//
// 'kqAppNoteSocket()'' - Note the control socket the server listens on.
//

bool                                    // O - false: once
kqAppNoteSocket(pappl_system_t *system, // I - System
                void           *data)   // I - Unused
{
  (void)system;
  (void)data;

  char path[sizeof(kq_app_socket)];

  if (_papplMainloopGetServerPath("kqpjl-app", getuid(), path, sizeof(path)) &&
      !stat(path, &kq_app_socket_st))
  {
    kqCopyText(kq_app_socket, sizeof(kq_app_socket), path);
    at_quick_exit(kqAppRemoveSocket);   // the server's stop
  }

  return false;
}

//
// 'kqAppRemoveSocket()' - Remove the control socket the server listened on.
//
// PAPPL leaves the socket behind; it goes unless another server has taken
// its place meanwhile (also when the server stops, through quick_exit()).
//

void
kqAppRemoveSocket(void)
{
  struct stat st;

  if (kq_app_socket[0] && !stat(kq_app_socket, &st) &&
      st.st_dev == kq_app_socket_st.st_dev && st.st_ino == kq_app_socket_st.st_ino)
    unlink(kq_app_socket);
}
