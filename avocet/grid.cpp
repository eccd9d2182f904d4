// The record grid: a page of records with the grid's column and field
// descriptions, a field as hexadecimal pages, and the record edits. Records
// are found again by their record position ("recbyt"); nothing stays open
// between requests.
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include "VOKTBasic.h"
#include "appkit.h"
#include "avocet.h"
#include "vokt_utf8.h"

namespace avocet {

namespace {

constexpr int kBlobPageSize = 4096;
constexpr int kLargeText = 1024;  // string values needing a bigger buffer are shown as "< Large Data >"
// Rows of one page at most, whatever "limit" asks: a page is one reply in memory.
constexpr int32_t kMaxPageRows = 10000;
constexpr int kType4String = 170;

int defaultIndexNumber(int32_t index) {
  if (index == -1) return RL_BR_ORDER_PHYSICAL;
  if (index == -2) return RL_BR_ORDER_ROWID;
  return index;
}

// ---- grid columns ------------------------------------------------------------------------

// The grid's members for one group of field types, as JSON texts.
struct GridStyle {
  std::vector<int> codes;
  const char* field;   // members of the field description
  const char* column;  // members of the column
  const char* editor;  // the column's editor; null for none
};

const GridStyle kGridStyles[] = {
    {{8},
     R"({"type": "bool", "uncheckedValue": "false"})",
     R"({"align": "center", "xtype": "booleancolumn", "yxType": "ZV_BOOL"})",
     R"({"xtype": "checkbox"})"},
    {{16, 24, 144, 146, 160, 162, 193, 201},
     "{}",
     R"({"yxType": "ZV_STRING", "yxTooltip": true})",
     R"({"xtype": "textfield"})"},
    {{170}, "{}", R"({"tdCls": "custom-column", "yxType": "ZV_LVC", "yxTooltip": true})", nullptr},
    {{33, 41, 51, 59, 231, 239},
     R"({"type": "number"})",
     R"({"align": "right", "xtype": "numbercolumn", "format": "0,000"})",
     R"({"xtype": "numberfield", "allowDecimals": false, "hideTrigger": false})"},
    {{67, 143},
     R"({"type": "number"})",
     R"({"align": "right", "xtype": "numbercolumn", "format": "0,000.00"})",
     R"({"xtype": "numberfield", "allowDecimals": true, "decimalPrecision": 2, "hideTrigger": false})"},
    {{91, 103},
     R"({"type": "number"})",
     R"({"xtype": "numbercolumn", "format": "0,000.000000", "align": "right"})",
     R"({"xtype": "numberfield", "allowDecimals": true, "decimalPrecision": 6, "hideTrigger": false})"},
    {{105},
     R"({"type": "number"})",
     R"({"xtype": "numbercolumn", "format": "0,000.00", "align": "right"})",
     R"({"xtype": "numberfield", "allowDecimals": true, "decimalPrecision": 2, "hideTrigger": false})"},
    {{75},
     R"({"type": "date", "dateFormat": "m/d/Y"})",
     R"({"xtype": "datecolumn", "yxType": "ZV_DATE"})",
     R"({"xtype": "datefield"})"},
    {{83},
     R"({"type": "date", "dateFormat": "H:i:s"})",
     R"({"xtype": "timecolumn", "yxType": "ZV_TIME"})",
     R"({"xtype": "textfield"})"},
    {{258},
     R"({"type": "date", "dateFormat": "H:i:s.u"})",
     R"({"xtype": "timecolumn", "yxType": "ZV_TIME_MS"})",
     R"({"xtype": "textfield"})"},
    {{124},
     R"({"type": "date", "dateFormat": "m/d/Y H:i:s"})",
     R"({"xtype": "datetimecolumn", "yxType": "ZV_TIMES"})",
     R"({"xtype": "textfield"})"},
    {{257},
     R"({"type": "date", "dateFormat": "m/d/Y H:i:s.u"})",
     R"({"xtype": "datetimecolumn", "yxType": "ZV_TIMES_MS"})",
     R"({"xtype": "textfield"})"},
};
const GridStyle kOtherStyle = {{}, "{}", R"({"align": "start"})", R"({"xtype": "textfield"})"};

const GridStyle& gridStyle(int type) {
  for (const auto& s : kGridStyles)
    if (std::find(s.codes.begin(), s.codes.end(), type) != s.codes.end()) return s;
  return kOtherStyle;
}

// Adds (or replaces, in place) every member of the JSON text's object.
void addMembers(json_object* target, const char* text) {
  zvJsonPtr members(zvJsonFromString(text));
  json_object_object_foreach(members.get(), key, value) zvJsonAdd(target, key, json_object_get(value));
}

json_object* fixedColumn(int minWidth, int width, const char* dataIndex, const char* text) {
  json_object* column = zvJsonAlloc();
  zvJsonAddInt(column, "minWidth", minWidth);
  zvJsonAddInt(column, "width", width);
  zvJsonAddString(column, "align", "right");
  zvJsonAddString(column, "xtype", "numbercolumn");
  zvJsonAddString(column, "format", "0,000");
  zvJsonAddString(column, "dataIndex", dataIndex);
  zvJsonAddString(column, "text", text);
  zvJsonAddString(column, "tdCls", "custom-column");
  zvJsonAddString(column, "yxType", "ZV_READONLY");
  return column;
}

struct GridField {
  int number;
  int type;
  std::string name;       // as the table named the field when the page began
  std::string dataIndex;
  json_object* column;  // owned by the columns array
  size_t width;         // characters, widened by the values shown
  int binaryFlag;       // with the type, whether the field holds text or bytes
};

// Field `number`'s name; null when its properties cannot be read.
const char* fieldNameAt(RLHANDLE table, int number) {
  const char* name = nullptr;
  int32_t type = 0, length = 0;
  RLHANDLE field = api.zvdbGetField(table, number);
  return field && api.zvdbGetFieldProperties(field, &name, &type, &length) == 0 ? name : nullptr;
}

// The field named `name` in any letter case; -1 when none.
int fieldNamedAnyCase(RLHANDLE table, const char* name) {
  for (int i = api.zvdbGetTableFieldCount(table) - 1; i >= 0; --i) {
    const char* fieldName = fieldNameAt(table, i);
    if (fieldName && strcasecmp(fieldName, name) == 0) return i;
  }
  return -1;
}

// The field an edit's member names: the field of that name, else the field
// the page showed under that data index; negative when none.
int fieldNumberOf(RLHANDLE table, const char* key) {
  int number = api.zvdbGetFieldNumber(table, key);
  if (number >= 0 || !namesShownRowMember(key)) return number;
  return fieldNamedAnyCase(table, key + 1);
}

// A table made elsewhere may hold both a field named as a row's own member
// and one named as the page shows that field ("id" and "$id"): the page would
// show two columns under one data index and an edit reach only one of them.
// True with the reply set when the table holds such a pair; with `key`, only
// when the key names the pair's data index.
bool refusedNameClash(RLHANDLE table, const char* key, json_object* reply) {
  for (const char* member : kGridRowMembers) {
    std::string shown = std::string("$") + member;
    if (key && strcasecmp(key, shown.c_str()) != 0) continue;
    int plain = fieldNamedAnyCase(table, member), marked = fieldNamedAnyCase(table, shown.c_str());
    if (plain < 0 || marked < 0) continue;
    const char* plainName = fieldNameAt(table, plain);
    const char* markedName = fieldNameAt(table, marked);
    zvJsonSetError(9007,
                   boundedMessage(200, "Fields '%s' and '%s' are both shown as '%s': rename one of them",
                                  plainName ? plainName : member, markedName ? markedName : shown.c_str(),
                                  shown.c_str())
                       .c_str(),
                   reply);
    return true;
  }
  return false;
}

// The field and column descriptions of one field; false when its properties cannot be read.
bool describeGridField(RLHANDLE table, int number, const char* identity, json_object* fields, json_object* columns,
                       GridField* out) {
  RLHANDLE handle = api.zvdbGetField(table, number);
  const char* name = nullptr;
  int32_t type = 0, length = 0;
  if (!handle || api.zvdbGetFieldProperties(handle, &name, &type, &length) != 0 || !name) return false;
  const char* rowMember = gridRowMemberNamed(name);
  std::string dataIndex = rowMember ? std::string("$") + rowMember : name;
  const char* label = rowMember ? rowMember : name;
  const GridStyle& style = gridStyle(type);

  json_object* field = zvJsonAlloc();
  zvJsonAddString(field, "name", dataIndex.c_str());
  zvJsonAddInt(field, "fieldType", type);
  zvJsonAddBoolean(field, "allowNull", true);
  addMembers(field, style.field);
  zvJsonArrayAdd(fields, field);

  json_object* column = zvJsonAlloc();
  zvJsonAddInt(column, "minWidth", 50);
  zvJsonAddString(column, "align", "left");
  zvJsonAddBoolean(column, "yxTooltip", true);
  addMembers(column, style.column);
  if (style.editor) zvJsonAdd(column, "editor", zvJsonFromString(style.editor));
  if (identity && dataIndex == identity) {
    zvJsonAddString(column, "tdCls", "custom-column");
    zvJsonAdd(column, "editor", nullptr);
  }
  if (type == RL_TYPE_NUMBER) {
    int scale = api.zvdbGetFieldScale(handle);
    std::string format = "0,000";
    if (scale >= 1) format += "." + std::string(size_t(std::min(scale, 64)), '0');
    zvJsonAddString(column, "format", format.c_str());
  }
  zvJsonAddString(column, "dataIndex", dataIndex.c_str());
  std::string header = boundedMessage(128, "%s%s%s%s", label, "<br><font size = \"1\" color = \"blue\">(",
                                      gridTypeName(type), ")</font>");
  zvJsonAddString(column, "text", header.c_str());
  zvJsonArrayAdd(columns, column);
  *out = {number, type, name, dataIndex, column, std::max(strlen(label), strlen(gridTypeName(type)) + 3),
          api.zvdbGetFieldBinaryFlag(handle)};
  return true;
}

// ---- values ------------------------------------------------------------------------------

size_t longestLine(const char* text) {
  size_t longest = 0;
  while (*text) {
    size_t n = strcspn(text, "\r\n");
    longest = std::max(longest, n);
    text += n;
    if (*text) ++text;
  }
  return longest;
}

// The grid's clients read integers, dates, times and decimals as text, a
// JSON field as its text and MONEY of tables made elsewhere as a number (as
// its text when a double does not hold every digit of it). A
// null is a JSON null, never the text "(null)", which a text field may hold:
// a row written back keeps each as it was.
constexpr appkit::FieldJsonStyle kGridStyle{.integersAsText = true,
                                            .jsonAsDocument = false,
                                            .money = appkit::MoneyForm::numberOfTablesMadeElsewhere,
                                            .refuseNotUtf8 = false};

// The text the grid shows of a time or time stamp, in the grid's formats;
// false when it cannot be read.
bool readTimeText(RLHANDLE record, const GridField& f, char (&small)[64]) {
  if (f.type == RL_TYPE_TIME4 || f.type == RL_TYPE_TIME) {
    int32_t milliseconds = 0;
    bool msec = f.type == RL_TYPE_TIME;
    int r = msec ? api.zvdbGetFieldAsTimeMsec(record, f.number, &milliseconds)
                 : api.zvdbGetFieldAsTime(record, f.number, &milliseconds);
    if (r == 0)
      r = msec ? api.zvdbTimeMsecToString(milliseconds, 11, small, 32)
               : api.zvdbTimeToString(milliseconds, 8, small, 32);
    return r == 0;
  }
  ZvdbDateTime value{};
  int r = api.zvdbGetFieldAsDateTime(record, f.number, &value);
  if (r == 0) r = api.zvdbDateTimeToString(&value, 1, f.type == RL_TYPE_TIMESTAMP8 ? 8 : 11, small, 64);
  return r == 0;
}

// The width a value counts for its column: numbers the grid formats itself
// count nothing, a time without milliseconds counts room for them, texts
// their longest line.
size_t shownWidth(const GridField& f, std::string_view text) {
  const RlTypeClass typeClass = rlTypeClass(f.type);
  if (appkit::readsReal(f.type) || typeClass == RL_CLASS_JSON || f.type == RL_TYPE_MONEY4) return 0;
  if (typeClass == RL_CLASS_TEXT || typeClass == RL_CLASS_BINARY || f.type == RL_TYPE_TINYINT ||
      f.type == RL_TYPE_UTINYINT)
    return longestLine(text.data());
  return text.size() + (f.type == RL_TYPE_TIME4 ? 2 : 0);
}

// A value its field's type cannot read (SQL outside the engine may keep
// 'abc' in a DOUBLE or a TIMESTAMP) is shown as the text it is stored as,
// never left out as a null. The width it counts for its column.
size_t renderStoredText(RLHANDLE record, const GridField& f, std::vector<char>& text, json_object* row) {
  if (api.zvdbGetFieldAsString(record, f.number, text.data(), int32_t(text.size())) != 0) return 0;
  zvJsonAddString(row, f.dataIndex.c_str(), text.data());
  return longestLine(text.data());
}

// Writes the field's value into row under its data index; the width it counts for its column.
size_t renderFieldValue(RLHANDLE record, const GridField& f, json_object* row) {
  const char* key = f.dataIndex.c_str();
  if (!rlTypeInfo(f.type)) {
    zvJsonAddString(row, key, "Unknown Type");
    return 0;
  }
  const RlTypeClass typeClass = rlTypeClass(f.type);
  int length = std::max(0, api.zvdbGetFieldDataLength(record, f.number));
  if ((typeClass == RL_CLASS_TEXT || typeClass == RL_CLASS_BINARY) && length + 16 > kLargeText) {
    zvJsonAddString(row, key, "< Large Data >");
    return 14;
  }
  // The engine's own text of a decimal keeps every stored digit; a double would not.
  std::vector<char> text(size_t(typeClass == RL_CLASS_DECIMAL ? std::max(length, 64) : length) + 16, '\0');
  char small[64] = {};
  appkit::FieldValue value;
  value.type = f.type;
  value.binaryFlag = f.binaryFlag;
  int r = 0;
  if (appkit::readsReal(f.type))
    r = api.zvdbGetFieldAsFloat(record, f.number, &value.real);
  else if (typeClass == RL_CLASS_TIME || typeClass == RL_CLASS_TIMESTAMP)
    r = readTimeText(record, f, small) ? 0 : -1;
  else if (typeClass == RL_CLASS_JSON)
    api.zvdbGetFieldAsJSON(record, f.number, text.data(), int32_t(text.size()), 10);
  else
    r = api.zvdbGetFieldAsString(record, f.number, text.data(), int32_t(text.size()));
  if (r != 0) return renderStoredText(record, f, text, row);
  value.text = small[0] ? small : text.data();
  // A binary field's bytes may hold a NUL: its length, not the text's end, bounds them.
  if (rlTypeClass(f.type, f.binaryFlag) == RL_CLASS_BINARY) value.text = std::string_view(text.data(), size_t(length));
  json_object* json = nullptr;
  appkit::fieldToJson(value, kGridStyle, &json);  // a text that is not UTF-8 is kept for the row's check
  zvJsonAdd(row, key, json);
  return shownWidth(f, value.text);
}

// Whether the table still has the fields the page began with, each at its
// number: another client may change its definition while the page is read,
// and a value read by number would then be shown under another field's name.
bool sameFields(RLHANDLE table, int count, const std::vector<GridField>& fields) {
  if (api.zvdbGetTableFieldCount(table) != count) return false;
  for (const GridField& f : fields) {
    RLHANDLE handle = api.zvdbGetField(table, f.number);
    const char* name = nullptr;
    int32_t type = 0, length = 0;
    if (!handle || api.zvdbGetFieldProperties(handle, &name, &type, &length) != 0 || !name || f.name != name ||
        type != f.type)
      return false;
  }
  return true;
}

json_object* recordRow(TableHandles& handles, int rowNumber, bool hasRowid, std::vector<GridField>& fields) {
  json_object* row = zvJsonAlloc();
  zvJsonAddInt(row, "id", rowNumber);
  int64_t value = 0;
  if (hasRowid && api.zvdbGetRowid(handles.record, &value) == 0) zvJsonAddBigint(row, "rowid", value);
  value = 0;
  api.zvdbGetRecordPos(handles.record, &value);
  zvJsonAddBigint(row, "recbyt", value);
  for (auto& f : fields) {
    if (api.zvdbIsNullField(handles.record, f.number)) {
      zvJsonAdd(row, f.dataIndex.c_str(), nullptr);
      continue;
    }
    f.width = std::max(f.width, renderFieldValue(handles.record, f, row));
  }
  return row;
}

// The name of the row's first text member that is not UTF-8; empty when none.
std::string memberNotUtf8(json_object* row) {
  json_object_object_foreach(row, key, value) {
    if (json_object_is_type(value, json_type_string) &&
        !vokt_utf8::isValid(json_object_get_string(value), size_t(json_object_get_string_len(value))))
      return key;
  }
  return "";
}

void emptyPage(json_object* reply) {
  json_object* metaData = zvJsonAlloc();
  zvJsonAdd(metaData, "columns", nullptr);
  zvJsonAdd(metaData, "fields", nullptr);
  zvJsonAdd(reply, "metaData", metaData);
  zvJsonAdd(reply, "rows", nullptr);
  zvJsonAddBigint(reply, "total", 0);
  zvJsonSetSuccess(reply);
}

// ---- record edits ------------------------------------------------------------------------

// The JSON value a text member holds, read to the text's full length: one
// holding a NUL (sent as \u0000) is no JSON, not JSON up to the NUL.
zvJsonPtr parsedWholeText(json_object* text) {
  const char* characters = json_object_get_string(text);
  const size_t length = size_t(json_object_get_string_len(text));
  if (memchr(characters, '\0', length) != nullptr) return nullptr;
  // Values keep the text they were sent as: a JSON field is given exactly that.
  return zvJsonPtr(zvJsonFromStringAsSent(characters, length, true));
}

// The request's "fields": a text holding a JSON value (an object sent as is is taken too); null when absent.
zvJsonPtr parsedFields(json_object* request, bool* malformed) {
  *malformed = false;
  json_object* value = nullptr;
  if (!zvJsonGetByName(request, "fields", &value) || !value) return nullptr;
  if (json_object_is_type(value, json_type_object) || json_object_is_type(value, json_type_array))
    return zvJsonPtr(json_object_get(value));
  zvJsonPtr parsed(json_object_is_type(value, json_type_string) ? parsedWholeText(value) : nullptr);
  *malformed = !parsed || !(json_object_is_type(parsed.get(), json_type_object) ||
                            json_object_is_type(parsed.get(), json_type_array));
  return *malformed ? nullptr : std::move(parsed);
}

// The record position a "fields" object names: -1 when none or negative;
// false when "recbyt" is there but names no position. The grid shows its
// values as texts, so a position sent back as decimal digits counts too.
bool recordPositionOf(json_object* fields, int64_t* position) {
  *position = -1;
  json_object* value = nullptr;
  if (!json_object_object_get_ex(fields, "recbyt", &value)) return true;
  if (json_object_is_type(value, json_type_int)) {
    *position = std::max<int64_t>(-1, json_object_get_int64(value));
    return true;
  }
  if (!json_object_is_type(value, json_type_string)) return false;
  const char* text = json_object_get_string(value);
  if (!*text || strspn(text, "0123456789") != strlen(text)) return false;
  errno = 0;
  char* end = nullptr;
  long long parsed = strtoll(text, &end, 10);
  if (errno != 0) return false;
  *position = parsed;
  return true;
}

// The members every record edit sends: its table and its "fields".
struct RecordEdit {
  const char* database = nullptr;
  const char* name = nullptr;
  zvJsonPtr fields;     // null when absent
  int64_t recbyt = -1;  // the object's "recbyt"; -1 when none or negative
};

// False with the reply set: 999 without the table, 9007 when "fields" is not
// a JSON object (nor an array, when arrays are taken).
bool readRecordEdit(json_object* request, const char* command, bool arrayTaken, json_object* reply, RecordEdit* edit) {
  if (!memberText(request, "database", &edit->database) || !memberText(request, "name", &edit->name)) {
    zvJsonSetError(999, "Missing parameters", reply);
    return false;
  }
  bool malformed = false;
  edit->fields = parsedFields(request, &malformed);
  bool isObject = edit->fields && json_object_is_type(edit->fields.get(), json_type_object);
  if (malformed || (edit->fields && !isObject && !arrayTaken)) {
    // JSON nested past the bound is JSON all the same: said as such.
    const bool tooDeep = malformed && zvJsonLastParseStatus().error == VOKT_JSON_TOO_DEEP;
    const std::string why = tooDeep ? "fields nests arrays and objects deeper than " +
                                          std::to_string(VOKT_JSON_MAX_DEPTH) + " levels"
                                    : "fields is not a JSON object";
    zvJsonSetError(9007, (std::string(command) + " - Invalid parameter - " + why).c_str(), reply);
    return false;
  }
  // A creation (the one edit that takes arrays) ignores "recbyt"; the others act on the record it names.
  if (arrayTaken) return true;
  if (isObject && !recordPositionOf(edit->fields.get(), &edit->recbyt)) {
    zvJsonSetError(9007, (std::string(command) + " - Invalid parameter - recbyt is not a record position").c_str(),
                   reply);
    return false;
  }
  // Without one no record is changed: answering success would say one was.
  if (edit->recbyt < 0) {
    zvJsonSetError(9007, (std::string(command) + " - Invalid parameter - fields must hold the record's recbyt").c_str(),
                   reply);
    return false;
  }
  return true;
}

void answer(int rc, const char* message, json_object* reply) {
  // A trigger that passed the write over is said so, in the words every application uses.
  if (rc == RL_NOT_WRITTEN) message = appkit::kRecordPassedOver;
  if (rc != 0)
    zvJsonSetError(rc, message, reply);
  else
    zvJsonSetSuccess(reply);
}

// The text a value is written from: strings as they are, JSON values (for JSON fields) as JSON.
std::string valueText(json_object* value) {
  // With its length: a NUL byte inside reaches the engine, which refuses the text rather than cut it.
  if (json_object_is_type(value, json_type_string))
    return std::string(json_object_get_string(value), size_t(json_object_get_string_len(value)));
  if (json_object_is_type(value, json_type_object) || json_object_is_type(value, json_type_array))
    return json_object_to_json_string_ext(value, JSON_C_TO_STRING_PLAIN);
  return json_object_get_string(value);
}

// Opens the table for writing; false with the reply's error set (a write
// that cannot start is never answered as done).
bool openForWriting(TableHandles& handles, const char* database, const char* name, json_object* request,
                    json_object* reply) {
  int r = handles.connectDatabase(database);
  if (r == 0) r = handles.openTable(name, 0, request, true);
  if (r == RL_BR_CONFLICT) zvJsonSetError(r, "Conflicting open requests", reply);
  if (r != 0 && r != RL_BR_CONFLICT) zvJsonSetError(r, "zvdb Error", reply);
  return r == 0;
}

// Opens the table for reading in the order of the request's index; false
// with the reply's error set. A database, table or index that cannot be had
// reads nothing: an empty page or value would pass for the table's, and rows
// in another order for the index's.
bool openForReading(TableHandles& handles, const char* database, const char* name, int32_t index, json_object* request,
                    json_object* reply) {
  int rc = handles.connectDatabase(database);
  if (rc == 0) rc = handles.openTable(name, RL_BR_OPEN_READONLY, request, true);
  if (rc == 0) rc = api.zvdbSetDefaultIndex(handles.record, defaultIndexNumber(index));
  if (rc != 0) zvJsonSetError(rc, "Open failed", reply);
  return rc == 0;
}

// Positions the record on recbyt; false with the reply set (the seek's code
// and `message`) when no record is there.
bool seekRecord(TableHandles& handles, int64_t recbyt, const char* message, json_object* reply) {
  int rc = api.zvdbSeekRecord(handles.record, recbyt);
  if (rc != 0) zvJsonSetError(rc, message, reply);
  return rc == 0;
}

void refuseUnknownField(const char* name, json_object* reply) {
  zvJsonSetError(999, boundedMessage(128, "zvdb Error - Field '%s' not found", name).c_str(), reply);
}

// Whether a form's value stands for no value: null, or the empty text a
// cleared editor sends.
bool isEmptyValue(json_object* value) {
  return value == nullptr || (json_object_is_type(value, json_type_string) && json_object_get_string_len(value) == 0);
}

// Whether an edit keeps the identity as the engine gave it: a new record's
// is given by the engine (no value asks for it), an edited one's may come
// back only as the text it is.
bool keepsIdentity(TableHandles& handles, int number, json_object* value, bool creating) {
  if (creating) return isEmptyValue(value);
  char current[32] = "";
  return value != nullptr && api.zvdbGetFieldAsString(handles.record, number, current, sizeof current) == 0 &&
         valueText(value) == current;
}

// Whether a whole number (or its text) lies outside an unsigned field's
// range: the engine would keep a negative one as a bit pattern.
bool outOfUnsignedRange(int type, json_object* value) {
  if (!appkit::isUnsignedInteger(type) || isEmptyValue(value)) return false;
  const bool number = json_object_is_type(value, json_type_int) || json_object_is_type(value, json_type_double);
  if (!number && !json_object_is_type(value, json_type_string)) return false;
  int64_t stored = 0;
  return appkit::unsignedFieldValue(type, valueText(value), &stored) == appkit::UnsignedFit::outOfRange;
}

// The value a member may not have, with the reply's error set: another
// value for the identity than the engine's, and a number's text with more
// around it than the number (the engine would read " 7" as 7).
bool refusedValue(TableHandles& handles, int number, const char* key, json_object* value, bool creating,
                  json_object* reply) {
  int64_t seed = 0, increment = 0;
  const char* identity = api.zvdbGetIdentityFieldDetails(handles.table, &seed, &increment);
  // By number: a member may name the identity by the data index the page showed it under.
  if (identity && api.zvdbGetFieldNumber(handles.table, identity) == number &&
      !keepsIdentity(handles, number, value, creating)) {
    zvJsonSetError(RL_BAD_VALUE, ("zvdb Error - " + appkit::identityValueRefused(key)).c_str(), reply);
    return true;
  }
  const int type = api.zvdbGetFieldType(api.zvdbGetField(handles.table, number));
  if (outOfUnsignedRange(type, value)) {
    zvJsonSetError(RL_BAD_VALUE, boundedMessage(160, "zvdb Error - Field '%s' value is out of range", key).c_str(), reply);
    return true;
  }
  // A decimal (number or text, as sent) with more places than the field
  // keeps would be stored rounded.
  const int kept = api.rlGetFieldKeptDecimals(api.zvdbGetField(handles.table, number));
  if (kept >= 0 && rlTypeClass(type) == RL_CLASS_DECIMAL && !isEmptyValue(value) &&
      appkit::isDecimalText(valueText(value)) && appkit::decimalPlaces(valueText(value)) > kept) {
    zvJsonSetError(RL_BAD_VALUE,
                   boundedMessage(160, "zvdb Error - Field '%s' keeps %d decimal places", key, kept).c_str(), reply);
    return true;
  }
  if (!json_object_is_type(value, json_type_string) || isEmptyValue(value)) return false;
  const std::string_view text(json_object_get_string(value), size_t(json_object_get_string_len(value)));
  const RlTypeClass typeClass = rlTypeClass(type);
  const bool numeric = typeClass == RL_CLASS_INTEGER || typeClass == RL_CLASS_FLOAT || typeClass == RL_CLASS_DECIMAL;
  const bool time = typeClass == RL_CLASS_TIME || typeClass == RL_CLASS_TIMESTAMP;
  const char* refusal = numeric && !appkit::isDecimalText(text)              ? "value is not a number"
                        : time && appkit::cutsPastMilliseconds(text) ? "value is finer than the milliseconds it keeps"
                                                                             : nullptr;
  if (refusal)
    zvJsonSetError(RL_BAD_VALUE, boundedMessage(160, "zvdb Error - Field '%s' %s", key, refusal).c_str(), reply);
  return refusal != nullptr;
}

// Sets one field of the record from a member's value, with the checks every
// edit makes; false with the reply set when it is refused.
bool setMember(TableHandles& handles, int number, const char* key, json_object* value, bool creating,
               json_object* reply) {
  if (refusedValue(handles, number, key, value, creating, reply)) return false;
  // Only a JSON null clears a field: any other value is written from its text.
  std::string text = value == nullptr ? std::string() : valueText(value);
  // A binary field takes the hexadecimal digits the grid shows of it, so a
  // row written back keeps its bytes.
  RLHANDLE field = api.zvdbGetField(handles.table, number);
  std::string bytes;
  if (value != nullptr && rlTypeClass(api.zvdbGetFieldType(field), api.zvdbGetFieldBinaryFlag(field)) == RL_CLASS_BINARY) {
    if (!appkit::binaryFieldBytes(text, &bytes)) {
      zvJsonSetError(RL_BAD_VALUE,
                     boundedMessage(160, "zvdb Error - Field '%s' takes its bytes as pairs of hexadecimal digits", key)
                         .c_str(),
                     reply);
      return false;
    }
    text = std::move(bytes);
  }
  int r = value == nullptr ? api.zvdbClearField(handles.record, number)
                           : api.zvdbSetFieldAsText(handles.record, number, text.data(), int64_t(text.size()));
  if (r != 0) {
    zvJsonSetError(r, boundedMessage(128, "zvdb Error - Cannot set Field '%s' value", key).c_str(), reply);
    return false;
  }
  return true;
}

// Sets the object's members on the record; false with the reply set when one is refused.
bool setMembers(TableHandles& handles, json_object* fields, bool creating, json_object* reply) {
  json_object_object_foreach(fields, key, value) {
    if (strcmp(key, "recbyt") == 0 || (creating && strcmp(key, "rowid") == 0)) continue;
    if (refusedNameClash(handles.table, key, reply)) return false;
    int number = fieldNumberOf(handles.table, key);
    if (number < 0) {
      zvJsonSetError(
          999,
          boundedMessage(128, creating ? "zvdb Error - Field '%s' type not found" : "zvdb Error - Field '%s' not found",
                         key)
              .c_str(),
          reply);
      return false;
    }
    if (!setMember(handles, number, key, value, creating, reply)) return false;
  }
  return true;
}

// Runs the steps in order while each returns 0; after a failure past the
// begin the session's transaction is aborted. The failing step's code, or 0.
template <typename... Steps>
int inTransaction(RLHANDLE session, Steps... steps) {
  int r = api.zvdbBegin(session);
  if (r != 0) return r;
  for (auto step : {std::function<int()>(steps)...}) {
    if ((r = step()) != 0) {
      api.zvdbAbort(session);
      return r;
    }
  }
  return 0;
}

}  // namespace

void readRecordPage(TableCommandContext& context, json_object* reply, json_object* request) {
  int32_t limit = 0, start = 0, index = 0;
  const char* database = nullptr;
  const char* name = nullptr;
  bool createNew = false;
  if (!memberInt(request, "limit", &limit) || !memberInt(request, "start", &start) ||
      !memberInt(request, "index", &index) || !memberText(request, "database", &database) ||
      !memberText(request, "name", &name)) {
    zvJsonSetError(999, "Missing parameters", reply);
    return;
  }
  memberBool(request, "createNew", &createNew);
  TableHandles handles(context.slot->session);
  if (!openForReading(handles, database, name, index, request, reply) ||
      refusedNameClash(handles.table, nullptr, reply))
    return;
  // The count and the rows in one view of the file: a record another client
  // moves along the index meanwhile is shown once.
  struct ReadView {
    RLHANDLE record;
    bool held = api.rlHoldReadView(record) == RL_OK;
    ~ReadView() {
      if (held) api.rlReleaseReadView(record);
    }
  } view{handles.record};
  // Only a table without records reads as the empty page.
  int rc = api.zvdbFirstRecord(handles.record);
  if (rc == RL_NOT_FOUND) return emptyPage(reply);
  if (rc != 0) {
    zvJsonSetError(rc, "Open failed", reply);
    return;
  }

  json_object* columns = zvJsonAllocArray();
  json_object* fieldList = zvJsonAllocArray();
  zvJsonArrayAdd(columns, fixedColumn(20, 70, "rowid", "RowId"));
  zvJsonArrayAdd(columns, fixedColumn(30, 80, "recbyt", "Recbyt"));
  json_object* rowidField = zvJsonAlloc();
  zvJsonAddString(rowidField, "name", "rowid");
  zvJsonAddString(rowidField, "type", "number");
  zvJsonArrayAdd(fieldList, rowidField);
  json_object* recbytField = zvJsonAlloc();
  zvJsonAddString(recbytField, "name", "recbyt");
  zvJsonAddBoolean(recbytField, "critical", true);
  zvJsonAddString(recbytField, "type", "number");
  zvJsonArrayAdd(fieldList, recbytField);
  int64_t seed = 0, increment = 0;
  const char* identityName = api.zvdbGetIdentityFieldDetails(handles.table, &seed, &increment);
  std::string identity = identityName ? identityName : "";
  std::vector<GridField> fields;
  int count = api.zvdbGetTableFieldCount(handles.table);
  for (int i = 0; i < count; ++i) {
    GridField f{};
    if (describeGridField(handles.table, i, identityName ? identity.c_str() : nullptr, fieldList, columns, &f))
      fields.push_back(f);
  }

  int64_t total = 0;
  rc = api.zvdbGetRecordCount(handles.record, &total);
  if (start > 0 && rc == 0) rc = api.zvdbJumpToRecord(handles.record, start);
  if (createNew) total = 1;
  json_object* rows = zvJsonAllocArray();
  bool hasRowid = api.zvdbHasRowid(handles.table) != 0;
  std::string notUtf8;
  bool layoutKept = true;
  for (int r = 0; rc == 0 && r < total && r < std::min(limit, kMaxPageRows) && notUtf8.empty() && layoutKept; ++r) {
    json_object* row = recordRow(handles, r, hasRowid, fields);
    zvJsonArrayAdd(rows, row);
    // Row by row: a definition changed and changed back between two rows
    // would pass a look at the page's end alone.
    layoutKept = sameFields(handles.table, count, fields);
    notUtf8 = memberNotUtf8(row);
    if (notUtf8.empty() && layoutKept) rc = api.zvdbNextRecord(handles.record);
  }
  if (!notUtf8.empty()) {
    // Bytes another program stored that are not UTF-8 have no JSON form: the
    // record is named rather than the page sent as invalid JSON.
    int64_t position = 0;
    api.zvdbGetRecordPos(handles.record, &position);
    zvJsonRelease(columns);
    zvJsonRelease(fieldList);
    zvJsonRelease(rows);
    zvJsonSetError(9007,
                   boundedMessage(200, "Field '%s' of the record at recbyt %lld holds text that is not UTF-8",
                                  notUtf8.c_str(), static_cast<long long>(position))
                       .c_str(),
                   reply);
    return;
  }
  if (!layoutKept || !sameFields(handles.table, count, fields)) {
    zvJsonRelease(columns);
    zvJsonRelease(fieldList);
    zvJsonRelease(rows);
    zvJsonSetError(9007, "The table's definition changed while the page was read: read it again", reply);
    return;
  }
  for (auto& f : fields) {
    const char* align = "";
    memberText(f.column, "align", &align);
    bool right = strcmp(align, "right") == 0 || strcmp(align, "end") == 0;
    zvJsonAddInt(f.column, "width", int32_t(f.width * 7 + (right ? 15 : 10)));
  }
  if (rc != 0 && rc != RL_NOT_FOUND) {
    zvJsonRelease(columns);
    zvJsonRelease(fieldList);
    zvJsonRelease(rows);
    zvJsonSetError(rc, "Open failed", reply);
    return;
  }
  json_object* metaData = zvJsonAlloc();
  zvJsonAdd(metaData, "columns", columns);
  zvJsonAdd(metaData, "fields", fieldList);
  zvJsonAdd(reply, "metaData", metaData);
  zvJsonAdd(reply, "rows", rows);
  zvJsonAddBigint(reply, "total", total);
  zvJsonSetSuccess(reply);
}

void getTableBlob(TableCommandContext& context, json_object* reply, json_object* request) {
  int32_t limit = 0, start = 0, index = 0;
  const char* database = nullptr;
  const char* name = nullptr;
  const char* column = nullptr;
  bool fullBlob = false;
  int64_t recbyt = 0;
  if (!memberInt(request, "limit", &limit) || !memberInt(request, "start", &start) ||
      !memberInt(request, "index", &index) || !memberText(request, "database", &database) ||
      !memberText(request, "name", &name) || !memberText(request, "column", &column) ||
      !memberBool(request, "fullBlob", &fullBlob) || !memberBigint(request, "recbyt", &recbyt)) {
    zvJsonSetError(999, "Missing parameters", reply);
    return;
  }
  if (start < 0) {
    zvJsonSetError(9007, "zvIsamExGetTableBlob - Invalid parameter - start must not be negative", reply);
    return;
  }
  TableHandles handles(context.slot->session);
  if (!openForReading(handles, database, name, index, request, reply)) return;
  if (!seekRecord(handles, recbyt, "Seek Error", reply)) return;
  if (refusedNameClash(handles.table, column, reply)) return;
  int number = fieldNumberOf(handles.table, column);
  if (number < 0) return refuseUnknownField(column, reply);
  int length = std::max(0, api.zvdbGetFieldDataLength(handles.record, number));
  std::unique_ptr<ZvdbBlob, decltype(api.zvdbBlobFree)> blob(api.zvdbBlobAlloc(length + 16), api.zvdbBlobFree);
  int rc = blob ? api.zvdbGetFieldAsBlob(handles.record, number, blob.get()) : api.zvdbGetError(handles.record);
  if (rc != 0 || !blob) {
    zvJsonSetError(rc, "Get Blob", reply);
    return;
  }
  int64_t size = api.zvdbBlobGetSize(blob.get());
  const unsigned char* bytes = api.zvdbBlobGetData(blob.get());
  int64_t offset = int64_t(start) * kBlobPageSize;
  int64_t count = fullBlob || size <= kBlobPageSize ? size : kBlobPageSize;
  const int64_t shown = std::max<int64_t>(0, std::min(count, size - offset));
  std::string data = shown > 0 ? appkit::hexText(bytes + offset, size_t(shown), true) : std::string();
  json_object* result = zvJsonAlloc();
  zvJsonAddBigint(result, "total", (size + kBlobPageSize - 1) / kBlobPageSize);
  zvJsonAddInt(result, "pageSize", kBlobPageSize);
  zvJsonAddInt(result, "start", start);
  zvJsonAddString(result, "data", data.c_str());
  zvJsonAdd(reply, "result", result);
  zvJsonSetSuccess(reply);
}

// Whether field `number` may keep these bytes: a text field keeps only UTF-8,
// which every reader can answer; a binary field keeps any bytes.
bool takesBytes(RLHANDLE table, int number, ZvdbBlob* blob) {
  RLHANDLE field = api.zvdbGetField(table, number);
  if (rlTypeClass(api.zvdbGetFieldType(field), api.zvdbGetFieldBinaryFlag(field)) != RL_CLASS_TEXT) return true;
  return vokt_utf8::isValid(reinterpret_cast<const char*>(api.zvdbBlobGetData(blob)),
                            size_t(api.zvdbBlobGetSize(blob)));
}

void setTableBlob(TableCommandContext& context, json_object* reply, json_object* request) {
  int32_t limit = 0, start = 0;
  const char* database = nullptr;
  const char* name = nullptr;
  const char* column = nullptr;
  const char* data = nullptr;
  int64_t recbyt = 0;
  TableHandles handles(context.slot->session);
  if (!memberInt(request, "limit", &limit) || !memberInt(request, "start", &start) ||
      !memberText(request, "database", &database) || !memberText(request, "name", &name) ||
      !memberText(request, "column", &column) || !memberText(request, "data", &data) ||
      !memberBigint(request, "recbyt", &recbyt)) {
    zvJsonSetError(999, "Missing parameters", reply);
    return;
  }
  if (!openForWriting(handles, database, name, request, reply) || !seekRecord(handles, recbyt, "Seek Error", reply))
    return;
  if (refusedNameClash(handles.table, column, reply)) return;
  int number = fieldNumberOf(handles.table, column);
  if (number < 0) return refuseUnknownField(column, reply);
  int rc = 0;
  if (api.zvdbGetFieldType(api.zvdbGetField(handles.table, number)) == kType4String) {
    std::unique_ptr<ZvdbBlob, decltype(api.zvdbBlobFree)> blob(api.zvdbBlobAlloc(int32_t(strlen(data) / 2)),
                                                               api.zvdbBlobFree);
    rc = blob ? api.rlBlobSetHex(blob.get(), data) : api.zvdbGetError(handles.record);
    if (rc == RL_BR_BAD_HEX) {
      zvJsonSetError(9007, "zvIsamExSetTableBlob - Invalid parameter - data must be pairs of hexadecimal digits",
                     reply);
      return;
    }
    if (rc == 0 && !takesBytes(handles.table, number, blob.get())) {
      zvJsonSetError(9007, "zvIsamExSetTableBlob - Invalid parameter - data for a text field must be UTF-8", reply);
      return;
    }
    if (rc == 0) rc = api.zvdbSetFieldAsBlob(handles.record, number, blob.get());
  } else {
    // Any other field takes the data as a record edit would take its text.
    std::unique_ptr<json_object, decltype(&json_object_put)> text(json_object_new_string(data), json_object_put);
    if (!text) return (void)zvJsonSetError(9010, "Out of memory", reply);
    if (!setMember(handles, number, column, text.get(), false, reply)) return;
  }
  if (rc != 0) {
    zvJsonSetError(rc, boundedMessage(128, "zvdb Error - Cannot set Field '%s' value", column).c_str(), reply);
    return;
  }
  RLHANDLE session = handles.session();
  if ((rc = api.zvdbBegin(session)) != 0) {
    zvJsonSetError(rc, "Seek Error", reply);
    return;
  }
  if (api.zvdbGetRecordLock(handles.record) != 0) {
    api.zvdbAbort(session);
    refuseWithCodeZero("Record Locked", reply);
    return;
  }
  rc = api.zvdbLockRecord(handles.record, 3);
  if (rc == 0) {
    rc = api.zvdbWriteRecord(handles.record);
    api.zvdbLockRecord(handles.record, 0);
  }
  if (rc == 0) rc = api.zvdbCommit(session);
  if (rc != 0) api.zvdbAbort(session);
  answer(rc, "Write Error", reply);
}

void updateRecord(TableCommandContext& context, json_object* reply, json_object* request) {
  RecordEdit edit;
  if (!readRecordEdit(request, "zvIsamExUpdateTableRecord", false, reply, &edit)) return;
  TableHandles handles(context.slot->session);
  if (!openForWriting(handles, edit.database, edit.name, request, reply) ||
      !seekRecord(handles, edit.recbyt, "Write record error", reply) ||
      !setMembers(handles, edit.fields.get(), false, reply))
    return;
  RLHANDLE record = handles.record;
  int rc = inTransaction(
      handles.session(), [&] { return api.zvdbLockRecord(record, 3); }, [&] { return api.zvdbWriteRecord(record); },
      [&] { return api.zvdbUnlockRecord(record); }, [&] { return api.zvdbCommit(handles.session()); });
  answer(rc, "Write record error", reply);
}

void createRecord(TableCommandContext& context, json_object* reply, json_object* request) {
  RecordEdit edit;
  if (!readRecordEdit(request, "zvIsamExCreateTableRecord", true, reply, &edit)) return;
  // Without fields nothing is written: answering success would say a record was.
  if (!edit.fields) {
    zvJsonSetError(999, "Missing parameters", reply);
    return;
  }
  // An empty array asks for the cleared record; values in an array name no field and would be lost.
  if (json_object_is_type(edit.fields.get(), json_type_array) && json_object_array_length(edit.fields.get()) > 0) {
    zvJsonSetError(9007, "zvIsamExCreateTableRecord - Invalid parameter - fields is not a JSON object", reply);
    return;
  }
  TableHandles handles(context.slot->session);
  if (!openForWriting(handles, edit.database, edit.name, request, reply)) return;
  api.zvdbClearRecord(handles.record);
  int edited = api.zvdbSetEditedRecord(handles.record, 1);
  if (edited != 0) {
    zvJsonSetError(edited, edited == RL_BR_CONFLICT ? "Conflicting open requests" : "zvdb Error", reply);
    return;
  }
  // An array names no fields: the cleared record is written.
  if (json_object_is_type(edit.fields.get(), json_type_object) && !setMembers(handles, edit.fields.get(), true, reply))
    return;
  RLHANDLE record = handles.record;
  int rc = inTransaction(
      handles.session(), [&] { return api.zvdbWriteRecord(record); },
      [&] { return api.zvdbCommit(handles.session()); });
  answer(rc, "Write record error", reply);
}

void removeRecord(TableCommandContext& context, json_object* reply, json_object* request) {
  RecordEdit edit;
  if (!readRecordEdit(request, "zvIsamExRemoveTableRecord", false, reply, &edit)) return;
  TableHandles handles(context.slot->session);
  if (!openForWriting(handles, edit.database, edit.name, request, reply) ||
      !seekRecord(handles, edit.recbyt, "zvdb Error", reply))
    return;
  RLHANDLE record = handles.record;
  bool deleted = false;
  int rc = inTransaction(
      handles.session(), [&] { return api.zvdbLockRecord(record, 3); },
      [&] {
        int r = api.zvdbDeleteRecord(record);
        deleted = r == 0;
        return r;
      },
      [&] { return api.zvdbUnlockRecord(record); }, [&] { return api.zvdbCommit(handles.session()); });
  answer(rc, deleted ? "Remove record Error" : "zvdb Remove Error", reply);
}

void setFieldNull(TableCommandContext& context, json_object* reply, json_object* request) {
  const char* database = nullptr;
  const char* tableName = nullptr;
  const char* colName = nullptr;
  int64_t recbyt = 0;
  if (!memberText(request, "database", &database) || !memberText(request, "tableName", &tableName) ||
      !memberText(request, "colName", &colName) || !zvJsonGetByName(request, "recbyt", nullptr)) {
    refuseWithCodeZero("Set Null Error", reply);
    return;
  }
  // A "recbyt" that is there but no whole number names no record: code 0 would read as done.
  if (!memberBigint(request, "recbyt", &recbyt)) {
    zvJsonSetError(9007, "zvIsamExSetNull - Invalid parameter - recbyt is not a record position", reply);
    return;
  }
  TableHandles handles(context.slot->session);
  if (!openForWriting(handles, database, tableName, request, reply) ||
      !seekRecord(handles, recbyt, "Update record error", reply))
    return;
  if (refusedNameClash(handles.table, colName, reply)) return;
  int number = fieldNumberOf(handles.table, colName);
  // A column the table does not have is no field set to null.
  if (number < 0) return refuseUnknownField(colName, reply);
  int rc = api.zvdbClearField(handles.record, number);
  if (rc != 0) {
    zvJsonSetError(rc, "Cannot set the field to NULL", reply);
    zvJsonSetError(rc, "zvdb Error", reply);
    return;
  }
  RLHANDLE record = handles.record;
  rc = inTransaction(
      handles.session(), [&] { return api.zvdbLockRecord(record, 3); }, [&] { return api.zvdbWriteRecord(record); },
      [&] { return api.zvdbUnlockRecord(record); }, [&] { return api.zvdbCommit(handles.session()); });
  answer(rc, "Update record error", reply);
}

}  // namespace avocet
