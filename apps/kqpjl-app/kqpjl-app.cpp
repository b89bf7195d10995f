//
// kqpjl-app: the PJL driver as a printer application.
//
// PAPPL runs the IPP Everywhere printer, its web pages and the usual
// sub-commands; this file starts it: it finds the sub-command, lists devices
// itself, gives PAPPL the usage text and hands over to PAPPL's main loop
// with the system (kqappserver.cpp) and the one driver, "Generic KQ PDF PJL
// Printer" (kqappdriver.cpp).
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

#include "kqappcontrol.h"
#include "kqappdevices.h"
#include "kqappdriver.h"
#include "kqapppappl.h"
#include "kqappserver.h"
#include "kqapplibcups.h"
#include "kqappsubmit.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

//
// Local globals...
//

// The sub-command being run ("server", "drivers", ...).
const char *kq_app_subcommand = "";

//
// Local functions...
//

static void  kqAppUsage(void *data);
static int   kqAppListDevices(int argc, char *argv[]);
static bool  kqAppPrintDevice(const char *device_info, const char *device_uri,
                              const char *device_id, void *data);
static void  kqAppDeviceError(const char *message, void *data);

//
// 'main()' - Run the printer application.
//

int                                     // O - Exit status
main(int  argc,                         // I - Number of arguments
     char *argv[])                      // I - Arguments
{
  // PAPPL's functions this program replaces or calls must all be there.
  if (kqAppFindRealFunctions() || kqAppLibcupsCheck())
    return 1;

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

  // Options PAPPL does not send (job-password, number-up, ...) go with the
  // job; those the printer lacks are refused (kqappsubmit.cpp).
  if (!strcmp(kq_app_subcommand, "submit"))
    kqAppNoteSubmitOptions(argc, argv);

  int status = papplMainloop(argc, args.data(), KQ_APP_VERSION, kq_app_footer,
                             static_cast<int>(std::size(kq_app_drivers)),
                             kq_app_drivers, nullptr, kqAppDriverCallback,
                             nullptr, nullptr, kqAppSystemCallback, kqAppUsage,
                             nullptr);

  // PAPPL leaves the server's control socket behind.
  kqAppRemoveSocket();

  return status;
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
    "  admin-group=GROUP         Group whose members administer besides root\n"
    "                            and the server's user (default lpadmin).\n"
    "  auth-service=SERVICE      PAM service to log in as an administrator\n"
    "                            (with admin-group given: a member of it).\n"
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
