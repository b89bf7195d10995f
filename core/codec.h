//
// Hold-key codec of the secure-print option "KQHoldKey".
//
// The key travels in the job options as base-85 digits (the Ascii85 digit
// alphabet '!'..'u', no start/end markers, no 'z' shorthand).  Five digit
// characters that the CUPS option syntax or a shell treats specially are
// replaced in the option text by letters outside the alphabet (convTbl):
//
//   '"' -> 'v'   '\'' -> 'w'   '\\' -> 'x'   '$' -> 'y'   '`' -> 'z'
//
// Decode() turns the option text back into the key for the PJL header
// (without changing the text);
// Encode() makes the option text from a key for the user's command line.
//

#ifndef CODEC_H
#define CODEC_H

#include <cstddef>

// Longest key, in bytes, and the longest option text that encodes it.
constexpr int    KQ_HOLDKEY_MAX     = 24;
constexpr size_t KQ_HOLDKEY_TEXTMAX = 30;

// One escape pair: the digit character and the letter standing for it.
typedef struct CNV_S
{
  unsigned char before;                 // digit character of the alphabet
  unsigned char after;                  // escape character in the option text
} CNV_T;

extern const CNV_T convTbl[5];

// Decode option text into at most decSize (and never more than 24) bytes;
// 1 on success with the count in decDataLen, 0 on failure with decDataLen
// untouched.  encData is only read.  When encUsed is given it receives the
// number of characters read before decoding ended: on failure the escape
// characters among them are the ones already read as their digits, which
// kqUnescapeKey() rewrites to show the text "as decoding left it".
extern int Decode(const unsigned char *encData, unsigned char *decData,
                  size_t decSize, int *decDataLen, size_t *encUsed = nullptr);

// Decode into an output of KQ_HOLDKEY_MAX bytes.
inline int
Decode(const unsigned char *encData, unsigned char *decData, int *decDataLen)
{
  return Decode(encData, decData, static_cast<size_t>(KQ_HOLDKEY_MAX),
                decDataLen);
}

// Copy encData into text (textSize bytes with the NUL), turning the escape
// characters among its first used characters back into their digits;
// returns the length copied.
extern size_t kqUnescapeKey(const unsigned char *encData, size_t used,
                            char *text, size_t textSize);

// Encode len bytes (0..24) as option text, NUL-terminated, escapes applied.
// Returns the text length, or -1 if len is out of range or encSize too small.
extern int Encode(const unsigned char *data, int len, char *encData,
                  size_t encSize);

#endif // !CODEC_H
