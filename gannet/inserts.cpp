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

// The writes of the batch that could be written (their table opened for it).
SteadyClock::time_point oldestOf(const std::vector<QueuedInsert*>& batch, const std::vector<RLHANDLE>& records) {
  SteadyClock::time_point oldest = SteadyClock::time_point::max();
  for (size_t i = 0; i < batch.size(); ++i)
    if (records[i]) oldest = std::min(oldest, batch[i]->queuedAt);
  return oldest;
}

// Writes each convertible write of the batch inside the open transaction.
// The engine counts the batch's wait for the file from when its oldest
// write was queued: a file locked from outside for a whole busy time-out
// since then refuses that write and those queued with it; the others have
// not waited their own time-out yet and go alone, to wait the rest of it.
// Nothing else is written once the file refused. A value that does not
// convert answers so, refused or not, as it would alone; a write whose
// table went away under the kept record goes alone, which says whether the
// table is there now.
Written writeAll(std::vector<QueuedInsert*>& batch, const std::vector<RLHANDLE>& records,
                 SteadyClock::time_point oldest, std::vector<const char*>* tablesToReopen) {
  bool wroteAny = false, fileBusy = false;
  for (size_t i = 0; i < batch.size(); ++i) {
    QueuedInsert& w = *batch[i];
    if (!records[i]) continue;
    bool waitedItsTime = appkit::queuedWithOldest(w.queuedAt, oldest);
    if (fileBusy && !waitedItsTime) continue;
    int status = setRecordFields(records[i], w.body, w.reply, "array item");
    if (status != 200 && status != 400) {
      removeMembers(w.reply);
      tablesToReopen->push_back(w.table);
      continue;
    }
    if (status != 200) {
      w.status = status;
      continue;
    }
    int rc = fileBusy ? RL_BUSY : rlWriteRecord(records[i]);
    if (rc == RL_BUSY && !wroteAny) {
      fileBusy = true;
      if (waitedItsTime) w.status = setError(w.reply, rc, "record write failed", writeStatus(rc));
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
      json_object_object_add(w->reply, kRecordIdMember, json_object_new_int64(w->id));
  }
}

}  // namespace

bool runInsertBatch(PoolEntry* held, std::vector<QueuedInsert*>& batch) {
  ConnectionLease lease(held);
  if (lease.failureCode() != 0) return false;  // each write goes its own way, and says why
  std::vector<RLHANDLE> records = recordsOf(lease, batch);
  auto first = std::find_if(records.begin(), records.end(), [](RLHANDLE r) { return r != nullptr; });
  if (first == records.end()) return false;
  std::vector<const char*> tablesToReopen;
  Written written = Written::kAll;
  {
    BatchTransaction transaction(*first);
    if (!transaction.open()) return false;
    const SteadyClock::time_point oldest = oldestOf(batch, records);
    {
      appkit::WriteWaitedSince waited(*first, oldest);
      written = writeAll(batch, records, oldest, &tablesToReopen);
    }
    if (written == Written::kLeftToAlone) {
      transaction.abort();
      leaveAllToAlone(batch);
    } else if (written == Written::kFileBusy) {
      transaction.abort();
    } else {
      settleCommitted(batch, transaction.commit());
    }
  }
  // The transaction is over: the tables that failed under their kept record
  // close now, to be opened anew at their next use.
  for (const char* table : tablesToReopen) lease.forgetKept(table);
  return written == Written::kFileBusy;
}

}  // namespace gannet
