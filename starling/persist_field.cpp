// Mapped columns of persisted topics: field types, value formats, and the
// step that takes one extracted value into a record.
#include <strings.h>

#include <cctype>
#include <cstring>
#include <ctime>

#include "persist.h"
#include "ravlink.h"
#include "vokt_utf8.h"

namespace {

// The broker's field lists name the engine's types (rlTypeFromName) but for
// money, which is always a NUMBER flagged as money (also named CURRENCY),
// and they have no national texts.
constexpr RlTypeNameStyle kBrokerTypeNames{.moneyNumberFrom = 0, .nationalTypes = false};

const char* const kDateTexts[] = {"MM.DD.CCYY", "MM.DD.YY", "DD.MM.CCYY", "DD.MM.YY", "CCYYMMDD", "YYMMDD", "ISO8601"};
const char* const kTimeTexts[] = {"hh.mm.ss.am/pm", "hh.mm.am/pm", "hh.mm.ss", "hh.mm", "hhmm", "hh.mm.ss.ttt"};

// Linear scan of the list; an empty list never matches.
bool isOneOf(int32_t code, std::initializer_list<int32_t> codes) {
  for (int32_t c : codes)
    if (c == code) return true;
  return false;
}

// Delivered by the extractor as a 64-bit float.
bool isDeliveredAsDouble(int32_t type) {
  // MONEY4 and MONEY arrive as a double here, while NUMBER arrives as text.
  return isOneOf(type, {RL_TYPE_MONEY4, RL_TYPE_REAL, RL_TYPE_DOUBLE, RL_TYPE_MONEY});
}

bool isDateOrTime(int32_t type) {
  // Any of the date, time and timestamp classes counts, whatever the concrete type code.
  const RlTypeClass typeClass = rlTypeClass(type);
  return typeClass == RL_CLASS_DATE || typeClass == RL_CLASS_TIME || typeClass == RL_CLASS_TIMESTAMP;
}

// Delivered by the extractor as a text: dates and times unconverted, NUMBER,
// the character types and JSON.
bool isDeliveredAsText(int32_t type) {
  // Date and time types count as text here. ValueOf takes ISO8601 dates and timestamps as 64-bit
  // integers before it reaches its text branch.
  const RlTypeClass typeClass = rlTypeClass(type);
  return isDateOrTime(type) || type == RL_TYPE_NUMBER || typeClass == RL_CLASS_TEXT || typeClass == RL_CLASS_JSON;
}

// Compares without regard to case; a null name never matches, so an absent type text falls through
// every type test.
bool isType(const char* name, std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (name != nullptr && strcasecmp(name, n) == 0) return true;
  return false;
}

// Null when the lookup fails, so callers detect a missing element by testing for null.
const char* textOr(json_object* json, const char* key) {
  const char* text = nullptr;
  return zvJsonGetStringByName(json, key, &text) ? text : nullptr;
}

// The largest value or list an extractor may ask room for.
constexpr int32_t kMaxValueBuffer = 256 * 1024 * 1024;

// The value buffer of the calling thread: two persistence threads never share
// one, and one thread extracts one value at a time.
std::vector<char>& threadValueBuffer() {
  // Starts at 256 bytes and lives as long as its thread. SetFieldValue hands its data to the
  // record setters, so what ValueOf points into stays valid only until the next extraction on the
  // same thread.
  thread_local std::vector<char> buffer(256);
  return buffer;
}

// Formats into the caller's error buffer, which must hold at least 1024 bytes, then throws
// YXException with that same buffer as its text. The format attribute lets the compiler check the
// arguments against the format.
[[noreturn]] void throwClient(const char* function, int32_t code, char* error, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void throwClient(const char* function, int32_t code, char* error, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(error, 1024, format, args);
  va_end(args);
  throw YXException(function, 1, code, error, __FILE__, __LINE__);
}

// Breaks seconds since 1970 down in UTC; false when out of range.
bool utcParts(int64_t seconds, struct tm* out) {
  // gmtime_r gives null when the seconds cannot be broken down, which turns into false here.
  time_t t = static_cast<time_t>(seconds);
  return gmtime_r(&t, out) != nullptr;
}

}  // namespace

// True only when the buffer actually grows and stays within 1 to kMaxValueBuffer. For example, a
// 256-byte buffer asked for 1000 is resized to 1000 and returns true; asked for 256, 0 or more
// than 256 MiB it is left alone and returns false.
bool persistGrowValueBuffer(std::vector<char>& buffer, int32_t needed) {
  // A needed size that does not grow the buffer would loop for ever.
  if (needed < 1 || needed <= static_cast<int32_t>(buffer.size()) || needed > kMaxValueBuffer) return false;
  buffer.resize(static_cast<size_t>(needed));
  return true;
}

// ---- names ----

void persistCheckIdentifier(const char* name, const char* what) {
  // A null name counts as length 0 and is therefore refused.
  size_t n = name != nullptr ? strlen(name) : 0;
  bool ok = n >= 1 && n <= 64;
  // The cast to unsigned char keeps isalnum defined for bytes above 127; the loop stops at the
  // first refused character.
  for (size_t i = 0; ok && i < n; i++) ok = isalnum(static_cast<unsigned char>(name[i])) || name[i] == '_';
  // The message cuts the name at 100 characters, so a long rejected name still fits the text.
  if (!ok)
    starlingThrow("persistCheckIdentifier", 10001,
                  "The %s [%.100s] is not valid: use 1 to 64 letters, digits and underscores.", what,
                  name != nullptr ? name : "");
}

void persistCheckTableName(const char* name, const char* what) {
  // Runs first so that the name is known non-null and well formed before the prefix comparison.
  persistCheckIdentifier(name, what);
  // The prefix is matched without regard to case, so MQTT_x and Mqtt_x are refused as well.
  if (strncasecmp(name, "mqtt_", 5) == 0)
    starlingThrow("persistCheckTableName", 10001, "The %s [%s] names a table of the broker's own (mqtt_*).", what,
                  name);
}

void persistCheckLibraryName(const char* name) {
  size_t n = name != nullptr ? strlen(name) : 0;
  // The short-circuit keeps strstr from ever seeing a null name, because n is 0 then.
  bool ok = n >= 1 && n <= 128 && strstr(name, "..") == nullptr;
  for (size_t i = 0; ok && i < n; i++) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    // A slash is not among the allowed characters, so the name cannot carry a directory part.
    ok = isalnum(c) || c == '_' || c == '-' || c == '.';
  }
  if (!ok)
    starlingThrow(
        "persistCheckLibraryName", 10001,
        "The extractor library name [%.100s] is not valid: use letters, digits, '_', '-' and '.' without \"..\".",
        name != nullptr ? name : "");
}

// ---- formats ----

namespace {

const char* const kBinTexts[] = {"BYTE_ARRAY", "HEX", "BASE64"};
const char* const kNumberTexts[] = {"TRUNCATE"};

// base + the index of text among texts (ignoring case); unknown or null texts
// fail with 10001 naming the type.
template <size_t N>
int32_t formatCode(const char* text, const char* const (&texts)[N], int32_t base, const char* function,
                   const char* typeName) {
  // A null text skips the loop and throws. For example, "hex" matches index 1 of kBinTexts and
  // yields base + 1.
  for (size_t i = 0; text != nullptr && i < N; i++)
    if (strcasecmp(text, texts[i]) == 0) return base + static_cast<int32_t>(i);
  starlingThrow(function, 10001,
                "Field format [%s] not supported for %s type. Please check propertyFormat property provided.",
                text != nullptr ? text : "", typeName);
}

}  // namespace

int32_t MQTTPersist::GetMQTTBinFormat(const char* text) {
  // Each of the four lookups pairs one text table with its base code and the type name that goes
  // into the error.
  return formatCode(text, kBinTexts, MQTTFORMAT_BYTE_ARRAY, "MQTTPersist::GetMQTTBinFormat", "BINARY");
}

int32_t MQTTPersist::GetMQTTNumberFormat(const char* text) {
  return formatCode(text, kNumberTexts, MQTTFORMAT_TRUNCATE, "MQTTPersist::GetMQTTNumberFormat", "NUMBER");
}

int32_t MQTTPersist::GetMQTTDateFormat(const char* text) {
  return formatCode(text, kDateTexts, MQTTFORMAT_DATE_FIRST, "MQTTPersist::GetMQTTDateFormat", "DATE");
}

int32_t MQTTPersist::GetMQTTTimeFormat(const char* text) {
  return formatCode(text, kTimeTexts, MQTTFORMAT_TIME_FIRST, "MQTTPersist::GetMQTTTimeFormat", "TIME");
}

// Dispatches on the type name without regard to case and returns the format code. Both out codes
// are reset to MQTTFORMAT_NONE first. DATE and TIME also store their code in the matching out
// code. TIMESTAMP returns MQTTFORMAT_TIMESTAMP and stores its date and time parts separately.
int32_t MQTTPersistField::GetFieldFormat(const char* format, const char* typeName, int32_t* dateFormat,
                                         int32_t* timeFormat) {
  *dateFormat = MQTTFORMAT_NONE;
  *timeFormat = MQTTFORMAT_NONE;
  if (isType(typeName, {"BINARY", "VARBINARY", "LVARBINARY"})) return MQTTPersist::GetMQTTBinFormat(format);
  if (isType(typeName, {"MONEY", "CURRENCY", "NUMBER", "REAL", "DOUBLE"}))
    return MQTTPersist::GetMQTTNumberFormat(format);
  if (isType(typeName, {"DATE"})) return *dateFormat = MQTTPersist::GetMQTTDateFormat(format);
  if (isType(typeName, {"TIME"})) return *timeFormat = MQTTPersist::GetMQTTTimeFormat(format);
  // A TIMESTAMP without a format text falls through to the final throw.
  if (isType(typeName, {"TIMESTAMP"}) && format != nullptr) {
    // Matched as a prefix, so any text that begins with ISO8601 is taken as ISO8601.
    if (strncasecmp(format, "ISO8601", 7) == 0) return *dateFormat = MQTTFORMAT_ISO8601;
    // Only the first six date texts are tried, as prefixes in table order; ISO8601 was handled
    // just above.
    for (int i = 0; i < 6; i++) {
      size_t n = strlen(kDateTexts[i]);
      if (strncasecmp(format, kDateTexts[i], n) != 0) continue;
      *dateFormat = MQTTFORMAT_DATE_FIRST + i;
      // Exactly one separator character is skipped, and the rest must equal a time text. For
      // example, "DD.MM.CCYY hh.mm.ss" gives date index 2 and time index 2. An unmatched time part
      // leaves timeFormat at MQTTFORMAT_NONE but still returns MQTTFORMAT_TIMESTAMP.
      if (format[n] != '\0') {
        for (int t = 0; t < 6; t++)
          if (strcasecmp(format + n + 1, kTimeTexts[t]) == 0) *timeFormat = MQTTFORMAT_TIME_FIRST + t;
      }
      return MQTTFORMAT_TIMESTAMP;
    }
  }
  // Reached for types without formats, unknown format texts, and a TIMESTAMP without a format.
  starlingThrow("MQTTPersistField::GetFieldFormat", 10001,
                "Field format [%s] not supported for type [%s]. Please check the propertyFormat property provided.",
                format != nullptr ? format : "", typeName != nullptr ? typeName : "");
}

int32_t MQTTPersistField::GetFieldDateFormat(int32_t dateFormat) {
  // Maps a stored date code to the engine's date type number: -1, 200 and 206 give 1.
  if (dateFormat == -1 || dateFormat == 200 || dateFormat == 206) return 1;
  // For example, 203 gives 4.
  if (dateFormat >= 201 && dateFormat <= 205) return dateFormat - 199;
  starlingThrow("MQTTPersistField::GetFieldDateFormat", 10001, "Date format not supported yet.");
}

int32_t MQTTPersistField::GetFieldTimeFormat(int32_t timeFormat) {
  // Same mapping for time codes. -1 and 302 both give 3, and 305 gives 11; any other code throws.
  switch (timeFormat) {
    case 300:
      return 1;
    case 301:
      return 2;
    case -1:
    case 302:
      return 3;
    case 303:
      return 4;
    case 304:
      return 5;
    case 305:
      return 11;
    default:
      break;
  }
  starlingThrow("MQTTPersistField::GetFieldTimeFormat", 10001, "Time format not supported yet.");
}

// The scale a field element gives (`absent` when it gives none): 0 keeps
// whole numbers, and a scale below it or past the engine's is refused, where
// it was once taken for no scale at all.
namespace {

// The absent value is the caller's default: -1 at creation, and the current scale in CheckChanges,
// so an element without a scale keeps it. For example, a given 2 returns 2, while a given -1
// throws.
int32_t readScale(json_object* json, const char* key, const char* fn, int32_t absent) {
  int32_t given = 0;
  if (!zvJsonGetIntByName(json, key, &given)) return absent;
  if (given < 0 || given > kRlMostScale)
    starlingThrow(fn, 10001, "%s %d is out of limits (0 to %d)", key, given, kRlMostScale);
  return given;
}

}  // namespace

// ---- types ----

int32_t MQTTPersistField::ParseFieldType(const char* name, int32_t* binaryFlag) {
  // A missing type name reads as unsupported.
  if (name == nullptr) return -1;
  RlNamedType named;
  if (isType(name, {"VARCHAR"})) {
    // Kept in the variable character code the broker's tables have always
    // had (the engine holds it as text, as the VARCHAR of the other
    // applications): a table it made keeps matching its list.
    named = RlNamedType{RL_TYPE_VARCHAR_FIXED, RL_BINARY_FLAG_TEXT};
  } else if (!rlTypeFromName(isType(name, {"CURRENCY"}) ? "MONEY" : name, 0, &named, kBrokerTypeNames)) {
    return -1;
  }
  // The out flag is optional. A plain flag is reported as 0, which ValidateExistingField takes as
  // no flag to check.
  if (binaryFlag != nullptr) *binaryFlag = named.binaryFlag == RL_BINARY_FLAG_PLAIN ? 0 : named.binaryFlag;
  return named.code;
}

// The engine's names (rlFieldTypeName, its short and long names parted at
// one length), but a decimal is MONEY by its flag alone, as the lists read
// it back, and a national text has no name here.
const char* MQTTPersistField::GetFieldTypeName(int32_t code, int32_t width, int32_t binaryFlag) {
  // Every decimal is named by its flag alone, so NUMBER and MONEY round-trip through the field
  // lists.
  if (rlTypeClass(code) == RL_CLASS_DECIMAL) return binaryFlag == RL_BINARY_FLAG_MONEY ? "MONEY" : "NUMBER";
  if (code == RL_TYPE_NCHAR || code == RL_TYPE_NVARCHAR) return "INVALID";
  // Any code the engine cannot name is written as INVALID.
  const char* name = rlFieldTypeName(code, width, binaryFlag);
  return name != nullptr ? name : "INVALID";
}

int32_t MQTTPersistField::GetDefaultFieldWidth(int32_t code) {
  // NUMBER gets 20 and the variable texts and binaries get the short-field maximum. Other types
  // get the engine's fixed width, or 0 when the type takes a length or is unknown.
  switch (code) {
    case RL_TYPE_NUMBER:
      return 20;
    case RL_TYPE_VARCHAR_FIXED:
    case RL_TYPE_VARBINARY:
    case RL_TYPE_NVARCHAR:
      return RL_SHORT_FIELD_MOST;
    default:
      break;
  }
  const RlTypeInfo* type = rlTypeInfo(code);
  return type != nullptr && !type->takesLength ? type->width : 0;
}

bool MQTTPersistField::IsLengthCheckedType(int32_t code) {
  // True for any code outside this list, including codes the engine does not know.
  return !isOneOf(code, {RL_TYPE_BIT,      RL_TYPE_TINYINT,   RL_TYPE_UTINYINT,  RL_TYPE_SMALLINT, RL_TYPE_USMALLINT,
                         RL_TYPE_INTEGER,  RL_TYPE_UINTEGER,  RL_TYPE_MONEY4,    RL_TYPE_DATE,     RL_TYPE_TIME4,
                         RL_TYPE_REAL,     RL_TYPE_DOUBLE,    RL_TYPE_NUMBER,    RL_TYPE_TIMESTAMP8, RL_TYPE_MONEY,
                         RL_TYPE_VARCHAR_FIXED, RL_TYPE_LONG, RL_TYPE_BIGINT,    RL_TYPE_UBIGINT,  RL_TYPE_TIMESTAMP,
                         RL_TYPE_TIME,     RL_TYPE_JSON});
}

bool MQTTPersistField::HasWidth(int32_t code) {
  // The types whose element width LossyChange compares against an existing column's length.
  return isOneOf(code, {RL_TYPE_BINARY_FIXED, RL_TYPE_CHAR, RL_TYPE_VARCHAR_FIXED, RL_TYPE_CHAR1, RL_TYPE_VARCHAR1,
                        RL_TYPE_BINARY, RL_TYPE_VARBINARY, RL_TYPE_CHAR4});
}

bool MQTTPersistField::IsBinaryContent(int32_t type, int32_t binaryFlag, int32_t width) {
  // VARBINARY holds text only when it is flagged as text and its width is within the short-name
  // range; LONG is binary unless flagged as text.
  if (type == RL_TYPE_BINARY_FIXED || type == RL_TYPE_BINARY) return true;
  if (type == RL_TYPE_VARBINARY) return !(binaryFlag == RL_BINARY_FLAG_TEXT && rlFitsShortName(type, width));
  if (type == RL_TYPE_LONG) return binaryFlag != RL_BINARY_FLAG_TEXT;
  return false;
}

bool MQTTPersistField::IsBinaryContent() const { return IsBinaryContent(type, binaryFlag, width); }

// ---- construction ----

void MQTTPersistField::readType(json_object* json, const char* typeKey, const char* widthKey, const char* scaleKey,
                                const MQTTPersist* persist) {
  // The type is parsed first because the default width and the binary width adjustment both depend
  // on it.
  const char* typeText = textOr(json, typeKey);
  type = ParseFieldType(typeText, &binaryFlag);
  if (type < 0)
    starlingThrow("MQTTPersistField::MQTTPersistField", 10001,
                  "%s is not a supported field type in MQTT Persistence layer. Please refer to the documentation in "
                  "order to check the supported field type list.",
                  typeText);
  int32_t given = 0;
  // A given width is kept even when it is 0; only a missing width takes the type's default.
  width = zvJsonGetIntByName(json, widthKey, &given) ? given : GetDefaultFieldWidth(type);
  // For example, a VARBINARY given fieldWidth 100 is stored as 102; CheckChanges adds the same 2
  // so that an unchanged element compares equal.
  if (type == RL_TYPE_BINARY || type == RL_TYPE_VARBINARY) width += 2;
  // MONEY takes its scale as NUMBER does; without one the engine keeps
  // money's own four decimals, as every other writer of it does.
  scale = readScale(json, scaleKey, "MQTTPersistField::MQTTPersistField", -1);
  const char* formatText = textOr(json, "propertyFormat");
  // An explicit propertyFormat wins, and GetFieldFormat fills dateFormat and timeFormat as the
  // type requires.
  if (formatText != nullptr) {
    format = GetFieldFormat(formatText, typeText, &dateFormat, &timeFormat);
  } else if (persist != nullptr) {
    if (isType(typeText, {"BINARY", "VARBINARY", "LVARBINARY"}))
      format = persist->GetDefaultBinFormat();
    else if (isType(typeText, {"TIMESTAMP"}))
      format =
          persist->GetDefaultDateFormat() != -1 ? persist->GetDefaultDateFormat() : persist->GetDefaultTimeFormat();
    else if (isType(typeText, {"DATE"}))
      format = persist->GetDefaultDateFormat();
    else if (isType(typeText, {"TIME"}))
      format = persist->GetDefaultTimeFormat();
    // The column reads its texts in the topic's default forms: a field
    // without a format of its own takes them as its own.
    if (isType(typeText, {"DATE", "TIMESTAMP"})) dateFormat = persist->GetDefaultDateFormat();
    if (isType(typeText, {"TIME", "TIMESTAMP"})) timeFormat = persist->GetDefaultTimeFormat();
  }
}

MQTTPersistField::MQTTPersistField(json_object* json, const MQTTPersist* persist) {
  // The path, name and type are each checked for presence, and the name for form, before any
  // member is set; a missing one throws 10004.
  const char* path = textOr(json, "propertyPath");
  if (path == nullptr) starlingThrow("MQTTPersistField::MQTTPersistField", 10004, "Missing Tag Name");
  const char* name = textOr(json, "fieldName");
  if (name == nullptr) starlingThrow("MQTTPersistField::MQTTPersistField", 10004, "Missing Field Name");
  persistCheckIdentifier(name, "field name");
  if (textOr(json, "fieldType") == nullptr)
    starlingThrow("MQTTPersistField::MQTTPersistField", 10004, "Missing Field Type");
  // Marks a field read from an element, unlike the built-in columns made by NewColumnField and
  // NewTimestampField.
  hasPath = true;
  propertyPath = path;
  fieldName = name;
  readType(json, "fieldType", "fieldWidth", "fieldScale", persist);
  int32_t givenCount = 1;
  // A missing or negative count becomes 1. A count of 0 is kept, and ColumnNames still gives it
  // one column.
  count = zvJsonGetIntByName(json, "fieldCount", &givenCount) && givenCount >= 0 ? givenCount : 1;
  // The count also bounds how many columns ColumnNames yields.
  if (count > 1024) starlingThrow("MQTTPersistField::MQTTPersistField", 10001, "fieldCount %d is above 1024", count);
}

// The payload column is a LONG with width 0.
MQTTPersistField* MQTTPersistField::NewSourcePayloadField() { return NewColumnField("source_payload", RL_TYPE_LONG, 0); }

MQTTPersistField* MQTTPersistField::NewColumnField(const char* name, int32_t type, int32_t width) {
  // The caller owns the returned field. hasPath keeps its default, so Extract passes a null path
  // for it.
  auto* field = new MQTTPersistField();
  field->fieldName = name;
  field->type = type;
  field->width = width;
  return field;
}

MQTTPersistField* MQTTPersistField::NewTimestampField() {
  auto* field = new MQTTPersistField();
  field->fieldName = "ts";
  field->type = RL_TYPE_TIMESTAMP;
  // Uses the engine's fixed width for TIMESTAMP; rlTypeInfo is expected to know this type.
  field->width = rlTypeInfo(RL_TYPE_TIMESTAMP)->width;
  return field;
}

std::vector<std::string> MQTTPersistField::ColumnNames() const {
  // A count of 0 or 1 maps to a single column named after the field.
  if (count < 2) return {fieldName};
  std::vector<std::string> names;
  // Index suffixes start at 0. For example, "temp" with count 3 gives temp0, temp1 and temp2.
  for (int i = 0; i < count; i++) {
    char name[32];
    snprintf(name, sizeof name, "%s%d", fieldName.c_str(), i);
    names.emplace_back(name);
  }
  return names;
}

json_object* MQTTPersistField::GetJson() const {
  // Builds the element form of the field: the path appears only for element fields, width only
  // when above 0, scale only when given, and count only when above 1.
  json_object* json = zvJsonAlloc();
  if (json == nullptr)
    starlingThrow("MQTTPersistField::GetJson", 10006,
                  "Not able to build JSON with topic persistence field information. JSON allocation failed.");
  if (hasPath) zvJsonAddString(json, "propertyPath", propertyPath.c_str());
  zvJsonAddString(json, "fieldName", fieldName.c_str());
  zvJsonAddString(json, "fieldType", GetFieldTypeName(type, width, binaryFlag));
  if (width > 0) zvJsonAddInt(json, "fieldWidth", width);
  if (scale >= 0) zvJsonAddInt(json, "fieldScale", scale);
  if (count > 1) zvJsonAddInt(json, "fieldCount", count);
  return json;
}

// Runs the constructor's checks, then updates the members in place. Returns true when anything
// that shapes the column changed: name, type, flag, width, scale or count.
bool MQTTPersistField::CheckChanges(json_object* json) {
  const char* fn = "MQTTPersistField::CheckChanges";
  const char* path = textOr(json, "propertyPath");
  if (path == nullptr) starlingThrow(fn, 10004, "Missing Tag Name");
  const char* name = textOr(json, "fieldName");
  if (name == nullptr) starlingThrow(fn, 10004, "Missing Field Name");
  persistCheckIdentifier(name, "field name");
  const char* typeText = textOr(json, "fieldType");
  if (typeText == nullptr) starlingThrow(fn, 10004, "Missing Field Type");
  int32_t newFlag = 0;
  int32_t newType = ParseFieldType(typeText, &newFlag);
  if (newType < 0)
    starlingThrow(fn, 10001,
                  "%s is not a supported field type in MQTT Persistence layer. Please refer to the documentation in "
                  "order to check the supported field type list.",
                  typeText);
  // The path is taken without counting as a change, since it only steers extraction and not the
  // column.
  propertyPath = path;
  bool changed = false;
  if (fieldName != name) fieldName = name, changed = true;
  if (newType != type || newFlag != binaryFlag) type = newType, binaryFlag = newFlag, changed = true;
  int32_t newWidth = 0;
  if (!zvJsonGetIntByName(json, "fieldWidth", &newWidth)) newWidth = GetDefaultFieldWidth(type);
  // Binary columns carry 2 more than asked, as at creation: an unchanged
  // element keeps its column.
  if (type == RL_TYPE_BINARY || type == RL_TYPE_VARBINARY) newWidth += 2;
  if (newWidth != width) width = newWidth, changed = true;
  // A missing fieldScale keeps the current scale, because that scale is passed as the absent
  // value.
  int32_t value = readScale(json, "fieldScale", fn, scale);
  if (value != scale) scale = value, changed = true;
  // Only a given count that differs is considered. A negative count throws here, while creation
  // maps it to 1.
  if (zvJsonGetIntByName(json, "fieldCount", &value) && value != count) {
    // Creation's bound holds for an alteration too.
    if (value < 0 || value > 1024) starlingThrow(fn, 10001, "fieldCount %d is out of limits (0 to 1024)", value);
    count = value, changed = true;
  }
  return changed;
}

// ---- columns of existing tables ----

bool MQTTPersistField::AcceptsColumnType(int32_t type, int32_t existing) {
  // Accepts the field's own type, plus the listed variants for some types. The relation is one-way
  // except between VARCHAR_FIXED and VARBINARY: a CHAR field accepts a CHAR1 column, but a CHAR1
  // field accepts only CHAR1.
  bool accepted = existing == type;
  switch (type) {
    case RL_TYPE_TINYINT:
      accepted = accepted || existing == RL_TYPE_UTINYINT;
      break;
    case RL_TYPE_SMALLINT:
      accepted = accepted || existing == RL_TYPE_USMALLINT;
      break;
    case RL_TYPE_INTEGER:
      accepted = accepted || existing == RL_TYPE_UINTEGER;
      break;
    case RL_TYPE_NUMBER:
      accepted = accepted || existing == RL_TYPE_MONEY4 || existing == RL_TYPE_MONEY;
      break;
    case RL_TYPE_TIME:
      accepted = accepted || existing == RL_TYPE_TIME4;
      break;
    case RL_TYPE_TIMESTAMP:
      accepted = accepted || existing == RL_TYPE_TIMESTAMP8;
      break;
    case RL_TYPE_CHAR:
      accepted = accepted || existing == RL_TYPE_CHAR1 || existing == RL_TYPE_CHAR4;
      break;
    case RL_TYPE_VARCHAR_FIXED:
      accepted = accepted || existing == RL_TYPE_VARCHAR1 || existing == RL_TYPE_VARBINARY;
      break;
    case RL_TYPE_VARBINARY:
      accepted = accepted || existing == RL_TYPE_VARCHAR_FIXED || existing == RL_TYPE_VARCHAR1;
      break;
    default:
      break;
  }
  return accepted;
}

namespace {
// Rank of the integer types (0: not one): a wider one holds every value of a
// narrower one unchanged.
int integerRank(int32_t type) {
  // Signed and unsigned types share a rank, so changing between them never counts as narrowing.
  if (type == RL_TYPE_TINYINT || type == RL_TYPE_UTINYINT) return 1;
  if (type == RL_TYPE_SMALLINT || type == RL_TYPE_USMALLINT) return 2;
  if (type == RL_TYPE_INTEGER || type == RL_TYPE_UINTEGER) return 3;
  if (type == RL_TYPE_BIGINT) return 4;
  return 0;
}
}  // namespace

// Returns a reason text when moving from the existing column to this field would lose data, or
// null when it would not. For example, an existing SMALLINT (rank 2) under a new INTEGER (rank 3)
// returns null, while an existing INTEGER under a new TINYINT returns the type reason.
const char* MQTTPersistField::LossyChange(int32_t existingType, int32_t existingLength, int32_t existingScale) const {
  if (!AcceptsColumnType(type, existingType)) {
    int from = integerRank(existingType), to = integerRank(type);
    // from being 0 covers any existing column that is not an integer; a non-integer new type has
    // rank 0, so it also fails the to < from test.
    if (from == 0 || to < from) return "its values would be read as another type";
    return nullptr;  // a wider integer
  }
  // A width of 0 means no width was given, so no cut can be judged.
  if (HasWidth(type) && width > 0 && width < existingLength) return "its values would be cut to the shorter length";
  // The scale is compared only when both sides have one (0 or above).
  if (type == RL_TYPE_NUMBER && scale >= 0 && existingScale >= 0 && scale != existingScale)
    return "its values would be read with another scale";
  return nullptr;
}

void MQTTPersistField::ValidateExistingField(const char* column, ZVTable* table, char* error) const {
  // Throws 10005 at the first mismatch, checking in order: missing column, binary flag, type,
  // length, scale. The column lookup must succeed before any of the later checks use f.
  const char* fn = "MQTTPersistField::ValidateExistingField";
  const char* tableName = table->GetName();
  ZVField* f = nullptr;
  try {
    // A missing column is reported by GetField as a ZVException, which is turned into the schema
    // message.
    f = table->GetField(column);
  } catch (const ZVException&) {
    throwClient(fn, 10005, error, "Table [%s] already exists, but schema doesn't match. Missing field [%s].", tableName,
                column);
  }
  // A flag of 0 requires nothing of the column.
  if (binaryFlag != 0 && rlGetFieldBinaryFlag(f->GetHandle()) != binaryFlag)
    throwClient(fn, 10005, error,
                "Table [%s] already exists, but schema doesn't match. Field [%s] has binary flag of [%d], but it was "
                "expected to be [%d].",
                tableName, column, binaryFlag, rlGetFieldBinaryFlag(f->GetHandle()));
  int32_t existing = f->GetType();
  bool accepted = AcceptsColumnType(type, existing);
  if (!accepted)
    throwClient(fn, 10005, error,
                "Table [%s] already exists, but schema doesn't match. Field [%s] is of type [%d], but it was expected "
                "to be [%d].",
                tableName, column, type, existing);
  // A width of 0 skips the length comparison.
  if (IsLengthChecked() && width > 0 && f->GetLength() != width)
    throwClient(fn, 10005, error,
                "Table [%s] already exists, but schema doesn't match. Field [%s] is lenght of [%d], but it was "
                "expected to be [%d].",
                tableName, column, width, f->GetLength());
  // Unlike LossyChange, a scale of 0 is not compared here; only a positive scale must match.
  if (type == RL_TYPE_NUMBER && scale > 0 && f->GetScale() != scale)
    throwClient(fn, 10005, error,
                "Table [%s] already exists, but schema doesn't match. Field [%s] is scale of [%d], but it was expected "
                "to be [%d].",
                tableName, column, scale, f->GetScale());
}

void MQTTPersistField::UpdateFieldFormat(ZVTable* table) const {
  // Only date and time classes carry a default text form, and ISO8601 values are stored as packed
  // date-times, so these are skipped.
  if (!isDateOrTime(type) || format == MQTTFORMAT_ISO8601) return;
  try {
    // Every column of a multi-column field gets the same date and time forms; a ZVException is
    // rethrown with its own code.
    for (const std::string& column : ColumnNames())
      table->GetField(column.c_str())
          ->SetFieldDefaultDateTimeType(GetFieldDateFormat(dateFormat), GetFieldTimeFormat(timeFormat));
  } catch (const ZVException& e) {
    starlingThrow("MQTTPersistField::UpdateFieldFormat", e.GetErrorCode(),
                  "Not able to set date and time format of field [%s] - %s", fieldName.c_str(), e.GetErrorMsg());
  }
}

// ---- values ----

int32_t MQTTPersistField::Extract(int64_t context, std::vector<char>& buffer, int32_t* entries, char* error,
                                  const MQTTPersist* persist) const {
  // The binary choice is made once and shared by the list and single extractors.
  bool binary = IsBinaryContent();
  int32_t length = 0;
  const MQTTExtractor& ex = persist->Extractor();
  // Cleared so that a failure the extractor does not describe still formats an empty reason.
  error[0] = '\0';
  *entries = 0;
  int32_t rc = persistExtractInto(buffer, &length, [&](void* data, int32_t size, int32_t* len) {
    // List fields also report how many entries they wrote; single fields without a path pass null
    // to the extractor.
    if (count >= 2)
      return ex.extractList(propertyPath.c_str(), type, binary, format, context, data, size, len, entries, error);
    return ex.extract(hasPath ? propertyPath.c_str() : nullptr, type, binary, format, context, data, size, len, error);
  });
  // On success, the return value is the byte count the extractor reported.
  if (rc == 0) return length;
  if (count >= 2)
    throwClient("MQTTPersistField::SetMultipleFieldValues", rc, error,
                "Not able to set multiple field values for [%s] - %.900s", fieldName.c_str(),
                std::string(error).c_str());
  throwClient("MQTTPersistField::SetFieldValue", rc, error, "Not able to set value to field [%s] - %.900s",
              fieldName.c_str(), std::string(error).c_str());
}

void MQTTPersistField::SetFieldValue(ZVRecord* record, int64_t context, char* error, const MQTTPersist* persist) const {
  // Extract may grow this buffer, so its data is taken only after Extract returns.
  std::vector<char>& buffer = threadValueBuffer();
  int32_t entries = 0;
  int32_t length = Extract(context, buffer, &entries, error, persist);
  SetExtracted(record, buffer.data(), length, entries, error);
}

void MQTTPersistField::SetExtracted(ZVRecord* record, const char* data, int32_t length, int32_t entries,
                                    char* error) const {
  if (count >= 2) return setExtractedList(record, data, length, entries, error);
  ZVFieldValue value;
  // A zero-length value leaves the column unset without an error.
  if (!ValueOf(data, length, &value, error)) return;
  try {
    record->SetFields(&value, 1);
  } catch (const ZVException& e) {
    // The refusal is reported with the value that was being set.
    ThrowRefused(value, e, error);
  }
}

// Decodes the extracted bytes by type into value. For Blob and Text, value points into data and is
// not a copy, so data must outlive SetFields. Returns false only for a zero-length extract.
bool MQTTPersistField::ValueOf(const char* data, int32_t length, ZVFieldValue* value, char* error) const {
  const char* fn = "MQTTPersistField::SetFieldValue";
  const char* name = fieldName.c_str();
  if (length == 0) return false;
  // Throws 10017 when the extractor returned fewer bytes than the type needs.
  auto need = [&](size_t bytes) {
    if (static_cast<size_t>(length) < bytes)
      throwClient(fn, 10017, error, "Not able to set value to field [%s]. The extractor returned %d bytes.", name,
                  length);
  };
  value->name = name;
  // Narrow integers arrive as 4 bytes in host order; BIT is reduced to 0 or 1.
  if (rlIsNarrowInteger(type)) {
    need(4);
    int32_t v;
    memcpy(&v, data, 4);
    value->kind = ZVFieldValue::Kind::Integer;
    value->integer = type == RL_TYPE_BIT ? v != 0 : v;
  } else if (isDeliveredAsDouble(type)) {
    need(8);
    value->kind = ZVFieldValue::Kind::Float;
    memcpy(&value->real, data, 8);
  } else if (type == RL_TYPE_BIGINT || type == RL_TYPE_UBIGINT) {
    need(8);
    value->kind = ZVFieldValue::Kind::Integer;
    memcpy(&value->integer, data, 8);
  } else if (IsBinaryContent()) {
    value->kind = ZVFieldValue::Kind::Blob;
    value->bytes = data;
    value->size = static_cast<size_t>(length);
  } else if ((type == RL_TYPE_DATE || type == RL_TYPE_TIMESTAMP8 || type == RL_TYPE_TIMESTAMP) &&
             format == MQTTFORMAT_ISO8601) {
    need(8);
    int64_t v;
    memcpy(&v, data, 8);
    // For example, v = -1500 gives seconds -1 and millis -500 (division truncates toward zero),
    // and the next line turns that into -2 seconds plus 500 ms.
    int64_t seconds = type == RL_TYPE_TIMESTAMP ? v / 1000 : v;
    int millis = type == RL_TYPE_TIMESTAMP ? static_cast<int>(v - seconds * 1000) : 0;
    if (millis < 0) seconds -= 1, millis += 1000;  // before 1970: the second below
    struct tm t {};
    value->kind = ZVFieldValue::Kind::DateTime;
    // tm_year counts from 1900 and tm_mon from 0, hence the offsets. A nonzero result from
    // rlPackDateTime is refused.
    if (utcParts(seconds, &t) && rlPackDateTime(&value->dateTime, t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                                                t.tm_hour, t.tm_min, t.tm_sec, millis) != 0)
      throwClient(fn, 10017, error, "Not able to set binary pack datetime value for field [%s]. The value is refused",
                  name);
  } else {
    // A text ended by a zero byte within the length returned.
    if (memchr(data, '\0', static_cast<size_t>(length)) == nullptr)
      throwClient(fn, 10017, error,
                  "Not able to set value to field [%s]. The extractor returned an unterminated text.", name);
    // strlen stops at the first zero, which the check above proved lies within length.
    size_t textLength = strlen(data);
    // For example, a width of 102 with a 2-byte prefix leaves 100 bytes of content.
    const int32_t content = width - rlLengthPrefix(type);  // a stored width counts the length prefix
    // Only variable texts within the short-name range are measured here; longer or other types are
    // left for the engine's setter to refuse.
    if ((type == RL_TYPE_VARCHAR_FIXED || type == RL_TYPE_VARCHAR1 || (type == RL_TYPE_VARBINARY && binaryFlag == RL_BINARY_FLAG_TEXT)) &&
        rlFitsShortName(type, width) && textLength > static_cast<size_t>(content))
      throwClient(fn, 10017, error,
                  "Not able to set value to field [%s]. String is too long. Field width is %d bytes and string is %d "
                  "bytes long. The value is refused.",
                  name, content, static_cast<int>(textLength));
    value->kind = ZVFieldValue::Kind::Text;
    value->bytes = data;
    value->size = textLength;
  }
  return true;
}

void MQTTPersistField::ThrowRefused(const ZVFieldValue& value, const ZVException& e, char* error) const {
  const char* fn = "MQTTPersistField::SetFieldValue";
  const char* name = fieldName.c_str();
  // Every kind but Text throws inside its case; Text falls through to the final message, which
  // shows an excerpt of the text.
  switch (value.kind) {
    case ZVFieldValue::Kind::Integer:
      throwClient(fn, 10017, error, "Not able to set value [%lld] to field [%s]. The value is refused - %s",
                  static_cast<long long>(value.integer), name, e.GetErrorMsg());
    case ZVFieldValue::Kind::Float:
      throwClient(fn, 10017, error, "Not able to set value [%f] to field [%s]. The value is refused - %s", value.real,
                  name, e.GetErrorMsg());
    case ZVFieldValue::Kind::Blob:
      throwClient(fn, 10017, error, "Not able to set binary buffer to field [%s]. The value is refused - %s", name,
                  e.GetErrorMsg());
    case ZVFieldValue::Kind::DateTime:
      throwClient(fn, 10017, error, "Not able to set value datetime value to field [%s]. The value is refused - %s",
                  name, e.GetErrorMsg());
    case ZVFieldValue::Kind::Text:
      break;
  }
  throwClient(fn, 10017, error, "Not able to set value [%s] to field [%s]. The value is refused - %s",
              vokt_utf8::excerpt(std::string_view(value.bytes, value.size)).c_str(), name, e.GetErrorMsg());
}

// Walks the entries of an extracted list, each checked against the bytes the
// library returned: fn(index, value, length) for each.
bool persistWalkList(const char* data, int32_t size, int32_t count,
                     const std::function<void(int32_t, const char*, int32_t)>& fn) {
  // Each entry is a 4-byte length followed by that many bytes. pos is 64-bit, so pos + 4 + length
  // cannot overflow. For example, with size 10, a first entry of length 3 moves pos to 7, and a
  // second entry then needs 11 bytes and fails. Entries before a failure have already gone to fn;
  // bytes after the last entry are ignored.
  int64_t pos = 0;
  for (int32_t i = 0; i < count; i++) {
    if (pos + 4 > size) return false;
    int32_t length;
    memcpy(&length, data + pos, 4);
    if (length < 0 || pos + 4 + length > size) return false;
    fn(i, data + pos + 4, length);
    pos += 4 + length;
  }
  return true;
}

// Sets one list entry into a column by type; false when the type takes no
// entry. Throws ZVException from the setter.
bool persistSetEntry(ZVRecord* record, const char* column, int32_t type, bool binary, const char* value, int32_t length,
                     char* error, const char* where) {
  const char* fn = "MQTTPersistField::SetMultipleFieldValues";
  // A zero-length entry leaves its column untouched and still counts as taken.
  if (length == 0) return true;
  auto need = [&](int32_t bytes) {
    if (length < bytes)
      throwClient(fn, 10017, error, "Not able to set value to field [%s]%s. The extractor returned %d bytes.", column,
                  where, length);
  };
  // The inner catches give each kind its own message; the outer catch reports any other
  // ZVException from the branches as 10017.
  try {
    if (rlIsNarrowInteger(type)) {
      need(4);
      int32_t v;
      memcpy(&v, value, 4);
      try {
        if (type == RL_TYPE_BIT)
          record->SetFieldAsBool(column, v);
        else
          record->SetFieldAsSigned(column, v);
      } catch (const ZVException& e) {
        throwClient(fn, 10017, error, "Not able to set value [%d] to field [%s]%s. The value is refused - %s", v,
                    column, where, e.GetErrorMsg());
      }
    } else if (isDeliveredAsDouble(type)) {
      need(8);
      double v;
      memcpy(&v, value, 8);
      try {
        record->SetFieldAsFloat(column, v);
      } catch (const ZVException& e) {
        throwClient(fn, 10017, error, "Not able to set value [%f] to field [%s]%s. The value is refused - %s", v,
                    column, where, e.GetErrorMsg());
      }
    } else if (type == RL_TYPE_BIGINT || type == RL_TYPE_UBIGINT) {
      need(8);
      int64_t v;
      memcpy(&v, value, 8);
      try {
        record->SetFieldAsBigint(column, v);
      } catch (const ZVException& e) {
        throwClient(fn, 10017, error, "Not able to set value [%lld] to field [%s]%s. The value is refused - %s",
                    static_cast<long long>(v), column, where, e.GetErrorMsg());
      }
    } else if (binary || rlTypeClass(type) == RL_CLASS_BINARY) {
      try {
        record->SetFieldAsBlob(column, value, static_cast<size_t>(length));
      } catch (const ZVException& e) {
        throwClient(fn, 10017, error, "Not able to set binary buffer to field [%s]%s. The value is refused - %s",
                    column, where, e.GetErrorMsg());
      }
    } else if (isDeliveredAsText(type)) {
      // strnlen bounds the text to the entry's bytes even when no zero byte ends it.
      std::string text(value, strnlen(value, static_cast<size_t>(length)));
      try {
        record->SetFieldAsString(column, text.c_str());
      } catch (const ZVException& e) {
        throwClient(fn, 10017, error, "Not able to set value [%.200s] to field [%s]%s. The value is refused - %s",
                    text.c_str(), column, where, e.GetErrorMsg());
      }
    } else {
      // Any type outside these groups is not set and reports false.
      return false;
    }
  } catch (const ZVException& e) {
    throwClient(fn, 10017, error, "Not able to set value to field [%s]%s. The value is refused - %s", column, where,
                e.GetErrorMsg());
  }
  return true;
}

void MQTTPersistField::setExtractedList(ZVRecord* record, const char* data, int32_t size, int32_t entries,
                                        char* error) const {
  bool binary = IsBinaryContent();
  // Entries beyond the column count are skipped, and columns without an entry are left unset; the
  // setter's false result is not acted on.
  std::vector<std::string> columns = ColumnNames();
  bool whole = persistWalkList(data, size, entries, [&](int32_t i, const char* value, int32_t length) {
    if (i < static_cast<int32_t>(columns.size()))
      persistSetEntry(record, columns[static_cast<size_t>(i)].c_str(), type, binary, value, length, error, "");
  });
  // The entries walked before the overrun have already been set on the record when this throws.
  if (!whole)
    throwClient("MQTTPersistField::SetMultipleFieldValues", 10017, error,
                "Not able to set multiple field values for [%s] - the list is longer than the bytes returned",
                fieldName.c_str());
}
