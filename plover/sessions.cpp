// The pools of SQL connections keyed by session token, and the reaper that
// closes idle connections, ends sessions whose logon an administrator ended,
// and removes pools left empty.
//
// Each session's connections live in a YXPool. A call finds its pool and
// pins it under the table's mutex, then works on the pool under the pool's
// own mutex only; the reaper removes a pool only when it holds no
// connection and no call has it pinned, so a pool found is never deleted
// under a call. Log-on runs outside every mutex.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <map>
#include <mutex>

#include "VOKTBasic.h"
#include "appkit.h"
#include "vokt_descriptors.h"
#include "yxenv.h"
#include "plover.h"

namespace plover {

namespace {

constexpr int kExhausted = 8004;
constexpr int kAcquireSeconds = 10;  // a connect waits up to 10 s for a busy pool
constexpr int64_t kKilledLogonGraceMs = 2000;
constexpr const char* kNodeStatement = "call yx_set_nodename('Web Server - plover')";

// What a session's connections log on with; its pool owns it.
struct SessionConfig : YXConfig {
  SessionConfig(std::string connect, std::string name, std::string secret)
      : connectString(std::move(connect)), user(std::move(name)), password(std::move(secret)) {}
  bool Compare(YXConfig* other) override { return other == this; }
  const std::string connectString, user, password;
  // The pool's blocked flag: set once the session has ended. Read without a
  // mutex by the statements of its connections, which a disconnect interrupts.
  const std::atomic<uint8_t>* ended = nullptr;
};

// A log-on the SQL client refused, with its code (0 when no connection or
// command could be made at all) and its message, which says what the code
// means to the client (a wrong password, no such database or server).
struct LogOnFailed {
  int code;
  std::string message;
};

// The interrupt check of a session's connections: a running statement of an
// ended session, or of a call whose client has gone, stops.
int sessionEnded(void* config) {
  return static_cast<SessionConfig*>(config)->ended->load() != 0 || VOKTClientGone() != 0 ? 1 : 0;
}

}  // namespace

class SessionPool {
 public:
  SessionPool(std::string connectString, std::string user, std::string password, int maxSize, int idleTimeout)
      : foldedUser(appkit::foldedUserName(user)),
        pool_(new SessionConfig(std::move(connectString), std::move(user), std::move(password)), maxSize, idleTimeout) {
    config()->ended = &pool_.blocked;
  }

  // No call uses a connection of the pool (the table's mutex held, for pins).
  bool idle() {
    if (pins != 0) return false;
    YXMutexLock hold(pool_.mutex);
    return pool_.usedCount == 0;
  }

  // Ended by a disconnect or to make room: it no longer counts as held.
  bool ended() const { return pool_.blocked.load() != 0; }

  // An idle connection, or null (none idle, or the session has ended).
  PooledConnection* takeIdle() {
    try {
      return pool_.AcquireNoWait();
    } catch (const YXException&) {
      return nullptr;
    }
  }

  // The session is over: idle connections close now, those in use when
  // their call gives them back, and waiting connects give up at once.
  void end() { pool_.Shut(); }

  // An idle connection's logon was ended by an administrator (the monitor's
  // kill) and no call has given it back for kKilledLogonGraceMs. Its SQLite
  // connection keeps what its open transaction locked until it closes, and
  // its client may never call again. A client at work learns of the kill
  // from its next call instead. Looked at under the pool's mutex, as the
  // idle close does, so no statement runs on what it reads; the client
  // library answers from its flags, without the engine.
  bool holdsKilledLogon(uint64_t now) {
    YXMutexLock hold(pool_.mutex);
    for (int32_t i = 0; i < pool_.availableCount; ++i) {
      PooledConnection* idle = pool_.available[i];
      if (int64_t(now - idle->GetLastUsed()) >= kKilledLogonGraceMs && !sql.zvsqlIsActiveConn(idle->handle))
        return true;
    }
    return false;
  }

  // An idle connection, else a new logged-on one while the pool has room;
  // waits for a busy pool, woken as soon as a connection comes back, room is
  // made or the session ends. Null with code (and, for a refused log-on,
  // *why) set on failure.
  PooledConnection* acquire(int& code, std::string* why = nullptr) {
    try {
      return pool_.Acquire(config(), kAcquireSeconds);
    } catch (const LogOnFailed& refused) {
      code = refused.code;
      if (why != nullptr) *why = refused.message;
    } catch (const YXException&) {
      code = kExhausted;  // still busy at the end of the wait, or the session ended
    }
    return nullptr;
  }

  void release(PooledConnection* connection) { pool_.Release(connection); }

  // Closes connections idle for the time-out; true when the pool is then empty.
  bool cleanIdle() {
    try {
      pool_.CleanIdle();
    } catch (const YXException&) {
      // The connections are gone even when one failed to close; the pool's state holds.
    }
    return empty();
  }

  bool empty() {
    YXMutexLock hold(pool_.mutex);
    return pool_.usedCount + pool_.availableCount == 0;
  }

  int pins = 0;  // calls between lookup and take, or giving back; guarded by the table's mutex
  // One user's share of the table: the user, whether found an
  // administrator, and the order of the last use; guarded by the table's mutex.
  const std::string foldedUser;
  bool administrator = false;
  uint64_t useOrder = 0;

 private:
  SessionConfig* config() { return static_cast<SessionConfig*>(pool_.config); }

  YXPool<PooledConnection> pool_;
};

void PooledConnection::Init() {
  auto* session = static_cast<SessionConfig*>(config);
  handle = sql.zvsqlNewConnection();
  if (!handle) throw LogOnFailed{0, "no connection can be made"};
  int code = sql.zvsqlConnect(handle, session->connectString.c_str(), session->user.c_str(), session->password.c_str());
  if (code != 0) throw LogOnFailed{code, sql.zvsqlGetErrorMessage(handle)};  // the pool deletes the connection, which frees the handle
  sql.zvsqlSetInterruptCheck(handle, sessionEnded, session);
  recheck = appkit::UserRecheck("plover", sql.zvsqlGetOwner(handle), session->user, appkit::toolSettings().log);
  ZVSQL_CMD command = sql.zvsqlNewCommand(handle);
  if (!command) {
    sql.zvsqlDisconnect(handle);
    throw LogOnFailed{0, "no command can be made"};
  }
  code = sql.zvsqlExecuteDirect(command, kNodeStatement);
  std::string message = code != 0 ? sql.zvsqlGetErrorMessage(handle) : "";
  sql.zvsqlFreeCommand(command);
  if (code != 0) {
    sql.zvsqlDisconnect(handle);
    throw LogOnFailed{code, message};
  }
}

void PooledConnection::Close() {
  if (handle) sql.zvsqlFreeConnection(handle);
  handle = nullptr;
}

void PooledConnection::OnRelease() {
  if (touch) YXPooledObj::OnRelease();
  touch = true;
}

PooledConnection::~PooledConnection() { Close(); }

int64_t nowMs() { return int64_t(yxTickCount64()); }

namespace {

// Sessions filed under appkit::tokenKey of their token: a lookup compares
// digests, never the token itself.
struct SessionTable {
  using Pools = std::map<std::string, std::unique_ptr<SessionPool>>;
  std::recursive_mutex mutex;
  Pools pools;
  uint64_t uses = 0;
  void touch(SessionPool& pool) { pool.useOrder = ++uses; }
};

constexpr auto kReaperPause = std::chrono::seconds(5);

// Declared in this order: at unload the reaper stops before the table it reaps goes.
std::unique_ptr<SessionTable> table;
std::unique_ptr<appkit::IdleReaper> reaper;
int poolSize = 2;
int idleTimeout = 300;

// Sessions held at once (each holds its log-ons until it idles out); one
// user who is not an administrator holds at most half of them
// (appkit::userShare). A connect with no room is refused as exhausted.
// PLOVER_MAX_POOLS at most, and no more than half of the descriptors the
// connection cap leaves to the rest of the process can hold with every
// session at its pool size: a process out of descriptors fails everywhere
// at once, serving files and the administrator's log-ons included. Taken
// at the first connect, once the host has raised the soft limit.
size_t poolLimit() {
  static const size_t limit = [] {
    long long room = vokt_descriptors_left(vokt_descriptor_soft_limit()) / 2 / (VOKT_DESCRIPTORS_PER_LOGON * std::max(poolSize, 1));
    return static_cast<size_t>(std::clamp<long long>(room, 1, yx::environmentSetting("PLOVER_MAX_POOLS")));
  }();
  return limit;
}

// A new session's log-on, held from before it opens its files until it has
// a place in the table or is refused: log-ons under way hold descriptors
// too, as many at once as the table holds sessions at most.
class LogOnSlot {
 public:
  LogOnSlot() : taken_(inFlight_.fetch_add(1) < poolLimit()) {}
  ~LogOnSlot() { inFlight_.fetch_sub(1); }
  LogOnSlot(const LogOnSlot&) = delete;
  LogOnSlot& operator=(const LogOnSlot&) = delete;
  bool taken() const { return taken_; }

 private:
  static inline std::atomic<size_t> inFlight_{0};
  const bool taken_;
};

// The token's pool pinned; null when unknown.
SessionPool* pinPool(const std::string& token) {
  std::lock_guard<std::recursive_mutex> lock(table->mutex);
  auto found = table->pools.find(appkit::tokenKey(token));
  if (found == table->pools.end()) return nullptr;
  ++found->second->pins;
  table->touch(*found->second);
  return found->second.get();
}

// What makeRoom weighs, the table's mutex held: the sessions not ended.
std::vector<appkit::PoolHolding> holdings(std::vector<SessionTable::Pools::iterator>* where) {
  std::vector<appkit::PoolHolding> held;
  for (auto it = table->pools.begin(); it != table->pools.end(); ++it) {
    SessionPool& pool = *it->second;
    if (pool.ended()) continue;
    held.push_back({pool.foldedUser, pool.administrator, pool.idle(), int64_t(pool.useOrder)});
    where->push_back(it);
  }
  return held;
}

// Enters a new session's pool, whose first connection has logged on, under
// token: false when neither the table nor the user's share has room. A user
// at their share lets their own least recently used idle session go; an
// administrator has no share, and in a full table lets the least recently
// used idle session of a user who is not an administrator go, or else its
// own (appkit::makeRoom). Whether the user is an administrator is asked of
// the engine outside the table's mutex, and only when it matters.
bool enterPool(const std::string& token, std::unique_ptr<SessionPool>& pool, const std::string& user,
               const std::string& password) {
  auto administrator = appkit::Administrator::kUnknown;
  for (;;) {
    {
      std::lock_guard<std::recursive_mutex> lock(table->mutex);
      // Another connect of the same token entered first: its pool serves.
      if (table->pools.count(appkit::tokenKey(token)) != 0) return false;
      std::vector<SessionTable::Pools::iterator> where;
      appkit::RoomDecision room = appkit::makeRoom(holdings(&where), poolLimit(), pool->foldedUser, administrator);
      if (room.kind == appkit::RoomDecision::kRefused) return false;
      if (room.kind == appkit::RoomDecision::kLetGo) {
        where[room.index]->second->end();  // idle and unpinned: nothing uses it
        table->pools.erase(where[room.index]);
      }
      if (room.kind != appkit::RoomDecision::kAskAdministrator) {
        pool->administrator = room.administrator;
        table->touch(*pool);
        ++pool->pins;
        table->pools.emplace(appkit::tokenKey(token), std::move(pool));
        return true;
      }
    }
    // The check logs on as the user: no one waits on the table for it.
    bool found = appkit::engineAdministrator(appkit::toolSettings().localServer, user, password);
    administrator = found ? appkit::Administrator::kYes : appkit::Administrator::kNo;
  }
}

// Unpins; a pool left empty and unpinned (a failed log-on) is removed.
void unpinPool(const std::string& token, SessionPool* pool) {
  std::lock_guard<std::recursive_mutex> lock(table->mutex);
  if (--pool->pins == 0 && pool->empty()) table->pools.erase(appkit::tokenKey(token));
}

// Ends the sessions a killed logon holds (their transactions roll back as
// their connections close), closes idle connections and removes empty pools.
void reapTurn() {
  std::lock_guard<std::recursive_mutex> lock(table->mutex);
  uint64_t now = yxTickCount64();
  for (auto it = table->pools.begin(); it != table->pools.end();) {
    if (!it->second->ended() && it->second->holdsKilledLogon(now)) it->second->end();
    if (it->second->cleanIdle() && it->second->pins == 0)
      it = table->pools.erase(it);
    else
      ++it;
  }
}

}  // namespace

appkit::CallGate& calls() {
  static appkit::CallGate gate;
  return gate;
}

void setPoolSettings(int size, int timeoutSeconds) {
  poolSize = size;
  idleTimeout = timeoutSeconds;
}

// A connection of the session the token names, waiting for a busy pool as
// any of its calls would; null with code 0 when there is no such session.
static PooledConnection* connectionOfSession(const std::string& token, int& code) {
  SessionPool* existing = pinPool(token);
  if (!existing) return nullptr;
  PooledConnection* connection = existing->acquire(code);
  if (connection) connection->owner = existing;
  unpinPool(token, existing);
  return connection;
}

PooledConnection* getOrCreateSessionPool(const std::string& token, const std::string& connectString,
                                         const std::string& user, const std::string& password, int& code,
                                         std::string* why) {
  code = 0;
  if (!table) return nullptr;
  if (PooledConnection* connection = connectionOfSession(token, code); connection || code != 0) return connection;
  // Logged on first: only a user whose credentials hold lets a session of theirs go.
  LogOnSlot slot;
  if (!slot.taken()) {
    code = kExhausted;
    return nullptr;
  }
  auto pool = std::make_unique<SessionPool>(connectString, user, password, poolSize, idleTimeout);
  PooledConnection* connection = pool->acquire(code, why);
  if (!connection) return nullptr;
  SessionPool* entered = pool.get();
  if (!enterPool(token, pool, user, password)) {
    pool->release(connection);
    pool->end();
    if (PooledConnection* served = connectionOfSession(token, code); served || code != 0) return served;
    code = kExhausted;
    return nullptr;
  }
  connection->owner = entered;
  unpinPool(token, entered);
  return connection;
}

bool anySessionOpen() {
  if (!table) return false;
  std::lock_guard<std::recursive_mutex> lock(table->mutex);
  return !table->pools.empty();
}

PooledConnection* findSessionConnection(const char* token, int& code) {
  code = 0;
  if (!token || !table) return nullptr;
  SessionPool* pool = pinPool(token);
  if (!pool) return nullptr;
  PooledConnection* connection = pool->takeIdle();
  if (connection && !connection->recheck.holds()) {
    // Its logon was ended (an administrator's kill), or its user is gone
    // from the catalog or has another password: the session ends, and its
    // token is answered as one that has expired.
    pool->end();
    pool->release(connection);
    connection = nullptr;
  } else if (connection) {
    connection->owner = pool;
  } else {
    code = kExhausted;
  }
  unpinPool(token, pool);
  return connection;
}

void endSession(const char* token) {
  if (!token || !table) return;
  SessionPool* pool = pinPool(token);
  if (!pool) return;
  pool->end();  // the reaper removes it once its calls in flight gave their connections back
  unpinPool(token, pool);
}

void releaseConnection(PooledConnection* connection) {
  if (!connection || !connection->owner) return;
  SessionPool* pool = connection->owner;
  // Pinned while it takes the connection back: a connection it closes (an
  // ended session, an idle time-out of 0) may leave the pool empty, and the
  // reaper must not remove it before the pool is done.
  {
    std::lock_guard<std::recursive_mutex> lock(table->mutex);
    ++pool->pins;
  }
  // Its logon was ended by an administrator (the connection closed itself at
  // its next statement): the session ends with it instead of logging on anew.
  if (!sql.zvsqlIsActiveConn(connection->handle)) pool->end();
  pool->release(connection);
  std::lock_guard<std::recursive_mutex> lock(table->mutex);
  --pool->pins;
}

int startReaper(char* error) {
  try {
    table = std::make_unique<SessionTable>();
    reaper = std::make_unique<appkit::IdleReaper>();
    reaper->start(kReaperPause, reapTurn);
    return 0;
  } catch (const std::system_error& e) {
    snprintf(error, 1024, "Couldn't create thread - %s", e.what());
    reaper.reset();
    table.reset();
    return e.code().value() ? e.code().value() : -1;
  }
}

void stopReaper() {
  reaper.reset();  // stops and joins its thread
  // Connections still in use at unload are left to the process's end.
  table.reset();
}

}  // namespace plover
