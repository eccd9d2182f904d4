// insertRecords: a call on its own, or written together with the concurrent
// calls of the same user on the same database (see wren.h).
#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <optional>
#include <tuple>

#include "appkit.h"
#include "wren.h"

namespace wren {
namespace {

constexpr int kInsertBatch = 5;  // the record's batch mode that stores each row at once

using SteadyClock = std::chrono::steady_clock;

// Ends the record's batch on every path, before its transaction ends.
struct BatchEnd {
  EasyRecord& record;
  ~BatchEnd() {
    try {
      record.EndBatch();
    } catch (...) {  // an end that fails has nothing left to store
    }
  }
};

// A row that gives the identity field a value is refused before any row is
// stored: the engine gives every new row its own, and would replace the one
// sent without a word.
void refuseIdentityValues(EasyRecord& record, const json& params) {
  const char* identity = rlGetIdentityFieldName(record.GetHandle());
  if (identity == nullptr) return;
  const json& names = fieldNamesOf(params);
  const auto named = std::find(names.begin(), names.end(), identity);
  if (named == names.end()) return;
  const size_t column = size_t(named - names.begin());
  const json& rows = params["sourceData"];
  for (const json& row : rows)
    if (row.size() > column && !row[column].is_null())
      throw ZVException(-1, appkit::identityValueRefused(identity), "wren", __LINE__);
}

// Stores each row at once into the caller's transaction, which commits or
// drops them together. `stored` counts the rows written.
void storeRows(EasyRecord& record, const std::vector<int>& fields, const json& params, const std::string& frame,
               size_t* stored = nullptr) {
  const json& rows = params["sourceData"];
  refuseIdentityValues(record, params);
  SentRows sent(frame, rows);
  for (size_t r = 0; r < rows.size(); ++r) {
    record.Clear();
    setRow(record, fields, params, r, sent);
    record.InsertBatch();
    if (stored != nullptr) ++*stored;
  }
}

// Every row's values converted into the record's buffer, none stored: a
// value its field does not take fails the call before any row is written,
// so a caller's retry never stores the first rows twice.
void checkRows(EasyRecord& record, const std::vector<int>& fields, const json& params, const std::string& frame) {
  const json& rows = params["sourceData"];
  SentRows sent(frame, rows);
  for (size_t r = 0; r < rows.size(); ++r) {
    record.Clear();
    setRow(record, fields, params, r, sent);
  }
}

// The call on its own session, every row or none: a row the engine refuses
// (a duplicate key) is answered with its reason, and the rows before it are
// not kept, so the answer never hides rows that were stored.
void insertAlone(Call& call) {
  OpenTable open(call, 0);
  std::vector<int> fields = fieldNumbers(open.table, call.params);
  rowsOf(call.params, fields.size());
  EasyRecord record(&open.table);
  checkRows(record, fields, call.params, call.frame);
  Transaction transaction(open.table);
  {
    record.SetBatch(kInsertBatch, 0, 0);
    BatchEnd batchEnd{record};
    storeRows(record, fields, call.params, call.frame);
  }
  transaction.commit();
}

// One call in a group, written by whichever call leads it.
struct GroupedInsert : appkit::WriteQueueItem {
  explicit GroupedInsert(Call& c) : call(c) {}
  Call& call;
  const SteadyClock::time_point queuedAt = SteadyClock::now();
  // Set by the leader. kAlone: the group stored nothing of it, so it runs
  // on its own; kStored: its rows are committed; kFailed: the group's commit
  // failed, or the file refused the group busy once this call had waited a
  // whole time-out, for the reason in `failure`.
  enum class Outcome { kAlone, kStored, kFailed } outcome = Outcome::kAlone;
  std::optional<ZVException> failure;
};
using InsertQueue = appkit::WriteQueue<GroupedInsert>;

// ---- the queues, one per server, user and database in use ----

std::string lowerAscii(std::string text) {
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The engine names users and databases without regard to ASCII case.
using GroupKey = std::tuple<std::string, std::string, std::string>;

GroupKey groupKey(const Call& call) {
  return {lowerAscii(kLinkedServer), lowerAscii(call.entry->user), lowerAscii(call.database)};
}

// The queue of a key, held while a call uses it; the last call to leave a
// queue drops it, so there are never more queues than calls in flight.
class QueueLease {
 public:
  explicit QueueLease(GroupKey key) {
    std::lock_guard<std::mutex> lock(mutex());
    slot_ = slots().try_emplace(std::move(key)).first;
    ++slot_->second.users;
  }
  ~QueueLease() {
    std::lock_guard<std::mutex> lock(mutex());
    if (--slot_->second.users == 0) slots().erase(slot_);
  }
  QueueLease(const QueueLease&) = delete;
  QueueLease& operator=(const QueueLease&) = delete;
  InsertQueue& queue() { return slot_->second.queue; }

 private:
  struct Slot {
    // Groups are large and each call's write short: waking dozens of calls
    // under the queue's mutex would hold up the next group.
    InsertQueue queue{kMaxInsertGroup, InsertQueue::Waking::kAfterUnlock};
    size_t users = 0;
  };
  using Slots = std::map<GroupKey, Slot>;
  static std::mutex& mutex() {
    static std::mutex held;
    return held;
  }
  static Slots& slots() {
    static Slots all;
    return all;
  }
  Slots::iterator slot_;
};

// ---- the leader's work ----

// One table of a group, open on the leader's session. Calls of a group
// mostly name the same fields, so the last "fieldNames" checked are kept for
// the next call (the values are written by name: another client may move the
// fields meanwhile); all the group's rows of the table go through one record.
struct GroupTable {
  EasyTable* table = nullptr;  // null: it cannot be opened, and its calls run on their own
  const json* names = nullptr;
  std::vector<int> numbers;
  std::unique_ptr<EasyRecord> record;

  std::vector<int> fields(const json& params) {
    auto found = params.find("fieldNames");
    const json* asked = found == params.end() ? nullptr : &*found;
    if (names == nullptr || asked == nullptr || *asked != *names) {
      numbers = fieldNumbers(*table, params);
      names = asked;
    }
    return numbers;
  }
  EasyRecord& writer() {
    if (!record) {
      record = std::make_unique<EasyRecord>(table);
      record->SetBatch(kInsertBatch, 0, 0);
    }
    return *record;
  }
};

// The tables of one group on the leader's connected database: its kept
// table first (a group mostly writes one table, the same as the last), the
// others opened for this group only.
class GroupTables {
 public:
  GroupTables(AuthEntry& leader, EasyDatabase& connected, const std::string& database)
      : leader_(leader), connected_(connected), database_(database) {}
  GroupTable& find(const std::string& name) {
    auto known = tables_.find(name);
    if (known != tables_.end()) return known->second;
    GroupTable& table = tables_[name];
    try {
      table.table = open(name);
    } catch (...) {  // its calls run on their own and answer why
    }
    return table;
  }

 private:
  EasyTable* open(const std::string& name) {
    if (!keptUsed_) {
      keptUsed_ = true;
      return &keptTable(leader_, database_, name);
    }
    others_.push_back(std::make_unique<EasyTable>(&connected_));
    others_.back()->Open(name, 0);
    return others_.back().get();
  }

  AuthEntry& leader_;
  EasyDatabase& connected_;
  const std::string& database_;
  bool keptUsed_ = false;
  std::vector<std::unique_ptr<EasyTable>> others_;
  std::map<std::string, GroupTable> tables_;  // after others_: their records close before the tables
};

// A call of the group ready to write: its table open, its fields found and
// its rows checked.
struct ReadyInsert {
  GroupedInsert* write;
  GroupTable* table;
  std::vector<int> fields;
};

// The calls that can be written; the others keep kAlone and run on their own.
std::vector<ReadyInsert> readyCalls(GroupTables& tables, const std::vector<GroupedInsert*>& group) {
  std::vector<ReadyInsert> ready;
  ready.reserve(group.size());
  for (GroupedInsert* write : group) {
    GroupTable& table = tables.find(write->call.table);
    if (table.table == nullptr) continue;
    try {
      std::vector<int> fields = table.fields(write->call.params);
      rowsOf(write->call.params, fields.size());  // the rows the write takes from the params
      ready.push_back({write, &table, std::move(fields)});
    } catch (...) {  // fails before writing anything: alone it answers why
    }
  }
  return ready;
}

void setOutcome(std::vector<ReadyInsert>& ready, GroupedInsert::Outcome outcome, const ZVException* failure) {
  for (ReadyInsert& call : ready) {
    call.write->outcome = outcome;
    if (failure != nullptr) call.write->failure = *failure;
  }
}

SteadyClock::time_point oldestOf(const std::vector<ReadyInsert>& ready) {
  SteadyClock::time_point oldest = SteadyClock::time_point::max();
  for (const ReadyInsert& call : ready) oldest = std::min(oldest, call.write->queuedAt);
  return oldest;
}

// The file stayed locked from outside for a whole busy time-out since the
// oldest call was queued: it and those queued with it answer so. The others
// have not waited their own time-out yet and run on their own for the rest
// of it (see insertRecords).
void refuseWaited(std::vector<ReadyInsert>& ready, SteadyClock::time_point oldest, const ZVException& busy) {
  for (ReadyInsert& call : ready) {
    if (!appkit::queuedWithOldest(call.write->queuedAt, oldest)) continue;
    call.write->outcome = GroupedInsert::Outcome::kFailed;
    call.write->failure = busy;
  }
}

// Every ready call's rows in one transaction, whose wait for the file counts
// from when its oldest call was queued. A failure before the commit rolls
// everything back and leaves every call to run on its own, but for a file
// refused busy before anything was written.
void writeTogether(EasyDatabase& database, std::vector<ReadyInsert>& ready) {
  const SteadyClock::time_point oldest = oldestOf(ready);
  appkit::WriteWaitedSince waited(database.GetHandle(), oldest);
  std::optional<Transaction> transaction;
  size_t stored = 0;
  try {
    transaction.emplace(database);
    for (ReadyInsert& call : ready) storeRows(call.table->writer(), call.fields, call.write->call.params, call.write->call.frame,
                                           &stored);
  } catch (const ZVException& failure) {  // the transaction aborts as it goes
    if (failure.GetErrorCode() == RL_BUSY && stored == 0) refuseWaited(ready, oldest, failure);
    return;
  } catch (...) {
    return;
  }
  try {
    transaction->commit();
  } catch (const ZVException& failure) {
    setOutcome(ready, GroupedInsert::Outcome::kFailed, &failure);
    return;
  } catch (...) {
    ZVException failure(-1, "the commit of the inserted rows failed", "wren", __LINE__);
    setOutcome(ready, GroupedInsert::Outcome::kFailed, &failure);
    return;
  }
  setOutcome(ready, GroupedInsert::Outcome::kStored, nullptr);
}

// Runs on the leader's thread, which holds the leader's useMutex.
void writeGroup(AuthEntry& leader, const std::string& database, std::vector<GroupedInsert*>& group) {
  {
    EasyDatabase& connected = connectedDatabase(leader, database);
    GroupTables tables(leader, connected, database);
    std::vector<ReadyInsert> ready = readyCalls(tables, group);
    if (!ready.empty()) writeTogether(connected, ready);
  }  // the group's records and tables close before the kept table may go
  bool allStored = true;
  for (GroupedInsert* write : group) allStored = allStored && write->outcome == GroupedInsert::Outcome::kStored;
  if (!allStored) forgetKeptTable(leader);  // the next use opens it anew, or finds it gone
}

}  // namespace

void insertRecords(Call& call) {
  if (readText(call.params, "insertFormat", "") != "arrays") {
    setError(call.reply, -1, "insertFormat currently must be arrays");
    return;
  }
  auto rows = call.params.find("sourceData");
  if (rows != call.params.end() && rows->is_array() && rows->size() > kMaxGroupedRows) {
    insertAlone(call);
    return;
  }
  GroupedInsert write(call);
  {
    QueueLease lease(groupKey(call));
    lease.queue().submit(write, [&](std::vector<GroupedInsert*>& group) {
      writeGroup(*call.entry, call.database, group);
    });
  }
  switch (write.outcome) {
    case GroupedInsert::Outcome::kStored:
      return;
    case GroupedInsert::Outcome::kFailed:
      throw *write.failure;
    case GroupedInsert::Outcome::kAlone: {
      appkit::WriteWaitedSince waited(call.entry->session->GetHandle(), write.queuedAt);
      insertAlone(call);
    }
  }
}

}  // namespace wren
