//
// Messages to the scheduler: one "ERROR: ", "WARNING: " or "DEBUG: " line
// on standard error per message, written in a single write and never more
// than one line.  C library only.
//

#ifndef KQLOG_H
#define KQLOG_H

// Print one "ERROR: " line (printf-style text, line feed added) on stderr.
extern void kqLogError(const char *format, ...)
    __attribute__((format(printf, 1, 2)));

// Print one "WARNING: " line (printf-style text, line feed added) on stderr.
extern void kqLogWarning(const char *format, ...)
    __attribute__((format(printf, 1, 2)));

// Print one "DEBUG: " line (printf-style text, line feed added) on stderr.
extern void kqLogDebug(const char *format, ...)
    __attribute__((format(printf, 1, 2)));

#endif // !KQLOG_H
