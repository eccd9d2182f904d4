// The table browser's calls on table definitions: fields, indexes and
// segments read and changed on a table handle, the properties the engine
// keeps for the browser, and creation.
#include "browser_engine.h"

#include <cstring>
#include <filesystem>

using namespace ravlink_detail;
using namespace ravlink_detail::browser;

namespace fs = std::filesystem;

namespace ravlink_detail {
namespace browser {

namespace {

// Name of the table in the connection's main database that holds one row per table name and item,
// with the properties the engine itself does not keep for the browser.
constexpr const char* kPropsTable = "rl_browser_props";

// The loaded flag tells apart an entry whose stored rows have not been read yet from one that was
// read and found empty, so propsOf reads storage at most once per handle.
struct PropsEntry {
  TableProps props;
  bool loaded = false;
};

// Keyed by the table object, so every handle's pending properties live here until forgetProps
// erases them.
struct PropsRegistry {
  std::mutex mutex;
  std::map<ZVTable*, PropsEntry> tables;
};

// Allocated once and never destroyed, so calls made while other statics are being torn down still
// find the registry.
PropsRegistry& propsRegistry() {
  static PropsRegistry* r = new PropsRegistry();
  return *r;
}

// Asks sqlite_master whether the properties table exists; the statement is reset after its single
// step so it is ready for its next run.
bool propsTableExists(Connection& conn) {
  conn.parkWalks();
  sqlite3_stmt* st = conn.prepare("SELECT 1 FROM main.sqlite_master WHERE type = 'table' AND name = ?1");
  sqlite3_bind_text(st, 1, kPropsTable, -1, SQLITE_STATIC);
  bool found = stepRow(conn.db, st, "looking for the table properties");
  sqlite3_reset(st);
  return found;
}

// std::stol throws on text with no leading number or one out of range, and the fallback is
// returned then; leading digits still parse, so "12abc" gives 12 and "" gives the fallback.
int32_t toInt(const std::string& text, int32_t fallback) {
  try {
    return int32_t(std::stol(text));
  } catch (...) {
    return fallback;
  }
}

// One stored item ("pad", "field:<name>:nulls", "index:<name>:file" ...) into props.
void applyItem(TableProps& p, const std::string& item, const std::string& value) {
  // Matches prefix, a non-empty name and suffix: for "index:byName:file" with "index:" (6 chars)
  // and ":file" (5 chars) the name is "byName"; "index::file" fails because its length is not
  // above 11.
  auto after = [&](const char* prefix, const char* suffix, std::string* name) {
    size_t a = std::strlen(prefix), b = std::strlen(suffix);
    if (item.size() <= a + b || item.compare(0, a, prefix) != 0 || item.compare(item.size() - b, b, suffix) != 0)
      return false;
    *name = item.substr(a, item.size() - a - b);
    return true;
  };
  std::string name;
  // Unknown items are ignored. Pad and delimiter were stored as the integer of the char and are
  // cast back; a missing or unreadable field null flag falls back to 1, an index empty char to -1.
  if (item == "pad")
    p.pad = char(toInt(value, ' '));
  else if (item == "delimiter")
    p.delimiter = char(toInt(value, 0));
  else if (item == "dataExtension")
    p.dataExtension = value;
  else if (item == "indexExtension")
    p.indexExtension = value;
  else if (item == "path")
    p.path = value;
  else if (item == "dataExtent")
    p.dataExtent = toInt(value, 0);
  else if (item == "indexExtent")
    p.indexExtent = toInt(value, 0);
  else if (after("field:", ":nulls", &name))
    p.fieldNulls[name] = toInt(value, 1);
  else if (after("index:", ":file", &name))
    p.indexes[name].fileName = value;
  else if (after("index:", ":empty", &name))
    p.indexes[name].emptyChar = toInt(value, -1);
  else if (after("index:", ":nulls", &name))
    p.indexes[name].nulls = toInt(value, 0);
}

// The reverse of applyItem: seven fixed items always, then three items per index and one per field
// that has a null flag, each as text.
std::vector<std::pair<std::string, std::string>> itemsOf(const TableProps& p, const TableDef& def) {
  std::vector<std::pair<std::string, std::string>> items = {
      {"pad", std::to_string(int(p.pad))},
      {"delimiter", std::to_string(int(p.delimiter))},
      {"dataExtension", p.dataExtension},
      {"indexExtension", p.indexExtension},
      {"path", p.path},
      {"dataExtent", std::to_string(p.dataExtent)},
      {"indexExtent", std::to_string(p.indexExtent)},
  };
  // Only what belongs to fields and indexes the definition still has.
  for (const auto& [name, nulls] : p.fieldNulls)
    if (def.fieldNumber(name) >= 0) items.push_back({"field:" + name + ":nulls", std::to_string(nulls)});
  // Entries for indexes renamed away or deleted are left out, and since storeProps deletes all
  // rows first, they vanish from storage on the next store.
  for (const auto& [name, ix] : p.indexes) {
    if (def.indexNumber(name) < 0) continue;
    items.push_back({"index:" + name + ":file", ix.fileName});
    items.push_back({"index:" + name + ":empty", std::to_string(ix.emptyChar)});
    items.push_back({"index:" + name + ":nulls", std::to_string(ix.nulls)});
  }
  return items;
}

// With no properties table yet, the defaults of TableProps are returned; rows are matched on the
// table name ignoring case, as the column's collation does.
TableProps loadProps(Connection& conn, const std::string& table) {
  TableProps p;
  if (!propsTableExists(conn)) return p;
  sqlite3_stmt* st =
      conn.prepare(std::string("SELECT item, value FROM main.") + kPropsTable + " WHERE tbl = ?1 COLLATE NOCASE");
  // SQLITE_TRANSIENT makes SQLite copy the name, so the binding does not depend on the string's
  // lifetime.
  sqlite3_bind_text(st, 1, table.data(), int(table.size()), SQLITE_TRANSIENT);
  while (stepRow(conn.db, st, "reading the table properties"))
    applyItem(p, reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
              reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
  sqlite3_reset(st);
  return p;
}

}  // namespace

// Loads lazily on the first call while the table is open. The registry lock is dropped during the
// read, then the entry is looked up again because forgetProps may have erased it meanwhile; if
// another thread loaded it in the gap its result is kept, not overwritten. A handle first asked
// while closed is marked loaded with defaults and is not read from storage later. The returned
// reference is used by callers without the lock.
TableProps& propsOf(ZVTable* t) {
  auto& r = propsRegistry();
  std::unique_lock<std::mutex> lock(r.mutex);
  PropsEntry& e = r.tables[t];
  if (!e.loaded && t->IsOpen()) {
    lock.unlock();  // the read runs under the session, not under the registry
    TableProps loaded = loadProps(*Access::core(t).conn, t->GetName());
    lock.lock();
    PropsEntry& again = r.tables[t];
    if (!again.loaded) again.props = std::move(loaded);
    again.loaded = true;
    return again.props;
  }
  e.loaded = true;
  return e.props;
}

// Drops the handle's pending properties; changes not yet passed through storeProps are lost.
void forgetProps(ZVTable* t) {
  std::lock_guard<std::mutex> lock(propsRegistry().mutex);
  propsRegistry().tables.erase(t);
}

// Removes every stored row of the table, matching the name without case; a missing properties
// table means nothing to remove.
void dropStoredProps(Connection& conn, const std::string& name) {
  if (!propsTableExists(conn)) return;
  sqlite3_stmt* st = conn.prepare(std::string("DELETE FROM main.") + kPropsTable + " WHERE tbl = ?1 COLLATE NOCASE");
  sqlite3_bind_text(st, 1, name.data(), int(name.size()), SQLITE_TRANSIENT);
  stepDone(conn.db, st, "removing the table properties");
}

// Replaces the stored rows of def.name with the handle's pending properties: items are built
// first, then inside the write scope the table is created if needed, old rows deleted and each
// item inserted. write.done() is reached only after every insert succeeded. The name comes from
// the definition, so after a create or rename the rows land under the new name.
void storeProps(ZVTable* t, Connection& conn, const TableDef& def) {
  const std::string& name = def.name;
  auto items = itemsOf(propsOf(t), def);
  WriteScope write(conn, true);
  conn.exec(std::string("CREATE TABLE IF NOT EXISTS main.") + kPropsTable +
            " (tbl TEXT NOT NULL COLLATE NOCASE, item TEXT NOT NULL, value TEXT, PRIMARY KEY (tbl, item))");
  dropStoredProps(conn, name);
  sqlite3_stmt* st =
      conn.prepare(std::string("INSERT INTO main.") + kPropsTable + " (tbl, item, value) VALUES (?1, ?2, ?3)");
  // One prepared insert is rebound and reset for each item.
  for (const auto& [item, value] : items) {
    sqlite3_bind_text(st, 1, name.data(), int(name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, item.data(), int(item.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, value.data(), int(value.size()), SQLITE_TRANSIENT);
    stepDone(conn.db, st, "storing the table properties");
    sqlite3_reset(st);
  }
  write.done();
}

// A folder given for a table or an index: relative to the server's
// directory (no "..") or an absolute path inside the data root.
void checkInsideData(const char* path) {
  // A null or empty path is accepted with no check.
  std::string p = path ? path : "";
  if (p.empty()) return;
  fs::path given(p);
  // Any ".." component is refused, for relative and absolute paths alike.
  for (const auto& part : given)
    if (part == "..") fail(RL_BAD_PATH, "The path [" + p + "] leaves the data directory");
  // Both sides go through weakly_canonical so symbolic links in existing parts are resolved before
  // comparing; with root "/data", "/data" and "/data/x" pass, while "/database" fails because it
  // does not start with "/data/".
  if (given.is_absolute()) {
    std::string root = fs::weakly_canonical(fs::path(dataRoot())).string();
    std::string full = fs::weakly_canonical(given).string();
    if (full != root && full.compare(0, root.size() + 1, root + "/") != 0)
      fail(RL_BAD_PATH, "The path [" + p + "] leaves the data directory");
  }
}

}  // namespace browser
}  // namespace ravlink_detail

namespace {

Held<ZVTable> tableHandle(RLHANDLE h) { return handleAs<ZVTable>(h); }
Held<ZVField> fieldHandle(RLHANDLE h) { return handleAs<ZVField>(h); }
Held<ZVIndex> indexHandle(RLHANDLE h) { return handleAs<ZVIndex>(h); }

// A look-up that answered null: its code, kept on `asked`, goes upwards.
RLHANDLE upOnNull(RLHANDLE asked, RLHANDLE result) {
  // When the handle asked for is not a valid base handle, RL_BAD_HANDLE is recorded instead of its
  // own error code.
  if (!result) {
    auto b = handleAs<ZVBase>(asked);
    noteUp(b, b ? b->GetError() : RL_BAD_HANDLE);
  }
  return result;
}

std::string fieldNameOf(ZVField* f) { return f->GetName(); }

// The properties of the field's or index's table, and its name there.
TableProps& propsOfField(ZVField* f) { return propsOf(Access::table(f)); }
// Looking up the index entry with operator[] creates a default entry for an index with no stored
// properties.
TableProps::Index& propsOfIndex(ZVIndex* ix) { return propsOf(Access::table(ix)).indexes[ix->GetName()]; }

// A value read from a definition handle: fallback for a bad handle.
template <class Obj, class Fn>
auto readOf(const Held<Obj>& obj, decltype(std::declval<Fn>()()) fallback, Fn&& fn) -> decltype(fn()) {
  // A bad handle gives the fallback without recording anything; a ZVException inside the guard
  // records its code on the handle and gives the fallback too, while other exceptions pass on. The
  // value starts as the fallback in case the guard returns without running fn.
  if (!obj) return fallback;
  try {
    decltype(fn()) value = fallback;
    Access::guard(
        obj, [&] { value = fn(); }, "read");
    return value;
  } catch (const ZVException& e) {
    noteUp(obj, e.GetErrorCode());
    return fallback;
  }
}

// Holds the key returned by zvdbGetJSONSegmentProperties; the pointer stays valid until the next
// call on the same thread.
thread_local std::string tlsJsonKey;

// The handle's table, holding the stored definition again when another
// handle stored one (or an abort undid one) since it was read. A failure
// shows on the call that follows.
RLHANDLE current(RLHANDLE h) {
  // Returns h unchanged so it can wrap the argument of any table call; a failure of requireOpen is
  // only recorded as the table's code.
  auto t = clientTableOf(h);
  if (t && t->IsOpen()) codeOf(t, [&] { Access::core(t).requireOpen(); });
  return h;
}

}  // namespace

extern "C" {

int32_t zvdbGetTableFieldCount(RLHANDLE table) { return rlGetFieldCount(current(table)); }

RLHANDLE zvdbGetField(RLHANDLE table, int32_t number) { return upOnNull(table, rlGetField(current(table), number)); }

// Null out-pointers are skipped; the name pointer belongs to the field.
int32_t zvdbGetFieldProperties(RLHANDLE field, const char** name, int32_t* type, int32_t* length) {
  auto f = fieldHandle(field);
  return run(f, [&] {
    if (name) *name = f->GetName();
    if (type) *type = f->GetType();
    if (length) *length = f->GetLength();
  });
}

// The engine keeps no default values: every field's default is empty.
const char* zvdbGetFieldDefaultValue(RLHANDLE field, int32_t* length) {
  // The length is zeroed even for a bad handle, which returns null.
  if (length) *length = 0;
  auto f = fieldHandle(field);
  return f ? "" : nullptr;
}

int32_t zvdbGetFieldNullFlag(RLHANDLE field) {
  auto f = fieldHandle(field);
  // A field with no stored entry counts as nullable (1), the same as the fallback of applyItem.
  return readOf(f, 1, [&] {
    auto& nulls = propsOfField(f).fieldNulls;
    auto it = nulls.find(fieldNameOf(f));
    return it == nulls.end() ? 1 : it->second;
  });
}

int32_t zvdbGetFieldPrecision(RLHANDLE field) { return rlGetFieldPrecision(field); }
int32_t zvdbGetFieldScale(RLHANDLE field) { return rlGetFieldScale(field); }

// Seed and increment are 0 when the table has no identity field or the handle is bad.
const char* zvdbGetIdentityFieldDetails(RLHANDLE table, int64_t* seed, int64_t* increment) {
  const char* name = rlGetIdentityFieldName(table);
  auto t = handleAs<ZVTable>(table);
  if (seed) *seed = name && t ? Access::definition(t).identitySeed : 0;
  if (increment) *increment = name && t ? Access::definition(t).identityIncrement : 0;
  return name;
}

// The offset is the sum of the lengths of the fields before number: with lengths 4, 10 and 8,
// field 2 starts at 14. Field numbers out of range, including the count itself, give -1.
int64_t zvdbGetFieldOffset(RLHANDLE record, int32_t number) {
  if (number < 0 || number >= rlGetFieldCount(record)) return -1;
  int64_t offset = 0;
  for (int32_t i = 0; i < number; ++i) offset += rlGetFieldLength(rlGetField(record, i));
  return offset;
}

// The variable-length bit is derived, not stored: it is cleared from the create mode and set again
// when any field is variable; the other bits are kept as stored.
int32_t zvdbGetTableCreateMode(RLHANDLE table) {
  auto t = tableHandle(table);
  return readOf(t, 0, [&] {
    int mode = t->GetCreateMode() & ~RL_BR_MODE_VRLEN;
    for (int i = 0; i < rlGetFieldCount(table); ++i)
      if (rlIsFieldVariable(rlGetField(table, i)) == 1) mode |= RL_BR_MODE_VRLEN;
    return mode;
  });
}

// The pointer refers into the pending properties and changes when the extension is set or the
// properties are forgotten; an unset extension gives "", not null.
const char* zvdbGetTableExtension(RLHANDLE table) {
  auto t = tableHandle(table);
  return readOf(t, (const char*)nullptr, [&] { return propsOf(t).dataExtension.c_str(); });
}

const char* zvdbGetIndexExtension(RLHANDLE table) {
  auto t = tableHandle(table);
  return readOf(t, (const char*)nullptr, [&] { return propsOf(t).indexExtension.c_str(); });
}

int32_t zvdbGetTableDefaultDataExtentSize(RLHANDLE table) {
  auto t = tableHandle(table);
  return readOf(t, 0, [&] { return propsOf(t).dataExtent; });
}

int32_t zvdbGetTableDefaultIndexExtentSize(RLHANDLE table) {
  auto t = tableHandle(table);
  return readOf(t, 0, [&] { return propsOf(t).indexExtent; });
}

int32_t zvdbGetPadChar(RLHANDLE table, char* pad, char* delimiter) {
  auto t = tableHandle(table);
  return run(t, [&] {
    const TableProps& p = propsOf(t);
    if (pad) *pad = p.pad;
    if (delimiter) *delimiter = p.delimiter;
  });
}

int32_t zvdbGetTableIndexCount(RLHANDLE table) { return rlGetIndexCount(current(table)); }
RLHANDLE zvdbGetIndex(RLHANDLE table, int32_t number) { return upOnNull(table, rlGetIndex(current(table), number)); }
const char* zvdbGetIndexName(RLHANDLE index) { return rlGetIndexName(index); }

// An unset index file name gives null rather than "".
const char* zvdbGetIndexFilename(RLHANDLE index) {
  auto ix = indexHandle(index);
  return readOf(ix, (const char*)nullptr, [&]() -> const char* {
    const std::string& file = propsOfIndex(ix).fileName;
    return file.empty() ? nullptr : file.c_str();
  });
}

int32_t zvdbGetIndexKeyType(RLHANDLE index) {
  auto ix = indexHandle(index);
  return readOf(ix, 0, [&] { return ix->GetKeyType(); });
}

int32_t zvdbGetIndexKeyLength(RLHANDLE index) { return rlGetIndexKeyLength(index); }

// 0 on a bad handle or failure; otherwise the flag kept in the properties, set by zvdbAddIndex or
// zvdbSetIndexNullFlag.
int32_t zvdbGetIndexNullFlag(RLHANDLE index) {
  auto ix = indexHandle(index);
  return readOf(ix, 0, [&] { return propsOfIndex(ix).nulls; });
}

int32_t zvdbGetIndexDuplicateFlag(RLHANDLE index) { return rlGetIndexDuplicateFlag(index); }
int32_t zvdbGetIndexSegmentCount(RLHANDLE index) { return rlGetSegmentCount(index); }
RLHANDLE zvdbGetSegment(RLHANDLE index, int32_t number) { return upOnNull(index, rlGetSegment(index, number)); }
const char* zvdbGetSegmentFieldName(RLHANDLE segment) { return rlGetSegmentFieldName(segment); }
int32_t zvdbGetSegmentMode(RLHANDLE segment) { return rlGetSegmentMode(segment); }

// -1 both for a bad handle and for an index whose stored entry had no readable empty char.
int32_t zvdbGetIndexEmptyChar(RLHANDLE index) {
  auto ix = indexHandle(index);
  return readOf(ix, -1, [&] { return propsOfIndex(ix).emptyChar; });
}

int32_t zvdbGetJSONSegmentProperties(RLHANDLE segment, const char** key, int32_t* type, int32_t* size) {
  // The key is read into a 1024-byte buffer; on any failure the key out-pointer is set to null and
  // the code is recorded on the segment.
  char buffer[1024];
  int rc = rlGetJsonSegmentInfo(segment, buffer, sizeof buffer, type, size);
  if (rc == RL_OK) tlsJsonKey = buffer;
  if (key) *key = rc == RL_OK ? tlsJsonKey.c_str() : nullptr;
  return upOnCode(segment, rc);
}

// The condition of a conditional index, or false when it has none.
static bool conditionOf(ZVTable* t, int32_t number, std::string* condition) {
  // Fails with RL_UNKNOWN_INDEX for numbers outside 0 to count - 1.
  if (number < 0 || number >= t->GetIndexCount()) fail(RL_UNKNOWN_INDEX, "No index number " + std::to_string(number));
  std::vector<char> buffer(64);
  RLHANDLE index = t->GetIndex(number)->GetHandle();
  int rc;
  // The buffer grows fourfold while the condition does not fit: 64, 256, 1024 and so on up to
  // 1048576 bytes, the last size tried; a condition still too long then fails.
  while ((rc = rlGetIndexCondition(index, buffer.data(), int(buffer.size()))) == RL_VALUE_TOO_LONG &&
         buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 4);
  if (rc != RL_OK) fail(rc, "The index condition is not readable");
  *condition = buffer.data();
  // An empty condition means the index is not conditional.
  return !condition->empty();
}

// The length includes the terminating NUL, so a condition "a > 1" gives 6; -1 when the index has
// no condition or on failure.
int32_t zvdbGetCndxIndexLength(RLHANDLE table, int32_t number) {
  auto t = tableHandle(table);
  return readOf(t, -1, [&] {
    std::string condition;
    return conditionOf(t, number, &condition) ? int32_t(condition.size() + 1) : -1;
  });
}

// A failure inside run takes precedence; otherwise the code of copyOut is recorded on the table.
// An index with no condition copies an empty string.
int32_t zvdbGetCndxIndex(RLHANDLE table, int32_t number, char* buffer, int32_t size) {
  auto t = tableHandle(table);
  int rc = RL_OK;
  int code = run(t, [&] {
    std::string condition;
    conditionOf(t, number, &condition);
    rc = copyOut(condition, buffer, size);
  });
  return code != RL_OK ? code : upOnCode(table, rc);
}

RLHANDLE zvdbGetFieldByName(RLHANDLE table, const char* name) {
  return upOnNull(table, rlGetFieldByName(current(table), name));
}

int32_t zvdbGetFieldType(RLHANDLE field) { return rlGetFieldType(field); }
int32_t zvdbGetFieldNumber(RLHANDLE table, const char* name) { return rlGetFieldNumberByName(current(table), name); }
int32_t zvdbGetFieldBinaryFlag(RLHANDLE field) { return rlGetFieldBinaryFlag(field); }

const char* zvdbGetTablePath(RLHANDLE table) {
  auto t = tableHandle(table);
  return readOf(t, (const char*)nullptr, [&] { return propsOf(t).path.c_str(); });
}

// A condition is valid when it reads in the record filter grammar against
// the record's table.
int32_t zvdbCndxCompile(RLHANDLE record, const char* expression) {
  // The filter is tried on a separate record allocated from the caller's, so the caller's record
  // keeps its own filter; the probe is freed before the code is returned.
  if (!expression || !*expression) return upOnCode(record, RL_BAD_FILTER);
  RLHANDLE probe = rlAllocRecord(record);
  if (!probe) return upOnCode(record, rlGetError(record));
  int rc = rlSetRecordFilter(probe, expression, 1);
  rlFreeRecord(probe);
  return upOnCode(record, rc);
}

// ---- definitions written ---------------------------------------------------------

int32_t zvdbSetTablePath(RLHANDLE table, const char* path) {
  // The path is checked before it is kept; like the other setters below it only changes the
  // pending properties until storeProps writes them.
  auto t = tableHandle(table);
  return run(t, [&] {
    checkInsideData(path);
    propsOf(t).path = path ? path : "";
  });
}

int32_t zvdbSetTableExtension(RLHANDLE table, const char* extension) {
  auto t = tableHandle(table);
  return run(t, [&] { propsOf(t).dataExtension = extension ? extension : ""; });
}

int32_t zvdbSetIndexExtension(RLHANDLE table, const char* extension) {
  auto t = tableHandle(table);
  return run(t, [&] { propsOf(t).indexExtension = extension ? extension : ""; });
}

// The size is kept as given, with no range check.
int32_t zvdbSetTableDefaultDataExtentSize(RLHANDLE table, int32_t size) {
  auto t = tableHandle(table);
  return run(t, [&] { propsOf(t).dataExtent = size; });
}

int32_t zvdbSetTableDefaultIndexExtentSize(RLHANDLE table, int32_t size) {
  auto t = tableHandle(table);
  return run(t, [&] { propsOf(t).indexExtent = size; });
}

// Only the pending properties change here, unlike zvdbUpdatePadChar, which stores them in one
// transaction at once.
int32_t zvdbSetPadChar(RLHANDLE table, char pad, char delimiter) {
  auto t = tableHandle(table);
  return run(t, [&] {
    propsOf(t).pad = pad;
    propsOf(t).delimiter = delimiter;
  });
}

RLHANDLE zvdbAddField(RLHANDLE table, const char* name, int32_t type, int32_t length) {
  auto t = tableHandle(table);
  return make(t, [&] {
    // A type of zero or below is refused before the engine sees the field.
    if (type <= 0) fail(RL_BAD_ARGUMENT, "Field [" + std::string(name ? name : "") + "] has no known type");
    RLHANDLE f = rlAddField(table, name, type, length);
    if (!f) fail(t->GetError(), "The field is refused");
    return f;
  });
}

int32_t zvdbSetFieldScale(RLHANDLE field, int32_t scale) { return upOnCode(field, rlSetFieldScale(field, scale)); }

int32_t zvdbSetFieldPrecision(RLHANDLE field, int32_t precision) {
  return upOnCode(field, rlSetFieldPrecision(field, precision));
}

int32_t zvdbSetIdentityField(RLHANDLE table, const char* name, int64_t seed, int64_t increment) {
  // Seed and increment must fit in 32 bits: a seed of 3000000000 is refused with RL_BAD_ARGUMENT.
  if (seed != int32_t(seed) || increment != int32_t(increment)) return upOnCode(table, RL_BAD_ARGUMENT);
  return upOnCode(table, rlSetIdentityField(table, name, int(seed), int(increment)));
}

int32_t zvdbSetFieldBinaryFlag(RLHANDLE field, int32_t flag) {
  return upOnCode(field, rlSetFieldBinaryFlag(field, flag));
}

int32_t zvdbSetFieldNullFlag(RLHANDLE field, int32_t nulls) {
  auto f = fieldHandle(field);
  return run(f, [&] {
    // Only 0 and 1 are kept; the flag is keyed by the field's current name, so zvdbSetFieldName
    // has to move it.
    if (nulls != 0 && nulls != 1) fail(RL_BAD_ARGUMENT, "The null flag is 0 or 1");
    propsOfField(f).fieldNulls[fieldNameOf(f)] = nulls;
  });
}

RLHANDLE zvdbAddIndex(RLHANDLE table, const char* name, int32_t keyType, int32_t duplicates, int32_t nulls) {
  auto t = tableHandle(table);
  return make(t, [&] {
    RLHANDLE ix = rlAddIndex(table, name, keyType, duplicates, nulls);
    if (!ix) fail(t->GetError(), "The index is refused");
    // The null flag is recorded in the properties as well, where zvdbGetIndexNullFlag reads it.
    propsOf(t).indexes[name].nulls = nulls;
    return ix;
  });
}

int32_t zvdbSetIndexEmptyChar(RLHANDLE index, int32_t character) {
  auto ix = indexHandle(index);
  return run(ix, [&] {
    // Accepted values are -1 to 255, matching the fallback -1 used when reading.
    if (character < -1 || character > 255) fail(RL_BAD_ARGUMENT, "The empty character is a byte");
    propsOfIndex(ix).emptyChar = character;
  });
}

int32_t zvdbSetIndexCndxExpr(RLHANDLE index, const char* expression) {
  return upOnCode(index, rlSetIndexCondition(index, expression));
}

RLHANDLE zvdbAddSegment(RLHANDLE index, RLHANDLE field, int32_t mode) {
  RLHANDLE s = rlAddSegment(index, field, mode);
  // On failure the code is recorded from the index's table when it has one, otherwise from the
  // index.
  return s ? s : upOnNull(rlGetTableOfHandle(index) ? rlGetTableOfHandle(index) : index, nullptr);
}

RLHANDLE zvdbAddJSONSegment(RLHANDLE index, RLHANDLE field, const char* key, int32_t type, int32_t size) {
  RLHANDLE s = rlAddJsonSegment(index, field, key, type, size);
  return s ? s : upOnNull(rlGetTableOfHandle(index) ? rlGetTableOfHandle(index) : index, nullptr);
}

int32_t zvdbDelFieldByName(RLHANDLE table, const char* name) {
  int number = rlGetFieldNumberByName(table, name);
  // A negative number means an unknown field on a valid table, or a bad handle otherwise.
  if (number < 0) return upOnCode(table, handleAs<ZVTable>(table).get() ? RL_UNKNOWN_FIELD : RL_BAD_HANDLE);
  return upOnCode(table, rlDeleteField(table, number));
}

int32_t zvdbSetFieldName(RLHANDLE field, const char* name) {
  auto f = fieldHandle(field);
  return run(f, [&] {
    // The old name is taken before SetName, so a refused rename leaves the properties untouched;
    // the new key is read back from the field after the rename.
    std::string old = fieldNameOf(f);
    f->SetName(name);
    auto& nulls = propsOfField(f).fieldNulls;
    auto it = nulls.find(old);
    if (it == nulls.end()) return;
    int32_t flag = it->second;
    nulls.erase(it);
    nulls[fieldNameOf(f)] = flag;
  });
}

int32_t zvdbSetFieldType(RLHANDLE field, int32_t type) {
  auto f = fieldHandle(field);
  return run(f, [&] {
    if (type <= 0) fail(RL_BAD_ARGUMENT, "Field [" + fieldNameOf(f) + "] gets no known type");
    f->SetType(type, f->GetLength());
  });
}

int32_t zvdbSetFieldLength(RLHANDLE field, int32_t length) {
  auto f = fieldHandle(field);
  return run(f, [&] { f->SetLength(length); });
}

int32_t zvdbMoveField(RLHANDLE field, int32_t position) { return upOnCode(field, rlMoveField(field, position)); }

int32_t zvdbSetIndexName(RLHANDLE index, const char* name) {
  auto ix = indexHandle(index);
  return run(ix, [&] {
    // The index is renamed in the definition directly: the same name does nothing, a name held by
    // another index is refused, and the properties entry moves to the new name.
    std::string n = name ? name : "";
    checkFieldName(n, "index");
    TableDef& def = Access::definition(Access::table(ix));
    // An index whose number is past the definition's list of indexes is refused.
    if (ix->GetNumber() >= int(def.indexes.size())) fail(RL_UNKNOWN_INDEX, "The index is gone");
    std::string old = def.indexes[ix->GetNumber()].name;
    if (n == old) return;
    if (def.indexNumber(n) >= 0) fail(RL_BAD_NAME, "Index [" + n + "] already exists");
    def.indexes[ix->GetNumber()].name = n;
    auto& indexes = propsOf(Access::table(ix)).indexes;
    auto it = indexes.find(old);
    if (it == indexes.end()) return;
    TableProps::Index kept = it->second;
    indexes.erase(it);
    indexes[n] = kept;
  });
}

int32_t zvdbSetIndexFilename(RLHANDLE index, const char* path, const char* fileName) {
  auto ix = indexHandle(index);
  return run(ix, [&] {
    checkInsideData(path);
    std::string file = fileName ? fileName : "";
    // The file name may contain no '/' and may not be "..".
    if (file.find('/') != std::string::npos || file == "..")
      fail(RL_BAD_PATH, "An index file name is a name, not a path");
    propsOfIndex(ix).fileName = file;
  });
}

int32_t zvdbSetIndexKeyType(RLHANDLE index, int32_t keyType) {
  auto ix = indexHandle(index);
  return run(ix, [&] { ix->SetKeyType(keyType); });
}

int32_t zvdbSetIndexDuplicateFlag(RLHANDLE index, int32_t duplicates) {
  return upOnCode(index, rlSetIndexDuplicateFlag(index, duplicates));
}

int32_t zvdbSetIndexNullFlag(RLHANDLE index, int32_t nulls) {
  auto ix = indexHandle(index);
  // Any non-zero flag is kept as 1.
  return run(ix, [&] { propsOfIndex(ix).nulls = nulls ? 1 : 0; });
}

int32_t zvdbDelIndex(RLHANDLE table, int32_t number) { return upOnCode(table, rlDeleteIndex(table, number)); }
int32_t zvdbDelSegment(RLHANDLE index, int32_t number) { return upOnCode(index, rlDeleteSegment(index, number)); }

int32_t zvdbGetIndexNbrByName(RLHANDLE table, const char* name) {
  int number = rlGetIndexNumberByName(current(table), name);
  // Any negative number from the lookup is returned as -1.
  return number < 0 ? -1 : number;
}

int32_t zvdbCreateTable(RLHANDLE table, const char* name, int32_t mode) {
  auto t = tableHandle(table);
  return run(t, [&] {
    checkObjectName(name, "table");
    inOneTransaction(t, [&] {
      // The variable-length bit is dropped, since zvdbGetTableCreateMode derives it from the
      // fields; the create and the first store of the properties run in the same inOneTransaction
      // call.
      t->Create(name, mode & ~RL_BR_MODE_VRLEN);
      storeProps(t, *Access::connection(Access::database(t)), Access::definition(t));
    });
  });
}

}  // extern "C"
