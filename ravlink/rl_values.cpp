// Values: field kinds and the conversions between client values and stored
// values.
#include "rl_core.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "vokt_utf8.h"
#include "zvjsonread.h"


using namespace ravlink_detail;

namespace ravlink_detail {

// ---- field kinds ----------------------------------------------------------

Sem semOf(const FieldDef& f) {
  switch (rlTypeClass(f.type, f.binaryFlag)) {
    case RL_CLASS_BIT:
      return Sem::Bit;
    case RL_CLASS_INTEGER:
      return Sem::Int;
    case RL_CLASS_DECIMAL:
      return Sem::Real;
    case RL_CLASS_FLOAT:
      // The alternative double code is kept as text, as it always was here.
      return f.type == RL_TYPE_DOUBLE_ALT ? Sem::Text : Sem::Real;
    case RL_CLASS_DATE:
      return Sem::Date;
    case RL_CLASS_TIME:
      return Sem::Time;
    case RL_CLASS_TIMESTAMP:
      return Sem::Timestamp;
    case RL_CLASS_BINARY:
      return Sem::Binary;
    default:
      return Sem::Text;  // character types, JSON and codes we do not know
  }
}

bool storesText(const FieldDef& f) { return semOf(f) == Sem::Text; }

ZVDateTime parseDateTimeText(int type, const char* text, int dateType, int timeType) {
  if (dateType < 0 || dateType > 6 || timeType < 0 || (timeType > 5 && timeType != 10 && timeType != 11))
    fail(RL_BAD_ARGUMENT, "Unknown date or time type");
  FieldDef f;
  f.name = "value";
  f.type = type;
  Value v = fromString(f, text, dateType ? dateType : 1, timeType ? timeType : 3);
  if (v.isNull()) fail(RL_BAD_VALUE, "No date or time in the text");
  return toDateTime(f, v);
}

const char* declaredType(const FieldDef& f, bool identity) {
  if (identity) return "INTEGER";
  if (const char* scalar = rlScalarTypeName(f.type)) return scalar;
  switch (f.type) {
    case RL_TYPE_MONEY4:
    case RL_TYPE_NUMBER:
      return "NUMERIC";
    case RL_TYPE_MONEY:
      return "MONEY";
    case RL_TYPE_CHAR:
    case RL_TYPE_CHAR1:
    case RL_TYPE_CHAR4:
      return "CHAR";
    case RL_TYPE_VARCHAR_FIXED:
    case RL_TYPE_VARCHAR1:
      return "VARCHAR";
    case RL_TYPE_JSON:
      return "TEXT";
    default:
      break;
  }
  // Binary-family and unknown codes: BLOB affinity keeps every value as given.
  return semOf(f) == Sem::Text ? "TEXT" : "BLOB";
}

bool isUnsigned(const FieldDef& f) {
  return f.type == RL_TYPE_UTINYINT || f.type == RL_TYPE_USMALLINT || f.type == RL_TYPE_UINTEGER ||
         f.type == RL_TYPE_UBIGINT;
}

// Integer ranges. A signed field holds its width's signed range: every reader
// of the SQL client reads a TINYINT, SMALLINT or INTEGER as a signed number of
// that width, so a value past it could never be read back as written. An
// unsigned field of 1, 2 or 4 bytes holds its unsigned range only: every
// setter reaches all of it as a non-negative number, and a negative one (a
// writer with a stale view of a field made unsigned) would read back as
// another number. The 8-byte width takes a negative as its bit pattern: its
// values past the signed range arrive as negatives.
IntRange intRangeOf(const FieldDef& f) {
  switch (f.type) {
    case RL_TYPE_BIT:
      return {0, 1};
    case RL_TYPE_TINYINT:
      return {INT8_MIN, INT8_MAX};
    case RL_TYPE_UTINYINT:
      return {0, UINT8_MAX};
    case RL_TYPE_SMALLINT:
      return {INT16_MIN, INT16_MAX};
    case RL_TYPE_USMALLINT:
      return {0, UINT16_MAX};
    case RL_TYPE_INTEGER:
      return {INT32_MIN, INT32_MAX};
    case RL_TYPE_UINTEGER:
      return {0, UINT32_MAX};
    default:
      return {INT64_MIN, INT64_MAX};
  }
}

void checkIntRange(const FieldDef& f, int64_t v) {
  IntRange range = intRangeOf(f);
  if (v < range.low || v > range.high)
    fail(RL_BAD_VALUE, "Value " + std::to_string(v) + " is out of range for " + (isUnsigned(f) ? "unsigned " : "") +
                           "field [" + f.name + "]");
}

int lengthPrefix(int type) { return rlLengthPrefix(type); }

size_t contentLimit(const FieldDef& f) {
  Sem sem = semOf(f);
  if ((sem != Sem::Text && sem != Sem::Binary) || holdsJson(f)) return 0;
  int prefix = lengthPrefix(f.type);
  if (f.length > prefix) return size_t(f.length - prefix);
  // No declared length: what the prefix can count (a long type's four
  // bytes count more than a value can hold).
  if (prefix == 1) return 255;
  if (prefix == 2) return 65535;
  return 0;
}

void checkLength(const FieldDef& f, size_t size) {
  size_t limit = contentLimit(f);
  if (limit > 0 && size > limit)
    fail(RL_VALUE_TOO_LONG, "Value of " + std::to_string(size) + " bytes is longer than field [" + f.name + "] (" +
                                std::to_string(limit) + ")");
}

// Whether text is one JSON document as every entry point reads one (the
// runtime's strict reader, nested as deep as a request body may be): what
// one path stores, every other path reads back as the same JSON value.
// A text refused names itself by a short excerpt and says what the reader
// found: JSON nested too deep is JSON, only more than a field takes.
static void checkJsonText(const FieldDef& f, std::string_view text) {
  const std::string named = "Text [" + vokt_utf8::excerpt(text) + "] ";
  if (text.size() > size_t(INT32_MAX)) fail(RL_BAD_VALUE, named + "is longer than field [" + f.name + "] takes");
  const vokt_json::ReadBounds bounds{VOKT_JSON_MAX_DEPTH, SIZE_MAX};
  vokt_json::Reader reader(text.data(), text.size(), bounds);
  vokt_json::NoSink checksOnly;
  const VOKTJsonParseError error = reader.read(checksOnly).error;
  if (error == VOKT_JSON_PARSED) return;
  fail(RL_BAD_VALUE, named + vokt_json::refusal(error, bounds) +
                         (error == VOKT_JSON_SYNTAX ? "; field [" + f.name + "] holds JSON only"
                                                    : ", more than field [" + f.name + "] takes"));
}

static bool parseInt(const std::string& t, int64_t* out) {
  std::string s = trim(t);
  if (s.empty()) return false;
  const char* b = s.c_str();
  if (*b == '+') ++b;
  auto [p, ec] = std::from_chars(b, s.c_str() + s.size(), *out);
  return ec == std::errc() && p == s.c_str() + s.size();
}

static bool parseUnsigned(const std::string& t, uint64_t* out) {
  std::string s = trim(t);
  const char* b = s.c_str() + (s.rfind('+', 0) == 0 ? 1 : 0);
  auto [p, ec] = std::from_chars(b, s.c_str() + s.size(), *out);
  return !s.empty() && ec == std::errc() && p == s.c_str() + s.size();
}

static bool parseReal(const std::string& t, double* out) {
  std::string s = trim(t);
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  *out = strtod(s.c_str(), &end);
  return end == s.c_str() + s.size() && errno == 0 && std::isfinite(*out);
}

// A bit keeps 1 or 0: any other number (2, -1, 0.5) is refused, never kept
// as 1 where its writer meant something else. (A truth value's setter hands
// its 1 or 0.)
static Value bitOf(const FieldDef& f, double v) {
  if (v != 0 && v != 1) fail(RL_BAD_VALUE, "Field [" + f.name + "] is a bit: it takes 1 or 0, true or false");
  return Value::integer(v == 1);
}

Value fromSigned(const FieldDef& f, int64_t v) {
  switch (semOf(f)) {
    case Sem::Bit:
      return bitOf(f, double(v));
    case Sem::Int:
      checkIntRange(f, v);
      return Value::integer(v);
    case Sem::Real:
      if (isDecimal(f)) return decimalFromText(f, std::to_string(v));
      return Value::real(double(v));
    case Sem::Text: {
      std::string s = std::to_string(v);
      checkLength(f, s.size());
      return Value::text(s);
    }
    default:
      fail(RL_BAD_VALUE, "Field [" + f.name + "] does not take a number");
  }
}

Value fromFloat(const FieldDef& f, double v) {
  if (!std::isfinite(v)) fail(RL_BAD_VALUE, "Field [" + f.name + "] does not take an infinite number");
  switch (semOf(f)) {
    case Sem::Bit:
      return bitOf(f, v);
    case Sem::Int: {
      if (v < -9.2e18 || v > 9.2e18) fail(RL_BAD_VALUE, "Value is out of range for field [" + f.name + "]");
      int64_t i = int64_t(std::llround(v));
      checkIntRange(f, i);
      return Value::integer(i);
    }
    case Sem::Real:
      if (isDecimal(f)) {
        char buf[64];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);  // the shortest text of v: no noise digits
        return decimalFromText(f, std::string_view(buf, size_t(end - buf)));
      }
      return Value::real(v);
    case Sem::Text: {
      char buf[64];
      auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
      std::string s(buf, p);
      checkLength(f, s.size());
      return Value::text(s);
    }
    default:
      fail(RL_BAD_VALUE, "Field [" + f.name + "] does not take a number");
  }
}

static std::string nulInTextRefusal(const FieldDef& f) {
  return "Text for field [" + f.name + "] holds a NUL byte; only binary fields keep one";
}

Value fromBytes(const FieldDef& f, const void* data, size_t size) {
  if (holdsJson(f)) return fromText(f, std::string_view(static_cast<const char*>(data), data ? size : 0), 1, 3);
  std::string bytes(static_cast<const char*>(data), data ? size : 0);
  Sem sem = semOf(f);
  if (sem == Sem::Binary) {
    checkLength(f, bytes.size());
    return Value::blob(std::move(bytes));
  }
  if (sem == Sem::Text) {
    // Bytes become the field's text: a NUL is refused as in any text (SQL's
    // text functions and the readers would stop at it, JSON would not).
    if (textHasNul(bytes)) fail(RL_BAD_VALUE, nulInTextRefusal(f));
    checkLength(f, bytes.size());
    return Value::text(std::move(bytes));
  }
  fail(RL_BAD_VALUE, "Field [" + f.name + "] does not take binary data");
}

// A time as its field stores it. The time type of tables made elsewhere
// keeps whole seconds (its readers show none): a fraction stored there would
// read back one way in one application and another way in the next.
static Value timeValue(const FieldDef& f, int32_t ms) {
  if (f.type == RL_TYPE_TIME4 && ms % 1000 != 0)
    fail(RL_BAD_VALUE, "Time " + isoTime(ms) + " has a fraction of a second; field [" + f.name +
                           "] keeps whole seconds only");
  return Value::text(isoTime(ms));
}

Value fromDateTime(const FieldDef& f, const ZVDateTime& v) {
  switch (semOf(f)) {
    case Sem::Date:
      return Value::text(isoDate(v.GetDate()));
    case Sem::Time:
      return timeValue(f, v.GetMilliseconds());
    case Sem::Timestamp:
      return Value::text(isoDateTime(v));
    case Sem::Text: {
      std::string s = isoDateTime(v);
      checkLength(f, s.size());
      return Value::text(s);
    }
    default:
      fail(RL_BAD_VALUE, "Field [" + f.name + "] does not take a date and time");
  }
}

Value fromClock(const FieldDef& f, const ZVDateTime& now) {
  const bool wholeSeconds = semOf(f) == Sem::Time && f.type == RL_TYPE_TIME4;
  return fromDateTime(f, wholeSeconds ? ZVDateTime(now.GetDate(), now.GetMilliseconds() / 1000 * 1000) : now);
}

Value fromString(const FieldDef& f, const char* text, int dateType, int timeType) {
  if (!text && holdsJson(f)) return Value();  // no text at all is no value
  return fromText(f, text ? std::string_view(text) : std::string_view(), dateType, timeType);
}

Value fromText(const FieldDef& f, std::string_view text, int dateType, int timeType) {
  Sem sem = semOf(f);
  if (sem == Sem::Binary) return fromBytes(f, text.data(), text.size());
  if (textHasNul(text)) fail(RL_BAD_VALUE, nulInTextRefusal(f));
  std::string t(text);
  if (holdsJson(f)) {
    // A blank text is no JSON document: taken for NULL, a client's empty
    // value would be stored as no value and answered as success.
    checkJsonText(f, text);
    return Value::text(std::move(t));
  }
  if (sem == Sem::Text) return fromBytes(f, t.data(), t.size());
  if (trim(t).empty()) return Value();
  switch (sem) {
    case Sem::Bit: {
      std::string l = trim(t);
      for (auto& c : l) c = char(tolower(static_cast<unsigned char>(c)));
      if (l == "1" || l == "true") return Value::integer(1);
      if (l == "0" || l == "false") return Value::integer(0);
      break;
    }
    case Sem::Int: {
      int64_t v;
      if (parseInt(t, &v)) return fromSigned(f, v);
      uint64_t u;
      // Past the signed range an unsigned 64-bit field takes its bit
      // pattern, as the class interface's setters hand it.
      if (f.type == RL_TYPE_UBIGINT && parseUnsigned(t, &u)) return Value::integer(int64_t(u));
      break;
    }
    case Sem::Real: {
      if (isDecimal(f)) return decimalFromText(f, t);
      double v;
      if (parseReal(t, &v)) return Value::real(v);
      break;
    }
    case Sem::Date: {
      int32_t day;
      ZVDateTime iso;
      if (parseIso(trim(t), &iso) && iso.GetDate() != 0) {
        // A time of day other than midnight would be dropped: the date kept
        // is not the moment sent.
        if (iso.GetMilliseconds() != 0)
          fail(RL_BAD_VALUE, "Text [" + t.substr(0, 64) + "] has a time of day; field [" + f.name +
                                 "] keeps the date only");
        return Value::text(isoDate(iso.GetDate()));
      }
      if (parseDateText(t, dateType, &day)) return Value::text(isoDate(day));
      break;
    }
    case Sem::Time: {
      int32_t ms;
      if (parseTimeText(t, timeType, &ms)) return timeValue(f, ms);
      break;
    }
    case Sem::Timestamp: {
      std::string s = trim(t);
      ZVDateTime iso;
      if (parseIso(s, &iso) && iso.GetDate() != 0) return Value::text(isoDateTime(iso));
      size_t cut = s.find_first_of(" T");
      int32_t day, ms = 0;
      if (parseDateText(s.substr(0, cut), dateType, &day) &&
          (cut == std::string::npos || parseTimeText(s.substr(cut + 1), timeType, &ms)))
        return Value::text(isoDateTime(ZVDateTime(day, ms)));
      break;
    }
    default:
      break;
  }
  fail(RL_BAD_VALUE, "Text [" + t.substr(0, 64) + "] is not a valid value for field [" + f.name + "]");
}

std::string toString(const FieldDef& f, const Value& v, int dateType, int timeType) {
  if (isDecimal(f) && !v.isNull()) return decimalString(f, v);
  switch (v.kind) {
    case Value::Null:
      return "";
    case Value::Int:
      return std::to_string(v.i);
    case Value::Real: {
      char buf[64];
      if (f.scale > 0 && isDecimal(f)) {
        // Fixed notation of a large amount runs past any small buffer
        // (1e300 has 301 digits): sized first, never cut.
        int scale = f.scale > 30 ? 30 : f.scale;
        int length = snprintf(nullptr, 0, "%.*f", scale, v.d);
        if (length < 0) fail(RL_BAD_VALUE, "Field [" + f.name + "] holds a number that cannot be written");
        std::string text(size_t(length), '\0');
        snprintf(text.data(), text.size() + 1, "%.*f", scale, v.d);
        return text;
      }
      auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v.d);
      return std::string(buf, p);
    }
    case Value::Text: {
      Sem sem = semOf(f);
      if (sem == Sem::Date || sem == Sem::Time || sem == Sem::Timestamp) {
        ZVDateTime dt;
        if (!parseIso(v.s, &dt)) return v.s;
        if (sem == Sem::Date) return formatDate(dt.GetDate(), dateType);
        if (sem == Sem::Time) return formatTime(dt.GetMilliseconds(), timeType);
        return formatDate(dt.GetDate(), dateType) + " " + formatTime(dt.GetMilliseconds(), timeType);
      }
      return v.s;
    }
    case Value::Blob:
      return v.s;
  }
  return "";
}

// A double truncated to an integer, only where one holds it: the bare cast
// beyond 64 bits is undefined and gave an unrelated number.
static int64_t truncated(const FieldDef& f, double d) {
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0))
    fail(RL_BAD_VALUE, "Field [" + f.name + "] holds a number beyond 64 bits");
  return int64_t(d);
}

int64_t toInteger(const FieldDef& f, const Value& v) {
  switch (v.kind) {
    case Value::Null:
      return 0;
    case Value::Int:
      return v.i;
    case Value::Real:
      return truncated(f, v.d);
    case Value::Blob:
      if (!isDecimal(f)) break;
      [[fallthrough]];
    case Value::Text: {
      int64_t i;
      if (parseInt(v.s, &i)) return i;
      double d;
      if (parseReal(v.s, &d)) return truncated(f, d);
      break;
    }
    default:
      break;
  }
  fail(RL_BAD_VALUE, "Field [" + f.name + "] does not hold a number");
}

double toFloat(const FieldDef& f, const Value& v) {
  switch (v.kind) {
    case Value::Null:
      return 0;
    case Value::Int:
      return double(v.i);
    case Value::Real:
      return v.d;
    case Value::Blob:
      if (!isDecimal(f)) break;
      [[fallthrough]];
    case Value::Text: {
      double d;
      if (parseReal(v.s, &d)) return d;
      break;
    }
    default:
      break;
  }
  fail(RL_BAD_VALUE, "Field [" + f.name + "] does not hold a number");
}

ZVDateTime toDateTime(const FieldDef& f, const Value& v) {
  if (v.kind == Value::Null) return ZVDateTime();
  ZVDateTime dt;
  if (v.kind == Value::Text && parseIso(v.s, &dt)) return dt;
  fail(RL_BAD_VALUE, "Field [" + f.name + "] does not hold a date or time");
}

// The milliseconds of a time or date-and-time text ("03:04:05.678": 678;
// none written: 0).
static int millisecondsOf(std::string_view text) {
  const size_t colon = text.rfind(':');
  const size_t point = colon == std::string_view::npos ? colon : text.find('.', colon);
  if (point == std::string_view::npos) return 0;
  int ms = 0, digits = 0;
  for (size_t i = point + 1; i < text.size() && digits < 3 && isdigit(static_cast<unsigned char>(text[i])); ++i, ++digits)
    ms = ms * 10 + (text[i] - '0');
  for (; digits < 3; ++digits) ms *= 10;
  return ms;
}

Value convertValue(const FieldDef& from, const Value& v, const FieldDef& to) {
  if (v.isNull()) return v;
  Sem a = semOf(from), b = semOf(to);
  auto refuse = [&]() {
    fail(RL_BAD_VALUE, "Field [" + from.name + "] holds a value that does not convert to its new type without loss");
  };
  // A time of day has no date and a date no time of day: read as the other
  // ("03:04:05" as 2005-03-04), the value would be another one.
  if ((a == Sem::Time && b == Sem::Date) || (a == Sem::Date && b == Sem::Time)) refuse();
  bool aBytes = a == Sem::Text || a == Sem::Binary, bBytes = b == Sem::Text || b == Sem::Binary;
  if (aBytes && bBytes && !holdsJson(to)) {
    if (v.kind != Value::Text && v.kind != Value::Blob) return fromText(to, toString(from, v, 1, 3), 1, 3);
    if (b == Sem::Text && textHasNul(v.s)) refuse();
    return fromBytes(to, v.s.data(), v.s.size());
  }
  Value out = fromText(to, toString(from, v, 1, 3), 1, 3);
  // Numbers must keep their value: a fraction cut or rounded away is refused.
  bool aNumber = a == Sem::Bit || a == Sem::Int || a == Sem::Real,
       bNumber = b == Sem::Bit || b == Sem::Int || b == Sem::Real;
  if (aNumber && bNumber) {
    if (!sameDecimal(v, out)) refuse();
  }
  // Times must keep their milliseconds: a type of whole seconds would read
  // every row back at .000.
  bool aTime = a == Sem::Time || a == Sem::Timestamp, bTime = b == Sem::Time || b == Sem::Timestamp;
  auto stored = [](const Value& value) { return value.kind == Value::Text ? std::string_view(value.s) : std::string_view(); };
  if (aTime && bTime && millisecondsOf(stored(v)) != millisecondsOf(stored(out))) refuse();
  return out;
}

bool sameValue(const Value& a, const Value& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Value::Null:
      return true;
    case Value::Int:
      return a.i == b.i;
    case Value::Real:
      return a.d == b.d;
    default:
      return a.s == b.s;
  }
}

}  // namespace ravlink_detail

extern "C" RAVLINK_API int rlFieldLengthPrefix(int type) { return ravlink_detail::lengthPrefix(type); }
