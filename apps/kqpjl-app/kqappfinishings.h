//
// Finishings by every name clients give them, and those the printer lacks
// (kqappfinishings.cpp).
//

#ifndef KQAPPFINISHINGS_H
#define KQAPPFINISHINGS_H

#include "kqappoptions.h"

#include <cstddef>

// Find an attribute of a job or of a request by name (null if none).
typedef ipp_attribute_t *(*kq_app_find_t)(void *data, const char *name);

// The finishings value a template or choice name stands for: the PWG
// keyword ("staple-top-left") or the PPD choice name CUPS 2.4 makes of it
// ("StapleTopLeft"), in any case; 0 if it names none.
extern int kqAppFinishingValue(const char *name);

// Whether the printer applies a finishings value ('none' included).
extern bool kqAppHasFinishing(int value);

// Collect the finishings asked for: finishings values, the templates of
// finishings-col or finishing-template, and CUPS's option names
// (StapleLocation, PunchMedia), as finishings values; a name that stands
// for none is kept in req->finishing_name.
extern void kqAppCollectFinishings(kq_app_find_t find, void *data,
                                   KQ_APP_REQUEST *req);

// Leave out what the printer cannot apply (a job that did not ask for
// fidelity is printed without it); note lists what was left out ("'Fold',
// 'staple-top-right'"), or is empty.
extern void kqAppLeaveOutFinishings(KQ_APP_REQUEST *req, char *note,
                                    size_t notesize);

// Refuse a Print-Job, Create-Job or Validate-Job that asks for fidelity and
// a finishing the printer lacks (the response is made); true if refused.
extern bool kqAppRefuseMissingFinishings(pappl_client_t *client);

#endif // !KQAPPFINISHINGS_H
