//
// The printer attributes clients look for that PAPPL 1.3 does not give.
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
//

#include "kqapp.h"

#include <dlfcn.h>

#include <cstring>
#include <iterator>

//
// Local globals...
//

// The extra attributes the driver callback of this thread just made.
static thread_local ipp_t *kq_app_pending_extra = nullptr;

//
// Local functions...
//

static void kqAppAddFinishings(ipp_t *extra);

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

  if (!src || src != kq_app_pending_extra || !dst)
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

  // The attributes Set-Printer-Attributes may change: PAPPL's list, under
  // the name clients ask for.
  ipp_attribute_t *settable = ippFindAttribute(dst, "printer-settable-attributes",
                                               IPP_TAG_KEYWORD);

  if (settable && !ippFindAttribute(dst, "printer-settable-attributes-supported",
                                    IPP_TAG_ZERO))
    ippSetName(dst, &settable, "printer-settable-attributes-supported");

  return real(dst, src, quickcopy, cb, context);
}
