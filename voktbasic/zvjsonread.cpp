// The one JSON reader of the process: RFC 8259 exactly (no comments, no
// trailing commas, no single quotes, no leading zeros or bare points, no
// NaN or Infinity, no raw control characters in strings, well-formed UTF-8,
// nothing but white space after the value). It checks a text in one pass
// over its bytes and hands each value's byte span to a sink; the checks
// build nothing, the tree builder makes json-c values from the spans. Open
// containers are kept on an explicit stack, so a deep text never deepens the
// thread's own stack.
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "VOKTBasic.h"
#include "vokt_utf8.h"
#include "zvjsonread.h"

namespace vokt_json {

namespace {

bool isBlank(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the four hex digits at p (known to be there).
uint32_t codeUnitAt(const char* p) {
  uint32_t unit = 0;
  for (int k = 0; k < 4; ++k) unit = unit << 4 | uint32_t(hexValue(uint8_t(p[k])));
  return unit;
}

}  // namespace

// ---- the reader ----

Reader::Reader(const char* text, size_t length, const ReadBounds& bounds)
    : begin_(reinterpret_cast<const uint8_t*>(text)), p_(begin_), end_(begin_ + length), bounds_(bounds) {}

VOKTJsonParseStatus Reader::read(Sink& sink) {
  status_ = VOKTJsonParseStatus{VOKT_JSON_PARSED, 0};
  if (!begin_) {
    fail(VOKT_JSON_SYNTAX);
    return status_;
  }
  if (values(sink) && skipBlanks()) fail(VOKT_JSON_SYNTAX);  // more than white space after the value
  return status_;
}

bool Reader::fail(VOKTJsonParseError error) {
  if (status_.error == VOKT_JSON_PARSED) status_ = VOKTJsonParseStatus{error, size_t(p_ - begin_)};
  return false;
}

bool Reader::skipBlanks() {
  while (p_ < end_ && isBlank(*p_)) ++p_;
  return p_ < end_;
}

// Too many values is a fault of the text as a whole: it is reported at 0.
bool Reader::counted() {
  if (++shape_.values <= bounds_.maxValues) return true;
  if (status_.error == VOKT_JSON_PARSED) status_ = VOKTJsonParseStatus{VOKT_JSON_TOO_LARGE, 0};
  return false;
}

bool Reader::values(Sink& sink) {
  for (;;) {
    const size_t depth = open_.size();
    if (!value(sink)) return false;
    if (open_.size() > depth) continue;  // a container opened: its first member or element comes next
    // After a value: the next member or element, or the end of containers.
    for (;;) {
      if (open_.empty()) return true;
      if (!skipBlanks()) return fail(VOKT_JSON_SYNTAX);
      const Open top = open_.back();
      if (*p_ == ',') {
        ++p_;
        if (top.object && !memberName(sink)) return false;
        break;
      }
      if (*p_ != (top.object ? '}' : ']')) return fail(VOKT_JSON_SYNTAX);
      ++p_;
      open_.pop_back();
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
      if (open_.size() >= size_t(bounds_.maxDepth)) return fail(VOKT_JSON_TOO_DEEP);
      if (!counted()) return false;
      ++p_;
      open_.push_back(Open{start, object});
      if (open_.size() > size_t(shape_.depth)) shape_.depth = int(open_.size());
      if (!sink.open(object)) return fail(VOKT_JSON_TOO_LARGE);
      if (!skipBlanks()) return fail(VOKT_JSON_SYNTAX);
      if (*p_ == (object ? '}' : ']')) {
        ++p_;
        open_.pop_back();
        if (!sink.close(start, offset())) return fail(VOKT_JSON_TOO_LARGE);
        return true;
      }
      return !object || memberName(sink);
    }
    case '"':
      if (!counted() || !string()) return false;
      return sink.scalar(Scalar::String, start, offset()) || fail(VOKT_JSON_TOO_LARGE);
    case 't':
      return literal("true", Scalar::True, sink);
    case 'f':
      return literal("false", Scalar::False, sink);
    case 'n':
      return literal("null", Scalar::Null, sink);
    default:
      if (!counted() || !number()) return false;
      return sink.scalar(Scalar::Number, start, offset()) || fail(VOKT_JSON_TOO_LARGE);
  }
}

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
  if (*p_ == '0')
    ++p_;
  else
    digits();
  if (p_ < end_ && *p_ == '.') {
    ++p_;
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
    if (p_ >= end_ || *p_ < 0x20) return fail(VOKT_JSON_SYNTAX);
    if (*p_ == '"') {
      ++p_;
      return true;
    }
    if (*p_ >= 0x80) {
      const size_t n = vokt_utf8::multiByteLength(p_, end_);
      if (n == 0) return fail(VOKT_JSON_SYNTAX);
      p_ += n;
      continue;
    }
    ++p_;  // the backslash
    if (p_ >= end_) return fail(VOKT_JSON_SYNTAX);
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
    if (end_ - p_ < 5) return false;
    for (int k = 1; k <= 4; ++k)
      if (hexValue(p_[k]) < 0) return false;
    *out = int32_t(codeUnitAt(reinterpret_cast<const char*>(p_ + 1)));
    p_ += 5;
    return true;
  };
  int32_t high = 0;
  if (!unit(&high) || (high >= 0xDC00 && high <= 0xDFFF)) return false;
  if (high < 0xD800 || high > 0xDBFF) return true;
  int32_t low = 0;
  if (end_ - p_ < 1 || *p_ != '\\') return false;
  ++p_;
  return *p_ == 'u' && unit(&low) && low >= 0xDC00 && low <= 0xDFFF;
}

// ---- texts of checked spans ----

std::string unescape(std::string_view quoted) {
  std::string out;
  out.reserve(quoted.size());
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
      if (c == '\\') out.push_back(json[++i]);
      else if (c == '"') inString = false;
    } else if (!isBlank(uint8_t(c))) {
      out.push_back(c);
      inString = c == '"';
    }
  }
}

// ---- building json-c trees ----

namespace {

// A number of the JSON grammar as the nearest double (in the "C" locale:
// '.' whatever the process's); past the double range an infinity, as the C
// library reads it.
double toDouble(std::string_view lexeme) {
  double result = 0;
  auto [last, ec] = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), result);
  (void)last;
  if (ec == std::errc()) return result;
  static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(0));
  const std::string text(lexeme);
  return strtod_l(text.c_str(), nullptr, c);
}

// An integer that fits 64 signed bits as one; any other number as a double
// that writes itself as it was written, so no digit is lost on the way
// through and a caller wanting an integer sees one out of range.
json_object* numberValue(std::string_view lexeme) {
  if (lexeme.find_first_of(".eE") == std::string_view::npos) {
    int64_t whole = 0;
    auto [last, ec] = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), whole);
    if (ec == std::errc() && last == lexeme.data() + lexeme.size()) return json_object_new_int64(whole);
  }
  const std::string text(lexeme);
  return json_object_new_double_s(toDouble(lexeme), text.c_str());
}

// A member name for json-c, whose names end at a zero byte: a name holding
// one keeps it as the escape "\u0000", so that it never reads as a shorter
// name the application knows.
std::string memberNameOf(std::string_view quoted) {
  std::string name = unescape(quoted);
  if (name.find('\0') == std::string::npos) return name;
  std::string kept;
  for (char c : name) {
    if (c == '\0') kept += "\\u0000";
    else kept.push_back(c);
  }
  return kept;
}

// The text a value was sent as, for its serializer.
struct SentSpan {
  std::shared_ptr<const std::string> text;
  size_t begin, end;
};

int writeSent(json_object* value, printbuf* out, int, int) {
  const auto* span = static_cast<const SentSpan*>(json_object_get_userdata(value));
  std::string compact;
  appendCompact(std::string_view(*span->text).substr(span->begin, span->end - span->begin), compact);
  return printbuf_memappend(out, compact.data(), int(compact.size()));
}

void deleteSent(json_object*, void* userdata) { delete static_cast<SentSpan*>(userdata); }

}  // namespace

TreeBuilder::TreeBuilder(const char* text, size_t length, std::shared_ptr<const std::string> sent)
    : text_(text), length_(length), sent_(std::move(sent)) {}

TreeBuilder::~TreeBuilder() {
  for (json_object* container : open_) json_object_put(container);  // the stack's references of a cut reading
  json_object_put(root_);
}

json_object* TreeBuilder::take() {
  json_object* root = root_;
  root_ = nullptr;
  return root;
}

bool TreeBuilder::place(json_object* value) {
  if (!value) return false;
  if (open_.empty()) {
    root_ = value;
    return true;
  }
  json_object* parent = open_.back();
  if (json_object_is_type(parent, json_type_array) && json_object_array_add(parent, value) == 0) return true;
  if (json_object_is_type(parent, json_type_array)) {
    json_object_put(value);
    return false;
  }
  // The last member of a repeated name counts, as json-c has always read it.
  if (json_object_object_add(parent, key_.c_str(), value) == 0) return true;
  json_object_put(value);
  return false;
}

void TreeBuilder::keepSent(json_object* value, size_t begin, size_t end) {
  if (sent_ && value) json_object_set_serializer(value, writeSent, new SentSpan{sent_, begin, end}, deleteSent);
}

bool TreeBuilder::open(bool object) {
  json_object* container = object ? json_object_new_object() : json_object_new_array();
  if (!container) return false;
  json_object_get(container);  // the stack's own reference, until it closes
  if (!place(container)) {
    json_object_put(container);
    return false;
  }
  open_.push_back(container);
  return true;
}

bool TreeBuilder::close(size_t begin, size_t end) {
  json_object* container = open_.back();
  open_.pop_back();
  keepSent(container, begin, end);
  json_object_put(container);
  return true;
}

bool TreeBuilder::key(size_t begin, size_t end) {
  key_ = memberNameOf(std::string_view(text_ + begin, end - begin));
  return true;
}

bool TreeBuilder::scalar(Scalar kind, size_t begin, size_t end) {
  if (kind == Scalar::Null) return placeNull();
  const std::string_view span(text_ + begin, end - begin);
  json_object* value = nullptr;
  if (kind == Scalar::String) {
    const std::string text = unescape(span);
    value = json_object_new_string_len(text.data(), int(text.size()));
  } else if (kind == Scalar::Number) {
    value = numberValue(span);
  } else {
    value = json_object_new_boolean(kind == Scalar::True);
  }
  keepSent(value, begin, end);
  return place(value);
}

// JSON null is json-c's null pointer, in an array or object as at the top.
bool TreeBuilder::placeNull() {
  if (open_.empty()) return true;
  json_object* parent = open_.back();
  if (json_object_is_type(parent, json_type_array)) return json_object_array_add(parent, nullptr) == 0;
  return json_object_object_add(parent, key_.c_str(), nullptr) == 0;
}

}  // namespace vokt_json

// ---- the entry points ----

namespace {

int writeText(json_object* value, printbuf* out, int, int) {
  return printbuf_memappend(out, json_object_get_string(value), json_object_get_string_len(value));
}

}  // namespace

VOKTJsonParseStatus zvJsonCheck(const char* text, size_t length, VOKTJsonShape* shape, int maxDepth,
                                size_t maxValues) {
  vokt_json::Reader reader(text, length, vokt_json::ReadBounds{maxDepth, maxValues});
  vokt_json::NoSink none;
  const VOKTJsonParseStatus status = reader.read(none);
  if (shape) *shape = reader.shape();
  return status;
}

json_object* zvJsonAllocJsonText(const char* text, size_t length) {
  if (zvJsonCheck(text, length, nullptr, VOKT_JSON_MAX_STORED_DEPTH, SIZE_MAX).error != VOKT_JSON_PARSED)
    return nullptr;
  std::string compact;
  vokt_json::appendCompact(std::string_view(text, length), compact);
  json_object* value = json_object_new_string_len(compact.data(), int(compact.size()));
  if (value) json_object_set_serializer(value, writeText, nullptr, nullptr);
  return value;
}
