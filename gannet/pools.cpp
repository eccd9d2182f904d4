// Connection pools per (server, database, user, password), their reaper,
// and the "database" resource, which logs on per request instead.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>  // std::shared_lock
#include <vector>

#include <strings.h>

#include "ZVDatabasePooled.h"
#include "appkit.h"
#include "vokt_descriptors.h"
#include "yxenv.h"
#include "gannet.h"

namespace gannet {

namespace {

constexpr int kDefaultIdleSeconds = 60;
constexpr auto kReaperPeriod = std::chrono::seconds(5);
constexpr int kAcquireTries = 10;

// Pooled connections of every pool, in use or idle.
std::atomic<long long> pooledConnections{0};

}  // namespace

// A pooled logon of gannet: with the tables it keeps open between requests,
// so that a read or an insert does not open and close its table each time.
// A kept table is told to look at the file again at every use (Recheck),
// as opening it anew would:
// a change made by another request, process or tool is seen all the same.
class PooledConnection : public ZVDatabasePooled {
 public:
  explicit PooledConnection(YXConfig* config) : ZVDatabasePooled(config) { ++pooledConnections; }
  // The kept records and tables go before the base class logs off.
  ~PooledConnection() override {
    forgetAll();
    --pooledConnections;
  }

  void Init() override {
    ZVDatabasePooled::Init();
    const auto* logon = static_cast<const ZVDatabaseConfig*>(config);
    recheck = appkit::UserRecheck("gannet", owner, logon->user ? logon->user : "", hostLogCallback());
    try {
      SetDefDateType(1);
      SetDefTimeType(10);
    } catch (const ZVException&) {
      // the date and time types are a preference only
    }
  }
  void Close() override {
    forgetAll();
    ZVDatabasePooled::Close();
  }

  // Whether the logon's user is still in the catalog as it logged on.
  appkit::UserRecheck recheck;

  // Whether the logon still serves: the administrator may have ended it
  // (the monitor's kill), and its user may no longer be as it logged on.
  bool stillServes() { return zvdbIsActiveSession(GetHandle()) == 1 && recheck.holds(); }

  RLHANDLE keptRecord(const char* name) {
    if (Kept* kept = find(name)) {
      if (kept->table->IsOpen()) {
        kept->table->Recheck();
        kept->lastUse = ++uses_;
        return kept->record->GetHandle();
      }
      forget(name);  // closed under it (the table deleted through this connection)
    }
    return keep(name);
  }

  void forget(const char* name) {
    if (Kept* kept = find(name)) drop(kept);
  }

 private:
  // Members in this order: the record goes before its table.
  struct Kept {
    std::string name;
    std::unique_ptr<ZVTable> table;
    std::unique_ptr<ZVRecord> record;
    uint64_t lastUse = 0;
  };

  Kept* find(const char* name) {
    for (Kept& k : kept_)
      if (k.name == name) return &k;
    return nullptr;
  }

  // Destroyed whole, the record before its table (an erase would move
  // the entries after it, each assignment freeing a table before its record).
  void drop(Kept* kept) {
    std::swap(*kept, kept_.back());
    kept_.pop_back();
  }

  RLHANDLE keep(const char* name) {
    if (kept_.size() >= kKeptTables)
      drop(&*std::min_element(kept_.begin(), kept_.end(),
                              [](const Kept& a, const Kept& b) { return a.lastUse < b.lastUse; }));
    try {
      Kept kept;
      kept.name = name;
      kept.table = std::make_unique<ZVTable>(this);
      kept.table->Open(name, 0);
      kept.record = std::make_unique<ZVRecord>(kept.table.get());
      kept.lastUse = ++uses_;
      kept_.push_back(std::move(kept));
      return kept_.back().record->GetHandle();
    } catch (const ZVException&) {
      return nullptr;
    }
  }

  // With the connection's logon current, as the base class frees its own records.
  void forgetAll() {
    if (kept_.empty()) return;
    ZVOwnerScope scope;
    if (owner >= 0) scope.become(owner);
    kept_.clear();
  }

  std::vector<Kept> kept_;
  uint64_t uses_ = 0;
};

// A pool and the requests between finding it and giving their connection
// back: a pool is removed only when it holds no connection and no request
// holds it. users grows only under the list's mutex (shared or not) and is
// read for removal under it alone, so a request counted there keeps the
// entry; it leaves without the mutex, and no longer touches the entry then.
struct PoolEntry {
  std::unique_ptr<YXPool<PooledConnection>> pool;
  std::atomic<int> users{0};
  InsertQueue inserts;
  // Set once a connection found its logon ended, or its user no longer in
  // the catalog as it logged on: the key proves nothing any more, so no
  // request finds this pool again (a new one logs on, or is refused), and
  // its idle connections go at the reaper's next pass.
  std::atomic<bool> retired{false};
  // When a request last took a connection of the pool (a count, not a time):
  // the pools used longest ago give up their idle connections first.
  std::atomic<uint64_t> lastUse{0};
};

namespace {

// Requests find their pool under the shared lock, so that they do not queue
// behind each other; adding and removing pools takes it alone.
struct PoolList {
  YXSharedMutex mutex;
  std::vector<std::unique_ptr<PoolEntry>> entries;
  int idleSeconds = kDefaultIdleSeconds;
  appkit::IdleReaper reaper;
};

PoolList* pools = nullptr;

bool poolIsEmpty(YXPool<PooledConnection>& pool) { return pool.Size() == 0; }

// Under the list mutex: removes the entry when nothing uses it.
void dropIfUnused(PoolEntry* entry) {
  if (entry->users > 0 || !poolIsEmpty(*entry->pool)) return;
  auto& list = pools->entries;
  list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& e) { return e.get() == entry; }), list.end());
}

bool sameText(const char* a, const char* b, bool ignoreCase) {
  if (!a || !b) return a == b;
  return ignoreCase ? strcasecmp(a, b) == 0 : std::strcmp(a, b) == 0;
}

// What a request asks for: compared with the pools' keys as
// ZVDatabaseConfig::Compare does, without copying the texts.
struct PoolKey {
  const char *server, *user, *password, *database;
  bool matches(const ZVDatabaseConfig& c) const {
    return !c.unnamed && sameText(c.server, server, false) && sameText(c.user, user, true) &&
           sameText(c.password, password, false) && sameText(c.database, database, true);
  }
};

// Under the list's mutex: the entry of key's pool, counted as used, or null.
PoolEntry* useExisting(const PoolKey& key) {
  for (auto& entry : pools->entries)
    if (!entry->retired && key.matches(*static_cast<ZVDatabaseConfig*>(entry->pool->config))) {
      ++entry->users;
      return entry.get();
    }
  return nullptr;
}

PoolEntry* findExisting(const PoolKey& key) {
  std::shared_lock<YXSharedMutex> lookup(pools->mutex);
  return useExisting(key);
}

PoolEntry* findPool(const PoolKey& key) {
  if (PoolEntry* found = findExisting(key)) return found;
  auto config = std::make_unique<ZVDatabaseConfig>(key.server, key.user, key.password, key.database);
  std::lock_guard<YXSharedMutex> lock(pools->mutex);
  if (PoolEntry* found = useExisting(key)) return found;  // added meanwhile
  auto entry = std::make_unique<PoolEntry>();
  entry->pool = std::make_unique<YXPool<PooledConnection>>(config.release(), kPoolSize, pools->idleSeconds);
  entry->users = 1;
  pools->entries.push_back(std::move(entry));
  return pools->entries.back().get();
}

// A request's count on its pool entry ends: the last one of a pool that
// holds no connection (its log-on failed) removes it.
void leave(PoolEntry* entry) {
  if (!poolIsEmpty(*entry->pool)) {
    --entry->users;  // the pool keeps the entry (or the reaper removes it once empty)
    return;
  }
  std::lock_guard<YXSharedMutex> lock(pools->mutex);
  --entry->users;
  dropIfUnused(entry);
}

// One pass: idle connections closed, pools left empty removed.
void cleanPools() {
  std::lock_guard<YXSharedMutex> lock(pools->mutex);
  std::vector<PoolEntry*> all;
  for (auto& entry : pools->entries) all.push_back(entry.get());
  for (PoolEntry* entry : all) {
    try {
      entry->pool->CleanIdle();
    } catch (const YXException&) {
      // a connection that fails to close is gone all the same
    }
    dropIfUnused(entry);
  }
}

// Under the list mutex (the reaper also reads idleTimeout under it): closes
// every idle connection of entry's pool, and removes the entry when nothing
// is left of it.
void closeIdle(PoolEntry* entry) {
  int idleSeconds = entry->pool->idleTimeout;
  entry->pool->idleTimeout = 0;  // every idle connection counts as expired for this pass
  try {
    entry->pool->CleanIdle();
  } catch (const YXException&) {
    // a connection that fails to close is gone all the same
  }
  entry->pool->idleTimeout = idleSeconds;
  dropIfUnused(entry);
}

// Closes every idle pooled connection to database on server, whoever logged
// it on: the engine deletes a database only when no connection has it open,
// and the pool's own idle ones must not stand in the way. Connections a
// request holds are left alone.
void closeIdleConnectionsTo(const char* server, const char* database) {
  std::lock_guard<YXSharedMutex> lock(pools->mutex);
  std::vector<PoolEntry*> matching;
  for (auto& entry : pools->entries) {
    auto* config = static_cast<ZVDatabaseConfig*>(entry->pool->config);
    if (sameText(config->server, server, false) && sameText(config->database, database, true))
      matching.push_back(entry.get());
  }
  for (PoolEntry* entry : matching) closeIdle(entry);
}

// Connections the pools keep at most, all pools together: a quarter of the
// descriptors the connection cap leaves to the rest of the process (the
// workbench's sessions take half), at least 4. Each pool is bounded, but a
// client that touches many databases (one pool each) kept a log-on open for
// every one of them for the idle time-out, until the process had no
// descriptor left for anything. Taken once, after the host has raised the
// soft limit.
long long connectionLimit() {
  static const long long limit =
      std::max(vokt_descriptors_left(vokt_descriptor_soft_limit()) / 4 / VOKT_DESCRIPTORS_PER_LOGON, 4LL);
  return limit;
}

// Past the limit, the idle connections of the pools used longest ago are
// closed until the pools are within it again (or nothing idle is left).
void keepWithinLimit() {
  if (pooledConnections.load() <= connectionLimit()) return;
  std::lock_guard<YXSharedMutex> lock(pools->mutex);
  std::vector<PoolEntry*> oldestFirst;
  for (auto& entry : pools->entries) oldestFirst.push_back(entry.get());
  std::sort(oldestFirst.begin(), oldestFirst.end(),
            [](const PoolEntry* a, const PoolEntry* b) { return a->lastUse < b->lastUse; });
  for (PoolEntry* entry : oldestFirst) {
    if (pooledConnections.load() <= connectionLimit()) return;
    closeIdle(entry);
  }
}

std::atomic<uint64_t> poolUses{0};

// ---- log-on accounting ----

// The logon of a caller, as every application's is checked and counted.
appkit::LogonRequest logonOf(const Caller& caller) {
  appkit::LogonRequest logon;
  logon.application = "gannet";
  logon.user = caller.user ? caller.user : "";
  logon.password = caller.password ? caller.password : "";
  logon.server = caller.server ? caller.server : "";
  logon.address = caller.address ? caller.address : "";
  logon.log = hostLogCallback();
  logon.otherFailuresAreFaults = true;
  return logon;
}

int idleSecondsFromEnvironment() { return int(yx::environmentSetting("GANNET_IDLE_TIMEOUT")); }

}  // namespace

bool startPools(char* error, size_t errorSize) {
  try {
    auto list = std::make_unique<PoolList>();
    list->idleSeconds = idleSecondsFromEnvironment();
    pools = list.release();
    pools->reaper.start(kReaperPeriod, cleanPools);
    return true;
  } catch (const std::exception& e) {
    std::snprintf(error, errorSize, "gannet cannot start its connection pools: %s", e.what());
    delete pools;
    pools = nullptr;
    return false;
  }
}

void stopPools() {
  if (!pools) return;
  pools->reaper.stop();
  delete pools;  // each pool waits up to 10 s for connections in use, then closes its idle ones
  pools = nullptr;
}

ConnectionLease::ConnectionLease(const Caller& caller, const char* database) {
  if (!pools) {
    code_ = YX_ERR_POOL_BLOCKED;
    return;
  }
  logOn(caller, database);
  // A pooled logon that no longer serves leaves its pool to the reaper, and
  // the request logs on afresh as the first one of its key does: refused
  // only when its credentials now are, and with the rights its user has now.
  if (!outdated_) return;
  leaveEntry();
  code_ = 0;
  outdated_ = false;
  logOn(caller, database);
}

void ConnectionLease::logOn(const Caller& caller, const char* database) {
  try {
    entry_ = findPool(PoolKey{caller.server, caller.user, caller.password, database});
  } catch (const std::bad_alloc&) {
    code_ = YX_ERR_ALLOC;
    return;
  }
  // A key whose pool holds connections proved its password before: no logon is checked.
  if (!poolIsEmpty(*entry_->pool)) {
    take(entry_);
    return;
  }
  appkit::LogonResult result = appkit::checkLogon(logonOf(caller), [&](std::string* why) {
    take(entry_, why);
    return code_;
  });
  if (result.verdict == appkit::LogonVerdict::kTooManyAttempts) code_ = appkit::kTooManyAttempts;
}

ConnectionLease::ConnectionLease(PoolEntry* held) : ownsEntry_(false) {
  entry_ = held;
  try {
    take(held);
  } catch (const std::bad_alloc&) {
    code_ = YX_ERR_ALLOC;
  }
}

void ConnectionLease::take(PoolEntry* entry, std::string* why) {
  try {
    connection_ = entry->pool->Acquire(entry->pool->config, kAcquireTries);
    connection_->SetUserTag(entry);
    entry->lastUse = ++poolUses;
    if (!connection_->stillServes()) {
      entry->retired = true;
      {
        std::lock_guard<YXSharedMutex> lock(pools->mutex);  // the reaper reads idleTimeout under it
        entry->pool->idleTimeout = 0;  // every idle connection of the key expires at the next pass
      }
      entry->pool->Release(connection_);
      connection_ = nullptr;
      code_ = RL_NOT_OPEN;
      outdated_ = true;
      if (why) *why = "the pooled logon was ended, or its user is no longer as it logged on";
    }
  } catch (const YXException& e) {
    code_ = e.GetErrorCode();
    if (why) {
      const auto* config = static_cast<const ZVDatabaseConfig*>(entry->pool->config);
      *why = "database [" + std::string(config->database ? config->database : "") + "] of server [" +
             std::string(config->server ? config->server : "") + "] cannot be used - " + e.GetErrorMsg();
    }
  }
}

ConnectionLease::~ConnectionLease() { leaveEntry(); }

void ConnectionLease::leaveEntry() {
  if (!entry_) return;
  if (connection_) entry_->pool->Release(connection_);
  connection_ = nullptr;
  if (ownsEntry_) leave(entry_);
  entry_ = nullptr;
  keepWithinLimit();
}

RLHANDLE ConnectionLease::database() const { return connection_ ? connection_->GetHandle() : nullptr; }

RLHANDLE ConnectionLease::keptRecord(const char* table) {
  return connection_ ? connection_->keptRecord(table) : nullptr;
}

void ConnectionLease::forgetKept(const char* table) {
  if (connection_) connection_->forget(table);
}

// ---- inserts through the pool's queue ----

namespace {

// A request's count on an existing pool for a scope.
struct PoolUse {
  PoolEntry* entry;
  explicit PoolUse(PoolEntry* found) : entry(found) {}
  ~PoolUse() {
    if (entry) leave(entry);
  }
  PoolUse(const PoolUse&) = delete;
  PoolUse& operator=(const PoolUse&) = delete;
};

}  // namespace

int proveCredentials(const Caller& caller, const char* database) {
  if (!pools) return 0;
  // A pooled connection proves the key cheaply, and asks whether its user is still there.
  ConnectionLease lease(caller, database);
  return lease.failureCode();
}

int queueInsert(const Caller& caller, const char* database, const char* table, json_object* body, json_object* reply,
                std::chrono::steady_clock::time_point* queuedAt) {
  if (!pools) return 0;
  // Only a pool whose password logged on before: the usual path counts and
  // slows log-ons, and answers a refused one.
  PoolUse use(findExisting(PoolKey{caller.server, caller.user, caller.password, database}));
  if (!use.entry || poolIsEmpty(*use.entry->pool)) return 0;
  QueuedInsert write;
  write.table = table;
  write.body = body;
  write.reply = reply;
  write.queuedAt = *queuedAt = std::chrono::steady_clock::now();
  // A leader whose batch the file refused leaves the batches after it to
  // their own writers, each on its own path: its own answer waits for none
  // of them.
  bool refusedBusy = false;
  use.entry->inserts.writes.submit(write, [&](std::vector<QueuedInsert*>& batch) {
    if (!refusedBusy) refusedBusy = runInsertBatch(use.entry, batch);
  });
  if (write.ran) return write.status;
  removeMembers(reply);  // the batch failed on its leader's thread: the write goes alone
  return 0;
}

// ---- the database resource -----------------------------------------------------------

namespace {

// A session of its own for one request, freed on every path.
struct OwnSession {
  RLHANDLE handle = rlAllocSession(2);
  ~OwnSession() {
    if (handle) rlFreeSession(handle);
  }
};

// rlLogon with the caller's credentials, checked and counted like the pooled
// log-ons: appkit::kTooManyAttempts when the throttle refused it.
int guardedLogon(RLHANDLE session, const Caller& caller) {
  appkit::LogonResult result = appkit::checkLogon(logonOf(caller), [&](std::string* why) {
    int rc = rlLogon(session, caller.server, caller.user, caller.password);
    if (rc != 0) *why = "cannot log on";
    return rc;
  });
  return result.code;
}

// The reply of a logon that did not succeed: 429 when the throttle refused it.
int logonFailure(int rc, const char* what, json_object* reply) {
  if (rc == appkit::kTooManyAttempts) return setError(reply, rc, "too many attempts", 429);
  // Refused credentials answer as on every other resource.
  if (rc == RL_WRONG_PASSWORD || rc == RL_UNKNOWN_USER) return setError(reply, kWrongCredentials, "wrong credentials", 401);
  return setError(reply, rc, what, 500);
}

int logoutStatus(RLHANDLE session, int status, json_object* reply) {
  int rc = rlLogout(session);
  if (rc != 0 && status == 200) return setError(reply, rc, "can't disconnect", 500);
  return status;
}

}  // namespace

int postDatabase(const Caller& caller, const char* name, json_object* reply) {
  OwnSession session;
  if (!session.handle) return setError(reply, kClientNoMemory, "out of memory", 500);
  int rc = guardedLogon(session.handle, caller);
  if (rc == 12) {
    int created = rlCreateSession(session.handle, caller.server, caller.user, caller.password);
    if (created != 0) return setError(reply, created, "can't create session", 500);
    rc = guardedLogon(session.handle, caller);
    if (rc != 0) return logonFailure(rc, "can't create connection", reply);
  } else if (rc != 0) {
    return logonFailure(rc, "can't create session", reply);
  }
  int status = 200;
  if (zvdbIsActiveSession(session.handle)) {
    rc = rlCreateDatabase(session.handle, name, 0);
    if (rc != 0) status = setError(reply, rc, "can't create database", 500);
    status = logoutStatus(session.handle, status, reply);
  }
  return status;
}

int getDatabases(const Caller& caller, json_object* reply) {
  json_object* names = json_object_new_array();
  if (!names) return setError(reply, kOutOfMemory, "out of memory", 500);
  OwnSession session;
  if (!session.handle) {
    json_object_put(names);
    return setError(reply, kClientNoMemory, "out of memory", 500);
  }
  int rc = guardedLogon(session.handle, caller);
  if (rc != 0) {
    json_object_put(names);
    return logonFailure(rc, "can't create connection", reply);
  }
  int status = 200;
  if (zvdbIsActiveSession(session.handle)) {
    char name[255], path[255];
    for (rc = rlFirstDatabase(session.handle, name, sizeof name, path, sizeof path); rc == 0;
         rc = rlNextDatabase(session.handle, name, sizeof name, path, sizeof path))
      json_object_array_add(names, json_object_new_string(name));
    if (rc != RL_NOT_FOUND) status = setError(reply, rc, "can't retrieve the list of databases", 500);
    status = logoutStatus(session.handle, status, reply);
  }
  if (status == 200)
    json_object_object_add(reply, "_databases", names);
  else
    json_object_put(names);
  return status;
}

int deleteDatabase(const Caller& caller, const char* name, json_object* reply) {
  OwnSession session;
  if (!session.handle) return setError(reply, kClientNoMemory, "out of memory", 500);
  int rc = guardedLogon(session.handle, caller);
  if (rc != 0) return logonFailure(rc, "can't create connection", reply);
  int status = 200;
  if (zvdbIsActiveSession(session.handle)) {
    if (pools) closeIdleConnectionsTo(caller.server, name);
    rc = rlDeleteDatabase(session.handle, name);
    if (rc == RL_IN_USE)  // another connection (the workbench's, a JSON-RPC log-in) holds it
      status = setError(reply, rc, "can't delete database: it is in use", 409);
    else if (rc == RL_NOT_FOUND)  // as every other request for a database that is not there
      status = setError(reply, kDatabaseNotFound, "database not found", 404);
    else if (rc != 0)
      status = setError(reply, rc, "can't delete database", 500);
    status = logoutStatus(session.handle, status, reply);
  }
  return status;
}

}  // namespace gannet
