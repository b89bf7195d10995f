//
// Shared checks of the fuzz harnesses: the PJL header's line forms.
//
// A header is accepted only if every line is one of the forms the printer's
// dialect has: a fixed line, a command followed by the PJL value of a row
// of its choice table, a count ("COPIES", "QTY", "@FSIZ"), or a quoted
// text ("HOLDKEY", "USERNAME", "JOBNAME") that holds no double quote and no
// control character.  The forms are built from the filter core's own
// tables and texts, so a new table row needs no change here; what a job's
// values (title, user, key, option texts) can do to the header is checked.
// A header that breaks a rule aborts the harness with the reason and the
// header on standard error.
//

#ifndef KQFUZZ_H
#define KQFUZZ_H

#include "kqlinuxprint.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

//
// 'kqFuzzFail()' - Report a broken rule with the header and abort.
//

[[noreturn]] inline void
kqFuzzFail(const char *why,             // I - Rule that was broken
           const char *pjl)             // I - Header text
{
  fprintf(stderr, "kqfuzz: %s\n--- header ---\n", why);
  for (const char *p = pjl; *p; p ++)
  {
    unsigned char c = static_cast<unsigned char>(*p);

    if (c == '\n' || (c >= 0x20 && c < 0x7F))
      fputc(c, stderr);
    else
      fprintf(stderr, "\\x%02x", c);
  }
  fputs("--- end ---\n", stderr);
  abort();
}

//
// 'kqFuzzAddRows()' - Add command + every non-empty PJL value of a table.
//

template <size_t N>
inline void
kqFuzzAddRows(std::set<std::string>         &forms,    // IO - Line forms
              const std::string             &command,  // I  - Command text
              const KQ_PPD_OPT_CHOICE (&table)[N])     // I  - Choice table
{
  for (const KQ_PPD_OPT_CHOICE &row : table)
    if (row.pjl[0])
      forms.insert(command + row.pjl);
}

//
// 'kqFuzzFixedLines()' - Every line of the dialect without a free value.
//

inline const std::set<std::string> &    // O - Lines, each with its line feed
kqFuzzFixedLines(void)
{
  static std::set<std::string> forms;

  if (!forms.empty())
    return forms;

  const std::string attr = PJLSetJobAttribute;

  for (const char *line : { PJLHeader, PJLCommentBegin, PJLCommentVersion,
                            PJLSetAutoSelectOn, PJLSetAutoSelectOff,
                            PJLSetOutMain, PJLSetOutBin100, PJLSetTimeOut,
                            PJLSetHoldType, PJLSetFinishOn, PJLSetPunch,
                            PJLEnterLanguage })
    forms.insert(line);

  for (const char *line : { PJLAttributeFstp, PJLAttributeLstp,
                            PJLAttributeZoom, PJLAttributeAnnt,
                            PJLAttributePunch })
    forms.insert(attr + line);

  kqFuzzAddRows(forms, PJLSetRenderMode, color_mode_list);
  kqFuzzAddRows(forms, attr + PJLAttributeDipq, print_mode_list);
  kqFuzzAddRows(forms, PJLSetPaperSize, paper_size_list);
  kqFuzzAddRows(forms, PJLSetCollate, collate_list);
  kqFuzzAddRows(forms, attr + PJLAttributeLout, layout_list);
  kqFuzzAddRows(forms, PJLSetDuplex, duplex_list);
  kqFuzzAddRows(forms, PJLSetBinding, binding_list);
  kqFuzzAddRows(forms, PJLSetHold, job_type_list);
  kqFuzzAddRows(forms, PJLSetMediaSource, input_slot_list);
  kqFuzzAddRows(forms, PJLSetMediaType, media_type_list);
  kqFuzzAddRows(forms, PJLSetStaple, staple_list);

  return forms;
}

//
// 'kqFuzzCount()' - Whether text is a decimal count from lo to hi.
//

inline bool                             // O - true for a count in range
kqFuzzCount(const std::string &text,    // I - Digits
            unsigned long     lo,       // I - Lowest value
            unsigned long     hi)       // I - Highest value
{
  if (text.empty() || text.size() > 10 || (text[0] == '0' && text.size() > 1))
    return false;

  for (char c : text)
    if (c < '0' || c > '9')
      return false;

  unsigned long value = strtoul(text.c_str(), nullptr, 10);

  return value >= lo && value <= hi;
}

//
// 'kqFuzzQuoted()' - Whether line is command + a clean quoted text.
//

inline bool                             // O - true if it is that line form
kqFuzzQuoted(const std::string &line,   // I - Line without its line feed
             const char        *command)// I - Command text
{
  size_t n = strlen(command);

  if (line.compare(0, n, command) || line.size() < n + 2 ||
      line[n] != '"' || line.back() != '"')
    return false;

  for (size_t i = n + 1; i + 1 < line.size(); i ++)
  {
    unsigned char c = static_cast<unsigned char>(line[i]);

    if (c == '"' || c < 0x20 || c == 0x7F)
      return false;
  }

  return true;
}

//
// 'kqFuzzCheckHeader()' - Check a built header against the dialect.
//
// pjl is the buffer the header builder wrote (pjlsize bytes); size is the
// document length the header must announce.
//

inline void
kqFuzzCheckHeader(const char *pjl,      // I - Header
                  size_t     pjlsize,   // I - Size of its buffer
                  uint32_t   size)      // I - Announced document length
{
  const std::set<std::string> &fixed = kqFuzzFixedLines();
  const size_t                len    = strnlen(pjl, pjlsize);
  std::set<std::string>       seen;

  if (len >= pjlsize)
    kqFuzzFail("header not terminated inside its buffer", "");
  if (len + 1 >= pjlsize)
    kqFuzzFail("header fills its buffer (cut short)", pjl);
  if (strncmp(pjl, PJLHeader, strlen(PJLHeader)))
    kqFuzzFail("header does not start with the UEL and JOB line", pjl);

  size_t elen = strlen(PJLEnterLanguage);

  if (len < elen || strcmp(pjl + len - elen, PJLEnterLanguage))
    kqFuzzFail("\"@PJL ENTER LANGUAGE=PDF\" is not the last line", pjl);

  const std::string fsiz = std::string(PJLSetJobAttribute) +
                           PJLAttributeFsize + std::to_string(size) + "\"";

  for (size_t start = 0; start < len; )
  {
    const char *nl = static_cast<const char *>(memchr(pjl + start, '\n',
                                                      len - start));

    if (!nl)
      kqFuzzFail("last line has no line feed", pjl);

    std::string line(pjl + start, nl);
    std::string full = line + "\n";

    start = static_cast<size_t>(nl - pjl) + 1;

    if (start != strlen(PJLHeader) && line.find('\x1b') != std::string::npos)
      kqFuzzFail("escape character (UEL) inside the header", pjl);
    if (line.size() >= 63)
      kqFuzzFail("line longer than the 64-byte line buffer", pjl);

    size_t quotes = 0;
    for (char c : line)
      quotes += c == '"';
    if (quotes % 2)
      kqFuzzFail("unbalanced double quote", pjl);

    if (!seen.insert(line).second && fixed.count(full) == 0)
      kqFuzzFail("a line with a job value appears twice", pjl);

    if (full == PJLEnterLanguage && start != len)
      kqFuzzFail("\"@PJL ENTER LANGUAGE=PDF\" before the end", pjl);

    if (fixed.count(full) || line == fsiz)
      continue;

    size_t ncopies = strlen(PJLSetCopies), nqty = strlen(PJLSetQty);

    if (!line.compare(0, ncopies, PJLSetCopies) &&
        kqFuzzCount(line.substr(ncopies), 1, 999))
      continue;
    if (!line.compare(0, nqty, PJLSetQty) &&
        kqFuzzCount(line.substr(nqty), 1, 999))
      continue;

    if (kqFuzzQuoted(line, PJLSetHoldKey) ||
        kqFuzzQuoted(line, PJLSetUserName) ||
        kqFuzzQuoted(line, PJLSetJobName))
      continue;

    kqFuzzFail(("line of no known form: " + line).c_str(), pjl);
  }
}

#endif // !KQFUZZ_H
