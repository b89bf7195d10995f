//
// The parts of libcups that the printer application replaces because they
// do not stand many threads at once.
//
// The string pool.  Every string of an IPP message (each attribute's name,
// each string value) is kept by libcups in one pool, with a count of its
// users.  libcups 2.4 keeps the pool in one sorted array under one mutex:
// each string added (ippAddString(), ippCopyAttribute() copying a printer's
// attributes into a response) is a binary search of strcmp()s over every
// string the server holds, and so is each string freed (ippDelete() of a
// response).  A Get-Printers response with 500 printers adds and frees some
// 500,000 of them; with the printers' URIs and names sharing long
// beginnings, the search was a quarter of the listing's time, and two
// client threads (one freeing the last response, one making the next) took
// turns at the one mutex.
//
// libcups reaches its pool only through _cupsStrAlloc(), _cupsStrFree() and
// _cupsStrRetain(), which every caller in libcups 2.4.2 calls through the
// library's PLT (no other code of libcups reads the pool; nothing calls
// _cupsStrFlush() or _cupsStrStatistics(), which are left to libcups's own,
// empty pool).  The program defines all three (kqapppappl.list: replaces),
// so every pool string of the process is made here: hashed, in 64 parts
// with a mutex each.  The semantics are libcups's: equal strings are shared
// and counted; freeing a string that is not the pool's own does nothing;
// retaining one trusts the caller, as libcups does.
//
// cupsArrayIndex().  libcups 2.4.2 sets the array's cursor to the index
// asked for and then reads the element at the cursor: two threads reading
// one array under a read lock (PAPPL's printers, looked up by every request
// for a printer and walked by Get-Printers) get each other's elements.
// Get-Printers listed one printer twice and left another out, and a
// request for a printer that exists was answered client-error-not-found.
// The replacement reads the element at the index it was given; the cursor
// is still set (cupsArrayNext() goes on from there).  It reads the array's
// private layout (_cups_array_s of libcups 2.4.2: the count first, the
// cursor third, the elements after the saved cursors).
//
// kqAppLibcupsCheck() makes sure at start-up that libcups uses this pool and
// that its arrays have that layout.
//

#include "kqapplibcups.h"
#include "kqapppappl.h"

#include <cups/cups.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <string_view>

// Checked against libcups 2.4.2 (see above); another release needs the
// same check of its string pool, of who calls it, and of its arrays.
static_assert(CUPS_VERSION_MAJOR == 2 && CUPS_VERSION_MINOR == 4 && CUPS_VERSION_PATCH == 2,
              "kqpjl-app replaces the string pool and cupsArrayIndex() of "
              "libcups 2.4.2: check kqapplibcups.cpp against this release's "
              "string.c and array.c first");

//
// Local types...
//

// One string of the pool, its text after the header.
struct KQ_APP_POOL_STR
{
  KQ_APP_POOL_STR       *next;          // Next in its bucket
  size_t                hash;           // Hash of the text
  std::atomic<uint32_t> users;          // Users of the string
  char                  text[1];        // The text (longer)
};

// The start of libcups 2.4.2's array (array.c, _cups_array_s).
struct KQ_APP_CUPS_ARRAY
{
  int  num_elements,                    // Elements in the array
       alloc_elements,                  // Allocated elements
       current,                         // Cursor
       insert,                          // Last inserted element
       unique,                          // Unique elements?
       num_saved,                       // Saved cursors
       saved[32];                       // The saved cursors
  void **elements;                      // The elements
};

// One part of the pool.
struct alignas(64) KQ_APP_POOL_PART
{
  std::mutex      lock;                 // Guards the buckets and counts
  KQ_APP_POOL_STR **buckets = nullptr;  // Chains by hash
  size_t          size      = 0;        // Buckets (a power of 2)
  size_t          count     = 0;        // Strings
};

//
// Local globals...
//

static const int        KQ_APP_POOL_PARTS = 64;         // a power of 2
static KQ_APP_POOL_PART kq_app_pool[KQ_APP_POOL_PARTS];

thread_local const KQ_APP_ARRAY_VIEW *kq_app_array_view = nullptr;

//
// Local functions...
//

static size_t           kqAppPoolHash(const char *s, size_t *len);
static KQ_APP_POOL_PART &kqAppPoolPart(size_t hash);
static bool             kqAppPoolGrow(KQ_APP_POOL_PART &part);

//
// 'kqAppPoolHash()' - Hash of a string, and its length.
//

static size_t                           // O - Hash
kqAppPoolHash(const char *s,            // I - String
              size_t     *len)          // O - Its length
{
  *len = strlen(s);
  return std::hash<std::string_view>()(std::string_view(s, *len));
}

//
// 'kqAppPoolPart()' - The part of the pool a hash belongs to.
//

static KQ_APP_POOL_PART &               // O - Part
kqAppPoolPart(size_t hash)              // I - Hash
{
  // The high bits choose the part, the low ones the bucket in it.
  return kq_app_pool[(hash >> (sizeof(size_t) * 8 - 6)) & (KQ_APP_POOL_PARTS - 1)];
}

//
// 'kqAppPoolGrow()' - Double a part's buckets (its lock held).
//

static bool                             // O - false when out of memory
kqAppPoolGrow(KQ_APP_POOL_PART &part)   // I - Part
{
  size_t          size    = part.size ? part.size * 2 : 64;
  KQ_APP_POOL_STR **buckets = static_cast<KQ_APP_POOL_STR **>(calloc(size, sizeof(*buckets)));

  if (!buckets)
    return false;

  for (size_t i = 0; i < part.size; i ++)
  {
    for (KQ_APP_POOL_STR *str = part.buckets[i], *next; str; str = next)
    {
      next                            = str->next;
      str->next                       = buckets[str->hash & (size - 1)];
      buckets[str->hash & (size - 1)] = str;
    }
  }

  free(part.buckets);
  part.buckets = buckets;
  part.size    = size;
  return true;
}

//
// '_cupsStrAlloc()' - The pool's copy of a string (shared when there is one).
//

extern "C" char *                       // O - Pool string, nullptr on error
_cupsStrAlloc(const char *s)            // I - String
{
  if (!s)
    return nullptr;

  size_t           len;
  size_t           hash = kqAppPoolHash(s, &len);
  KQ_APP_POOL_PART &part = kqAppPoolPart(hash);

  std::lock_guard<std::mutex> hold(part.lock);

  if (part.count >= part.size && !kqAppPoolGrow(part) && !part.size)
    return nullptr;

  KQ_APP_POOL_STR **bucket = part.buckets + (hash & (part.size - 1));

  for (KQ_APP_POOL_STR *str = *bucket; str; str = str->next)
  {
    if (str->hash == hash && !memcmp(str->text, s, len + 1))
    {
      str->users.fetch_add(1, std::memory_order_relaxed);
      return str->text;
    }
  }

  void *mem = malloc(offsetof(KQ_APP_POOL_STR, text) + len + 1);

  if (!mem)
    return nullptr;

  KQ_APP_POOL_STR *str = new (mem) KQ_APP_POOL_STR;

  str->next  = *bucket;
  str->hash  = hash;
  str->users.store(1, std::memory_order_relaxed);
  memcpy(str->text, s, len + 1);
  *bucket    = str;
  part.count ++;

  return str->text;
}

//
// '_cupsStrFree()' - Let go of a pool string (the last user frees it).
//
// A string that is not the pool's own is left alone, as libcups does.
//

extern "C" void
_cupsStrFree(const char *s)             // I - Pool string
{
  if (!s)
    return;

  size_t           len;
  size_t           hash = kqAppPoolHash(s, &len);
  KQ_APP_POOL_PART &part = kqAppPoolPart(hash);

  std::lock_guard<std::mutex> hold(part.lock);

  if (!part.size)
    return;

  for (KQ_APP_POOL_STR **link = part.buckets + (hash & (part.size - 1)); *link;
       link = &(*link)->next)
  {
    KQ_APP_POOL_STR *str = *link;

    if (str->text != s)
      continue;

    if (str->users.fetch_sub(1, std::memory_order_acq_rel) == 1)
    {
      *link = str->next;
      part.count --;
      str->~KQ_APP_POOL_STR();
      free(str);
    }
    return;
  }
}

//
// '_cupsStrRetain()' - One more user of a pool string.
//
// The caller holds the string already (libcups checks no more), so it
// cannot be freed meanwhile: the count is raised without the part's lock.
//

extern "C" char *                       // O - The string
_cupsStrRetain(const char *s)           // I - Pool string
{
  if (s)
  {
    KQ_APP_POOL_STR *str = reinterpret_cast<KQ_APP_POOL_STR *>(
        const_cast<char *>(s) - offsetof(KQ_APP_POOL_STR, text));

    str->users.fetch_add(1, std::memory_order_relaxed);
  }

  return const_cast<char *>(s);
}

//
// 'kqAppStringPoolHas()' - Whether a string is the pool's own.
//

static bool                             // O - true if it is
kqAppStringPoolHas(const char *s)       // I - String
{
  size_t           len;
  size_t           hash = kqAppPoolHash(s, &len);
  KQ_APP_POOL_PART &part = kqAppPoolPart(hash);

  std::lock_guard<std::mutex> hold(part.lock);

  for (KQ_APP_POOL_STR *str = part.size ? part.buckets[hash & (part.size - 1)] : nullptr;
       str; str = str->next)
  {
    if (str->text == s)
      return true;
  }

  return false;
}

//
// 'cupsArrayIndex()' - The element at an index (the cursor set there).
//

extern "C" void *                       // O - Element or nullptr
cupsArrayIndex(cups_array_t *a,         // I - Array
               int          n)          // I - Index (0-based)
{
  KQ_APP_CUPS_ARRAY *array = reinterpret_cast<KQ_APP_CUPS_ARRAY *>(a);

  if (!array)
    return nullptr;

  const KQ_APP_ARRAY_VIEW *view = kq_app_array_view;

  if (view && view->array == a)
    return n >= 0 && n < view->count ? view->elements[n] : nullptr;

  array->current = n;

  return n >= 0 && n < array->num_elements ? array->elements[n] : nullptr;
}

//
// 'cupsArrayCount()' - The number of elements of an array.
//

extern "C" int                          // O - Number of elements
cupsArrayCount(cups_array_t *a)         // I - Array
{
  typedef int (*count_t)(cups_array_t *);
  static count_t real = reinterpret_cast<count_t>(
      kqAppRealFunction(KQ_APP_REAL_cupsArrayCount));

  const KQ_APP_ARRAY_VIEW *view = kq_app_array_view;

  if (view && view->array == a)
    return view->count;

  return real ? real(a) : 0;
}

//
// 'kqAppLibcupsCheck()' - Make sure libcups keeps its strings here and its
//                         arrays have the layout cupsArrayIndex() reads.
//

int                                     // O - 0, or -1 after an "ERROR: " line
kqAppLibcupsCheck(void)
{
  ipp_t           *ipp   = ippNew();
  ipp_attribute_t *attr  = ippAddString(ipp, IPP_TAG_PRINTER, IPP_TAG_KEYWORD,
                                        "kq-string-pool-probe", nullptr,
                                        "kq-string-pool-probe-value");
  ipp_t           *copy  = ippNew();
  ipp_attribute_t *again = attr ? ippCopyAttribute(copy, attr, 0) : nullptr;
  bool            ours   = attr && again &&
                           kqAppStringPoolHas(ippGetName(attr)) &&
                           kqAppStringPoolHas(ippGetString(attr, 0, nullptr)) &&
                           ippGetString(again, 0, nullptr) == ippGetString(attr, 0, nullptr);

  ippDelete(copy);
  ippDelete(ipp);

  // An unsorted array of 40 elements, read by index and then walked on
  // with libcups's own cursor functions.
  static int   probe[40];
  cups_array_t *array  = cupsArrayNew(nullptr, nullptr);
  bool         layout  = array != nullptr;

  for (int &element : probe)
    layout = layout && cupsArrayAdd(array, &element);
  for (int i = 0; layout && i < 40; i += 7)
    layout = cupsArrayIndex(array, i) == &probe[i] && cupsArrayCurrent(array) == &probe[i] &&
             (i == 39 || cupsArrayNext(array) == &probe[i + 1]);
  layout = layout && cupsArrayIndex(array, 40) == nullptr &&
           cupsArrayIndex(array, -1) == nullptr &&
           reinterpret_cast<KQ_APP_CUPS_ARRAY *>(array)->num_elements == cupsArrayCount(array);
  cupsArrayDelete(array);

  if (ours && layout)
    return 0;

  fprintf(stderr, "ERROR: kqpjl-app was built for libcups 2.4.2, whose "
          "string pool and cupsArrayIndex() it replaces, and the libcups it "
          "runs with %s.\n", ours ? "has arrays of another layout" :
          "does not use the pool");
  return -1;
}
