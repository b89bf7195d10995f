//
// The printer application's one driver: its names and the callback that
// sets up a printer with it (kqappdriver.cpp).
//

#ifndef KQAPPDRIVER_H
#define KQAPPDRIVER_H

#include <pappl/pappl.h>

// Driver name on the command line ("-m") and the name users see.
inline constexpr char KQ_APP_DRIVER_NAME[] = "kq_pdf_pjl";
inline constexpr char KQ_APP_DRIVER_DESC[] = "Generic KQ PDF PJL Printer";

// The drivers PAPPL offers: the one above.
inline pappl_pr_driver_t kq_app_drivers[] =
{
  { KQ_APP_DRIVER_NAME, KQ_APP_DRIVER_DESC,
    "MFG:Generic;MDL:KQ PDF PJL Printer;CMD:PJL,PDF;", nullptr },
};

// Fill the printer's driver data and its extra IPP attributes.
extern bool kqAppDriverCallback(pappl_system_t *system, const char *driver_name,
                                const char *device_uri, const char *device_id,
                                pappl_pr_driver_data_t *data, ipp_t **attrs,
                                void *cbdata);

#endif // !KQAPPDRIVER_H
