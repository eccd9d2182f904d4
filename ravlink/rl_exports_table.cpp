// Exported functions on tables: thin adapters over the table and
// database classes.
#include "rl_core.h"

using namespace ravlink_detail;

namespace {

// `first` chooses FirstTable or NextTable; otherwise this matches the database walk.
int tableWalk(RLHANDLE database, bool first, char* name, int nameSize, char* path, int pathSize) {
  auto d = handleAs<ZVDatabase>(database);
  return catalogWalk(
      d, [&](ZVString* n, ZVString* p) { return first ? d->FirstTable(n, p) : d->NextTable(n, p); }, name, nameSize,
      path, pathSize);
}

}  // namespace

extern "C" {

int zvdbIsActiveTable(RLHANDLE handle) {
  // Any handle that resolves to a table counts; the answer is 1 only while that table is open.
  auto t = clientTableOf(handle);
  return t && t->IsOpen() ? 1 : 0;
}

int rlFirstTable(RLHANDLE database, char* name, int nameSize, char* path, int pathSize) {
  return tableWalk(database, true, name, nameSize, path, pathSize);
}

int rlNextTable(RLHANDLE database, char* name, int nameSize, char* path, int pathSize) {
  return tableWalk(database, false, name, nameSize, path, pathSize);
}

RLHANDLE rlAllocTable(RLHANDLE database) {
  auto d = handleAs<ZVDatabase>(database);
  if (!d) return nullptr;
  try {
    ZVTable* t = nullptr;
    // The table is constructed inside Access::guard under the label "rlAllocTable". A ZVException
    // from construction gives a null handle.
    Access::guard(
        d, [&] { t = new ZVTable(d); }, "rlAllocTable");
    return t->GetHandle();
  } catch (const ZVException& e) {
    return nullptr;
  }
}

void rlFreeTable(RLHANDLE table) {
  auto t = handleAs<ZVTable>(table);
  t.destroy();
}

int rlOpenTable(RLHANDLE table, const char* name, int mode) {
  auto t = handleAs<ZVTable>(table);
  return codeOf(t, [&] { t->Open(name, mode); });
}

int rlCheckTableSupport(RLHANDLE table) {
  auto t = handleAs<ZVTable>(table);
  // Only whether the table is open is reported.
  return t && t->IsOpen() ? 1 : 0;
}

int rlCreateTable(RLHANDLE table, const char* name, int mode) {
  auto t = handleAs<ZVTable>(table);
  // Mode 2 is the plain table every caller asks for; only the partition bit means more here.
  return codeOf(t, [&] { t->Create(name, mode & RL_CREATE_PARTITIONED); });
}

int rlAlterTable(RLHANDLE table, int mode) {
  auto t = handleAs<ZVTable>(table);
  return codeOf(t, [&] { t->Alter(mode); });
}

int rlDeleteTable(RLHANDLE database, const char* name, int mode) {
  auto d = handleAs<ZVDatabase>(database);
  return codeOf(d, [&] { d->DeleteTable(name, ""); });
}

int rlGetTableCreateMode(RLHANDLE table) {
  auto t = handleAs<ZVTable>(table);
  return t ? t->GetCreateMode() : 0;
}

RLHANDLE rlGetTableOfHandle(RLHANDLE handle) {
  auto t = clientTableOf(handle);
  return t ? t->GetHandle() : nullptr;
}

const char* rlGetTablePath(RLHANDLE table) {
  auto t = handleAs<ZVTable>(table);
  if (!t) return nullptr;
  TableCore& core = Access::core(t);
  // A bad handle gives null and a table without a connection gives an empty string. Otherwise the
  // pointer refers to the connection's path string.
  return core.conn ? core.conn->path.c_str() : "";
}

const char* rlGetTableName(RLHANDLE table) {
  auto t = handleAs<ZVTable>(table);
  return t ? t->GetName() : nullptr;
}

}  // extern "C"

// ---- tables changed by SQL statements ----------------------------------------------

namespace {

// Sessions of the process with the table open read its definition anew.
void tableChangedBySql(sqlite3* db, const std::string& name) {
  // Nothing is done when the main database has no file name, which SQLite gives as empty for
  // temporary or in-memory databases. Otherwise both the schema and write generations of the
  // shared table entry are bumped.
  const char* file = sqlite3_db_filename(db, "main");
  if (!file || !*file) return;
  auto shared = engine().table(file, name);
  shared->schemaGen++;
  shared->writeGen++;
}

// Tables of the process kept to the one they opened fail from now on.
void tableGoneBySql(sqlite3* db, const std::string& name) {
  const char* file = sqlite3_db_filename(db, "main");
  // Only the gone generation is bumped, under the same check on the file name.
  if (file && *file) engine().table(file, name)->goneGen++;
}

template <class Change>
int followSql(sqlite3* db, char* out, int outSize, Change&& change) {
  // The message buffer is cleared before the change, so a success leaves it empty. On a
  // ZVException the message is cut to outSize - 1 characters and its code is returned.
  if (!db || !out || outSize < 1) return RL_BAD_ARGUMENT;
  copyOut("", out, outSize);
  try {
    change();
    return RL_OK;
  } catch (const ZVException& e) {
    copyOut(std::string(e.GetErrorMsg()).substr(0, size_t(outSize - 1)), out, outSize);
    return e.GetErrorCode();
  }
}

}  // namespace

extern "C" RAVLINK_API int rlSqlTableDropped(sqlite3* db, const char* table, char* out, int outSize) {
  return followSql(db, out, outSize, [&] {
    std::string stored;
    // An unknown table, or a null name, is left alone and answers RL_OK.
    if (!table || !catalogStoredName(db, table, &stored)) return;
    // The catalog entry is forgotten first; then the table is marked gone and changed, under its
    // stored name.
    catalogForget(db, stored);
    tableGoneBySql(db, stored);
    tableChangedBySql(db, stored);
  });
}

extern "C" RAVLINK_API int rlSqlTableRenamed(sqlite3* db, const char* oldName, const char* newName, char* out,
                                             int outSize) {
  return followSql(db, out, outSize, [&] {
    TableDef def;
    if (!oldName || !newName || !catalogRead(db, oldName, &def)) return;
    checkObjectName(newName, "table");
    std::string taken;
    // A name taken by a different table fails with RL_TABLE_EXISTS. A name that differs only in
    // case from the table's own passes, so "Orders" can become "ORDERS".
    if (catalogStoredName(db, newName, &taken) && !sameTableName(taken, def.name))
      fail(RL_TABLE_EXISTS, "Table [" + taken + "] already exists");
    catalogRename(db, def, newName);
    // The old name is marked gone and changed, and the new name is marked changed as well.
    tableGoneBySql(db, def.name);
    tableChangedBySql(db, def.name);
    tableChangedBySql(db, newName);
  });
}
