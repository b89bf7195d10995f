//
// kqholdkey: print the "KQHoldKey" option text for a secure-print key.
//
// The key (a PIN or pass phrase of 1 to 24 bytes, without double quotes or
// control characters) comes from the first argument or, without one, from
// the first line of standard input, so that it need not appear in this
// program's own process list entry.  The encoded text is the only output;
// the key itself is never printed.  The encoding protects the key from the
// option syntax and the shell, not from other users: the option text is
// part of every filter's command line, which any local user can read.
//
// Usage:
//
//   kqholdkey [key]
//   lp -o KQJobType=Secure -o KQHoldKey=$(kqholdkey 1234) -o KQUserName=me doc.pdf
//

#include "codec.h"
#include "kqfd.h"
#include "kqlog.h"
#include "kqtext.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

//
// Local functions...
//

static int kqCheckKey(const char *key, int len);
static int kqReadKey(char *key, size_t keysize);

//
// 'main()' - Encode the key and print the option text.
//

int                                     // O - 0 on success, 1 on error
main(int  argc,                         // I - Number of arguments
     char *argv[])                      // I - Command line
{
  char key[KQ_HOLDKEY_MAX + 2];         // key, one byte to see it is too long
  int  len;

  if (argc > 2 || (argc == 2 && !strcmp(argv[1], "--help")))
  {
    static const char usage[] = "Usage: kqholdkey [key]\n"
                                "Prints the KQHoldKey option text for a key of "
                                "up to 24 bytes (read from standard input when "
                                "not given).\n";
    kqWriteAll(2, usage, sizeof(usage) - 1);
    return 1;
  }

  if (argc == 2)
  {
    size_t n = strlen(argv[1]);

    if (n > KQ_HOLDKEY_MAX)
    {
      kqLogError("The key is longer than %d bytes.", KQ_HOLDKEY_MAX);
      return 1;
    }
    memcpy(key, argv[1], n);
    len = static_cast<int>(n);
  }
  else if ((len = kqReadKey(key, sizeof(key))) < 0)
    return 1;

  if (kqCheckKey(key, len))
  {
    memset(key, 0, sizeof(key));
    return 1;
  }

  char text[KQ_HOLDKEY_TEXTMAX + 2];
  int  n = Encode(reinterpret_cast<unsigned char *>(key), len, text,
                  sizeof(text) - 1);

  memset(key, 0, sizeof(key));

  if (n < 0)
  {
    kqLogError("The key cannot be encoded.");
    return 1;
  }

  text[n ++] = '\n';
  if (kqWriteAll(1, text, static_cast<size_t>(n)))
  {
    kqLogError("Unable to write standard output: %s", strerror(errno));
    return 1;
  }

  return 0;
}

//
// 'kqCheckKey()' - Refuse a key that the printer's header would change.
//
// The header drops double quotes and control characters from the key and
// ends it at a NUL byte, and an empty key sends no key at all: such a key
// could never be typed in at the printer.
//

static int                              // O - 0 if usable, -1 if refused
kqCheckKey(const char *key,             // I - Key bytes
           int        len)              // I - Key length
{
  if (len == 0)
  {
    kqLogError("The key is empty.");
    return -1;
  }

  if (!kqIsQuotable(key, static_cast<size_t>(len)))
  {
    kqLogError("The key must not contain double quotes, NUL bytes or other "
               "control characters.");
    return -1;
  }

  return 0;
}

//
// 'kqReadKey()' - Read the key from the first line of standard input.
//
// The line feed (and a carriage return before it) ends the key; a key of
// more than 24 bytes is refused rather than cut.
//

static int                              // O - Key length or -1
kqReadKey(char   *key,                  // O - Key bytes
          size_t keysize)               // I - Size of key (max + 2)
{
  size_t len = 0;

  for (;;)
  {
    char    c;
    ssize_t n = read(0, &c, 1);

    if (n < 0)
    {
      if (errno == EINTR)
        continue;
      kqLogError("Unable to read standard input: %s", strerror(errno));
      return -1;
    }
    if (n == 0 || c == '\n')
      break;

    if (len >= keysize - 1)
    {
      memset(key, 0, keysize);
      kqLogError("The key is longer than %d bytes.", KQ_HOLDKEY_MAX);
      return -1;
    }
    key[len ++] = c;
  }

  if (len > 0 && key[len - 1] == '\r')
    len --;

  if (len > KQ_HOLDKEY_MAX)
  {
    memset(key, 0, keysize);
    kqLogError("The key is longer than %d bytes.", KQ_HOLDKEY_MAX);
    return -1;
  }

  return static_cast<int>(len);
}
