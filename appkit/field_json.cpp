// The one writer of an engine field as a JSON value (see appkit.h).
#include "appkit.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "VOKTBasic.h"
#include "ravlink.h"
#include "vokt_utf8.h"

namespace appkit {
namespace {

// A decimal's text (a JSON number's, or a decimal text the caller checked)
// as its significant digits times a power of ten: no leading or trailing
// zeros, no digits for zero.
struct DigitsAndScale {
  bool negative = false;
  std::string digits;
  int64_t scale = 0;  // the power of ten the digits are multiplied by
};

DigitsAndScale digitsAndScaleOf(std::string_view text) {
  DigitsAndScale out;
  out.negative = !text.empty() && text[0] == '-';
  std::string& digits = out.digits;
  int64_t& scale = out.scale;
  size_t at = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
  bool fraction = false;
  for (; at < text.size() && text[at] != 'e' && text[at] != 'E'; ++at) {
    if (text[at] == '.') {
      fraction = true;
      continue;
    }
    digits.push_back(text[at]);
    if (fraction) --scale;
  }
  // An exponent's digits beyond what any body could offset are capped: the
  // answer (fraction, out of range or zero) is the same.
  constexpr int64_t kExponentCap = int64_t(1) << 40;
  int64_t exponent = 0;
  const bool downward = at + 1 < text.size() && text[at + 1] == '-';
  for (at += at < text.size() ? 1 : 0; at < text.size(); ++at)
    if (text[at] >= '0' && text[at] <= '9') exponent = std::min(kExponentCap, exponent * 10 + (text[at] - '0'));
  scale += downward ? -exponent : exponent;
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
  while (!digits.empty() && digits.back() == '0') {
    digits.pop_back();
    ++scale;
  }
  if (digits.empty()) scale = 0;
  return out;
}

bool isIntegerClass(RlTypeClass typeClass) { return typeClass == RL_CLASS_BIT || typeClass == RL_CLASS_INTEGER; }

json_object* textValue(std::string_view text) { return json_object_new_string_len(text.data(), int(text.size())); }

// Significant digits of a decimal text: up to 15 of them read back exactly
// from a double.
size_t significantDigits(std::string_view text) {
  size_t end = std::min(text.find_first_of("eE"), text.size());
  std::string digits;
  for (size_t i = 0; i < end; ++i)
    if (text[i] >= '0' && text[i] <= '9') digits += text[i];
  size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return 0;
  size_t last = digits.find_last_not_of('0');
  bool fraction = text.find('.') != std::string_view::npos;
  // Zeros before the point are digits of the value; after it they are not.
  return (fraction ? last + 1 : digits.size()) - first;
}

constexpr size_t kExactDoubleDigits = 15;

json_object* numberOfText(std::string_view text) {
  return json_object_new_double(std::strtod(std::string(text).c_str(), nullptr));
}

// A money amount as text with at least `decimals` decimals, from the
// engine's own text, so no digit is lost or made up.
json_object* moneyValue(std::string_view engineText, int decimals) {
  std::string text(engineText);
  if (isDecimalText(text) && text.find_first_of("eE") == std::string::npos) {
    size_t point = text.find('.');
    if (point == std::string::npos) {
      point = text.size();
      text += '.';
    }
    size_t have = text.size() - point - 1;
    if (have < size_t(decimals)) text.append(size_t(decimals) - have, '0');
  }
  return textValue(text);
}

// The largest value of an unsigned field's width.
uint64_t unsignedMaximum(int type) {
  const int width = rlTypeInfo(type)->width;
  return width >= 8 ? UINT64_MAX : (uint64_t(1) << (8 * width)) - 1;
}

// The engine's text of an unsigned 64-bit field as the number it stands
// for: the engine writes the bit pattern it keeps as a signed number.
std::string unsignedText(std::string_view engineText) {
  int64_t pattern = 0;
  const char* end = engineText.data() + engineText.size();
  auto [stop, error] = std::from_chars(engineText.data(), end, pattern);
  if (error != std::errc() || stop != end || pattern >= 0) return std::string(engineText);
  return std::to_string(uint64_t(pattern));
}

bool isMoney(int type) { return type == RL_TYPE_MONEY4 || type == RL_TYPE_MONEY; }

bool moneyAsNumber(int type, MoneyForm form) {
  if (form == MoneyForm::numberOfTablesMadeElsewhere) return type == RL_TYPE_MONEY4;
  return form == MoneyForm::number && isMoney(type);
}

}  // namespace

bool isDecimalText(std::string_view text) {
  size_t at = 0;
  auto run = [&] {
    size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    return at - start;
  };
  if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
  size_t digits = run();
  if (at < text.size() && text[at] == '.') {
    ++at;
    digits += run();
  }
  if (digits == 0) return false;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
    if (run() == 0) return false;
  }
  return at == text.size();
}

std::string plainDecimal(std::string_view text, int places) {
  const bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
  const size_t exponentAt = std::min(text.find_first_of("eE"), text.size());
  long exponent = exponentAt < text.size() ? std::strtol(std::string(text.substr(exponentAt + 1)).c_str(), nullptr, 10) : 0;
  const std::string_view mantissa = text.substr(0, exponentAt);
  const size_t point = std::min(mantissa.find('.'), mantissa.size());
  std::string digits(mantissa.substr(0, point));
  if (point < mantissa.size()) digits.append(mantissa.substr(point + 1));
  // The point stands after `whole` digits; bounded, as no stored decimal has
  // more than a few hundred digits.
  const long whole = std::clamp<long>(long(point) + exponent, -1000, 1000);
  std::string integer, fraction;
  if (whole <= 0) {
    integer = "0";
    fraction = std::string(size_t(-whole), '0') + digits;
  } else if (size_t(whole) >= digits.size()) {
    integer = digits + std::string(size_t(whole) - digits.size(), '0');
  } else {
    integer = digits.substr(0, size_t(whole));
    fraction = digits.substr(size_t(whole));
  }
  integer.erase(0, std::min(integer.find_first_not_of('0'), integer.size() - 1));
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  if (fraction.size() < size_t(std::max(places, 0))) fraction.append(size_t(places) - fraction.size(), '0');
  const bool zero = integer == "0" && fraction.find_first_not_of('0') == std::string::npos;
  return (negative && !zero ? "-" : "") + integer + (fraction.empty() ? "" : "." + fraction);
}

int64_t decimalPlaces(std::string_view text) {
  const size_t exponentAt = std::min(text.find_first_of("eE"), text.size());
  int64_t scale = 0;  // the power of ten of the last digit
  if (exponentAt < text.size()) {
    std::string_view digits = text.substr(exponentAt + 1);
    const bool negative = !digits.empty() && digits[0] == '-';
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
    for (char c : digits) scale = std::min<int64_t>(scale * 10 + (c - '0'), INT32_MAX);
    if (negative) scale = -scale;
  }
  std::string_view number = text.substr(0, exponentAt);
  const size_t point = number.find('.');
  if (point != std::string_view::npos) scale -= int64_t(number.size() - point - 1);
  // Trailing zeros are no places: 1.230 has two, 100e-2 none.
  while (!number.empty() && (number.back() == '0' || number.back() == '.')) {
    if (number.back() == '0') ++scale;
    number.remove_suffix(1);
  }
  if (number.find_first_of("123456789") == std::string_view::npos) return 0;  // zero has none: 0e-400
  return std::max<int64_t>(0, -scale);
}

Wholeness wholeDigitsOf(std::string_view text, std::string* digits) {
  constexpr int64_t kMostDigits = 20;  // of the largest unsigned 64-bit number
  const DigitsAndScale number = digitsAndScaleOf(text);
  *digits = "0";
  if (number.digits.empty()) return Wholeness::whole;
  if (number.scale < 0) return Wholeness::fraction;
  if (int64_t(number.digits.size()) + number.scale > kMostDigits) return Wholeness::outOfRange;
  *digits = (number.negative ? "-" : "") + number.digits + std::string(size_t(number.scale), '0');
  return Wholeness::whole;
}

Wholeness wholeNumberOf(std::string_view text, int64_t* value) {
  const DigitsAndScale number = digitsAndScaleOf(text);
  const bool negative = number.negative;
  const std::string& digits = number.digits;
  const int64_t scale = number.scale;
  *value = 0;
  if (digits.empty()) return Wholeness::whole;
  if (scale < 0) return Wholeness::fraction;
  if (int64_t(digits.size()) + scale > 19) return Wholeness::outOfRange;
  const uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  uint64_t magnitude = 0;
  for (char digit : digits)
    if (__builtin_mul_overflow(magnitude, 10, &magnitude) || __builtin_add_overflow(magnitude, digit - '0', &magnitude))
      return Wholeness::outOfRange;
  for (int64_t i = 0; i < scale; ++i)
    if (__builtin_mul_overflow(magnitude, 10, &magnitude)) return Wholeness::outOfRange;
  if (magnitude > limit) return Wholeness::outOfRange;
  *value = negative ? int64_t(0 - magnitude) : int64_t(magnitude);
  return Wholeness::whole;
}

bool cutsPastMilliseconds(std::string_view text) {
  auto digitsFrom = [&](size_t at) {
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    return at;
  };
  // The fraction follows the seconds (or minutes) after a colon, past a point or comma.
  for (size_t colon = text.find(':'); colon != std::string_view::npos; colon = text.find(':', colon + 1)) {
    size_t at = digitsFrom(colon + 1);
    if (at == colon + 1 || at >= text.size() || (text[at] != '.' && text[at] != ',')) continue;
    const std::string_view fraction = text.substr(at + 1, digitsFrom(at + 1) - at - 1);
    if (fraction.size() > 3 && fraction.find_first_not_of('0', 3) != std::string_view::npos) return true;
  }
  return false;
}

std::string identityValueRefused(const char* name) {
  return std::string("Field '") + name + "' is an identity field: its value is given by the server";
}

bool isUnsignedInteger(int type) {
  return type == RL_TYPE_UTINYINT || type == RL_TYPE_USMALLINT || type == RL_TYPE_UINTEGER || type == RL_TYPE_UBIGINT;
}

UnsignedFit unsignedFieldValue(int type, std::string_view text, int64_t* stored) {
  *stored = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (negative || text[0] == '+')) text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return UnsignedFit::notWhole;
  uint64_t magnitude = 0;
  auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (error != std::errc() || stop != text.data() + text.size()) return UnsignedFit::outOfRange;
  if ((negative && magnitude != 0) || magnitude > unsignedMaximum(type)) return UnsignedFit::outOfRange;
  *stored = int64_t(magnitude);
  return UnsignedFit::fits;
}

bool readsInteger(int type, const FieldJsonStyle& style) {
  if (style.integersAsText || !isIntegerClass(rlTypeClass(type))) return false;
  return !(style.bigintAsText && rlTypeInfo(type)->width == 8);
}

bool readsReal(int type) { return rlTypeClass(type) == RL_CLASS_FLOAT; }

bool binaryFieldBytes(std::string_view hex, std::string* bytes) {
  auto digit = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
  };
  if (hex.size() % 2 != 0) return false;
  bytes->clear();
  bytes->reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = digit(hex[i]), low = digit(hex[i + 1]);
    if (high < 0 || low < 0) return false;
    bytes->push_back(char(high * 16 + low));
  }
  return true;
}

FieldJsonFault fieldToJson(const FieldValue& value, const FieldJsonStyle& style, json_object** out) {
  *out = nullptr;
  if (value.isNull) {
    if (!style.nullText) return FieldJsonFault::none;
    *out = json_object_new_string(style.nullText);
    return *out ? FieldJsonFault::none : FieldJsonFault::noMemory;
  }
  const RlTypeClass typeClass = rlTypeClass(value.type, value.binaryFlag);
  if (typeClass == RL_CLASS_UNKNOWN) return FieldJsonFault::none;
  if (readsInteger(value.type, style)) {
    if (typeClass == RL_CLASS_BIT)
      *out = style.bitAsBoolean ? json_object_new_boolean(value.integer != 0) : json_object_new_int(value.integer != 0);
    else if (value.type == RL_TYPE_UBIGINT)
      *out = json_object_new_uint64(uint64_t(value.integer));
    else
      *out = json_object_new_int64(value.integer);
  } else if (readsReal(value.type)) {
    if (!std::isfinite(value.real)) return FieldJsonFault::none;
    *out = json_object_new_double(value.real);
  } else if (typeClass == RL_CLASS_JSON && style.jsonAsDocument) {
    // Written out as the file holds it: no number is read into 64 bits or a
    // double on the way. A text another program put in the file that is no
    // JSON is written as the text it is: one such record must not fail every
    // read that holds it.
    *out = zvJsonAllocJsonText(value.text.data(), value.text.size());
    if (!*out) *out = textValue(value.text);
  } else if (moneyAsNumber(value.type, style.money) && significantDigits(value.text) <= kExactDoubleDigits) {
    // The engine's text is the exact amount: its nearest double is the one
    // the amount divided by its scale gives. An amount of more digits than a
    // double holds is read as the text below: a number would come back
    // written as another amount.
    *out = numberOfText(value.text);
  } else if (isMoney(value.type) && style.moneyDecimals > 0) {
    *out = moneyValue(value.text, style.moneyDecimals);
  } else if (value.type == RL_TYPE_NUMBER && style.exactNumberAsNumber && isDecimalText(value.text) &&
             significantDigits(value.text) <= kExactDoubleDigits) {
    *out = numberOfText(value.text);
  } else if (typeClass == RL_CLASS_BINARY &&
             (style.binaryAsHex || !vokt_utf8::isValid(value.text.data(), value.text.size()))) {
    // Bytes of a binary field have no JSON text of their own: they are sent
    // as the hexadecimal digits the field's writers take, so a read written
    // back stores the same bytes (bytes 41 FF and the text "41FF" never
    // read alike).
    *out = textValue(hexText(value.text.data(), value.text.size(), true));
  } else if (style.refuseNotUtf8 && !vokt_utf8::isValid(value.text.data(), value.text.size())) {
    return FieldJsonFault::notUtf8;
  } else if (value.type == RL_TYPE_UBIGINT) {
    *out = textValue(unsignedText(value.text));
  } else {
    *out = textValue(value.text);
  }
  return *out ? FieldJsonFault::none : FieldJsonFault::noMemory;
}

}  // namespace appkit
