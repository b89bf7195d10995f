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
// give: a held job's job-state-reasons, the security values of the
// printer's URIs for loopback clients and its web addresses for encrypted
// ones.  While they run, the attributes to
// mend are caught as PAPPL adds them (ippAddString() and ippAddStrings()
// are wrapped for that), so the mending costs the same for the 500th
// printer or job of a listing as for the first; looking for them in the
// response made Get-Printers grow with the square of the printers.
//

#include "kqappattrs.h"
#include "kqapplibcups.h"
#include "kqappoptions.h"
#include "kqapppappl.h"
#include "kqappstrings.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

//
// Local globals...
//

// The extra attributes the driver callback of this thread just made.
static thread_local ipp_t *kq_app_pending_extra = nullptr;

// What PAPPL adds while one of the wrapped functions runs in this thread.
struct KQ_APP_CAUGHT
{
  bool            on      = false;      // catching
  ipp_attribute_t *uris   = nullptr;    // printer-uri-supported
  ipp_attribute_t *auth   = nullptr;    // uri-authentication-supported
  ipp_attribute_t *reasons = nullptr;   // job-state-reasons
  ipp_attribute_t *urls[4] = {};        // printer-icons, -more-info,
                                        // -supply-info-uri, -strings-uri
  bool            security = false;     // uri-security-supported held back
  ipp_attribute_t *which  = nullptr;    // which-jobs-supported
};

// PAPPL's filter of a copy, and its data.
struct KQ_APP_FILTER
{
  ipp_copycb_t cb;
  void         *context;
};

static thread_local KQ_APP_CAUGHT kq_app_caught;

// The server's resources that are strings files, as PAPPL's walk of all
// resources sees them (kqAppLanguageView()).
struct KQ_APP_LANGUAGES
{
  KQ_APP_ARRAY_VIEW  view;              // The stand-in for the walk
  std::vector<void *> elements;         // The strings resources
  int                source_count;     // Resources when they were found
};

static std::mutex                             kq_app_languages_lock;
static std::shared_ptr<const KQ_APP_LANGUAGES> kq_app_languages;
static bool                                   kq_app_languages_off = false;

//
// Local functions...
//

static void             kqAppAddFinishings(ipp_t *extra);
static std::shared_ptr<const KQ_APP_LANGUAGES> kqAppLanguageView(pappl_printer_t *printer);
static ipp_attribute_t  *kqAppCatch(ipp_attribute_t *attr, const char *name);
static int              kqAppCopyFilter(void *context, ipp_t *dst, ipp_attribute_t *attr);
static void             kqAppMendURF(ipp_t *attrs);
static void             kqAppMendURISecurity(ipp_t *ipp, const KQ_APP_CAUGHT &caught);
static void             kqAppSecureURLs(ipp_t *response, const KQ_APP_CAUGHT &caught);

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
kqAppSecureURLs(ipp_t               *response, // I - Response
                const KQ_APP_CAUGHT &caught)   // I - What PAPPL added
{
  for (ipp_attribute_t *attr : caught.urls)
  {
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
// 'kqAppCatch()' - Keep an attribute PAPPL just added, if it is to be mended.
//

static ipp_attribute_t *                // O - The attribute
kqAppCatch(ipp_attribute_t *attr,       // I - Attribute added
           const char      *name)       // I - Its name
{
  if (!kq_app_caught.on || !attr || !name)
    return attr;

  if (!strcmp(name, "printer-uri-supported"))
    kq_app_caught.uris = attr;
  else if (!strcmp(name, "uri-authentication-supported"))
    kq_app_caught.auth = attr;
  else if (!strcmp(name, "job-state-reasons"))
    kq_app_caught.reasons = attr;
  else if (!strcmp(name, "printer-icons"))
    kq_app_caught.urls[0] = attr;
  else if (!strcmp(name, "printer-more-info"))
    kq_app_caught.urls[1] = attr;
  else if (!strcmp(name, "printer-supply-info-uri"))
    kq_app_caught.urls[2] = attr;
  else if (!strcmp(name, "printer-strings-uri"))
    kq_app_caught.urls[3] = attr;
  else if (!strcmp(name, "which-jobs-supported"))
    kq_app_caught.which = attr;

  return attr;
}

//
// 'kqAppCopyFilter()' - PAPPL's filter of a copy into a response, which
//                       holds uri-security-supported back.
//

static int                              // O - 1 to copy
kqAppCopyFilter(void            *context, // I - PAPPL's filter
                ipp_t           *dst,   // I - Response
                ipp_attribute_t *attr)  // I - Attribute
{
  const KQ_APP_FILTER *filter = static_cast<const KQ_APP_FILTER *>(context);
  int                 copy    = !filter->cb || (filter->cb)(filter->context, dst, attr);
  const char          *name   = ippGetName(attr);

  if (!name || strcmp(name, "uri-security-supported"))
    return copy;

  kq_app_caught.security = kq_app_caught.security || copy;
  return 0;
}

//
// 'kqAppLanguageView()' - The strings resources of the printer's server,
//                         for PAPPL's walk of its resources.
//
// For every printer it lists, PAPPL 1.3.1 walks every resource of the
// server twice (each printer adds several: its web pages, icons) looking
// for the strings files, for printer-strings-languages-supported and
// printer-strings-uri: a listing grew with the square of the printers
// there.  While it fills a printer's response, the walk is given the
// strings resources alone (cupsArrayCount() and cupsArrayIndex(),
// kqapplibcups.cpp), in the same order; they are found again whenever the
// number of resources changes (strings files are registered once, at
// start-up, and never removed).  This reads PAPPL 1.3.1's private layout
// as its own walk does: the server's resources at offset 0xdc0 of the
// system, a resource's path first and its language at offset 0x18.  A
// strings resource whose path does not end in "/<language>.strings" turns
// it off for good (PAPPL's own walk then runs).
//

static std::shared_ptr<const KQ_APP_LANGUAGES> // O - View, or nullptr
kqAppLanguageView(pappl_printer_t *printer)     // I - Printer
{
  static const size_t KQ_APP_SYSTEM_RESOURCES = 0xdc0; // system->resources
  static const size_t KQ_APP_RESOURCE_LANGUAGE = 0x18; // resource->language

  pappl_system_t *system = printer ? papplPrinterGetSystem(printer) : nullptr;

  if (!system || kq_app_array_view)
    return nullptr;

  cups_array_t *resources = *reinterpret_cast<cups_array_t **>(
      reinterpret_cast<char *>(system) + KQ_APP_SYSTEM_RESOURCES);
  int          count      = resources ? cupsArrayCount(resources) : 0;

  std::lock_guard<std::mutex> hold(kq_app_languages_lock);

  if (kq_app_languages_off || !resources)
    return nullptr;
  if (kq_app_languages && kq_app_languages->view.array == resources &&
      kq_app_languages->source_count == count)
    return kq_app_languages;

  auto fresh = std::make_shared<KQ_APP_LANGUAGES>();

  for (int i = 0; i < count; i ++)
  {
    char       *resource = static_cast<char *>(cupsArrayIndex(resources, i));
    const char *path     = resource ? *reinterpret_cast<const char **>(resource) : nullptr;
    const char *language = resource ? *reinterpret_cast<const char **>(
                               resource + KQ_APP_RESOURCE_LANGUAGE) : nullptr;

    if (!language)
      continue;

    size_t plen = path ? strlen(path) : 0, llen = strlen(language);

    if (plen < llen + 10 || path[plen - llen - 9] != '/' ||
        strncmp(path + plen - llen - 8, language, llen) ||
        strcmp(path + plen - 8, ".strings"))
    {
      kq_app_languages_off = true;
      kq_app_languages.reset();
      return nullptr;
    }

    fresh->elements.push_back(resource);
  }

  if (fresh->elements.empty())          // none registered yet: PAPPL's walk
    return nullptr;

  fresh->view         = { resources, fresh->elements.data(),
                          static_cast<int>(fresh->elements.size()) };
  fresh->source_count = count;
  kq_app_languages    = fresh;

  return fresh;
}

//
// 'kqAppMendURISecurity()' - One security and one authentication value per
//                            URI of printer-uri-supported.
//
// PAPPL 1.3 lists only the ipp: URI to a loopback client but keeps both
// security values (none, tls) among the printer's attributes.  Its copy
// into the response holds that one back (kqAppCopyFilter()), and it is made
// here from the URIs listed; uri-authentication-supported is cut to the
// same number of values in place.
//

static void
kqAppMendURISecurity(ipp_t               *ipp,    // I - Response
                     const KQ_APP_CAUGHT &caught) // I - What PAPPL added
{
  int        count = caught.uris ? ippGetCount(caught.uris) : 0;
  const char *values[2];

  if (count > 2)
    return;

  if (caught.security)
  {
    if (count == 0)                     // URIs not asked for: PAPPL's values
    {
      values[0] = "none";
      values[1] = "tls";
      ippAddStrings(ipp, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "uri-security-supported",
                    2, nullptr, values);
    }
    else
    {
      for (int i = 0; i < count; i ++)
        values[i] = strncmp(ippGetString(caught.uris, i, nullptr), "ipps:", 5) ?
                    "none" : "tls";
      ippAddStrings(ipp, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "uri-security-supported",
                    count, nullptr, values);
    }
  }

  ipp_attribute_t *auth = caught.auth;

  if (!auth || count == 0 || ippGetCount(auth) <= count)
    return;

  // The secure URI has PAPPL's last value, the plain one "none".
  char secure[64];

  snprintf(secure, sizeof(secure), "%s", ippGetString(auth, ippGetCount(auth) - 1,
                                                      nullptr));
  for (int i = 0; i < count; i ++)
    ippSetString(ipp, &auth, i,
                 strncmp(ippGetString(caught.uris, i, nullptr), "ipps:", 5) ?
                 "none" : secure);
  ippDeleteValues(ipp, &auth, count, ippGetCount(auth) - count);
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
  static copy_t real = reinterpret_cast<copy_t>(
      kqAppRealFunction(KQ_APP_REAL__papplJobCopyStateNoLock));

  if (!real)
    return;

  KQ_APP_CAUGHT outer = kq_app_caught;

  kq_app_caught    = KQ_APP_CAUGHT();
  kq_app_caught.on = true;
  real(job, group_tag, ipp, ra);

  ipp_attribute_t *reasons = kq_app_caught.reasons;

  kq_app_caught = outer;

  if ((ra && !cupsArrayFind(ra, const_cast<char *>("job-state-reasons"))) ||
      !(papplJobGetReasons(job) & PAPPL_JREASON_JOB_HOLD_UNTIL_SPECIFIED))
    return;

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

extern "C" void
_papplPrinterCopyAttributesNoLock(pappl_printer_t *printer, // I - Printer
                                  pappl_client_t  *client,  // I - Client
                                  cups_array_t    *ra,      // I - Requested
                                  const char      *format)  // I - Document format
{
  typedef void (*copy_t)(pappl_printer_t *, pappl_client_t *, cups_array_t *,
                         const char *);
  static copy_t real = reinterpret_cast<copy_t>(
      kqAppRealFunction(KQ_APP_REAL__papplPrinterCopyAttributesNoLock));

  if (!real)
    return;

  KQ_APP_CAUGHT outer = kq_app_caught;

  ipp_t *response = client ? papplClientGetResponse(client) : nullptr;

  // PAPPL's walk of the resources sees the strings files alone.
  std::shared_ptr<const KQ_APP_LANGUAGES> languages = kqAppLanguageView(printer);

  kq_app_caught    = KQ_APP_CAUGHT();
  kq_app_caught.on = true;
  if (languages)
    kq_app_array_view = &languages->view;
  kqAppStringsCopyBegin(response);      // PAPPL's strings languages: see there
  real(printer, client, ra, format);
  kqAppStringsCopyEnd();
  kq_app_array_view = nullptr;

  KQ_APP_CAUGHT caught = kq_app_caught;

  kq_app_caught = outer;

  if (!response)
    return;

  if (papplClientIsEncrypted(client))
    kqAppSecureURLs(response, caught);
  kqAppMendURISecurity(response, caught);

  // Get-Jobs lists proof prints too (kqappproof.cpp).
  if (caught.which && !ippContainsString(caught.which, "proof-print"))
    ippSetString(response, &caught.which, ippGetCount(caught.which), "proof-print");
}

//
// 'ippAddString()' - Add a string attribute (caught for mending).
//

extern "C" ipp_attribute_t *            // O - New attribute
ippAddString(ipp_t      *ipp,           // I - Message
             ipp_tag_t  group,          // I - Group
             ipp_tag_t  value_tag,      // I - Value type
             const char *name,          // I - Name
             const char *language,      // I - Language
             const char *value)         // I - Value
{
  typedef ipp_attribute_t *(*add_t)(ipp_t *, ipp_tag_t, ipp_tag_t, const char *,
                                    const char *, const char *);
  static add_t real = reinterpret_cast<add_t>(
      kqAppRealFunction(KQ_APP_REAL_ippAddString));

  return real ? kqAppCatch(real(ipp, group, value_tag, name, language, value), name) :
         nullptr;
}

//
// 'ippAddStrings()' - Add a string attribute of several values (caught for
//                     mending).
//

extern "C" ipp_attribute_t *            // O - New attribute
ippAddStrings(ipp_t             *ipp,   // I - Message
              ipp_tag_t         group,  // I - Group
              ipp_tag_t         value_tag, // I - Value type
              const char        *name,  // I - Name
              int               num_values, // I - Number of values
              const char        *language, // I - Language
              const char *const *values) // I - Values
{
  typedef ipp_attribute_t *(*add_t)(ipp_t *, ipp_tag_t, ipp_tag_t, const char *, int,
                                    const char *, const char *const *);
  static add_t real = reinterpret_cast<add_t>(
      kqAppRealFunction(KQ_APP_REAL_ippAddStrings));

  if (!real)
    return nullptr;

  ipp = kqAppStringsTarget(ipp, name);  // PAPPL's strings languages
  return kqAppCatch(real(ipp, group, value_tag, name, num_values, language, values),
                    name);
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
// 'ippCopyAttribute()' - Copy an attribute; into a response, a collection
//                        is copied whole.
//
// libcups shares a collection value between the copy and its source (one
// more use of the same ipp_t) with an unguarded count, and writing a
// message walks each collection with a cursor kept in the collection
// itself.  PAPPL copies a printer's attributes into responses under a read
// lock, so that clients listing the printers at once (Get-Printers,
// Get-Printer-Attributes) would count and walk the printer's collections
// side by side: responses came out short of a member of a collection
// (finishings-col-database), shorter than the length announced, or the
// count went wrong and a collection was freed while still in use.  Each
// response gets collections of its own.  The source is only read (its
// attributes walked as a list, never through its cursor).
//

extern "C" ipp_attribute_t *            // O - New attribute
ippCopyAttribute(ipp_t           *dst,  // I - Destination
                 ipp_attribute_t *srcattr, // I - Attribute to copy
                 int             quickcopy) // I - Share strings?
{
  typedef ipp_attribute_t *(*copy_t)(ipp_t *, ipp_attribute_t *, int);
  typedef int (*copy_all_t)(ipp_t *, ipp_t *, int, ipp_copycb_t, void *);
  static copy_t real = reinterpret_cast<copy_t>(
      kqAppRealFunction(KQ_APP_REAL_ippCopyAttribute));
  static copy_all_t real_all = reinterpret_cast<copy_all_t>(
      kqAppRealFunction(KQ_APP_REAL_ippCopyAttributes));

  if (!real || !real_all)
    return nullptr;

  if (!kq_app_caught.on || !dst || !srcattr ||
      ippGetValueTag(srcattr) != IPP_TAG_BEGIN_COLLECTION)
    return real(dst, srcattr, quickcopy);

  int             count = ippGetCount(srcattr);
  ipp_attribute_t *attr = nullptr;

  for (int i = 0; i < count; i ++)
  {
    ipp_t *col = ippNew();

    // Members through this function again: a collection in a collection is
    // copied whole too.
    real_all(col, ippGetCollection(srcattr, i), quickcopy, nullptr, nullptr);
    if (!attr)
      attr = ippAddCollection(dst, ippGetGroupTag(srcattr), ippGetName(srcattr), col);
    else
      ippSetCollection(dst, &attr, i, col);
    ippDelete(col);                     // the attribute holds it now
  }

  return attr;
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
  static copy_t real = reinterpret_cast<copy_t>(
      kqAppRealFunction(KQ_APP_REAL_ippCopyAttributes));

  if (!real)
    return 0;

  // A copy into a response being mended (kqAppMendURISecurity()).
  if (kq_app_caught.on && src != kq_app_pending_extra)
  {
    KQ_APP_FILTER filter = { cb, context };

    return real(dst, src, quickcopy, kqAppCopyFilter, &filter);
  }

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
