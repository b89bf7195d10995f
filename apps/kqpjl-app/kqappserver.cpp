//
// The printer application's system: the server options ("-o NAME=VALUE"
// with "server") become PAPPL's system with its listeners, folders, log
// level, state file and footer.
//

#include "kqappaccess.h"
#include "kqappcontrol.h"
#include "kqappdevices.h"
#include "kqappdriver.h"
#include "kqappguard.h"
#include "kqappjob.h"
#include "kqapppin.h"
#include "kqappserver.h"
#include "kqappstate.h"
#include "kqappstrings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

//
// Local globals...
//

// The folder of a sub-command's system (removed when it ends).
static char kq_app_tempdir[1024] = "";

//
// Local functions...
//

static void  kqAppRemoveTempDir(void);
static void  kqAppStatePath(int num_options, cups_option_t *options,
                            char *path, size_t pathsize);

//
// 'kqAppRemoveTempDir()' - Remove the folder of a sub-command's system.
//

static void
kqAppRemoveTempDir(void)
{
  if (kq_app_tempdir[0])
    rmdir(kq_app_tempdir);
}

//
// 'kqAppStatePath()' - Where the printers and their defaults are kept.
//
// "-o state-file=" names it; otherwise the usual place: /var/lib for the
// system service, the user's configuration folder for anyone else.
//

static void
kqAppStatePath(int           num_options,   // I - Number of options
               cups_option_t *options,      // I - Server options
               char          *path,         // O - State file
               size_t        pathsize)      // I - Size of path
{
  const char *value = cupsGetOption("state-file", num_options, options);
  const char *home;

  if (value && *value)
    snprintf(path, pathsize, "%s", value);
  else if (getuid() == 0)
    snprintf(path, pathsize, "/var/lib/kqpjl-app.state");
  else if ((value = getenv("XDG_CONFIG_HOME")) != nullptr && *value)
    snprintf(path, pathsize, "%s/kqpjl-app.state", value);
  else if ((home = getenv("HOME")) != nullptr && *home)
  {
    char dir[1024];

    snprintf(dir, sizeof(dir), "%.1000s/.config", home);
    mkdir(dir, 0700);
    snprintf(path, pathsize, "%s/kqpjl-app.state", dir);
  }
  else
    snprintf(path, pathsize, "%s/kqpjl-app%d.state", papplGetTempDir(),
             static_cast<int>(getuid()));
}

//
// 'kqAppSystemCallback()' - Create the system from the server options.
//

pappl_system_t *                        // O - System
kqAppSystemCallback(int           num_options, // I - Number of options
                    cups_option_t *options,    // I - Server options
                    void          *data)       // I - Unused
{
  (void)data;

  const char       *value;
  int              port     = 0;
  pappl_loglevel_t loglevel = PAPPL_LOGLEVEL_INFO;
  pappl_soptions_t soptions = PAPPL_SOPTIONS_MULTI_QUEUE |
                              PAPPL_SOPTIONS_WEB_INTERFACE |
                              PAPPL_SOPTIONS_WEB_LOG;
  static char      state_file[2048];

  if ((value = cupsGetOption("server-port", num_options, options)) != nullptr)
  {
    char *end;
    long n = strtol(value, &end, 10);

    if (*end || n < 0 || n > 65535)
    {
      fprintf(stderr, "kqpjl-app: Bad server-port '%s'.\n", value);
      return nullptr;
    }
    port = static_cast<int>(n);
  }

  // Info is the most the log says by default: at debug PAPPL itself writes
  // every request attribute, a job's PIN among them.
  if ((value = cupsGetOption("log-level", num_options, options)) != nullptr)
  {
    static const char *const levels[] = { "debug", "info", "warn", "error",
                                          "fatal" };
    bool found = false;

    for (size_t i = 0; i < std::size(levels); i ++)
      if (!strcmp(value, levels[i]))
      {
        loglevel = static_cast<pappl_loglevel_t>(PAPPL_LOGLEVEL_DEBUG +
                                                 static_cast<int>(i));
        found    = true;
      }

    if (!found)
    {
      fprintf(stderr, "kqpjl-app: Bad log-level '%s'.\n", value);
      return nullptr;
    }
  }

  // "-o server-options=web-remote,no-tls,...": PAPPL's own option words.
  if ((value = cupsGetOption("server-options", num_options, options)) != nullptr)
  {
    static const struct
    {
      const char       *name;
      pappl_soptions_t set, clear;
    } words[] =
    {
      { "dnssd-host",       PAPPL_SOPTIONS_DNSSD_HOST,    0 },
      { "no-multi-queue",   0,                            PAPPL_SOPTIONS_MULTI_QUEUE },
      { "raw-socket",       PAPPL_SOPTIONS_RAW_SOCKET,    0 },
      { "usb-printer",      PAPPL_SOPTIONS_USB_PRINTER,   0 },
      { "no-web-interface", 0,                            PAPPL_SOPTIONS_WEB_INTERFACE },
      { "web-log",          PAPPL_SOPTIONS_WEB_LOG,       0 },
      { "web-network",      PAPPL_SOPTIONS_WEB_NETWORK,   0 },
      { "web-remote",       PAPPL_SOPTIONS_WEB_REMOTE,    0 },
      { "web-security",     PAPPL_SOPTIONS_WEB_SECURITY,  0 },
      { "web-tls",          PAPPL_SOPTIONS_WEB_TLS,       0 },
      { "no-tls",           PAPPL_SOPTIONS_NO_TLS,        0 },
    };
    char list[1024], *word, *next;

    snprintf(list, sizeof(list), "%s", value);
    for (word = list; word && *word; word = next)
    {
      if ((next = strchr(word, ',')) != nullptr)
        *next++ = '\0';

      bool found = !strcmp(word, "none");

      for (const auto &w : words)
        if (!strcmp(word, w.name))
        {
          soptions = (soptions | w.set) & ~w.clear;
          found    = true;
        }

      if (!found)
      {
        fprintf(stderr, "kqpjl-app: Unknown server option '%s'.\n", word);
        return nullptr;
      }
    }
  }

  // Only a server listens, spools and keeps state; other sub-commands (such
  // as "drivers") create a system just to ask it something.
  bool is_server = !strcmp(kq_app_subcommand, "server") ||
                   cupsGetOption("private-server", num_options, options);

  if ((value = cupsGetOption("device-types", num_options, options)) != nullptr &&
      kqAppSetDeviceTypes(value))
  {
    fprintf(stderr, "kqpjl-app: Bad device-types '%s' (local, network or all).\n",
            value);
    return nullptr;
  }

  // One server per control socket: a second one must not take it over.
  if (is_server && kqAppClaimSocket())
    return nullptr;

  // What a server writes (state, journal, spool, log) is its user's alone,
  // whatever the umask it was started with.
  if (is_server)
    umask(077);

  const char *spooldir = cupsGetOption("spool-directory", num_options, options);
  static char default_spool[1024];

  // Without "-o spool-directory=": /var/spool for the system service, the
  // user's configuration folder for anyone else (as PAPPL's own default).
  if (is_server && (!spooldir || !*spooldir))
  {
    const char *home = getenv("HOME");

    if (getuid() == 0)
      snprintf(default_spool, sizeof(default_spool), "/var/spool/kqpjl-app");
    else if ((value = getenv("XDG_CONFIG_HOME")) != nullptr && *value)
      snprintf(default_spool, sizeof(default_spool), "%.1000s/kqpjl-app.d", value);
    else if (home && *home)
    {
      snprintf(default_spool, sizeof(default_spool), "%.1000s/.config", home);
      mkdir(default_spool, 0700);
      snprintf(default_spool, sizeof(default_spool), "%.1000s/.config/kqpjl-app.d",
               home);
    }
    else
      snprintf(default_spool, sizeof(default_spool), "%s/kqpjl-app%d.d",
               papplGetTempDir(), static_cast<int>(getuid()));

    mkdir(default_spool, 0700);
    spooldir = default_spool;
  }
  // A sub-command's system spools nothing, but PAPPL would make (and leave)
  // a folder in the temporary directory for it: it gets one that goes.
  if (!is_server && (!spooldir || !*spooldir))
  {
    snprintf(kq_app_tempdir, sizeof(kq_app_tempdir), "%s/kqpjl-appXXXXXX",
             papplGetTempDir());
    if (mkdtemp(kq_app_tempdir))
    {
      atexit(kqAppRemoveTempDir);
      spooldir = kq_app_tempdir;
    }
    else
      kq_app_tempdir[0] = '\0';
  }

  const char *logfile  = cupsGetOption("log-file", num_options, options);
  const char *hostname = cupsGetOption("server-hostname", num_options, options);
  const char *listen   = cupsGetOption("listen-hostname", num_options, options);
  const char *auth     = cupsGetOption("auth-service", num_options, options);

  pappl_system_t *system = papplSystemCreate(soptions, "kqpjl-app", port,
                                             "_print,_universal", spooldir,
                                             logfile ? logfile : "-", loglevel,
                                             auth, false);
  if (!system)
    return nullptr;

  if (!is_server)
  {
    papplSystemSetPrinterDrivers(system, static_cast<int>(std::size(kq_app_drivers)),
                                 kq_app_drivers, nullptr, nullptr,
                                 kqAppDriverCallback, nullptr);
    return system;
  }

  // "-o listen-hostname=127.0.0.1,192.0.2.7": each address of the list.
  char addresses[1024], *address, *next;

  snprintf(addresses, sizeof(addresses), "%s", listen ? listen : "");
  for (address = addresses; address; address = next)
  {
    if ((next = strchr(address, ',')) != nullptr)
      *next++ = '\0';

    if ((*address || address == addresses) &&
        !papplSystemAddListeners(system, *address ? address : nullptr))
    {
      fprintf(stderr, "kqpjl-app: Unable to listen on %s.\n",
              *address ? address : "the network");
      papplSystemDelete(system);
      return nullptr;
    }
  }

  if (hostname)
    papplSystemSetHostName(system, hostname);
  // Administrators: root, the server's user and the group's members (by
  // their credentials), and logins through the PAM service (members of the
  // group too when one is named here).
  value = cupsGetOption("admin-group", num_options, options);
  kqAppSetAdminGroup(value ? value : "lpadmin");
  if (value && *value)
    papplSystemSetAdminGroup(system, value);

  papplSystemSetFooterHTML(system, kq_app_footer);
  kqAppAddStrings(system);
  papplSystemSetPrinterDrivers(system, static_cast<int>(std::size(kq_app_drivers)),
                               kq_app_drivers, nullptr, nullptr,
                               kqAppDriverCallback, nullptr);
  papplSystemSetEventCallback(system, kqAppJobEvent, nullptr);

  // PostScript becomes PDF (images and raster documents through the raster
  // interface).
  papplSystemAddMIMEFilter(system, "application/postscript", "application/pdf",
                           kqAppFilterPostScript, nullptr);

  kqAppStatePath(num_options, options, state_file, sizeof(state_file));
  kqAppLoadState(system, state_file, spooldir);
  kqAppGuardStart(system);
  papplSystemAddTimerCallback(system, time(nullptr), 0, kqAppNoteSocket, nullptr);

  return system;
}
