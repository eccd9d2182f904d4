// The strict reader itself and the texts of the spans it checked: no json-c
// here, so the engine, which links nothing of the runtime, checks a JSON
// field's text with this same reader (see zvjsonread.cpp for the rules).
#include <cstring>
#include <string>
#include <string_view>

#include "vokt_utf8.h"
#include "zvjsonread.h"

namespace vokt_json {

namespace {

// Only the four bytes RFC 8259 allows as white space count as blanks, so a form feed or vertical
// tab outside a string is a syntax error.
bool isBlank(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Returns -1 for any byte that is not a hex digit, so callers test for a negative value before
// `codeUnitAt` relies on the digits.
int hexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the four hex digits at p (known to be there).
uint32_t codeUnitAt(const char* p) {
  uint32_t unit = 0;
  // Each digit shifts the unit four bits left, e.g. "00e9" gives 0, 0, 0xE, 0x9 and so 0x00E9.
  for (int k = 0; k < 4; ++k) unit = unit << 4 | uint32_t(hexValue(uint8_t(p[k])));
  return unit;
}

}  // namespace

// ---- the reader ----

Reader::Reader(const char* text, size_t length, const ReadBounds& bounds)
    : begin_(reinterpret_cast<const uint8_t*>(text)), p_(begin_), end_(begin_ + length), bounds_(bounds) {}

VOKTJsonParseStatus Reader::read(Sink& sink) {
  // Only the status is reset here; `shape_` and the `open_` stack keep what a previous read left,
  // so one `Reader` serves one text.
  status_ = VOKTJsonParseStatus{VOKT_JSON_PARSED, 0};
  // A null text is refused as syntax at offset 0. A non-null empty text fails the same way once
  // `value` finds no byte.
  if (!begin_) {
    fail(VOKT_JSON_SYNTAX);
    return status_;
  }
  // `values` succeeds only with every container closed. If `skipBlanks` still finds a byte, as in
  // "1 2", the text fails at that byte (offset 2).
  if (values(sink) && skipBlanks()) fail(VOKT_JSON_SYNTAX);  // more than white space after the value
  return status_;
}

bool Reader::fail(VOKTJsonParseError error) {
  // Only the first error is kept, at the current read position. Returning false lets callers write
  // `return fail(...)`.
  if (status_.error == VOKT_JSON_PARSED) status_ = VOKTJsonParseStatus{error, size_t(p_ - begin_)};
  return false;
}

bool Reader::skipBlanks() {
  while (p_ < end_ && isBlank(*p_)) ++p_;
  // False means the text has ended, which callers read as "no value, comma or closer here".
  return p_ < end_;
}

// Too many values is a fault of the text as a whole: it is reported at 0.
bool Reader::counted() {
  // Every value is counted before the bound is compared, containers included. With `maxValues` 3,
  // "[1,2]" counts 3 and passes, while "[1,2,3]" fails on its fourth value.
  if (++shape_.values <= bounds_.maxValues) return true;
  if (status_.error == VOKT_JSON_PARSED) status_ = VOKTJsonParseStatus{VOKT_JSON_TOO_LARGE, 0};
  return false;
}

// Drives the whole text without recursion: `value` pushes an opened container onto `open_` and
// returns, so nesting grows that vector, not the call stack.
bool Reader::values(Sink& sink) {
  for (;;) {
    const size_t depth = open_.size();
    if (!value(sink)) return false;
    if (open_.size() > depth) continue;  // a container opened: its first member or element comes next
    // After a value: the next member or element, or the end of containers.
    for (;;) {
      if (open_.empty()) return true;
      // The text ended inside an open container, as in "[1", and is reported as syntax.
      if (!skipBlanks()) return fail(VOKT_JSON_SYNTAX);
      const Open top = open_.back();
      if (*p_ == ',') {
        ++p_;
        // In an object, the next member's name and colon are read here, so `value` at the loop top
        // reads only its value. A trailing comma, as in "[1,]", reaches `number` at the ']' and
        // fails there.
        if (top.object && !memberName(sink)) return false;
        break;
      }
      if (*p_ != (top.object ? '}' : ']')) return fail(VOKT_JSON_SYNTAX);
      ++p_;
      open_.pop_back();
      // The span runs from the opening bracket to past the closing one, e.g. [0, 3) for "[1]".
      if (!sink.close(top.begin, offset())) return fail(VOKT_JSON_TOO_LARGE);
    }
  }
}

bool Reader::value(Sink& sink) {
  if (!skipBlanks()) return fail(VOKT_JSON_SYNTAX);
  const size_t start = offset();
  switch (*p_) {
    case '{':
    case '[': {
      const bool object = *p_ == '{';
      // Depth is checked before counting. With `maxDepth` 32, the 33rd nested opener fails as too
      // deep, at its own offset.
      if (open_.size() >= size_t(bounds_.maxDepth)) return fail(VOKT_JSON_TOO_DEEP);
      if (!counted()) return false;
      ++p_;
      open_.push_back(Open{start, object});
      if (open_.size() > size_t(shape_.depth)) shape_.depth = int(open_.size());
      if (!sink.open(object)) return fail(VOKT_JSON_TOO_LARGE);
      if (!skipBlanks()) return fail(VOKT_JSON_SYNTAX);
      // An empty container closes at once: "{}" hands the sink the span [0, 2).
      if (*p_ == (object ? '}' : ']')) {
        ++p_;
        open_.pop_back();
        if (!sink.close(start, offset())) return fail(VOKT_JSON_TOO_LARGE);
        return true;
      }
      // For an array, the first element is read by `values` on its next turn. An object must first
      // have a member name.
      return !object || memberName(sink);
    }
    case '"':
      if (!counted() || !string()) return false;
      // The `||` turns a refusal by the sink into a too-large error while still returning false.
      return sink.scalar(Scalar::String, start, offset()) || fail(VOKT_JSON_TOO_LARGE);
    case 't':
      return literal("true", Scalar::True, sink);
    case 'f':
      return literal("false", Scalar::False, sink);
    case 'n':
      return literal("null", Scalar::Null, sink);
    default:
      // Any other byte goes to `number`, which refuses anything but '-' or a digit. So a '}' where
      // a value belongs is a syntax error.
      if (!counted() || !number()) return false;
      return sink.scalar(Scalar::Number, start, offset()) || fail(VOKT_JSON_TOO_LARGE);
  }
}

// Reads a name and its colon but not the value. Names are not counted among the values.
bool Reader::memberName(Sink& sink) {
  if (!skipBlanks() || *p_ != '"') return fail(VOKT_JSON_SYNTAX);
  const size_t start = offset();
  if (!string()) return false;
  if (!sink.key(start, offset())) return fail(VOKT_JSON_TOO_LARGE);
  if (!skipBlanks() || *p_ != ':') return fail(VOKT_JSON_SYNTAX);
  ++p_;
  return true;
}

bool Reader::literal(const char* word, Scalar kind, Sink& sink) {
  const size_t n = std::strlen(word), start = offset();
  // The whole word must be present. Bytes after it, as in "trueX", are refused by the caller as
  // neither a comma, a closer nor the end.
  if (size_t(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return fail(VOKT_JSON_SYNTAX);
  if (!counted()) return false;
  p_ += n;
  return sink.scalar(kind, start, offset()) || fail(VOKT_JSON_TOO_LARGE);
}

bool Reader::digits() {
  const uint8_t* start = p_;
  while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  return p_ > start;
}

// -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool Reader::number() {
  if (*p_ == '-') ++p_;
  if (p_ >= end_ || *p_ < '0' || *p_ > '9') return fail(VOKT_JSON_SYNTAX);
  // A leading zero takes no more digits, so in "01" the '1' is left over and refused by the
  // caller.
  if (*p_ == '0')
    ++p_;
  else
    digits();
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    // "1." fails here, as do "1e" and "1e+" below, since each part needs at least one digit.
    if (!digits()) return fail(VOKT_JSON_SYNTAX);
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (!digits()) return fail(VOKT_JSON_SYNTAX);
  }
  return true;
}

// From the opening quote to past the closing one.
bool Reader::string() {
  ++p_;
  for (;;) {
    while (p_ < end_ && *p_ >= 0x20 && *p_ < 0x80 && *p_ != '"' && *p_ != '\\') ++p_;
    // Reached at the end of the text or on a raw control byte below 0x20; both leave the string
    // unterminated or invalid.
    if (p_ >= end_ || *p_ < 0x20) return fail(VOKT_JSON_SYNTAX);
    if (*p_ == '"') {
      ++p_;
      return true;
    }
    if (*p_ >= 0x80) {
      const size_t n = vokt_utf8::multiByteLength(p_, end_);
      // A multi-byte length of 0 is refused, so only sequences `multiByteLength` measures pass.
      if (n == 0) return fail(VOKT_JSON_SYNTAX);
      p_ += n;
      continue;
    }
    ++p_;  // the backslash
    if (p_ >= end_) return fail(VOKT_JSON_SYNTAX);
    // `strchr` also matches the terminating zero of its set, hence the separate test against a
    // zero byte.
    if (std::strchr("\"\\/bfnrt", *p_) && *p_ != 0) {
      ++p_;
      continue;
    }
    if (*p_ != 'u' || !unicodeEscape()) return fail(VOKT_JSON_SYNTAX);
  }
}

// At the 'u' of "\u": one code point, a surrogate pair written as two escapes.
bool Reader::unicodeEscape() {
  auto unit = [&](int32_t* out) {
    // A unit needs five bytes: the 'u' and four hex digits.
    if (end_ - p_ < 5) return false;
    for (int k = 1; k <= 4; ++k)
      if (hexValue(p_[k]) < 0) return false;
    *out = int32_t(codeUnitAt(reinterpret_cast<const char*>(p_ + 1)));
    p_ += 5;
    return true;
  };
  int32_t high = 0;
  // A low surrogate standing alone is refused; a code unit outside the surrogate range is taken as
  // it is.
  if (!unit(&high) || (high >= 0xDC00 && high <= 0xDFFF)) return false;
  if (high < 0xD800 || high > 0xDBFF) return true;
  int32_t low = 0;
  if (end_ - p_ < 1 || *p_ != '\\') return false;
  ++p_;
  return *p_ == 'u' && unit(&low) && low >= 0xDC00 && low <= 0xDFFF;
}

// ---- texts of checked spans ----

std::string refusal(VOKTJsonParseError error, const ReadBounds& bounds) {
  switch (error) {
    case VOKT_JSON_TOO_DEEP:
      return "is nested deeper than " + std::to_string(bounds.maxDepth) + " levels";
    case VOKT_JSON_TOO_LARGE:
      return "holds more than " + std::to_string(bounds.maxValues) + " values";
    default:
      return "is not JSON";
  }
}

std::string unescape(std::string_view quoted) {
  std::string out;
  out.reserve(quoted.size());
  // The span was already checked by the reader: quotes included, escapes complete. So nothing here
  // checks bounds or hex digits.
  const char* p = quoted.data() + 1;
  const char* end = quoted.data() + quoted.size() - 1;
  while (p < end) {
    const char* run = p;
    while (p < end && *p != '\\') ++p;
    out.append(run, size_t(p - run));
    if (p >= end) break;
    const char c = p[1];
    p += 2;
    switch (c) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        uint32_t code = codeUnitAt(p);
        p += 4;
        if (code >= 0xD800 && code <= 0xDBFF) {
          code = 0x10000 + ((code - 0xD800) << 10) + (codeUnitAt(p + 2) - 0xDC00);
          p += 6;
        }
        vokt_utf8::append(code, out);
        break;
      }
      default: out.push_back(c); break;  // '"', '\\' and '/'
    }
  }
  return out;
}

void appendCompact(std::string_view json, std::string& out) {
  bool inString = false;
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (inString) {
      out.push_back(c);
      // The byte after a backslash is copied with it, so an escaped quote never ends the string.
      if (c == '\\') out.push_back(json[++i]);
      else if (c == '"') inString = false;
    } else if (!isBlank(uint8_t(c))) {
      out.push_back(c);
      // Blanks are dropped only outside strings; inside them every byte is kept as sent.
      inString = c == '"';
    }
  }
}

}  // namespace vokt_json
