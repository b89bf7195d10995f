//
// Device discovery of the printer application.
//
// PAPPL lists devices for the "devices" sub-command and for the web page
// that adds a printer.  Two limits apply to every such listing here: the
// administrator's choice of device types ("-o device-types=local" keeps the
// application from querying the network at all), and DNS-SD only while
// avahi-daemon runs, because PAPPL 1.3 aborts the whole process when it
// browses DNS-SD without the daemon.  PAPPL's listing function is wrapped
// so that its own web pages obey both (libpappl calls it through its PLT).
//

#include "kqapp.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstring>

//
// Local globals...
//

static pappl_devtype_t kq_app_device_types = PAPPL_DEVTYPE_ALL;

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
  static list_t real = reinterpret_cast<list_t>(dlsym(RTLD_NEXT,
                                                      "papplDeviceList"));

  if (!real)
    return false;

  types &= kq_app_device_types;
  if (access("/run/avahi-daemon/socket", F_OK))
    types &= ~static_cast<pappl_devtype_t>(PAPPL_DEVTYPE_DNS_SD);

  return real(types, cb, data, err_cb, err_data);
}
