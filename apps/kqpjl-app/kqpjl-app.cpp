//
// kqpjl-app: the PJL driver as a printer application.
//
// PAPPL runs the IPP Everywhere printer, its web pages and the usual
// sub-commands; this file gives it the system (listeners, folders, log level,
// footer) and the one driver, "Generic KQ PDF PJL Printer", whose
// capabilities come from the filter core's choice tables.
//
// Usage:
//
//   kqpjl-app server [-o server-port=8000] [-o listen-hostname=localhost]
//                    [-o spool-directory=DIR] [-o log-file=FILE]
//                    [-o log-level=info] [-o state-file=FILE]
//                    [-o device-types=local|network|all]
//                    [-o auth-service=PAM-SERVICE] [-o admin-group=GROUP]
//   kqpjl-app add -d NAME -m kq_pdf_pjl -v socket://HOST:9100
//   kqpjl-app submit -d NAME file.pdf
//

#include "kqapp.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

//
// Local globals...
//

static pappl_pr_driver_t kq_app_drivers[] =
{
  { KQ_APP_DRIVER_NAME, KQ_APP_DRIVER_DESC,
    "MFG:Generic;MDL:KQ PDF PJL Printer;CMD:PJL,PDF;", nullptr },
};

static const char kq_app_footer[] =
  "kqpjl-app: PDF and PostScript to a PJL printer, with PIN printing, "
  "finishing and the printer's own layouts.";

// The sub-command being run ("server", "drivers", ...).
static const char *kq_app_subcommand = "";

// Margins of the printable area, in hundredths of millimetres (4.2 mm).
constexpr int KQ_APP_MARGIN = 420;

// The server's control socket, as it was when the server started.
static char        kq_app_socket[1024] = "";
static struct stat kq_app_socket_st;

// The folder of a sub-command's system (removed when it ends).
static char kq_app_tempdir[1024] = "";

// Where PAPPL's main loop puts the control socket (exported by libpappl).
extern "C" char *_papplMainloopGetServerPath(const char *base_name, uid_t uid,
                                            char *buffer, size_t bufsize);

//
// Local functions...
//

static void  kqAppUsage(void *data);
static pappl_system_t *kqAppSystemCallback(int num_options,
                                           cups_option_t *options, void *data);
static int   kqAppListDevices(int argc, char *argv[]);
static bool  kqAppNoteSocket(pappl_system_t *system, void *data);
static void  kqAppRemoveTempDir(void);
static bool  kqAppPrintDevice(const char *device_info, const char *device_uri,
                              const char *device_id, void *data);
static void  kqAppDeviceError(const char *message, void *data);
static void  kqAppSetMedia(pappl_media_col_t *col, const char *size_name,
                           const char *source);
static void  kqAppStatePath(int num_options, cups_option_t *options,
                            char *path, size_t pathsize);

//
// 'main()' - Run the printer application.
//

int                                     // O - Exit status
main(int  argc,                         // I - Number of arguments
     char *argv[])                      // I - Arguments
{
  // The first word that is not an option or an option's value.
  static const char with_value[] = "dhjmnotuv";

  for (int i = 1; i < argc; i ++)
  {
    if (argv[i][0] == '-')
    {
      if (argv[i][1] && !argv[i][2] && strchr(with_value, argv[i][1]))
        i ++;
      continue;
    }
    kq_app_subcommand = argv[i];
    break;
  }

  // Printers reach the printer only through this application's devices.
  kqAppRegisterDevices();

  if (!strcmp(kq_app_subcommand, "devices"))
    return kqAppListDevices(argc, argv);

  // PAPPL takes "submit -n COPIES" but never sends the copies: it becomes
  // "-o copies=COPIES", which it does send.
  std::vector<std::string> words(argv, argv + argc);
  std::vector<char *>      args;

  if (!strcmp(kq_app_subcommand, "submit"))
  {
    for (size_t i = 1; i + 1 < words.size(); i ++)
      if (words[i] == "-n")
      {
        words[i]     = "-o";
        words[i + 1] = "copies=" + words[i + 1];
        i ++;
      }
  }
  for (std::string &word : words)
    args.push_back(word.data());
  args.push_back(nullptr);

  int status = papplMainloop(argc, args.data(), "1.0.0", kq_app_footer,
                             static_cast<int>(std::size(kq_app_drivers)),
                             kq_app_drivers, nullptr, kqAppDriverCallback,
                             nullptr, nullptr, kqAppSystemCallback, kqAppUsage,
                             nullptr);

  // PAPPL leaves the server's control socket behind; it goes unless another
  // server has taken its place meanwhile.
  struct stat st;

  if (kq_app_socket[0] && !stat(kq_app_socket, &st) &&
      st.st_dev == kq_app_socket_st.st_dev && st.st_ino == kq_app_socket_st.st_ino)
    unlink(kq_app_socket);

  return status;
}

//
// 'kqAppNoteSocket()' - Note the control socket the server listens on.
//

static bool                             // O - false: once
kqAppNoteSocket(pappl_system_t *system, // I - System
                void           *data)   // I - Unused
{
  (void)system;
  (void)data;

  char path[sizeof(kq_app_socket)];

  if (_papplMainloopGetServerPath("kqpjl-app", getuid(), path, sizeof(path)) &&
      !stat(path, &kq_app_socket_st))
    kqCopyText(kq_app_socket, sizeof(kq_app_socket), path);

  return false;
}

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
// '_papplLocPrintf()' - Print a line of PAPPL's command-line help.
//
// PAPPL's "options" lists "-c COPIES", which its own parser refuses; the
// copies are "-n COPIES".  PAPPL 1.3 loads no message catalogue, so the
// text is printed as given.
//

extern "C" void
_papplLocPrintf(FILE       *fp,         // I - Output file
                const char *message,    // I - printf-style message
                ...)                    // I - Arguments
{
  va_list ap;

  if (!strcmp(message, "  -c COPIES"))
    message = "  -n COPIES";

  va_start(ap, message);
  vfprintf(fp, message, ap);
  putc('\n', fp);
  va_end(ap);
}

//
// 'kqAppUsage()' - Show the sub-commands and the server's options.
//

static void
kqAppUsage(void *data)                  // I - Unused
{
  (void)data;

  static const char text[] =
    "Usage: kqpjl-app SUB-COMMAND [OPTIONS] [FILENAME]\n"
    "\n"
    "Sub-commands:\n"
    "  add PRINTER      Add a printer.\n"
    "  cancel           Cancel one or more jobs.\n"
    "  default          Set the default printer.\n"
    "  delete           Delete a printer.\n"
    "  devices          List devices.\n"
    "  drivers          List drivers.\n"
    "  jobs             List jobs.\n"
    "  modify           Modify a printer.\n"
    "  options          List printer options.\n"
    "  pause            Pause printing for a printer.\n"
    "  printers         List printers.\n"
    "  resume           Resume printing for a printer.\n"
    "  server           Run a server.\n"
    "  shutdown         Shutdown a running server.\n"
    "  status           Show server/printer/job status.\n"
    "  submit           Submit a file for printing.\n"
    "\n"
    "Options:\n"
    "  -a               Cancel all jobs (cancel).\n"
    "  -d PRINTER       Specify printer.\n"
    "  -j JOB-ID        Specify job ID (cancel).\n"
    "  -m DRIVER-NAME   Specify driver (add/modify).\n"
    "  -n COPIES        Specify number of copies (submit).\n"
    "  -o NAME=VALUE    Specify option (add,modify,server,submit).\n"
    "  -u URI           Specify ipp: or ipps: printer/server.\n"
    "  -v DEVICE-URI    Specify socket: or usb: device (add/modify).\n"
    "\n"
    "Server options (-o NAME=VALUE with server):\n"
    "  server-port=PORT          TCP port (default 8000 and up).\n"
    "  listen-hostname=ADDR,...  Addresses to listen on (default all).\n"
    "  auth-service=SERVICE      PAM service for remote administration;\n"
    "                            without it only local clients administer.\n"
    "  admin-group=GROUP         Group allowed to administer (with auth-service).\n"
    "  spool-directory=DIR       Where jobs are spooled.\n"
    "  state-file=FILE           Where printers and defaults are kept.\n"
    "  log-file=FILE             Log file ('-' for standard error).\n"
    "  log-level=LEVEL           debug, info (default), warn, error, fatal.\n"
    "  device-types=TYPES        local, network or all (default).\n"
    "  server-options=WORD,...   PAPPL's options (no-tls, raw-socket, ...).\n";

  fputs(text, stdout);
}

//
// 'kqAppDeviceError()' - Report a device listing error.
//

static void
kqAppDeviceError(const char *message,   // I - Message
                 void       *data)      // I - Unused
{
  (void)data;
  fprintf(stderr, "kqpjl-app: %s\n", message);
}

//
// 'kqAppPrintDevice()' - Show one device the printer can be reached at.
//

static bool                             // O - false to go on listing
kqAppPrintDevice(const char *device_info, // I - Description
                 const char *device_uri,  // I - URI for "add -v"
                 const char *device_id,   // I - IEEE-1284 device ID
                 void       *data)        // I - Unused
{
  (void)data;
  printf("%s\n    %s\n    %s\n", device_uri, device_info,
         device_id ? device_id : "");
  return false;
}

//
// 'kqAppListDevices()' - The "devices" sub-command.
//
// "-o device-types=local" lists USB and file devices only (no network
// queries at all); "network" only network printers; the default is both.
//

static int                              // O - Exit status
kqAppListDevices(int  argc,             // I - Number of arguments
                 char *argv[])          // I - Arguments
{
  for (int i = 1; i < argc; i ++)
  {
    const char *value = nullptr;

    if (!strcmp(argv[i], "-o") && i + 1 < argc)
      value = argv[++ i];
    else if (!strncmp(argv[i], "-o", 2) && argv[i][2])
      value = argv[i] + 2;

    if (!value || strncmp(value, "device-types=", 13))
      continue;

    if (kqAppSetDeviceTypes(value + 13))
    {
      fprintf(stderr, "kqpjl-app: Bad device-types '%s' (local, network or all).\n",
              value + 13);
      return 1;
    }
  }

  papplDeviceList(PAPPL_DEVTYPE_ALL, kqAppPrintDevice, nullptr, kqAppDeviceError,
                  nullptr);
  return 0;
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

static pappl_system_t *                 // O - System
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

    mkdir(default_spool, getuid() == 0 ? 0711 : 0700);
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
  if ((value = cupsGetOption("admin-group", num_options, options)) != nullptr)
    papplSystemSetAdminGroup(system, value);

  papplSystemSetFooterHTML(system, kq_app_footer);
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
  papplSystemAddTimerCallback(system, time(nullptr), 0, kqAppNoteSocket, nullptr);

  return system;
}

//
// 'kqAppSetMedia()' - Describe a sheet of a PWG size in a tray.
//

static void
kqAppSetMedia(pappl_media_col_t *col,   // O - Media
              const char        *size_name, // I - PWG size name
              const char        *source)    // I - Tray
{
  pwg_media_t *pwg = pwgMediaForPWG(size_name);

  memset(col, 0, sizeof(*col));
  col->bottom_margin = col->top_margin = KQ_APP_MARGIN;
  col->left_margin   = col->right_margin = KQ_APP_MARGIN;
  col->size_width    = pwg ? pwg->width : 21000;
  col->size_length   = pwg ? pwg->length : 29700;
  snprintf(col->size_name, sizeof(col->size_name), "%s", size_name);
  snprintf(col->source, sizeof(col->source), "%s", source);
  snprintf(col->type, sizeof(col->type), "stationery");
}

//
// 'kqAppDriverCallback()' - Set up a printer with the KQ driver.
//

bool                                    // O - true on success
kqAppDriverCallback(pappl_system_t         *system,      // I - System
                    const char             *driver_name, // I - Driver name
                    const char             *device_uri,  // I - Device URI
                    const char             *device_id,   // I - IEEE-1284 ID
                    pappl_pr_driver_data_t *data,        // O - Driver data
                    ipp_t                  **attrs,      // O - Extra attributes
                    void                   *cbdata)      // I - Unused
{
  (void)device_uri;
  (void)device_id;
  (void)cbdata;

  if (!driver_name || strcmp(driver_name, KQ_APP_DRIVER_NAME))
  {
    papplLog(system, PAPPL_LOGLEVEL_ERROR, "Unknown driver '%s'.",
             driver_name ? driver_name : "(none)");
    return false;
  }

  data->printfile_cb  = kqAppPrintFile;
  data->rstartjob_cb  = kqAppRasterStartJob;
  data->rstartpage_cb = kqAppRasterStartPage;
  data->rwriteline_cb = kqAppRasterWriteLine;
  data->rendpage_cb   = kqAppRasterEndPage;
  data->rendjob_cb    = kqAppRasterEndJob;
  data->raster_types  = PAPPL_PWG_RASTER_TYPE_SRGB_8 | PAPPL_PWG_RASTER_TYPE_SGRAY_8;
  data->format       = "application/pdf";
  snprintf(data->make_and_model, sizeof(data->make_and_model), "%s",
           KQ_APP_DRIVER_DESC);
  data->ppm          = 20;
  data->ppm_color    = 20;
  data->kind         = PAPPL_KIND_DOCUMENT;

  data->color_supported = PAPPL_COLOR_MODE_AUTO | PAPPL_COLOR_MODE_COLOR |
                          PAPPL_COLOR_MODE_MONOCHROME;
  data->color_default   = PAPPL_COLOR_MODE_AUTO;
  data->quality_default = IPP_QUALITY_NORMAL;
  data->content_default = PAPPL_CONTENT_AUTO;
  data->scaling_default = PAPPL_SCALING_AUTO;
  data->orient_default  = IPP_ORIENT_PORTRAIT;

  data->duplex          = PAPPL_DUPLEX_NORMAL;
  data->sides_supported = PAPPL_SIDES_ONE_SIDED | PAPPL_SIDES_TWO_SIDED_LONG_EDGE |
                          PAPPL_SIDES_TWO_SIDED_SHORT_EDGE;
  data->sides_default   = PAPPL_SIDES_ONE_SIDED;
  // PAPPL knows the plain 'staple' and 'punch' finishings only; the staple
  // positions and the punch are offered among the client attributes below.
  // kq-staple-position says where plain 'staple' goes.
  data->finishings      = PAPPL_FINISHINGS_STAPLE | PAPPL_FINISHINGS_PUNCH;

  // Identify-Printer shows a message on the display; the toners are
  // reported with unknown levels.
  data->identify_cb        = kqAppIdentify;
  data->identify_supported = PAPPL_IDENTIFY_ACTIONS_DISPLAY;
  data->identify_default   = PAPPL_IDENTIFY_ACTIONS_DISPLAY;
  data->status_cb          = kqAppStatus;
  data->has_supplies       = true;

  // The converter's two resolutions: print-quality high asks for 1200 dpi.
  data->num_resolution  = 2;
  data->x_resolution[0] = data->y_resolution[0] = 600;
  data->x_resolution[1] = data->y_resolution[1] = 1200;
  data->x_default       = data->y_default = 600;

  data->left_right = KQ_APP_MARGIN;
  data->bottom_top = KQ_APP_MARGIN;

  data->num_media = static_cast<int>(std::size(kq_app_media_list));
  for (int i = 0; i < data->num_media; i ++)
    data->media[i] = kq_app_media_list[i].ipp;

  // The trays; PAPPL adds "auto" (the printer picks the tray) itself.
  data->num_source = static_cast<int>(std::size(kq_app_source_list)) - 1;
  for (int i = 0; i < data->num_source; i ++)
  {
    data->source[i] = kq_app_source_list[i + 1].ipp;
    kqAppSetMedia(data->media_ready + i, kq_app_media_list[0].ipp,
                  kq_app_source_list[i + 1].ipp);
  }
  kqAppSetMedia(&data->media_default, kq_app_media_list[0].ipp,
                kq_app_source_list[0].ipp);

  data->num_type = 1;
  data->type[0]  = "stationery";

  data->num_bin     = 1;
  data->bin[0]      = "face-down";
  data->bin_default = 0;

  data->num_vendor = static_cast<int>(std::size(kq_app_vendor_list));
  for (int i = 0; i < data->num_vendor; i ++)
    data->vendor[i] = kq_app_vendor_list[i].name;
  data->vendor[data->num_vendor ++] = KQ_APP_ATTR_STAPLE_POSITION;

  // What PAPPL does not describe itself.
  ipp_t *extra = ippNew();
  char  name[128];

  for (const KQ_APP_VENDOR &vendor : kq_app_vendor_list)
  {
    const char *values[8];

    for (size_t i = 0; i < vendor.num_values && i < std::size(values); i ++)
      values[i] = vendor.values[i].ipp;

    snprintf(name, sizeof(name), "%s-supported", vendor.name);
    ippAddStrings(extra, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, name,
                  static_cast<int>(vendor.num_values), nullptr, values);
    snprintf(name, sizeof(name), "%s-default", vendor.name);
    ippAddString(extra, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, name, nullptr,
                 vendor.values[0].ipp);
  }

  {
    const char *values[std::size(kq_app_staple_position_list)];

    for (size_t i = 0; i < std::size(values); i ++)
      values[i] = kq_app_staple_position_list[i].ipp;

    snprintf(name, sizeof(name), "%s-supported", KQ_APP_ATTR_STAPLE_POSITION);
    ippAddStrings(extra, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, name,
                  static_cast<int>(std::size(values)), nullptr, values);
    snprintf(name, sizeof(name), "%s-default", KQ_APP_ATTR_STAPLE_POSITION);
    ippAddString(extra, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, name, nullptr,
                 values[0]);
  }

  static const int number_up[] = { 1, 2, 4 };

  ippAddIntegers(extra, IPP_TAG_PRINTER, IPP_TAG_INTEGER, "number-up-supported",
                 static_cast<int>(std::size(number_up)), number_up);
  ippAddInteger(extra, IPP_TAG_PRINTER, IPP_TAG_INTEGER, "number-up-default", 1);

  ippAddInteger(extra, IPP_TAG_PRINTER, IPP_TAG_INTEGER, "job-password-supported",
                KQ_APP_PIN_MAX);
  ippAddString(extra, IPP_TAG_PRINTER, IPP_TAG_KEYWORD,
               "job-password-encryption-supported", nullptr, "none");

  kqAppAddClientAttributes(extra);

  *attrs = extra;
  return true;
}

