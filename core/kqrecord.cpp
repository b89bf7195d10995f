//
// The option record's defaults and the process-wide record, and the
// bounded text copy of the record's fields.  Nothing here calls libcups, so
// a program that only builds headers from a record (kqpspjl) links no more
// than the C library.
//

#include "kqlinuxprint.h"

#include <cstring>

//
// Records...
//

const KQ_OPTION_T printOptionDefault =
{
  .size           = 0,
  .paper          = PAPER_A4,
  .layout         = LOUT_LEFTUP,
  .print_mode     = PM_STANDARD,
  .resolution     = 600,
  .duplex         = DUPLEX_OFF,
  .media_type     = MEDIA_NORMAL,
  .input_slot     = TRAY_AUTO,
  .color_mode     = COLOR_AUTO,
  .copies         = 1,
  .copies_total   = 1,
  .collate        = COLLATE_OFF,
  .job_type       = JOB_NORMAL,
  .staple         = STAPLE_OFF,
  .punch          = PUNCH_OFF,
  .banner         = BANNER_OFF,
  .job_name       = "(unknown)",
  .hold_key       = "",
  .user_name      = "(unknown)",
  .bn_user        = "(unknown)",
  .hold_key_plain = 0,
};

KQ_OPTION_T printOption = printOptionDefault;

//
// 'kqCopyText()' - Copy text, cutting it before a partial UTF-8 character.
//

size_t                                  // O - Bytes copied (without the NUL)
kqCopyText(char       *dst,             // O - Destination
           size_t     dstsize,          // I - Size of dst
           const char *src)             // I - Source text
{
  if (dstsize == 0)
    return 0;

  size_t len = strlen(src);

  if (len >= dstsize)
  {
    // src[cut] is the first byte left out.  When it continues a character
    // (10xxxxxx), the character's lead byte lies at most three bytes back:
    // cut before that lead byte.  Text that is not UTF-8 there (no lead
    // byte within reach) is cut where it is.
    size_t cut  = dstsize - 1;
    size_t back = cut;

    for (int i = 0; i < 3 && back > 0 &&
                    (static_cast<unsigned char>(src[back]) & 0xC0) == 0x80; i ++)
      back --;

    if (back != cut && (static_cast<unsigned char>(src[back]) & 0xC0) == 0xC0)
      len = back;
    else
      len = cut;
  }

  memcpy(dst, src, len);
  dst[len] = '\0';
  return len;
}
