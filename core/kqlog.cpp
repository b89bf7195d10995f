//
// Messages to the scheduler: the one writer behind every "ERROR: ",
// "WARNING: " and "DEBUG: " line of the filters.
//

#include "kqlog.h"
#include "kqfd.h"
#include "kqtext.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

//
// Local functions...
//

static void kqLogLine(const char *prefix, const char *format, va_list ap);

//
// 'kqLogLine()' - Print one prefixed message line on standard error.
//
// The line goes out in a single write so that it is not interleaved with
// the lines of the other processes of the job; line feeds and other control
// characters inside the text are replaced by spaces, so one message is
// always one line for the scheduler.
//

static void
kqLogLine(const char *prefix,           // I - "ERROR: ", "WARNING: ", ...
          const char *format,           // I - printf-style format
          va_list    ap)                // I - Arguments
{
  char   line[1024];
  int    saved = errno;
  size_t plen  = strlen(prefix);

  memcpy(line, prefix, plen);
  int n = vsnprintf(line + plen, sizeof(line) - plen - 1, format, ap);

  size_t len = plen;
  if (n > 0)
    len += (static_cast<size_t>(n) < sizeof(line) - plen - 1)
               ? static_cast<size_t>(n) : sizeof(line) - plen - 2;

  for (size_t i = plen; i < len; i ++)
    if (kqIsControl(static_cast<unsigned char>(line[i])))
      line[i] = ' ';

  line[len++] = '\n';

  kqWriteAll(2, line, len);
  errno = saved;
}

//
// 'kqLogError()' - Print one "ERROR: " line on standard error.
//

void
kqLogError(const char *format,          // I - printf-style format
           ...)                         // I - Arguments
{
  va_list ap;

  va_start(ap, format);
  kqLogLine("ERROR: ", format, ap);
  va_end(ap);
}

//
// 'kqLogWarning()' - Print one "WARNING: " line on standard error.
//

void
kqLogWarning(const char *format,        // I - printf-style format
             ...)                       // I - Arguments
{
  va_list ap;

  va_start(ap, format);
  kqLogLine("WARNING: ", format, ap);
  va_end(ap);
}

//
// 'kqLogDebug()' - Print one "DEBUG: " line on standard error.
//

void
kqLogDebug(const char *format,          // I - printf-style format
           ...)                         // I - Arguments
{
  va_list ap;

  va_start(ap, format);
  kqLogLine("DEBUG: ", format, ap);
  va_end(ap);
}
