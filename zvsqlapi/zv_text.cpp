// Statement texts: tokens, the dialect rewrite and the CREATE texts the
// catalog reads. Functions of text only.
#include "zv_core.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

namespace zvsql {

// Wraps a name in double quotes and doubles each double quote inside it, so a"b becomes "a""b" and
// an empty name becomes "".
std::string quoteIdentifier(const std::string& name) {
  std::string out = "\"";
  for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

namespace {

// Bytes of 0x80 and above count as letters, so a UTF-8 encoded name stays in one Word token.
// isIdentChar also lets digits and '$' continue a word, though neither can begin one.
bool isIdentStart(unsigned char c) { return isalpha(c) || c == '_' || c >= 0x80; }
bool isIdentChar(unsigned char c) { return isalnum(c) || c == '_' || c == '$' || c >= 0x80; }

// End of a quoted run starting at i (quote char q, doubled quote escapes).
size_t quotedEnd(const std::string& s, size_t i, char close) {
  // Scanning starts after the opening quote at i, and the result is the index just past the
  // closing quote. For 'a''b' at 0, the doubled quote at 2 and 3 is skipped and 6 is returned.
  size_t j = i + 1;
  while (j < s.size()) {
    if (s[j] == close) {
      // Brackets have no doubled-quote escape, so the first ']' closes the run.
      if (close != ']' && j + 1 < s.size() && s[j + 1] == close) {
        j += 2;
        continue;
      }
      return j + 1;
    }
    ++j;
  }
  // An unterminated run takes the rest of the text.
  return s.size();
}

// Gives the index just past a numeric literal starting at i. A 0x or 0X prefix takes hex digits
// only. Otherwise digits and dots are taken in any mix, so 1.2.3 is one run.
size_t numberEnd(const std::string& s, size_t i) {
  size_t j = i;
  if (s[j] == '0' && j + 1 < s.size() && (s[j + 1] == 'x' || s[j + 1] == 'X')) {
    j += 2;
    while (j < s.size() && isxdigit(static_cast<unsigned char>(s[j]))) ++j;
    return j;
  }
  while (j < s.size() && (isdigit(static_cast<unsigned char>(s[j])) || s[j] == '.')) ++j;
  // The exponent is taken only when a digit follows e and its optional sign. In 2e+x the run ends
  // before e, which then starts a Word token.
  if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
    size_t k = j + 1;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
    if (k < s.size() && isdigit(static_cast<unsigned char>(s[k]))) {
      j = k;
      while (j < s.size() && isdigit(static_cast<unsigned char>(s[j]))) ++j;
    }
  }
  return j;
}

// Only the first byte is compared, since a Punct token from tokenize is one byte long.
bool isPunct(const std::string& text, const Token& t, char c) {
  return t.kind == TokenKind::Punct && text[t.begin] == c;
}

}  // namespace

// Splits a text into tokens that follow each other without gaps, so each byte lands in exactly one
// token and joining the tokens gives back the text. Every branch moves j past i, so the loop
// always advances. The order of the tests matters: a quote or x' is read as a literal before a
// letter could start a word.
std::vector<Token> tokenize(const std::string& s) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    size_t j = i + 1;
    // A byte that no branch claims becomes a one-byte Punct token. This includes operators,
    // commas, ';' and an unmatched ']'.
    TokenKind kind = TokenKind::Punct;
    if (isspace(c)) {
      while (j < s.size() && isspace(static_cast<unsigned char>(s[j]))) ++j;
      kind = TokenKind::Space;
    } else if (c == '-' && j < s.size() && s[j] == '-') {
      while (j < s.size() && s[j] != '\n') ++j;
      // The newline itself is left out of the comment and starts the next Space token.
      kind = TokenKind::Comment;
    } else if (c == '/' && j < s.size() && s[j] == '*') {
      // An unterminated block comment runs to the end of the text.
      size_t end = s.find("*/", i + 2);
      j = end == std::string::npos ? s.size() : end + 2;
      kind = TokenKind::Comment;
    } else if (c == '\'') {
      j = quotedEnd(s, i, '\'');
      kind = TokenKind::String;
    } else if (c == '"' || c == '`' || c == '[') {
      j = quotedEnd(s, i, c == '[' ? ']' : static_cast<char>(c));
      kind = TokenKind::Quoted;
    } else if ((c == 'x' || c == 'X') && j < s.size() && s[j] == '\'') {
      j = quotedEnd(s, i + 1, '\'');
      kind = TokenKind::String;
    } else if (isdigit(c) || (c == '.' && j < s.size() && isdigit(static_cast<unsigned char>(s[j])))) {
      j = numberEnd(s, i);
      kind = TokenKind::Number;
    } else if (isIdentStart(c)) {
      while (j < s.size() && isIdentChar(static_cast<unsigned char>(s[j]))) ++j;
      kind = TokenKind::Word;
    }
    out.push_back({kind, i, j - i});
    i = j;
  }
  return out;
}

// Matches a Word token against a keyword ignoring case, with equal lengths, so "sel" does not
// match "select". Quoted and String tokens never match, so "select" in double quotes stays a name.
bool isWord(const std::string& text, const Token& t, const char* word) {
  return t.kind == TokenKind::Word && strlen(word) == t.length &&
         strncasecmp(text.data() + t.begin, word, t.length) == 0;
}

std::string identifierOf(const std::string& text, const Token& t) {
  std::string raw = text.substr(t.begin, t.length);
  // Tokens other than Quoted, and a quoted token too short to hold both quotes, come back as
  // written.
  if (t.kind != TokenKind::Quoted || raw.size() < 2) return raw;
  char close = raw[0] == '[' ? ']' : raw[0];
  std::string out;
  for (size_t i = 1; i + 1 < raw.size(); ++i) {
    out += raw[i];
    // A doubled closing quote inside stands for one quote, so "a""b" gives a"b. Inside brackets
    // every byte is kept.
    if (raw[i] == close && close != ']' && i + 2 < raw.size() && raw[i + 1] == close) ++i;
  }
  return out;
}

// ---- rewrite ----

long Rewritten::callerOffset(long outOffset) const {
  // Maps an offset in the rewritten text back to the caller's text by finding the piece that holds
  // it. For a piece starting at output 10 with length 5 and input 3, offset 12 maps to 5. Offsets
  // in inserted text (inBegin -1) or outside every piece give -1.
  if (outOffset < 0) return -1;
  for (const Piece& p : pieces)
    if (size_t(outOffset) >= p.outBegin && size_t(outOffset) < p.outBegin + p.length)
      return p.inBegin < 0 ? -1 : p.inBegin + (outOffset - long(p.outBegin));
  return -1;
}

// Replaces length bytes at outBegin with `with` and rebuilds pieces so callerOffset keeps working;
// pieces must be ordered and contiguous. Pieces ending before the change stay. The first piece
// reaching the change keeps its head, the new text gets a piece with no source, and whatever
// follows the replaced bytes moves by delta. Example: one piece {0, 10, 0} and replace(4, 2,
// "xyz") give {0, 4, 0}, {4, 3, -1} and {7, 4, 6}.
void Rewritten::replace(size_t outBegin, size_t length, const std::string& with) {
  std::vector<Piece> next;
  long delta = long(with.size()) - long(length);
  bool placed = false;
  for (const Piece& p : pieces) {
    size_t end = p.outBegin + p.length;
    if (end <= outBegin) {
      next.push_back(p);
      continue;
    }
    if (!placed) {
      if (p.outBegin < outBegin)
        next.push_back({p.outBegin, outBegin - p.outBegin, p.inBegin});
      if (!with.empty()) next.push_back({outBegin, with.size(), -1});
      placed = true;
    }
    // What is left of the piece after the replaced bytes, moved by the change in length.
    size_t cut = std::max(p.outBegin, outBegin + length);
    if (cut < end)
      next.push_back({size_t(long(cut) + delta), end - cut, p.inBegin < 0 ? -1 : p.inBegin + long(cut - p.outBegin)});
  }
  // Replacing at the very end of the text, past every piece, still records the inserted piece.
  if (!placed && !with.empty()) next.push_back({outBegin, with.size(), -1});
  pieces = std::move(next);
  // The text changes only after the pieces were computed from the old offsets.
  text.replace(outBegin, length, with);
}

// Words are stored lower-cased, so word must be given in lower case to be found.
bool Rewritten::mentions(const char* word) const { return std::find(words.begin(), words.end(), word) != words.end(); }

namespace {

// Builds the rewritten text from the caller's tokens, remembering where
// each copied run came from.
struct Builder {
  // Held by reference, so the builder must not outlive the caller's text.
  const std::string& in;
  Rewritten out;
  explicit Builder(const std::string& text) : in(text) {}
  void copy(const Token& t) {
    // A token that continues the previous copied run in the input extends that piece instead of
    // starting a new one, so an unchanged stretch of text is a single piece.
    if (!out.pieces.empty() && out.pieces.back().inBegin >= 0 &&
        size_t(out.pieces.back().inBegin) + out.pieces.back().length == t.begin) {
      out.pieces.back().length += t.length;
    } else {
      out.pieces.push_back({out.text.size(), t.length, long(t.begin)});
    }
    out.text.append(in, t.begin, t.length);
  }
  void insert(const std::string& s) {
    // Empty insertions add no zero-length piece.
    if (s.empty()) return;
    out.pieces.push_back({out.text.size(), s.size(), -1});
    out.text += s;
  }
};

// Index of the next significant token at or after i.
size_t nextSignificant(const std::vector<Token>& toks, size_t i) {
  while (i < toks.size() && (toks[i].kind == TokenKind::Space || toks[i].kind == TokenKind::Comment)) ++i;
  return i;
}

// True only for plain decimal digits: 10 passes, while 1.5, 0x10 and 1e3 do not.
bool isInteger(const std::string& text, const Token& t) {
  if (t.kind != TokenKind::Number) return false;
  for (size_t k = 0; k < t.length; ++k)
    if (!isdigit(static_cast<unsigned char>(text[t.begin + k]))) return false;
  return true;
}

// Tokens [*first, *after) that form a trailing "ZVOPTION ( BADREC )"
// before blanks and semicolons; both are end when it is absent.
void trailingOption(const std::string& text, const std::vector<Token>& toks, size_t end, size_t* first, size_t* after) {
  *first = *after = end;
  // Indexes of the significant tokens before end, so blanks and comments between the option's
  // parts are allowed.
  std::vector<size_t> sig;
  for (size_t i = 0; i < end; ++i)
    if (toks[i].kind != TokenKind::Space && toks[i].kind != TokenKind::Comment) sig.push_back(i);
  // Trailing semicolons are ignored, so the option may stand before ';'.
  while (!sig.empty() && toks[sig.back()].kind == TokenKind::Punct && text[toks[sig.back()].begin] == ';')
    sig.pop_back();
  if (sig.size() < 4) return;
  size_t n = sig.size();
  const Token& a = toks[sig[n - 4]];
  // The last four significant tokens must be the word zvoption, '(', the word badrec and ')',
  // ignoring case. For "select 1 zvoption(badrec);", first is the zvoption token and after is the
  // ';' token.
  if (isWord(text, a, "zvoption") && text[toks[sig[n - 3]].begin] == '(' && isWord(text, toks[sig[n - 2]], "badrec") &&
      text[toks[sig[n - 1]].begin] == ')') {
    *first = sig[n - 4];
    *after = sig[n - 1] + 1;
  }
}

// Where the statement's significant text ends (before trailing blanks and ';').
size_t statementEnd(const std::string& text, const std::vector<Token>& toks, size_t end) {
  // Walks back over blanks, comments and semicolons; a text made only of these gives 0.
  size_t e = end;
  while (e > 0) {
    const Token& t = toks[e - 1];
    if (t.kind == TokenKind::Space || t.kind == TokenKind::Comment ||
        (t.kind == TokenKind::Punct && text[t.begin] == ';'))
      --e;
    else
      break;
  }
  return e;
}

// SQLite's names of the default values that the catalog calls sysdate, systime, systimestamp.
const char* currentTimeKeyword(const std::string& text, const Token& t) {
  if (isWord(text, t, "sysdate")) return "CURRENT_DATE";
  if (isWord(text, t, "systime")) return "CURRENT_TIME";
  if (isWord(text, t, "systimestamp")) return "CURRENT_TIMESTAMP";
  return nullptr;
}

// Index after the group of the parenthesis at i, or i when none opens there.
size_t groupAfter(const std::string& text, const std::vector<Token>& toks, size_t i, size_t end) {
  // Depth counting starts at the opening parenthesis, so nested groups are passed over. For ( 1 ,
  // ( 2 ) ) the result is the index after the last ')'. An unclosed group runs to end.
  if (i >= end || !isPunct(text, toks[i], '(')) return i;
  int depth = 0;
  for (size_t k = i; k < end; ++k) {
    if (isPunct(text, toks[k], '(')) ++depth;
    if (isPunct(text, toks[k], ')') && --depth == 0) return k + 1;
  }
  return end;
}

// The numbers of "identity (seed, increment)" between the parentheses at
// open and close: two integers, the increment not 0.
bool identityNumbers(const std::string& text, const std::vector<Token>& toks, size_t open, size_t close, int64_t* seed,
                     int64_t* increment) {
  // The significant tokens are joined without blanks, so ( 1 , -5 ) gives "1,-5", which is then
  // split at the first comma.
  std::string numbers;
  for (size_t k = open + 1; k < close; ++k)
    if (toks[k].kind != TokenKind::Space && toks[k].kind != TokenKind::Comment)
      numbers.append(text, toks[k].begin, toks[k].length);
  size_t comma = numbers.find(',');
  if (comma == std::string::npos) return false;
  auto integer = [](const std::string& digits, int64_t* out) {
    // A leading '+' is skipped because from_chars does not accept it. The whole part must parse as
    // a base-10 int64, so overflow, an empty part or extra text such as the second comma in "2,3"
    // fails.
    const char* begin = digits.c_str() + (digits[0] == '+' ? 1 : 0);
    auto [end, ec] = std::from_chars(begin, digits.c_str() + digits.size(), *out);
    return !digits.empty() && ec == std::errc() && end == digits.c_str() + digits.size();
  };
  // For (100, 5) the seed is 100 and the increment 5; (1, 0) fails.
  return integer(numbers.substr(0, comma), seed) && integer(numbers.substr(comma + 1), increment) && *increment != 0;
}

// The column whose definition a create table's text is in: its name is the
// first token after the opening parenthesis or a comma of the column list.
struct TableColumns {
  // Parenthesis depth, where the column list itself is depth 1.
  int depth = 0;
  // Set just after the '(' that opens depth 1, or after a comma at depth 1, for one token only.
  bool atName = false;
  std::string name;
};
// The name is updated only by a Word or Quoted token right where a definition begins, so a table
// constraint such as primary key (...) sets it to its first word. Depth stays right only when the
// significant tokens are given in order.
void followColumns(const std::string& text, const Token& t, TableColumns& columns) {
  if (columns.atName && (t.kind == TokenKind::Word || t.kind == TokenKind::Quoted))
    columns.name = identifierOf(text, t);
  columns.atName = false;
  if (isPunct(text, t, '(') && ++columns.depth == 1) columns.atName = true;
  if (isPunct(text, t, ')')) --columns.depth;
  if (isPunct(text, t, ',') && columns.depth == 1) columns.atName = true;
}

// Create statements of the scripts the workbench writes: a default named
// by a catalog keyword becomes SQLite's, an identity clause goes (its
// column and numbers are set aside for the library to keep), the table of
// an index or trigger loses its owner (SQLite's index and trigger live in their table's
// schema), and a trigger's column list loses its parentheses and its
// referencing clause goes (SQLite names the rows new and old). Returns the
// index of the first token not handled.
size_t rewriteCreate(const std::string& text, const std::vector<Token>& toks, size_t first, size_t end, Builder& b) {
  // kind indexes the word after CREATE, past an optional UNIQUE and an optional TEMP or TEMPORARY.
  size_t kind = nextSignificant(toks, first + 1);
  if (kind < end && isWord(text, toks[kind], "unique")) kind = nextSignificant(toks, kind + 1);
  // (a temporary table's identity is read too: SQLite would take it for part of the type and drop it)
  if (kind < end && (isWord(text, toks[kind], "temp") || isWord(text, toks[kind], "temporary")))
    kind = nextSignificant(toks, kind + 1);
  bool table = kind < end && isWord(text, toks[kind], "table");
  bool index = kind < end && isWord(text, toks[kind], "index");
  bool trigger = kind < end && isWord(text, toks[kind], "trigger");
  // Other create statements are left wholly to the caller's copying.
  if (!table && !index && !trigger) return first;
  bool tableNamed = false;
  TableColumns columns;
  for (size_t k = first; k < end; ++k) {
    const Token& t = toks[k];
    size_t next = nextSignificant(toks, k + 1);
    // From this token on, the trigger body is copied unchanged by the caller.
    if (trigger && isWord(text, t, "begin")) return k;  // the body as written
    // "of (a, b)" becomes "of a, b". Tokens up to '(' are copied, then those inside, and the
    // loop's ++k moves past ')'.
    if (trigger && isWord(text, t, "of") && next < end && isPunct(text, toks[next], '(')) {
      size_t close = groupAfter(text, toks, next, end) - 1;
      for (; k < next; ++k) b.copy(toks[k]);
      for (k = next + 1; k < close; ++k) b.copy(toks[k]);
      continue;
    }
    // Tokens from referencing up to the word for are dropped, so "on t referencing new as n for
    // each row" becomes "on t for each row".
    if (trigger && isWord(text, t, "referencing")) {
      while (next < end && !isWord(text, toks[next], "for")) next = nextSignificant(toks, next + 1);
      k = next - 1;
      continue;
    }
    // The tokens up to the keyword are copied and SQLite's name is inserted. The loop's ++k then
    // passes over the keyword itself, so "default sysdate" becomes "default CURRENT_DATE".
    if (table && isWord(text, t, "default") && next < end && currentTimeKeyword(text, toks[next])) {
      for (; k < next; ++k) b.copy(toks[k]);
      b.insert(currentTimeKeyword(text, toks[next]));
      continue;
    }
    // Column tracking sees the token before the identity test, so the name is current when
    // identity is met. Identity groups are jumped over below, so their parentheses never change
    // the depth.
    if (table && t.kind != TokenKind::Space && t.kind != TokenKind::Comment) followColumns(text, t, columns);
    // identity counts only when a parenthesised group follows. The word and its group are not
    // copied, so "id int identity(1, 1) primary key" keeps "id int" and "primary key".
    if (table && isWord(text, t, "identity") && groupAfter(text, toks, next, end) > next) {
      k = groupAfter(text, toks, next, end) - 1;
      // The text is refused when a second identity appears, when no column name has been seen, or
      // when the numbers are not two integers with a non-zero increment.
      if (!b.out.identityColumn.empty() || columns.name.empty() ||
          !identityNumbers(text, toks, next, k, &b.out.identitySeed, &b.out.identityIncrement)) {
        b.out.refused = true;
        b.out.refusal =
            "A table has one identity, written identity (seed, increment) with two integers and an"
            " increment other than 0";
      }
      // The column is recorded even when the text is refused.
      b.out.identityColumn = columns.name;
      continue;
    }
    if ((index || trigger) && !tableNamed && isWord(text, t, "on")) {
      tableNamed = true;
      // "on owner.t" keeps "on" and the blanks after it, then jumps to the dot so the loop resumes
      // at the table name. Only the first ON is handled, since it names the table of an index or
      // trigger.
      size_t dot = nextSignificant(toks, next + 1);
      if (next < end && dot < end && isPunct(text, toks[dot], '.')) {
        for (; k < next; ++k) b.copy(toks[k]);
        k = dot;  // the owner and its dot
        continue;
      }
    }
    b.copy(t);
  }
  // end is the statement end the caller passes, so nothing after it is handled here.
  return end;
}

}  // namespace

// Rewrites a statement into SQLite's dialect and records which bytes came from the caller. The
// statement runs to its last significant token before a trailing zvoption(badrec) and any
// semicolons. Leading blanks and the tokens after the option are copied as they stand. CALL,
// CREATE and SELECT get their own rewriting, and the rest is copied.
Rewritten rewriteDialect(const std::string& text) {
  std::vector<Token> toks = tokenize(text);
  Builder b(text);
  // Every Word of the whole text, option included, is recorded in lower case for mentions.
  for (const Token& t : toks)
    if (t.kind == TokenKind::Word) {
      std::string w = text.substr(t.begin, t.length);
      for (char& c : w) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
      b.out.words.push_back(w);
    }
  size_t first = nextSignificant(toks, 0);
  size_t end, afterOption;
  // end is the first token of the option, or toks.size() when there is none; afterOption is past
  // its ')'.
  trailingOption(text, toks, toks.size(), &end, &afterOption);
  size_t stmtEnd = statementEnd(text, toks, end);
  std::string limit;
  size_t i = 0;
  for (; i < first; ++i) b.copy(toks[i]);
  // VACUUM INTO is refused, but the text is still rewritten and returned.
  if (first < stmtEnd && isWord(text, toks[first], "vacuum")) {
    for (size_t k = first; k < stmtEnd; ++k)
      if (isWord(text, toks[k], "into")) {
        b.out.refused = true;
        b.out.refusal = "VACUUM INTO writes a file; it is not run";
      }
  }
  // CALL p(1) becomes select * from p(1). The blank after CALL is copied from the caller, so none
  // is inserted after from.
  if (first < stmtEnd && isWord(text, toks[first], "call")) {
    b.insert("select * from");
    i = first + 1;
  } else if (first < stmtEnd && isWord(text, toks[first], "create")) {
    i = rewriteCreate(text, toks, first, stmtEnd, b);
  } else if (first < stmtEnd && isWord(text, toks[first], "select")) {
    // TOP and SKIP pairs right after SELECT, in either order and repeated, are removed and turned
    // into a LIMIT clause after the statement. A repeated keyword keeps its last number. Their
    // tokens, from SELECT up to the first other token, are never copied.
    b.copy(toks[first]);
    i = first + 1;
    // top N / skip M right after select
    std::string top, skip;
    for (;;) {
      size_t k = nextSignificant(toks, i);
      // At least two tokens must follow the keyword; a shorter tail ends the scan.
      if (k + 2 >= stmtEnd) break;
      size_t n = nextSignificant(toks, k + 1);
      bool isTop = isWord(text, toks[k], "top"), isSkip = isWord(text, toks[k], "skip");
      if (!(isTop || isSkip) || n >= stmtEnd || !isInteger(text, toks[n])) break;
      (isTop ? top : skip) = text.substr(toks[n].begin, toks[n].length);
      i = n + 1;
    }
    // "select top 10 skip 20 * from t" becomes "select * from t LIMIT 10 OFFSET 20". SKIP alone
    // gives LIMIT -1, which SQLite reads as no limit.
    if (!top.empty() || !skip.empty())
      limit = " LIMIT " + (top.empty() ? std::string("-1") : top) + (skip.empty() ? "" : " OFFSET " + skip);
    // a select-list item that is the bare word rowid gets its own name
    int depth = 0;
    size_t prev = i - 1;  // the select word or the last top/skip number
    for (size_t k = i; k < stmtEnd; ++k) {
      const Token& t = toks[k];
      if (t.kind == TokenKind::Space || t.kind == TokenKind::Comment) continue;
      if (isPunct(text, t, '(')) ++depth;
      if (isPunct(text, t, ')')) --depth;
      if (depth == 0 && isWord(text, t, "from")) break;
      // Only a rowid at the top level before FROM is considered, not one inside a function call or
      // subquery.
      if (depth == 0 && isWord(text, t, "rowid")) {
        size_t n = nextSignificant(toks, k + 1);
        // The item starts after the select word, a top/skip number or a comma, and ends at FROM, a
        // comma or the statement end. So "select rowid, a from t" gets "rowid AS rowid", while
        // "rowid + 1" is left alone.
        bool startsItem = prev < i || isPunct(text, toks[prev], ',');
        bool endsItem = n >= stmtEnd || isWord(text, toks[n], "from") || isPunct(text, toks[n], ',');
        if (startsItem && endsItem) {
          // Copies up to and including rowid before inserting, so i stays in step with what was
          // copied.
          for (; i <= k; ++i) b.copy(toks[i]);
          b.insert(" AS rowid");
        }
      }
      prev = k;
    }
  }
  for (; i < stmtEnd; ++i) b.copy(toks[i]);
  // The LIMIT goes after the statement's last significant token and before any trailing
  // semicolons.
  b.insert(limit);
  // With an option, its tokens and the blanks before it are dropped and copying resumes after ')'.
  // Without one, the trailing blanks and semicolons are copied.
  for (i = end < toks.size() ? afterOption : stmtEnd; i < toks.size(); ++i) b.copy(toks[i]);
  return b.out;
}

// ---- CREATE texts ----

namespace {

// A half-open range of token indexes, used for one definition, item or declaration.
struct Span {
  size_t from, to;  // token indexes [from, to)
};

// Significant tokens of a text.
std::vector<Token> significant(const std::string& text) {
  std::vector<Token> out;
  for (const Token& t : tokenize(text))
    if (t.kind != TokenKind::Space && t.kind != TokenKind::Comment) out.push_back(t);
  return out;
}

// Index after the parenthesised group that opens at i.
size_t groupEnd(const std::string& text, const std::vector<Token>& toks, size_t i) {
  // The token at i is expected to be '('. The index after its matching ')' is returned, or
  // toks.size() when it is never closed.
  int depth = 0;
  for (size_t k = i; k < toks.size(); ++k) {
    if (isPunct(text, toks[k], '(')) ++depth;
    if (isPunct(text, toks[k], ')') && --depth == 0) return k + 1;
  }
  return toks.size();
}

std::string textOf(const std::string& text, const std::vector<Token>& toks, size_t from, size_t to) {
  if (from >= to) return "";
  // Gives the caller's text from the first token's start to the last token's end, blanks and
  // comments between included; an empty range gives "".
  return text.substr(toks[from].begin, toks[to - 1].begin + toks[to - 1].length - toks[from].begin);
}

std::vector<std::string> columnList(const std::string& text, const std::vector<Token>& toks, size_t open) {
  std::vector<std::string> cols;
  size_t close = groupEnd(text, toks, open);
  bool expectName = true;
  // Takes the first name of each comma-separated item and ignores the rest, so (a asc, b desc)
  // gives a and b.
  for (size_t k = open + 1; k + 1 < close; ++k) {
    if (isPunct(text, toks[k], ',')) {
      expectName = true;
    } else if (expectName && (toks[k].kind == TokenKind::Word || toks[k].kind == TokenKind::Quoted)) {
      cols.push_back(identifierOf(text, toks[k]));
      expectName = false;
    }
  }
  return cols;
}

// Column and table constraints of one definition of the table body.
void parseDefinition(const std::string& text, const std::vector<Token>& toks, Span d,
                     std::vector<ParsedConstraint>* out) {
  // A definition starting with one of these words is a table constraint. Any other begins with its
  // column name, which is the target of its column constraints.
  bool tableConstraint = isWord(text, toks[d.from], "constraint") || isWord(text, toks[d.from], "primary") ||
                         isWord(text, toks[d.from], "unique") || isWord(text, toks[d.from], "check") ||
                         isWord(text, toks[d.from], "foreign");
  std::string column = tableConstraint ? "" : identifierOf(text, toks[d.from]);
  std::string name;
  // A table constraint is read from its first token, so a leading CONSTRAINT name is seen.
  for (size_t k = tableConstraint ? d.from : d.from + 1; k < d.to; ++k) {
    const Token& t = toks[k];
    // The name applies to the next constraint read and is cleared after it, so a later constraint
    // of the same definition gets none.
    if (isWord(text, t, "constraint") && k + 1 < d.to) {
      name = identifierOf(text, toks[++k]);
      continue;
    }
    ParsedConstraint c{};
    c.name = name;
    if (isWord(text, t, "primary") || isWord(text, t, "unique")) {
      c.type = isWord(text, t, "primary") ? 'P' : 'U';
      // PRIMARY is followed by KEY, so its column list would start two tokens on, while UNIQUE
      // takes it right away. Without a list the constraint is on the definition's column: "id int
      // primary key" gives P with column id.
      size_t n = c.type == 'P' ? k + 2 : k + 1;
      if (n < d.to && isPunct(text, toks[n], '(')) {
        c.columns = columnList(text, toks, n);
        k = groupEnd(text, toks, n) - 1;
      } else {
        c.columns = {column};
      }
    } else if (isWord(text, t, "check") && k + 1 < d.to && isPunct(text, toks[k + 1], '(')) {
      c.type = 'C';
      size_t close = groupEnd(text, toks, k + 1);
      // The clause keeps its parentheses, so check (x > 0) gives "(x > 0)".
      c.checkClause = textOf(text, toks, k + 1, close);
      k = close - 1;
    } else if (isWord(text, t, "foreign") && k + 2 < d.to && isPunct(text, toks[k + 2], '(')) {
      c.type = 'F';
      c.columns = columnList(text, toks, k + 2);
      k = groupEnd(text, toks, k + 2) - 1;
      // Only the referenced table's name is kept, not a referenced column list.
      if (k + 2 < d.to && isWord(text, toks[k + 1], "references")) c.refTable = identifierOf(text, toks[k + 2]);
    } else if (isWord(text, t, "references") && k + 1 < d.to && !column.empty()) {
      c.type = 'F';
      c.columns = {column};
      c.refTable = identifierOf(text, toks[k + 1]);
    } else if (t.kind == TokenKind::Punct && text[t.begin] == '(') {
      k = groupEnd(text, toks, k) - 1;  // type sizes, default expressions
      continue;
    } else {
      // Other words, such as not null or a type name, yield no constraint.
      continue;
    }
    out->push_back(c);
    name.clear();
  }
}

}  // namespace

// Reads the column and table constraints from a CREATE TABLE text. The body between the first '('
// and its match is cut at top-level commas, and each definition is parsed. For create table t (a
// int, b int check (b > 0)), the definitions are "a int" and "b int check (b > 0)".
std::vector<ParsedConstraint> parseTableConstraints(const std::string& createSql) {
  std::vector<ParsedConstraint> out;
  std::vector<Token> toks = significant(createSql);
  size_t open = 0;
  while (open < toks.size() && !isPunct(createSql, toks[open], '(')) ++open;
  if (open >= toks.size()) return out;  // CREATE TABLE ... AS SELECT
  // close is the index of the body's ')'.
  size_t close = groupEnd(createSql, toks, open) - 1;
  size_t start = open + 1;
  int depth = 0;
  for (size_t k = start; k <= close && k < toks.size(); ++k) {
    if (isPunct(createSql, toks[k], '(')) ++depth;
    if (isPunct(createSql, toks[k], ')')) --depth;
    // Depth counts from inside the body, so commas in nested groups do not split. The body's ')'
    // ends the last definition; depth is -1 there.
    if ((depth == 0 && isPunct(createSql, toks[k], ',')) || k == close) {
      if (k > start) parseDefinition(createSql, toks, {start, k}, &out);
      start = k + 1;
    }
  }
  return out;
}

ParsedTrigger parseTrigger(const std::string& createSql) {
  ParsedTrigger p;
  std::vector<Token> toks = significant(createSql);
  size_t k = 0;
  while (k < toks.size() && !isWord(createSql, toks[k], "trigger")) ++k;
  // Reads from the word TRIGGER on. BEFORE and INSTEAD set the time, and the first INSERT, DELETE
  // or UPDATE word sets the event and stops the scan.
  for (; k < toks.size(); ++k) {
    const Token& t = toks[k];
    if (isWord(createSql, t, "before")) p.time = 'B';
    if (isWord(createSql, t, "instead")) p.time = 'I';
    if (isWord(createSql, t, "insert") || isWord(createSql, t, "delete") || isWord(createSql, t, "update")) {
      p.event = isWord(createSql, t, "insert") ? 'I' : isWord(createSql, t, "delete") ? 'D' : 'U';
      // UPDATE OF collects each token up to ON that is not a comma as a column.
      if (p.event == 'U' && k + 1 < toks.size() && isWord(createSql, toks[k + 1], "of")) {
        for (k += 2; k < toks.size() && !isWord(createSql, toks[k], "on"); ++k)
          if (!isPunct(createSql, toks[k], ',')) p.updateColumns.push_back(identifierOf(createSql, toks[k]));
      }
      break;
    }
  }
  // The body lies between the first BEGIN after the event and the last END. 0 stands for not
  // found; a BEGIN that is found always comes after the event word, so it is never at index 0.
  size_t begin = 0, end = 0;
  for (size_t i = k; i < toks.size(); ++i)
    if (isWord(createSql, toks[i], "begin")) {
      begin = i;
      break;
    }
  for (size_t i = toks.size(); i > begin; --i)
    if (isWord(createSql, toks[i - 1], "end")) {
      end = i - 1;
      break;
    }
  // A body needs at least one token between BEGIN and END. It is the caller's text as written,
  // blanks and comments inside included.
  if (begin && end > begin + 1) p.body = textOf(createSql, toks, begin + 1, end);
  return p;
}

std::string viewBody(const std::string& createSql) {
  std::vector<Token> toks = significant(createSql);
  // The body is everything after the first AS word to the end of the text, trailing semicolon
  // included; no AS gives "".
  for (size_t k = 0; k < toks.size(); ++k)
    if (isWord(createSql, toks[k], "as") && k + 1 < toks.size()) return createSql.substr(toks[k + 1].begin);
  return "";
}

// ---- statements the library carries out itself ----

namespace {

// A Word or Quoted token can be a name.
bool isName(const Token& t) { return t.kind == TokenKind::Word || t.kind == TokenKind::Quoted; }

// Sets why a text was refused and gives back result, for the readers' early returns.
template <class Result>
Result because(std::string* error, std::string why, Result result) {
  *error = std::move(why);
  // Lets a reader set the error and return its failure value in one statement.
  return result;
}

// "[owner .] name" at k: the name's parts, k moved past them; false when none is there.
bool qualifiedNameAt(const std::string& text, const std::vector<Token>& toks, size_t& k, std::string* owner,
                     std::string* name) {
  // On success k is past the name. owner is left as it was when no dot follows, so a caller's
  // default owner survives.
  if (k >= toks.size() || !isName(toks[k])) return false;
  *name = identifierOf(text, toks[k++]);
  // "dbo.p" gives owner dbo and name p.
  if (k + 1 < toks.size() && isPunct(text, toks[k], '.') && isName(toks[k + 1])) {
    *owner = *name;
    *name = identifierOf(text, toks[k + 1]);
    k += 2;
  }
  return true;
}

// ["a", "b"] gives ("a", "b"), and an empty list gives ().
std::string quotedList(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + quoteIdentifier(n);
  return "(" + out + ")";
}

// The declarations between the parentheses that open at open; k moved past the group.
std::vector<RoutineColumn> declarations(const std::string& text, const std::vector<Token>& toks, size_t open,
                                        const char* argtype, size_t& k) {
  // Reads the comma-separated declarations of a group. Each needs a name and at least one type
  // token; a declaration with a name only is dropped.
  std::vector<RoutineColumn> out;
  size_t close = groupEnd(text, toks, open);
  size_t start = open + 1;
  int depth = 0;
  for (size_t i = open + 1; i < close; ++i) {
    if (isPunct(text, toks[i], '(')) ++depth;
    if (isPunct(text, toks[i], ')')) --depth;
    // A declaration ends at a top-level comma or at the group's ')', where depth falls to -1.
    if (!(depth < 0 || (depth == 0 && isPunct(text, toks[i], ',')))) continue;
    size_t d = start;
    RoutineColumn c{argtype ? argtype : "", "", ""};
    // A mode word IN, OUT or INOUT is read only when a name and a type still follow, so a
    // parameter named in with a type keeps its name. The mode is stored upper-cased: "(in a int,
    // out b varchar(10))" gives IN a int and OUT b varchar(10).
    if (argtype && d + 2 < i &&
        (isWord(text, toks[d], "in") || isWord(text, toks[d], "out") || isWord(text, toks[d], "inout"))) {
      c.argtype = text.substr(toks[d].begin, toks[d].length);
      for (char& ch : c.argtype) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
      ++d;
    }
    if (d + 1 < i && isName(toks[d])) {
      c.name = identifierOf(text, toks[d]);
      c.declared = textOf(text, toks, d + 1, i);
      out.push_back(c);
    }
    start = i + 1;
  }
  // k is left just past the group's ')'.
  k = close;
  return out;
}

}  // namespace

bool isCreateRoutine(const std::string& text) {
  std::vector<Token> toks = significant(text);
  return toks.size() > 1 && isWord(text, toks[0], "create") &&
         (isWord(text, toks[1], "procedure") || isWord(text, toks[1], "function"));
}

// Reads CREATE PROCEDURE|FUNCTION [owner.]name (parameters) [RESULT (columns)] [RETURNS type]
// [IMPORT text] BEGIN body END, in that order. Each step moves k. A step that does not find what
// it needs returns false with the reason in error, leaving out partly filled.
bool parseRoutine(const std::string& text, RoutineDefinition* out, std::string* error) {
  std::vector<Token> toks = significant(text);
  if (!isCreateRoutine(text)) return because(error, "Not a create procedure or function statement", false);
  out->function = isWord(text, toks[1], "function");
  // kUserOwner stays when the name has no owner.
  out->owner = kUserOwner;
  size_t k = 2;
  if (!qualifiedNameAt(text, toks, k, &out->owner, &out->name)) return because(error, "The routine has no name", false);
  if (k >= toks.size() || !isPunct(text, toks[k], '('))
    return because(error, "The routine's parameter list is missing", false);
  // Parameters without a mode word get IN.
  out->columns = declarations(text, toks, k, "IN", k);
  // RESULT columns have no mode; each gets argtype result after reading.
  if (k < toks.size() && isWord(text, toks[k], "result") && k + 1 < toks.size() && isPunct(text, toks[k + 1], '(')) {
    std::vector<RoutineColumn> results = declarations(text, toks, k + 1, nullptr, k);
    for (RoutineColumn& r : results) r.argtype = "result";
    out->columns.insert(out->columns.end(), results.begin(), results.end());
  }
  // The return type is every token up to IMPORT or BEGIN, kept as the caller wrote it, and is
  // stored as a column named return_value.
  if (k < toks.size() && isWord(text, toks[k], "returns")) {
    size_t from = ++k;
    while (k < toks.size() && !isWord(text, toks[k], "import") && !isWord(text, toks[k], "begin")) ++k;
    if (k == from) return because(error, "The function's return type is missing", false);
    out->columns.push_back({"udf_return", "return_value", textOf(text, toks, from, k)});
  }
  size_t begin = k;
  while (begin < toks.size() && !isWord(text, toks[begin], "begin")) ++begin;
  // The body ends at the last END after BEGIN, so END words inside the body do not end it.
  size_t end = toks.size();
  while (end > begin + 1 && !isWord(text, toks[end - 1], "end")) --end;
  if (begin >= toks.size() || end <= begin + 1)
    return because(error, "The routine's body (BEGIN ... END) is missing", false);
  // end now indexes the END token itself.
  --end;
  // The import text is the caller's bytes between IMPORT and BEGIN, comments included.
  if (k < begin && isWord(text, toks[k], "import")) {
    size_t from = toks[k].begin + toks[k].length;
    out->importText = text.substr(from, toks[begin].begin - from);
  } else if (k < begin) {
    return because(error, "Unexpected text before BEGIN: " + textOf(text, toks, k, begin), false);
  }
  size_t from = toks[begin].begin + toks[begin].length;
  // The body is the caller's bytes between BEGIN and END, blanks and comments included.
  out->body = text.substr(from, toks[end].begin - from);
  // The line breaks a script writes around the keywords are not part of the texts.
  auto trim = [](std::string& s, bool trailing) {
    // Only one newline is removed from each end, and the body keeps its trailing newline.
    if (!s.empty() && s.front() == '\n') s.erase(0, 1);
    if (trailing && !s.empty() && s.back() == '\n') s.pop_back();
  };
  trim(out->importText, true);
  trim(out->body, false);
  return true;
}

// Searches the body's Word tokens for the word, ignoring case; a mention in a string, comment or
// quoted name does not count.
bool runsPlanGraph(const RoutineDefinition& routine) {
  for (const Token& t : tokenize(routine.body))
    if (isWord(routine.body, t, "QEPTree")) return true;
  return false;
}

// Returns 0 when the text is not ALTER TABLE [owner.]t ADD [CONSTRAINT n] FOREIGN KEY. Returns -1
// with error when it is but its rest cannot be read, and 1 when out is filled. Owners are read but
// left out of the result.
int parseAddForeignKey(const std::string& text, AddedForeignKey* out, std::string* error) {
  std::vector<Token> toks = significant(text);
  size_t k = 2;
  std::string owner, table;
  if (toks.size() < 4 || !isWord(text, toks[0], "alter") || !isWord(text, toks[1], "table") ||
      !qualifiedNameAt(text, toks, k, &owner, &table) || k >= toks.size() || !isWord(text, toks[k], "add"))
    return 0;
  ++k;
  std::string name;
  if (k + 1 < toks.size() && isWord(text, toks[k], "constraint") && isName(toks[k + 1])) {
    name = identifierOf(text, toks[k + 1]);
    k += 2;
  }
  // FOREIGN KEY must be followed by at least one more token.
  if (k + 2 >= toks.size() || !isWord(text, toks[k], "foreign") || !isWord(text, toks[k + 1], "key")) return 0;
  k += 2;
  if (!isPunct(text, toks[k], '(')) return because(error, "The foreign key's columns are missing", -1);
  std::vector<std::string> from = columnList(text, toks, k);
  k = groupEnd(text, toks, k);
  std::string refOwner, refTable;
  // k moves past REFERENCES before the referenced name is read, and only when that word is there.
  if (k >= toks.size() || !isWord(text, toks[k], "references") ||
      !qualifiedNameAt(text, toks, ++k, &refOwner, &refTable))
    return because(error, "The foreign key's referenced table is missing", -1);
  std::vector<std::string> to;
  if (k < toks.size() && isPunct(text, toks[k], '(')) {
    to = columnList(text, toks, k);
    k = groupEnd(text, toks, k);
  }
  // Actions and deferral are words only; anything else is not added to a table's definition.
  std::string actions;
  // Each trailing word is appended with one blank before it. A single final ';' is allowed, while
  // a number, string or group is refused.
  for (; k < toks.size(); ++k) {
    if (isPunct(text, toks[k], ';') && k + 1 == toks.size()) break;
    if (toks[k].kind != TokenKind::Word)
      return because(error, "Unexpected text after the foreign key's references", -1);
    actions += " " + text.substr(toks[k].begin, toks[k].length);
  }
  out->table = table;
  // "constraint fk foreign key (a) references p (id) on delete cascade" gives CONSTRAINT "fk"
  // FOREIGN KEY ("a") REFERENCES "p" ("id") on delete cascade.
  out->clause = (name.empty() ? "" : "CONSTRAINT " + quoteIdentifier(name) + " ") + "FOREIGN KEY " + quotedList(from) +
                " REFERENCES " + quoteIdentifier(refTable) + (to.empty() ? "" : " " + quotedList(to)) + actions;
  return 1;
}

bool parseTableRename(const std::string& text, std::string* table, std::string* newName) {
  std::vector<Token> toks = significant(text);
  size_t k = 2;
  std::string owner;
  // Six tokens is the least for ALTER TABLE t RENAME TO n, and the new name must be present after
  // TO.
  if (toks.size() < 6 || !isWord(text, toks[0], "alter") || !isWord(text, toks[1], "table") ||
      !qualifiedNameAt(text, toks, k, &owner, table) || k + 2 >= toks.size() || !isWord(text, toks[k], "rename") ||
      !isWord(text, toks[k + 1], "to"))
    return false;
  const Token& name = toks[k + 2];
  if (isName(name)) {
    *newName = identifierOf(text, name);
  } else if (name.kind == TokenKind::String) {  // SQLite takes a string literal for a name here
    // The literal's quotes are removed and each doubled quote becomes one.
    newName->clear();
    for (size_t i = name.begin + 1; i + 1 < name.begin + name.length; ++i) {
      *newName += text[i];
      if (text[i] == '\'' && text[i + 1] == '\'') ++i;
    }
  } else {
    return false;
  }
  return true;
}

// Gives the name called by a CALL text with any owner dropped, or "" when the text is not a call
// with a name.
std::string callTarget(const std::string& text) {
  std::vector<Token> toks = significant(text);
  size_t k = 1;
  std::string owner, name;
  if (toks.empty() || !isWord(text, toks[0], "call") || !qualifiedNameAt(text, toks, k, &owner, &name)) return "";
  return name;
}

// ---- values an INSERT or UPDATE writes ----

namespace {

// Strips the enclosing quotes and collapses doubled quotes, so 'it''s' gives it's.
std::string unquotedText(const std::string& text, const Token& t) {
  std::string out;
  for (size_t i = t.begin + 1; i + 1 < t.begin + t.length; ++i) {
    out += text[i];
    if (text[i] == '\'' && text[i + 1] == '\'') ++i;
  }
  return out;
}

// The value of tokens [from, to) when it is one literal.
ColumnValue valueOf(const std::string& text, const std::vector<Token>& toks, size_t from, size_t to) {
  // begin and length cover the whole value's text even when its kind is Other, so a caller can
  // locate any expression; an empty range leaves them 0.
  ColumnValue v{"", 0, 0, ColumnValue::Other, ""};
  if (from >= to) return v;
  v.begin = toks[from].begin;
  v.length = toks[to - 1].begin + toks[to - 1].length - v.begin;
  // Only a single-quoted string is Text; an x'..' blob starts with x and stays Other.
  if (to - from == 1 && toks[from].kind == TokenKind::String && text[toks[from].begin] == '\'') {
    v.kind = ColumnValue::Text;
    v.literal = unquotedText(text, toks[from]);
  } else if (to - from == 1 && isWord(text, toks[from], "null")) {
    v.kind = ColumnValue::Null;
  } else if (toks[to - 1].kind == TokenKind::Number &&
             (to - from == 1 || (to - from == 2 && (isPunct(text, toks[from], '-') || isPunct(text, toks[from], '+'))))) {
    // A number with one leading sign, such as -5, is a Number whose literal keeps the sign.
    v.kind = ColumnValue::Number;
    v.literal = textOf(text, toks, from, to);
  }
  return v;
}

// The items of the group that opens at toks[open], split at its own commas: [from, to) each.
std::vector<Span> groupItems(const std::string& text, const std::vector<Token>& toks, size_t open, size_t* close) {
  // Splits at commas at the group's own level; *close is the index of its ')'.
  std::vector<Span> items;
  size_t end = groupEnd(text, toks, open);
  *close = end - 1;
  int depth = 0;
  size_t start = open + 1;
  for (size_t k = open + 1; k + 1 < end; ++k) {
    if (isPunct(text, toks[k], '(')) ++depth;
    if (isPunct(text, toks[k], ')')) --depth;
    if (depth == 0 && isPunct(text, toks[k], ',')) {
      items.push_back({start, k});
      start = k + 1;
    }
  }
  // "()" gives no item, "(a)" one, and "(a, b)" two.
  if (end - 1 > open + 1 || start < end - 1) items.push_back({start, end - 1});
  return items;
}

// The table named at toks[k] ("name" or "schema.name"); k moves past it.
std::string tableAt(const std::string& text, const std::vector<Token>& toks, size_t& k, WrittenValues& w) {
  // An alias and an INDEXED BY or NOT INDEXED after the name are passed over. w.schema gets the
  // qualifier when there is one.
  if (k >= toks.size() || !isName(toks[k])) return "";
  std::string name = identifierOf(text, toks[k++]);
  if (k + 1 < toks.size() && isPunct(text, toks[k], '.') && isName(toks[k + 1])) {
    w.schema = name;
    name = identifierOf(text, toks[k + 1]);
    k += 2;
  }
  // an alias ("AS c") and an index choice ("INDEXED BY i", "NOT INDEXED") follow the name
  if (k + 1 < toks.size() && isWord(text, toks[k], "as") && isName(toks[k + 1])) k += 2;
  if (k + 2 < toks.size() && isWord(text, toks[k], "indexed") && isWord(text, toks[k + 1], "by") &&
      isName(toks[k + 2]))
    k += 3;
  else if (k + 1 < toks.size() && isWord(text, toks[k], "not") && isWord(text, toks[k + 1], "indexed"))
    k += 2;
  // tableEnd is the byte offset after the last token taken, alias or index choice included.
  w.tableEnd = toks[k - 1].begin + toks[k - 1].length;
  return name;
}

// The "column = value" assignments of a SET list from toks[k] to the end of
// the list (FROM, WHERE, RETURNING, ...); k moves past them. A list of
// columns set from a list of values ("(a, b) = (1, 2)") gives a value each;
// set from anything else (a subquery) it gives each column a value of kind
// Other that covers no text.
void assignments(const std::string& text, const std::vector<Token>& toks, size_t& k, std::vector<ColumnValue>& out) {
  // Assignments are cut at top-level commas until a top-level clause word or ';'. k is left on
  // that word, or at toks.size().
  int depth = 0;
  size_t start = k;
  auto assignment = [&](size_t from, size_t to) {
    // A plain assignment needs a name, '=' and at least one value token.
    if (to - from >= 3 && isName(toks[from]) && isPunct(text, toks[from + 1], '=')) {
      ColumnValue v = valueOf(text, toks, from + 2, to);
      v.column = identifierOf(text, toks[from]);
      out.push_back(std::move(v));
      return;
    }
    if (to - from < 3 || !isPunct(text, toks[from], '(')) return;
    size_t close;
    std::vector<Span> columns = groupItems(text, toks, from, &close);
    // The column group must be followed by '=' and something after it.
    if (close + 2 >= to || !isPunct(text, toks[close + 1], '=')) return;
    std::vector<Span> values;
    size_t valuesClose = 0;
    // A parenthesised group that starts with SELECT is a subquery, so its items are not values.
    if (isPunct(text, toks[close + 2], '(') && !(close + 3 < to && isWord(text, toks[close + 3], "select")))
      values = groupItems(text, toks, close + 2, &valuesClose);
    // Values are paired with columns only when the counts match and the value group ends the
    // assignment. Otherwise each column gets an Other value covering no text.
    bool each = values.size() == columns.size() && valuesClose + 1 == to;
    for (size_t i = 0; i < columns.size(); ++i) {
      const Span& c = columns[i];
      ColumnValue v = each ? valueOf(text, toks, values[i].from, values[i].to) : ColumnValue{"", 0, 0, ColumnValue::Other, ""};
      // A column item that is not a single name gets an empty column name.
      v.column = c.to - c.from == 1 && isName(toks[c.from]) ? identifierOf(text, toks[c.from]) : "";
      out.push_back(std::move(v));
    }
  };
  for (; k < toks.size(); ++k) {
    const Token& t = toks[k];
    if (isPunct(text, t, '(')) ++depth;
    if (isPunct(text, t, ')')) --depth;
    if (depth != 0) continue;
    if (isPunct(text, t, ',')) {
      assignment(start, k);
      start = k + 1;
    } else if ((isWord(text, t, "from") && !(k > 0 && isWord(text, toks[k - 1], "distinct"))) ||  // IS DISTINCT FROM
               isWord(text, t, "where") || isWord(text, t, "returning") ||
               isWord(text, t, "order") || isWord(text, t, "limit") || isWord(text, t, "on") ||
               isPunct(text, t, ';')) {
      // A FROM right after DISTINCT belongs to IS DISTINCT FROM. ON ends the list, so a following
      // ON CONFLICT clause is not read as an assignment.
      break;
    }
  }
  // The last assignment has no trailing comma, so it is read after the loop.
  assignment(start, k);
}

// The DO UPDATE SET lists of an insert's upsert clauses from toks[k].
void upsertValues(const std::string& text, const std::vector<Token>& toks, size_t k, WrittenValues& w) {
  // Scans at top level for DO UPDATE SET, collecting each list into w.upsertValues, until
  // RETURNING.
  int depth = 0;
  for (; k < toks.size(); ++k) {
    if (isPunct(text, toks[k], '(')) ++depth;
    if (isPunct(text, toks[k], ')')) --depth;
    if (depth != 0) continue;
    if (isWord(text, toks[k], "returning")) return;
    if (k + 2 < toks.size() && isWord(text, toks[k], "do") && isWord(text, toks[k + 1], "update") &&
        isWord(text, toks[k + 2], "set")) {
      k += 3;
      assignments(text, toks, k, w.upsertValues);
      // assignments leaves k on the word that ended its list. Stepping back lets the loop's ++k
      // examine that word, such as the ON of the next upsert clause or RETURNING.
      --k;
    }
  }
}

// The SELECT of "INSERT ... SELECT" that starts at toks[k]: it ends where an
// upsert clause, a RETURNING clause or the statement ends.
void selectSource(const std::string& text, const std::vector<Token>& toks, size_t k, WrittenValues& w) {
  // selectBegin and selectEnd are byte offsets of the caller's SELECT text.
  w.fromSelect = true;
  w.selectBegin = toks[k].begin;
  int depth = 0;
  size_t end = k;
  for (; end < toks.size(); ++end) {
    const Token& t = toks[end];
    if (isPunct(text, t, '(')) ++depth;
    if (isPunct(text, t, ')')) --depth;
    if (depth != 0) continue;
    if (isPunct(text, t, ';') || isWord(text, t, "returning") ||
        (isWord(text, t, "on") && end + 1 < toks.size() && isWord(text, toks[end + 1], "conflict")))
      break;
  }
  // An empty run leaves selectEnd equal to selectBegin.
  w.selectEnd = end > k ? toks[end - 1].begin + toks[end - 1].length : w.selectBegin;
}

// Index of the statement's first word after a leading WITH clause
// ("WITH [RECURSIVE] name [(columns)] AS [NOT] [MATERIALIZED] (...), ...").
size_t afterWithClause(const std::string& text, const std::vector<Token>& toks) {
  // k starts past WITH. Each table is a name, an optional column group, AS, optional NOT and
  // MATERIALIZED, and its group.
  size_t k = 1;
  if (k < toks.size() && isWord(text, toks[k], "recursive")) ++k;
  while (k < toks.size() && isName(toks[k])) {
    ++k;
    if (k < toks.size() && isPunct(text, toks[k], '(')) k = groupEnd(text, toks, k);
    if (k >= toks.size() || !isWord(text, toks[k], "as")) return toks.size();
    ++k;
    while (k < toks.size() && (isWord(text, toks[k], "not") || isWord(text, toks[k], "materialized"))) ++k;
    if (k >= toks.size() || !isPunct(text, toks[k], '(')) return toks.size();
    k = groupEnd(text, toks, k);
    // When no comma follows a table's group, the next token is the statement's word. A text not of
    // this shape gives toks.size(). "with c(x) as (select 1) insert into t select x from c" gives
    // the index of insert.
    if (k >= toks.size() || !isPunct(text, toks[k], ',')) return k;
    ++k;
  }
  return toks.size();
}

// Whether the VALUES at toks[k] go on into a compound or an ordering
// ("VALUES (...) UNION ALL SELECT ..."): then the rows are a SELECT's.
bool compoundValues(const std::string& text, const std::vector<Token>& toks, size_t k) {
  int depth = 0;
  for (++k; k < toks.size(); ++k) {
    const Token& t = toks[k];
    if (isPunct(text, t, '(')) ++depth;
    if (isPunct(text, t, ')')) --depth;
    if (depth != 0) continue;
    // ON, RETURNING or ';' at top level end the rows as plain VALUES. A compound word, ORDER or
    // LIMIT makes them a SELECT.
    if (isPunct(text, t, ';') || isWord(text, t, "returning") || isWord(text, t, "on")) return false;
    for (const char* word : {"union", "intersect", "except", "order", "limit"})
      if (isWord(text, t, word)) return true;
  }
  return false;
}

// Fills w for INSERT INTO, reading from the table name on. tableColumns is called only when no
// column list is given, and supplies the table's columns in order for pairing with values.
void insertValues(const std::string& text, const std::vector<Token>& toks, size_t k, WrittenValues& w,
                  const std::function<std::vector<std::string>(const std::string&)>& tableColumns) {
  std::string table = tableAt(text, toks, k, w);
  if (table.empty()) return;
  std::vector<std::string> columns;
  // A column list is used only when each item is a single name. Otherwise nothing more is read and
  // w.table stays unset.
  if (k < toks.size() && isPunct(text, toks[k], '(')) {
    size_t close;
    for (const Span& item : groupItems(text, toks, k, &close)) {
      if (item.to - item.from != 1 || !isName(toks[item.from])) return;
      columns.push_back(identifierOf(text, toks[item.from]));
    }
    w.columnsListed = true;
    w.listedColumns = columns;
    w.columnListClose = toks[close].begin;
    k = close + 1;
  }
  // A SELECT, a WITH or a compound VALUES source gives a byte range instead of per-column values.
  if (k < toks.size() && (isWord(text, toks[k], "select") || isWord(text, toks[k], "with") ||
                          (isWord(text, toks[k], "values") && compoundValues(text, toks, k)))) {
    selectSource(text, toks, k, w);
    w.targetColumns = w.columnsListed ? columns : tableColumns(table);
    w.table = table;
    // end becomes the first token from selectEnd on, the one that ended the SELECT, and upsert
    // clauses are looked for from there.
    size_t end = k;
    while (end < toks.size() && toks[end].begin < w.selectEnd) ++end;
    upsertValues(text, toks, end, w);
    return;
  }
  // No VALUES, as in DEFAULT VALUES, leaves w.table unset and columnsListed false.
  if (k >= toks.size() || !isWord(text, toks[k], "values")) {
    w.columnsListed = false;
    return;
  }
  if (!w.columnsListed) columns = tableColumns(table);
  w.table = table;
  for (++k; k < toks.size() && isPunct(text, toks[k], '(');) {
    size_t close;
    std::vector<Span> items = groupItems(text, toks, k, &close);
    // Values pair with columns by position. Items past the last column are not recorded, and
    // columns past the last item get no value. rowItems keeps each row's full item count.
    for (size_t i = 0; i < items.size() && i < columns.size(); ++i) {
      ColumnValue v = valueOf(text, toks, items[i].from, items[i].to);
      v.column = columns[i];
      w.values.push_back(std::move(v));
    }
    // rowCloses holds the byte offset of each row's ')'.
    w.rowCloses.push_back(toks[close].begin);
    w.rowItems.push_back(items.size());
    ++w.rows;
    k = close + 1;
    // Rows continue while a comma follows a row's ')'.
    if (k >= toks.size() || !isPunct(text, toks[k], ',')) break;
    ++k;
  }
  upsertValues(text, toks, k, w);
}

void updateValues(const std::string& text, const std::vector<Token>& toks, size_t k, WrittenValues& w) {
  std::string table = tableAt(text, toks, k, w);
  // Only UPDATE t SET ... is read; otherwise w.table is not set.
  if (table.empty() || k >= toks.size() || !isWord(text, toks[k], "set")) return;
  w.table = table;
  ++k;
  assignments(text, toks, k, w.values);
}

}  // namespace

// Finds what an INSERT, REPLACE or UPDATE writes: table, columns, values, SELECT source and upsert
// lists, as byte offsets into text. A leading WITH clause is passed over. For other statements
// only verb and statementBegin are set, and an empty text leaves w as constructed.
WrittenValues writtenValues(const std::string& text,
                            const std::function<std::vector<std::string>(const std::string&)>& tableColumns) {
  WrittenValues w;
  std::vector<Token> toks = significant(text);
  size_t k = 0;
  if (k >= toks.size()) return w;
  if (isWord(text, toks[k], "with")) {
    k = afterWithClause(text, toks);
    if (k >= toks.size()) return w;
    w.withClause = true;
  }
  // statementBegin is the byte offset of the verb after any WITH clause.
  w.statementBegin = toks[k].begin;
  w.verb = textOf(text, toks, k, k + 1);
  bool insert = isWord(text, toks[k], "insert") || isWord(text, toks[k], "replace");
  bool update = isWord(text, toks[k], "update");
  if (!insert && !update) return w;
  ++k;
  // A conflict word pair such as OR REPLACE is skipped.
  if (k + 1 < toks.size() && isWord(text, toks[k], "or")) k += 2;
  if (insert) {
    // INSERT and REPLACE need INTO right after the verb.
    if (k >= toks.size() || !isWord(text, toks[k], "into")) return w;
    insertValues(text, toks, k + 1, w, tableColumns);
  } else {
    updateValues(text, toks, k, w);
  }
  return w;
}

}  // namespace zvsql
