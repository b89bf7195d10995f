//
// Job option look-up without libcups: a reader of the filter options text
// that follows cupsParseOptions() step by step (name up to white space or
// "=", booleans, quoted parts, escapes, collections), so the pass-through
// filter sees an option exactly where the PJL filters do.
//

#include "kqjobopt.h"

#include <cstring>
#include <strings.h>

//
// Local functions...
//

static bool kqIsSpace(char c);
static void kqPut(char *value, size_t valuesize, size_t *len, bool *fits,
                  char c);
static int  kqScanJobOptions(const char *options, const char *name,
                             char *value, size_t valuesize, char *hide);

//
// 'kqFindJobOption()' - Find an option's value in a filter options text.
//

int                                     // O - 1 found, 0 absent, -1 too long
kqFindJobOption(const char *options,    // I - Options text
                const char *name,       // I - Option name
                char       *value,      // O - Its value
                size_t     valuesize)   // I - Size of value
{
  if (valuesize == 0)
    return 0;

  return kqScanJobOptions(options, name, value, valuesize, nullptr);
}

//
// 'kqHideJobOption()' - Overwrite an option's values in the options text.
//

void
kqHideJobOption(char       *options,    // IO - Options text
                const char *name)       // I  - Option name
{
  kqScanJobOptions(options, name, nullptr, 0, options);
}

//
// 'kqHideJobSecrets()' - Overwrite the PIN and hold-key values.
//

void
kqHideJobSecrets(char *options)         // IO - Options text
{
  static const char *const secrets[] = { "job-password", "KQHoldKey" };

  for (const char *name : secrets)
    kqHideJobOption(options, name);
}

//
// 'kqScanJobOptions()' - Read the options text, for one option.
//
// The last value of name goes to value (when given); with hide (the same
// text as options, writable), each of its values is overwritten instead.
//

static int                              // O - 1 found, 0 absent, -1 too long
kqScanJobOptions(const char *options,   // I - Options text
                 const char *name,      // I - Option name
                 char       *value,     // O - Its value, or nullptr
                 size_t     valuesize,  // I - Size of value
                 char       *hide)      // IO - options to overwrite, or nullptr
{
  const char *ptr = options;
  size_t     namelen = strlen(name);
  int        found = 0;

  if (!ptr)
    return 0;

  while (kqIsSpace(*ptr))
    ptr ++;

  while (*ptr)
  {
    // The name runs up to white space, "=" or the end.
    const char *start = ptr;

    while (*ptr && !kqIsSpace(*ptr) && *ptr != '=')
      ptr ++;

    if (ptr == start)
      break;                            // "=" with no name ends the text

    size_t len = (size_t)(ptr - start);

    while (kqIsSpace(*ptr))
      ptr ++;

    if (*ptr != '=')
    {
      // A boolean: "name" is true, "noname" is false.
      bool        negated = len > 2 && !strncasecmp(start, "no", 2);
      const char *bname   = negated ? start + 2 : start;
      size_t      blen    = negated ? len - 2 : len;

      if (value && blen == namelen && !strncasecmp(bname, name, namelen))
      {
        const char *text = negated ? "false" : "true";

        if (strlen(text) >= valuesize)
          return -1;
        memcpy(value, text, strlen(text) + 1);
        found = 1;
      }
      continue;
    }

    ptr ++;                             // the "="

    bool       match = len == namelen && !strncasecmp(start, name, namelen);
    size_t     vlen  = 0;
    bool       fits  = true;
    char       *out  = match ? value : nullptr;
    const char *from = ptr;             // where the value starts

    while (*ptr && !kqIsSpace(*ptr))
    {
      if (*ptr == ',')
      {
        kqPut(out, valuesize, &vlen, &fits, *ptr ++);
      }
      else if (*ptr == '\'' || *ptr == '\"')
      {
        // A quoted part: the quotes go, a backslash keeps the next byte.
        char quote = *ptr ++;

        while (*ptr && *ptr != quote)
        {
          if (*ptr == '\\' && ptr[1])
            ptr ++;
          kqPut(out, valuesize, &vlen, &fits, *ptr ++);
        }
        if (*ptr)
          ptr ++;
      }
      else if (*ptr == '{')
      {
        // A collection, kept whole with its braces.
        int depth = 0;

        for (; *ptr; ptr ++)
        {
          if (*ptr == '{')
            depth ++;
          else if (*ptr == '}')
          {
            depth --;
            if (!depth)
            {
              kqPut(out, valuesize, &vlen, &fits, *ptr ++);
              break;
            }
          }
          else if (*ptr == '\\' && ptr[1])
            ptr ++;
          kqPut(out, valuesize, &vlen, &fits, *ptr);
        }
      }
      else
      {
        // Plain text up to white space; a backslash keeps the next byte.
        while (*ptr && !kqIsSpace(*ptr))
        {
          if (*ptr == '\\' && ptr[1])
            ptr ++;
          kqPut(out, valuesize, &vlen, &fits, *ptr ++);
        }
      }
    }

    if (match && hide)
      memset(hide + (from - options), 'x', (size_t)(ptr - from));

    if (*ptr)
      ptr ++;
    while (kqIsSpace(*ptr))
      ptr ++;

    if (match && value)
    {
      if (!fits)
        return -1;
      value[vlen] = '\0';
      found = 1;
    }
  }

  return found;
}

//
// 'kqIsSpace()' - White space as libcups's option reader sees it.
//

static bool                             // O - true for white space
kqIsSpace(char c)                       // I - Character
{
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' ||
         c == '\v';
}

//
// 'kqPut()' - Append one byte to a value, keeping room for the NUL.
//

static void
kqPut(char   *value,                    // I  - Value buffer or nullptr
      size_t valuesize,                 // I  - Its size
      size_t *len,                      // IO - Bytes in it
      bool   *fits,                     // IO - Whether all bytes fitted
      char   c)                         // I  - Byte to append
{
  if (!value)
    return;

  if (*len + 1 < valuesize)
    value[(*len) ++] = c;
  else
    *fits = false;
}
