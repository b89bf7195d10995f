//
// The quick look at a page tree object: a small PDF lexer over the mapped
// document and a reader of one top-level dictionary.  Whatever it does not
// understand completely makes the answer "unsure".
//

#include "kqpagesscan.h"

#include <climits>
#include <cstring>

//
// Local types...
//

enum KQ_TOKEN_TYPE
{
  TOK_END,                              // end of the document
  TOK_BAD,                              // what no PDF object contains
  TOK_DICT_OPEN,
  TOK_DICT_CLOSE,
  TOK_ARRAY_OPEN,
  TOK_ARRAY_CLOSE,
  TOK_NAME,                             // text includes the slash
  TOK_INTEGER,
  TOK_STRING,                           // literal or hexadecimal
  TOK_WORD                              // keyword or real number
};

struct KQ_TOKEN
{
  KQ_TOKEN_TYPE type    = TOK_END;
  const char    *text   = nullptr;
  size_t        len     = 0;
  long long     value   = 0;            // of an integer
  bool          escaped = false;        // a name with a #-escape
};

//
// 'KQ_LEXER' - Tokens of the document from a position on.
//
class KQ_LEXER
{
public:
  KQ_LEXER(const char *p, const char *end) : p_(p), end_(end) {}
  void next(KQ_TOKEN *tok);
  const char *pos() const { return p_; }
  void seek(const char *p) { p_ = p; }

private:
  const char *p_;
  const char *end_;
};

//
// Local functions...
//

static bool kqIsSpace(unsigned char c);
static bool kqIsDelimiter(unsigned char c);
static bool kqIsWord(const KQ_TOKEN &tok, const char *word);
static bool kqIsName(const KQ_TOKEN &tok, const char *name);
static bool kqSkipValue(KQ_LEXER &lex, KQ_TOKEN_TYPE open);
static bool kqReadKids(KQ_LEXER &lex, KQ_SCAN_KID_CB kid, void *data);
static bool kqReadHeader(KQ_LEXER &lex, int obj, int gen);
static bool kqReadReference(KQ_LEXER &lex, KQ_TOKEN *gen);
static bool kqIsValueWord(const KQ_TOKEN &tok);

//
// 'kqScanPageObject()' - Look at one object of the page tree.
//

void
kqScanPageObject(const char *buf,       // I - The document
                 size_t     size,       // I - Its size
                 size_t     offset,     // I - Where the object starts
                 int        obj,        // I - Its number
                 int        gen,        // I - Its generation
                 KQ_SCAN_KID_CB kid,    // I - Told the kids, or nullptr
                 void       *data,      // I - For kid
                 KQ_SCANNED *scanned)   // O - What was found
{
  scanned->kind  = KQ_SCAN_UNSURE;
  scanned->count = KQ_SCAN_NO_COUNT;

  if (!buf || offset >= size)
    return;

  KQ_LEXER lex(buf + offset, buf + size);
  KQ_TOKEN tok;

  if (!kqReadHeader(lex, obj, gen))
    return;
  lex.next(&tok);
  if (tok.type != TOK_DICT_OPEN)
    return;

  bool      kids  = false;
  bool      count = false;
  long long value = KQ_SCAN_NO_COUNT;

  for (;;)
  {
    lex.next(&tok);
    if (tok.type == TOK_DICT_CLOSE)
      break;
    if (tok.type != TOK_NAME || tok.escaped)
      return;

    bool is_kids  = kqIsName(tok, "/Kids");
    bool is_count = kqIsName(tok, "/Count");

    if ((is_kids && kids) || (is_count && count))
      return;                           // a key twice: which one counts?
    kids  = kids || is_kids;
    count = count || is_count;

    lex.next(&tok);

    if (is_kids)
    {
      if (tok.type != TOK_ARRAY_OPEN || !kqReadKids(lex, kid, data))
        return;
      continue;
    }

    switch (tok.type)
    {
      case TOK_DICT_OPEN :
      case TOK_ARRAY_OPEN :
          if (!kqSkipValue(lex, tok.type))
            return;
          if (is_count)
            value = KQ_SCAN_ODD_COUNT;
          break;

      case TOK_INTEGER :
        {
          KQ_TOKEN gen;

          if (is_count)
            value = kqReadReference(lex, &gen) || tok.value < 0 ? KQ_SCAN_ODD_COUNT
                                                                : tok.value;
          else
            kqReadReference(lex, &gen);
        }
        break;

      case TOK_NAME :
          if (tok.escaped)
            return;
          if (is_count)
            value = KQ_SCAN_ODD_COUNT;
          break;

      case TOK_STRING :
          if (is_count)
            value = KQ_SCAN_ODD_COUNT;
          break;

      case TOK_WORD :
          if (!kqIsValueWord(tok))
            return;
          if (is_count)
            value = KQ_SCAN_ODD_COUNT;
          break;

      default :
          return;
    }
  }

  // One dictionary, not a stream's, and the object ends.
  lex.next(&tok);
  if (!kqIsWord(tok, "endobj"))
    return;

  scanned->kind  = kids ? KQ_SCAN_NODE : KQ_SCAN_PAGE;
  scanned->count = value;
}

//
// 'kqScanDictionary()' - Read some keys of a plain dictionary.
//

int                                     // O - 0, or -1 if not plain
kqScanDictionary(const char  *buf,      // I  - The document
                 size_t      size,      // I  - Its size
                 size_t      *offset,   // IO - Where the dictionary starts
                 KQ_SCAN_KEY *keys,     // IO - Keys to read
                 int         nkeys)     // I  - Number of keys
{
  if (!buf || *offset >= size)
    return -1;

  KQ_LEXER lex(buf + *offset, buf + size);
  KQ_TOKEN tok;

  lex.next(&tok);
  if (tok.type != TOK_DICT_OPEN)
    return -1;

  for (;;)
  {
    lex.next(&tok);
    if (tok.type == TOK_DICT_CLOSE)
      break;
    if (tok.type != TOK_NAME || tok.escaped)
      return -1;

    KQ_SCAN_KEY *key = nullptr;

    for (int i = 0; i < nkeys; i ++)
    {
      if (kqIsName(tok, keys[i].name))
        key = keys + i;
    }
    if (key && key->found)
      return -1;                        // a key twice

    lex.next(&tok);

    if (tok.type == TOK_DICT_OPEN || tok.type == TOK_ARRAY_OPEN)
    {
      if (!kqSkipValue(lex, tok.type))
        return -1;
    }
    else if (tok.type == TOK_INTEGER)
    {
      KQ_TOKEN gen;
      bool     ref = kqReadReference(lex, &gen);

      if (key && ref)
      {
        if (tok.value < 1 || tok.value > INT_MAX || gen.value < 0 || gen.value > 65535)
          return -1;
        key->is_ref = true;
        key->ref    = { static_cast<int>(tok.value), static_cast<int>(gen.value) };
      }
      else if (key)
      {
        key->is_int = true;
        key->value  = tok.value;
      }
    }
    else if (tok.type == TOK_WORD)
    {
      if (!kqIsValueWord(tok))
        return -1;
    }
    else if ((tok.type == TOK_NAME && tok.escaped) ||
             (tok.type != TOK_NAME && tok.type != TOK_STRING))
      return -1;

    if (key)
      key->found = true;
  }

  *offset = static_cast<size_t>(lex.pos() - buf);
  return 0;
}

//
// 'kqScanObjectDictionary()' - Read some keys of a plain object's dictionary.
//

int                                     // O - 0, or -1 if not plain
kqScanObjectDictionary(const char  *buf,// I  - The document
                       size_t      size,// I  - Its size
                       size_t      offset,// I - Where the object starts
                       int         obj, // I  - Its number
                       int         gen, // I  - Its generation
                       KQ_SCAN_KEY *keys,// IO - Keys to read
                       int         nkeys)// I  - Number of keys
{
  if (!buf || offset >= size)
    return -1;

  KQ_LEXER lex(buf + offset, buf + size);
  KQ_TOKEN tok;

  if (!kqReadHeader(lex, obj, gen))
    return -1;

  size_t at = static_cast<size_t>(lex.pos() - buf);

  if (kqScanDictionary(buf, size, &at, keys, nkeys))
    return -1;

  lex.seek(buf + at);
  lex.next(&tok);
  return kqIsWord(tok, "endobj") ? 0 : -1;
}

//
// 'kqScanSkipSpace()' - Pass over white space and comments.
//

bool                                    // O - false at the end
kqScanSkipSpace(const char *buf,        // I  - The document
                size_t     size,        // I  - Its size
                size_t     *offset)     // IO - Position
{
  while (*offset < size)
  {
    unsigned char c = static_cast<unsigned char>(buf[*offset]);

    if (kqIsSpace(c))
      (*offset) ++;
    else if (c == '%')
    {
      while (*offset < size && buf[*offset] != '\r' && buf[*offset] != '\n')
        (*offset) ++;
    }
    else
      return true;
  }

  return false;
}

//
// 'kqReadReference()' - After an integer: "gen R" follows, or not.
//
// With a reference the lexer moves past its "R" (the generation in *gen);
// otherwise it stays just after the integer.
//

static bool                             // O - true for a reference
kqReadReference(KQ_LEXER &lex,          // I - Lexer after an integer
                KQ_TOKEN *gen)          // O - The generation
{
  const char *after = lex.pos();
  KQ_TOKEN   r;

  lex.next(gen);
  if (gen->type == TOK_INTEGER)
  {
    lex.next(&r);
    if (kqIsWord(r, "R"))
      return true;
  }

  lex.seek(after);
  return false;
}

//
// 'kqIsValueWord()' - true, false, null or a real number: the only words
// that belong in a dictionary as values.
//

static bool                             // O - true if it is one
kqIsValueWord(const KQ_TOKEN &tok)      // I - A word
{
  return kqIsWord(tok, "true") || kqIsWord(tok, "false") || kqIsWord(tok, "null") ||
         strchr("0123456789.+-", tok.text[0]);
}

//
// 'kqReadHeader()' - Read "obj gen obj".
//

static bool                             // O - true if it is the one
kqReadHeader(KQ_LEXER &lex,             // I - Lexer at the object
             int      obj,              // I - Its number
             int      gen)              // I - Its generation
{
  KQ_TOKEN tok;

  lex.next(&tok);
  if (tok.type != TOK_INTEGER || tok.value != obj)
    return false;
  lex.next(&tok);
  if (tok.type != TOK_INTEGER || tok.value != gen)
    return false;
  lex.next(&tok);
  return kqIsWord(tok, "obj");
}

//
// 'KQ_LEXER::next()' - Read the next token.
//

void
KQ_LEXER::next(KQ_TOKEN *tok)           // O - The token
{
  *tok = KQ_TOKEN();

  // White space and comments.
  while (p_ < end_)
  {
    if (kqIsSpace(static_cast<unsigned char>(*p_)))
      p_ ++;
    else if (*p_ == '%')
    {
      while (p_ < end_ && *p_ != '\r' && *p_ != '\n')
        p_ ++;
    }
    else
      break;
  }

  if (p_ >= end_)
    return;

  const char *start = p_;

  tok->text = start;

  switch (*p_)
  {
    case '<' :
        if (p_ + 1 < end_ && p_[1] == '<')
        {
          p_ += 2;
          tok->type = TOK_DICT_OPEN;
          break;
        }
        for (p_ ++; p_ < end_ && *p_ != '>'; p_ ++)
        {
          unsigned char c = static_cast<unsigned char>(*p_);

          if (!kqIsSpace(c) && !strchr("0123456789abcdefABCDEF", c))
          {
            tok->type = TOK_BAD;
            return;
          }
        }
        if (p_ >= end_)
        {
          tok->type = TOK_BAD;
          return;
        }
        p_ ++;
        tok->type = TOK_STRING;
        break;

    case '>' :
        if (p_ + 1 < end_ && p_[1] == '>')
        {
          p_ += 2;
          tok->type = TOK_DICT_CLOSE;
        }
        else
          tok->type = TOK_BAD;
        break;

    case '[' :
        p_ ++;
        tok->type = TOK_ARRAY_OPEN;
        break;

    case ']' :
        p_ ++;
        tok->type = TOK_ARRAY_CLOSE;
        break;

    case '(' :
      {
        int depth = 1;

        for (p_ ++; p_ < end_ && depth > 0; p_ ++)
        {
          if (*p_ == '\\')
          {
            if (++ p_ >= end_)
              break;
          }
          else if (*p_ == '(')
            depth ++;
          else if (*p_ == ')')
            depth --;
        }
        tok->type = depth == 0 ? TOK_STRING : TOK_BAD;
      }
      break;

    case '/' :
        for (p_ ++; p_ < end_ && !kqIsSpace(static_cast<unsigned char>(*p_)) &&
                    !kqIsDelimiter(static_cast<unsigned char>(*p_)); p_ ++)
        {
          if (*p_ == '#')
            tok->escaped = true;
        }
        tok->type = TOK_NAME;
        break;

    case ')' :
    case '{' :
    case '}' :
        tok->type = TOK_BAD;
        return;

    default :
      {
        for (; p_ < end_ && !kqIsSpace(static_cast<unsigned char>(*p_)) &&
               !kqIsDelimiter(static_cast<unsigned char>(*p_)); p_ ++)
          ;

        // [+-]digits is an integer (if it fits); anything else a word.
        const char *q   = start;
        bool       neg  = false;
        long long  n    = 0;
        bool       fits = true;

        if (*q == '+' || *q == '-')
          neg = *q ++ == '-';

        tok->type = q < p_ ? TOK_INTEGER : TOK_WORD;
        for (; q < p_; q ++)
        {
          if (*q < '0' || *q > '9')
          {
            tok->type = TOK_WORD;
            break;
          }
          if (n > (LLONG_MAX - (*q - '0')) / 10)
            fits = false;
          else
            n = n * 10 + (*q - '0');
        }
        if (tok->type == TOK_INTEGER && !fits)
          tok->type = TOK_WORD;
        tok->value = neg ? -n : n;
      }
      break;
  }

  tok->len = static_cast<size_t>(p_ - start);
}

//
// 'kqIsSpace()' - PDF white space.
//

static bool                             // O - true for white space
kqIsSpace(unsigned char c)              // I - Character
{
  return c == 0 || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

//
// 'kqIsDelimiter()' - PDF delimiters.
//

static bool                             // O - true for a delimiter
kqIsDelimiter(unsigned char c)          // I - Character
{
  return c && strchr("()<>[]{}/%", c);
}

//
// 'kqIsWord()' - Whether a token is the given keyword.
//

static bool                             // O - true if it is
kqIsWord(const KQ_TOKEN &tok,           // I - Token
         const char     *word)          // I - Keyword
{
  return tok.type == TOK_WORD && tok.len == strlen(word) &&
         !memcmp(tok.text, word, tok.len);
}

//
// 'kqIsName()' - Whether a token is the given name.
//

static bool                             // O - true if it is
kqIsName(const KQ_TOKEN &tok,           // I - Token
         const char     *name)          // I - Name with its slash
{
  return tok.type == TOK_NAME && tok.len == strlen(name) &&
         !memcmp(tok.text, name, tok.len);
}

//
// 'kqSkipValue()' - Pass over an array or dictionary whose opening was read.
//

static bool                             // O - false if it is not plain
kqSkipValue(KQ_LEXER      &lex,         // I - Lexer after the opening
            KQ_TOKEN_TYPE open)         // I - TOK_DICT_OPEN or TOK_ARRAY_OPEN
{
  // libqpdf refuses objects nested deeper than a few hundred levels.
  char     stack[100];
  int      depth = 0;
  KQ_TOKEN tok;

  stack[depth ++] = open == TOK_DICT_OPEN ? 'd' : 'a';

  while (depth > 0)
  {
    lex.next(&tok);

    switch (tok.type)
    {
      case TOK_DICT_OPEN :
      case TOK_ARRAY_OPEN :
          if (depth >= static_cast<int>(sizeof(stack)))
            return false;
          stack[depth ++] = tok.type == TOK_DICT_OPEN ? 'd' : 'a';
          break;

      case TOK_DICT_CLOSE :
      case TOK_ARRAY_CLOSE :
          if (stack[-- depth] != (tok.type == TOK_DICT_CLOSE ? 'd' : 'a'))
            return false;
          break;

      case TOK_END :
      case TOK_BAD :
          return false;

      default :
          break;
    }
  }

  return true;
}

//
// 'kqReadKids()' - Read a /Kids array of references whose "[" was read.
//

static bool                             // O - false if it is not plain
kqReadKids(KQ_LEXER       &lex,         // I - Lexer after the "["
           KQ_SCAN_KID_CB kid,          // I - Told each reference, or nullptr
           void           *data)        // I - For kid
{
  KQ_TOKEN tok, gen, r;

  for (;;)
  {
    lex.next(&tok);
    if (tok.type == TOK_ARRAY_CLOSE)
      return true;

    lex.next(&gen);
    lex.next(&r);
    if (tok.type != TOK_INTEGER || tok.value < 1 || tok.value > INT_MAX ||
        gen.type != TOK_INTEGER || gen.value < 0 || gen.value > 65535 ||
        !kqIsWord(r, "R"))
      return false;

    if (kid && (*kid)(data, static_cast<int>(tok.value), static_cast<int>(gen.value)))
      return false;
  }
}
