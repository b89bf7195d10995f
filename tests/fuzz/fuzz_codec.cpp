//
// libFuzzer harness of the hold-key codec.
//
// Each input is used twice: its first bytes (at most 24) as a key, which
// Encode must turn into option text that holds no character the option
// syntax or a shell treats specially and that Decode turns back into the
// same key; and the whole input as option text, which Decode must either
// refuse or turn into at most 24 bytes that encode and decode again to
// themselves.  Decode only reads its input, and writes into a heap block
// of exactly the size it is given, so AddressSanitizer sees any write past
// it; one byte less than the key needs must be refused.
//

#include "codec.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

//
// Local functions...
//

static void kqFuzzCheckText(const char *text, int len);
static void kqFuzzRoundTrip(const unsigned char *key, int keylen);

//
// 'kqFuzzCheckText()' - Check that option text uses only safe characters.
//

static void
kqFuzzCheckText(const char *text,       // I - Option text from Encode
                int        len)         // I - Its length
{
  if (len < 0 || static_cast<size_t>(len) > KQ_HOLDKEY_TEXTMAX ||
      strlen(text) != static_cast<size_t>(len))
  {
    fprintf(stderr, "kqfuzz: Encode returned %d for text of %zu bytes\n",
            len, strlen(text));
    abort();
  }

  for (int i = 0; i < len; i ++)
  {
    unsigned char c = static_cast<unsigned char>(text[i]);

    if (c < '!' || c > 'z' || strchr("\"'\\$`", c))
    {
      fprintf(stderr, "kqfuzz: Encode wrote 0x%02x at %d\n", c, i);
      abort();
    }
  }
}

//
// 'kqFuzzRoundTrip()' - Encode a key, decode the text, compare.
//

static void
kqFuzzRoundTrip(const unsigned char *key,     // I - Key bytes
                int                 keylen)   // I - Key length (0..24)
{
  char text[KQ_HOLDKEY_TEXTMAX + 1];
  int  len = Encode(key, keylen, text, sizeof(text));

  kqFuzzCheckText(text, len);

  const unsigned char *enc = reinterpret_cast<const unsigned char *>(text);
  size_t              size  = static_cast<size_t>(keylen);
  std::unique_ptr<unsigned char[]> out(new unsigned char[size ? size : 1]);
  int                              outlen = -1;

  if (!Decode(enc, out.get(), size, &outlen) || outlen != keylen ||
      memcmp(out.get(), key, size))
  {
    fprintf(stderr, "kqfuzz: key of %d bytes does not survive Encode/Decode "
                    "(got %d bytes)\n", keylen, outlen);
    abort();
  }

  if (keylen > 0)
  {
    std::unique_ptr<unsigned char[]> small(new unsigned char[size - 1 ? size - 1 : 1]);

    outlen = -7;
    if (Decode(enc, small.get(), size - 1, &outlen) || outlen != -7)
    {
      fprintf(stderr, "kqfuzz: a key of %d bytes decoded into %zu bytes\n",
              keylen, size - 1);
      abort();
    }
  }
}

//
// 'LLVMFuzzerTestOneInput()' - Run one input through the codec.
//

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data,   // I - Input bytes
                       size_t        size)    // I - Input length
{
  kqFuzzRoundTrip(data, size < KQ_HOLDKEY_MAX ? static_cast<int>(size)
                                              : KQ_HOLDKEY_MAX);

  // The input as option text: it ends at its first NUL, as a C string does.
  std::unique_ptr<unsigned char[]> text(new unsigned char[size + 1]);
  std::unique_ptr<unsigned char[]> out(new unsigned char[KQ_HOLDKEY_MAX]);
  int                              outlen = -1;
  size_t                           used   = 0;

  memcpy(text.get(), data, size);
  text[size] = '\0';

  int decoded = Decode(text.get(), out.get(), KQ_HOLDKEY_MAX, &outlen, &used);

  if (memcmp(text.get(), data, size) || used > strlen(
        reinterpret_cast<const char *>(text.get())))
  {
    fprintf(stderr, "kqfuzz: Decode changed its input or read past its end "
                    "(used %zu)\n", used);
    abort();
  }

  if (decoded)
  {
    if (outlen < 0 || outlen > KQ_HOLDKEY_MAX)
    {
      fprintf(stderr, "kqfuzz: Decode reported %d bytes\n", outlen);
      abort();
    }

    kqFuzzRoundTrip(out.get(), outlen);
  }

  return 0;
}
