//
// The PJL header builder: the lines that open a job, from its option
// record, and the hold key text a secure job carries.
//

#include "kqlinuxprint.h"

#include "codec.h"
#include "kqtext.h"

#include <cstdio>
#include <cstring>

//
// Local types...
//

// The header being built: its buffer, its size and whether text was lost.
struct KQ_PJL_BUF
{
  char   *pjl;
  size_t size;
  size_t len;
  bool   truncated;
};

//
// Local functions...
//

static void        kqAppendPJL(KQ_PJL_BUF *buf, const char *text);
static void        kqAppendLine(KQ_PJL_BUF *buf, const char *command,
                                const char *value);
static void        kqAppendQuoted(KQ_PJL_BUF *buf, const char *command,
                                  const char *value);
static size_t      kqCleanText(char *dst, size_t dstsize, const char *src);

//
// 'kqChoicePJL()' - The PJL value of a table row chosen by a field's value.
//

template <size_t N>
static const char *                     // O - PJL value, "" if out of range
kqChoicePJL(const KQ_PPD_OPT_CHOICE (&table)[N], // I - Choice table
            int                     num)         // I - Field value
{
  return (num >= 0 && static_cast<size_t>(num) < N) ? table[num].pjl : "";
}

//
// 'kqCleanText()' - Copy text without double quotes and control characters.
//

static size_t                           // O - Bytes copied (without the NUL)
kqCleanText(char       *dst,            // O - Destination
            size_t     dstsize,         // I - Size of dst
            const char *src)            // I - Source text
{
  if (dstsize == 0)
    return 0;

  size_t n = 0;

  for (const char *p = src; *p && n < dstsize - 1; p ++)
  {
    if (!kqIsQuotableByte(static_cast<unsigned char>(*p)))
      continue;

    dst[n ++] = *p;
  }
  dst[n] = '\0';
  return n;
}

//
// 'kqHoldKeyText()' - The key text the header writes for a secure job.
//
// An encoded key that decodes gives its bytes up to the first zero byte;
// one that does not is written as decoding left it (the escape characters
// read before it failed are shown as their digits).  A plain key (a job
// password) is taken as it is.
//

int                                     // O - 1 decoded or plain, 0 not
kqHoldKeyText(const KQ_OPTION_T *opt,   // I - Record
              char              *text,  // O - Key text
              size_t            textsize) // I - Size of text
{
  char key[KQ_TEXT_MAX];
  char raw[KQ_TEXT_MAX];
  int  decoded = 1;

  memcpy(key, opt->hold_key, sizeof(key) - 1);
  key[sizeof(key) - 1] = '\0';

  if (opt->hold_key_plain)
    kqCopyText(raw, sizeof(raw), key);
  else
  {
    const unsigned char *enc = reinterpret_cast<const unsigned char *>(key);
    unsigned char       decode_buff[KQ_HOLDKEY_MAX + 1];
    int                 decode_len = 0;
    size_t              used       = 0;

    if (Decode(enc, decode_buff, KQ_HOLDKEY_MAX, &decode_len, &used))
    {
      decode_buff[decode_len] = '\0';
      kqCopyText(raw, sizeof(raw), reinterpret_cast<char *>(decode_buff));
    }
    else
    {
      kqUnescapeKey(enc, used, raw, sizeof(raw));
      decoded = 0;
    }
  }

  kqCleanText(text, textsize, raw);
  return decoded;
}

//
// 'kqAppendPJL()' - Append text to the header, noting what does not fit.
//

static void
kqAppendPJL(KQ_PJL_BUF *buf,            // IO - Header
            const char *text)           // I  - Text to append
{
  size_t n = strlen(text);

  if (n > buf->size - 1 - buf->len)
  {
    n              = buf->size - 1 - buf->len;
    buf->truncated = true;
  }

  memcpy(buf->pjl + buf->len, text, n);
  buf->len += n;
  buf->pjl[buf->len] = '\0';
}

//
// 'kqAppendLine()' - Append a command and its table value as one line.
//

static void
kqAppendLine(KQ_PJL_BUF *buf,           // IO - Header
             const char *command,       // I  - PJL command text
             const char *value)         // I  - Value with its line end
{
  char str[64];

  if (snprintf(str, sizeof(str), "%s%s", command, value) >=
      static_cast<int>(sizeof(str)))
    buf->truncated = true;

  kqAppendPJL(buf, str);
}

//
// 'kqAppendQuoted()' - Append a command with a quoted text value.
//
// Double quotes and control characters are dropped so the value can neither
// end its string nor its line early; a value too long for the 64-byte line
// is cut before a partial UTF-8 character.
//

static void
kqAppendQuoted(KQ_PJL_BUF *buf,         // IO - Header
               const char *command,     // I  - PJL command text
               const char *value)       // I  - Value text
{
  char clean[256];
  char str[64];

  kqCleanText(clean, sizeof(clean), value);

  // Room for the value: the line less the command, two quotes, line feed, NUL.
  char   fitted[64];
  size_t room = sizeof(str) - strlen(command) - 3;

  kqCopyText(fitted, room < sizeof(fitted) ? room : sizeof(fitted), clean);

  if (snprintf(str, sizeof(str), "%s\"%s\"\n", command, fitted) <
      static_cast<int>(sizeof(str)))
    kqAppendPJL(buf, str);
  else
    buf->truncated = true;
}

//
// 'kqMakePJL()' - Adjust the record and build the PJL job header.
//

int                                     // O  - 0, or -1 if it does not fit
kqMakePJL(char          *pjl,           // O  - Header buffer
          size_t        pjlsize,        // I  - Size of pjl
          LPKQ_OPTION_T opt)            // IO - Record (adjusted in place)
{
  char       str[64];
  KQ_PJL_BUF buf = { pjl, pjlsize, 0, false };

  // Sample jobs are always collated; N-up prints on A4; a booklet is folded
  // along the long edge of plain paper of its own size (A4 or automatic).
  if (opt->job_type == JOB_SAMPLE)
    opt->collate = COLLATE_ON;

  if (opt->layout == LOUT_N2 || opt->layout == LOUT_N4)
    opt->paper = PAPER_A4;
  else if (opt->layout == LOUT_BOOKLET)
  {
    opt->duplex     = DUPLEX_ON_LONG;
    opt->media_type = MEDIA_NORMAL;
    if (opt->paper != PAPER_A4)
      opt->paper = PAPER_AUTO;
  }

  if (pjlsize == 0)
    return -1;

  pjl[0] = '\0';
  kqAppendPJL(&buf, PJLHeader);
  kqAppendPJL(&buf, PJLCommentBegin);
  kqAppendPJL(&buf, PJLCommentVersion);
  kqAppendLine(&buf, PJLSetRenderMode,
               kqChoicePJL(color_mode_list, opt->color_mode));
  kqAppendPJL(&buf, PJLSetJobAttribute);
  kqAppendLine(&buf, PJLAttributeDipq,
               kqChoicePJL(print_mode_list, opt->print_mode));
  kqAppendLine(&buf, PJLSetPaperSize,
               kqChoicePJL(paper_size_list, opt->paper));
  kqAppendLine(&buf, PJLSetCollate, kqChoicePJL(collate_list, opt->collate));

  snprintf(str, sizeof(str), "%s%d\n",
           opt->collate != COLLATE_OFF ? PJLSetQty : PJLSetCopies, opt->copies);
  kqAppendPJL(&buf, str);

  kqAppendPJL(&buf, PJLSetJobAttribute);
  kqAppendPJL(&buf, PJLAttributeFstp);
  kqAppendPJL(&buf, PJLSetJobAttribute);
  kqAppendPJL(&buf, PJLAttributeLstp);
  kqAppendPJL(&buf, PJLSetJobAttribute);
  kqAppendLine(&buf, PJLAttributeLout, kqChoicePJL(layout_list, opt->layout));

  if (opt->layout == LOUT_LEFTUP || opt->layout == LOUT_CENTER)
  {
    kqAppendPJL(&buf, PJLSetJobAttribute);
    kqAppendPJL(&buf, PJLAttributeZoom);
  }

  kqAppendLine(&buf, PJLSetDuplex, kqChoicePJL(duplex_list, opt->duplex));
  if (opt->duplex != DUPLEX_OFF)
    kqAppendLine(&buf, PJLSetBinding, kqChoicePJL(binding_list, opt->duplex));

  if (opt->job_type != JOB_NORMAL)
    kqAppendLine(&buf, PJLSetHold, kqChoicePJL(job_type_list, opt->job_type));

  if (opt->job_type == JOB_SECURITY)
  {
    kqAppendPJL(&buf, PJLSetHoldType);

    if (opt->hold_key[0])
    {
      char key[256];

      kqHoldKeyText(opt, key, sizeof(key));
      kqAppendQuoted(&buf, PJLSetHoldKey, key);
    }
  }

  if (opt->job_type != JOB_NORMAL)
  {
    kqAppendQuoted(&buf, PJLSetUserName, opt->user_name);
    kqAppendQuoted(&buf, PJLSetJobName, opt->job_name);
  }

  kqAppendPJL(&buf, PJLSetJobAttribute);
  kqAppendPJL(&buf, PJLAttributeAnnt);

  if (opt->input_slot != TRAY_AUTO)
  {
    kqAppendPJL(&buf, PJLSetAutoSelectOff);
    kqAppendLine(&buf, PJLSetMediaSource,
                 kqChoicePJL(input_slot_list, opt->input_slot));
  }
  else
    kqAppendPJL(&buf, PJLSetAutoSelectOn);

  if (opt->media_type == MEDIA_NORMAL)
    kqAppendLine(&buf, PJLSetMediaType, media_type_list[MEDIA_NORMAL].pjl);

  if (opt->staple != STAPLE_OFF || opt->punch != PUNCH_OFF)
  {
    kqAppendPJL(&buf, PJLSetOutBin100);
    kqAppendPJL(&buf, PJLSetFinishOn);
    if (opt->staple != STAPLE_OFF)
      kqAppendLine(&buf, PJLSetStaple, kqChoicePJL(staple_list, opt->staple));
    if (opt->punch == PUNCH_ON)
    {
      kqAppendPJL(&buf, PJLSetPunch);
      kqAppendPJL(&buf, PJLSetJobAttribute);
      kqAppendPJL(&buf, PJLAttributePunch);
    }
  }
  else
    kqAppendPJL(&buf, PJLSetOutMain);

  kqAppendPJL(&buf, PJLSetJobAttribute);
  snprintf(str, sizeof(str), "%s%u\"\n", PJLAttributeFsize,
           static_cast<unsigned>(opt->size));
  kqAppendPJL(&buf, str);

  kqAppendPJL(&buf, PJLSetTimeOut);
  kqAppendPJL(&buf, PJLEnterLanguage);

  // A header cut short would end inside a command and never switch to PDF:
  // hand back nothing rather than a part of it.
  if (buf.truncated)
  {
    pjl[0] = '\0';
    return -1;
  }

  return 0;
}
