// Single-record inserts of one pool committed together: the batch a
// leader runs for the requests queued with it (see InsertQueue).
#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "gannet.h"

namespace gannet {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The batch's transaction: rolled back unless it was committed.
class BatchTransaction {
 public:
  explicit BatchTransaction(RLHANDLE record) : record_(record) { open_ = rlBeginTransaction(record) == 0; }
  ~BatchTransaction() { abort(); }
  BatchTransaction(const BatchTransaction&) = delete;
  BatchTransaction& operator=(const BatchTransaction&) = delete;
  bool open() const { return open_; }
  int commit() {
    open_ = false;
    return rlCommitTransaction(record_);
  }
  void abort() {
    if (open_) rlAbortTransaction(record_);
    open_ = false;
  }

 private:
  RLHANDLE record_;
  bool open_ = false;
};

// What became of the batch's writes before the commit.
enum class Written {
  kAll,          // each write is stored (pending the commit) or refused on its own
  kFileBusy,     // the file stayed locked from outside: nothing was written
  kLeftToAlone,  // a write failed: the batch is undone and each write goes alone
};

// A record of the batch's connection for each write's table, kept open; a
// write whose table does not open is left to its own path, which says why.
// A batch keeps at most kKeptTables tables open, so that keeping one more
// never closes a table an earlier write of the batch holds: the writes to
// further tables go their own way too.
std::vector<RLHANDLE> recordsOf(ConnectionLease& lease, const std::vector<QueuedInsert*>& batch) {
  std::vector<RLHANDLE> records(batch.size(), nullptr);
  size_t tables = 0;
  for (size_t i = 0; i < batch.size(); ++i) {
    auto earlier = batch.begin() + std::ptrdiff_t(i);
    auto same = std::find_if(batch.begin(), earlier,
                             [&](const QueuedInsert* w) { return std::strcmp(w->table, batch[i]->table) == 0; });
    if (same != earlier)
      records[i] = records[size_t(same - batch.begin())];
    else if (tables < kKeptTables) {
      ++tables;
      records[i] = lease.keptRecord(batch[i]->table);
    }
  }
  return records;
}

// Writes each convertible write of the batch inside the open transaction.
// A file locked from outside for a whole busy time-out refuses a write (and
// every write after it: nothing else is tried then), as does the time-out
// an earlier batch met while the write waited in the queue; a refused write
// is still checked, so that a value that does not convert answers as it
// would alone.
Written writeAll(std::vector<QueuedInsert*>& batch, const std::vector<RLHANDLE>& records,
                 SteadyClock::time_point lastBusyFailure) {
  bool wroteAny = false, fileBusy = false;
  for (size_t i = 0; i < batch.size(); ++i) {
    QueuedInsert& w = *batch[i];
    if (!records[i]) continue;
    int status = setRecordFields(records[i], w.body, w.reply, "array item");
    if (status != 200) {
      w.status = status;
      continue;
    }
    bool refused = fileBusy || w.queuedAt < lastBusyFailure;
    int rc = refused ? RL_BUSY : rlWriteRecord(records[i]);
    if (rc == RL_BUSY && !wroteAny) {
      fileBusy = fileBusy || !refused;
      w.status = setError(w.reply, rc, "record write failed", writeStatus(rc));
      continue;
    }
    if (rc != 0 || rlGetRecordId(records[i], &w.id) != 0) return Written::kLeftToAlone;
    w.status = 200;
    wroteAny = true;
  }
  return fileBusy ? Written::kFileBusy : Written::kAll;
}

// Every write the batch settled goes back to its own path, its reply empty.
void leaveAllToAlone(std::vector<QueuedInsert*>& batch) {
  for (QueuedInsert* w : batch) {
    if (w->status == 0) continue;
    removeMembers(w->reply);
    w->status = 0;
  }
}

void settleCommitted(std::vector<QueuedInsert*>& batch, int commitCode) {
  for (QueuedInsert* w : batch) {
    if (w->status != 200) continue;
    if (commitCode != 0)
      w->status = setError(w->reply, commitCode, "transaction commit failed", 500);
    else
      json_object_object_add(w->reply, "_id", json_object_new_int64(w->id));
  }
}

}  // namespace

void runInsertBatch(PoolEntry* held, InsertQueue& queue, std::vector<QueuedInsert*>& batch) {
  ConnectionLease lease(held);
  if (lease.failureCode() != 0) return;  // each write goes its own way, and says why
  std::vector<RLHANDLE> records = recordsOf(lease, batch);
  auto first = std::find_if(records.begin(), records.end(), [](RLHANDLE r) { return r != nullptr; });
  if (first == records.end()) return;
  BatchTransaction transaction(*first);
  if (!transaction.open()) return;
  Written written = writeAll(batch, records, queue.lastBusyFailure);
  if (written == Written::kLeftToAlone) {
    transaction.abort();
    leaveAllToAlone(batch);
    return;
  }
  if (written == Written::kFileBusy) {
    transaction.abort();
    queue.lastBusyFailure = SteadyClock::now();
    return;
  }
  settleCommitted(batch, transaction.commit());
}

}  // namespace gannet
