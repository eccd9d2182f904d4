// The handles of one table command, the request's member readers and the
// vocabulary of type, flag, key and segment names the table commands share.
#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <climits>
#include <cstring>

#include "VOKTBasic.h"
#include "avocet.h"

namespace avocet {

// ---- handles -----------------------------------------------------------------------------

TableHandles::~TableHandles() {
  // Releases in the reverse order of creation: record, then table, then database. A table is
  // closed only if open() succeeded, and a database is disconnected only if connect() succeeded.
  // After handOver() all three pointers are null, so nothing is released here.
  if (record) api.zvdbFreeRecord(record);
  if (table) {
    if (opened_) api.zvdbCloseTable(table);
    api.zvdbFreeTable(table);
  }
  if (database) {
    if (connected_) api.zvdbDisconnect(database);
    api.zvdbFreeDatabase(database);
  }
}

bool TableHandles::allocDatabase() { return (database = api.zvdbAllocDatabase(session_)) != nullptr; }

// connected_ lets the destructor skip zvdbDisconnect when the connect failed; 0 is the only code
// counted as connected.
int TableHandles::connect(const char* name) {
  int r = api.zvdbConnect(database, name);
  connected_ = r == 0;
  return r;
}

bool TableHandles::allocTable() { return (table = api.zvdbAllocTable(database)) != nullptr; }

// The engine gets baseMode widened by any openMode flags in the request. opened_ guards the close
// in the destructor the same way connected_ guards the disconnect.
int TableHandles::open(const char* name, int baseMode, json_object* request) {
  int r = api.zvdbOpenTable(table, name, openModeOf(baseMode, request));
  opened_ = r == 0;
  return r;
}

bool TableHandles::allocRecord() { return (record = api.zvdbAllocRecord(table)) != nullptr; }

// Asks the most specific handle that exists: the table, else the database, else the session. If
// that handle reports 0, RL_BAD_HANDLE is returned so that a failure never reads as success.
int TableHandles::lastError() const {
  int code = api.zvdbGetError(table ? table : database ? database : session_);
  return code != 0 ? code : RL_BAD_HANDLE;
}

// When allocation fails, database is null, so lastError() asks the session.
int TableHandles::connectDatabase(const char* name) { return allocDatabase() ? connect(name) : lastError(); }

int TableHandles::openTable(const char* name, int baseMode, json_object* request, bool withRecord) {
  // allocRecord() runs only when withRecord is set. If it fails, the table already exists, so
  // lastError() reads the table's error and the destructor still frees the table.
  if (!allocTable() || (withRecord && !allocRecord())) return lastError();
  return open(name, baseMode, request);
}

// Ownership moves wholly to the context. The record is not handed over but its pointer is still
// cleared, so the destructor releases none of the three.
void TableHandles::handOver(TableCommandContext& context) {
  // The worker frees the table (which closes it and its records) and the database (which disconnects it).
  context.table = table;
  context.database = database;
  table = database = record = nullptr;
}

// Flags are only ever added to baseMode, never removed. A missing or non-object openMode leaves
// baseMode as it is, and false or non-boolean members are ignored. Example: baseMode 0 with
// {"openMode":{"dataonly":true,"corrupt":false}} gives RL_BR_OPEN_DATAONLY alone.
int openModeOf(int baseMode, json_object* request) {
  json_object* openMode = nullptr;
  int mode = baseMode;
  if (!zvJsonGetByName(request, "openMode", &openMode) || !json_object_is_type(openMode, json_type_object)) return mode;
  bool flag = false;
  if (memberBool(openMode, "corrupt", &flag) && flag) mode |= RL_BR_OPEN_CORRUPT;
  if (memberBool(openMode, "dataonly", &flag) && flag) mode |= RL_BR_OPEN_DATAONLY;
  if (memberBool(openMode, "exclusive", &flag) && flag) mode |= RL_BR_OPEN_EXCLUSIVE;
  return mode;
}

// ---- request members ---------------------------------------------------------------------

namespace {

// Gives nullptr for a null or non-object container, a missing key, or a value of another JSON
// type. A number such as 3.0 is a double, not an int, so memberInt rejects it.
json_object* member(json_object* object, const char* key, json_type type) {
  json_object* value = nullptr;
  if (!object || !json_object_is_type(object, json_type_object) || !json_object_object_get_ex(object, key, &value))
    return nullptr;
  return json_object_is_type(value, type) ? value : nullptr;
}

}  // namespace

// *out is written only on success, so a caller can preset a default; textOr relies on this.
bool memberText(json_object* object, const char* key, const char** out) {
  json_object* value = member(object, key, json_type_string);
  if (value) *out = json_object_get_string(value);
  return value != nullptr;
}

// json-c clamps a larger integer to INT32_MIN or INT32_MAX here; memberBigint reads the full 64
// bits of the same JSON type.
bool memberInt(json_object* object, const char* key, int32_t* out) {
  json_object* value = member(object, key, json_type_int);
  if (value) *out = json_object_get_int(value);
  return value != nullptr;
}

bool memberBigint(json_object* object, const char* key, int64_t* out) {
  json_object* value = member(object, key, json_type_int);
  if (value) *out = json_object_get_int64(value);
  return value != nullptr;
}

bool memberBool(json_object* object, const char* key, bool* out) {
  json_object* value = member(object, key, json_type_boolean);
  if (value) *out = json_object_get_boolean(value);
  return value != nullptr;
}

// Example: {"name":"x"} gives "x"; {"name":5} or no name member gives fallback.
const char* textOr(json_object* object, const char* key, const char* fallback) {
  const char* text = nullptr;
  return memberText(object, key, &text) ? text : fallback;
}

void refuseWithCodeZero(const char* message, json_object* reply) {
  zvJsonSetError(0, message, reply);
  zvJsonAddBoolean(reply, "success", false);
}

// vsnprintf writes at most size-1 characters plus a NUL, truncating longer text. The resize trims
// the unused NULs. Example: size 8 with "table %s" and "customers" gives "table c".
std::string boundedMessage(size_t size, const char* format, ...) {
  std::string text(size, '\0');
  va_list args;
  va_start(args, format);
  vsnprintf(text.data(), size, format, args);
  va_end(args);
  text.resize(strlen(text.c_str()));
  return text;
}

// ---- vocabulary --------------------------------------------------------------------------

bool namesRecordPosition(const char* fieldName) { return fieldName && strcasecmp(fieldName, "recbyt") == 0; }

// Matches case-insensitively but returns the list's own spelling, so callers get one canonical
// name. A null fieldName gives nullptr.
const char* gridRowMemberNamed(const char* fieldName) {
  for (const char* member : kGridRowMembers)
    if (fieldName && strcasecmp(fieldName, member) == 0) return member;
  return nullptr;
}

// Accepts "$" followed by a grid row member name in any case; a bare member name without "$" is
// rejected.
bool namesShownRowMember(const char* fieldName) {
  return fieldName && fieldName[0] == '$' && gridRowMemberNamed(fieldName + 1);
}

namespace {

// listed decides what fieldTypeName reports and grid decides what gridTypeName reports;
// fieldTypeCode ignores both.
struct FieldType {
  int code;
  const char* name;
  bool listed;  // named by zvIsamExGetFields
  bool grid;    // shown with its name by the record grid
};

// The browser's own names of the engine's type codes.
const FieldType kFieldTypes[] = {
    {RL_TYPE_BIT, "ZV_BOOL", true, true},
    {RL_TYPE_TINYINT, "ZV_CHAR", true, true},
    {RL_TYPE_UTINYINT, "ZV_CHARU", true, true},
    {RL_TYPE_SMALLINT, "ZV_INT2", true, true},
    {RL_TYPE_USMALLINT, "ZV_INT2U", true, true},
    {RL_TYPE_INTEGER, "ZV_INT4", true, true},
    {RL_TYPE_UINTEGER, "ZV_INT4U", true, true},
    {RL_TYPE_BIGINT, "ZV_INT8", true, true},
    {RL_TYPE_UBIGINT, "ZV_INT8U", true, true},
    {RL_TYPE_MONEY4, "ZV_MONEY", true, true},
    {RL_TYPE_DATE, "ZV_DATE", true, true},
    {RL_TYPE_TIME4, "ZV_TIME", true, true},
    {RL_TYPE_TIME, "ZV_TIME_MS", true, true},
    {RL_TYPE_TIMESTAMP8, "ZV_TIMES", true, true},
    {RL_TYPE_TIMESTAMP, "ZV_TIMES_MS", true, true},
    {RL_TYPE_REAL, "ZV_SFLOAT", true, true},
    {RL_TYPE_DOUBLE, "ZV_DFLOAT", true, true},
    {RL_TYPE_DOUBLE_ALT, "ZV_EFLOAT", true, false},
    {RL_TYPE_BINARY_FIXED, "ZV_ARRAY", true, false},
    {RL_TYPE_CHAR, "ZV_FSTRING", true, true},
    {RL_TYPE_CHAR1, "ZV_FPSTRING", true, false},
    {RL_TYPE_BINARY, "ZV_F2STRING", true, true},
    {RL_TYPE_CHAR4, "ZV_F4STRING", true, false},
    {RL_TYPE_NUMBER, "ZV_NUMBER", true, true},
    {RL_TYPE_MONEY, "ZV_CURRENCY", true, true},
    {RL_TYPE_VARCHAR_FIXED, "ZV_STRING", true, true},
    {RL_TYPE_VARCHAR1, "ZV_PSTRING", false, false},
    {RL_TYPE_VARBINARY, "ZV_2STRING", true, true},
    {RL_TYPE_LONG, "ZV_4STRING", true, true},
    {RL_TYPE_NCHAR, "ZV_F2UNICODE", true, true},
    {RL_TYPE_NVARCHAR, "ZV_2UNICODE", true, true},
    {RL_TYPE_JSON, "ZV_JSON", true, true},
};

// The browser's names of the binary flags, by flag; 0 (never set) has none.
struct BinaryFlagName {
  int flag;
  const char* name;
};
// Lookups scan in order and stop at the first match.
const BinaryFlagName kBinaryFlags[] = {
    {RL_BINARY_FLAG_PLAIN, "ZVDB_BINARY_FIXED"},          {2, "ZVDB_BINARY_WITH_LENGTH"},
    {3, "ZVDB_BINARY_WITHOUT_LENGTH"},                    {RL_BINARY_FLAG_TEXT, "ZVDB_BINARY_VARCHAR"},
    {RL_BINARY_FLAG_CLOB, "ZVDB_BINARY_CLOB"},            {RL_BINARY_FLAG_BLOB, "ZVDB_BINARY_BLOB"},
    {RL_BINARY_FLAG_MONEY, "ZVDB_NUMBER_MONEY"},
};

struct KeyType {
  int code;
  const char* name;
  // An unreadable entry can still be named by keyTypeName but is never produced by keyTypeCode.
  bool readable;  // accepted in requests
};

const KeyType kKeyTypes[] = {{0, "FIXED", false},         {4, "LEADING", true}, {8, "PADDING", true},
                             {12, "LEADPAD", true},       {128, "NOMOD", true}, {256, "DFRIDX", true},
                             {2147483647, "ERROR", false}};

const FieldType* typeOf(int code) {
  for (const auto& t : kFieldTypes)
    if (t.code == code) return &t;
  return nullptr;
}

}  // namespace

// Exact, case-sensitive match. It also finds entries that are neither listed nor grid, so
// "ZV_PSTRING" gives a code that fieldTypeName will not name back. A null or unknown name gives 0.
int fieldTypeCode(const char* name) {
  for (const auto& t : kFieldTypes)
    if (name && strcmp(t.name, name) == 0) return t.code;
  return 0;
}

// Example: RL_TYPE_VARCHAR1 is not listed, so it gives "Unknown Type". RL_TYPE_DOUBLE_ALT is
// listed but not grid, so gridTypeName gives "unknown" for it.
const char* fieldTypeName(int code) {
  const FieldType* t = typeOf(code);
  return t && t->listed ? t->name : "Unknown Type";
}

const char* gridTypeName(int code) {
  const FieldType* t = typeOf(code);
  return t && t->grid ? t->name : "unknown";
}

// Unknown or null names give 0, and binaryFlagName gives "" for any code not in the table, 0
// included.
int binaryFlagCode(const char* name) {
  for (const BinaryFlagName& flag : kBinaryFlags)
    if (name && strcmp(flag.name, name) == 0) return flag.flag;
  return 0;
}

const char* binaryFlagName(int code) {
  for (const BinaryFlagName& flag : kBinaryFlags)
    if (flag.flag == code) return flag.name;
  return "";
}

// "FIXED" gives 0, the same as an unknown name, because its entry is not readable.
int keyTypeCode(const char* name) {
  for (const auto& k : kKeyTypes)
    if (k.readable && name && strcmp(k.name, name) == 0) return k.code;
  return 0;
}

const char* keyTypeName(int code) {
  for (const auto& k : kKeyTypes)
    if (k.code == code) return k.name;
  return "Unknown Type";
}

// Any other name, null included, keeps 12. Descending sets bit 16. Example: "VSCHSEG" descending
// gives 14|16 = 30, and "SCHSRL" gives 257 (256|1).
int segmentModeCode(const char* name, bool descending) {
  int mode = 12;
  if (name && strcmp(name, "USCHSEG") == 0) mode = 13;
  if (name && strcmp(name, "VSCHSEG") == 0) mode = 14;
  if (name && strcmp(name, "UVSCHSEG") == 0) mode = 15;
  if (name && strcmp(name, "SCHSRL") == 0) mode = 257;
  return descending ? mode | 16 : mode;
}

// Bits 32, 64, 128, 256 and 1024 become prefixes, and the low four bits index the sixteen names.
// Bits 16 and 512 print nothing. Example: 268 (256|12) gives "RECBYT / SCHSEG". Exactly 257
// returns "SCHSRL" before the low bits could give "INTSEG", while 257|32 gives "ALTSEG / SCHSRL".
std::string segmentModeText(int mode) {
  static const char* const kLowBits[] = {"REGSEG",       "INTSEG",       "UREGSEG", "UREGSEG", "VARSEG", "UVARSEG",
                                         "Unknown Mode", "Unknown Mode", "SGNSEG",  "FLTSEG",  "DECSEG", "BCDSEG",
                                         "SCHSEG",       "USCHSEG",      "VSCHSEG", "UVSCHSEG"};
  std::string text;
  if (mode & 32) text += "ALTSEG / ";
  if (mode & 64) text += "ENDSEG / ";
  if (mode & 128) text += "UNCSEG / ";
  if (mode & 256) {
    if (mode == 257) return text + "SCHSRL";
    text += "RECBYT / ";
  }
  if (mode & 1024) text += "GNXSEG / ";
  return text + kLowBits[mode & 15];
}

// ---- catalog walks ---------------------------------------------------------------------------

namespace {

// Names are short; paths may be as long as the system allows, data root and all.
constexpr int32_t kNameRoom = 1024;
constexpr int32_t kPathRoom = PATH_MAX + 1;

// Buffers are reused for every step, and each successful step appends one entry built from them.
// Any nonzero code ends the walk. RL_NOT_FOUND marks the end of the list and is reported as 0; any
// other code is passed out along with the entries gathered so far. An empty catalog gives an empty
// vector and 0.
template <class Step>
std::vector<CatalogEntry> walkCatalog(RLHANDLE handle, Step first, Step next, int* code) {
  std::vector<CatalogEntry> entries;
  std::vector<char> name(kNameRoom), path(kPathRoom);
  int r = first(handle, name.data(), kNameRoom, path.data(), kPathRoom);
  for (; r == 0; r = next(handle, name.data(), kNameRoom, path.data(), kPathRoom))
    entries.push_back(CatalogEntry{name.data(), path.data()});
  *code = r == RL_NOT_FOUND ? 0 : r;
  return entries;
}

}  // namespace

// The same walk is used for databases from a session and for tables from a database (listTables).
std::vector<CatalogEntry> listDatabases(RLHANDLE session, int* code) {
  return walkCatalog(session, api.zvdbFirstDatabase, api.zvdbNextDatabase, code);
}

std::vector<CatalogEntry> listTables(RLHANDLE database, int* code) {
  return walkCatalog(database, api.zvdbFirstTable, api.zvdbNextTable, code);
}

}  // namespace avocet
