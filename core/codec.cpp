//
// Hold-key codec: base-85 groups of five digits, four bytes each, most
// significant byte first; a short last group of n digits carries n - 1
// bytes.  See codec.h for the alphabet and the escape characters.
//

#include "codec.h"

#include <cstdint>

// Escape pairs: digit character, and the letter used for it in option text.
const CNV_T convTbl[5] =
{
  { '"',  'v' },
  { '\'', 'w' },
  { '\\', 'x' },
  { '$',  'y' },
  { '`',  'z' },
};

//
// Local functions...
//

static unsigned char kqDigitOf(unsigned char c);
static bool          kqIsDigit85(unsigned char c);

//
// 'kqIsDigit85()' - Whether c is a digit of the base-85 alphabet.
//

static bool                             // O - true for '!'..'u'
kqIsDigit85(unsigned char c)            // I - Character
{
  return c >= '!' && c <= 'u';
}

//
// 'kqDigitOf()' - The character as decoding reads it: escapes become digits.
//

static unsigned char                    // O - Digit or the character itself
kqDigitOf(unsigned char c)              // I - Character of the option text
{
  for (const CNV_T &cnv : convTbl)
    if (c == cnv.after)
      return cnv.before;

  return c;
}

//
// 'Decode()' - Decode a hold-key option text.
//
// A group cut short by the end of the text is padded with the highest
// digit, so that its leading bytes come out as they were encoded.
//

int                                     // O - 1 on success, 0 on failure
Decode(const unsigned char *encData,    // I - Option text
       unsigned char       *decData,    // O - Decoded bytes
       size_t              decSize,     // I - Size of decData
       int                 *decDataLen, // O - Number of decoded bytes
       size_t              *encUsed)    // O - Characters read, or nullptr
{
  size_t in    = 0;
  int    out   = 0;
  size_t limit = decSize < static_cast<size_t>(KQ_HOLDKEY_MAX)
                     ? decSize : static_cast<size_t>(KQ_HOLDKEY_MAX);
  int    ok    = 1;

  while (ok && encData[in] != '\0')
  {
    uint32_t value  = 0;
    int      digits = 0;

    for (int pos = 0; pos < 5; pos ++)
    {
      unsigned char c = kqDigitOf(encData[in]);

      if (kqIsDigit85(c))
      {
        value = value * 85u + static_cast<uint32_t>(c - '!');
        digits ++;
        in ++;
      }
      else if (c == '\0')
        value = value * 85u + 84u;
      else
      {
        ok = 0;
        break;
      }
    }

    for (int k = 0; ok && k < digits - 1; k ++)
    {
      if (static_cast<size_t>(out) >= limit)
        ok = 0;
      else
        decData[out ++] = static_cast<unsigned char>(value >> (24 - 8 * k));
    }
  }

  if (encUsed)
    *encUsed = in;

  if (ok)
    *decDataLen = out;

  return ok;
}

//
// 'kqUnescapeKey()' - Copy option text with its read escapes as digits.
//

size_t                                  // O - Bytes copied (without the NUL)
kqUnescapeKey(const unsigned char *encData, // I - Option text
              size_t              used,     // I - Characters to unescape
              char                *text,    // O - Copy
              size_t              textSize) // I - Size of text
{
  if (textSize == 0)
    return 0;

  size_t n = 0;

  for (; encData[n] != '\0' && n < textSize - 1; n ++)
    text[n] = static_cast<char>(n < used ? kqDigitOf(encData[n]) : encData[n]);

  text[n] = '\0';
  return n;
}

//
// 'Encode()' - Encode a key as hold-key option text.
//

int                                     // O - Text length or -1
Encode(const unsigned char *data,       // I - Key bytes
       int                 len,         // I - Number of bytes (0..24)
       char                *encData,    // O - Option text
       size_t              encSize)     // I - Size of encData
{
  if (len < 0 || len > KQ_HOLDKEY_MAX || encSize < KQ_HOLDKEY_TEXTMAX + 1)
    return -1;

  size_t out = 0;

  for (int i = 0; i < len; i += 4)
  {
    int      n     = (len - i < 4) ? len - i : 4;
    uint32_t value = 0;

    // Missing bytes of a short last group count as zero; its digits are
    // cut to n + 1, which the decoder pads back with the highest digit.
    for (int k = 0; k < 4; k ++)
      value = (value << 8) | (k < n ? data[i + k] : 0u);

    char digits[5];
    for (int pos = 4; pos >= 0; pos --)
    {
      digits[pos] = static_cast<char>('!' + value % 85u);
      value /= 85u;
    }

    for (int pos = 0; pos <= n; pos ++)
    {
      char c = digits[pos];

      for (const CNV_T &cnv : convTbl)
      {
        if (static_cast<unsigned char>(c) == cnv.before)
        {
          c = static_cast<char>(cnv.after);
          break;
        }
      }

      encData[out ++] = c;
    }
  }

  encData[out] = '\0';
  return static_cast<int>(out);
}
