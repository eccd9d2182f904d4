// Field types by name and code, and the conversions between JSON values and
// the fields of a record.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "wren.h"

namespace wren {
namespace {

// The JSON-RPC clients' type names, by position the type's number in the SQL
// client, with the engine code each stands for. It is no copy of the
// engine's table (RL_TYPES) and cannot be one: the clients' names and codes
// do not map one to one onto the engine's. NUMERIC and FLOAT are the
// engine's NUMBER and DOUBLE; MONEY and TIME stand for the codes of tables
// made elsewhere; VARCHAR is the engine's VARBINARY with text in it; LVC,
// LVB, BLOB and CLOB are all the engine's long type; the two case-sensitive
// national types have no engine code of their own. A code the clients have
// no name for is named by the engine's table.
struct FieldTypeName {
  const char* name;
  int code;  // -1: none
};
const FieldTypeName kFieldTypes[] = {
    {"unsused", -1},
    {"CHAR", RL_TYPE_CHAR},
    {"NUMERIC", RL_TYPE_NUMBER},
    {"SMALLINT", RL_TYPE_SMALLINT},
    {"INTEGER", RL_TYPE_INTEGER},
    {"REAL", RL_TYPE_REAL},
    {"FLOAT", RL_TYPE_DOUBLE},
    {"DATE", RL_TYPE_DATE},
    {"MONEY", RL_TYPE_MONEY4},
    {"TIME", RL_TYPE_TIME},  // as the engine names it: milliseconds kept
    {"TIMESTAMP", RL_TYPE_TIMESTAMP},
    {"TINYINT", RL_TYPE_TINYINT},
    {"BINARY", RL_TYPE_BINARY},
    {"BIT", RL_TYPE_BIT},
    {"LVC", RL_TYPE_LONG},
    {"LVB", RL_TYPE_LONG},
    {"BIGINT", RL_TYPE_BIGINT},
    {"NCHAR", RL_TYPE_NCHAR},
    {"NVARCHAR", RL_TYPE_NVARCHAR},
    {"NCHAR_CS", -1},
    {"NVARCHAR_CS", -1},
    {"VARCHAR", RL_TYPE_VARBINARY},
    {"BLOB", RL_TYPE_LONG},
    {"CLOB", RL_TYPE_LONG},
    {"NLVC", 0},
    {"NCLOB", 0},
    {"VARBINARY", RL_TYPE_VARBINARY},
    {"JSON", RL_TYPE_JSON},
};

// Wren's clients read bits as 0 or 1, 64-bit integers and money (with four
// decimals) as text, NUMERIC as a number where a double holds all its
// digits, and a JSON field as its text.
constexpr appkit::FieldJsonStyle kReplyStyle{.bitAsBoolean = false,
                                             .jsonAsDocument = false,
                                             .moneyDecimals = 4,
                                             .bigintAsText = true,
                                             .exactNumberAsNumber = true,
                                             .refuseNotUtf8 = false};

// An integer field whose reads answer its digits as text (the 8-byte widths):
// a write takes that text back.
bool readsAsText(int type) {
  return rlTypeClass(type) == RL_CLASS_INTEGER && !appkit::readsInteger(type, kReplyStyle);
}

constexpr int kDateFormatCYMD = 5;
constexpr int kTimeFormatHMS = 3;
constexpr int kTimeFormatOut = 11;

[[noreturn]] void badValue(const std::string& message) { throw ZVException(-1, message, "wren", __LINE__); }

// A number past the range of a double reaches the fields as its text (the
// request's reading keeps it so): it is out of range, not of another type.
bool isHugeNumberText(const json& value) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  if (text.empty() || text.find_first_not_of("+-.0123456789eE") != std::string::npos) return false;
  char* end = nullptr;
  const double number = std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size() && !std::isfinite(number);
}

// Values of another type than their field's are refused in the application's
// words (WrongValueType), never in the JSON library's.
[[noreturn]] void notANumber(const json& value) {
  if (isHugeNumberText(value))
    badValue("The number " + value.get<std::string>() + " is outside the range of a double.");
  throw WrongValueType("number", value);
}

const std::string& textOf(const json& value) {
  if (!value.is_string()) throw WrongValueType("string", value);
  return value.get_ref<const std::string&>();
}

// A bit's value: true or false, or the 1 or 0 a read of it answers; any
// other number is refused, never kept as 1.
bool truthOf(const json& value) {
  if (value.is_number_integer() && (value == 0 || value == 1)) return value == 1;
  if (!value.is_boolean()) throw WrongValueType("boolean", value);
  return value.get<bool>();
}

// A number with a fraction is refused where a field keeps whole numbers:
// cut to its whole part it would be stored as another value, answered as
// done (every other entry point refuses it too). 2.0 is the whole number 2.
[[noreturn]] void notWhole(const std::string& number, const std::string& label) {
  badValue("not a whole number for " + label + ": " + number);
}

// A number written with a point or an exponent, read from the digits it was
// sent with (`sent`) where the caller has them, as every other entry point
// reads it: the double it rounds to would store other digits
// (9007199254740993.0 as ...992) or take a fraction for a whole number
// (1.0000000000000001, 1e-400). Without them, from the double.
int64_t wholeOfFloat(const json& value, const std::string& label, const std::string* sent) {
  if (sent != nullptr && appkit::isDecimalText(*sent)) {
    int64_t whole = 0;
    switch (appkit::wholeNumberOf(*sent, &whole)) {
      case appkit::Wholeness::fraction:
        notWhole(*sent, label);
      case appkit::Wholeness::outOfRange:
        badValue("value out of range for " + label);
      case appkit::Wholeness::whole:
        return whole;
    }
  }
  const double d = value.get<double>();
  if (std::isfinite(d) && std::trunc(d) != d) notWhole(value.dump(), label);
  if (!(d >= -9.2e18 && d <= 9.2e18)) badValue("value out of range for " + label);
  return static_cast<int64_t>(d);
}

// A whole number in [low, high]; booleans count 0/1, and the digits of one
// as text where the field reads as text (takesDigits).
int64_t wholeInRange(const json& value, int64_t low, int64_t high, const std::string& label, bool takesDigits = false,
                     const std::string* sent = nullptr) {
  int64_t whole;
  if (value.is_boolean()) {
    whole = value.get<bool>() ? 1 : 0;
  } else if (value.is_number_unsigned()) {
    uint64_t n = value.get<uint64_t>();
    if (n > static_cast<uint64_t>(high)) badValue("value out of range for " + label);
    whole = static_cast<int64_t>(n);
  } else if (value.is_number_integer()) {
    whole = value.get<int64_t>();
  } else if (const std::string* digits = takesDigits ? digitsText(value) : nullptr) {
    if (!int64OfDigits(*digits, &whole)) badValue("value out of range for " + label);
  } else {
    if (isHugeNumberText(value)) badValue("value out of range for " + label);
    if (!value.is_number_float()) notANumber(value);
    whole = wholeOfFloat(value, label, sent);
  }
  if (whole < low || whole > high) badValue("value out of range for " + label);
  return whole;
}

// A number only: the library would read a boolean as 0 or 1.
double floatOf(const json& value) {
  if (!value.is_number()) notANumber(value);
  return value.get<double>();
}

// The value an unsigned field stores for a number: a whole one of its
// width's range, never a negative one, which the engine would keep as a bit
// pattern; the 64-bit width also as the digits its reads answer. The
// library reads a number past the unsigned 64-bit range as a double.
int64_t unsignedWhole(const json& value, int type, const std::string& label, const std::string* sent) {
  if (isHugeNumberText(value)) badValue("value out of range for " + label);
  const std::string* sentDigits = readsAsText(type) ? digitsText(value) : nullptr;
  if (!value.is_number() && sentDigits == nullptr) notANumber(value);
  std::string digits = sentDigits != nullptr ? *sentDigits : value.dump();
  if (value.is_number_float()) {
    // A negative fraction is out of range, whole or not.
    const double number = value.get<double>();
    const bool asSent = sent != nullptr && appkit::isDecimalText(*sent);
    if (!(number >= 0) || (!asSent && !(number < 0x1p64))) badValue("value out of range for " + label);
    if (asSent) {  // the whole number its digits make, as sent (18446744073709551615.0 is no 2^64)
      const appkit::Wholeness wholeness = appkit::wholeDigitsOf(*sent, &digits);
      if (wholeness == appkit::Wholeness::fraction) notWhole(*sent, label);
      if (wholeness == appkit::Wholeness::outOfRange) badValue("value out of range for " + label);
    } else if (std::trunc(number) != number) {
      notWhole(value.dump(), label);
    } else {
      digits = std::to_string(uint64_t(number));
    }
  }
  int64_t stored = 0;
  if (appkit::unsignedFieldValue(type, digits, &stored) != appkit::UnsignedFit::fits)
    badValue("value out of range for " + label);
  return stored;
}

// The decimal a MONEY or NUMERIC value stands for, as text for the engine,
// which keeps the digits it is given: a JSON text holds them all; a JSON
// number has the shortest form that reads back as the same double, so 12.34
// is stored as 12.34 and not as the binary fraction nearest to it.
// A time's text as the engine reads it, refused where the engine would drop
// a digit past the milliseconds its types keep.
const std::string& timeTextOf(const json& value, const std::string& label) {
  const std::string& text = textOf(value);
  checkedText(label, text);
  if (appkit::cutsPastMilliseconds(text)) badValue(label + " keeps milliseconds, no finer: " + text);
  return text;
}

// A number is read from the digits it was sent with (`sent`) where the
// caller has them: read into a double first, 92233720368547.5807 would be
// stored as 92233720368547.58 and 1e-21 past a field's scale kept as 0.
std::string decimalTextOf(const json& value, const std::string& label, const std::string* sent) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (!appkit::isDecimalText(text)) badValue("not a decimal number for " + label + ": " + text);
    return text;
  }
  if (!value.is_number()) notANumber(value);
  return sent != nullptr && appkit::isDecimalText(*sent) ? *sent : value.dump();
}

}  // namespace

const std::string* digitsText(const json& value) {
  if (!value.is_string()) return nullptr;
  const std::string& text = value.get_ref<const std::string&>();
  const size_t first = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
  if (text.size() == first || text.find_first_not_of("0123456789", first) != std::string::npos) return nullptr;
  return &text;
}

bool int64OfDigits(const std::string& digits, int64_t* value) {
  const char* begin = digits.c_str() + (digits[0] == '+' ? 1 : 0);
  const char* end = digits.c_str() + digits.size();
  auto [stop, error] = std::from_chars(begin, end, *value);
  return error == std::errc() && stop == end;
}

int fieldTypeCode(const std::string& name) {
  for (size_t i = 1; i < sizeof kFieldTypes / sizeof kFieldTypes[0]; ++i) {
    if (name != kFieldTypes[i].name) continue;
    if (kFieldTypes[i].code < 0) badValue("Field type " + name + " is not supported by the engine.");
    return kFieldTypes[i].code;
  }
  return -1;
}

std::string fieldTypeName(int code) {
  for (const FieldTypeName& type : kFieldTypes)
    if (type.code == code) return type.name;
  if (const RlTypeInfo* engineType = rlTypeInfo(code)) return engineType->name;
  throw std::out_of_range("Field type code " + std::to_string(code) + " has no name.");
}

std::string fieldTypeName(int code, int binaryFlag) {
  // A VARBINARY or long field is named by what its flag says it holds:
  // written back by createTable or alterTable, the name makes the same field.
  // A NUMBER flagged as money is named as the money codes are: its reads
  // round to money's places.
  if (rlHoldsMoney(code, binaryFlag)) return "MONEY";
  if (code == RL_TYPE_VARBINARY) return binaryFlag == RL_BINARY_FLAG_TEXT ? "VARCHAR" : "VARBINARY";
  if (code == RL_TYPE_LONG)
    return binaryFlag == RL_BINARY_FLAG_TEXT   ? "LVC"
           : binaryFlag == RL_BINARY_FLAG_CLOB ? "CLOB"
           : binaryFlag == RL_BINARY_FLAG_BLOB ? "BLOB"
                                               : "LVB";
  return fieldTypeName(code);
}

std::string sqlTypeName(int code) {
  constexpr int kCount = sizeof kFieldTypes / sizeof kFieldTypes[0];
  return code >= 1 && code < kCount ? kFieldTypes[code].name : "UNKNOWN";
}

bool isStringFieldType(int code) {
  return code == RL_TYPE_VARCHAR_FIXED || code == RL_TYPE_CHAR || code == RL_TYPE_VARBINARY || code == RL_TYPE_BINARY ||
         code == RL_TYPE_LONG || code == RL_TYPE_CHAR4;
}

const char* valueKindName(int code) {
  const RlTypeClass typeClass = rlTypeClass(code);
  bool text = typeClass == RL_CLASS_TEXT || typeClass == RL_CLASS_BINARY || typeClass == RL_CLASS_JSON;
  return text ? "STRING" : "NUMBER";
}

void setFieldFromJson(EasyRecord& record, const std::string& name, const json& value, const std::string* sent) {
  const int type = record.GetFieldType(name);
  const std::string label = "field " + name;
  const char* field = name.c_str();
  // A JSON null is SQL's NULL for a field of every kind, a JSON field's too:
  // every other entry point stores it so, and a read gives null back.
  if (value.is_null()) {
    try {
      record.SetFieldNull(field);
    } catch (const ZVException&) {
      badValue("cannot set " + label + " to null");
    }
    return;
  }
  if (rlTypeClass(type, rlGetFieldBinaryFlag(rlGetFieldByName(record.GetHandle(), field))) == RL_CLASS_BINARY) {
    // The form its reads answer, hexadecimal digits: a read written back
    // keeps the bytes, never stores their digits.
    std::string bytes;
    if (!appkit::binaryFieldBytes(checkedText(label, textOf(value)), &bytes))
      badValue(label + " takes its bytes as pairs of hexadecimal digits");
    record.SetFieldAsBlob(field, bytes.data(), bytes.size());
    return;
  }
  if (isStringFieldType(type) || type == RL_TYPE_NCHAR || type == RL_TYPE_NVARCHAR) {
    record.SetFieldAsString(field, checkedText(label, textOf(value)).c_str());
    return;
  }
  switch (type) {
    case RL_TYPE_BIT:
      record.SetFieldAsBool(field, truthOf(value) ? 1 : 0);
      return;
    case RL_TYPE_TINYINT:  // signed: stored as the number it is, never as its byte
      record.SetFieldAsSigned(field, static_cast<int32_t>(wholeInRange(value, -128, 127, label, false, sent)));
      return;
    case RL_TYPE_SMALLINT:
      record.SetFieldAsSigned(field, static_cast<int32_t>(wholeInRange(value, INT16_MIN, INT16_MAX, label, false, sent)));
      return;
    case RL_TYPE_INTEGER:
      record.SetFieldAsSigned(field, static_cast<int32_t>(wholeInRange(value, INT32_MIN, INT32_MAX, label, false, sent)));
      return;
    case RL_TYPE_MONEY4:
    case RL_TYPE_NUMBER:
    case RL_TYPE_MONEY: {
      // More places than the field keeps would be stored rounded: refused.
      const std::string text = decimalTextOf(value, label, sent);
      const int kept = rlGetFieldKeptDecimals(rlGetFieldByName(record.GetHandle(), field));
      if (kept >= 0 && appkit::decimalPlaces(text) > kept)
        badValue(label + " keeps " + std::to_string(kept) + " decimal places: " + text);
      record.SetFieldAsString(field, text.c_str());
      return;
    }
    case RL_TYPE_DATE: {
      checkedText(label, textOf(value));
      int32_t day = 0;
      if (rlStringToDate(value.get<std::string>().c_str(), kDateFormatCYMD, &day) != 0)
        badValue("not a date for " + label + ": " + value.get<std::string>());
      record.SetFieldAsDate(field, ZVDate(day));
      return;
    }
    case RL_TYPE_TIME4:
    case RL_TYPE_TIME: {
      int32_t ms = 0;
      if (rlStringToTime(timeTextOf(value, label).c_str(), kTimeFormatHMS, &ms) != 0)
        badValue("not a time for " + label + ": " + value.get<std::string>());
      record.SetFieldAsTime(field, ZVTime(ms));
      return;
    }
    case RL_TYPE_REAL:
    case RL_TYPE_DOUBLE:
      record.SetFieldAsFloat(field, floatOf(value));
      return;
    case RL_TYPE_BIGINT:
      if (value.is_boolean()) notANumber(value);
      record.SetFieldAsBigint(field, wholeInRange(value, INT64_MIN, INT64_MAX, label, readsAsText(type), sent));
      return;
    case RL_TYPE_UTINYINT:
    case RL_TYPE_USMALLINT:
    case RL_TYPE_UINTEGER:
    case RL_TYPE_UBIGINT:
      record.SetFieldAsBigint(field, unsignedWhole(value, type, label, sent));
      return;
    case RL_TYPE_TIMESTAMP8:
    case RL_TYPE_TIMESTAMP: {
      ZVDateTime stamp;
      if (rlStringToDateTime(timeTextOf(value, label).c_str(), &stamp, kDateFormatCYMD, kTimeFormatHMS) != 0)
        badValue("not a date and time for " + label + ": " + value.get<std::string>());
      record.SetFieldAsDateTime(field, stamp);
      return;
    }
    case RL_TYPE_JSON:
      // A text is the JSON text to store, as reads give it back; any other
      // value is stored as the text it was sent as.
      if (value.is_string())
        record.SetFieldAsJSON(name, checkedText(label, value.get<std::string>()));
      else
        record.SetFieldAsJSON(name, sent ? *sent : value.dump());
      return;
    default:
      badValue(label + " has the type " + std::to_string(type) + ", which cannot be written here.");
  }
}

std::string SentRows::text(const json& row, size_t column) {
  if (!tree_) {
    tree_.reset(zvJsonFromStringAsSent(frame_.data(), frame_.size()));
    json_object *params = nullptr, *rows = nullptr;
    if (json_object_object_get_ex(tree_.get(), "params", &params) &&
        json_object_object_get_ex(params, "sourceData", &rows))
      sentRows_ = rows;
  }
  // The rows are one array of the request: a row's place in it is its index.
  const json::array_t& all = rows_.get_ref<const json::array_t&>();
  const int index = int(&row - all.data());
  json_object* sentRow = zvJsonArrayGetIdx(sentRows_, index);
  json_object* sentValue = zvJsonArrayGetIdx(sentRow, int(column));
  if (!sentValue) return row[column].dump();  // a frame read otherwise: the value written anew
  return json_object_to_json_string_ext(sentValue, JSON_C_TO_STRING_PLAIN);
}

namespace {

// The text wren sends of a value written as text: dates and times in its formats.
std::string valueText(EasyRecord& record, const char* field, int type) {
  switch (rlTypeClass(type)) {
    case RL_CLASS_DATE:
      return ZVDate(record.GetFieldAsDateTime(field).GetDate()).DateToString(kDateFormatCYMD);
    case RL_CLASS_TIME:
      return ZVTime(record.GetFieldAsDateTime(field).GetMilliseconds()).TimeToString(kTimeFormatOut);
    case RL_CLASS_TIMESTAMP:
      return record.GetFieldAsDateTime(field).DateTimeToString(kDateFormatCYMD, kTimeFormatOut);
    case RL_CLASS_UNKNOWN:
      return "";
    default:
      return record.GetFieldAsString(field);
  }
}

// The shared writer's scalar in this library's form.
json fromJsonC(json_object* value) {
  switch (json_object_get_type(value)) {
    case json_type_null:
      return nullptr;
    case json_type_boolean:
      return bool(json_object_get_boolean(value));
    case json_type_int:
      return json_object_get_int64(value);
    case json_type_double:
      return json_object_get_double(value);
    default:
      return std::string(json_object_get_string(value), size_t(json_object_get_string_len(value)));
  }
}

// Digits a double gives back exactly: a decimal with more is answered as text.
constexpr size_t kExactDoubleDigits = 15;

size_t significantDigits(std::string_view plain) {
  const size_t first = plain.find_first_of("123456789");
  if (first == std::string_view::npos) return 0;
  size_t count = 0;
  for (size_t i = first; i < plain.size(); ++i) count += plain[i] >= '0' && plain[i] <= '9';
  return count;
}

// A NUMBER or MONEY field's value in its scale, in plain digits: money as
// text, a NUMBER as a number where a double holds all its digits (its text
// in *numberText), else as text too.
json decimalFieldValue(EasyRecord& record, const char* field, int type, std::string* numberText) {
  const std::string stored = record.GetFieldAsString(field);
  if (!appkit::isDecimalText(stored)) return stored;  // put there by another program: shown as it is
  const std::string plain = appkit::plainDecimal(stored, rlGetFieldKeptDecimals(rlGetFieldByName(record.GetHandle(), field)));
  if (type != RL_TYPE_NUMBER || significantDigits(plain) > kExactDoubleDigits) return plain;
  if (numberText != nullptr) *numberText = plain;
  constexpr size_t kInt64Digits = 18;  // a whole number of at most so many digits fits 64 bits
  const bool whole = plain.find('.') == std::string::npos;
  if (whole && plain.size() <= kInt64Digits + (plain[0] == '-')) return std::strtoll(plain.c_str(), nullptr, 10);
  return std::strtod(plain.c_str(), nullptr);
}

}  // namespace

json fieldValue(EasyRecord& record, const std::string& name, std::string* numberText) {
  const char* field = name.c_str();
  appkit::FieldValue value;
  const int type = record.GetFieldType(name);
  value.type = type;
  value.binaryFlag = rlGetFieldBinaryFlag(rlGetFieldByName(record.GetHandle(), field));
  value.isNull = record.IsFieldNull(field);
  std::string text;
  if (value.isNull) return nullptr;
  if (rlTypeClass(type) == RL_CLASS_DECIMAL) return decimalFieldValue(record, field, type, numberText);
  if (rlTypeClass(type) == RL_CLASS_BIT) {
    value.integer = record.GetFieldAsBool(field) ? 1 : 0;
  } else if (appkit::readsInteger(type, kReplyStyle)) {
    value.integer = record.GetFieldAsBigint(field);
  } else if (appkit::readsReal(type)) {
    value.real = record.GetFieldAsFloat(field);
  } else {
    text = valueText(record, field, type);
    value.text = text;
  }
  json_object* out = nullptr;
  appkit::fieldToJson(value, kReplyStyle, &out);  // a text that is not UTF-8 is kept for the reply's check
  std::unique_ptr<json_object, decltype(&json_object_put)> owned(out, json_object_put);
  return fromJsonC(out);
}

void appendFieldText(std::string& row, EasyRecord& record, const std::string& name) {
  std::string numberText;
  const json value = fieldValue(record, name, &numberText);
  row += numberText.empty() ? value.dump(-1, ' ', false, json::error_handler_t::strict) : numberText;
}

}  // namespace wren
