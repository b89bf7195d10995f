//
// Checks on text bound for a quoted PJL value.
//

#include "kqtext.h"

//
// 'kqIsQuotable()' - Whether text can stand inside a quoted PJL value.
//

bool                                    // O - true if nothing would be dropped
kqIsQuotable(const char *text,          // I - Text
             size_t     len)            // I - Its length in bytes
{
  for (size_t i = 0; i < len; i ++)
    if (!kqIsQuotableByte(static_cast<unsigned char>(text[i])))
      return false;

  return true;
}
