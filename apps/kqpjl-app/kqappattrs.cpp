//
// The printer attributes clients look for that PAPPL 1.3 does not give,
// and those it gives wrongly.
//
// PAPPL describes finishings only as plain 'staple', 'punch' and 'trim', so
// clients (CUPS 2.4 builds a driverless queue's stapling and punching
// choices from the positional values alone) would offer no staple
// position; it spells three attributes wrongly ("finishing-col-database",
// "finishing-col-default", "printer-settable-attributes"; nothing in PAPPL
// reads them) and leaves out
// some that IPP Everywhere clients ask for.  The driver's extra attributes
// (kqAppAddClientAttributes()) carry the right ones; where one has the name
// of an attribute PAPPL made itself, it replaces PAPPL's: libpappl copies
// the extra attributes into the printer's with ippCopyAttributes(), which
// is wrapped here for that one copy (libpappl calls it through its PLT).
// Two of PAPPL's functions that fill responses are wrapped to mend what they
// give: a held job's job-state-reasons, and the security values of the
// printer's URIs for loopback clients.
//

#include "kqappattrs.h"
#include "kqappoptions.h"
#include "kqappstrings.h"

#include <dlfcn.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

//
// Local globals...
//

// The extra attributes the driver callback of this thread just made.
static thread_local ipp_t *kq_app_pending_extra = nullptr;

//
// Local functions...
//

static void             kqAppAddFinishings(ipp_t *extra);
static ipp_attribute_t  *kqAppAttributeAfter(ipp_t *ipp, int skip, const char *name);
static int              kqAppCountAttributes(ipp_t *ipp, const char *name);
static void             kqAppMendURF(ipp_t *attrs);
static void             kqAppSecureURLs(ipp_t *response, int skip);

//
// 'kqAppAddFinishings()' - Describe the staple positions and the punch.
//
// Every value of the staple and punch tables is offered by its enum
// (finishings), by its keyword (finishing-template, the finishings-col
// database) and so under the names CUPS makes of them.
//

static void
kqAppAddFinishings(ipp_t *extra)        // I - Extra attributes
{
  int        values[1 + std::size(kq_app_staple_list) + std::size(kq_app_punch_list)];
  const char *keywords[std::size(values)];
  int        count = 0;

  values[count ++] = IPP_FINISHINGS_NONE;
  for (const KQ_APP_NUMBER &row : kq_app_staple_list)
    values[count ++] = row.ipp;
  for (const KQ_APP_NUMBER &row : kq_app_punch_list)
    values[count ++] = row.ipp;

  for (int i = 0; i < count; i ++)
    keywords[i] = ippEnumString("finishings", values[i]);

  ippAddIntegers(extra, IPP_TAG_PRINTER, IPP_TAG_ENUM, "finishings-supported",
                 count, values);
  ippAddInteger(extra, IPP_TAG_PRINTER, IPP_TAG_ENUM, "finishings-default",
                IPP_FINISHINGS_NONE);
  ippAddIntegers(extra, IPP_TAG_PRINTER, IPP_TAG_ENUM, "finishings-ready",
                 count, values);
  ippAddStrings(extra, IPP_TAG_PRINTER, IPP_TAG_KEYWORD,
                "finishing-template-supported", count, nullptr, keywords);
  ippAddString(extra, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "finishings-col-supported",
               nullptr, "finishing-template");

  ipp_t *cols[std::size(values)];

  for (int i = 0; i < count; i ++)
  {
    cols[i] = ippNew();
    ippAddString(cols[i], IPP_TAG_ZERO, IPP_TAG_KEYWORD, "finishing-template",
                 nullptr, keywords[i]);
  }

  ippAddCollections(extra, IPP_TAG_PRINTER, "finishings-col-database", count,
                    const_cast<const ipp_t **>(cols));
  ippAddCollections(extra, IPP_TAG_PRINTER, "finishings-col-ready", count,
                    const_cast<const ipp_t **>(cols));
  ippAddCollection(extra, IPP_TAG_PRINTER, "finishings-col-default", cols[0]);

  for (int i = 0; i < count; i ++)
    ippDelete(cols[i]);
}

//
// 'kqAppMendURF()' - Give urf-supported every finishing and the copies.
//
// PAPPL makes the URF list (and from it the DNS-SD "URF" key) from its
// plain finishings alone and leaves out "CP1" (copies): AirPrint clients
// would offer no staple position and print copies themselves.
//

static void
kqAppMendURF(ipp_t *attrs)              // I - Printer attributes
{
  ipp_attribute_t *urf = ippFindAttribute(attrs, "urf-supported", IPP_TAG_KEYWORD);

  if (!urf)
    return;

  char finishings[128] = "FN3";
  int  used            = 3;

  for (const KQ_APP_NUMBER &row : kq_app_staple_list)
    used += snprintf(finishings + used, sizeof(finishings) - static_cast<size_t>(used),
                     "-%d", row.ipp);
  for (const KQ_APP_NUMBER &row : kq_app_punch_list)
    used += snprintf(finishings + used, sizeof(finishings) - static_cast<size_t>(used),
                     "-%d", row.ipp);

  const char *values[32];
  std::string kept[32];
  int         count = 0;
  bool        has_fn = false, has_cp = false;

  for (int i = 0; i < ippGetCount(urf) && count < 30; i ++)
  {
    const char *value = ippGetString(urf, i, nullptr);

    if (!value)
      continue;
    if (!strncmp(value, "FN", 2))
    {
      kept[count] = finishings;
      has_fn      = true;
    }
    else
    {
      kept[count] = value;
      has_cp      = has_cp || !strncmp(value, "CP", 2);
    }
    count ++;
  }
  if (!has_cp)
    kept[count ++] = "CP1";
  if (!has_fn)
    kept[count ++] = finishings;

  for (int i = 0; i < count; i ++)
    values[i] = kept[i].c_str();

  ippDeleteAttribute(attrs, urf);
  ippAddStrings(attrs, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "urf-supported", count,
                nullptr, values);
}

//
// 'kqAppSecureURLs()' - Give the web addresses of a response the scheme of
//                       an encrypted client.
//
// PAPPL 1.3 makes the printer's icon, more-info, supplies and strings
// addresses with http: whatever the client used; over ipps they are https:.
//

static void
kqAppSecureURLs(ipp_t *response,        // I - Response
                int   skip)             // I - Attributes before the printer's
{
  for (const char *name : { "printer-icons", "printer-more-info",
                            "printer-supply-info-uri", "printer-strings-uri" })
  {
    ipp_attribute_t *attr = kqAppAttributeAfter(response, skip, name);

    for (int i = 0; attr && i < ippGetCount(attr); i ++)
    {
      const char *value = ippGetString(attr, i, nullptr);

      if (value && !strncmp(value, "http://", 7))
      {
        std::string secure = std::string("https://") + (value + 7);

        ippSetString(response, &attr, i, secure.c_str());
      }
    }
  }
}

//
// 'kqAppCountAttributes()' - Count the attributes of a message (of a name).
//

static int                              // O - Number of attributes
kqAppCountAttributes(ipp_t      *ipp,   // I - Message
                     const char *name)  // I - Name, or null for all
{
  int count = 0;

  for (ipp_attribute_t *attr = ippFirstAttribute(ipp); attr;
       attr = ippNextAttribute(ipp))
    if (!name || (ippGetName(attr) && !strcmp(ippGetName(attr), name)))
      count ++;

  return count;
}

//
// 'kqAppAttributeAfter()' - Find an attribute past the first skip ones.
//

static ipp_attribute_t *                // O - Attribute or null
kqAppAttributeAfter(ipp_t      *ipp,    // I - Message
                    int        skip,    // I - Attributes to pass over
                    const char *name)   // I - Name
{
  ipp_attribute_t *found = nullptr;
  int             index  = 0;

  for (ipp_attribute_t *attr = ippFirstAttribute(ipp); attr;
       attr = ippNextAttribute(ipp), index ++)
    if (index >= skip && ippGetName(attr) && !strcmp(ippGetName(attr), name))
      found = attr;

  return found;
}

//
// '_papplJobCopyStateNoLock()' - PAPPL's job state attributes, with the
//                                reason of a held job.
//
// PAPPL 1.3 lists the job-state-reasons bits up to warnings-detected only;
// a job held for job-hold-until has just the next one, so its attribute
// would have no value and be left out.
//

extern "C" void
_papplJobCopyStateNoLock(pappl_job_t  *job,   // I - Job
                         ipp_tag_t    group_tag, // I - Group
                         ipp_t        *ipp,   // I - Message
                         cups_array_t *ra)    // I - Requested attributes
{
  typedef void (*copy_t)(pappl_job_t *, ipp_tag_t, ipp_t *, cups_array_t *);
  static copy_t real = reinterpret_cast<copy_t>(dlsym(RTLD_NEXT,
                                                      "_papplJobCopyStateNoLock"));

  if (!real)
    return;

  int before = kqAppCountAttributes(ipp, nullptr);

  real(job, group_tag, ipp, ra);

  if ((ra && !cupsArrayFind(ra, const_cast<char *>("job-state-reasons"))) ||
      !(papplJobGetReasons(job) & PAPPL_JREASON_JOB_HOLD_UNTIL_SPECIFIED))
    return;

  ipp_attribute_t *reasons = kqAppAttributeAfter(ipp, before, "job-state-reasons");

  if (!reasons)
    ippAddString(ipp, group_tag, IPP_TAG_KEYWORD, "job-state-reasons", nullptr,
                 "job-hold-until-specified");
  else
    ippSetString(ipp, &reasons, ippGetCount(reasons), "job-hold-until-specified");
}

//
// '_papplPrinterCopyAttributesNoLock()' - PAPPL's printer attributes, with
//                                         one security value per URI.
//
// PAPPL 1.3 lists only the ipp: URI to a loopback client but keeps both
// security values (none, tls); uri-security-supported and
// uri-authentication-supported are made again from the URIs it lists.
//

extern "C" void
_papplPrinterCopyAttributesNoLock(pappl_printer_t *printer, // I - Printer
                                  pappl_client_t  *client,  // I - Client
                                  cups_array_t    *ra,      // I - Requested
                                  const char      *format)  // I - Document format
{
  typedef void (*copy_t)(pappl_printer_t *, pappl_client_t *, cups_array_t *,
                         const char *);
  static copy_t real = reinterpret_cast<copy_t>(
      dlsym(RTLD_NEXT, "_papplPrinterCopyAttributesNoLock"));

  if (!real)
    return;

  ipp_t *response = client ? papplClientGetResponse(client) : nullptr;
  int   before    = response ? kqAppCountAttributes(response, nullptr) : 0;

  kqAppStringsCopyBegin(response);      // PAPPL's strings languages: see there
  real(printer, client, ra, format);
  kqAppStringsCopyEnd();

  if (!response)
    return;

  if (papplClientIsEncrypted(client))
    kqAppSecureURLs(response, before);

  ipp_attribute_t *uris = kqAppAttributeAfter(response, before,
                                               "printer-uri-supported");

  if (!uris)
    return;

  int count = ippGetCount(uris);

  for (const char *name : { "uri-security-supported",
                            "uri-authentication-supported" })
  {
    ipp_attribute_t *attr = kqAppAttributeAfter(response, before, name);

    if (!attr || ippGetCount(attr) == count || count > 2)
      continue;

    // What the secure URI has (authentication: PAPPL's last value).
    char       secure[64];
    const char *values[2];

    snprintf(secure, sizeof(secure), "%s", !strcmp(name, "uri-security-supported") ?
             "tls" : ippGetString(attr, ippGetCount(attr) - 1, nullptr));

    for (int i = 0; i < count; i ++)
      values[i] = strncmp(ippGetString(uris, i, nullptr), "ipps:", 5) ? "none" :
                  secure;

    ippDeleteAttribute(response, attr);
    ippAddStrings(response, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, name, count,
                  nullptr, values);
  }
}

//
// 'kqAppAddClientAttributes()' - Add what clients look for to the extra
//                                attributes of a printer.
//

void
kqAppAddClientAttributes(ipp_t *extra)  // I - Extra attributes
{
  kqAppAddFinishings(extra);

  // The printer renders the PDF itself: no intent to choose.
  ippAddString(extra, IPP_TAG_PRINTER, IPP_TAG_KEYWORD,
               "print-rendering-intent-supported", nullptr, "auto");
  ippAddString(extra, IPP_TAG_PRINTER, IPP_TAG_KEYWORD,
               "print-rendering-intent-default", nullptr, "auto");

  // No Get-Printer-Attributes answer of preferred values, no Set-Job-
  // Attributes (PAPPL 1.3 has neither).
  ippAddBoolean(extra, IPP_TAG_PRINTER, "preferred-attributes-supported", 0);
  ippAddString(extra, IPP_TAG_PRINTER, IPP_TAG_KEYWORD,
               "job-settable-attributes-supported", nullptr, "none");

  // PAPPL keeps the last 100 events of a subscription while it lasts; 300
  // seconds is the life Get-Notifications clients are told to count on.
  ippAddInteger(extra, IPP_TAG_PRINTER, IPP_TAG_INTEGER, "ippget-event-life", 300);

  // Documents of any size (PAPPL says 0-0); the spool folder is the limit.
  for (const char *name : { "jpeg-k-octets-supported", "pdf-k-octets-supported" })
    ippAddRange(extra, IPP_TAG_PRINTER, name, 0, INT_MAX);

  // A proof print is the printer's sample job: one set is printed, the
  // others wait on the printer until they are released there.
  ippAddString(extra, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "proof-print-supported",
               nullptr, "proof-print-copies");

  // A raw-port printer sends no operator messages.
  ippAddString(extra, IPP_TAG_PRINTER, IPP_TAG_TEXT, "printer-message-from-operator",
               nullptr, "");

  kq_app_pending_extra = extra;
}

//
// 'ippCopyAttributes()' - Copy attributes; the driver's extra attributes
//                         replace PAPPL's of the same name.
//

extern "C" int                          // O - 1 on success
ippCopyAttributes(ipp_t        *dst,    // I - Destination
                  ipp_t        *src,    // I - Source
                  int          quickcopy, // I - Share strings?
                  ipp_copycb_t cb,     // I - Filter callback
                  void         *context) // I - Its data
{
  typedef int (*copy_t)(ipp_t *, ipp_t *, int, ipp_copycb_t, void *);
  static copy_t real = reinterpret_cast<copy_t>(dlsym(RTLD_NEXT,
                                                      "ippCopyAttributes"));

  if (!real)
    return 0;

  // Only the copy into the attributes PAPPL has just made for a printer
  // (they have its settable list; the extra ones have the vendor values).
  if (!src || src != kq_app_pending_extra || !dst ||
      !ippFindAttribute(src, "kq-staple-position-supported", IPP_TAG_ZERO) ||
      !ippFindAttribute(dst, "printer-settable-attributes", IPP_TAG_ZERO))
    return real(dst, src, quickcopy, cb, context);

  kq_app_pending_extra = nullptr;

  for (ipp_attribute_t *attr = ippFirstAttribute(src); attr;
       attr = ippNextAttribute(src))
  {
    const char      *name = ippGetName(attr);
    ipp_attribute_t *mine;

    if (name && (mine = ippFindAttribute(dst, name, IPP_TAG_ZERO)) != nullptr)
      ippDeleteAttribute(dst, mine);
  }

  // PAPPL's misspelt names give way to the right ones.
  static const char *const misspelt[] =
  {
    "finishing-col-database",
    "finishing-col-default",
    "finishing-col-supported",
  };

  for (const char *name : misspelt)
  {
    ipp_attribute_t *wrong = ippFindAttribute(dst, name, IPP_TAG_ZERO);

    if (wrong)
      ippDeleteAttribute(dst, wrong);
  }

  kqAppMendURF(dst);

  // What a job may carry beyond PAPPL's own list (job-password stays out:
  // PAPPL would copy it into the job's attributes).
  ipp_attribute_t *creation = ippFindAttribute(dst, "job-creation-attributes-supported",
                                               IPP_TAG_KEYWORD);

  for (const char *name : { "finishings", "finishings-col", "number-up", "proof-print" })
  {
    if (!creation)
      break;

    bool listed = false;

    for (int i = 0; i < ippGetCount(creation) && !listed; i ++)
      listed = !strcmp(ippGetString(creation, i, nullptr), name);
    if (!listed)
      ippSetString(dst, &creation, ippGetCount(creation), name);
  }

  // The attributes Set-Printer-Attributes may change: PAPPL's list, under
  // the name clients ask for.
  ipp_attribute_t *settable = ippFindAttribute(dst, "printer-settable-attributes",
                                               IPP_TAG_KEYWORD);

  if (settable && !ippFindAttribute(dst, "printer-settable-attributes-supported",
                                    IPP_TAG_ZERO))
    ippSetName(dst, &settable, "printer-settable-attributes-supported");

  return real(dst, src, quickcopy, cb, context);
}
