// Tables: definitions, create, open, alter, partitions and file blocking.
#include "rl_core.h"

#include <filesystem>

namespace fs = std::filesystem;
using namespace ravlink_detail;

// GetDataExtension reports this suffix, and blockTableFile strips it to get the table name:
// "orders.dat" gives "orders".
static const char* kDataExtension = ".dat";

namespace ravlink_detail {

// ---- table core -------------------------------------------------------------------

void TableCore::close() {
  // The monitor hears of a close only for a table that was open; the prepared insert is dropped
  // with the definition it was built for.
  if (open) monitor::tableClosed(*this);
  insertStmt = nullptr;
  open = false;
  catalogUnchecked = false;
  if (conn) conn->parkWalks();  // records of this table may still be stepping
  // Dropping conn and shared detaches the core, so later calls on a closed table fail in catchUp
  // with RL_NOT_OPEN.
  conn.reset();
  shared.reset();
}

// Rebuilds everything derived from stored: the name-to-number map, per-field traits, the rowid
// name, the select list, the insert text and the partition rule. It must run after each change to
// stored.
void TableCore::prepareTexts() {
  fieldByName.clear();
  for (size_t i = 0; i < stored.fields.size(); ++i) fieldByName.emplace(stored.fields[i].name, int(i));
  traits.clear();
  anyAutoTimestamp = false;
  for (const auto& f : stored.fields) {
    traits.push_back(FieldTraits{semOf(f), contentLimit(f)});
    anyAutoTimestamp = anyAutoTimestamp || f.autoTimestamp;
  }
  // The identity field's own name serves as the rowid name when there is one; otherwise the fixed
  // column rl_recid does.
  rowidName = stored.identity >= 0 ? stored.fields[stored.identity].name : "rl_recid";
  selectList.clear();
  // Qualified: a field whose column is gone from the file (an outside tool
  // renamed it) fails the statement; a bare "name" would read as a string.
  const std::string qualifier = quoteName(stored.name) + ".";
  // Every field is selected as qualifier+name AS name, then rowid last, so the rowid's column
  // index equals the field count: three fields put rowid at column 3.
  for (const auto& f : stored.fields) selectList += qualifier + quoteName(f.name) + " AS " + quoteName(f.name) + ", ";
  selectList += "rowid";
  std::string cols, params;
  int n = 0;
  // The identity field is left out and the rest get ?1, ?2… in field order: with fields id
  // (identity), a and b, cols is a, b and params is ?1, ?2.
  for (size_t i = 0; i < stored.fields.size(); ++i) {
    if (int(i) == stored.identity) continue;
    cols += (n ? ", " : "") + quoteName(stored.fields[i].name);
    params += (n ? ", ?" : "?") + std::to_string(n + 1);
    ++n;
  }
  // The partition column takes the next number, so with a and b bound it becomes ?3.
  if (stored.partitioned()) {
    cols += (n ? ", " : "") + quoteName("rl_partition");
    params += (n ? ", ?" : "?") + std::to_string(n + 1);
  }
  // With seed 100 and increment 1, the first insert finds no sqlite_sequence row, coalesce falls
  // to 100, and later ones get seq + 1. With increment -1 the text reads min(id) + -1, and an
  // empty table also gives the seed.
  if (stored.customIdentity()) {
    // The seed first, then the step past the highest id the table ever
    // had (a falling identity: below the lowest it holds); read inside the
    // insert's own write, so no two writers meet.
    std::string literal = "'";
    // The table name becomes an SQL string literal with each quote doubled: O'Neil turns into
    // 'O''Neil'.
    for (char c : stored.name) literal += c == '\'' ? std::string("''") : std::string(1, c);
    literal += "'";
    std::string id = quoteName(stored.fields[stored.identity].name);
    cols += (cols.empty() ? "" : ", ") + id;
    std::string last = stored.identityIncrement > 0 ? "(SELECT seq FROM main.sqlite_sequence WHERE name = " + literal + ")"
                                                     : "(SELECT min(" + id + ") FROM " + quoteName(stored.name) + ")";
    params += std::string(params.empty() ? "" : ", ") + "coalesce(" + last + " + " +
              std::to_string(stored.identityIncrement) + ", " + std::to_string(stored.identitySeed) + ")";
  }
  insertSql = "INSERT INTO " + quoteName(stored.name) + " (" + cols + ") VALUES (" + params + ")";
  insertStmt = nullptr;
  // The partition rule is parsed from the stored definition; an unpartitioned table gets a
  // default-constructed rule.
  if (stored.partitioned())
    rule.parse(stored.partRule, stored);
  else
    rule = PartitionRule();
}

// Replaces both stored and def with the catalog's definition, so pending changes in def that were
// never stored are dropped. Taking shared's schemaGen stops catchUp from reloading until another
// change, and version is bumped on every load.
void TableCore::loadFromCatalog(const std::string& name) {
  TableDef fresh;
  // (parks the connection's walks: a stepping walk would keep the catalog as it was when it started)
  if (!catalogReadCached(*conn, name, *shared, &fresh)) fail(RL_NO_TABLE, "Table [" + name + "] does not exist");
  catalogUnchecked = false;
  // Date and time types belong to this open table, not to the file.
  for (auto& f : fresh.fields) {
    int old = stored.fieldNumber(f.name);
    // Types are carried over only for a field of the same name in the same table, so opening
    // another table takes the catalog's values.
    if (old >= 0 && sameTableName(stored.name, name)) {
      f.dateType = stored.fields[old].dateType;
      f.timeType = stored.fields[old].timeType;
    }
  }
  stored = fresh;
  def = fresh;
  schemaGen = shared->schemaGen.load();
  ++version;
  prepareTexts();
}

// The checks run in order: open, logged on, blocked, kept to the opened table, changed definition,
// then Recheck. Comparing blockGen closes a table even if the file was blocked and unblocked again
// between two uses.
void TableCore::catchUp(bool settleCatalog) {
  if (!open) fail(RL_NOT_OPEN, "The table is not open");
  logon->requireLoggedOn();
  if (shared->blocked.load() || shared->blockGen.load() != blockGen) {
    std::string name = stored.name;
    close();
    fail(RL_FILE_BLOCKED, "Table [" + name + "] was closed for all clients");
  }
  // A table kept to the one it opened fails once that one is gone, though
  // a table of its name was made since; it stays failing (its definition
  // is never followed).
  if (keepsToOpened && shared->goneGen.load() != goneGen)
    fail(RL_NO_TABLE, "Table [" + stored.name + "] was dropped or renamed since it was opened");
  // Another session stored a new definition: follow it, so this table keeps working.
  if (shared->schemaGen.load() != schemaGen) {
    // With a live table object, field, index and segment objects are extended to match the
    // reloaded definition; a core without one only reloads.
    if (object) {
      loadFromCatalog(stored.name);
      object->rebuildObjects();
    } else {
      loadFromCatalog(stored.name);
    }
  }
  // Unchecked until the file answers: a table found gone is asked again at
  // its next use (it answers "no such table" until it is made again).
  if (settleCatalog && catalogUnchecked) {
    if (!cachedDefinitionCurrent(*conn, stored.name, *shared)) {
      loadFromCatalog(stored.name);
      if (object) object->rebuildObjects();
    }
    // Not reached when loadFromCatalog throws, so the flag stays set and the file is asked again
    // next time.
    catalogUnchecked = false;
  }
}

// Looks names up in fieldByName, which prepareTexts builds from stored, so fields added but not
// yet stored are not found here.
int TableCore::field(std::string_view name) const {
  auto it = fieldByName.find(name);
  if (it == fieldByName.end())
    fail(RL_UNKNOWN_FIELD, "Field [" + std::string(name) + "] not found in table [" + stored.name + "]");
  return it->second;
}

// ---- access for the numbered functions -------------------------------------------------

TableDef& Access::definition(ZVTable* t) { return t->core_->def; }
// Settles first, so a table marked by Recheck answers with the definition the file holds now.
TableDef& Access::settledDefinition(ZVTable* t) {
  t->settleCatalog();
  return t->core_->def;
}
TableDef& Access::definition(ZVField* f, int* number) {
  TableDef& d = f->table_->core_->def;
  // A field object made for a longer, earlier definition fails here instead of reading past the
  // end.
  if (f->number_ < 0 || size_t(f->number_) >= d.fields.size())
    fail(RL_UNKNOWN_FIELD, "The field is no longer part of the table's definition");
  *number = f->number_;
  return d;
}
RecordState& Access::state(ZVRecord* r) { return *r->state_; }
Logon* Access::logon(ZVBase* b) { return b->logon(); }
// Records the code as the object's last error.
void Access::noteError(ZVBase* b, int code) { b->lastError_ = code; }

}  // namespace ravlink_detail

// ---- table -----------------------------------------------------------------------------

ZVTable::ZVTable(ZVDatabase* database) : database_(database), core_(std::make_shared<TableCore>()) {
  // The table registers with its database under the session mutex and keeps the session's logon
  // and a back pointer in its core.
  if (!database) fail(RL_BAD_ARGUMENT, "A table needs a database");
  std::lock_guard<ravlink_detail::SessionMutex> lock(database->session_->mutex);
  core_->logon = database->session_;
  core_->object = this;
  database->tables_.push_back(this);
}

ZVTable::~ZVTable() {
  retireHandle(this);
  std::lock_guard<ravlink_detail::SessionMutex> lock(core_->logon->mutex);
  core_->close();
  // The core is shared, so the back pointer is cleared to stop a reload through it from rebuilding
  // objects of this destroyed table.
  core_->object = nullptr;
  if (database_) {
    auto& list = database_->tables_;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
  }
}

Logon* ZVTable::logon() const { return core_->logon.get(); }

// Field, index and segment objects follow the working definition by
// position; existing objects stay valid.
void ZVTable::rebuildObjects() {
  const TableDef& d = core_->def;
  // Objects are only appended for positions past the current counts and never removed: with 3
  // field objects and 5 fields, objects 3 and 4 are made. Objects past a shorter definition stay
  // and read as empty.
  for (size_t i = fields_.size(); i < d.fields.size(); ++i)
    fields_.push_back(std::unique_ptr<ZVField>(new ZVField(this, int(i))));
  for (size_t i = indexes_.size(); i < d.indexes.size(); ++i)
    indexes_.push_back(std::unique_ptr<ZVIndex>(new ZVIndex(this, int(i))));
  for (size_t i = 0; i < d.indexes.size(); ++i) {
    // indexes_ is at least as long as d.indexes after the loop above, so indexing it by i stays in
    // range.
    auto& segs = indexes_[i]->segments_;
    for (size_t s = segs.size(); s < d.indexes[i].segments.size(); ++s)
      segs.push_back(std::unique_ptr<ZVSegment>(new ZVSegment(this, int(i), int(s))));
  }
}

void ZVTable::Open(const char* name, int mode) {
  guarded([&] {
    checkObjectName(name, "table");
    if (!database_ || !database_->conn_) fail(RL_NOT_OPEN, "The database is not connected");
    // Only modes 0 and 1 are accepted; any table the object had open is closed before the new one
    // is attached.
    if (mode != 0 && mode != 1) fail(RL_BAD_ARGUMENT, "Unknown open mode " + std::to_string(mode));
    core_->logon->requireLoggedOn();
    core_->close();
    auto conn = database_->conn_;
    // The connection's own file entry spares the process-wide look-up by path;
    // a table never numbered before goes through the engine, which numbers it.
    auto shared = conn->file->table(name);
    if (shared->datno == 0) shared = engine().table(conn->path, name);
    if (shared->blocked.load()) fail(RL_FILE_BLOCKED, "Table [" + std::string(name) + "] is closed for all clients");
    core_->conn = conn;
    core_->shared = shared;
    // The block and drop generations are noted now, so catchUp can see a later block or drop by
    // comparing them.
    core_->blockGen = shared->blockGen.load();
    core_->goneGen = shared->goneGen.load();
    try {
      // The file is asked now, whatever the cache holds: an open answers
      // "no such table" for a table another process dropped, and a table
      // opened for definition changes must not reload later, dropping the
      // changes made on it in between. A table kept open between uses is
      // looked at again by its first statement after Recheck.
      core_->loadFromCatalog(name);
    } catch (...) {
      // A failed catalog read detaches the connection and table entry again, so the object is not
      // left half open.
      core_->close();
      throw;
    }
    // open is set only after the definition has loaded, so a failed Open leaves the table closed.
    core_->open = true;
    core_->openMode = mode;
    monitor::tableOpened(*core_);
    rebuildObjects();
  });
}

void ZVTable::Recheck() {
  // Only marks the table: the file is asked on the next catchUp with settling, or on a count read.
  // A closed table is left as it is.
  if (core_->open) core_->catalogUnchecked = true;
}

// From here on catchUp compares goneGen and fails once the opened table has been dropped or
// renamed.
void ZVTable::KeepToOpenedTable() { core_->keepsToOpened = true; }

void ZVTable::Create(const char* name, int mode) {
  guarded([&] {
    checkObjectName(name, "table");
    if (!database_ || !database_->conn_) fail(RL_NOT_OPEN, "The database is not connected");
    core_->logon->requireLoggedOn();
    TableDef d = core_->def;
    d.name = name;
    // The partitioned bit is removed from the stored mode and carried by the partition rule
    // instead; GetCreateMode adds it back, so mode RL_CREATE_PARTITIONED|2 stores 2.
    d.createMode = mode & ~RL_CREATE_PARTITIONED;
    if ((mode & RL_CREATE_PARTITIONED) && !d.partitioned())
      fail(RL_BAD_RULE, "Table [" + std::string(name) + "] is created partitioned without a partition rule");
    validateDefinition(d);
    createTableInFile(*database_->conn_, d);
    engine().table(database_->conn_->path, d.name)->schemaGen++;  // cached definitions of a former table go
    monitor::tableCreated(*core_->logon, database_->name_, d.name);
    // After creating, the object is closed and keeps d as its pending definition; it must still be
    // opened to work on records.
    core_->close();
    core_->def = d;
  });
}

void ZVTable::Close() {
  guarded([&] { core_->close(); });
}

bool ZVTable::IsOpen() const { return core_->open; }

void ZVTable::Alter(int mode) {
  guarded([&] {
    if (mode != 0 && mode != 1 && mode != 3) fail(RL_BAD_ARGUMENT, "Unknown alter mode " + std::to_string(mode));
    core_->requireOpen();
    // The file is altered from the stored definition to the pending one. Inside a transaction the
    // table is recorded, so an abort or failed commit bumps its generations again.
    TableDef wanted = core_->def;
    validateDefinition(wanted);
    alterTableInFile(*core_->conn, core_->stored, wanted);
    if (core_->logon->inTransaction()) core_->logon->redefinedInTransaction.push_back(core_->shared);
    // Bumping both generations makes other sessions reload the definition and reread records; this
    // table then reloads under wanted.name, which covers a rename.
    core_->shared->schemaGen++;
    core_->shared->writeGen++;
    core_->loadFromCatalog(wanted.name);
    rebuildObjects();
  });
}

ZVField* ZVTable::AddField(const char* name, int type, int length) {
  return guarded([&] {
    std::string n = name ? name : "";
    checkFieldName(n, "field");
    // AddField only changes the pending definition; the file sees it at Create or Alter.
    if (core_->def.fieldNumber(n) >= 0) fail(RL_BAD_NAME, "Field [" + n + "] already exists");
    if (type <= 0 || length < 0) fail(RL_BAD_ARGUMENT, "Field [" + n + "] has a bad type or length");
    FieldDef f;
    f.name = n;
    f.type = type;
    f.length = length;
    core_->def.fields.push_back(f);
    rebuildObjects();
    // rebuildObjects has just made the object for the new last field position.
    return fields_.back().get();
  });
}

ZVField* ZVTable::GetField(const char* name) {
  return guarded([&] {
    // An open table catches up first; a closed one answers from its pending definition.
    if (core_->open) core_->requireOpen();
    int n = core_->def.fieldNumber(name ? name : "");
    if (n < 0) fail(RL_UNKNOWN_FIELD, "Field [" + std::string(name ? name : "") + "] not found");
    return fields_[n].get();
  });
}

ZVField* ZVTable::GetField(int number) {
  return guarded([&] {
    if (core_->open) core_->requireOpen();
    if (number < 0 || size_t(number) >= core_->def.fields.size())
      fail(RL_UNKNOWN_FIELD, "Field number " + std::to_string(number) + " not found");
    return fields_[number].get();
  });
}

// A count read from a table opened on its cached definition asks the file
// first; a failure is left to the next call that works on the table.
void ZVTable::settleCatalog() {
  // Does nothing unless the table is open and a Recheck is pending; a failure is swallowed, so the
  // count still comes from def.
  if (!core_->open || !core_->catalogUnchecked) return;
  try {
    guarded([&] { core_->requireOpen(); });
  } catch (const ZVException&) {
  }
}

int ZVTable::GetFieldCount() const {
  const_cast<ZVTable*>(this)->settleCatalog();
  return int(core_->def.fields.size());
}

ZVIndex* ZVTable::AddIndex(const char* name, int keyType, int duplicates, int nullKey) {
  return guarded([&] {
    std::string n = name ? name : "";
    checkFieldName(n, "index");
    // The file's index names ignore case: one differing only in case would be refused when the table is stored.
    for (const IndexDef& held : core_->def.indexes)
      if (strcasecmp(held.name.c_str(), n.c_str()) == 0) fail(RL_BAD_NAME, "Index [" + held.name + "] already exists");
    IndexDef ix;
    ix.name = n;
    ix.keyType = keyType;
    // Any nonzero duplicates is stored as 1.
    ix.duplicates = duplicates ? 1 : 0;
    ix.nullKey = nullKey;
    core_->def.indexes.push_back(ix);
    rebuildObjects();
    return indexes_.back().get();
  });
}

ZVIndex* ZVTable::GetIndex(const char* name) {
  return guarded([&] {
    if (core_->open) core_->requireOpen();
    int n = core_->def.indexNumber(name ? name : "");
    if (n < 0) fail(RL_UNKNOWN_INDEX, "Index [" + std::string(name ? name : "") + "] not found");
    return indexes_[n].get();
  });
}

// Unlike the lookup by name, this neither catches up nor needs the table open.
ZVIndex* ZVTable::GetIndex(int number) {
  return guarded([&] {
    if (number < 0 || size_t(number) >= core_->def.indexes.size())
      fail(RL_UNKNOWN_INDEX, "Index number " + std::to_string(number) + " not found");
    return indexes_[number].get();
  });
}

int ZVTable::GetIndexCount() const {
  const_cast<ZVTable*>(this)->settleCatalog();
  return int(core_->def.indexes.size());
}
// An open table reports its stored name; a closed one reports its pending name, such as the one
// given to Create.
const char* ZVTable::GetName() const { return core_->open ? core_->stored.name.c_str() : core_->def.name.c_str(); }
const char* ZVTable::GetPath() const {
  // The attached connection's path wins; before Open the database's path is used.
  if (core_->conn) return core_->conn->path.c_str();
  return database_ ? database_->GetPath() : "";
}
const char* ZVTable::GetDataExtension() const { return kDataExtension; }

int32_t ZVTable::GetDatno() const {
  return const_cast<ZVTable*>(this)->guarded([&] {
    core_->requireOpen();
    return core_->shared->datno;
  });
}

int ZVTable::GetCreateMode() const {
  const TableDef& d = core_->open ? core_->stored : core_->def;
  // Restores the bit that Create removed: a partitioned table with createMode 2 reports
  // RL_CREATE_PARTITIONED|2.
  return d.createMode | (d.partitioned() ? RL_CREATE_PARTITIONED : 0);
}

bool ZVTable::IsPartitioned() const { return (core_->open ? core_->stored : core_->def).partitioned(); }
const char* ZVTable::GetPartitionRule() const { return (core_->open ? core_->stored : core_->def).partRule.c_str(); }
int ZVTable::GetPartitionMaxActive() const { return (core_->open ? core_->stored : core_->def).partMaxActive; }

int64_t ZVTable::GetRecordCount() {
  return guarded([&] {
    core_->requireOpen();
    sqlite3_stmt* st = core_->conn->prepare("SELECT count(*) FROM " + quoteName(core_->stored.name));
    // count(*) always returns one row; 0 is used only if none comes back. The reset leaves the
    // statement ready to be stepped again.
    int64_t n = stepRow(core_->conn->db, st, "counting records") ? sqlite3_column_int64(st, 0) : 0;
    sqlite3_reset(st);
    return n;
  });
}

int ZVTable::PartAdminByNumber(int64_t partition, int mode) {
  return guarded([&]() -> int {
    core_->requireOpen();
    TableCore& c = *core_;
    if (!c.stored.partitioned()) fail(RL_NOT_PARTITIONED, "Table [" + c.stored.name + "] is not partitioned");
    Connection& conn = *c.conn;
    std::string table = quoteName(c.stored.name);
    // The query only reads, so it takes no write scope, and it returns 1 as soon as one row of the
    // partition is found.
    if (mode == RL_PART_QUERY) {
      sqlite3_stmt* st = conn.prepare("SELECT 1 FROM " + table + " WHERE rl_partition = ?1 LIMIT 1");
      sqlite3_bind_int64(st, 1, partition);
      bool any = stepRow(conn.db, st, "querying a partition");
      sqlite3_reset(st);
      return any ? 1 : 0;
    }
    if (mode == RL_PART_PURGE) {
      // A single-statement scope: in auto-commit the delete commits by itself. writeGen is bumped
      // and the delete committed even when no rows matched, and only then does the call fail.
      WriteScope write(conn, false);
      sqlite3_stmt* st = conn.prepare("DELETE FROM " + table + " WHERE rl_partition = ?1");
      sqlite3_bind_int64(st, 1, partition);
      stepDone(conn.db, st, "purging a partition");
      int changed = sqlite3_changes(conn.db);
      write.done();
      c.shared->writeGen++;
      if (!changed) fail(RL_PARTITION_NOTHING_TO_DO, "Partition " + std::to_string(partition) + " holds no rows");
      return 0;
    }
    if (mode == RL_PART_SET_LOWEST) {
      WriteScope write(conn, true);
      sqlite3_stmt* st = conn.prepare("SELECT part_low FROM main.rl_tables WHERE name = ?1 COLLATE NOCASE");
      sqlite3_bind_text(st, 1, c.stored.name.data(), int(c.stored.name.size()), SQLITE_STATIC);
      // A table missing from rl_tables counts as lowest partition 0.
      int64_t low = stepRow(conn.db, st, "reading the lowest partition") ? sqlite3_column_int64(st, 0) : 0;
      sqlite3_reset(st);
      // With lowest 5, partition 5 fails; partition 8 deletes the rows of partitions 5 to 7 and
      // stores 8 as the new lowest.
      if (partition <= low)
        fail(RL_PARTITION_NOTHING_TO_DO, "Partition " + std::to_string(partition) + " is not above the lowest kept");
      st = conn.prepare("DELETE FROM " + table + " WHERE rl_partition < ?1");
      sqlite3_bind_int64(st, 1, partition);
      stepDone(conn.db, st, "purging partitions");
      st = conn.prepare("UPDATE main.rl_tables SET part_low = ?2 WHERE name = ?1 COLLATE NOCASE");
      sqlite3_bind_text(st, 1, c.stored.name.data(), int(c.stored.name.size()), SQLITE_STATIC);
      sqlite3_bind_int64(st, 2, partition);
      stepDone(conn.db, st, "keeping the lowest partition");
      catalogChanged(conn.db);
      write.done();
      // Both copies are set, so this table neither reloads nor drops the value, while the
      // schemaGen bump sends other sessions to the catalog.
      c.stored.partLow = c.def.partLow = partition;
      c.shared->writeGen++;
      c.shared->schemaGen++;
      c.schemaGen = c.shared->schemaGen.load();  // this table has the new value already
      return 0;
    }
    // Modes other than query, purge and set-lowest are refused.
    fail(RL_BAD_ARGUMENT, "Unknown partition operation " + std::to_string(mode));
  });
}

void ZVTable::Lock(int) {
  guarded([&] {
    core_->requireOpen();
    // Row part -1 makes the key cover the whole table; the wait is bounded by kLockTimeoutMs.
    engine().locks.acquire(LockKey{core_->conn->path, core_->stored.name, -1}, core_->logon->id, kLockTimeoutMs);
  });
}

void ZVTable::Unlock() {
  guarded([&] {
    // A closed table releases nothing and does not fail; the key must match the one Lock built.
    if (core_->open) engine().locks.release(LockKey{core_->conn->path, core_->stored.name, -1}, core_->logon->id);
  });
}

// ---- fields, indexes, segments ----------------------------------------------------------
// A field, index or segment object outlives the definition it was made for
// when its table object opens another table or reloads its definition
// (pending changes dropped, another session's Alter): it then names nothing,
// reads as empty and refuses changes.

namespace {

FieldDef* liveField(TableDef& d, int number) {
  // Null for a position the current definition no longer has.
  return number >= 0 && size_t(number) < d.fields.size() ? &d.fields[number] : nullptr;
}

IndexDef* liveIndex(TableDef& d, int number) {
  return number >= 0 && size_t(number) < d.indexes.size() ? &d.indexes[number] : nullptr;
}

SegmentDef* liveSegment(TableDef& d, int index, int number) {
  IndexDef* ix = liveIndex(d, index);
  if (!ix || number < 0 || size_t(number) >= ix->segments.size()) return nullptr;
  // A segment whose field position is past the current fields counts as gone; a negative field
  // number turns huge as size_t and fails the same check.
  return size_t(ix->segments[number].field) < d.fields.size() ? &ix->segments[number] : nullptr;
}

FieldDef& fieldOrFail(TableDef& d, int number) {
  FieldDef* f = liveField(d, number);
  if (!f) fail(RL_UNKNOWN_FIELD, "The field is no longer part of the table's definition");
  return *f;
}

IndexDef& indexOrFail(TableDef& d, int number) {
  IndexDef* ix = liveIndex(d, number);
  if (!ix) fail(RL_UNKNOWN_INDEX, "The index is no longer part of the table's definition");
  return *ix;
}

}  // namespace

ZVField::~ZVField() { retireHandle(this); }
Logon* ZVField::logon() const { return table_->core_->logon.get(); }
// The getters read the pending definition, so values set on it show before Alter; a gone field
// reads as "", 0 or false.
const char* ZVField::GetName() const {
  const FieldDef* f = liveField(table_->core_->def, number_);
  return f ? f->name.c_str() : "";
}
int ZVField::GetType() const {
  const FieldDef* f = liveField(table_->core_->def, number_);
  return f ? f->type : 0;
}
int ZVField::GetLength() const {
  const FieldDef* f = liveField(table_->core_->def, number_);
  return f ? f->length : 0;
}
int ZVField::GetScale() const {
  const FieldDef* f = liveField(table_->core_->def, number_);
  return f ? f->scale : 0;
}
bool ZVField::DeclaresScale() const {
  const FieldDef* f = liveField(table_->core_->def, number_);
  return f && f->scaleDeclared;
}
int ZVField::GetBinaryFlag() const {
  const FieldDef* f = liveField(table_->core_->def, number_);
  return f ? f->binaryFlag : 0;
}
bool ZVField::IsAutoTimestamp() const {
  const FieldDef* f = liveField(table_->core_->def, number_);
  return f && f->autoTimestamp;
}

void ZVField::SetType(int type, int length) {
  guarded([&] {
    // Arguments are checked before the field, so a bad length fails with RL_BAD_ARGUMENT even on a
    // gone field.
    if (type <= 0 || length < 0) fail(RL_BAD_ARGUMENT, "Bad field type or length");
    auto& f = fieldOrFail(table_->core_->def, number_);
    f.type = type;
    f.length = length;
  });
}

void ZVField::SetLength(int length) {
  guarded([&] {
    if (length < 0) fail(RL_BAD_ARGUMENT, "Bad field length");
    fieldOrFail(table_->core_->def, number_).length = length;
  });
}

void ZVField::SetScale(int scale) {
  guarded([&] {
    if (scale < 0 || scale > kRlMostScale) fail(RL_BAD_ARGUMENT, "Bad field scale");
    FieldDef& f = fieldOrFail(table_->core_->def, number_);
    f.scale = scale;
    // scaleDeclared records that a scale was set explicitly; DeclaresScale reports it.
    f.scaleDeclared = true;
  });
}

void ZVField::SetFieldDefaultDateTimeType(int dateType, int timeType) {
  guarded([&] {
    if (dateType < 0 || dateType > 6) fail(RL_BAD_ARGUMENT, "Unknown date type " + std::to_string(dateType));
    // Date types 0 to 6 and time types 0 to 5, 10 and 11 pass: 10 is accepted, 7 is refused.
    if (timeType < 0 || (timeType > 5 && timeType != 10 && timeType != 11))
      fail(RL_BAD_ARGUMENT, "Unknown time type " + std::to_string(timeType));
    auto& core = *table_->core_;
    FieldDef& f = fieldOrFail(core.def, number_);
    f.dateType = dateType;
    f.timeType = timeType;
    // Also written into stored when the same position holds the same name, so the types apply
    // without an Alter; loadFromCatalog keeps them across reloads.
    if (size_t(number_) < core.stored.fields.size() && core.stored.fields[number_].name == f.name) {
      core.stored.fields[number_].dateType = dateType;
      core.stored.fields[number_].timeType = timeType;
    }
  });
}

ZVIndex::~ZVIndex() { retireHandle(this); }
Logon* ZVIndex::logon() const { return table_->core_->logon.get(); }
const char* ZVIndex::GetName() const {
  const IndexDef* ix = liveIndex(table_->core_->def, number_);
  return ix ? ix->name.c_str() : "";
}
int ZVIndex::GetKeyType() const {
  const IndexDef* ix = liveIndex(table_->core_->def, number_);
  return ix ? ix->keyType : 0;
}
int ZVIndex::GetDuplicates() const {
  const IndexDef* ix = liveIndex(table_->core_->def, number_);
  return ix ? ix->duplicates : 0;
}
int ZVIndex::GetSegmentCount() const {
  const IndexDef* ix = liveIndex(table_->core_->def, number_);
  return ix ? int(ix->segments.size()) : 0;
}

ZVSegment* ZVIndex::AddSegment(ZVField* field, int mode) {
  return guarded([&] {
    // The field object must belong to this same table object, and both the index and the field
    // must still exist.
    if (!field || field->table_ != table_) fail(RL_BAD_ARGUMENT, "The segment's field is not a field of this table");
    TableDef& d = table_->core_->def;
    IndexDef& ix = indexOrFail(d, number_);
    fieldOrFail(d, field->number_);
    ix.segments.push_back(SegmentDef{field->number_, mode});
    table_->rebuildObjects();
    followSegments();
    // The new segment is the last one, so its object sits at position segments.size() - 1.
    return segments_[ix.segments.size() - 1].get();
  });
}

ZVSegment* ZVIndex::GetSegment(int n) {
  return guarded([&] {
    // The liveSegment check keeps the lookup in segments_ within the definition's segments.
    if (!liveSegment(table_->core_->def, number_, n)) fail(RL_BAD_ARGUMENT, "No segment " + std::to_string(n));
    followSegments();
    return segments_[n].get();
  });
}

ZVSegment::~ZVSegment() { retireHandle(this); }
Logon* ZVSegment::logon() const { return table_->core_->logon.get(); }
const char* ZVSegment::GetFieldName() const {
  TableDef& d = table_->core_->def;
  const SegmentDef* s = liveSegment(d, index_, number_);
  return s ? d.fields[s->field].name.c_str() : "";
}
int ZVSegment::GetMode() const {
  const SegmentDef* s = liveSegment(table_->core_->def, index_, number_);
  return s ? s->mode : 0;
}

const SegmentDef* ravlink_detail::Access::segment(ZVSegment* s) {
  // Null when the segment, its index or its field is no longer part of the definition.
  return liveSegment(s->table_->core_->def, s->index_, s->number_);
}

// ---- file blocking ------------------------------------------------------------------

namespace ravlink_detail {

// Reports failures as codes instead of throwing. "/x/shop.db/orders.dat" splits into "/x/shop.db"
// and table "orders"; a bare ".dat" or a path without a separator gives RL_BAD_PATH.
int blockTableFile(const char* path, int mode) {
  if (mode != RL_BLOCK_FILE && mode != RL_UNBLOCK_FILE) return RL_BAD_ARGUMENT;
  std::string p = path ? path : "";
  size_t cut = p.find_last_of("\\/");
  if (cut == std::string::npos) return RL_BAD_PATH;
  std::string dir = p.substr(0, cut), file = p.substr(cut + 1);
  std::string ext = kDataExtension;
  if (file.size() <= ext.size() || file.compare(file.size() - ext.size(), ext.size(), ext) != 0) return RL_BAD_PATH;
  std::string table = file.substr(0, file.size() - ext.size());
  try {
    checkObjectName(table.c_str(), "table");
  } catch (const ZVException& e) {
    return e.GetErrorCode();
  }
  std::error_code ec;
  fs::path database = fs::weakly_canonical(dir, ec);
  fs::path root = fs::weakly_canonical(dataRoot(), ec);
  auto rel = database.lexically_relative(root);
  // The part before the last separator names the database file itself: it must exist as a regular
  // file under the data root, so a relative path beginning ".." is refused.
  if (ec || rel.empty() || *rel.begin() == ".." || !fs::is_regular_file(database, ec)) return RL_BAD_PATH;
  auto shared = engine().table(database.string(), table);
  if (mode == RL_BLOCK_FILE) {
    // blockGen is bumped, so tables already open fail in catchUp even after an unblock.
    shared->blocked = true;
    shared->blockGen++;
    engine().file(database.string())->notifyCommit();  // wakes blocking readers so they see it
  } else {
    // Unblocking only clears the flag: new opens work again, but tables closed by the block stay
    // closed.
    shared->blocked = false;
  }
  return RL_OK;
}

}  // namespace ravlink_detail
