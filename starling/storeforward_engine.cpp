// Store-and-forward delivery over the database engine.
#include "storeforward_engine.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace {

const char* kMetadataDatabase = "brenlox";
const char* kPositionTable = "position";
const char* kCompletedTable = "completed";
const char* kConstructorName = "YXStoreAndForward::YXStoreAndForward";
const char* kSubscribeName = "YXStoreAndForward::Subscribe";
const char* kUnsubscribeName = "YXStoreAndForward::Unsubscribe";
const char* kUpdateName = "YXStoreAndForward::UpdateCompletedPosition";
const char* kCleanName = "YXStoreAndForward::Clean";

// A reader waits on the database at most this long at a time, so that a
// stop request is seen within about this bound.
const int kBlockingReadSeconds = 1;
// Pause after a read error before reading again, in short steps so that a
// stop request ends it.
const int kErrorPauseMs = 1000;
const int kPollStepMs = 10;
// What pacing owes at most: a reader that waited for records catches up no
// more than this much of the time it waited.
constexpr std::chrono::milliseconds kPaceSlack{20};
// "position" is saved for a group of records, not for each: once the reader
// has caught up with the table, after this many records and after this long.
// A crash before a save hands the records after the saved position out
// again (never loses one), so the group bounds only what a crash repeats.
const int kPositionGroupRecords = 500;
const uint64_t kPositionGroupMs = 200;

const int kClientError4002 = 4002;

// "position" and "completed" have the same shape; only the index differs.
const ZVFieldDescriptor kPositionFields[] = {
    {"databaseName", 162, 66, 4, 0, 0, {0, 0}},
    {"tableName", 162, 66, 4, 0, 0, {0, 0}},
    {"subscriber", 162, 66, 4, 0, 0, {0, 0}},
    {"position", 239, 8, 0, 0, 0, {0, 0}},
};
const ZVSegmentDescriptor kKeySegments[] = {{"databaseName", 12, 0}, {"tableName", 12, 0}, {"subscriber", 12, 0}};
const ZVIndexDescriptor kPositionIndex[] = {{"subsTableIndex", 0, 0, 0, 0, kKeySegments, 3, 0}};
const ZVIndexDescriptor kCompletedIndex[] = {{"compTableIndex", 0, 0, 0, 0, kKeySegments, 3, 0}};

void createMetadataTables(ZVDatabasePooled* connection) {
  connection->CheckTable(kPositionTable, kPositionFields, 4, kPositionIndex, 1);
  connection->CheckTable(kCompletedTable, kPositionFields, 4, kCompletedIndex, 1);
}

std::string format(const char* pattern, const char* a, const char* b = "") {
  char text[YXException::YX_EXCEPTION_MSG_MAX];
  snprintf(text, sizeof text, pattern, a, b);
  return text;
}

[[noreturn]] void fail(const char* function, int kind, int code, const std::string& message) {
  throw YXException(function, kind, code, message.c_str(), __FILE__, __LINE__);
}

// A connection of the engine's own: logged on, and the calling thread's
// client owner given back at once (ConnectionUse makes it current again).
std::unique_ptr<ZVDatabasePooled> logOn(ZVDatabaseConfig* config) {
  std::unique_ptr<ZVDatabasePooled> connection(new ZVDatabasePooled(config));
  connection->Init();
  connection->OnRelease();
  return connection;
}

// Makes the connection's client owner current for a scope, and gives the
// thread its own back however the scope is left.
class ConnectionUse {
 public:
  explicit ConnectionUse(ZVDatabasePooled* connection) : connection_(connection) { connection_->OnAcquire(); }
  ~ConnectionUse() { connection_->OnRelease(); }
  ConnectionUse(const ConnectionUse&) = delete;
  ConnectionUse& operator=(const ConnectionUse&) = delete;

 private:
  ZVDatabasePooled* connection_;
};

void setKey(ZVRecord* record, const std::string& database, const std::string& table, const char* subscriber) {
  record->SetFieldAsString("databaseName", database.c_str());
  record->SetFieldAsString("tableName", table.c_str());
  record->SetFieldAsString("subscriber", subscriber);
}

// Runs work inside a transaction of connection; any failure aborts it before
// it goes on.
template <class Work>
void inTransaction(ZVDatabase* connection, Work&& work) {
  connection->Begin();
  try {
    work();
  } catch (...) {
    try {
      connection->Abort();
    } catch (const ZVException&) {
    }
    throw;
  }
  connection->Commit();  // a failed commit leaves no transaction behind
}

}  // namespace

struct YXStoreAndForward::Subscriber {
  YX_STOREANDFORWARD_THREAD_DATA data;
  YX_THREAD thread = nullptr;
  // Under the engine's completionMutex_: the record on its "completed"
  // table, opened at the first confirmation; closed once stopping.
  std::unique_ptr<ZVRecord> completion;
  bool completionClosed = false;
  bool stopping = false;  // under the engine mutex: Unsubscribe has it; the name is still taken
};

// ---- reader thread --------------------------------------------------------------------

namespace {

// One subscriber's reader: its own logons on "brenlox" and on the source
// database. The records belong to the connections' caches.
class Reader {
 public:
  explicit Reader(YX_STOREANDFORWARD_THREAD_DATA& data) : data_(data), engine_(*data.engine) {}

  // The reader's source session goes back to the engine for the next
  // readers, unless its state is in doubt (a blocking read that could not be
  // turned off).
  void GiveBack() {
    if (!sourceConnection_ || !setBlocking(false)) return;
    try {
      source_->Clear();
    } catch (const ZVException&) {
      return;
    }
    engine_.KeepReaderSession(false, std::move(sourceConnection_));
  }

  void Run() {
    if (data_.state != 0) return keepStartingPoint();  // stopped before it started: Unsubscribe joins it at once
    const char* positioning = "Not able to (re)position Store & Forward subscribing to [%s] - %s";
    if (!step(&Reader::connect, "Not able to connect to Store & Forward database for subscribing to [%s] - %s"))
      return setUpFailed();
    if (!sourceConnection_) return keepStartingPoint();  // stopped while it waited for a session
    {
      // One set-up of the engine writes at a time: a burst of subscribers
      // then keeps no more than one write in the file's queue, and the
      // broker's other writes there (every SUBSCRIBE has some) wait for that
      // one only, not for the whole burst.
      std::unique_lock<std::timed_mutex> turn(engine_.setUpTurn, std::defer_lock);
      while (!turn.try_lock_for(std::chrono::milliseconds(kPollStepMs)))
        if (data_.state != 0) return keepStartingPoint();  // stopped while it waited: Unsubscribe joins it at once
      if (!step(&Reader::findStartingPoint, positioning)) return setUpFailed();
      // Not a reason to refuse the subscriber: the next subscription tries again.
      step(&Reader::forgetOldResumePoints, "Not able to forget old Store & Forward resume points of [%s] - %s");
    }
    // Ready: a waiting Subscribe returns now, while the records a returning
    // subscriber never confirmed go out again.
    int32_t starting = 0;
    if (!data_.state.compare_exchange_strong(starting, 1)) return;
    if (returning_ && !step(&Reader::resumeReturningSubscriber, positioning)) return;
    if (!setBlocking(true)) return;
    readLoop();
    // Stopped, or the callback refused a record: what went out is saved.
    step(&Reader::savePosition, "Not able to save Store & Forward position of [%s] - %s");
  }

  void report(int code, const std::string& message) {
    snprintf(data_.message, sizeof data_.message, "%s", message.c_str());
    data_.code = code;
  }

 private:
  const char* table() const { return engine_.GetTableName().c_str(); }

  // Runs one setup step; a failure is reported with pattern (table, client
  // message) and ends the reader.
  bool step(void (Reader::*work)(), const char* pattern) {
    try {
      (this->*work)();
      return true;
    } catch (const ZVException& e) {
      report(e.GetErrorCode(), format(pattern, table(), e.GetErrorMsg()));
    } catch (const YXException& e) {
      report(e.GetErrorCode(), format(pattern, table(), e.GetErrorMsg()));
    }
    return false;
  }

  // Stopped before its set-up: a new subscriber's starting point is left
  // for the next set-up to write (see KeepStartingPoint). One of mode 1
  // comes back as a new one: it is given the stored records then.
  void keepStartingPoint() {
    if (data_.mode != YX_SF_MODE_STORED_MESSAGES) engine_.KeepStartingPoint(data_.name, data_.lastAtSubscription);
  }

  void setUpFailed() {
    if (data_.setUpFailed != nullptr) data_.setUpFailed(data_.code, data_.message, data_.context);
  }

  // Leaves sourceConnection_ null when the reader was stopped before it had a session.
  void connect() {
    sourceConnection_ = engine_.TakeReaderSession(false, [this] { return data_.state != 0; });
    if (!sourceConnection_) return;
    source_ = sourceConnection_->GetRecord(engine_.GetTableName().c_str(), true);
    source_->SetDefaultIndex(RL_ROWID_INDEX);
  }

  // A "brenlox" session of the engine's, held only while the reader writes
  // its rows: the set-ups take turns, so one session serves them one after
  // the other and a subscriber that comes and goes costs no logon of its own.
  class MetadataUse {
   public:
    explicit MetadataUse(Reader& reader) : reader_(reader) {
      reader.metadata_ = reader.engine_.TakeReaderSession(true);
      try {
        reader.metadata_->OnAcquire();  // this thread's own logon while it is held
        reader.position_ = reader.metadata_->GetRecord(kPositionTable, true);
        reader.completed_ = reader.metadata_->GetRecord(kCompletedTable, true);
      } catch (...) {
        reader.metadata_.reset();
        throw;
      }
    }
    ~MetadataUse() {
      try {
        reader_.position_->Clear();
        reader_.completed_->Clear();
        reader_.metadata_->OnRelease();
        reader_.engine_.KeepReaderSession(true, std::move(reader_.metadata_));
      } catch (const ZVException&) {
        reader_.metadata_.reset();  // in doubt: logged off
      }
      reader_.position_ = reader_.completed_ = nullptr;
    }
    MetadataUse(const MetadataUse&) = delete;
    MetadataUse& operator=(const MetadataUse&) = delete;

   private:
    Reader& reader_;
  };

  // The rows of name (this subscriber's when null).
  bool findOwnRow(ZVRecord* record, const char* name = nullptr) {
    record->Clear();
    setKey(record, engine_.GetDatabaseName(), engine_.GetTableName(), name != nullptr ? name : data_.name);
    return record->Find(RL_FIND_EQ) != 0;
  }

  // Replaces the subscriber's row by a new one, so that its record id says
  // the name subscribed last (see forgetOldResumePoints).
  void writeOwnRow(ZVRecord* record, int64_t position, const char* name = nullptr) {
    if (findOwnRow(record, name)) record->Delete();
    record->Clear();
    setKey(record, engine_.GetDatabaseName(), engine_.GetTableName(), name != nullptr ? name : data_.name);
    record->SetFieldAsBigint("position", position);
    record->Write();
  }

  // A subscriber with a "position" row is returning; one without is new.
  // "position" is saved in groups and may lag behind what went out before a
  // crash, while "completed" may already be past it: every record up to
  // "completed" was confirmed, so the reader goes on after the later of the
  // two (the records in between went out, were confirmed, and need not come
  // again). One transaction reads the rows and writes them anew, after the
  // starting points left by readers stopped before their set-up (their own
  // one among them, when this subscriber left so before).
  void findStartingPoint() {
    MetadataUse use(*this);
    int64_t completed = 0;
    YXStoreAndForward::StartingPoints pending = engine_.PendingStartingPoints(data_.name);
    inTransaction(metadata_.get(), [&] {
      for (const auto& start : pending) {
        if (findOwnRow(position_, start.first.c_str())) continue;  // a returning one: its rows hold
        writeOwnRow(position_, start.second, start.first.c_str());
        writeOwnRow(completed_, start.second, start.first.c_str());
      }
      returning_ = findOwnRow(position_);
      if (returning_) {
        // A "completed" row lost on its own: everything handed out comes again.
        completed = findOwnRow(completed_) ? completed_->GetFieldAsBigint("position") : 0;
        handedOut_ = std::max(position_->GetFieldAsBigint("position"), completed);
        completedBefore_ = completed;
      } else {
        completed = startNewSubscriber();
      }
      writeOwnRow(position_, handedOut_);
      writeOwnRow(completed_, completed);
    });
    engine_.StartingPointsWritten(pending);
    if (!findOwnRow(position_))
      throw ZVException(RL_NOT_FOUND, "The position row just written is missing", __FILE__, __LINE__);
    savedPosition_ = deliveredPosition_ = handedOut_;
  }

  void resumeReturningSubscriber() {
    redeliverUnconfirmed();
    standAfter(handedOut_);
  }

  // The reader goes on after record id: from the record before it when that
  // one was purged or deleted, or delivering the next one first.
  void standAfter(int64_t id) {
    if (source_->FindRowid(id, RL_FIND_LE)) return;
    if (source_->FindRowid(id, RL_FIND_GE)) {
      deliverCurrentFirst_ = true;
      return;
    }
    readFirst_ = true;
  }

  // No row yet: start after the last record there was when subscribing, or
  // (mode 1) on the maxStored-th record from there back. Returns
  // "completed": just before the first record this subscriber gets, so that
  // a restart before any confirmation hands those records out again.
  int64_t startNewSubscriber() {
    int64_t last = data_.lastAtSubscription;
    if (data_.mode == YX_SF_MODE_STORED_MESSAGES && last > 0 && source_->FindRowid(last, RL_FIND_LE)) {
      positionOnStored();
      deliverCurrentFirst_ = true;
      handedOut_ = completedBefore_ = source_->GetRowid();
      return handedOut_ - 1;
    }
    standAfter(last);
    handedOut_ = completedBefore_ = last;
    return last;
  }

  // Past maxResumePoints rows of this source table, the rows of the names
  // that subscribed longest ago go, a tenth of the bound at a time so that
  // the walk comes once in many subscriptions. Record-id order is the order
  // of the last subscriptions, as each writes its rows anew; the rows of a
  // name subscribed now stay.
  void forgetOldResumePoints() {
    int64_t bound = engine_.maxResumePoints;
    if (bound <= 0) return;
    MetadataUse use(*this);
    // Counted outside a transaction: most set-ups find nothing to do, and
    // write nothing.
    auto over = [&](const char* tableName) {
      return ZVRecord(metadata_->FindActive(tableName)).GetRecordCount() > bound;
    };
    if (!over(kPositionTable) && !over(kCompletedTable)) return;  // every source table's rows together
    inTransaction(metadata_.get(), [&] {
      for (const char* tableName : {kPositionTable, kCompletedTable}) {
        ZVRecord rows(metadata_->FindActive(tableName));
        rows.SetDefaultIndex(RL_ROWID_INDEX);
        std::vector<std::pair<int64_t, std::string>> own;  // record id and name, oldest first
        for (int found = rows.First(); found; found = rows.Next())
          if (rows.GetFieldAsString("databaseName") == engine_.GetDatabaseName() &&
              rows.GetFieldAsString("tableName") == engine_.GetTableName())
            own.emplace_back(rows.GetRowid(), rows.GetFieldAsString("subscriber"));
        if (static_cast<int64_t>(own.size()) <= bound) continue;
        int64_t excess = static_cast<int64_t>(own.size()) - (bound - bound / 10);
        for (size_t i = 0; i < own.size() && excess > 0; i++) {
          if (engine_.IsSubscribed(own[i].second.c_str())) continue;
          if (rows.FindRowid(own[i].first, RL_FIND_EQ)) rows.Delete();
          excess--;
        }
        rows.Clear();
      }
    });
  }

  void positionOnStored() {
    if (data_.maxStored <= 0) {
      source_->First();
      return;
    }
    try {
      source_->JumpTo(1 - static_cast<int64_t>(data_.maxStored));
    } catch (const ZVException& e) {
      if (e.GetErrorCode() != RL_BEFORE_START) throw;
      source_->First();
    }
  }

  // Records after "completed" up to the last one handed out went to the
  // subscriber before but were never confirmed: they go out again, in order.
  // A "completed" record that was purged meanwhile falls back to the first
  // record there is. The results are not checked: these records are past.
  void redeliverUnconfirmed() {
    if (completedBefore_ >= handedOut_) return;
    int found = source_->FindRowid(completedBefore_, RL_FIND_GT);
    while (found && source_->GetRowid() <= handedOut_ && running()) {
      data_.callback(source_, data_.context);
      if (source_->GetRowid() == handedOut_) break;
      found = source_->Next();
    }
  }

  bool running() const { return data_.state == 1; }

  void sleepWhileRunning(int ms) {
    for (int waited = 0; waited < ms && running(); waited += kPollStepMs) yxSleep(kPollStepMs);
  }

  // Keeps this subscriber at rate records per second, by the time owed: each
  // record is due 1/rate s after the one before, counted in nanoseconds with
  // the remainder carried, so that every rate (2,000 a second as well as 3)
  // comes out as configured. A wait that overslept is made up by the records
  // after it; after an idle spell the reader owes at most kPaceSlack, so a
  // burst of new records still goes out at the rate.
  void pace() {
    if (data_.rate <= 0) return;
    using namespace std::chrono;
    const auto rate = static_cast<int64_t>(data_.rate);
    const int64_t second = duration_cast<nanoseconds>(seconds(1)).count();
    steady_clock::time_point now = steady_clock::now();
    if (!delivered_ || due_ < now - kPaceSlack) {
      due_ = now;
      dueCarry_ = 0;
    }
    delivered_ = true;
    sleepUntilWhileRunning(due_);
    dueCarry_ += second % rate;
    due_ += nanoseconds(second / rate + dueCarry_ / rate);
    dueCarry_ %= rate;
  }

  void sleepUntilWhileRunning(std::chrono::steady_clock::time_point until) {
    while (running()) {
      auto left = until - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds::zero()) return;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(kPollStepMs)));
    }
  }

  bool setBlocking(bool blocking) {
    if (blocking_ == blocking) return true;
    int rc = rlSetBlockingRead(source_->GetHandle(), blocking ? kBlockingReadSeconds : 0, 0);
    if (rc != 0) {
      report(rc, format("Not able to set blocking read for Store & Forward subscribing to [%s]", table()));
      return false;
    }
    blocking_ = blocking;
    return true;
  }

  // Hands the current source record to the callback; once it took it, the
  // record counts toward the next save of "position". The callback runs
  // outside any transaction, so a slow peer never holds the metadata file
  // that confirmations and the other readers write. False ends the reader.
  bool deliverCurrent() {
    pace();
    int result = data_.callback(source_, data_.context);
    if (result != 0) {
      char message[256];
      snprintf(message, sizeof message, "Store & Forward callback failed [%s] - %d", table(), result);
      report(result, message);
      return false;
    }
    deliveredPosition_ = source_->GetRowid();
    if (++unsaved_ == 1) firstUnsavedTick_ = yxTickCount64();
    if (unsaved_ >= kPositionGroupRecords || yxTickCount64() - firstUnsavedTick_ >= kPositionGroupMs) savePosition();
    return true;
  }

  // Moves "position" to the last record handed out, in a short transaction.
  void savePosition() {
    if (deliveredPosition_ == savedPosition_) {
      unsaved_ = 0;
      return;
    }
    int64_t delivered = deliveredPosition_;
    MetadataUse use(*this);
    inTransaction(metadata_.get(), [&] {
      if (!findOwnRow(position_))
        throw ZVException(RL_NOT_FOUND, "The subscriber's position row is missing", __FILE__, __LINE__);
      position_->SetFieldAsBigint("position", delivered);
      position_->Write();
    });
    savedPosition_ = delivered;
    unsaved_ = 0;
  }

  // The next record: read at once while records are unsaved, so that the
  // reader saves "position" as soon as it has caught up, before it waits on
  // the database for new records.
  int readNext() {
    if (!setBlocking(unsaved_ == 0)) return -1;
    int found = readFirst_ ? source_->First() : source_->Next();
    if (!found && unsaved_ > 0) {
      savePosition();
      return 0;
    }
    if (!found) sleepWhileRunning(kErrorPauseMs);
    return found;
  }

  void readLoop() {
    while (running()) {
      try {
        if (deliverCurrentFirst_) {
          deliverCurrentFirst_ = false;
          if (!deliverCurrent()) return;
          continue;
        }
        int found = readNext();
        if (found < 0) return;
        if (!found) continue;
        readFirst_ = false;
        if (!deliverCurrent()) return;
      } catch (const ZVException& e) {
        if (e.GetErrorCode() == RL_WAIT_TIMED_OUT) continue;  // the wait itself was the pause
        if (e.GetErrorCode() != RL_WAIT_INTERRUPTED)
          report(e.GetErrorCode(),
                 format("Not able to read next Store & Forward for table [%s] - %s", table(), e.GetErrorMsg()));
        sleepWhileRunning(kErrorPauseMs);
      } catch (const YXException& e) {
        report(e.GetErrorCode(),
               format("Not able to read next Store & Forward for table [%s] - %s", table(), e.GetErrorMsg()));
        sleepWhileRunning(kErrorPauseMs);
      }
    }
  }

  YX_STOREANDFORWARD_THREAD_DATA& data_;
  YXStoreAndForward& engine_;
  // The engine's own configurations outlive them; their records go with them.
  std::unique_ptr<ZVDatabasePooled> metadata_, sourceConnection_;
  ZVRecord* position_ = nullptr;
  ZVRecord* completed_ = nullptr;
  ZVRecord* source_ = nullptr;
  int64_t handedOut_ = 0;        // "position" when the reader started
  int64_t completedBefore_ = 0;  // "completed" when the reader started
  bool returning_ = false;
  bool readFirst_ = false;            // no record to stand on: the next read is First
  bool deliverCurrentFirst_ = false;  // the starting point is itself undelivered
  bool delivered_ = false;
  std::chrono::steady_clock::time_point due_;  // when the next record may go (pace)
  int64_t dueCarry_ = 0;                       // nanoseconds owed below one record's share, times rate
  bool blocking_ = false;          // the source record's reads wait for new records
  int64_t savedPosition_ = 0;      // "position" as saved
  int64_t deliveredPosition_ = 0;  // the last record the callback took
  int unsaved_ = 0;                // records taken since the last save
  uint64_t firstUnsavedTick_ = 0;
};

void readerMain(void* param) {
  auto* data = static_cast<YX_STOREANDFORWARD_THREAD_DATA*>(param);
  try {
    Reader reader(*data);
    try {
      reader.Run();
      reader.GiveBack();
    } catch (const std::exception& e) {
      reader.report(YX_SF_ALLOC, format("Store & Forward reader of [%s] failed - %s", data->name, e.what()));
    } catch (...) {
      reader.report(YX_SF_ALLOC, format("Store & Forward reader of [%s] failed", data->name));
    }
  } catch (...) {
    // The reader could not even be built (its configuration copies).
    if (data->code == 0) {
      snprintf(data->message, sizeof data->message, "Not able to allocate Brenlox C++ objects");
      data->code = YX_SF_ALLOC;
    }
  }
  data->state = 2;
}

void checkName(const char* function, const char* name, const char* missingMessage) {
  if (!name || !*name) fail(function, YX_KIND_ARGUMENT, YX_SF_NAME_MISSING, missingMessage);
  if (strlen(name) >= static_cast<size_t>(YX_STOREANDFORWARD_THREAD_DATA::kNameSize))
    fail(function, YX_KIND_ARGUMENT, YX_SF_NAME_TOO_LONG,
         format("Not able to subscribe to the Store & Forward instance. Subscriber name is longer than 63 bytes [%s]",
                name));
}

}  // namespace

// ---- engine ---------------------------------------------------------------------------

YXStoreAndForward::YXStoreAndForward(const char* server, const char* databaseName, const char* tableName,
                                     const char* user, const char* password)
    : server_(server ? server : ""),
      user_(user ? user : ""),
      password_(password ? password : ""),
      databaseName_(databaseName ? databaseName : ""),
      tableName_(tableName ? tableName : ""),
      completionConfig_(server, user, password, kMetadataDatabase),
      sourceConfig_(server, user, password, databaseName) {
  try {
    ZVDatabasePooled::CheckDatabase(&completionConfig_);
    completion_ = logOn(&completionConfig_);
    ConnectionUse use(completion_.get());
    createMetadataTables(completion_.get());
  } catch (const ZVException& e) {
    fail(kConstructorName, YX_KIND_OPERATION, e.GetErrorCode(), e.GetErrorMsg());
  } catch (const YXException& e) {
    fail(kConstructorName, YX_KIND_OPERATION, e.GetErrorCode(), e.GetErrorMsg());
  }
}

YXStoreAndForward::~YXStoreAndForward() {
  try {
    UnsubscribeAll();
  } catch (...) {
  }
  subscribers_.clear();  // their completion records before the connection
  idleMetadata_.clear();  // before the configurations they were made from
  idleSource_.clear();
}

// The last record id of the source table now (0 for none). The engine's own
// session, kept between subscriptions: a logon per SUBSCRIBE would cost more
// than the read.
int64_t YXStoreAndForward::lastRecordId() {
  std::lock_guard<std::mutex> hold(sourceMutex_);
  try {
    if (!source_) source_ = logOn(&sourceConfig_);
    ConnectionUse use(source_.get());
    ZVRecord* record = source_->GetRecord(tableName_.c_str(), true);
    record->SetDefaultIndex(RL_ROWID_INDEX);
    int64_t last = record->Last() ? record->GetRowid() : 0;
    record->Clear();  // ends the read: nothing of the file stays held
    return last;
  } catch (const ZVException& e) {
    fail(kSubscribeName, YX_KIND_OPERATION, e.GetErrorCode(),
         format("Not able to connect to Store & Forward database for subscribing to [%s] - %s", tableName_.c_str(),
                e.GetErrorMsg()));
  }
}

// Checks, lists and starts the subscriber's reader; its set-up runs there.
std::shared_ptr<YXStoreAndForward::Subscriber> YXStoreAndForward::start(const char* name,
                                                                        YXStoreAndForwardCallback callback,
                                                                        void* context,
                                                                        YXStoreAndForwardSetUpFailed setUpFailed) {
  checkName(kSubscribeName, name, "Not able to subscribe to the Store & Forward instance. Missing subscriber name");
  if (!callback)
    fail(kSubscribeName, YX_KIND_ARGUMENT, YX_SF_NAME_MISSING,
         "Not able to subscribe to the Store & Forward instance. Missing callback");
  int64_t last = lastRecordId();
  std::lock_guard<std::mutex> hold(mutex_);
  if (subscribers_.count(name))
    fail(kSubscribeName, YX_KIND_ARGUMENT, YX_SF_NAME_IN_USE,
         format("Not able to subscribe to the Store & Forward instance. Subscriber name is already in use [%s]", name));
  std::shared_ptr<Subscriber> subscriber;
  try {
    subscriber = std::make_shared<Subscriber>();
  } catch (const std::bad_alloc&) {
    fail(kSubscribeName, YX_KIND_ARGUMENT, YX_SF_ALLOC,
         format("Not able to allocate memory for subscribing [%s] to the Store & Forward instance", name));
  }
  YX_STOREANDFORWARD_THREAD_DATA& data = subscriber->data;
  snprintf(data.name, sizeof data.name, "%s", name);
  data.engine = this;
  data.rate = deliveryRate;
  data.mode = deliveryMode;
  data.maxStored = maxStoredMessages;
  data.callback = callback;
  data.setUpFailed = setUpFailed;
  data.context = context;
  data.lastAtSubscription = last;
  // Listed before the reader starts, so that a callback may confirm at once.
  subscribers_[name] = subscriber;
  try {
    subscriber->thread = yxThrdCreate(readerMain, &data);
  } catch (...) {
    subscribers_.erase(name);
    throw;
  }
  return subscriber;
}

void YXStoreAndForward::Subscribe(const char* name, YXStoreAndForwardCallback callback, void* context) {
  std::shared_ptr<Subscriber> subscriber = start(name, callback, context, nullptr);
  YX_STOREANDFORWARD_THREAD_DATA& data = subscriber->data;
  while (data.state == 0) yxSleep(kPollStepMs);  // a failing reader ends with state 2
  if (data.state == 1) return;
  bool ours = false;  // or an Unsubscribe that came meanwhile joins the reader
  {
    std::lock_guard<std::mutex> hold(mutex_);
    auto found = subscribers_.find(name);
    if (found != subscribers_.end() && found->second == subscriber && !subscriber->stopping) {
      markStopping(*subscriber);
      ours = true;
    }
  }
  if (ours) joinAndForget(subscriber);
  fail(kSubscribeName, YX_KIND_ARGUMENT, data.code ? static_cast<int>(data.code) : YX_SF_ALLOC,
       format("Not able to create thread for subscribing [%s] to the Store & Forward instance - %s", name,
              data.message));
}

void YXStoreAndForward::StartSubscribe(const char* name, YXStoreAndForwardCallback callback, void* context,
                                       YXStoreAndForwardSetUpFailed setUpFailed) {
  start(name, callback, context, setUpFailed);
}

bool YXStoreAndForward::IsSubscribed(const char* name) {
  std::lock_guard<std::mutex> hold(mutex_);
  return subscribers_.count(name != nullptr ? name : "") != 0;
}

// Under the mutex.
void YXStoreAndForward::markStopping(Subscriber& subscriber) {
  subscriber.stopping = true;
  subscriber.data.state = 2;
}

// Marks the subscriber as stopping and asks its reader to stop, under the
// mutex; the caller joins without it.
std::shared_ptr<YXStoreAndForward::Subscriber> YXStoreAndForward::takeForStop(const char* name) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto found = subscribers_.find(name);
  if (found == subscribers_.end() || found->second->stopping)
    fail(kUnsubscribeName, YX_KIND_ARGUMENT, YX_SF_NAME_NOT_FOUND,
         format("Not able to unsubscribe to the Store & Forward instance [%s]. Subscriber name not found", name));
  markStopping(*found->second);
  return found->second;
}

// Confirmations of a stopping subscriber fail from now on.
void YXStoreAndForward::closeCompletion(Subscriber& subscriber) {
  std::lock_guard<std::mutex> hold(completionMutex_);
  subscriber.completion.reset();
  subscriber.completionClosed = true;
}

void YXStoreAndForward::joinAndForget(const std::shared_ptr<Subscriber>& subscriber) {
  closeCompletion(*subscriber);
  yxThrdJoin(subscriber->thread);
  subscriber->thread = nullptr;
  std::lock_guard<std::mutex> hold(mutex_);
  subscribers_.erase(subscriber->data.name);
}

void YXStoreAndForward::Unsubscribe(const char* name) {
  if (!name || !*name)
    fail(kUnsubscribeName, YX_KIND_ARGUMENT, YX_SF_NAME_MISSING,
         "Not able to unsubscribe to the Store & Forward instance. Missing subscriber name");
  joinAndForget(takeForStop(name));
}

void YXStoreAndForward::KeepStartingPoint(const char* name, int64_t last) {
  std::lock_guard<std::mutex> hold(pendingMutex_);
  if (pendingStarts_.size() < kPendingStartingPoints) pendingStarts_.emplace_back(name, last);
}

YXStoreAndForward::StartingPoints YXStoreAndForward::PendingStartingPoints(const char* name) {
  std::lock_guard<std::mutex> hold(pendingMutex_);
  StartingPoints taken;
  for (size_t i = 0; i < pendingStarts_.size(); i++)
    if (i < kStartingPointsPerSetUp || pendingStarts_[i].first == name) taken.push_back(pendingStarts_[i]);
  return taken;
}

// Only the holder of setUpTurn writes them, others are only appended
// meanwhile (or all cleared): each written one is removed once.
void YXStoreAndForward::StartingPointsWritten(const StartingPoints& written) {
  std::lock_guard<std::mutex> hold(pendingMutex_);
  for (const auto& start : written) {
    auto found = std::find(pendingStarts_.begin(), pendingStarts_.end(), start);
    if (found != pendingStarts_.end()) pendingStarts_.erase(found);
  }
}

std::unique_ptr<ZVDatabasePooled> YXStoreAndForward::takeIdle(bool metadata) {
  std::lock_guard<std::mutex> hold(idleMutex_);
  auto& idle = metadata ? idleMetadata_ : idleSource_;
  if (idle.empty()) return nullptr;
  std::unique_ptr<ZVDatabasePooled> session = std::move(idle.back());
  idle.pop_back();
  return session;
}

std::unique_ptr<ZVDatabasePooled> YXStoreAndForward::TakeReaderSession(bool metadata,
                                                                       const std::function<bool()>& stopped) {
  std::unique_lock<std::timed_mutex> turn(logonTurn_, std::defer_lock);
  while (!turn.owns_lock()) {
    if (std::unique_ptr<ZVDatabasePooled> session = takeIdle(metadata)) return session;
    if (stopped && stopped()) return nullptr;
    turn.try_lock_for(std::chrono::milliseconds(kPollStepMs));
  }
  // Given back while this reader waited for its turn.
  if (std::unique_ptr<ZVDatabasePooled> session = takeIdle(metadata)) return session;
  std::unique_ptr<ZVDatabasePooled> session = logOn(metadata ? &completionConfig_ : &sourceConfig_);
  turn.unlock();
  if (metadata) {
    ConnectionUse use(session.get());
    createMetadataTables(session.get());
  }
  return session;
}

void YXStoreAndForward::KeepReaderSession(bool metadata, std::unique_ptr<ZVDatabasePooled> session) {
  std::unique_ptr<ZVDatabasePooled> surplus;  // logged off outside the mutex
  std::lock_guard<std::mutex> hold(idleMutex_);
  auto& idle = metadata ? idleMetadata_ : idleSource_;
  if (idle.size() < kIdleReaderSessions)
    idle.push_back(std::move(session));
  else
    surplus = std::move(session);
}

void YXStoreAndForward::StopReading(const char* name) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto found = subscribers_.find(name != nullptr ? name : "");
  if (found != subscribers_.end()) found->second->data.state = 2;
}

void YXStoreAndForward::UnsubscribeAll() {
  std::vector<std::shared_ptr<Subscriber>> stopping;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    for (auto& entry : subscribers_) {
      if (entry.second->stopping) continue;
      markStopping(*entry.second);
      stopping.push_back(entry.second);
    }
  }
  for (auto& subscriber : stopping) joinAndForget(subscriber);
}

void YXStoreAndForward::UpdateCompletedPosition(const char* name, int64_t position) {
  const char* notListed = "Subscriber is not found in the completion control list";
  std::shared_ptr<Subscriber> subscriber;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!completion_)
      fail(kUpdateName, YX_KIND_OPERATION, kClientError4002, "Missing record list for completion control");
    auto found = subscribers_.find(name ? name : "");
    if (found == subscribers_.end()) fail(kUpdateName, YX_KIND_OPERATION, RL_KEY_PRESENT, notListed);
    subscriber = found->second;
  }
  std::lock_guard<std::mutex> hold(completionMutex_);
  if (subscriber->completionClosed) fail(kUpdateName, YX_KIND_OPERATION, RL_KEY_PRESENT, notListed);
  ConnectionUse use(completion_.get());
  try {
    if (!subscriber->completion) {
      // The reader wrote the row at its set-up, before the first delivery.
      std::unique_ptr<ZVRecord> record(new ZVRecord(completion_->FindActive(kCompletedTable)));
      setKey(record.get(), databaseName_, tableName_, subscriber->data.name);
      if (!record->Find(RL_FIND_EQ)) fail(kUpdateName, YX_KIND_OPERATION, RL_KEY_PRESENT, notListed);
      subscriber->completion = std::move(record);
    }
    ZVRecord* record = subscriber->completion.get();
    record->Lock(4);
    try {
      record->Read();
      if (position > record->GetFieldAsBigint("position")) {
        record->SetFieldAsBigint("position", position);
        record->Write();
      }
    } catch (...) {
      record->Unlock();
      throw;
    }
    record->Unlock();
  } catch (const ZVException& e) {
    fail(kUpdateName, YX_KIND_OPERATION, e.GetErrorCode(), e.GetErrorMsg());
  }
}

void YXStoreAndForward::Clean() {
  {
    std::lock_guard<std::mutex> hold(pendingMutex_);
    pendingStarts_.clear();
  }
  {
    // The source table may go next: the engine's session does not keep it.
    std::lock_guard<std::mutex> hold(sourceMutex_);
    source_.reset();
  }
  try {
    ZVDatabaseConfig config(server_.c_str(), user_.c_str(), password_.c_str(), kMetadataDatabase);
    std::unique_ptr<ZVDatabasePooled> connection = logOn(&config);
    ConnectionUse use(connection.get());
    inTransaction(connection.get(), [&] {
      for (const char* tableName : {kPositionTable, kCompletedTable}) {
        ZVRecord* record = connection->GetRecord(tableName, true);
        record->Clear();
        record->SetFieldAsString("databaseName", databaseName_.c_str());
        record->SetFieldAsString("tableName", tableName_.c_str());
        try {
          record->SetBatch(4, 128, 0);
        } catch (const ZVException& e) {
          if (e.GetErrorCode() != RL_NOT_FOUND) throw;
        }
        record->EndBatch();
      }
    });
  } catch (const ZVException& e) {
    fail(kCleanName, YX_KIND_OPERATION, e.GetErrorCode(), e.GetErrorMsg());
  } catch (const YXException& e) {
    fail(kCleanName, YX_KIND_OPERATION, e.GetErrorCode(), e.GetErrorMsg());
  }
}

int YXStoreAndForward::GetDeliveryMode(const char* text) {
  if (text && strcmp(text, "NewMessages") == 0) return YX_SF_MODE_NEW_MESSAGES;
  if (text && strcmp(text, "StoredMessages") == 0) return YX_SF_MODE_STORED_MESSAGES;
  if (text && strcmp(text, "default") == 0) return YX_SF_MODE_DEFAULT;
  fail("GetDeliveryMode", YX_KIND_ARGUMENT, YX_SF_BAD_DELIVERY_MODE, "Invalid new subscriber delivery mode");
}

const char* YXStoreAndForward::GetDeliveryModeString(int mode) {
  switch (mode) {
    case YX_SF_MODE_NEW_MESSAGES:
      return "NewMessages";
    case YX_SF_MODE_STORED_MESSAGES:
      return "StoredMessages";
    case YX_SF_MODE_DEFAULT:
      return "default";
    default:
      fail("GetDeliveryModeString", YX_KIND_ARGUMENT, YX_SF_BAD_DELIVERY_MODE, "Invalid new subscriber delivery mode");
  }
}
