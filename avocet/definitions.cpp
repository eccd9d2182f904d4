// Databases and tables as a whole (zvIsamExDoAction) and the table
// definitions read by the browser: fields, properties, indexes, segments.
#include <strings.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "VOKTBasic.h"
#include "avocet.h"

namespace avocet {

namespace {

namespace fs = std::filesystem;

// ---- zvIsamExDoAction --------------------------------------------------------------------

int databaseAction(RLHANDLE session, const char* mode, const char* name, const char* path) {
  // Maps the four database modes to engine calls; any mode other than the first three deletes the
  // database, so callers must first pass the mode through isDatabaseMode. DROPDB and DELETEDB name
  // the database only, and the path is passed just to create and add.
  if (strcmp(mode, "CREATEDB") == 0) return api.zvdbCreateDatabase(session, name, path);
  if (strcmp(mode, "ADDDB") == 0) return api.zvdbAddDatabase(session, name, path);
  if (strcmp(mode, "DROPDB") == 0) return api.zvdbDropDatabase(session, name);
  return api.zvdbDeleteDatabase(session, name);
}

// Guards databaseAction: only these four exact, case-sensitive mode names count, so a misspelled
// mode falls through to the table modes or to "Invalid option" rather than to a delete.
bool isDatabaseMode(const char* mode) {
  for (const char* m : {"CREATEDB", "ADDDB", "DROPDB", "DELETEDB"})
    if (strcmp(mode, m) == 0) return true;
  return false;
}

// The database file ADDTABLE copies a table from. A file path is taken as
// it is; the tree's own table path ("<database file>/<table file>") names
// its database file; a relative name is taken in the folder of the database
// the table is added to. The engine checks that the file is a database of
// the server.
std::string sourceDatabaseFile(RLHANDLE session, const char* target, const std::string& given) {
  // The path is built before the empty check. An empty name returns empty at once and is passed on
  // to zvdbAddTableXtd as the source.
  fs::path source(given);
  if (given.empty()) return given;
  // A relative name is resolved against the folder of the target database's file. If no listed
  // database matches the target (compared in any letter case), the name stays relative as given.
  if (source.is_relative()) {
    int code = 0;
    for (const CatalogEntry& database : listDatabases(session, &code))
      if (strcasecmp(database.name.c_str(), target) == 0) {
        source = fs::path(database.path).parent_path() / source;
        break;
      }
  }
  std::error_code ec;
  // A tree path such as "sales.db/orders", where "orders" is no file but "sales.db" is, becomes
  // "sales.db". A path that already names a file, or whose parent is no file either, is kept
  // unchanged.
  if (!fs::is_regular_file(source, ec) && fs::is_regular_file(source.parent_path(), ec)) source = source.parent_path();
  return source.string();
}

void tableAction(Slot& slot, const char* mode, const char* name, const char* path, json_object* request,
                 json_object* reply) {
  // DROPTABLE and DELETETABLE connect to the database named by "dbName", or to "" when it is
  // absent. ADDTABLE instead demands that member, together with an "options" object.
  const char* dbName = textOr(request, "dbName", "");
  bool adding = strcmp(mode, "ADDTABLE") == 0;
  json_object* options = nullptr;
  if (adding && (!memberText(request, "dbName", &dbName) || !zvJsonGetByName(request, "options", &options) ||
                 !json_object_is_type(options, json_type_object))) {
    zvJsonSetError(9007, "zvIsamExDoAction - Invalid parameter - Missing option in the request", reply);
    return;
  }
  // The handles release the database when this function returns, on the error paths as well.
  TableHandles handles(slot.session);
  if (!handles.allocDatabase()) {
    zvJsonSetError(4002, "Operation Error", reply);
    return;
  }
  int r = handles.connect(dbName);
  if (r != 0) {
    zvJsonSetError(r, "zvIsamExDoAction - Cannot connect", reply);
    return;
  }
  if (adding) {
    // A missing path becomes an empty source, which sourceDatabaseFile returns unchanged.
    std::string source = sourceDatabaseFile(slot.session, dbName, path ? path : "");
    r = api.zvdbAddTableXtd(handles.database, name, name, source.c_str());
    if (r != 0) zvJsonSetError(r, "zvdbAddTableXtd error", reply);
  } else {
    // Any mode other than DROPTABLE reaching here is DELETETABLE, since doAction routes only the
    // three table modes to this function.
    r = strcmp(mode, "DROPTABLE") == 0 ? api.zvdbDropTable(handles.database, name)
                                       : api.zvdbDeleteTable(handles.database, name, "");
    if (r != 0) zvJsonSetError(r, "zvdbDropTable error", reply);
  }
  // Success is set only when the add, drop or delete itself returned 0. Every earlier failure has
  // already answered and returned.
  if (r == 0) zvJsonSetSuccess(reply);
}

void checkCondition(Slot& slot, const char* name, json_object* request, json_object* reply) {
  const char* condition = nullptr;
  if (!memberText(request, "condition", &condition)) {
    zvJsonSetError(9007, "zvIsamExDoAction - Invalid parameter - Missing op in the request", reply);
    return;
  }
  TableHandles handles(slot.session);
  if (!handles.allocDatabase()) {
    zvJsonSetError(4002, "Operation Error", reply);
    return;
  }
  // A condition checked against no table is not found valid.
  int r = handles.connect(textOr(request, "dbName", ""));
  // The record is allocated with the table because zvdbCndxCompile below takes the record handle,
  // not the table.
  if (r == 0) r = handles.openTable(name, RL_BR_OPEN_READONLY, request, true);
  if (r != 0) {
    zvJsonSetError(r, "Operation Error", reply);
    return;
  }
  // The condition is only compiled against the table's fields. No record is read or changed, and 0
  // marks it valid.
  r = api.zvdbCndxCompile(handles.record, condition);
  if (r != 0)
    zvJsonSetError(r, "Check Error", reply);
  else
    zvJsonSetSuccess(reply);
}

// ---- the reading commands' common frame ----------------------------------------------------

// Database, connection, table (and record when asked) and the open with
// base mode 32; false with the reply's error set when the table cannot be
// had: a list read from nothing is no list of the table's.
bool reachTable(TableHandles& handles, json_object* request, bool withRecord, json_object* reply) {
  // Both "database" and "name" must be text. The reply then carries code 999, and each caller adds
  // its own null or empty list member.
  const char* database = nullptr;
  const char* name = nullptr;
  if (!memberText(request, "database", &database) || !memberText(request, "name", &name)) {
    zvJsonSetError(999, "Missing parameters", reply);
    return false;
  }
  int code = handles.connectDatabase(database);
  // The record is not allocated in this open: a failed record allocation must not fail the whole
  // read.
  if (code == 0) code = handles.openTable(name, RL_BR_OPEN_READONLY, request, false);
  if (code != 0) {
    zvJsonSetError(code, "Open failed", reply);
    return false;
  }
  // The allocation result is ignored. Callers test handles.record before any read that needs it,
  // so a failed allocation only drops the record count or field offsets.
  if (withRecord) handles.allocRecord();  // the reads that use one do without it
  return true;
}

// Builds one field's entry for getFields. *last receives the code of this field's property read,
// so after the loop it holds the last field's code, not the first failure's.
json_object* describeField(TableHandles& handles, int number, const char* identity, int64_t seed, int64_t increment,
                           int* last) {
  json_object* field = zvJsonAlloc();
  zvJsonAddInt(field, "oldPosition", number);
  RLHANDLE handle = api.zvdbGetField(handles.table, number);
  const char* name = nullptr;
  int32_t type = 0, length = 0;
  *last = api.zvdbGetFieldProperties(handle, &name, &type, &length);
  // Name, type and length are added only when the property read succeeded. Otherwise name stays
  // null and the identity comparison below is skipped.
  if (*last == 0) {
    zvJsonAddString(field, "name", name);
    zvJsonAddString(field, "type", fieldTypeName(type));
    zvJsonAddInt(field, "length", length);
  }
  int32_t defaultLength = 0;
  const char* defaultValue = api.zvdbGetFieldDefaultValue(handle, &defaultLength);
  zvJsonAddString(field, "default", defaultValue ? defaultValue : "");
  // "nulls" is reported true when the engine's null flag reads 0.
  zvJsonAddBoolean(field, "nulls", api.zvdbGetFieldNullFlag(handle) == 0);
  // What is read here, sent back to zvIsamExUpdateTable, makes the same
  // field: its binary flag (which makes a VARBINARY or long field hold
  // text), and a NUMBER's scale when it declares one (null: it keeps every
  // digit given, where scale 0 keeps whole numbers).
  if (*last == 0 && type == RL_TYPE_NUMBER) {
    zvJsonAddInt(field, "precision", api.zvdbGetFieldPrecision(handle));
    if (api.rlFieldDeclaresScale(handle))
      zvJsonAddInt(field, "scale", api.zvdbGetFieldScale(handle));
    else
      zvJsonAdd(field, "scale", nullptr);
  }
  zvJsonAddString(field, "binFlag", binaryFlagName(api.zvdbGetFieldBinaryFlag(handle)));
  // The identity field is matched by exact, case-sensitive name. Every other field gets empty
  // texts for seed and increment rather than numbers, so the browser sees the same member names
  // either way.
  if (*last == 0 && identity && strcmp(identity, name) == 0) {
    zvJsonAddBigint(field, "seed", seed);
    zvJsonAddBigint(field, "increment", increment);
    zvJsonAddBoolean(field, "identity", true);
  } else {
    zvJsonAddString(field, "seed", "");
    zvJsonAddString(field, "increment", "");
    zvJsonAddBoolean(field, "identity", false);
  }
  // "offset" appears only when reachTable got a record handle.
  if (handles.record) zvJsonAddBigint(field, "offset", api.zvdbGetFieldOffset(handles.record, number));
  return field;
}

// One row of the listed properties, with "Yes" or "No" as its value.
void addYesNo(json_object* list, const char* label, bool yes) {
  json_object* row = zvJsonAlloc();
  zvJsonAddString(row, "property", label);
  zvJsonAddString(row, "value", yes ? "Yes" : "No");
  zvJsonArrayAdd(list, row);
}

// Picks the JSON writer by the value's C++ type. Text (null as ""), int64_t as bigint (the record
// count), and anything else as int. That is why pad and delimiter are cast to int at the call.
template <typename Value>
void addProperty(json_object* list, const char* label, Value value) {
  json_object* row = zvJsonAlloc();
  zvJsonAddString(row, "property", label);
  if constexpr (std::is_same_v<Value, const char*>)
    zvJsonAddString(row, "value", value ? value : "");
  else if constexpr (std::is_same_v<Value, int64_t>)
    zvJsonAddBigint(row, "value", value);
  else
    zvJsonAddInt(row, "value", value);
  zvJsonArrayAdd(list, row);
}

// The property grid's form. The record count stays 0 when no record handle was had. Each flag row
// tests one create-mode bit; for example mode 18 (2 + 16) lists TRNLOG and VRLEN as "Yes" and the
// rest "No".
json_object* listedProperties(TableHandles& handles, int mode, char pad, char delimiter) {
  json_object* list = zvJsonAllocArray();
  int64_t count = 0;
  if (handles.record) api.zvdbGetRecordCount(handles.record, &count);
  addProperty(list, "Number of Records", count);
  addProperty(list, "Datafile Extension", api.zvdbGetTableExtension(handles.table));
  addProperty(list, "Datafile Extent Size", api.zvdbGetTableDefaultDataExtentSize(handles.table));
  addProperty(list, "Indexfile Extension", api.zvdbGetIndexExtension(handles.table));
  addProperty(list, "Indexfile Extent Size", api.zvdbGetTableDefaultIndexExtentSize(handles.table));
  addProperty(list, "Pad Char", int(pad));
  addProperty(list, "Field Delimiter", int(delimiter));
  static const std::pair<const char*, int> kListed[] = {
      {"PREIMG", 1},      {"TRNLOG", 2},      {"WRITETHRU", 4},   {"CHECKLOCK", 8},  {"VRLEN", 16},
      {"NOROWID", 64},    {"NORECBYT", 32},   {"CHECKREAD", 128}, {"HUGEFILE", 256}, {"NODELFLD", 512},
      {"NONULFLD", 1024}, {"COMPRESS", 8192}, {"FLEXREC", 65536}};
  for (const auto& [label, bit] : kListed) addYesNo(list, label, mode & bit);
  return list;
}

// The packed form read back for table editing. It needs no record, carries the table path, and
// covers more create-mode bits than the listed form, such as partauto, v8delfld, noflush and
// dynparthost.
json_object* packedProperties(TableHandles& handles, int mode, char pad, char delimiter) {
  json_object* object = zvJsonAlloc();
  const char* path = api.zvdbGetTablePath(handles.table);
  const char* datExt = api.zvdbGetTableExtension(handles.table);
  const char* idxExt = api.zvdbGetIndexExtension(handles.table);
  zvJsonAddString(object, "path", path ? path : "");
  zvJsonAddString(object, "datExt", datExt ? datExt : "");
  zvJsonAddInt(object, "datExtSize", api.zvdbGetTableDefaultDataExtentSize(handles.table));
  zvJsonAddString(object, "idxExt", idxExt ? idxExt : "");
  zvJsonAddInt(object, "idxExtSize", api.zvdbGetTableDefaultIndexExtentSize(handles.table));
  zvJsonAddInt(object, "padChar", pad);
  zvJsonAddInt(object, "fieldDelimiter", delimiter);
  static const std::pair<const char*, int> kPacked[] = {
      {"trnlog", 2},          {"preimg", 1},      {"norowid", 64},    {"nodelfld", 512},  {"nonulfld", 1024},
      {"norecbyt", 32},       {"hugefile", 256},  {"vrlen", 16},      {"checklock", 8},   {"checkread", 128},
      {"writethru", 4},       {"partauto", 2048}, {"v8delfld", 4096}, {"compress", 8192}, {"noflush", 16384},
      {"dynparthost", 32768}, {"flexrec", 65536}};
  for (const auto& [key, bit] : kPacked) zvJsonAddBoolean(object, key, (mode & bit) != 0);
  return object;
}

json_object* describeIndex(RLHANDLE table, int number, RLHANDLE index) {
  json_object* entry = zvJsonAlloc();
  zvJsonAddInt(entry, "indexNo", number);
  const char* name = api.zvdbGetIndexName(index);
  const char* fileName = api.zvdbGetIndexFilename(index);
  zvJsonAddString(entry, "name", name ? name : "");
  zvJsonAddString(entry, "fileName", fileName ? fileName : "(Default)");
  zvJsonAddString(entry, "type", keyTypeName(api.zvdbGetIndexKeyType(index)));
  zvJsonAddBigint(entry, "length", api.zvdbGetIndexKeyLength(index));
  zvJsonAddBoolean(entry, "dupAllowed", api.zvdbGetIndexDuplicateFlag(index) != 0);
  zvJsonAddBoolean(entry, "nullAllowed", api.zvdbGetIndexNullFlag(index) != 0);
  // A negative length means the index has no condition, and then "condition" is left out entirely.
  int length = api.zvdbGetCndxIndexLength(table, number);
  if (length >= 0) {
    // For a condition of length 5 the buffer holds 6 zeroed bytes, and the engine is given 5.
    std::vector<char> condition(size_t(length) + 1, '\0');  // one more: a text that fills it stays terminated
    api.zvdbGetCndxIndex(table, number, condition.data(), length);
    zvJsonAddString(entry, "condition", condition.data());
  }
  zvJsonAddInt(entry, "emptyChar", api.zvdbGetIndexEmptyChar(index));
  return entry;
}

json_object* describeSegment(RLHANDLE table, RLHANDLE segment, bool withJson) {
  json_object* entry = zvJsonAlloc();
  const char* fieldName = api.zvdbGetSegmentFieldName(segment);
  zvJsonAddString(entry, "fieldName", fieldName ? fieldName : "");
  RLHANDLE field = fieldName ? api.zvdbGetFieldByName(table, fieldName) : nullptr;
  // JSON segment details are read only for the numbered listing of all indexes, and only when the
  // segment's field exists and is of JSON type.
  if (withJson && field && api.zvdbGetFieldType(field) == RL_TYPE_JSON) {
    const char* key = nullptr;
    int32_t type = 0, size = 0;
    api.zvdbGetJSONSegmentProperties(segment, &key, &type, &size);
    zvJsonAddString(entry, "JSONkey", key ? key : "");
    zvJsonAddInt(entry, "JSONsize", size);
    zvJsonAddString(entry, "JSONtype", gridTypeName(type));
  }
  int mode = api.zvdbGetSegmentMode(segment);
  // Bit 16 of the segment mode marks descending order. It is sent as the text "true" or "false",
  // not a JSON boolean.
  zvJsonAddString(entry, "descending", (mode & 16) ? "true" : "false");
  zvJsonAddString(entry, "segmentMode", segmentModeText(mode).c_str());
  return entry;
}

void addSegments(json_object* list, RLHANDLE table, int indexNumber, RLHANDLE index, bool numbered) {
  int count = api.zvdbGetIndexSegmentCount(index);
  for (int j = 0; j < count; ++j) {
    RLHANDLE segment = api.zvdbGetSegment(index, j);
    // A segment number the engine returns no handle for is skipped, so the list can hold fewer
    // entries than the count.
    if (!segment) continue;
    json_object* entry = describeSegment(table, segment, numbered);
    if (numbered) {
      // "indexNo" and "segmentIndex" lead the entry.
      json_object* ordered = zvJsonAlloc();
      zvJsonAddInt(ordered, "indexNo", indexNumber);
      zvJsonAddInt(ordered, "segmentIndex", j);
      // json_object_get adds a reference to each value, so releasing the unordered entry
      // afterwards leaves the moved values alive in the new object.
      json_object_object_foreach(entry, key, value) zvJsonAdd(ordered, key, json_object_get(value));
      zvJsonRelease(entry);
      entry = ordered;
    }
    zvJsonArrayAdd(list, entry);
  }
}

}  // namespace

void doAction(Slot& slot, json_object* request, json_object* reply) {
  const char* mode = nullptr;
  const char* name = nullptr;
  const char* path = nullptr;
  const char* dbName = nullptr;
  // A request must name either "path" or "dbName". A database mode gets the path, or "" when only
  // dbName is given.
  bool hasPath = memberText(request, "path", &path);
  if (!memberText(request, "mode", &mode) || !memberText(request, "name", &name) ||
      (!hasPath && !memberText(request, "dbName", &dbName))) {
    zvJsonSetError(9007, "zvIsamExDoAction - Invalid parameter - Missing op in the request", reply);
    return;
  }
  if (isDatabaseMode(mode)) {
    int r = databaseAction(slot.session, mode, name, hasPath ? path : "");
    // RL_IN_USE gets its own message, so the browser can tell a database held open by others from
    // any other failure.
    if (r == RL_IN_USE)
      zvJsonSetError(r, "Operation Error: the database is in use", reply);
    else if (r != 0)
      zvJsonSetError(r, "Operation Error", reply);
    else
      zvJsonSetSuccess(reply);
  } else if (strcmp(mode, "ADDTABLE") == 0 || strcmp(mode, "DROPTABLE") == 0 || strcmp(mode, "DELETETABLE") == 0) {
    tableAction(slot, mode, name, path, request, reply);
  } else if (strcmp(mode, "CHECKCONDITION") == 0) {
    checkCondition(slot, name, request, reply);
  } else {
    zvJsonSetError(999, "Invalid option", reply);
  }
}

void getFields(TableCommandContext& context, json_object* reply, json_object* request) {
  TableHandles handles(context.slot->session);
  if (!reachTable(handles, request, true, reply)) {
    zvJsonAdd(reply, "fields", nullptr);
    return;
  }
  // With no record handle the first-record code is taken as 0. Any field read below overwrites
  // last, so this code decides the outcome only for a table with no fields.
  int last = handles.record ? api.zvdbFirstRecord(handles.record) : 0;
  int count = api.zvdbGetTableFieldCount(handles.table);
  int64_t seed = 0, increment = 0;
  // The identity name is copied before the field loop, and each field is compared against the
  // copy.
  const char* identity = api.zvdbGetIdentityFieldDetails(handles.table, &seed, &increment);
  std::string identityName = identity ? identity : "";
  json_object* fields = zvJsonAllocArray();
  // Every field is described, even after one fails. The reply's code then comes from the last
  // field, as describeField explains.
  for (int i = 0; i < count; ++i)
    zvJsonArrayAdd(fields,
                   describeField(handles, i, identity ? identityName.c_str() : nullptr, seed, increment, &last));
  // An empty table without fields has no first record: that is no failure.
  if (last == 0 || (count == 0 && last == RL_NOT_FOUND))
    zvJsonSetSuccess(reply);
  else
    zvJsonSetError(last, "zvdb Error", reply);
  zvJsonAdd(reply, "fields", fields);
}

void getProperties(TableCommandContext& context, json_object* reply, json_object* request) {
  bool packed = false;
  // Without "packed" the listed form is sent, which needs a record for the count. The packed form
  // opens none.
  memberBool(request, "packed", &packed);
  TableHandles handles(context.slot->session);
  if (!reachTable(handles, request, !packed, reply)) {
    // On failure the listed form still gets an empty array and the packed form a null, so each
    // consumer finds the type it expects.
    zvJsonAdd(reply, "properties", packed ? nullptr : zvJsonAllocArray());
    return;
  }
  char pad = 0, delimiter = 0;
  int r = api.zvdbGetPadChar(handles.table, &pad, &delimiter);
  int mode = api.zvdbGetTableCreateMode(handles.table);
  // Only the pad-character read decides success. The create mode is used as returned, with no code
  // checked.
  if (r == 0)
    zvJsonSetSuccess(reply);
  else
    zvJsonSetError(r, "zvdb Error", reply);
  zvJsonAdd(reply, "properties",
            packed ? packedProperties(handles, mode, pad, delimiter) : listedProperties(handles, mode, pad, delimiter));
}

void getIndexes(TableCommandContext& context, json_object* reply, json_object* request) {
  TableHandles handles(context.slot->session);
  if (!reachTable(handles, request, false, reply)) {
    zvJsonAdd(reply, "indexes", nullptr);
    return;
  }
  zvJsonSetSuccess(reply);
  json_object* indexes = zvJsonAllocArray();
  int count = api.zvdbGetTableIndexCount(handles.table);
  // Index numbers without a handle are skipped, but each listed entry keeps its own number in
  // "indexNo".
  for (int i = 0; i < count; ++i)
    if (RLHANDLE index = api.zvdbGetIndex(handles.table, i))
      zvJsonArrayAdd(indexes, describeIndex(handles.table, i, index));
  zvJsonAdd(reply, "indexes", indexes);
}

void getIndexesSegments(TableCommandContext& context, json_object* reply, json_object* request) {
  TableHandles handles(context.slot->session);
  if (!reachTable(handles, request, false, reply)) {
    zvJsonAdd(reply, "segments", nullptr);
    return;
  }
  zvJsonSetSuccess(reply);
  json_object* segments = zvJsonAllocArray();
  int count = api.zvdbGetTableIndexCount(handles.table);
  for (int i = 0; i < count; ++i)
    if (RLHANDLE index = api.zvdbGetIndex(handles.table, i)) addSegments(segments, handles.table, i, index, true);
  zvJsonAdd(reply, "segments", segments);
}

void getIndexSegments(TableCommandContext& context, json_object* reply, json_object* request) {
  int32_t number = 0;
  if (!memberInt(request, "index", &number)) {
    zvJsonSetError(999, "Missing parameters", reply);
    zvJsonAdd(reply, "segments", nullptr);
    return;
  }
  TableHandles handles(context.slot->session);
  if (!reachTable(handles, request, false, reply)) {
    zvJsonAdd(reply, "segments", nullptr);
    return;
  }
  // The number is range-checked before zvdbGetIndex. For example, index 7 on a table with 3
  // indexes yields "Index 7 not found." under RL_UNKNOWN_INDEX rather than an empty list.
  RLHANDLE index = number >= 0 && number < api.zvdbGetTableIndexCount(handles.table)
                       ? api.zvdbGetIndex(handles.table, number)
                       : nullptr;
  // The segments of an index the table does not have are no empty list.
  if (!index) {
    zvJsonSetError(RL_UNKNOWN_INDEX, boundedMessage(64, "Index %d not found.", number).c_str(), reply);
    zvJsonAdd(reply, "segments", nullptr);
    return;
  }
  json_object* segments = zvJsonAllocArray();
  // The plain listing carries neither index and segment numbers nor JSON segment details.
  addSegments(segments, handles.table, number, index, false);
  zvJsonSetSuccess(reply);
  zvJsonAdd(reply, "segments", segments);
}

}  // namespace avocet
