// Exact decimals: NUMBER and MONEY values parsed, rounded and written.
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

#include "vokt_hex.h"

using namespace ravlink_detail;

namespace ravlink_detail {

// ---- exact decimals -----------------------------------------------------------
// NUMBER and MONEY fields keep the decimal they are given, digit for digit.
// SQLite has no decimal type, so a value is stored as the exact INTEGER
// when it is whole and fits 64 bits, as a REAL when it has at most 15
// significant digits (a double holds those exactly as decimals, and the
// sqlite3 shell prints them back unchanged), and otherwise as its decimal
// text in a BLOB, which a NUMERIC column keeps as given (a TEXT would be
// turned into a rounded REAL).

bool isDecimal(const FieldDef& f) { return rlTypeClass(f.type) == RL_CLASS_DECIMAL; }

namespace {

constexpr size_t kMaxDecimalDigits = 400;  // a double written out whole has at most 309 integer digits

struct Decimal {
  bool negative = false;
  std::string whole;     // no leading zeros ("" for zero)
  std::string fraction;  // no trailing zeros
  size_t significant() const {
    if (!whole.empty()) return whole.size() + fraction.size();
    size_t first = fraction.find_first_not_of('0');
    return first == std::string::npos ? 0 : fraction.size() - first;
  }
  bool zero() const { return whole.empty() && fraction.empty(); }
};

// [blanks][+-]digits[.digits][(e|E)[+-]digits][blanks], at least one digit.
bool parseDecimal(std::string_view text, Decimal* out) {
  size_t b = 0, e = text.size();
  while (b < e && isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  std::string_view t = text.substr(b, e - b);
  size_t p = 0;
  Decimal d;
  if (p < t.size() && (t[p] == '+' || t[p] == '-')) d.negative = t[p++] == '-';
  std::string digits;
  size_t point = std::string::npos;
  for (; p < t.size(); ++p) {
    if (isdigit(static_cast<unsigned char>(t[p]))) {
      digits += t[p];
    } else if (t[p] == '.' && point == std::string::npos) {
      point = digits.size();
    } else {
      break;
    }
    if (digits.size() > kMaxDecimalDigits) return false;
  }
  if (digits.empty()) return false;
  long exponent = 0;
  if (p < t.size() && (t[p] == 'e' || t[p] == 'E')) {
    ++p;
    bool negativeExponent = false;
    if (p < t.size() && (t[p] == '+' || t[p] == '-')) negativeExponent = t[p++] == '-';
    size_t start = p;
    for (; p < t.size() && isdigit(static_cast<unsigned char>(t[p])); ++p) {
      exponent = exponent * 10 + (t[p] - '0');
      if (exponent > long(kMaxDecimalDigits)) return false;
    }
    if (p == start) return false;
    if (negativeExponent) exponent = -exponent;
  }
  if (p != t.size()) return false;
  long wholeDigits = long(point == std::string::npos ? digits.size() : point) + exponent;
  if (wholeDigits > long(kMaxDecimalDigits) || wholeDigits < -long(kMaxDecimalDigits)) return false;
  if (wholeDigits < 0) {
    digits.insert(0, size_t(-wholeDigits), '0');
    wholeDigits = 0;
  }
  if (size_t(wholeDigits) > digits.size()) digits.append(size_t(wholeDigits) - digits.size(), '0');
  d.whole = digits.substr(0, size_t(wholeDigits));
  d.fraction = digits.substr(size_t(wholeDigits));
  d.whole.erase(0, std::min(d.whole.find_first_not_of('0'), d.whole.size()));
  while (!d.fraction.empty() && d.fraction.back() == '0') d.fraction.pop_back();
  if (d.zero()) d.negative = false;
  *out = std::move(d);
  return true;
}

// Rounds half away from zero to `scale` fraction digits.
void roundTo(Decimal& d, size_t scale) {
  if (d.fraction.size() <= scale) return;
  bool up = d.fraction[scale] >= '5';
  d.fraction.resize(scale);
  if (up) {
    std::string digits = d.whole + d.fraction;
    size_t i = digits.size();
    while (i > 0 && digits[i - 1] == '9') digits[--i] = '0';
    if (i == 0)
      digits.insert(0, 1, '1');
    else
      digits[i - 1]++;
    d.whole = digits.substr(0, digits.size() - scale);
    d.fraction = digits.substr(digits.size() - scale);
    d.whole.erase(0, std::min(d.whole.find_first_not_of('0'), d.whole.size()));
  }
  while (!d.fraction.empty() && d.fraction.back() == '0') d.fraction.pop_back();
  if (d.zero()) d.negative = false;
}

std::string decimalText(const Decimal& d, size_t scale) {
  std::string text = d.negative ? "-" : "";
  text += d.whole.empty() ? "0" : d.whole;
  std::string fraction = d.fraction;
  if (fraction.size() < scale) fraction.append(scale - fraction.size(), '0');
  if (!fraction.empty()) text += "." + fraction;
  return text;
}

// The decimal a stored value holds; false when it holds none.
bool storedDecimal(const Value& v, Decimal* out) {
  switch (v.kind) {
    case Value::Int:
      return parseDecimal(std::to_string(v.i), out);
    case Value::Real: {
      char buf[64];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.d);  // the shortest text that reads back as v.d
      return ec == std::errc() && parseDecimal(std::string_view(buf, size_t(end - buf)), out);
    }
    case Value::Text:
    case Value::Blob:
      return parseDecimal(v.s, out);
    default:
      return false;
  }
}

}  // namespace

bool sameDecimal(const Value& a, const Value& b) {
  Decimal first, second;
  return storedDecimal(a, &first) && storedDecimal(b, &second) && first.negative == second.negative &&
         first.whole == second.whole && first.fraction == second.fraction;
}

// Money keeps four decimals at most, whatever its field declares (its
// readers give four); other decimals keep their declared scale, all the
// digits given when they declare none.
size_t keptDecimals(const FieldDef& f) { return size_t(rlKeptDecimals(f.type, f.binaryFlag, f.scale)); }

// The field's decimal as it is stored: rounded to the decimals it keeps,
// and refused when it has more digits than the declared precision.
static Value decimalValue(const FieldDef& f, Decimal d) {
  size_t scale = size_t(std::max(f.scale, 0));
  if (size_t kept = keptDecimals(f); kept > 0) roundTo(d, kept);
  size_t digits = d.whole.size() + std::max(d.fraction.size(), scale);
  if (f.precision > 0 && digits > size_t(f.precision))
    fail(RL_BAD_VALUE, "Value " + decimalText(d, scale) + " has more than the " + std::to_string(f.precision) +
                           " digits of field [" + f.name + "]");
  if (d.fraction.empty() && d.whole.size() <= 18) {
    int64_t whole = 0;
    std::from_chars(d.whole.data(), d.whole.data() + d.whole.size(), whole);
    return Value::integer(d.negative ? -whole : whole);
  }
  std::string text = decimalText(d, 0);
  if (d.significant() <= 15) return Value::real(std::strtod(text.c_str(), nullptr));
  return Value::blob(text);
}

void refusePastKeptDecimals(const FieldDef& f, std::string_view text) {
  Decimal d;
  const size_t kept = keptDecimals(f);
  if (kept > 0 && parseDecimal(text, &d) && d.fraction.size() > kept)
    fail(RL_BAD_VALUE, "Value " + decimalText(d, 0) + " has more than the " + std::to_string(kept) +
                           " decimals field [" + f.name + "] keeps");
}

Value decimalFromText(const FieldDef& f, std::string_view text) {
  Decimal d;
  if (!parseDecimal(text, &d))
    fail(RL_BAD_VALUE, "Text [" + std::string(text.substr(0, 64)) + "] is not a number for field [" + f.name + "]");
  return decimalValue(f, std::move(d));
}

// A stored value as SQLite reads it back from SQL text, exactly.
std::string sqlLiteral(const Value& v) {
  switch (v.kind) {
    case Value::Int:
      return std::to_string(v.i);
    case Value::Real: {
      char buf[64];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.d);  // the shortest text that reads back as v.d
      std::string text(buf, ec == std::errc() ? size_t(end - buf) : 0);
      // SQLite reads digits without a point or an exponent as an integer.
      if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
      return text;
    }
    case Value::Text:
    case Value::Blob: {
      std::string text = v.kind == Value::Blob ? "X'" : "CAST(X'";
      vokt_hex_append(&text, v.s.data(), v.s.size(), true);
      return text + (v.kind == Value::Blob ? "'" : "' AS TEXT)");
    }
    default:
      return "NULL";
  }
}

std::string decimalString(const FieldDef& f, const Value& v) {
  Decimal d;
  if (!storedDecimal(v, &d)) return v.s;  // something another program stored: shown as it is
  if (size_t kept = keptDecimals(f); kept > 0) roundTo(d, kept);
  return decimalText(d, size_t(std::max(f.scale, 0)));
}

}  // namespace ravlink_detail
