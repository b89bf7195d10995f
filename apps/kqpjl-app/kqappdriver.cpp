//
// The printer application's one driver, "Generic KQ PDF PJL Printer": its
// capabilities come from the filter core's choice tables and the app's
// option tables.
//

#include "kqappattrs.h"
#include "kqappdriver.h"
#include "kqappjob.h"
#include "kqappoptions.h"
#include "kqappraster.h"
#include "kqappstatus.h"

#include <cstdio>
#include <cstring>
#include <iterator>

//
// Local globals...
//

// Margins of the printable area, in hundredths of millimetres (4.2 mm).
constexpr int KQ_APP_MARGIN = 420;

//
// Local functions...
//

static void  kqAppSetMedia(pappl_media_col_t *col, const char *size_name,
                           const char *source);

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

  // The vendor attributes, each with its values and default.
  ipp_t *extra = ippNew();
  char  name[128];

  data->num_vendor = 0;
  for (const KQ_APP_OPTION &option : kq_app_option_list)
  {
    if (!option.vendor)
      continue;

    const char *values[KQ_APP_VALUES_MAX];

    static_assert(std::size(kq_app_option_list) <=
                  std::size(pappl_pr_driver_data_t().vendor));

    data->vendor[data->num_vendor ++] = option.name;

    for (size_t i = 0; i < option.num_values; i ++)
      values[i] = option.values[i].ipp;

    snprintf(name, sizeof(name), "%s-supported", option.name);
    ippAddStrings(extra, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, name,
                  static_cast<int>(option.num_values), nullptr, values);
    snprintf(name, sizeof(name), "%s-default", option.name);
    ippAddString(extra, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, name, nullptr,
                 values[0]);
  }

  // What PAPPL does not describe itself.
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
