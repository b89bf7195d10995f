//
// Text the PJL header carries inside double quotes (hold keys, PINs, user
// names): which bytes it can take unchanged.  C library only, for the key
// encoder as well as the filters.
//

#ifndef KQTEXT_H
#define KQTEXT_H

#include <cstddef>

// Whether len bytes of text hold no double quote and no control character
// (NUL included): the bytes a quoted PJL value can carry unchanged.
extern bool kqIsQuotable(const char *text, size_t len);

#endif // !KQTEXT_H
