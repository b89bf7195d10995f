//
// Finishings by every name clients give them, and those the printer lacks.
//
// A CUPS 2.4 driverless queue ("lpadmin -m everywhere") offers the
// printer's finishing templates as PPD choices and sends the choice name
// ("StapleTopLeft", "Punch") as the template, where IPP clients send the
// PWG keyword ("staple-top-left"); both are taken, in any case.  A
// finishing the printer lacks is left out with a job message, as IPP has a
// job do that did not ask for fidelity; one that did
// (ipp-attribute-fidelity true) is refused when it is submitted, so that no
// client is told "successful" for a job that is then aborted.  That check
// runs in the wrapper of PAPPL's _papplPrinterProcessIPP() (kqappguard.cpp).
//

#include "kqappfinishings.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

// PAPPL's own: read and drop the rest of a request's document.
extern "C" void _papplClientFlushDocumentData(pappl_client_t *client);

// The highest finishings value IPP names (PWG 5100.1).
constexpr int KQ_APP_FINISHINGS_LAST = 101;

//
// 'kqAppSameName()' - Compare names without case, hyphens or underscores.
//

static bool                             // O - true if the same
kqAppSameName(const char *a,            // I - One name
              const char *b)            // I - The other
{
  for (;; a ++, b ++)
  {
    while (*a == '-' || *a == '_')
      a ++;
    while (*b == '-' || *b == '_')
      b ++;
    if (!*a || !*b)
      return !*a && !*b;
    if (tolower(*a & 255) != tolower(*b & 255))
      return false;
  }
}

//
// 'kqAppFinishingValue()' - The finishings value a name stands for.
//

int                                     // O - Value or 0
kqAppFinishingValue(const char *name)   // I - Keyword or PPD choice name
{
  if (!name || !*name)
    return 0;

  for (int value = IPP_FINISHINGS_NONE; value <= KQ_APP_FINISHINGS_LAST; value ++)
  {
    const char *keyword = ippEnumString("finishings", value);

    if (keyword && !isdigit(*keyword & 255) && kqAppSameName(keyword, name))
      return value;
  }

  return 0;
}

//
// 'kqAppHasFinishing()' - Whether the printer applies a finishings value.
//

bool                                    // O - true if it does
kqAppHasFinishing(int value)            // I - finishings value
{
  if (value == IPP_FINISHINGS_NONE)
    return true;

  for (const KQ_APP_NUMBER &row : kq_app_staple_list)
    if (row.ipp == value)
      return true;
  for (const KQ_APP_NUMBER &row : kq_app_punch_list)
    if (row.ipp == value)
      return true;

  return false;
}

//
// 'kqAppCollectFinishings()' - Collect the finishings asked for.
//

void
kqAppCollectFinishings(kq_app_find_t  find,  // I - Attribute lookup
                       void           *data, // I - Its job or request
                       KQ_APP_REQUEST *req)  // IO - Request
{
  const int       max = static_cast<int>(std::size(req->finishings));
  ipp_attribute_t *attr;

  auto add = [req, max](int value)
  {
    if (req->num_finishings < max)
      req->finishings[req->num_finishings ++] = value;
  };
  auto add_template = [&add, req](const char *name)
  {
    if (!name || kqAppSameName(name, "none"))
      return;

    int value = kqAppFinishingValue(name);

    if (value > 0)
      add(value);
    else
      req->finishing_name = name;
  };

  if ((attr = find(data, "finishings")) != nullptr &&
      ippGetValueTag(attr) == IPP_TAG_ENUM)
    for (int i = 0; i < ippGetCount(attr); i ++)
      add(ippGetInteger(attr, i));

  if ((attr = find(data, "finishings-col")) != nullptr &&
      ippGetValueTag(attr) == IPP_TAG_BEGIN_COLLECTION)
  {
    for (int i = 0; i < ippGetCount(attr); i ++)
    {
      ipp_attribute_t *member = ippFindAttribute(ippGetCollection(attr, i),
                                                 "finishing-template",
                                                 IPP_TAG_ZERO);

      add_template(member ? ippGetString(member, 0, nullptr) : nullptr);
    }
  }

  if ((attr = find(data, "finishing-template")) != nullptr)
    add_template(ippGetString(attr, 0, nullptr));

  for (const char *option : { "StapleLocation", "PunchMedia" })
  {
    const char *choice;

    if ((attr = find(data, option)) == nullptr ||
        (choice = ippGetString(attr, 0, nullptr)) == nullptr ||
        !strcmp(choice, "None"))
      continue;

    int value = 0;

    for (const KQ_APP_NAMED_FINISHING &row : kq_app_named_finishing_list)
      if (!strcmp(row.option, option) && !strcmp(row.choice, choice))
        value = row.ipp;

    if (value)
      add(value);
    else
      req->finishing_name = choice;
  }
}

//
// 'kqAppLeaveOutFinishings()' - Leave out what the printer cannot apply.
//

void
kqAppLeaveOutFinishings(KQ_APP_REQUEST *req,      // IO - Request
                        char           *note,     // O - What was left out
                        size_t         notesize)  // I - Size of note
{
  std::string left;
  int         kept = 0;

  if (req->finishing_name)
  {
    left                = std::string("'") + req->finishing_name + "'";
    req->finishing_name = nullptr;
  }

  for (int i = 0; i < req->num_finishings; i ++)
  {
    int value = req->finishings[i];

    if (kqAppHasFinishing(value))
      req->finishings[kept ++] = value;
    else
    {
      if (!left.empty())
        left += ", ";
      left += std::string("'") + ippEnumString("finishings", value) + "'";
    }
  }
  req->num_finishings = kept;

  snprintf(note, notesize, "%s", left.c_str());
}

//
// 'kqAppFindInRequest()' - Find an attribute of a request.
//

static ipp_attribute_t *                // O - Attribute or null
kqAppFindInRequest(void       *data,    // I - Request
                   const char *name)    // I - Name
{
  return ippFindAttribute(static_cast<ipp_t *>(data), name, IPP_TAG_ZERO);
}

//
// 'kqAppRefuseMissingFinishings()' - Refuse a job that asks for fidelity and
//                                    a finishing the printer lacks.
//

bool                                    // O - true when refused
kqAppRefuseMissingFinishings(pappl_client_t *client) // I - Client
{
  ipp_t           *request = papplClientGetRequest(client);
  ipp_op_t        op       = request ? ippGetOperation(request) : IPP_OP_CUPS_NONE;
  ipp_attribute_t *fidelity;

  if ((op != IPP_OP_PRINT_JOB && op != IPP_OP_CREATE_JOB && op != IPP_OP_VALIDATE_JOB) ||
      (fidelity = ippFindAttribute(request, "ipp-attribute-fidelity",
                                   IPP_TAG_BOOLEAN)) == nullptr ||
      !ippGetBoolean(fidelity, 0))
    return false;

  KQ_APP_REQUEST req;
  char           note[1024];

  memset(&req, 0, sizeof(req));
  kqAppCollectFinishings(kqAppFindInRequest, request, &req);
  kqAppLeaveOutFinishings(&req, note, sizeof(note));

  if (!note[0])
    return false;

  for (const char *name : { "finishings", "finishings-col", "finishing-template",
                            "StapleLocation", "PunchMedia" })
  {
    ipp_attribute_t *attr = ippFindAttribute(request, name, IPP_TAG_ZERO);

    if (attr)
      papplClientRespondIPPUnsupported(client, attr);
  }

  // The message names what is missing (after PAPPL's own for each value).
  papplClientRespondIPP(client, IPP_STATUS_ERROR_ATTRIBUTES_OR_VALUES,
                        "The printer has no finishing %s.", note);

  // The document that followed the request is read and dropped.
  if (op == IPP_OP_PRINT_JOB)
    _papplClientFlushDocumentData(client);

  return true;
}
