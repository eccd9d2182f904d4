// The topic table of a persisted topic: creation or check at start,
// extension on alteration, retention by partitions and their purge, and the
// forced closing of its file on delete.
#include <strings.h>

#include <cstring>
#include <memory>

#include "persist.h"

namespace {

// One retention unit: the name accepted in the persistence command and the partition rule the
// database evaluates on each row's ts column (null for none, which has no partitions).
struct Unit {
  const char* name;
  const char* rule;
};
// The index of an entry is the unit number the other helpers take: GetPurgeUnit returns it,
// GetPurgeUnitName and GetPartRule index by it. MinPartitionAt computes the same numbers in C++,
// so a rule changed here must be changed there too, and tables already created keep the old rule
// text, which checkRetention then refuses.
const Unit kUnits[] = {
    {"none", nullptr},
    {"minute", "(YEAR(ts)-2018)*366*24*60 + DAYOFYEAR(ts)*24*60 + HOUR(ts)*60 + MINUTE(ts) "},
    {"hour", "(YEAR(ts)-2018)*366*24 + DAYOFYEAR(ts)*24 + HOUR(ts)"},
    {"day", "(YEAR(ts)-2018)*366 + DAYOFYEAR(ts)"},
    {"month", "(YEAR(ts)-2018)*12 + MONTH(ts)"},
    {"year", "(YEAR(ts)-2018)+1"},
};
// Shared by every helper that rejects an unknown unit name or number.
const char* const kUnitMessage =
    "Partition purge unit not supported. Please check auto-purge (tableRetentionUnit): none, minute, hour, day, month "
    "or year.";

// A table object this code opened or made: closed and deleted on every path.
struct OwnedTable {
  // Either the connection's own open table or one made by useTable; only the latter is owned.
  ZVTable* table = nullptr;
  bool owned = false;
  // A table found through FindActive belongs to the connection and must stay open for it, so only
  // a table this code made is deleted.
  ~OwnedTable() {
    if (owned) delete table;
  }
};

// The open table of the connection, or a newly opened one (mode 0).
void useTable(ZVDatabasePooled* db, const char* name, OwnedTable& out) {
  // Reusing the connection's active table avoids opening the same table twice on one connection.
  out.table = db->FindActive(name);
  if (out.table != nullptr) return;
  out.table = new ZVTable(db);
  out.owned = true;
  out.table->Open(name, 0);
}

// Turns a nonzero return code into a thrown error carrying that code, the calling function's name
// and the formatted message; zero passes silently.
void check(int rc, const char* function, const char* format, const char* a, const char* b = "") {
  if (rc != 0) starlingThrow(function, rc, format, a, b);
}

// Adds the time-stamp index of a partitioned or indexed table.
void addTimeStampIndex(ZVTable* table, const std::string& tableName, ZVField* ts) {
  // The index name is derived from the table name, so _alterTable can look for it under the same
  // name to learn whether it already exists.
  std::string index = tableName + "_ts_index";
  table->AddIndex(index.c_str(), 0, 1, 0)->AddSegment(ts, 12);
}

// Partition settings for a table being created.
int partitionTable(ZVTable* table, const std::string& name, int32_t unit, int32_t period, const char* fn) {
  // Throws for unit none (0), so callers only reach here for a partitioned table.
  const char* rule = MQTTPersist::GetPartRule(unit);
  if (rlSetPartitionIndex(table->GetHandle(), 0) != 0 || rlSetPartitionRule(table->GetHandle(), rule) != 0)
    starlingThrow(fn, 10005, "Not able to create partition rule [%s] for table [%s].", rule, name.c_str());
  // Each failure throws with code 10005 when the index or rule is refused, or with the database's
  // own code for the maximum active partitions.
  rlSetPartitionBits(table->GetHandle(), 31);
  // period + 1 partitions stay active, the current one plus period older ones; for example a
  // period of 7 days keeps 8 day partitions.
  int rc = rlSetPartitionMaxActive(table->GetHandle(), period + 1);
  if (rc != 0)
    starlingThrow(fn, rc, "Not able to set auto purge for table [%s]. Maximum active partition number [%d]",
                  name.c_str(), period);
  // The caller adds this flag to the creation mode.
  return RL_CREATE_PARTITIONED;
}

// The retention check of an existing table.
void checkRetention(ZVTable* table, int32_t unit, const char* fn) {
  // The retention asked for must agree with how the table was created, because a table's
  // partitioning cannot be changed here afterwards.
  const char* name = table->GetName();
  // Only a partitioned table is asked for its rule; an empty rule counts as none.
  const char* rule = table->IsPartitioned() ? table->GetPartitionRule() : nullptr;
  bool hasRule = rule != nullptr && rule[0] != '\0';
  // With a unit asked, the table must have a rule, and that rule must equal this unit's rule text
  // exactly, compared case-sensitively.
  if (unit != MQTTPURGEUNIT_NONE) {
    if (!hasRule)
      starlingThrow(fn, 10005,
                    "Table [%s] already exists, but it is NOT set for auto-purge. Please fix the persistence command "
                    "disabling auto-purge (tableRetentionUnit) or recreate the table.",
                    name);
    // Reached only when hasRule is true, so rule is not null here.
    if (strcmp(rule, MQTTPersist::GetPartRule(unit)) != 0)
      starlingThrow(
          fn, 10005,
          "Table [%s] already exists, but auto-purge rule doesn't match. Please fix the persistence command auto-purge "
          "(tableRetentionUnit) or recreate the table. It was createad for [%s] and now trying to enable for [%s]",
          name, MQTTPersist::GetPurgeUnitNameByRule(rule), MQTTPersist::GetPurgeUnitName(unit));
  } else if (hasRule || table->IsPartitioned()) {
    // Without retention, a table that is partitioned (even with no rule) or has a rule is refused.
    starlingThrow(fn, 10005,
                  "Table [%s] already exists, but it is set for auto-purge. Please fix the persistence command "
                  "enabling auto-purge (tableRetentionUnit) or recreate the table.",
                  name);
  }
}

// Adds the columns of a field (each numbered column of a multi-value field).
void addFieldColumns(ZVTable* table, const MQTTPersistField& field, const char* fn) {
  // A field may stand for several numbered columns; each is created with the same type, width,
  // scale and binary flag.
  for (const std::string& column : field.ColumnNames()) {
    ZVField* f = table->AddField(column.c_str(), field.type, field.width);
    // A negative scale means none is set.
    if (field.scale >= 0) f->SetScale(field.scale);
    if (field.binaryFlag != 0)
      check(rlSetFieldBinaryFlag(f->GetHandle(), field.binaryFlag), fn, "Not able to set field %s's binary flag.",
            column.c_str());
  }
}

// The identity column is what child rows link to through their foreignkey column, so it is added
// only when there are child tables.
void addIdentity(ZVTable* table, const char* fn) {
  table->AddField("primarykey", 231, 0);
  check(rlSetIdentityField(table->GetHandle(), "primarykey", 1, 1), fn,
        "Not able to set field %s as an identity field.", "primarykey");
}

// The table is opened in mode 1 on its own object just to switch replication on, and closed before
// the return code is checked, so a failure does not leave it open.
void turnOnReplication(ZVDatabasePooled* db, const char* name, const char* fn) {
  auto table = std::make_unique<ZVTable>(db);
  table->Open(name, 1);
  int rc = rlSetTableReplication(table->GetDatno(), 1, 24);
  table->Close();
  if (rc != 0) starlingThrow(fn, rc, "Not able to turn ON replication for table [%s].", name);
}

}  // namespace

// ---- retention helpers ----

int32_t MQTTPersist::GetPurgeUnit(const char* name) {
  // Names match case-insensitively, so "Hour" gives 2; a null name or an unknown one throws 10001.
  for (int i = 0; name != nullptr && i < 6; i++)
    if (strcasecmp(name, kUnits[i].name) == 0) return i;
  starlingThrow("MQTTPersist::GetPurgeUnit", 10001, "%s", kUnitMessage);
}

// Accepts 0 to 5, none included.
const char* MQTTPersist::GetPurgeUnitName(int32_t unit) {
  if (unit < 0 || unit > 5) starlingThrow("MQTTPersist::GetPurgeUnitName", 10001, "%s", kUnitMessage);
  return kUnits[unit].name;
}

// Accepts 1 to 5 only: none has no rule.
const char* MQTTPersist::GetPartRule(int32_t unit) {
  if (unit < 1 || unit > 5) starlingThrow("MQTTPersist::GetPartRule", 10001, "%s", kUnitMessage);
  return kUnits[unit].rule;
}

// Looks through the rules only, skipping none; used to name the unit an existing table was created
// with. An unknown or null rule throws 10001.
const char* MQTTPersist::GetPurgeUnitNameByRule(const char* rule) {
  for (int i = 1; rule != nullptr && i < 6; i++)
    if (strcasecmp(rule, kUnits[i].rule) == 0) return kUnits[i].name;
  starlingThrow("MQTTPersist::GetPurgeUnitNameByRule", 10001,
                "Invalid partition rule for auto-purge. Please check auto-purge (tableRetentionUnit).");
}

// Any period passes for none; otherwise 1 to 180 units. For example hour with 0 or 181 throws
// 10015.
void MQTTPersist::ValidatePurgePeriod(int32_t unit, int32_t period) {
  if (unit != MQTTPURGEUNIT_NONE && (period <= 0 || period > 180))
    starlingThrow("MQTTPersist::ValidatePurgePeriod", 10015, "Partition purge period is out of limits");
}

// The partition number that was current period units before now, by the same formula as the unit's
// rule; partitions below it hold only rows older than the retention.
int64_t MQTTPersist::MinPartitionAt(int32_t unit, int32_t period, const ZVDateTime& now) {
  const char* fn = "MQTTPersist::_getCurrPartNo";
  ZVDateTime at = now;
  int year = now.GetYear(), month = now.GetMonth(), day = now.GetDay();
  int hour = now.GetHour(), minute = now.GetMinute();
  // Moves at back by whole seconds from now. Floor division keeps the seconds of the day in
  // 0..86399 when the total goes negative: a total of -1 gives day -1 and 86399 seconds.
  auto back = [&](int64_t seconds) {
    int64_t total = static_cast<int64_t>(now.GetDate()) * 86400 + now.GetSeconds() - seconds;
    int64_t days = total >= 0 ? total / 86400 : (total - 86399) / 86400;
    at.SetDateTime(static_cast<int32_t>(days), static_cast<int32_t>(total - days * 86400));
  };
  try {
    switch (unit) {
      case MQTTPURGEUNIT_MINUTE:
        back(static_cast<int64_t>(period) * 60);
        break;
      case MQTTPURGEUNIT_HOUR:
        back(static_cast<int64_t>(period) * 3600);
        break;
      case MQTTPURGEUNIT_DAY:
        back(static_cast<int64_t>(period) * 86400);
        break;
      // Months are counted back on the calendar rather than by a fixed length. For example month 3
      // and period 5 give m = -2, which becomes month 10 of the year before; period 14 gives month
      // 1 of the year before.
      case MQTTPURGEUNIT_MONTH: {
        int y = year - period / 12, m = month - period % 12;
        if (m <= 0) m += 12, y -= 1;
        // A day the month does not have falls back to its last day.
        while (day > 28 && rlPackDate(y, m, day) < 0) day--;
        at.Pack(y, m, day, hour, minute, 0);
        break;
      }
      case MQTTPURGEUNIT_YEAR: {
        // A day that month does not have in the target year, such as day 29 of month 2, falls back
        // the same way.
        int y = year - period;
        while (day > 28 && rlPackDate(y, month, day) < 0) day--;
        at.Pack(y, month, day, hour, minute, 0);
        break;
      }
      default:
        starlingThrow(fn, 10001, "%s", kUnitMessage);
    }
  } catch (const ZVException& e) {
    // Date errors from the calendar calls come back as this function's own error with the same
    // code and message.
    starlingThrow(fn, e.GetErrorCode(), "%s", e.GetErrorMsg());
  }
  // The same formulas as the kUnits rules, with 8784 being 366 * 24; every year counts 366 days so
  // that partition numbers never overlap between years.
  int64_t y = at.GetYear() - 2018, doy = at.GetDayOfYear();
  int64_t n = 0;
  switch (unit) {
    case MQTTPURGEUNIT_MINUTE:
      n = ((y * 8784 + doy * 24 + at.GetHour()) * 60) + at.GetMinute();
      break;
    case MQTTPURGEUNIT_HOUR:
      n = y * 8784 + doy * 24 + at.GetHour();
      break;
    case MQTTPURGEUNIT_DAY:
      n = y * 366 + doy;
      break;
    case MQTTPURGEUNIT_MONTH:
      n = y * 12 + at.GetMonth();
      break;
    default:
      n = y + 1;
      break;
  }
  // A moment before the rule's base year would give a number below 1; it is clamped to 0, which
  // UpdateLowerPartNumber ignores.
  return n > 0 ? n : 0;
}

void MQTTPersist::UpdateLowerPartNumber(ZVTable* table, int64_t partition) {
  // Zero or less means no partition to set, as MinPartitionAt returns 0 for moments before the
  // rules' base year.
  if (partition <= 0) return;
  try {
    table->PartAdminByNumber(partition, RL_PART_SET_LOWEST);
  } catch (const ZVException& e) {
    // The database reporting nothing to do (the lowest partition is already there) is not an
    // error.
    if (e.GetErrorCode() == RL_PARTITION_NOTHING_TO_DO) return;
    starlingThrow("MQTTPersist::_updateLowerPartNumber", e.GetErrorCode(),
                  "Not able to update base partition number [%lld] - %s", static_cast<long long>(partition),
                  e.GetErrorMsg());
  }
}

// Does nothing for a topic without retention; otherwise uses a pooled connection to drop whole
// partitions below the retention window.
void MQTTPersist::Purge() {
  if (purgeUnit_ == MQTTPURGEUNIT_NONE) return;
  ZVRecord* record = nullptr;
  ZVDatabaseLease db = AcquireConn(&record);
  try {
    // The clock is read once, so the partition number is fixed for this pass.
    int64_t lowest = MinPartitionAt(purgeUnit_, purgePeriod_, clock());
    ZVTable* table = db->FindActive(tableName_.c_str());
    // Setting the lowest partition kept purges every partition below it:
    // those are wholly older than the retention. Once the lowest partition
    // holding rows does not move, there is nothing more to do.
    if (lowest > 0 && table != nullptr) {
      // A negative answer skips the update; so does a lowest partition already at or above the
      // target, which avoids a call that could only report nothing to do.
      int64_t before = rlGetFileInfo(table->GetDatno(), RL_INFO_LOWEST_PARTITION);
      if (before >= 0 && before < lowest) UpdateLowerPartNumber(table, lowest);
    }
  } catch (const ZVException& e) {
    starlingThrow("MQTTPersistMsg::Purge", e.GetErrorCode(), "%s", e.GetErrorMsg());
  }
}

// ---- database ----

void MQTTPersist::_createDatabase() {
  // Checks the database through a configuration built from the topic's connection settings; any
  // database error is rethrown under this function's name.
  const char* fn = "MQTTPersist::_createDatabase";
  try {
    ZVDatabaseConfig config(connection_.c_str(), user_.c_str(), password_.c_str(), database_.c_str());
    ZVDatabasePooled::CheckDatabase(&config);
  } catch (const ZVException& e) {
    starlingThrow(fn, e.GetErrorCode(), "%s", e.GetErrorMsg());
  }
}

// A lease that fails with RL_NOT_FOUND is taken as a missing database: it is created once and the
// lease is asked again. Any other failure, or a second failure, reaches the caller.
ZVDatabaseLease MQTTPersist::_acquireCreating() {
  try {
    return ZVDatabaseLease(pool_.get(), poolConfig_, acquireTimeout_);
  } catch (const YXException& e) {
    if (e.GetErrorCode() != RL_NOT_FOUND) throw;
  }
  _createDatabase();
  return ZVDatabaseLease(pool_.get(), poolConfig_, acquireTimeout_);
}

// ---- topic table ----

void MQTTPersist::_createTable() {
  // An existing table is checked against the topic's definition and left as it is; a missing one
  // is created.
  const char* fn = "MQTTPersist::_createTable";
  ZVDatabaseLease db = _acquireCreating();
  try {
    if (db->FindTable(tableName_.c_str()))
      _checkExistingTable(db.get());
    else
      _createNewTable(db.get());
  } catch (const ZVException& e) {
    starlingThrow(fn, e.GetErrorCode(), "%s", e.GetErrorMsg());
  }
}

// Throws through ValidateExistingField or checkRetention on the first mismatch, before any child
// table is touched.
void MQTTPersist::_checkExistingTable(ZVDatabasePooled* db) {
  const char* fn = "MQTTPersist::_createTable";
  OwnedTable t;
  useTable(db, tableName_.c_str(), t);
  // Buffer for the field check's message text.
  char error[1024];
  for (const auto& [path, field] : fields_)
    for (const std::string& column : field->ColumnNames()) field->ValidateExistingField(column.c_str(), t.table, error);
  checkRetention(t.table, purgeUnit_, fn);
  // Child tables are checked (or created) as at creation.
  int64_t lowest =
      autoTimeStamp_ && purgeUnit_ != MQTTPURGEUNIT_NONE ? MinPartitionAt(purgeUnit_, purgePeriod_, clock()) : 0;
  // Child tables that exist are checked and missing ones created, each with the same lowest
  // partition.
  for (const auto& [path, child] : children_) child->Create(db, this, lowest);
}

// Builds the topic table and its child tables. Partitioning requires both an automatic time stamp
// and a retention unit, because the partition rule reads the ts column.
void MQTTPersist::_createNewTable(ZVDatabasePooled* db) {
  const char* fn = "MQTTPersist::_createTable";
  bool partitioned = autoTimeStamp_ && purgeUnit_ != MQTTPURGEUNIT_NONE;
  int64_t lowest = partitioned ? MinPartitionAt(purgeUnit_, purgePeriod_, clock()) : 0;
  // Child tables first: a failure there leaves no topic table behind.
  for (const auto& [path, child] : children_) child->Create(db, this, lowest);
  // The creation mode: one added value without replication, two with it, then the partition flag
  // when partitioned.
  int mode = 0x12000 + (replication_ ? 2 : 1);
  auto table = std::make_unique<ZVTable>(db);
  for (const auto& [path, field] : fields_) {
    addFieldColumns(table.get(), *field, fn);
    // Only a field named ts (any case) and only with automatic time stamps gets the time-stamp
    // index and the automatic value.
    if (strcasecmp(field->fieldName.c_str(), "ts") == 0 && autoTimeStamp_) {
      ZVField* ts = table->GetField("ts");
      if (partitioned || timeStampIndex_) addTimeStampIndex(table.get(), tableName_, ts);
      check(rlSetFieldAutoTimestamp(ts->GetHandle(), 1, 0), fn, "Not able to set field %s as auto timestamp.", "ts");
    }
  }
  // Child rows point to the topic row through this identity column.
  if (!children_.empty()) addIdentity(table.get(), fn);
  if (partitioned) mode += partitionTable(table.get(), tableName_, purgeUnit_, purgePeriod_, fn);
  table->Create(tableName_.c_str(), mode);
  if (replication_) turnOnReplication(db, tableName_.c_str(), fn);
  // Reopened in mode 0 after creation so that the lowest partition can be set on the new file
  // before it is closed.
  table->Open(tableName_.c_str(), 0);
  if (partitioned) UpdateLowerPartNumber(table.get(), lowest);
  table->Close();
}

// Extends an existing topic table to the topic's current definition: adds missing columns, widens
// or retypes columns where allowed, and adds the time-stamp index if it is missing.
void MQTTPersist::_alterTable() {
  const char* fn = "MQTTPersist::_alterTable";
  // No pooled connection may keep the table open while its definition changes.
  pool_->Clean(poolConfig_);
  ZVDatabaseLease db = _acquireCreating();
  try {
    auto table = std::make_unique<ZVTable>(db.get());
    // Opened in mode 1, as turnOnReplication opens a table to change it.
    table->Open(tableName_.c_str(), 1);
    bool partitioned = autoTimeStamp_ && purgeUnit_ != MQTTPURGEUNIT_NONE;
    // Counted once, before any change.
    bool holdsRows = table->GetRecordCount() > 0;
    for (const auto& [path, field] : fields_) {
      for (const std::string& column : field->ColumnNames()) {
        ZVField* f = nullptr;
        try {
          // A missing column throws; the catch leaves f null, which marks the column to add.
          f = table->GetField(column.c_str());
        } catch (const ZVException&) {
        }
        if (f == nullptr) {
          // A copy narrowed to count 1 and renamed to this column goes through the same column
          // creation as a new table.
          MQTTPersistField one = *field;
          one.count = 1;
          one.fieldName = column;
          addFieldColumns(table.get(), one, fn);
          f = table->GetField(column.c_str());
          if (strcasecmp(column.c_str(), "ts") == 0 && autoTimeStamp_)
            check(rlSetFieldAutoTimestamp(f->GetHandle(), 1, 0), fn, "Not able to set field %s as auto timestamp.",
                  "ts");
        } else {
          // Values already stored stay what they were: a change that would
          // cut or reread them is refused while the table holds rows.
          const char* lossy = field->LossyChange(f->GetType(), f->GetLength(), f->GetScale());
          // A lossy change to an empty table is allowed; with rows it throws 10018, naming the
          // topic, the column and the reason LossyChange gave.
          if (lossy != nullptr && holdsRows)
            starlingThrow(fn, 10018,
                          "Not able to alter persistence topic %s - the field [%s] holds rows and %s. Create a new "
                          "field (or topic) instead",
                          GetTopic(), column.c_str(), lossy);
          try {
            // The type is changed only when the column's type is not one the field accepts as it
            // is.
            if (!MQTTPersistField::AcceptsColumnType(field->type, f->GetType())) f->SetType(field->type, field->width);
            // A text or binary column takes the width asked (a longer one
            // keeps every value; a shorter one was refused above when it
            // holds rows).
            if ((field->IsLengthChecked() || MQTTPersistField::HasWidth(field->type)) && field->width > 0 &&
                f->GetLength() != field->width)
              f->SetLength(field->width);
            // A scale given is declared, 0 too (whole numbers), where the
            // column may have none.
            if (field->type == RL_TYPE_NUMBER && field->scale >= 0 &&
                (f->GetScale() != field->scale || !f->DeclaresScale()))
              f->SetScale(field->scale);
          } catch (const ZVException& e) {
            starlingThrow(fn, e.GetErrorCode(), "Not able to update field %s schema - %s", column.c_str(),
                          e.GetErrorMsg());
          }
        }
        // Applies to a ts column that already existed as well as to one just added, so turning on
        // retention or the index later adds the index.
        if (strcasecmp(column.c_str(), "ts") == 0 && autoTimeStamp_ && (partitioned || timeStampIndex_)) {
          bool hasIndex = true;
          try {
            table->GetIndex((tableName_ + "_ts_index").c_str());
          } catch (const ZVException&) {
            hasIndex = false;
          }
          if (!hasIndex) addTimeStampIndex(table.get(), tableName_, f);
        }
      }
    }
    // All changes above take effect in this one alteration.
    table->Alter(0);
    // For a table partitioned from before, moves its lowest partition forward to the current
    // retention window.
    if (partitioned) UpdateLowerPartNumber(table.get(), MinPartitionAt(purgeUnit_, purgePeriod_, clock()));
    table->Close();
  } catch (const ZVException& e) {
    starlingThrow("MQTTPersist::Alter", e.GetErrorCode(), "%s", e.GetErrorMsg());
  }
}

void MQTTPersist::_closeTable() {
  // Blocking and then unblocking the table's data file, built from the table's path, its name and
  // data extension, forces the file closed.
  ZVDatabaseLease db(pool_.get(), poolConfig_, acquireTimeout_);
  try {
    OwnedTable t;
    useTable(db.get(), tableName_.c_str(), t);
    std::string path = std::string(t.table->GetPath()) + '\\' + tableName_ + t.table->GetDataExtension();
    int rc = rlBlockFile(path.c_str(), RL_BLOCK_FILE);
    // Either failure is reported under the name MQTTPersist::Delete.
    if (rc != 0) throw ZVException(rc, "Not able to block the file");
    rc = rlBlockFile(path.c_str(), RL_UNBLOCK_FILE);
    if (rc != 0) throw ZVException(rc, "Not able to unblock the file");
  } catch (const ZVException& e) {
    starlingThrow("MQTTPersist::Delete", e.GetErrorCode(), "%s", e.GetErrorMsg());
  }
}

// ---- child tables ----

void MQTTPersistChildTable::Create(ZVDatabasePooled* db, const MQTTPersist* persist, int64_t lowestPartition) {
  // Child tables follow the topic's retention unit and period, so partitions of parent and child
  // rows age together.
  const char* fn = "MQTTPersistChildTable::Create";
  int32_t unit = persist->GetPurgeUnit();
  try {
    // An existing child table is validated and then its own children are handled in turn; a
    // missing one is built below.
    if (db->FindTable(tableName.c_str())) {
      OwnedTable t;
      useTable(db, tableName.c_str(), t);
      validateExisting(t.table, persist);
      for (const auto& [path, child] : children) child->Create(db, persist, lowestPartition);
      return;
    }
    auto table = std::make_unique<ZVTable>(db);
    // A nested child carries the fields of its own schema; otherwise it has a single value column
    // built from the child's own type, width, scale and binary flag.
    if (HasNestedSchema()) {
      for (const auto& [path, field] : fields) addFieldColumns(table.get(), *field, fn);
      if (!children.empty()) {
        addIdentity(table.get(), fn);
        // Grandchild tables are created before this table, as in _createNewTable, so a failure
        // there leaves this table uncreated.
        for (const auto& [path, child] : children) child->Create(db, persist, lowestPartition);
      }
    } else {
      ZVField* f = table->AddField("value", valueType, width);
      if (scale >= 0) f->SetScale(scale);
      if (binaryFlag != 0)
        check(rlSetFieldBinaryFlag(f->GetHandle(), binaryFlag), fn, "Not able to set field %s's binary flag.", "value");
    }
    // Every child row links to its parent row through foreignkey and keeps its place through
    // position.
    table->AddField("foreignkey", 231, 0);
    table->AddField("position", 51, 0);
    int mode = 0x12000 + (persist->HasReplicate() ? 2 : 1);
    // A child table gets its own ts column only when there is retention; it is always indexed and
    // partitioned then, with the same rule as the parent topic's unit.
    if (unit != MQTTPURGEUNIT_NONE) {
      ZVField* ts = table->AddField("ts", 257, 8);
      addTimeStampIndex(table.get(), tableName, ts);
      check(rlSetFieldAutoTimestamp(ts->GetHandle(), 1, 0), fn, "Not able to set field %s as auto timestamp.", "ts");
      mode += partitionTable(table.get(), tableName, unit, persist->GetPurgePeriod(), fn);
    }
    table->Create(tableName.c_str(), mode);
    if (persist->HasReplicate()) turnOnReplication(db, tableName.c_str(), fn);
    table->Open(tableName.c_str(), 0);
    // Starts at the same lowest partition as the topic table.
    if (unit != MQTTPURGEUNIT_NONE) MQTTPersist::UpdateLowerPartNumber(table.get(), lowestPartition);
    table->Close();
  } catch (const ZVException& e) {
    starlingThrow(fn, e.GetErrorCode(), "%s", e.GetErrorMsg());
  }
}

// Throws 10005 on the first difference from the child's definition: a missing column, a different
// type, width or scale, or a retention mismatch.
void MQTTPersistChildTable::validateExisting(ZVTable* table, const MQTTPersist* persist) const {
  const char* fn = "MQTTPersistChildTable::Create";
  const char* name = table->GetName();
  // A missing column throws 10005 with its name instead of the database's own error.
  auto column = [&](const char* columnName) -> ZVField* {
    try {
      return table->GetField(columnName);
    } catch (const ZVException&) {
      starlingThrow(fn, 10005, "Table [%s] already exists, but schema doesn't match. Missing field [%s].", name,
                    columnName);
    }
  };
  // Width is compared only when asked and positive; scale only when positive.
  auto compare = [&](ZVField* f, const char* columnName, int32_t type, int32_t width, int32_t scale, bool checkWidth) {
    if (f->GetType() != type)
      starlingThrow(fn, 10005,
                    "Table [%s] already exists, but schema doesn't match. Field [%s] is of type [%d], but it was "
                    "expected to be [%d].",
                    name, columnName, type, f->GetType());
    if (checkWidth && width > 0 && f->GetLength() != width)
      starlingThrow(fn, 10005,
                    "Table [%s] already exists, but schema doesn't match. Field [%s] is lenght of [%d], but it was "
                    "expected to be [%d].",
                    name, columnName, width, f->GetLength());
    if (scale > 0 && f->GetScale() != scale)
      starlingThrow(fn, 10005,
                    "Table [%s] already exists, but schema doesn't match. Field [%s] is scale of [%d], but it was "
                    "expected to be [%d].",
                    name, columnName, scale, f->GetScale());
  };
  // Nested fields pass their scale only when their type is 105, so other types skip the scale
  // comparison.
  if (HasNestedSchema()) {
    for (const auto& [path, field] : fields)
      for (const std::string& c : field->ColumnNames())
        compare(column(c.c_str()), c.c_str(), field->type, field->width, field->type == 105 ? field->scale : 0,
                field->IsLengthChecked());
    column("foreignkey");
    column("position");
  } else {
    // A child with a value column needs the same link columns, and its value column is compared
    // with width always checked.
    column("foreignkey");
    column("position");
    compare(column("value"), "value", valueType, width, scale, true);
  }
  // Uses the same retention rule as the topic table, so a child created with different
  // partitioning is refused.
  checkRetention(table, persist->GetPurgeUnit(), fn);
}
