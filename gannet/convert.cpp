// Conversions between JSON and the engine's tables, fields and records.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <strings.h>

#include "gannet.h"

namespace gannet {

int setError(json_object* reply, int code, const char* message, int status) {
  // Whichever resource wrote: the engine refused the write because the user
  // is not an administrator (of the broker's database), not because it failed.
  if (code == RL_READ_ONLY) {
    message = "Only an administrator of the server writes this database";
    status = 403;
  }
  // A trigger of the database passed the record over: nothing was stored.
  if (code == RL_NOT_WRITTEN) {
    message = appkit::kRecordPassedOver;
    status = 409;
  }
  if (reply) {
    json_object_object_add(reply, "_errorCode", json_object_new_int(code));
    json_object_object_add(reply, "_errorMessage", json_object_new_string(message));
  }
  return status;
}

int setJsonFormatError(json_object* reply, const char* detailFormat, ...) {
  if (!reply) return 400;
  char message[1024] = "incorrect json format";
  if (detailFormat) {
    char detail[1000];
    va_list args;
    va_start(args, detailFormat);
    std::vsnprintf(detail, sizeof detail, detailFormat, args);
    va_end(args);
    std::snprintf(message, sizeof message, "incorrect json format: %s", detail);
  }
  return setError(reply, kJsonFormat, message, 400);
}

namespace {

// The engine's codes for a table that is not there (any more) or that is
// closed under its handle: a write meets them at its first call on a table
// dropped or closed by another connection after it was opened.
bool isTableAccessCode(int rc) { return rc == 12 || rc == RL_NO_TABLE || rc == RL_FILE_BLOCKED || rc == RL_NOT_OPEN; }

int tableAccessError(json_object* reply, int rc) {
  return setError(reply, rc, "cannot access table", rc == 12 || rc == RL_NO_TABLE ? 404 : 500);
}

}  // namespace

RLHANDLE openTable(RLHANDLE database, const char* name, int* status, json_object* reply) {
  *status = 200;
  RLHANDLE table = rlAllocTable(database);
  if (!table) {
    *status = setError(reply, kClientNoMemory, "cannot access table", 500);
    return nullptr;
  }
  int rc = rlOpenTable(table, name, 0);
  if (rc != 0) {
    *status = tableAccessError(reply, rc);
  } else if (rlCheckTableSupport(table) != 1) {
    *status = setError(reply, kTableNotServed, "cannot access table", 500);
  } else {
    return table;
  }
  rlFreeTable(table);
  return nullptr;
}

RLHANDLE openTableRecord(RLHANDLE database, const char* name, int* status, json_object* reply) {
  RLHANDLE table = openTable(database, name, status, reply);
  if (!table) return nullptr;
  RLHANDLE record = rlAllocRecord(table);
  if (!record) {
    // Its logon ended under it (an administrator's kill), or no memory.
    int rc = rlGetError(table);
    *status = setError(reply, rc != 0 ? rc : kClientNoMemory, "cannot access table", 500);
    rlFreeTable(table);
  }
  return record;
}

void closeTableRecord(RLHANDLE record) {
  RLHANDLE table = rlGetTableOfHandle(record);
  rlFreeRecord(record);
  rlFreeTable(table);
}

bool wholeDecimalOf(const char* text, int64_t* value) {
  if (!text) return false;
  const char* digits = *text == '-' ? text + 1 : text;
  if (!*digits || std::strspn(digits, "0123456789") != std::strlen(digits)) return false;
  errno = 0;
  long long parsed = std::strtoll(text, nullptr, 10);
  if (errno == ERANGE) return false;
  *value = parsed;
  return true;
}

// ---- type names --------------------------------------------------------------------

int fieldTypeFromName(const char* name, int precision, int* binaryFlag, int* prefixWidth) {
  RlNamedType named;
  *binaryFlag = RL_BINARY_FLAG_PLAIN;
  *prefixWidth = 0;
  if (!rlTypeFromName(name, precision, &named)) return 0;
  *binaryFlag = named.binaryFlag;
  *prefixWidth = rlLengthPrefix(named.code);
  return named.code;
}


// ---- values ------------------------------------------------------------------------

namespace {

// MONEY and NUMBER keep their declared precision and scale: they travel as
// decimal text, never through a double or a 64-bit integer.
bool isDecimalType(int type) { return rlTypeClass(type) == RL_CLASS_DECIMAL; }

// The status of a value's assignment: the table gone under the record
// answers as a table that is not there, a value the field's type refuses
// (no value of it, too long) as a value that does not fit its field. Any
// other failure is no fault of the value: the table's definition changed
// while the record was written (another client reordered its fields), or
// the table was busy or its storage failed; the same body may be sent again.
int assigned(int rc, const char* name, json_object* reply) {
  if (rc == 0) return 200;
  if (isTableAccessCode(rc)) return tableAccessError(reply, rc);
  if (rc == RL_BAD_VALUE || rc == RL_VALUE_TOO_LONG)
    return setJsonFormatError(reply, "value assignment for %s field failed", name);
  const char* cause = rc == RL_BUSY || rc == RL_LOCK_TIMED_OUT
                          ? "the table is busy"
                          : rc == RL_STORAGE_ERROR || rc == RL_UNKNOWN_FIELD
                                ? "the table's definition changed while the record was written, or its storage failed"
                                : "the database failed";
  char message[512];
  std::snprintf(message, sizeof message, "value assignment for %s field failed: %s; send it again", name, cause);
  return setError(reply, rc, message, 500);
}

// A JSON field holds the JSON value it is given, whatever its type, as the
// text it was sent as (the body's values write themselves so): a number keeps
// its digits, an object its repeated names, a string stays a string.
int storeJsonText(RLHANDLE record, int number, const char* name, json_object* value, json_object* reply) {
  const char* text = json_object_to_json_string_ext(value, JSON_C_TO_STRING_PLAIN);
  if (!text) return setError(reply, kOutOfMemory, "Out of memory", 500);
  return assigned(rlSetFieldAsText(record, number, text), name, reply);
}

// An unsigned field takes a whole number of its width's range, read from
// the number's text as sent: past the signed range the parser's value is a
// double or clamped to the largest unsigned one. 0 when the text is no
// whole number, for the caller's own reading.
int unsignedToField(RLHANDLE record, int number, const char* name, std::string_view text, json_object* reply) {
  int64_t stored = 0;
  switch (appkit::unsignedFieldValue(rlGetFieldType(rlGetField(record, number)), text, &stored)) {
    case appkit::UnsignedFit::fits:
      return assigned(rlSetFieldAsInt64(record, number, stored), name, reply);
    case appkit::UnsignedFit::outOfRange:
      return setJsonFormatError(reply, "value for %s field is out of range", name);
    case appkit::UnsignedFit::notWhole:
      break;
  }
  return 0;
}

bool isUnsignedField(RLHANDLE record, int number) {
  return appkit::isUnsignedInteger(rlGetFieldType(rlGetField(record, number)));
}

// An integer field takes a number written with a fraction or an exponent
// only when its digits make a whole number in range, stored exactly.
int wholeNumberToField(RLHANDLE record, int number, const char* name, json_object* value, json_object* reply) {
  const char* text = json_object_to_json_string_ext(value, JSON_C_TO_STRING_PLAIN);
  if (!text) return setError(reply, kOutOfMemory, "Out of memory", 500);
  // An unsigned 64-bit field takes whole numbers past the signed range too (1e19).
  std::string digits;
  const bool isUnsigned = isUnsignedField(record, number);
  int64_t whole = 0;
  switch (isUnsigned ? appkit::wholeDigitsOf(text, &digits) : appkit::wholeNumberOf(text, &whole)) {
    case appkit::Wholeness::fraction:
      return setJsonFormatError(reply, "value for %s field is not a whole number", name);
    case appkit::Wholeness::outOfRange:
      return setJsonFormatError(reply, "value for %s field is out of range", name);
    case appkit::Wholeness::whole:
      break;
  }
  if (isUnsigned) return unsignedToField(record, number, name, digits, reply);
  return assigned(rlSetFieldAsInt64(record, number, whole), name, reply);
}

// A decimal with more places than its field keeps would be stored rounded
// (123.456 as 123.46 in a NUMBER(5,2), 0.001 as 0): refused, judged by its
// text as sent. 0 when it is kept as sent, else the error status.
int refusedPastPlaces(RLHANDLE record, int number, const char* name, std::string_view text, json_object* reply) {
  const int kept = rlGetFieldKeptDecimals(rlGetField(record, number));  // -1: every place
  if (kept < 0 || appkit::decimalPlaces(text) <= kept) return 0;
  return setJsonFormatError(reply, "value for %s field has more decimal places than the %d it keeps", name, kept);
}

// A bit keeps a truth value: true or false, or the number 0 or 1 (1.0 and
// 1e0 are 1); any other number (2, -1, 0.5) would be kept as 1.
int numberToBit(RLHANDLE record, int number, const char* name, json_object* value, json_object* reply) {
  const char* text = json_object_to_json_string_ext(value, JSON_C_TO_STRING_PLAIN);
  if (!text) return setError(reply, kOutOfMemory, "Out of memory", 500);
  int64_t whole = 0;
  if (appkit::wholeNumberOf(text, &whole) != appkit::Wholeness::whole || (whole != 0 && whole != 1))
    return setJsonFormatError(reply, "value for %s field is no truth value: true, false, 0 or 1", name);
  return assigned(rlSetFieldAsBool(record, number, whole == 1), name, reply);
}

// A JSON number as the engine should take it: decimals from the number's
// own text (the parser keeps it), integers whole; 200 or the error status.
// json-c reads an integer above the signed 64-bit range as unsigned and
// clamps one beyond that to the largest unsigned value, so that value
// cannot be trusted.
int numberToField(RLHANDLE record, int number, const char* name, json_object* value, json_object* reply) {
  RLHANDLE field = rlGetField(record, number);
  int fieldType = rlGetFieldType(field);
  // A text field takes the number as it was written (1.50 stays 1.50, 1e2
  // stays 1e2): read through a double or an integer it would change.
  if (rlTypeClass(fieldType, rlGetFieldBinaryFlag(field)) == RL_CLASS_TEXT)
    return storeJsonText(record, number, name, value, reply);
  if (rlTypeClass(fieldType) == RL_CLASS_BIT) return numberToBit(record, number, name, value, reply);
  if (appkit::isUnsignedInteger(fieldType)) {
    const char* text = json_object_to_json_string_ext(value, JSON_C_TO_STRING_PLAIN);
    if (!text) return setError(reply, kOutOfMemory, "Out of memory", 500);
    if (int status = unsignedToField(record, number, name, text, reply)) return status;
  }
  if (json_object_is_type(value, json_type_double) && rlTypeClass(fieldType) == RL_CLASS_INTEGER)
    return wholeNumberToField(record, number, name, value, reply);
  bool decimal = isDecimalType(fieldType);
  int rc = 0;
  if (json_object_is_type(value, json_type_double)) {
    const char* text = decimal ? json_object_to_json_string_ext(value, JSON_C_TO_STRING_PLAIN) : nullptr;
    errno = 0;
    double d = decimal ? 0 : json_object_get_double(value);
    if (decimal && !text) return setError(reply, kOutOfMemory, "Out of memory", 500);
    if (decimal)
      if (int status = refusedPastPlaces(record, number, name, text, reply)) return status;
    if (errno != 0) return setJsonFormatError(reply, "value for %s field not properly interpreted as double", name);
    rc = decimal ? rlSetFieldAsText(record, number, text) : rlSetFieldAsDouble(record, number, d);
  } else {
    errno = 0;
    int64_t signedValue = json_object_get_int64(value);
    if (errno != 0) return setJsonFormatError(reply, "value for %s field not properly interpreted as integer", name);
    uint64_t unsignedValue = json_object_get_uint64(value);
    bool aboveSigned = signedValue == INT64_MAX && unsignedValue > uint64_t(INT64_MAX);
    if (aboveSigned && (unsignedValue == UINT64_MAX || !decimal))
      return setJsonFormatError(reply, "value for %s field is out of range%s", name,
                                decimal ? ": send a number this large as a string" : "");
    if (decimal) {
      std::string text = aboveSigned ? std::to_string(unsignedValue) : std::to_string(signedValue);
      rc = rlSetFieldAsText(record, number, text.c_str());
    } else {
      rc = rlSetFieldAsInt64(record, number, signedValue);
    }
  }
  return assigned(rc, name, reply);
}

bool isNumberClass(RlTypeClass typeClass) {
  return typeClass == RL_CLASS_INTEGER || typeClass == RL_CLASS_FLOAT || typeClass == RL_CLASS_DECIMAL;
}

bool isTimeClass(RlTypeClass typeClass) { return typeClass == RL_CLASS_TIME || typeClass == RL_CLASS_TIMESTAMP; }

// A binary field takes the form its reads answer, hexadecimal digits: a
// GET's body put back stores the bytes it read, never their digits.
int bytesToField(RLHANDLE record, int number, const char* name, json_object* value, json_object* reply) {
  std::string bytes;
  if (!appkit::binaryFieldBytes({json_object_get_string(value), size_t(json_object_get_string_len(value))}, &bytes))
    return setJsonFormatError(reply, "value for %s field is not its bytes as pairs of hexadecimal digits", name);
  return assigned(rlSetFieldAsTextLength(record, number, bytes.data(), int64_t(bytes.size())), name, reply);
}

}  // namespace

int jsonToField(RLHANDLE record, const char* name, json_object* value, json_object* reply) {
  int number = rlGetFieldNumberByName(record, name);
  if (number == -1) return setJsonFormatError(reply, "unknown field: %s", name);
  const json_type type = json_object_get_type(value);
  if (type != json_type_null && rlGetFieldType(rlGetField(record, number)) == RL_TYPE_JSON)
    return storeJsonText(record, number, name, value, reply);
  const RlTypeClass fieldClass = rlTypeClass(rlGetFieldType(rlGetField(record, number)));
  int rc = 0;
  switch (type) {
    case json_type_null:
      rc = rlClearField(record, number);
      break;
    case json_type_boolean:
      // Only a bit is a truth value: any other field would keep 1 or 0, a
      // value the client never sent.
      if (fieldClass != RL_CLASS_BIT) return setJsonFormatError(reply, "value for %s field cannot be a JSON boolean", name);
      rc = rlSetFieldAsBool(record, number, json_object_get_boolean(value));
      break;
    case json_type_double:
    case json_type_int:
      return numberToField(record, number, name, value, reply);
    case json_type_string: {
      const RLHANDLE field = rlGetField(record, number);
      if (rlTypeClass(rlGetFieldType(field), rlGetFieldBinaryFlag(field)) == RL_CLASS_BINARY)
        return bytesToField(record, number, name, value, reply);
      // The engine takes the text as a C string, which a NUL byte would cut.
      const char* text = json_object_get_string(value);
      if (std::strlen(text) != size_t(json_object_get_string_len(value)))
        return setJsonFormatError(reply, "a text holds a NUL byte");
      // A number sent as text is the number's text alone: the engine reads
      // " 7" as 7, which is not what was sent.
      if (isNumberClass(fieldClass) && !appkit::isDecimalText(text))
        return setJsonFormatError(reply, "value for %s field is not a number", name);
      if (fieldClass == RL_CLASS_DECIMAL)
        if (int status = refusedPastPlaces(record, number, name, text, reply)) return status;
      if (isTimeClass(fieldClass) && appkit::cutsPastMilliseconds(text))
        return setJsonFormatError(reply, "value for %s field is finer than the milliseconds it keeps", name);
      if (isUnsignedField(record, number))
        if (int status = unsignedToField(record, number, name, text, reply)) return status;
      rc = rlSetFieldAsText(record, number, text);
      break;
    }
    case json_type_object:
    case json_type_array:
      return setJsonFormatError(reply, "value for %s field cannot be a JSON %s", name,
                                type == json_type_array ? "array" : "object");
  }
  return assigned(rc, name, reply);
}

int jsonToRecord(RLHANDLE record, json_object* value, json_object* reply, const char* context) {
  if (!json_object_is_type(value, json_type_object))
    return setJsonFormatError(reply, "%s content is not a json object", context);
  json_object_object_foreach(value, key, member) {
    int status = jsonToField(record, key, member, reply);
    if (status != 200) return status;
  }
  return 200;
}

namespace {

// A value's text in a block of the engine's allocator, freed on every path.
struct FieldText {
  char* block = nullptr;
  ~FieldText() { rlFreeMemory(block); }
};

// Reads the text form of a field into buffer, or into a block that grows
// until the value fits: the field's declared length is no bound for what the
// file holds (long types may be declared without one). A value that cannot
// fit a reply is refused rather than read.
int readFieldText(RLHANDLE record, int number, int length, char (&buffer)[8192], FieldText* owned) {
  int rc = rlGetFieldAsText(record, number, buffer, int(sizeof buffer));
  const size_t most = std::max(maxReplyBytes(), 2 * sizeof buffer);
  size_t size = std::clamp(size_t(length > 0 ? length : 0) + 1, 2 * sizeof buffer, most);
  for (bool triedMost = false; rc == RL_VALUE_TOO_LONG; size = std::min(2 * size, most)) {
    if (triedMost) return kReplyTooLarge;
    triedMost = size == most;
    rlFreeMemory(owned->block);
    owned->block = static_cast<char*>(rlAllocMemory(1, int(size)));
    if (!owned->block) return kClientNoMemory;
    rc = rlGetFieldAsText(record, number, owned->block, int(size));
  }
  return rc;
}

// Gannet's clients read a JSON field as the document it holds, bits as
// booleans, numbers as numbers and decimals as their exact text.
constexpr appkit::FieldJsonStyle kReplyStyle{};

// Reads field `number` into value: its number where the reply writes one,
// else its text, in the caller's buffer or a block sized for it.
int readFieldValue(RLHANDLE record, int number, int length, char (&buffer)[8192], FieldText* owned,
                   appkit::FieldValue* value) {
  if (appkit::readsInteger(value->type, kReplyStyle)) {
    if (rlTypeClass(value->type) != RL_CLASS_BIT) return rlGetFieldAsInt64(record, number, &value->integer);
    int bit = 0;
    int rc = rlGetFieldAsBool(record, number, &bit);
    value->integer = bit;
    return rc;
  }
  if (appkit::readsReal(value->type)) return rlGetFieldAsDouble(record, number, &value->real);
  int rc = readFieldText(record, number, length, buffer, owned);
  if (rc != 0) return rc;
  value->text = owned->block ? owned->block : buffer;
  int64_t size = 0;  // a binary field's bytes may hold a NUL: its size, not the text's end, bounds them
  if (rlTypeClass(value->type, value->binaryFlag) == RL_CLASS_BINARY && rlGetFieldAsTextSize(record, number, &size) == 0)
    value->text = std::string_view(value->text.data(), size_t(std::max<int64_t>(size - 1, 0)));
  return 0;
}

// The name of field `number` as the record's table has it now; empty when
// it has no such field.
std::string fieldNameNow(RLHANDLE record, int number) {
  const char* name = rlGetFieldName(rlGetField(record, number));
  return name ? name : "";
}

// Another client may change the table's definition between two calls: a
// value read by number then belongs to another field than the one named.
int definitionChanged(std::string* message) {
  *message = "the table's definition changed while the record was read: read it again";
  return kFieldNotRendered;
}

// Renders field `number` as member of `out`; 0, or a code with its message.
int fieldToJson(RLHANDLE record, int number, char (&buffer)[8192], json_object* out, std::string* message) {
  RLHANDLE field = rlGetField(record, number);
  const char* named = rlGetFieldName(field);
  if (named == nullptr) return definitionChanged(message);
  const std::string fieldName = named;  // the field may go with the definition another client changes
  const char* name = fieldName.c_str();
  // A record of a query carries its id: a field of the id's name (another
  // tool may make one) would replace it, and a client then change or delete
  // the record the field's value names.
  if (fieldName == kRecordIdMember && json_object_object_get_ex(out, kRecordIdMember, nullptr)) {
    *message = std::string("field '") + name + "' has the name of the record id beside it: leave it out with 'select'";
    return kFieldNotRendered;
  }
  appkit::FieldValue value;
  value.type = rlGetFieldType(field);
  value.binaryFlag = rlGetFieldBinaryFlag(field);
  const int length = rlGetFieldLength(field);
  value.isNull = rlIsFieldNull(record, number) == 1;
  FieldText owned;
  int rc = value.isNull ? 0 : readFieldValue(record, number, length, buffer, &owned, &value);
  if (fieldNameNow(record, number) != fieldName) return definitionChanged(message);
  if (rc == kReplyTooLarge) {
    *message = std::string("field '") + name + "' value is larger than a reply may be";
    return rc;
  }
  if (rc != 0) {
    *message = std::string("field '") + name + "' value retrieval error";
    return rc;
  }
  json_object* json = nullptr;
  switch (appkit::fieldToJson(value, kReplyStyle, &json)) {
    case appkit::FieldJsonFault::none:
      json_object_object_add(out, name, json);
      return 0;
    case appkit::FieldJsonFault::notUtf8: {
      // JSON has no form for bytes that are not UTF-8 (another program may
      // have stored them): the record is named, its text never sent as
      // invalid JSON nor changed on the way.
      int64_t id = 0;
      *message = std::string("field '") + name + "' of record " +
                 (rlGetRecordId(record, &id) == 0 ? std::to_string(id) : std::string("?")) +
                 " holds text that is not UTF-8";
      return kFieldNotRendered;
    }
    case appkit::FieldJsonFault::noMemory:
      break;
  }
  json_object_object_add(out, name, nullptr);
  *message = " no memory";
  return kClientNoMemory;
}

}  // namespace

void removeMembers(json_object* out) {
  std::vector<std::string> keys;
  json_object_object_foreach(out, key, member) {
    (void)member;
    keys.push_back(key);
  }
  for (const auto& key : keys) json_object_object_del(out, key.c_str());
}

// Whether the table has the fields rendered into out, in that order and no
// others: a definition another client changes between the count and the
// reads would leave out fields it added (each value read stays under its
// own name, but the record would be answered without some of them).
// (Members out held before, such as a query's record id, come first.)
bool sameLayoutAsRendered(RLHANDLE record, int count, int membersBefore, json_object* out) {
  if (rlGetFieldCount(record) != count) return false;
  int member = 0, i = 0;
  json_object_object_foreach(out, key, value) {
    (void)value;
    if (member++ < membersBefore) continue;
    if (i >= count || fieldNameNow(record, i) != key) return false;
    ++i;
  }
  return i == count;
}

int recordToJson(RLHANDLE record, json_object* select, json_object* out) {
  char buffer[8192];
  std::string message;
  int code = 0;
  std::string formatError;
  if (!select) {
    int count = rlGetFieldCount(record);
    int membersBefore = json_object_object_length(out);
    for (int i = 0; i < count && code == 0; ++i) code = fieldToJson(record, i, buffer, out, &message);
    if (code == 0 && !sameLayoutAsRendered(record, count, membersBefore, out)) code = definitionChanged(&message);
  } else if (!json_object_is_type(select, json_type_array)) {
    return setJsonFormatError(out, "'select' value must be an array of strings");
  } else {
    size_t n = json_object_array_length(select);
    for (size_t i = 0; i < n && code == 0 && formatError.empty(); ++i) {
      json_object* element = json_object_array_get_idx(select, i);
      if (!json_object_is_type(element, json_type_string)) {
        formatError = "element " + std::to_string(i + 1) + " in 'select' is not a string";
        break;
      }
      const char* name = json_object_get_string(element);
      int number = rlGetFieldNumberByName(record, name);
      if (number < 0) {
        formatError = std::string("field '") + name + "' not found";
        break;
      }
      code = fieldToJson(record, number, buffer, out, &message);
    }
  }
  if (formatError.empty() && code == 0) return 200;
  removeMembers(out);
  if (!formatError.empty()) return setJsonFormatError(out, "%s", formatError.c_str());
  return setError(out, kFieldNotRendered, message.c_str(), 500);
}

json_object* partitionToJson(RLHANDLE tableOrIndex) {
  json_object* out = json_object_new_object();
  if (!out) return nullptr;
  RLHANDLE table = rlGetTableOfHandle(tableOrIndex);
  if (table == tableOrIndex) {
    int number = rlGetPartitionIndex(table);
    RLHANDLE index = number >= 0 ? rlGetIndex(table, number) : nullptr;
    if (index) json_object_object_add(out, "partition_index", json_object_new_string(rlGetIndexName(index)));
  }
  const char* rule = rlGetPartitionRule(table);
  if (rule && *rule) json_object_object_add(out, "rule", json_object_new_string(rule));
  if (int bits = rlGetPartitionBits(table)) json_object_object_add(out, "numberofbits", json_object_new_int(bits));
  if (int most = rlGetPartitionMaxActive(table))
    json_object_object_add(out, "maximumactive", json_object_new_int(most));
  return out;
}

}  // namespace gannet
