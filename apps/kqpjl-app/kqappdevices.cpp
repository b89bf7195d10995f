//
// Devices of the printer application: which printers it may print to, and
// how it finds them.
//
// A printer of this kind is a network printer's raw port or a USB printer,
// so only "socket:" (the application's own device, kqappdevsocket.cpp) and
// "usb:" URIs are accepted; PAPPL's other schemes are never registered.
// PAPPL would still take a "file:" URI (it treats a writable file as a
// device of its own) and would write every job into that file, with the
// rights of the server; the checks below refuse it, and any other scheme,
// on every way a printer comes to be: IPP Create-Printer (and "kqpjl-app
// add", which sends it), the web page that adds a printer, and the state
// file read at start-up.
//
// PAPPL lists devices for the "devices" sub-command and for the web page
// that adds a printer.  Two limits apply to every such listing here: the
// administrator's choice of device types ("-o device-types=local" keeps the
// application from querying the network at all), and DNS-SD only while
// avahi-daemon runs, because PAPPL 1.3 aborts the whole process when it
// browses DNS-SD without the daemon.  PAPPL's listing function is wrapped
// so that its own web pages obey both (libpappl calls it, and the other
// functions wrapped here, through its PLT).
//

#include "kqappdevices.h"
#include "kqappdevsocket.h"
#include "kqapppappl.h"
#include "kqappstate.h"
#include "kqappstatus.h"

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

// PAPPL's own USB scheme (exported by libpappl, not declared in its headers).
extern "C" void _papplDeviceAddUSBScheme(void);

//
// Local globals...
//

static pappl_devtype_t kq_app_device_types = PAPPL_DEVTYPE_ALL;

// The URI schemes a printer may have.
static const char *const kq_app_scheme_list[] = { "socket", "usb" };

// What a refused device URI is told.
static const char kq_app_scheme_message[] =
  "Only socket://HOST[:PORT] (the printer's raw port) and usb:// printers "
  "are accepted; '%s' is not.";

//
// 'kqAppSetDeviceTypes()' - Choose the device types listings may search.
//

int                                     // O - 0, or -1 for an unknown value
kqAppSetDeviceTypes(const char *value)  // I - "local", "network" or "all"
{
  if (!strcmp(value, "local"))
    kq_app_device_types = PAPPL_DEVTYPE_LOCAL;
  else if (!strcmp(value, "network"))
    kq_app_device_types = PAPPL_DEVTYPE_NETWORK;
  else if (!strcmp(value, "all"))
    kq_app_device_types = PAPPL_DEVTYPE_ALL;
  else
    return -1;

  return 0;
}

//
// 'papplDeviceList()' - List devices, within the chosen types.
//

extern "C" bool                         // O - true if the callback stopped it
papplDeviceList(pappl_devtype_t     types,    // I - Device types
                pappl_device_cb_t   cb,       // I - Callback per device
                void                *data,    // I - Its data
                pappl_deverror_cb_t err_cb,   // I - Error callback
                void                *err_data)// I - Its data
{
  typedef bool (*list_t)(pappl_devtype_t, pappl_device_cb_t, void *,
                         pappl_deverror_cb_t, void *);
  static list_t real = reinterpret_cast<list_t>(
      kqAppRealFunction(KQ_APP_REAL_papplDeviceList));

  if (!real)
    return false;

  types &= kq_app_device_types;
  if (access("/run/avahi-daemon/socket", F_OK))
    types &= ~static_cast<pappl_devtype_t>(PAPPL_DEVTYPE_DNS_SD);

  return real(types, cb, data, err_cb, err_data);
}

//
// 'kqAppIsAllowedDevice()' - Whether a printer may have this device URI.
//

bool                                    // O - true for socket: and usb:
kqAppIsAllowedDevice(const char *device_uri) // I - Device URI
{
  char scheme[32], userpass[32], host[256], resource[256];
  int  port;

  if (!device_uri ||
      httpSeparateURI(HTTP_URI_CODING_ALL, device_uri, scheme, sizeof(scheme),
                      userpass, sizeof(userpass), host, sizeof(host), &port,
                      resource, sizeof(resource)) < HTTP_URI_STATUS_OK)
    return false;

  for (const char *allowed : kq_app_scheme_list)
    if (!strcmp(scheme, allowed))
      return !strcmp(scheme, "usb") || host[0];

  return false;
}

//
// 'kqAppRegisterDevices()' - Register the device schemes printers may use.
//
// Called before PAPPL lists or opens any device: PAPPL adds its own schemes
// only while none is registered, so file:, dnssd: and snmp: never exist.
//

void
kqAppRegisterDevices(void)
{
  kqAppAddSocketScheme();
  _papplDeviceAddUSBScheme();
}

//
// 'papplDeviceIsSupported()' - Accept only the device URIs of this printer.
//

extern "C" bool                         // O - true if a printer may use it
papplDeviceIsSupported(const char *uri) // I - Device URI
{
  typedef bool (*supported_t)(const char *);
  static supported_t real = reinterpret_cast<supported_t>(
      kqAppRealFunction(KQ_APP_REAL_papplDeviceIsSupported));

  return kqAppIsAllowedDevice(uri) && real && real(uri);
}

//
// 'kqAppHighestID()' - Note the highest printer ID.
//

static void
kqAppHighestID(pappl_printer_t *printer, // I - Printer
               void            *data)    // IO - Highest ID so far
{
  int *highest = static_cast<int *>(data);

  if (papplPrinterGetID(printer) > *highest)
    *highest = papplPrinterGetID(printer);
}

//
// 'papplPrinterCreate()' - Create a printer, only with an accepted device.
//
// The web page that adds a printer and the state file create printers
// without asking papplDeviceIsSupported(); a refused URI fails here with
// EPROTONOSUPPORT ("Protocol not supported" on the web page) and a log line
// that says what is accepted.
//

extern "C" pappl_printer_t *            // O - Printer or nullptr
papplPrinterCreate(pappl_system_t *system,     // I - System
                   int            printer_id,  // I - ID or 0
                   const char     *printer_name, // I - Name
                   const char     *driver_name,  // I - Driver
                   const char     *device_id,    // I - IEEE-1284 ID
                   const char     *device_uri)   // I - Device URI
{
  typedef pappl_printer_t *(*create_t)(pappl_system_t *, int, const char *,
                                       const char *, const char *,
                                       const char *);
  static create_t real = reinterpret_cast<create_t>(
      kqAppRealFunction(KQ_APP_REAL_papplPrinterCreate));

  if (!kqAppIsAllowedDevice(device_uri))
  {
    char message[1024];

    snprintf(message, sizeof(message), kq_app_scheme_message,
             device_uri ? device_uri : "(none)");
    papplLog(system, PAPPL_LOGLEVEL_ERROR, "Printer '%s' not created: %s",
             printer_name ? printer_name : "(none)", message);
    errno = EPROTONOSUPPORT;
    return nullptr;
  }

  if (!real)
  {
    errno = ENOSYS;
    return nullptr;
  }

  // PAPPL 1.3.1 gives a printer made without an ID (Create-Printer, the web
  // page) the next one, but its printer-id attribute keeps the 0 it was
  // asked with: Get-Printers says 0, and "kqpjl-app delete" and "default"
  // cannot find it.  The ID is chosen here, after every one used so far.
  static std::atomic<int> last_id{0};

  if (printer_id <= 0)
  {
    int highest = last_id.load();

    papplSystemIteratePrinters(system, kqAppHighestID, &highest);
    printer_id = highest + 1;
  }

  for (int seen = last_id.load(); seen < printer_id &&
       !last_id.compare_exchange_weak(seen, printer_id);)
    ;

  pappl_printer_t *printer = real(system, printer_id, printer_name, driver_name,
                                  device_id, device_uri);

  if (printer)
  {
    kqAppPrinterCreated(printer);

    // PAPPL asks for the supplies only on Get-Printer-Attributes: without
    // them here, Get-Printers would list a printer added at run time
    // without its supplies until it was asked alone or the server restarted
    // (a printer from the state file gets its saved ones after this).
    kqAppStatus(printer);

    // PAPPL 1.3.1 registers printers with DNS-SD only when the system
    // starts (and after its web page adds one): a printer made by
    // Create-Printer ("kqpjl-app add") while it runs would not be found
    // until a restart.  Setting its DNS-SD name again registers it.
    char dns_sd_name[256];

    if (papplSystemIsRunning(system) &&
        papplPrinterGetDNSSDName(printer, dns_sd_name, sizeof(dns_sd_name)))
      papplPrinterSetDNSSDName(printer, dns_sd_name);
  }

  return printer;
}

//
// 'papplClientRespondIPPUnsupported()' - Say why a device URI is refused.
//

extern "C" void
papplClientRespondIPPUnsupported(pappl_client_t  *client, // I - Client
                                 ipp_attribute_t *attr)   // I - Attribute
{
  typedef void (*respond_t)(pappl_client_t *, ipp_attribute_t *);
  static respond_t real = reinterpret_cast<respond_t>(
      kqAppRealFunction(KQ_APP_REAL_papplClientRespondIPPUnsupported));

  if (real)
    real(client, attr);

  const char *name = ippGetName(attr);

  if (name && !strcmp(name, "smi55357-device-uri"))
    papplClientRespondIPP(client, IPP_STATUS_ERROR_ATTRIBUTES_OR_VALUES,
                          kq_app_scheme_message, ippGetString(attr, 0, nullptr));
}
