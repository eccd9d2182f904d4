// The table browser's calls on sessions, databases and tables as a whole:
// logons, the catalogue, opening with conflicts, transactions, and the walk
// up the handles that makes a failure readable on every handle above it.
#include "browser_engine.h"

#include <algorithm>
#include <cstring>

using namespace ravlink_detail;
using namespace ravlink_detail::browser;

namespace ravlink_detail {
namespace browser {

namespace {

// One claim per open table handle. The key joins the connection's file path and the lower-cased
// table name, so "Orders" and "ORDERS" in the same file collide. A logon of 0 means the handle had
// no logon.
struct OpenEntry {
  std::string key;  // file + '\n' + table name in lower case
  uint64_t logon = 0;
  bool exclusive = false;
};

// Databases with their sessions, open tables and the records the browser
// allocated on each table (freed with the table).
struct Registry {
  // Guards all three maps. parentOf takes it too, so no code here calls parentOf while already
  // holding it.
  std::mutex mutex;
  // By the session's handle: a session may be freed before its databases,
  // and its handle then finds nothing where a pointer would dangle.
  std::map<ZVDatabase*, RLHANDLE> sessions;
  // Keyed by table handle, so a handle holds at most one claim, and a later registerOpen on it
  // replaces the earlier one.
  std::map<ZVTable*, OpenEntry> opens;
  // By handle: a record freed by another free than the browser's is then
  // not freed again with its table.
  std::map<ZVTable*, std::set<RLHANDLE>> records;
};

// Built on first use and never deleted, so the registry outlives any static destruction order.
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

// Each char goes through unsigned char first, because std::tolower on a negative char value is
// undefined.
std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return text;
}

// Fails with RL_NOT_OPEN for a null or unconnected database before any lock is taken. Path
// "/d/shop.db" and name "Orders" give "/d/shop.db\norders".
std::string openKey(ZVDatabase* d, const std::string& name) {
  Connection* conn = d ? Access::connection(d) : nullptr;
  if (!conn) fail(RL_NOT_OPEN, "The database is not connected");
  return conn->path + "\n" + lowered(name);
}

// Gives 0 for a null handle or a handle without a logon, so all such handles count as one logon in
// the conflict checks.
uint64_t logonIdOf(ZVBase* b) {
  Logon* l = b ? Access::logon(b) : nullptr;
  return l ? l->id : 0;
}

}  // namespace

// Records, fields, indexes and segments climb to their table, and a table climbs to its database.
// A database climbs to its session through the registry. A session, or any other kind, ends the
// walk with null.
ZVBase* parentOf(ZVBase* b) {
  if (auto* r = dynamic_cast<ZVRecord*>(b)) return Access::table(r);
  if (auto* f = dynamic_cast<ZVField*>(b)) return Access::table(f);
  if (auto* ix = dynamic_cast<ZVIndex*>(b)) return Access::table(ix);
  if (auto* s = dynamic_cast<ZVSegment*>(b)) return Access::table(s);
  if (auto* t = dynamic_cast<ZVTable*>(b)) return Access::database(t);
  // The lookup goes by stored handle, so a session freed before this database yields null instead
  // of a dangling pointer.
  if (auto* d = dynamic_cast<ZVDatabase*>(b)) {
    std::lock_guard<std::mutex> lock(registry().mutex);
    auto it = registry().sessions.find(d);
    if (it == registry().sessions.end()) return nullptr;
    // The caller holds the database's session, so a session found here is
    // not freed meanwhile; one of another logon is not this database's.
    auto* session = dynamic_cast<ZVSession*>(engine().handles.find(it->second));
    return session && Access::logon(session) == Access::logon(d) ? session : nullptr;
  }
  return nullptr;
}

// RL_OK notes nothing. Otherwise, a failure on a record is noted on the record, its table, its
// database and its session, in that order.
int noteUp(ZVBase* b, int code) {
  if (code == RL_OK) return code;
  for (ZVBase* up = b; up; up = parentOf(up)) Access::noteError(up, code);
  return code;
}

int upOnCode(RLHANDLE h, int code) {
  auto b = handleAs<ZVBase>(h);
  return noteUp(b, code);
}

// The code codeOf derives from fn is noted upwards and then returned unchanged, so the caller's
// result and every noted error agree.
int run(ZVBase* b, const std::function<void()>& fn, const char* call) { return noteUp(b, codeOf(b, fn, call)); }

// made stays null when fn throws before assigning. The failure code then lives only on b and the
// handles above it, where GetError reads it.
RLHANDLE make(ZVBase* b, const std::function<RLHANDLE()>& fn, const char* call) {
  RLHANDLE made = nullptr;
  run(
      b, [&] { made = fn(); }, call);
  return made;
}

// Returns b itself when b is a session. Returns null when the walk breaks first, for example at a
// database whose session was freed.
ZVSession* sessionOf(ZVBase* b) {
  while (b && !dynamic_cast<ZVSession*>(b)) b = parentOf(b);
  return static_cast<ZVSession*>(b);
}

void rememberDatabase(ZVDatabase* database, ZVSession* session) {
  std::lock_guard<std::mutex> lock(registry().mutex);
  // Stores the handle, not the pointer, so parentOf can tell a freed session apart.
  registry().sessions[database] = session->GetHandle();
}

void forgetDatabase(ZVDatabase* database) {
  std::lock_guard<std::mutex> lock(registry().mutex);
  registry().sessions.erase(database);
}

// The key is built before locking because openKey may fail. Opens by the same logon never
// conflict. Opens by different logons conflict when either side is exclusive: if logon 1 holds
// "orders" shared and logon 2 asks for it exclusively, logon 2 gets RL_BR_CONFLICT.
void registerOpen(ZVTable* t, const std::string& name, bool exclusive) {
  OpenEntry entry{openKey(Access::database(t), name), logonIdOf(t), exclusive};
  std::lock_guard<std::mutex> lock(registry().mutex);
  for (const auto& [table, other] : registry().opens) {
    // Skipping t's own entry lets a handle reopen without clashing with its earlier claim.
    if (table == t || other.key != entry.key || other.logon == entry.logon) continue;
    if (exclusive || other.exclusive) fail(RL_BR_CONFLICT, "Table [" + name + "] is open exclusively elsewhere");
  }
  registry().opens[t] = entry;
}

void unregisterOpen(ZVTable* t) {
  std::lock_guard<std::mutex> lock(registry().mutex);
  registry().opens.erase(t);
}

void unregisterDatabase(ZVDatabase* d) {
  std::lock_guard<std::mutex> lock(registry().mutex);
  auto& opens = registry().opens;
  // erase returns the next iterator, which keeps the loop valid while matching entries are
  // removed.
  for (auto it = opens.begin(); it != opens.end();) it = Access::database(it->first) == d ? opens.erase(it) : ++it;
}

void unregisterLogon(uint64_t logonId) {
  std::lock_guard<std::mutex> lock(registry().mutex);
  auto& opens = registry().opens;
  for (auto it = opens.begin(); it != opens.end();) it = it->second.logon == logonId ? opens.erase(it) : ++it;
}

// A table another logon holds open exclusively is not deleted under it.
static void requireNotHeldElsewhere(ZVDatabase* d, const std::string& name) {
  // Any entry of another logon for this key refuses, shared or exclusive alike. The caller's own
  // opens never block it.
  std::string key = openKey(d, name);
  uint64_t self = logonIdOf(d);
  std::lock_guard<std::mutex> lock(registry().mutex);
  for (const auto& [table, entry] : registry().opens)
    if (entry.key == key && entry.logon != self)
      fail(RL_BR_CONFLICT, "Table [" + name + "] is open by another session");
}

void rememberRecord(ZVTable* t, ZVRecord* r) {
  std::lock_guard<std::mutex> lock(registry().mutex);
  registry().records[t].insert(r->GetHandle());
}

void forgetRecord(ZVRecord* r) {
  std::lock_guard<std::mutex> lock(registry().mutex);
  // The record's table is not looked up, so the handle is erased from every table's set. Sets left
  // empty stay in the map.
  for (auto& [table, set] : registry().records) set.erase(r->GetHandle());
}

// The records the browser allocated on t, taken out of the registry.
static std::set<RLHANDLE> takeRecords(ZVTable* t) {
  std::lock_guard<std::mutex> lock(registry().mutex);
  auto it = registry().records.find(t);
  if (it == registry().records.end()) return {};
  std::set<RLHANDLE> taken = std::move(it->second);
  registry().records.erase(it);
  return taken;
}

// The taken records are discarded, not freed: they leave the registry but stay allocated.
void forgetTable(ZVTable* t) {
  unregisterOpen(t);
  forgetProps(t);
  forgetAlter(t);
  takeRecords(t);
}

// Opens its own transaction only when a logon exists and is not already in one. Without a logon,
// fn runs with no transaction at all. Any exception aborts the transaction it began and is
// rethrown. Commit happens only after fn returns normally.
void inOneTransaction(ZVTable* t, const std::function<void()>& fn) {
  Logon* logon = Access::logon(t);
  bool own = logon && !logon->inTransaction();
  if (own) t->Begin();
  try {
    fn();
  } catch (...) {
    if (own) t->Abort();
    throw;
  }
  if (own) t->Commit();
}

}  // namespace browser
}  // namespace ravlink_detail

namespace {

Held<ZVBase> anyHandle(RLHANDLE h) { return handleAs<ZVBase>(h); }

// RL_NOT_FOUND marks the end of the list and is returned without being noted, so reaching the end
// leaves no error on the session.
int databaseWalk(RLHANDLE session, bool first, char* name, int32_t nameSize, char* path, int32_t pathSize) {
  int rc = first ? rlFirstDatabase(session, name, nameSize, path, pathSize)
                 : rlNextDatabase(session, name, nameSize, path, pathSize);
  return rc == RL_NOT_FOUND ? rc : upOnCode(session, rc);
}

int tableWalk(RLHANDLE database, bool first, char* name, int32_t nameSize, char* path, int32_t pathSize) {
  int rc = first ? rlFirstTable(database, name, nameSize, path, pathSize)
                 : rlNextTable(database, name, nameSize, path, pathSize);
  return rc == RL_NOT_FOUND ? rc : upOnCode(database, rc);
}

}  // namespace

extern "C" {

RLHANDLE zvdbAllocSession(int32_t type) { return rlAllocSession(type); }

int32_t zvdbLogon(RLHANDLE session, const char* server, const char* user, const char* password) {
  auto s = handleAs<ZVSession>(session);
  return run(s, [&] { s->Logon(server, user, password); });
}

// Copies at most the node buffer's size minus one bytes and always NUL-ends, so a long name is
// cut. A null node stores an empty name. textMutex keeps concurrent readers from seeing a
// half-written name.
int32_t zvdbSetCurrentNodeName(RLHANDLE session, const char* node) {
  auto s = handleAs<ZVSession>(session);
  return run(s, [&] {
    Logon* l = Access::logon(s);
    std::lock_guard<std::mutex> lock(l->stats.textMutex);
    std::string text = node ? node : "";
    size_t n = std::min(text.size(), sizeof l->stats.node - 1);
    std::memcpy(l->stats.node, text.data(), n);
    l->stats.node[n] = '\0';
  });
}

// The open-table claims of this logon are dropped before Logout runs, even if Logout then fails.
int32_t zvdbLogout(RLHANDLE session) {
  auto s = handleAs<ZVSession>(session);
  if (s) unregisterLogon(logonIdOf(s));
  return run(s, [&] { s->Logout(); });
}

void zvdbFreeSession(RLHANDLE session) {
  auto s = handleAs<ZVSession>(session);
  if (!s) return;
  unregisterLogon(logonIdOf(s));
  s.destroy();
}

int32_t zvdbFirstDatabase(RLHANDLE session, char* name, int32_t nameSize, char* path, int32_t pathSize) {
  return databaseWalk(session, true, name, nameSize, path, pathSize);
}

int32_t zvdbNextDatabase(RLHANDLE session, char* name, int32_t nameSize, char* path, int32_t pathSize) {
  return databaseWalk(session, false, name, nameSize, path, pathSize);
}

// Registering the database with its session is what lets parentOf and sessionOf climb from it.
RLHANDLE zvdbAllocDatabase(RLHANDLE session) {
  auto s = handleAs<ZVSession>(session);
  return make(s, [&] {
    auto* d = new ZVDatabase(s);
    rememberDatabase(d, s);
    return d->GetHandle();
  });
}

// Claims made under the previous connection's path are dropped first, even when the new Connect
// fails.
int32_t zvdbConnect(RLHANDLE database, const char* name) {
  auto d = handleAs<ZVDatabase>(database);
  return run(d, [&] {
    unregisterDatabase(d);
    d->Connect(name);
  });
}

int32_t zvdbDisconnect(RLHANDLE database) {
  auto d = handleAs<ZVDatabase>(database);
  if (d) unregisterDatabase(d);
  return run(d, [&] { d->Disconnect(); });
}

int32_t zvdbFirstTable(RLHANDLE database, char* name, int32_t nameSize, char* path, int32_t pathSize) {
  return tableWalk(database, true, name, nameSize, path, pathSize);
}

int32_t zvdbNextTable(RLHANDLE database, char* name, int32_t nameSize, char* path, int32_t pathSize) {
  return tableWalk(database, false, name, nameSize, path, pathSize);
}

// Opens and the session link are removed before destroy, so no registry entry outlives the handle.
void zvdbFreeDatabase(RLHANDLE database) {
  auto d = handleAs<ZVDatabase>(database);
  if (!d) return;
  unregisterDatabase(d);
  forgetDatabase(d);
  d.destroy();
}

RLHANDLE zvdbAllocTable(RLHANDLE database) {
  auto d = handleAs<ZVDatabase>(database);
  return make(d, [&] {
    auto* t = new ZVTable(d);
    forgetTable(t);  // nothing of an earlier table at the same address
    return t->GetHandle();
  });
}

// A table that a running alter or rebuild still needs is left for that change to free. Otherwise
// the browser's records are freed before the table itself.
void zvdbFreeTable(RLHANDLE table) {
  if (freeAfterChange(table)) return;
  auto t = handleAs<ZVTable>(table);
  if (!t) return;
  for (RLHANDLE r : takeRecords(t)) rlFreeRecord(r);
  forgetTable(t);
  t.destroy();
}

// The old claim and pending properties are cleared first, so a reopen starts fresh. The claim is
// registered before Open, so a conflict refuses without touching the table. If Open then fails,
// the claim is withdrawn.
int32_t zvdbOpenTable(RLHANDLE table, const char* name, int32_t mode) {
  auto t = handleAs<ZVTable>(table);
  bool exclusive = (mode & RL_BR_OPEN_EXCLUSIVE) != 0;
  return run(t, [&] {
    unregisterOpen(t);
    forgetProps(t);
    registerOpen(t, name ? name : "", exclusive);
    try {
      t->Open(name, exclusive ? 1 : 0);
    } catch (...) {
      unregisterOpen(t);
      throw;
    }
  });
}

// The claim is dropped whether or not Close succeeds.
int32_t zvdbCloseTable(RLHANDLE table) {
  auto t = handleAs<ZVTable>(table);
  if (t) unregisterOpen(t);
  return run(t, [&] { t->Close(); });
}

// Accepts any kind of handle. The failure is noted from that handle upwards.
int32_t zvdbBegin(RLHANDLE handle) {
  auto b = anyHandle(handle);
  return run(b, [&] { b->Begin(); });
}

int32_t zvdbCommit(RLHANDLE handle) {
  auto b = anyHandle(handle);
  return run(b, [&] { b->Commit(); });
}

int32_t zvdbAbort(RLHANDLE handle) {
  auto b = anyHandle(handle);
  return run(b, [&] { b->Abort(); });
}

int32_t zvdbSetDefTimeType(RLHANDLE session, int32_t timeType) {
  auto s = handleAs<ZVSession>(session);
  return run(s, [&] { s->SetDefTimeType(timeType); });
}

int32_t zvdbAddDatabase(RLHANDLE session, const char* name, const char* path) {
  auto s = handleAs<ZVSession>(session);
  return run(s, [&] { s->AddDatabase(name, path ? path : ""); });
}

int32_t zvdbCreateDatabase(RLHANDLE session, const char* name, const char* path) {
  auto s = handleAs<ZVSession>(session);
  return run(s, [&] { s->CreateDatabase(name, path ? path : ""); });
}

int32_t zvdbDropDatabase(RLHANDLE session, const char* name) {
  auto s = handleAs<ZVSession>(session);
  return run(s, [&] { s->DropDatabase(name); });
}

int32_t zvdbDeleteDatabase(RLHANDLE session, const char* name) {
  auto s = handleAs<ZVSession>(session);
  return run(s, [&] { s->DeleteDatabase(name); });
}

int32_t zvdbAddTableXtd(RLHANDLE database, const char* name, const char* fileName, const char* path) {
  auto d = handleAs<ZVDatabase>(database);
  return run(d, [&] { d->AddTable(name, path ? path : ""); });
}

int32_t zvdbDropTable(RLHANDLE database, const char* name) {
  auto d = handleAs<ZVDatabase>(database);
  return run(d, [&] { d->DropTable(name); });
}

// The conflict check runs before DeleteTable. The stored properties are dropped only after
// DeleteTable returns, in a separate write on the database's connection. A throw from any step
// skips the steps after it.
int32_t zvdbDeleteTable(RLHANDLE database, const char* name, const char* password) {
  auto d = handleAs<ZVDatabase>(database);
  return run(d, [&] {
    requireNotHeldElsewhere(d, name ? name : "");
    d->DeleteTable(name, password ? password : "");
    Connection& conn = *Access::connection(d);
    WriteScope write(conn, false);
    dropStoredProps(conn, name);
    write.done();
  });
}

// An unknown handle answers RL_BAD_HANDLE directly. That code is not noted on any handle.
int32_t zvdbGetError(RLHANDLE handle) {
  auto b = anyHandle(handle);
  return b ? b->GetError() : RL_BAD_HANDLE;
}

// Null when the walk from the handle reaches no session.
RLHANDLE zvdbGetSessionHandle(RLHANDLE handle) {
  auto b = anyHandle(handle);
  ZVSession* s = sessionOf(b);
  return s ? s->GetHandle() : nullptr;
}

// Always '/', whatever handle is passed.
char _zvdbGetPathSeparator(RLHANDLE) { return '/'; }

}  // extern "C"
