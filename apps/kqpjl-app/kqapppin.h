//
// The PIN keeper: the PIN of a secure job is kept apart from its attributes
// and wiped when the job ends (kqapppin.cpp).
//

#ifndef KQAPPPIN_H
#define KQAPPPIN_H

#include <pappl/pappl.h>

#include <string>

// Job attribute marking a job that came with a PIN (the PIN is kept apart).
inline constexpr char KQ_APP_ATTR_PIN_JOB[] = "kq-pin-job";

// Take the PIN that came with a job (once); false if none came.
extern bool kqAppTakePassword(pappl_job_t *job, std::string *password,
                              bool *has_password, std::string *encryption);

// Wipe the PIN of a job that ended before it printed.
extern void kqAppForgetPassword(pappl_job_t *job);

// System event callback: wipes the PIN and the document of every ended job.
extern void kqAppJobEvent(pappl_system_t *system, pappl_printer_t *printer,
                          pappl_job_t *job, pappl_event_t event, void *data);

#endif // !KQAPPPIN_H
