/*
 * String helpers built around nev_slice, a pointer and length pair that need not be
 * NUL-terminated: comparison, search, trimming, heap copies, list and token splitting, hex coding
 * and formatting. Case folding maps only A-Z, so results do not depend on the locale.
 * nev_match_prefix_slice and match_wildcard recurse into each other over alternatives and
 * wildcards, while nev_pattern_may_match_ending runs the same pattern syntax as a set of live
 * automaton states fed with a text ending. nev_format_alloc defers to vsnprintf and falls back to
 * a heap block, whereas nev_bounded_format interprets a small printf subset itself into a fixed
 * buffer.
 */
#include "nev_str.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "nev_base.h"
#include "vokt_hex.h"

namespace {

// Bytes compare as signed char, so bytes 0x80 and above sort before every ASCII byte in
// nev_slice_cmp and nev_slice_casecmp.
int compare_bytes(signed char a, signed char b) { return a < b ? -1 : (a > b ? 1 : 0); }

int compare_lengths(size_t a, size_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Difference of two lengths as an int, clamped so huge slices keep the sign.
int length_difference(size_t a, size_t b) {
  if (a == b) return 0;
  if (a > b) return a - b > INT32_MAX ? INT32_MAX : static_cast<int>(a - b);
  return b - a > INT32_MAX ? -INT32_MAX : -static_cast<int>(b - a);
}

// strchr also finds the terminating NUL of delimiters, so '\0' is excluded explicitly and a NUL in
// the scanned text is never a delimiter.
bool is_delimiter(char c, const char *delimiters) { return c != '\0' && strchr(delimiters, c) != NULL; }

// ASCII only: a locale's table lookup per byte is both slower and wrong for
// protocol texts.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// A NULL text yields {NULL, 0} instead of reaching strlen.
nev_slice nev_slice_from_cstr(const char *text) { return nev_slice{text, text == NULL ? 0 : strlen(text)}; }

nev_slice nev_slice_from(const void *p, size_t len) { return nev_slice{static_cast<const char *>(p), len}; }

// Orders like strcmp over the common prefix, then by length: slice "ab" against "abc" compares 2
// equal bytes and returns -1 from length_difference.
int nev_slice_cmp_cstr(nev_slice slice, const char *text) {
  size_t text_len = strlen(text);
  size_t n = slice.len < text_len ? slice.len : text_len;
  // With n of 0, strncmp is skipped, so an empty slice's pointer is never passed on.
  int r = n == 0 ? 0 : strncmp(slice.p, text, n);
  return r != 0 ? r : length_difference(slice.len, text_len);
}

int nev_slice_casecmp_cstr(nev_slice slice, const char *text) {
  size_t text_len = strlen(text);
  size_t n = slice.len < text_len ? slice.len : text_len;
  int r = nev_ncasecmp(slice.p, text, n);
  return r != 0 ? r : length_difference(slice.len, text_len);
}

int nev_slice_cmp(nev_slice a, nev_slice b) {
  size_t n = a.len < b.len ? a.len : b.len;
  for (size_t i = 0; i < n; i++) {
    int r = compare_bytes(static_cast<signed char>(a.p[i]), static_cast<signed char>(b.p[i]));
    if (r != 0) return r;
  }
  return compare_lengths(a.len, b.len);
}

// Both sides are cut to at most n bytes and then compared in full, so slices agreeing on their
// first n bytes compare equal whatever lies beyond.
int nev_slice_ncmp(nev_slice a, nev_slice b, size_t n) {
  return nev_slice_cmp(nev_slice{a.p, a.len < n ? a.len : n}, nev_slice{b.p, b.len < n ? b.len : n});
}

int nev_slice_casecmp(nev_slice a, nev_slice b) {
  size_t n = a.len < b.len ? a.len : b.len;
  for (size_t i = 0; i < n; i++) {
    int r = compare_bytes(static_cast<signed char>(lower(a.p[i])), static_cast<signed char>(lower(b.p[i])));
    if (r != 0) return r;
  }
  return compare_lengths(a.len, b.len);
}

const char *nev_slice_chr(nev_slice slice, int c) {
  if (slice.len == 0) return NULL;
  return static_cast<const char *>(memchr(slice.p, c, slice.len));
}

// Tries every start offset with memcmp; an empty needle matches at the start of the haystack.
const char *nev_slice_find(nev_slice haystack, nev_slice needle) {
  if (needle.len > haystack.len) return NULL;
  if (needle.len == 0) return haystack.p;
  for (size_t i = 0; i + needle.len <= haystack.len; i++) {
    if (memcmp(haystack.p + i, needle.p, needle.len) == 0) return haystack.p + i;
  }
  return NULL;
}

// Returns a subslice of the same storage; an all-blank slice becomes a zero-length slice at its
// end.
nev_slice nev_slice_strip(nev_slice slice) {
  while (slice.len > 0 && isspace(static_cast<unsigned char>(slice.p[0]))) {
    slice.p++;
    slice.len--;
  }
  while (slice.len > 0 && isspace(static_cast<unsigned char>(slice.p[slice.len - 1]))) slice.len--;
  return slice;
}

int nev_slice_starts_with(nev_slice slice, nev_slice prefix) {
  if (slice.len < prefix.len) return 0;
  return prefix.len == 0 || memcmp(slice.p, prefix.p, prefix.len) == 0 ? 1 : 0;
}

// The copy is not NUL-terminated and belongs to the caller until nev_slice_free; empty or NULL
// input and allocation failure all give {NULL, 0}.
nev_slice nev_slice_dup(nev_slice slice) {
  if (slice.p == NULL || slice.len == 0) return nev_slice{NULL, 0};
  char *copy = static_cast<char *>(malloc(slice.len));
  if (copy == NULL) return nev_slice{NULL, 0};
  memcpy(copy, slice.p, slice.len);
  return nev_slice{copy, slice.len};
}

nev_slice nev_slice_dup_cstr(nev_slice slice) {
  if (slice.p == NULL || slice.len == 0) return nev_slice{NULL, 0};
  // The extra byte holds a terminator that the returned len does not count, so the copy also works
  // as a C string.
  char *copy = static_cast<char *>(malloc(slice.len + 1));
  if (copy == NULL) return nev_slice{NULL, 0};
  memcpy(copy, slice.p, slice.len);
  copy[slice.len] = '\0';
  return nev_slice{copy, slice.len};
}

void nev_slice_free(nev_slice *slice) {
  free(const_cast<char *>(slice->p));
  slice->p = NULL;
  slice->len = 0;
}

size_t nev_bounded_strlen(const char *text, size_t n) { return strnlen(text, n); }

// Tries each offset where the whole needle fits inside the first n bytes of text; an empty needle
// returns text itself.
const char *nev_bounded_strstr(const char *text, const char *needle, size_t n) {
  size_t needle_len = strlen(needle);
  for (size_t i = 0; i + needle_len <= n; i++) {
    if (memcmp(text + i, needle, needle_len) == 0) return text + i;
  }
  return NULL;
}

// The lowercased byte comes back as 0..255, so in nev_ncasecmp high bytes rank above ASCII, unlike
// in nev_slice_casecmp.
int nev_tolower_byte(const char *p) { return static_cast<unsigned char>(lower(*p)); }

int nev_ncasecmp(const char *a, const char *b, size_t n) {
  for (size_t i = 0; i < n; i++) {
    int diff = nev_tolower_byte(a + i) - nev_tolower_byte(b + i);
    // Ending on a NUL in a once the bytes agree stops at the shared terminator, which lets
    // nev_casecmp pass SIZE_MAX as the limit.
    if (diff != 0 || a[i] == '\0') return diff;
  }
  return 0;
}

int nev_casecmp(const char *a, const char *b) { return nev_ncasecmp(a, b, SIZE_MAX); }

// The token runs up to the first delimiter or end, and one delimiter is consumed: "a,,b" with ","
// yields "a", an empty token, then "b". Cursor and return value both point past that delimiter.
const char *nev_skip_token(const char **cursor, const char *end, const char *delimiters, nev_slice *token) {
  const char *start = *cursor;
  const char *p = start;
  while (p < end && !is_delimiter(*p, delimiters)) p++;
  *token = nev_slice{start, static_cast<size_t>(p - start)};
  if (p < end) p++;
  *cursor = p;
  return p;
}

// "a=1,b" gives key "a", value "1" and returns rest "b"; an entry without '=' gets value {NULL,
// 0}. After the last entry the rest is {end, 0}, and a zero-length list returns {NULL, 0}, ending
// iteration. No whitespace is trimmed.
nev_slice nev_next_list_entry_slice(nev_slice list, nev_slice *key, nev_slice *value) {
  if (list.p == NULL || list.len == 0) return nev_slice{NULL, 0};
  const char *end = list.p + list.len;
  const char *comma = static_cast<const char *>(memchr(list.p, ',', list.len));
  const char *entry_end = comma != NULL ? comma : end;
  *key = nev_slice{list.p, static_cast<size_t>(entry_end - list.p)};
  // With value NULL, key keeps the whole entry, '=' included.
  if (value != NULL) {
    *value = nev_slice{NULL, 0};
    const char *eq = static_cast<const char *>(memchr(key->p, '=', key->len));
    if (eq != NULL) {
      *value = nev_slice{eq + 1, static_cast<size_t>(entry_end - eq - 1)};
      key->len = static_cast<size_t>(eq - key->p);
    }
  }
  if (comma == NULL) return nev_slice{end, 0};
  return nev_slice{comma + 1, static_cast<size_t>(end - comma - 1)};
}

const char *nev_next_list_entry(const char *list, nev_slice *key, nev_slice *value) {
  // The returned pointer is the rest of list; after the last entry it is the terminating NUL, and
  // the next call returns NULL.
  if (list == NULL || *list == '\0') return NULL;
  return nev_next_list_entry_slice(nev_slice_from_cstr(list), key, value).p;
}

namespace {

// A pattern rest made of plain characters and a final '$' (no wildcard,
// alternative or other '$'); *literal gets the count before the '$'.
bool is_anchored_literal(nev_slice rest, size_t *literal) {
  // Rest ".js$" gives 3, rest "$" gives 0, and ".j*$" is refused.
  if (rest.len == 0 || rest.p[rest.len - 1] != '$') return false;
  for (size_t i = 0; i + 1 < rest.len; i++) {
    const char c = rest.p[i];
    if (c == '*' || c == '?' || c == '$' || c == '|' || c == ',') return false;
  }
  *literal = rest.len - 1;
  return true;
}

// A wildcard at pattern[at] (the text is matched up to `at` already): take the
// longest run it may cover, then give characters back until the rest of the
// pattern matches what follows.
size_t match_wildcard(nev_slice pattern, nev_slice text, size_t at) {
  // Returns the text offset where the whole match ends, or 0 for no match.
  size_t next = at + 1;
  size_t run = 0;
  // A doubled "**" may cover all remaining text, '/' included; a single '*' stops before the next
  // '/'.
  if (next < pattern.len && pattern.p[next] == '*') {
    next++;
    run = text.len - at;
  } else {
    while (at + run < text.len && text.p[at + run] != '/') run++;
  }
  // With nothing or only a '$' after it, the wildcard keeps its full run: "*$" on "a/b" returns 1.
  if (next == pattern.len || (next == pattern.len - 1 && pattern.p[next] == '$')) return at + run;
  nev_slice rest{pattern.p + next, pattern.len - next};
  size_t literal = 0;
  if (is_anchored_literal(rest, &literal) && memchr(text.p + at, '$', text.len - at) == NULL) {
    // Only the end of the text can match a literal anchored there (a '$' in
    // the text would match the anchor as a plain character, hence the walk
    // then), so the walk over every place the wildcard could stop comes down
    // to one compare.
    const size_t left = text.len - at;
    // The wildcard must cover exactly left - literal bytes, which may not exceed its run. "*.js$"
    // on "a/b.js" has run 1, left 6 and literal 3, so it fails; "**.js$" has run 6 and returns 6.
    if (left < literal || left - literal > run) return 0;
    const char *tail = text.p + text.len - literal;
    for (size_t i = 0; i < literal; i++)
      if (lower(rest.p[i]) != lower(tail[i])) return 0;
    return text.len;
  }
  // Tries run, run - 1, down to 0 taken bytes, so the longest cover that lets the rest match wins.
  for (size_t taken = run + 1; taken-- > 0;) {
    nev_slice after{text.p + at + taken, text.len - at - taken};
    size_t r = nev_match_prefix_slice(rest, after);
    if (r != 0) return at + taken + r;
  }
  return 0;
}

}  // namespace

// Returns how many leading bytes of text the pattern matches, 0 for none; text beyond the match is
// allowed, and bytes compare with A-Z folded.
size_t nev_match_prefix_slice(nev_slice pattern, nev_slice text) {
  const char *alt = nev_slice_chr(pattern, '|');
  // The split is at the first '|', or the first ',' only when no '|' exists; the left part's
  // result wins even if the right would match more, so "ab|abc" on "abcd" returns 2.
  if (alt == NULL) alt = nev_slice_chr(pattern, ',');
  if (alt != NULL) {
    size_t left_len = static_cast<size_t>(alt - pattern.p);
    size_t r = nev_match_prefix_slice(nev_slice{pattern.p, left_len}, text);
    if (r != 0) return r;
    return nev_match_prefix_slice(nev_slice{alt + 1, pattern.len - left_len - 1}, text);
  }
  size_t i = 0;
  while (i < pattern.len && i < text.len) {
    char c = pattern.p[i];
    if (c == '*') return match_wildcard(pattern, text, i);
    if (c != '?' && lower(c) != lower(text.p[i])) break;
    i++;
  }
  // "ab$" returns 2 on "ab" but 0 on "abc", since the '$' must meet the end of text.
  if (i < pattern.len && pattern.p[i] == '$') return i == text.len ? text.len : 0;
  return i == pattern.len ? i : 0;
}

size_t nev_match_prefix(const char *pattern, size_t pattern_len, const char *text) {
  return nev_match_prefix_slice(nev_slice{pattern, pattern_len}, nev_slice_from_cstr(text));
}

namespace {

// One alternative of a pattern read as an automaton: state i waits for token
// i, state tokens.size() has matched the alternative (a beginning of the text
// is all it needs to match).
enum class PatternToken : char { Literal, AnyOne, Run, AnyRun, End };

struct PatternStep {
  PatternToken kind;
  char literal;  // lowercase
};

PatternToken token_of(char c) {
  switch (c) {
    case '*':
      return PatternToken::Run;
    case '?':
      return PatternToken::AnyOne;
    case '$':
      return PatternToken::End;
    default:
      return PatternToken::Literal;
  }
}

// Folds "**" into one AnyRun step: "a**b?" gives Literal a, AnyRun, Literal b, AnyOne.
std::vector<PatternStep> pattern_steps(nev_slice alternative) {
  std::vector<PatternStep> steps;
  for (size_t i = 0; i < alternative.len; i++) {
    const char c = alternative.p[i];
    const bool any_run = c == '*' && i + 1 < alternative.len && alternative.p[i + 1] == '*';
    steps.push_back({any_run ? PatternToken::AnyRun : token_of(c), lower(c)});
    if (any_run) i++;
  }
  // A wildcard ending the alternative takes its run and matches there: a '$'
  // after it anchors nothing (see match_wildcard).
  const size_t n = steps.size();
  if (n >= 2 && steps[n - 1].kind == PatternToken::End &&
      (steps[n - 2].kind == PatternToken::Run || steps[n - 2].kind == PatternToken::AnyRun))
    steps.pop_back();
  return steps;
}

// A wildcard may take nothing: the state after it is reached with it.
void add_skipped_wildcards(const std::vector<PatternStep> &steps, std::vector<char> &states) {
  // Scanning upward lets chained wildcards be skipped in one pass: AnyRun then Run carries state 0
  // to states 1 and 2.
  for (size_t i = 0; i < steps.size(); i++)
    if (states[i] && (steps[i].kind == PatternToken::Run || steps[i].kind == PatternToken::AnyRun)) states[i + 1] = 1;
}

// Trace "*.js$" with ".js": states 0 to 4 start live; after the three bytes the End step at state
// 4 is live, so the result is true.
bool alternative_may_match_ending(nev_slice alternative, nev_slice ending) {
  const std::vector<PatternStep> steps = pattern_steps(alternative);
  const size_t n = steps.size();
  // Some text leads to every state up to the first '$'.
  std::vector<char> states(n + 1, 0);
  for (size_t i = 0; i <= n; i++) {
    states[i] = 1;
    if (i < n && steps[i].kind == PatternToken::End) break;
  }
  // Stops once the accepting state is live, because a prefix match holds whatever text follows.
  for (size_t at = 0; !states[n] && at < ending.len; at++) {
    const char c = lower(ending.p[at]);
    std::vector<char> next(n + 1, 0);
    for (size_t i = 0; i < n; i++) {
      if (!states[i]) continue;
      const PatternStep &step = steps[i];
      // A single '*' loops on any byte but '/', as in match_wildcard.
      if ((step.kind == PatternToken::Literal && step.literal == c) || step.kind == PatternToken::AnyOne)
        next[i + 1] = 1;
      else if (step.kind == PatternToken::AnyRun || (step.kind == PatternToken::Run && c != '/'))
        next[i] = 1;
    }
    add_skipped_wildcards(steps, next);
    states.swap(next);
  }
  if (states[n]) return true;
  // A live '$' step means the text may end right after ending, which meets the anchor.
  for (size_t i = 0; i < n; i++)
    if (states[i] && steps[i].kind == PatternToken::End) return true;
  return false;
}

}  // namespace

bool nev_pattern_may_match_ending(nev_slice pattern, nev_slice ending) {
  // Every '|' and ',' separates alternatives (see nev_match_prefix_slice); an
  // empty one matches nothing.
  const char *start = pattern.p;
  const char *end = pattern.p + pattern.len;
  // The loop also visits end, so the last alternative is tested before false is returned.
  for (const char *at = start;; ++at) {
    if (at != end && *at != '|' && *at != ',') continue;
    if (at > start && alternative_may_match_ending(nev_slice{start, static_cast<size_t>(at - start)}, ending))
      return true;
    if (at == end) return false;
    start = at + 1;
  }
}

// out must hold 2 * n + 1 bytes; the NUL lands at out[2 * n].
void nev_hex_encode(char *out, const void *bytes, size_t n) {
  vokt_hex_write(out, bytes, n, false);
  out[2 * n] = '\0';
}

// Any byte outside 0-9, a-f and A-F reads as 0.
int nev_hex_digit_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

// Pairs become bytes, high digit first; an odd n leaves the last digit as a high nibble, so "abc"
// gives 0xab, 0xc0. out needs (n + 1) / 2 + 1 bytes.
void nev_hex_decode(char *out, const char *text, size_t n) {
  size_t o = 0;
  for (size_t i = 0; i < n; i += 2) {
    int high = nev_hex_digit_value(static_cast<unsigned char>(text[i]));
    int low = i + 1 < n ? nev_hex_digit_value(static_cast<unsigned char>(text[i + 1])) : 0;
    out[o++] = static_cast<char>((high << 4) | low);
  }
  out[o] = '\0';
}

// *buf enters as a caller buffer of size bytes. If the text fits it stays there; otherwise *buf
// becomes a malloc'd block the caller frees, or NULL with -1 when allocation fails. The caller's
// buffer itself is not freed.
int nev_format_alloc_va(char **buf, size_t size, const char *format, va_list args) {
  va_list copy;
  // Each vsnprintf pass consumes a va_list, so copies keep args intact for the second pass.
  va_copy(copy, args);
  // With size 0 vsnprintf only measures and *buf is not read.
  int len = vsnprintf(size == 0 ? NULL : *buf, size, format, copy);
  va_end(copy);
  if (len < 0) return -1;
  // Size 16 and a 20-character result: 20 is not below 16, so a 21-byte block is allocated.
  if (static_cast<size_t>(len) < size) return len;

  // The text and its NUL did not fit: vsnprintf told the length, so one heap
  // block of exactly that size holds it.
  char *heap = static_cast<char *>(malloc(static_cast<size_t>(len) + 1));
  if (heap == NULL) {
    *buf = NULL;
    return -1;
  }
  va_copy(copy, args);
  vsnprintf(heap, static_cast<size_t>(len) + 1, format, copy);
  va_end(copy);
  *buf = heap;
  return len;
}

int nev_format_alloc(char **buf, size_t size, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int len = nev_format_alloc_va(buf, size, format, args);
  va_end(args);
  return len;
}

namespace {

// Stores while n + 1 < size, keeping one byte for the terminator, yet n counts every byte: size 4
// and "hello" store "hel" and report 5.
struct format_sink {
  char *buf;
  size_t size;
  size_t n;

  void put(char c) {
    if (n + 1 < size) buf[n] = c;
    n++;
  }
  void pad(char c, int count) {
    for (int i = 0; i < count; i++) put(c);
  }
};

enum class length_kind { plain, half, half_half, wide, size };

// Digits of a number in base 10 or 16, '-' for negatives, padded to width with
// zeros (zero_pad) or blanks; at most 39 digits.
void format_number(format_sink &out, unsigned long long magnitude, bool negative, unsigned base, int width,
                   bool zero_pad) {
  char tmp[40];
  int count = 0;
  do {
    tmp[count++] = vokt_hex_digit(static_cast<unsigned>(magnitude % base), false);
    magnitude /= base;
  } while (magnitude != 0 && count < 39);
  int used = count + (negative ? 1 : 0);
  int padding = width > used ? width - used : 0;
  // The sign goes before zero padding and after blank padding: -42 at width 5 prints "-0042" or "
  // -42".
  if (!zero_pad) out.pad(' ', padding);
  if (negative) out.put('-');
  if (zero_pad) out.pad('0', padding);
  while (count > 0) out.put(tmp[--count]);
}

// For '*' the count comes from an int argument and a negative value becomes 0.
int read_count(const char *&f, va_list &args) {
  if (*f == '*') {
    f++;
    int v = va_arg(args, int);
    return v < 0 ? 0 : v;
  }
  int v = 0;
  while (*f >= '0' && *f <= '9') v = v * 10 + (*f++ - '0');
  return v;
}

length_kind read_length(const char *&f) {
  switch (*f) {
    case 'h':
      f++;
      if (*f == 'h') {
        f++;
        return length_kind::half_half;
      }
      return length_kind::half;
    case 'l':
      f++;
      if (*f == 'l') f++;
      return length_kind::wide;
    case 'j':
    case 'q':
    case 't':
      f++;
      return length_kind::wide;
    case 'z':
      f++;
      return length_kind::size;
    case 'I':
    case 'L':
      f++;
      return length_kind::plain;
    default:
      return length_kind::plain;
  }
}

// Narrow kinds arrive promoted to int and are cut back to short or signed char.
long long signed_argument(length_kind kind, va_list &args) {
  switch (kind) {
    case length_kind::wide:
      return va_arg(args, long long);
    case length_kind::size:
      return static_cast<long long>(va_arg(args, ssize_t));
    case length_kind::half:
      return static_cast<short>(va_arg(args, int));
    case length_kind::half_half:
      return static_cast<signed char>(va_arg(args, int));
    default:
      return va_arg(args, int);
  }
}

unsigned long long unsigned_argument(length_kind kind, va_list &args) {
  switch (kind) {
    case length_kind::wide:
      return va_arg(args, unsigned long long);
    case length_kind::size:
      return va_arg(args, size_t);
    case length_kind::half:
      return static_cast<unsigned short>(va_arg(args, unsigned));
    case length_kind::half_half:
      return static_cast<unsigned char>(va_arg(args, unsigned));
    default:
      return va_arg(args, unsigned);
  }
}

// Precision caps the bytes read from s; a NULL s prints nothing but still gets its width of
// blanks.
void format_string(format_sink &out, const char *s, int width, int precision) {
  size_t len = 0;
  if (s != NULL) len = precision >= 0 ? strnlen(s, static_cast<size_t>(precision)) : strlen(s);
  if (static_cast<size_t>(width) > len) out.pad(' ', width - static_cast<int>(len));
  for (size_t i = 0; i < len; i++) out.put(s[i]);
}

}  // namespace

// Handles %%, c, s, d, u, x and p with a 0 flag, width, precision and length; returns the full
// length even when buf truncates. Precision affects only %s, and width is ignored by %c, %% and
// %p. Any other conversion, including a format ending in '%', calls nev_fatal.
int nev_bounded_format_va(char *buf, size_t size, const char *format, va_list ap) {
  format_sink out{buf, size, 0};
  va_list args;
  // The copy lets the helpers advance args by reference while ap stays with the caller.
  va_copy(args, ap);
  for (const char *f = format; *f != '\0';) {
    if (*f != '%') {
      out.put(*f++);
      continue;
    }
    f++;
    bool zero_pad = false;
    if (*f == '0') {
      zero_pad = true;
      f++;
    }
    int width = read_count(f, args);
    int precision = -1;
    if (*f == '.') {
      f++;
      precision = read_count(f, args);
    }
    length_kind kind = read_length(f);
    char conversion = *f;
    if (conversion != '\0') f++;
    switch (conversion) {
      case '%':
        out.put('%');
        break;
      case 'c':
        out.put(static_cast<char>(va_arg(args, int)));
        break;
      case 's':
        format_string(out, va_arg(args, const char *), width, precision);
        break;
      case 'd': {
        long long v = signed_argument(kind, args);
        unsigned long long magnitude =
            v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
        format_number(out, magnitude, v < 0, 10, width, zero_pad);
        break;
      }
      case 'u':
        format_number(out, unsigned_argument(kind, args), false, 10, width, zero_pad);
        break;
      case 'x':
        format_number(out, unsigned_argument(kind, args), false, 16, width, zero_pad);
        break;
      case 'p':
        out.put('0');
        out.put('x');
        format_number(out, reinterpret_cast<uintptr_t>(va_arg(args, void *)), false, 16, 0, false);
        break;
      default:
        va_end(args);
        nev_fatal("unsupported conversion in nev_bounded_format", __FILE__, __LINE__);
    }
  }
  va_end(args);
  // The NUL follows the text, or fills the last byte when truncated; size 0 leaves buf untouched.
  if (size > 0) buf[out.n < size ? out.n : size - 1] = '\0';
  return static_cast<int>(out.n);
}

int nev_bounded_format(char *buf, size_t size, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int len = nev_bounded_format_va(buf, size, format, args);
  va_end(args);
  return len;
}

// Reads each 4-byte group as a little-endian word and stores it in host order, so a little-endian
// host sees no change and a big-endian one gets each group reversed; bytes must hold 4 * words
// bytes.
void nev_md5_byte_order(unsigned char *bytes, size_t words) {
  for (size_t i = 0; i < words; i++, bytes += 4) {
    uint32_t word = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                    static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    memcpy(bytes, &word, 4);
  }
}
