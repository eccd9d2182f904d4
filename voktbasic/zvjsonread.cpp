// The one JSON reader of the process: RFC 8259 exactly (no comments, no
// trailing commas, no single quotes, no leading zeros or bare points, no
// NaN or Infinity, no raw control characters in strings, well-formed UTF-8,
// nothing but white space after the value). It checks a text in one pass
// over its bytes and hands each value's byte span to a sink; the checks
// build nothing, the tree builder makes json-c values from the spans. Open
// containers are kept on an explicit stack, so a deep text never deepens the
// thread's own stack. The reader is in zvjsonreader.cpp; here the trees and
// the entry points.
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

namespace {

constexpr const char* kHoldsNul = "holds a NUL character in a text";
constexpr const char* kHoldsHugeNumber = "holds a number past the range of a double";
constexpr const char* kHoldsNulName = "holds a NUL character in a member name";

}  // namespace

const char* zvJsonUnheldValue(json_object* value, int kinds) {
  // Trees of this reader are at most VOKT_JSON_MAX_DEPTH deep: the recursion is bounded.
  switch (json_object_get_type(value)) {
    case json_type_string:
      return (kinds & VOKT_UNHELD_NUL_TEXT) &&
                     std::memchr(json_object_get_string(value), 0, size_t(json_object_get_string_len(value))) != nullptr
                 ? kHoldsNul
                 : nullptr;
    case json_type_double:
      return (kinds & VOKT_UNHELD_HUGE_NUMBER) && !std::isfinite(json_object_get_double(value)) ? kHoldsHugeNumber
                                                                                               : nullptr;
    case json_type_array:
      for (size_t i = 0, n = json_object_array_length(value); i < n; ++i)
        if (const char* why = zvJsonUnheldValue(json_object_array_get_idx(value, i), kinds)) return why;
      return nullptr;
    case json_type_object: {
      json_object_object_foreach(value, name, member) {
        if ((kinds & VOKT_UNHELD_NUL_NAME) && std::strstr(name, "\\u0000") != nullptr) return kHoldsNulName;
        if (const char* why = zvJsonUnheldValue(member, kinds)) return why;
      }
      return nullptr;
    }
    default:
      return nullptr;
  }
}
