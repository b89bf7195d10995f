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

static bool kqIsDigit85(unsigned char c);

//
// 'kqIsDigit85()' - Whether c is a digit of the base-85 alphabet.
//

static bool                             // O - true for '!'..'u'
kqIsDigit85(unsigned char c)            // I - Character
{
  return c >= '!' && c <= 'u';
}

//
// 'Decode()' - Decode a hold-key option text.
//
// A group cut short by the end of the text is padded with the highest
// digit, so that its leading bytes come out as they were encoded.
//

int                                     // O - 1 on success, 0 on failure
Decode(unsigned char *encData,          // IO - Option text, unescaped in place
       unsigned char *decData,          // O  - Decoded bytes (max 24)
       int           *decDataLen)       // O  - Number of decoded bytes
{
  size_t in  = 0;
  int    out = 0;

  while (encData[in] != '\0')
  {
    uint32_t value  = 0;
    int      digits = 0;

    for (int pos = 0; pos < 5; pos ++)
    {
      for (const CNV_T &cnv : convTbl)
      {
        if (encData[in] == cnv.after)
        {
          encData[in] = cnv.before;
          break;
        }
      }

      unsigned char c = encData[in];

      if (kqIsDigit85(c))
      {
        value = value * 85u + static_cast<uint32_t>(c - '!');
        digits ++;
        in ++;
      }
      else if (c == '\0')
        value = value * 85u + 84u;
      else
        return 0;
    }

    for (int k = 0; k < digits - 1; k ++)
    {
      if (out >= KQ_HOLDKEY_MAX)
        return 0;

      decData[out ++] = static_cast<unsigned char>(value >> (24 - 8 * k));
    }
  }

  *decDataLen = out;
  return 1;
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
