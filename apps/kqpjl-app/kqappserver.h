//
// The printer application's system, made from the server options
// (kqappserver.cpp).
//

#ifndef KQAPPSERVER_H
#define KQAPPSERVER_H

#include <pappl/pappl.h>

// Text at the foot of the web pages, and of the program's help.
inline constexpr char kq_app_footer[] =
  "kqpjl-app: PDF and PostScript to a PJL printer, with PIN printing, "
  "finishing and the printer's own layouts.";

// The sub-command being run ("server", "drivers", ...; kqpjl-app.cpp).
extern const char *kq_app_subcommand;

// Create the system from the server options; nullptr (with a message on
// standard error) when an option is bad or the server cannot listen.
extern pappl_system_t *kqAppSystemCallback(int num_options,
                                           cups_option_t *options, void *data);

#endif // !KQAPPSERVER_H
