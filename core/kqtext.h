//
// Text the PJL header carries inside double quotes (hold keys, PINs, user
// names): which bytes it can take unchanged.  C library only, for the key
// encoder as well as the filters.
//

#ifndef KQTEXT_H
#define KQTEXT_H

#include <cstddef>

// Whether a byte is a control character (C0, NUL included, or DEL): what
// neither a quoted PJL value nor a line of the scheduler's log may hold.
inline bool
kqIsControl(unsigned char c)
{
  return c < 0x20 || c == 0x7F;
}

// Whether a byte can stand inside a quoted PJL value: no double quote (it
// would end the value) and no control character (it would end the line).
inline bool
kqIsQuotableByte(unsigned char c)
{
  return c != '"' && !kqIsControl(c);
}

// Whether len bytes of text are all kqIsQuotableByte(): the text a quoted
// PJL value can carry unchanged.
extern bool kqIsQuotable(const char *text, size_t len);

#endif // !KQTEXT_H
