//
// The "submit" sub-command: every "-o NAME=VALUE" reaches the printer or
// is refused.
//
// PAPPL 1.3 sends only the job attributes it knows (and the vendor ones)
// and drops the rest without a word: "-o job-password=1234" printed an open
// job, "-o number-up=2" one page per sheet, and a value the printer lacks
// ("sides=two-sided-long") its default.  Here the options are checked
// against what the printer says it supports (its Get-Printer-Attributes
// answer, on the same connection) before the job is sent; an option or
// value it lacks ends the command with an "ERROR: " line naming the
// choices, and what PAPPL left out is added to the request.  libpappl sends
// the job with cupsDoFileRequest(), which is wrapped here (it calls it
// through its PLT).
//

#include "kqapppappl.h"
#include "kqappsubmit.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

//
// Local globals...
//

static int           kq_app_submit_num     = 0;       // options of "submit"
static cups_option_t *kq_app_submit_options = nullptr;
static bool          kq_app_submit_active  = false;   // "submit" runs
static ipp_t         *kq_app_submit_printer = nullptr; // the printer's attributes

// Options that are operation or description attributes (no NAME-supported).
static const char *const kq_app_submit_plain[] =
{
  "job-name", "document-name", "document-format", "collate",
  "ipp-attribute-fidelity", "requesting-user-name",
};

//
// Local functions...
//

static void kqAppAddChoices(std::string *text, ipp_attribute_t *supported);
static int  kqAppAddOption(ipp_t *request, const char *name, const char *value,
                           ipp_attribute_t *supported, std::string *reason);
static bool kqAppHasValue(ipp_attribute_t *supported, const char *name,
                          const char *value);
static int  kqAppCheckSubmit(ipp_t *request, ipp_t *printer, std::string *reason);

//
// 'kqAppNoteSubmitOptions()' - Keep the options of "submit".
//

void
kqAppNoteSubmitOptions(int  argc,       // I - Number of arguments
                       char *argv[])    // I - Arguments (PIN values wiped)
{
  for (int i = 1; i < argc; i ++)
  {
    char *value = nullptr;

    if (!strcmp(argv[i], "-o") && i + 1 < argc)
      value = argv[++ i];
    else if (!strncmp(argv[i], "-o", 2) && argv[i][2])
      value = argv[i] + 2;
    else if (!strcmp(argv[i], "-n") && i + 1 < argc)
    {
      // "-n COPIES" is "-o copies=COPIES" (main() passes it so).
      kq_app_submit_num = cupsAddOption("copies", argv[++ i], kq_app_submit_num,
                                        &kq_app_submit_options);
      continue;
    }
    else if (argv[i][0] == '-' && argv[i][1] && !argv[i][2] &&
             strchr("dhjmtuv", argv[i][1]))
    {
      i ++;
      continue;
    }

    if (!value)
      continue;

    kq_app_submit_num = cupsParseOptions(value, kq_app_submit_num,
                                         &kq_app_submit_options);

    // The PIN is not left for everyone to read in the process list.
    for (char *pin = strstr(value, "job-password="); pin; pin = strstr(pin, "job-password="))
      for (pin += 13; *pin && *pin != ' ' && *pin != '\t'; pin ++)
        *pin = '*';
  }

  kq_app_submit_active = true;
}

//
// 'kqAppAddChoices()' - Name the values a printer supports.
//

static void
kqAppAddChoices(std::string     *text,  // IO - Message
                ipp_attribute_t *supported) // I - NAME-supported
{
  char value[256];

  text->append(" (choices: ");
  for (int i = 0; i < ippGetCount(supported); i ++)
  {
    ipp_tag_t tag = ippGetValueTag(supported);

    if (i)
      text->append(", ");

    if (tag == IPP_TAG_ENUM)
    {
      // "finishings-supported" names its values as "finishings" does.
      std::string name(ippGetName(supported));
      int         n = ippGetInteger(supported, i);

      name.resize(name.size() - strlen("-supported"));
      snprintf(value, sizeof(value), "%d (%s)", n, ippEnumString(name.c_str(), n));
    }
    else if (tag == IPP_TAG_RANGE)
    {
      int upper, lower = ippGetRange(supported, i, &upper);

      snprintf(value, sizeof(value), "%d-%d", lower, upper);
    }
    else if (tag == IPP_TAG_INTEGER)
      snprintf(value, sizeof(value), "%d", ippGetInteger(supported, i));
    else
      snprintf(value, sizeof(value), "%s", ippGetString(supported, i, nullptr) ?
               ippGetString(supported, i, nullptr) : "");

    text->append(value);
  }
  text->append(")");
}

//
// 'kqAppHasValue()' - Whether one value is among the supported ones.
//

static bool                             // O - true if supported
kqAppHasValue(ipp_attribute_t *supported, // I - NAME-supported
              const char      *name,      // I - Option name
              const char      *value)     // I - One value
{
  ipp_tag_t tag = ippGetValueTag(supported);
  char      *end;
  long      number = strtol(value, &end, 10);
  bool      is_number = *value && !*end;

  if (tag == IPP_TAG_ENUM && !is_number)
  {
    number    = ippEnumValue(name, value);
    is_number = number > 0;
  }

  for (int i = 0; i < ippGetCount(supported); i ++)
    switch (tag)
    {
      case IPP_TAG_ENUM :
      case IPP_TAG_INTEGER :
          if (is_number && ippGetInteger(supported, i) == number)
            return true;
          break;

      case IPP_TAG_RANGE :
          {
            int upper, lower = ippGetRange(supported, i, &upper);

            if (is_number && number >= lower && number <= upper)
              return true;
          }
          break;

      case IPP_TAG_BOOLEAN :
          return ippGetBoolean(supported, 0);

      case IPP_TAG_KEYWORD :
      case IPP_TAG_NAME :
      case IPP_TAG_NAMELANG :
      case IPP_TAG_TEXT :
      case IPP_TAG_MIMETYPE :
      case IPP_TAG_URI :
      case IPP_TAG_URISCHEME :
          if (ippGetString(supported, i, nullptr) &&
              !strcmp(ippGetString(supported, i, nullptr), value))
            return true;
          break;

      default :
          return true;                  // collections, resolutions: PAPPL's
    }

  return false;
}

//
// 'kqAppAddOption()' - Add an option PAPPL left out, as the printer types it.
//

static int                              // O - 0 or -1
kqAppAddOption(ipp_t           *request,   // I - Print-Job request
               const char      *name,      // I - Option
               const char      *value,     // I - Its value(s)
               ipp_attribute_t *supported, // I - NAME-supported or null
               std::string     *reason)    // O - Why not
{
  if (ippFindAttribute(request, name, IPP_TAG_ZERO))
    return 0;                           // PAPPL sent it

  ipp_tag_t tag = supported ? ippGetValueTag(supported) : IPP_TAG_KEYWORD;

  if (!strcmp(name, "collate") || !strcmp(name, "ipp-attribute-fidelity"))
  {
    if (strcmp(value, "true") && strcmp(value, "false"))
    {
      *reason = std::string(name) + " is true or false, not '" + value + "'.";
      return -1;
    }
    ippAddBoolean(request, strcmp(name, "collate") ? IPP_TAG_OPERATION : IPP_TAG_JOB,
                  name, !strcmp(value, "true"));
  }
  else if (!strcmp(name, "page-ranges"))
  {
    ipp_attribute_t *ranges = nullptr;
    std::string     list(value);
    char            *next, *item = list.data();

    for (; item && *item; item = next)
    {
      if ((next = strchr(item, ',')) != nullptr)
        *next++ = '\0';

      int  lower = 0, upper = 0;
      char extra;
      int  count = sscanf(item, "%d-%d%c", &lower, &upper, &extra);

      if (count == 1 && !strchr(item, '-'))
        upper = lower;
      else if (count != 2)
        lower = 0;
      if (lower < 1 || upper < lower)
      {
        *reason = "page-ranges takes pages such as 1-3,5, not '" + std::string(value) +
                  "'.";
        return -1;
      }
      if (ranges)
        ippSetRange(request, &ranges, ippGetCount(ranges), lower, upper);
      else
        ranges = ippAddRange(request, IPP_TAG_JOB, name, lower, upper);
    }
  }
  else if (tag == IPP_TAG_ENUM || tag == IPP_TAG_INTEGER || tag == IPP_TAG_RANGE)
  {
    ipp_attribute_t *attr = nullptr;
    std::string     list(value);
    char            *next, *item = list.data();

    for (; item && *item; item = next)
    {
      if ((next = strchr(item, ',')) != nullptr)
        *next++ = '\0';

      int number = tag == IPP_TAG_ENUM && !isdigit(*item & 255) ?
                   ippEnumValue(name, item) : atoi(item);

      if (attr)
        ippSetInteger(request, &attr, ippGetCount(attr), number);
      else
        attr = ippAddInteger(request, IPP_TAG_JOB,
                             tag == IPP_TAG_ENUM ? IPP_TAG_ENUM : IPP_TAG_INTEGER,
                             name, number);
    }
  }
  else if (tag == IPP_TAG_KEYWORD || tag == IPP_TAG_NAME || tag == IPP_TAG_TEXT ||
           tag == IPP_TAG_MIMETYPE)
    ippAddString(request, IPP_TAG_JOB, tag, name, nullptr, value);
  else
  {
    *reason = "The option '" + std::string(name) + "' cannot be given with -o.";
    return -1;
  }

  return 0;
}

//
// 'kqAppCheckSubmit()' - Check the options against the printer and add what
//                        PAPPL left out; 0, or -1 with a reason.
//

static int                              // O - 0 or -1
kqAppCheckSubmit(ipp_t       *request,  // I - Print-Job request
                 ipp_t       *printer,  // I - The printer's attributes
                 std::string *reason)   // O - Why not
{
  for (int i = 0; i < kq_app_submit_num; i ++)
  {
    const char *name  = kq_app_submit_options[i].name;
    const char *value = kq_app_submit_options[i].value;
    char       supported_name[256];

    if (!strcmp(name, "job-password"))
    {
      ipp_attribute_t *max = ippFindAttribute(printer, "job-password-supported",
                                              IPP_TAG_INTEGER);
      size_t          len  = strlen(value);

      if (!max || ippGetInteger(max, 0) <= 0)
      {
        *reason = "The printer takes no PIN (job-password).";
        return -1;
      }
      if (!len || len > static_cast<size_t>(ippGetInteger(max, 0)))
      {
        *reason = "The PIN (job-password) has 1 to " +
                  std::to_string(ippGetInteger(max, 0)) + " characters.";
        return -1;
      }
      // A PIN job is held on the printer for its PIN: an operation attribute.
      if (!ippFindAttribute(request, name, IPP_TAG_ZERO))
        ippAddOctetString(request, IPP_TAG_OPERATION, name, value,
                          static_cast<int>(len));
      continue;
    }

    bool plain = false;

    for (const char *word : kq_app_submit_plain)
      plain = plain || !strcmp(word, name);

    if (plain)
    {
      if ((!strcmp(name, "collate") || !strcmp(name, "ipp-attribute-fidelity")) &&
          kqAppAddOption(request, name, value, nullptr, reason))
        return -1;
      continue;
    }

    snprintf(supported_name, sizeof(supported_name), "%s-supported", name);

    ipp_attribute_t *supported = ippFindAttribute(printer, supported_name, IPP_TAG_ZERO);

    if (!supported)
    {
      *reason = "The printer has no option '" + std::string(name) + "'";

      ipp_attribute_t *names = ippFindAttribute(printer,
                                                "job-creation-attributes-supported",
                                                IPP_TAG_KEYWORD);

      if (names)
      {
        kqAppAddChoices(reason, names);
        reason->insert(reason->size() - 1, ", job-password");
      }
      reason->append(".");
      return -1;
    }

    // A size by its PWG, PPD or legacy name.
    std::string one(value);

    if (!strcmp(name, "media"))
    {
      pwg_media_t *pwg = pwgMediaForPWG(value);

      if (!pwg)
        pwg = pwgMediaForPPD(value);
      if (!pwg)
        pwg = pwgMediaForLegacy(value);
      if (pwg && pwg->pwg)
        one = pwg->pwg;
    }

    // Every value of a list ("finishings=4,74").
    std::string list(one);
    char        *next, *item = list.data();

    if (strcmp(name, "page-ranges"))
      for (; item; item = next)
      {
        if (ippGetValueTag(supported) == IPP_TAG_KEYWORD ||
            ippGetValueTag(supported) == IPP_TAG_ENUM ||
            ippGetValueTag(supported) == IPP_TAG_INTEGER)
        {
          if ((next = strchr(item, ',')) != nullptr)
            *next++ = '\0';
        }
        else
          next = nullptr;

        if (!kqAppHasValue(supported, name, item))
        {
          *reason = "The printer has no " + std::string(name) + " '" + item + "'";
          if (ippGetValueTag(supported) != IPP_TAG_BOOLEAN)
            kqAppAddChoices(reason, supported);
          reason->append(".");
          return -1;
        }
      }
    else if (!ippGetBoolean(supported, 0))
    {
      *reason = "The printer prints no page ranges.";
      return -1;
    }

    if (!strcmp(name, "media"))
    {
      ipp_attribute_t *media = ippFindAttribute(request, "media", IPP_TAG_ZERO);

      if (media && ippGetValueTag(media) == IPP_TAG_KEYWORD)
        ippSetString(request, &media, 0, one.c_str());
    }

    if (kqAppAddOption(request, name, one.c_str(), supported, reason))
      return -1;
  }

  return 0;
}

//
// 'cupsDoFileRequest()' - Send a request; the job of "submit" is checked
//                         and completed first.
//

extern "C" ipp_t *                      // O - Response
cupsDoFileRequest(http_t     *http,     // I - Connection
                  ipp_t      *request,  // I - Request (freed)
                  const char *resource, // I - Resource path
                  const char *filename) // I - File to send or null
{
  typedef ipp_t *(*send_t)(http_t *, ipp_t *, const char *, const char *);
  static send_t real = reinterpret_cast<send_t>(
      kqAppRealFunction(KQ_APP_REAL_cupsDoFileRequest));

  if (!real)
  {
    ippDelete(request);
    return nullptr;
  }

  if (!kq_app_submit_active || !request || ippGetOperation(request) != IPP_OP_PRINT_JOB)
    return real(http, request, resource, filename);

  // What the printer supports, asked once on the same connection.
  std::string reason;

  if (!kq_app_submit_printer)
  {
    ipp_attribute_t *uri = ippFindAttribute(request, "printer-uri", IPP_TAG_URI);
    ipp_t           *ask = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);

    ippAddString(ask, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 uri ? ippGetString(uri, 0, nullptr) : "ipp://localhost/");
    ippAddString(ask, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name",
                 nullptr, cupsUser());

    kq_app_submit_printer = real(http, ask, resource, nullptr);

    if (!kq_app_submit_printer ||
        ippGetStatusCode(kq_app_submit_printer) > IPP_STATUS_OK_CONFLICTING)
      reason = std::string("Unable to get the printer's options: ") +
               cupsLastErrorString();
  }

  if (reason.empty() && kqAppCheckSubmit(request, kq_app_submit_printer, &reason) &&
      reason.empty())
    reason = "The job's options cannot be sent.";

  if (!reason.empty())
  {
    fprintf(stderr, "ERROR: %s\n", reason.c_str());
    ippDelete(request);
    exit(1);
  }

  return real(http, request, resource, filename);
}
