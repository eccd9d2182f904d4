// Servers, users, logons, sessions and databases; client options and owners.
#include "rl_core.h"
#include "rl_users.h"

#include <linux/futex.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "vokt_random.h"

namespace fs = std::filesystem;
using namespace ravlink_detail;

namespace {

// Options and the current owner belong to the calling thread.
thread_local int tlsConnectTimeout = 0;
thread_local bool tlsInternal = false;
thread_local int32_t tlsOwner = -1;

const char* kDefaultUser = "ADMIN";
const char* kDefaultPassword = "TRUVE";
const int kHashIterations = 10000;
const char* kServerCatalog = "rl_server.db";
const char* kDatabaseExtension = ".db";

std::string passwordHash(const std::string& password, const std::string& salt, int iterations) {
  unsigned char out[32];
  if (PKCS5_PBKDF2_HMAC(password.data(), int(password.size()), reinterpret_cast<const unsigned char*>(salt.data()),
                        int(salt.size()), iterations, EVP_sha256(), sizeof out, out) != 1)
    fail(RL_STORAGE_ERROR, "Not able to hash a password");
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

// A new password's salt.
std::string newSalt() {
  unsigned char salt[16];
  if (!vokt_random::fill(salt, sizeof salt)) fail(RL_STORAGE_ERROR, "No random bytes for a password salt");
  return std::string(reinterpret_cast<char*>(salt), sizeof salt);
}

// What a catalog row says of its user's password and rights; the row's own
// bytes, so that any change of the password or of the administrator mark
// changes it (a logon made with other rights than the user has now ends).
std::string credentialOf(const std::string& salt, const std::string& hash, int iterations, bool administrator) {
  return std::to_string(salt.size()) + ":" + salt + hash + ":" + std::to_string(iterations) +
         (administrator ? ":admin" : ":user");
}

std::string catalogFile(const std::string& serverDir) { return (fs::path(serverDir) / kServerCatalog).string(); }

std::string columnBytes(sqlite3_stmt* statement, int column) {
  const void* bytes = sqlite3_column_blob(statement, column);
  return bytes ? std::string(static_cast<const char*>(bytes), size_t(sqlite3_column_bytes(statement, column)))
               : std::string();
}

bool isThisHost(const std::string& host) {
  if (host.empty() || strcasecmp(host.c_str(), "localhost") == 0 || host == "127.0.0.1" || host == "::1" || host == ".")
    return true;
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) == 0 && strcasecmp(host.c_str(), name) == 0) return true;
  return false;
}

// The server named by "NAME" or "NAME@HOST": its directory under the data
// root. Only the explicit creation (`create`) makes the directory; every
// other use finds it or fails with RL_NO_SERVER, leaving the data root as
// it was.
std::string serverDirectory(const char* server, std::string* name, bool create = false) {
  std::string text = server ? server : "";
  size_t at = text.find('@');
  std::string host = at == std::string::npos ? "" : text.substr(at + 1);
  *name = text.substr(0, at);
  if (!isThisHost(host))
    fail(RL_SERVER_UNREACHABLE, "Server [" + text + "] is on another host; this engine serves this machine only");
  checkObjectName(name->c_str(), "server");
  std::error_code ec;
  fs::path dir = fs::path(dataRoot()) / *name;
  if (create && !createPrivateDirectories(dir.string()))
    fail(RL_SERVER_UNREACHABLE,
         "Server [" + text + "] cannot be reached: data directory " + dir.string() + " is not usable");
  if (!create && !fs::is_regular_file(dir / kServerCatalog, ec)) fail(RL_NO_SERVER, "Server [" + text + "] not found");
  return fs::weakly_canonical(dir, ec).string();
}

// A user's row of a catalog: the password's salt, hash and rounds, and the administrator mark.
struct StoredUser {
  std::string salt, hash;
  int iterations = 0;
  bool administrator = false;
  std::string credential() const { return credentialOf(salt, hash, iterations, administrator); }
  bool samePassword(const StoredUser& other) const {
    return salt == other.salt && hash == other.hash && iterations == other.iterations;
  }
  // Derives the key of password (the whole cost of a logon): call it holding no lock.
  bool admits(const std::string& password) const {
    std::string given = passwordHash(password, salt, iterations);
    return given.size() == hash.size() && CRYPTO_memcmp(given.data(), hash.data(), hash.size()) == 0;
  }
};

// Where a new server's catalog is made (a PendingFile's path).
struct NewCatalogAt {
  std::string file;
};

// The server's own catalog: users and databases.
struct ServerCatalog {
  sqlite3* db = nullptr;
  // The catalog of the server in dir: it must exist.
  ServerCatalog(const std::string& dir, int busyMs) { open(catalogFile(dir), busyMs, false); }
  // A new catalog with its tables.
  explicit ServerCatalog(const NewCatalogAt& at) { open(at.file, kBusyTimeoutMs, true); }
  ServerCatalog(const ServerCatalog&) = delete;
  ServerCatalog& operator=(const ServerCatalog&) = delete;
  void open(const std::string& file, int busyMs, bool create) {
    if (create) createPrivateFile(file);  // it holds the users' password hashes
    int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      // The system's reason (a file its user may not read) tells the operator what to mend.
      const int error = db != nullptr ? sqlite3_system_errno(db) : 0;
      const std::string why = error != 0 ? std::strerror(error) : sqlite3_errstr(rc);
      sqlite3_close_v2(db);
      db = nullptr;
      fail(create ? RL_SERVER_UNREACHABLE : RL_NO_SERVER, "Server catalog [" + file + "] cannot be opened - " + why);
    }
    sqlite3_busy_timeout(db, busyMs);
    if (!create) return;
    try {
      exec(
          "CREATE TABLE IF NOT EXISTS main.rl_users(name TEXT PRIMARY KEY COLLATE NOCASE, salt BLOB, hash BLOB,"
          " iterations INTEGER, admin INTEGER);"
          "CREATE TABLE IF NOT EXISTS main.rl_databases(name TEXT PRIMARY KEY COLLATE NOCASE, file TEXT);");
    } catch (...) {
      sqlite3_close_v2(db);
      db = nullptr;
      throw;
    }
  }
  ~ServerCatalog() { sqlite3_close_v2(db); }
  void exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err ? err : "";
      sqlite3_free(err);
      fail(RL_SERVER_UNREACHABLE, "Server catalog cannot be used: " + msg);
    }
  }
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK)
      failSqlite(db, sqlite3_extended_errcode(db), "reading the server catalog");
    return st;
  }
  void ensureAdministrator() {
    bool empty = false;
    {
      Finalizer count{prepare("SELECT count(*) FROM main.rl_users")};
      empty = stepRow(db, count.st, "reading users") && sqlite3_column_int(count.st, 0) == 0;
    }
    if (!empty) return;
    std::string s = newSalt();
    std::string h = passwordHash(kDefaultPassword, s, kHashIterations);
    Finalizer insert{
        prepare("INSERT OR IGNORE INTO main.rl_users(name, salt, hash, iterations, admin) VALUES(?1, ?2, ?3, ?4, 1)")};
    sqlite3_stmt* st = insert.st;
    sqlite3_bind_text(st, 1, kDefaultUser, -1, SQLITE_STATIC);
    sqlite3_bind_blob(st, 2, s.data(), int(s.size()), SQLITE_STATIC);
    sqlite3_bind_blob(st, 3, h.data(), int(h.size()), SQLITE_STATIC);
    sqlite3_bind_int(st, 4, kHashIterations);
    if (sqlite3_step(st) != SQLITE_DONE) failSqlite(db, sqlite3_extended_errcode(db), "creating the administrator");
  }
  StoredUser readUser(const std::string& user) {
    Finalizer read{prepare("SELECT salt, hash, iterations, admin FROM main.rl_users WHERE name = ?1")};
    sqlite3_stmt* st = read.st;
    sqlite3_bind_text(st, 1, user.data(), int(user.size()), SQLITE_STATIC);
    if (!stepRow(db, st, "reading users")) fail(RL_UNKNOWN_USER, "Unknown user [" + user + "]");
    StoredUser stored;
    stored.salt = columnBytes(st, 0);
    stored.hash = columnBytes(st, 1);
    stored.iterations = sqlite3_column_int(st, 2);
    stored.administrator = sqlite3_column_int64(st, 3) != 0;
    return stored;
  }
  int administrators() {
    Finalizer count{prepare("SELECT count(*) FROM main.rl_users WHERE admin <> 0")};
    return stepRow(db, count.st, "reading users") ? sqlite3_column_int(count.st, 0) : 0;
  }
  bool hasUser(const std::string& user) {
    Finalizer read{prepare("SELECT 1 FROM main.rl_users WHERE name = ?1")};
    sqlite3_bind_text(read.st, 1, user.data(), int(user.size()), SQLITE_STATIC);
    return stepRow(db, read.st, "reading users");
  }
  void run(sqlite3_stmt* st, const char* doing) {
    if (sqlite3_step(st) != SQLITE_DONE) failSqlite(db, sqlite3_extended_errcode(db), doing);
  }
  // One change of the users, in one transaction: the server never loses its
  // last administrator (it could not be administered again).
  void changeUser(const std::string& user, UserChange change, const std::string& password) {
    if (user.empty() || user.size() > kMaxNameLength)
      fail(RL_BAD_NAME, "A user name has 1 to " + std::to_string(kMaxNameLength) + " characters");
    for (unsigned char c : user)
      if (c < 0x20 || c == 0x7f) fail(RL_BAD_NAME, "The user name holds a control character");
    CatalogTransaction transaction(*this);
    {
      const bool known = hasUser(user);
      if (!known && change != UserChange::kSetPassword) fail(RL_UNKNOWN_USER, "Unknown user [" + user + "]");
      if (change == UserChange::kSetPassword) {
        if (password.empty()) fail(RL_BAD_ARGUMENT, "A password is never empty");
        std::string s = newSalt();
        std::string h = passwordHash(password, s, kHashIterations);
        Finalizer write{prepare(known ? "UPDATE main.rl_users SET salt = ?2, hash = ?3, iterations = ?4 WHERE name = ?1"
                                      : "INSERT INTO main.rl_users(name, salt, hash, iterations, admin)"
                                        " VALUES(?1, ?2, ?3, ?4, 0)")};
        sqlite3_bind_text(write.st, 1, user.data(), int(user.size()), SQLITE_STATIC);
        sqlite3_bind_blob(write.st, 2, s.data(), int(s.size()), SQLITE_STATIC);
        sqlite3_bind_blob(write.st, 3, h.data(), int(h.size()), SQLITE_STATIC);
        sqlite3_bind_int(write.st, 4, kHashIterations);
        run(write.st, "setting a password");
      } else if (change == UserChange::kMarkAdministrator || change == UserChange::kUnmarkAdministrator) {
        Finalizer write{prepare("UPDATE main.rl_users SET admin = ?2 WHERE name = ?1")};
        sqlite3_bind_text(write.st, 1, user.data(), int(user.size()), SQLITE_STATIC);
        sqlite3_bind_int(write.st, 2, change == UserChange::kMarkAdministrator ? 1 : 0);
        run(write.st, "marking a user");
      } else {
        Finalizer remove{prepare("DELETE FROM main.rl_users WHERE name = ?1")};
        sqlite3_bind_text(remove.st, 1, user.data(), int(user.size()), SQLITE_STATIC);
        run(remove.st, "removing a user");
      }
      if (administrators() == 0) fail(RL_BAD_ARGUMENT, "The server would have no administrator left");
    }
    transaction.commit();
  }
  // The registered file of a database, relative to the server directory.
  bool lookup(const std::string& name, std::string* file) {
    Finalizer read{prepare("SELECT file FROM main.rl_databases WHERE name = ?1")};
    sqlite3_bind_text(read.st, 1, name.data(), int(name.size()), SQLITE_STATIC);
    bool found = stepRow(db, read.st, "reading databases");
    if (found) *file = reinterpret_cast<const char*>(sqlite3_column_text(read.st, 0));
    return found;
  }
  void forgetDatabase(const std::string& name) {
    Finalizer remove{prepare("DELETE FROM main.rl_databases WHERE name = ?1")};
    sqlite3_bind_text(remove.st, 1, name.data(), int(name.size()), SQLITE_STATIC);
    if (sqlite3_step(remove.st) != SQLITE_DONE) failSqlite(db, sqlite3_extended_errcode(db), "removing a database");
  }
  // Every registered database with its file, in name order.
  std::vector<std::pair<std::string, std::string>> databases() {
    std::vector<std::pair<std::string, std::string>> list;
    Finalizer read{prepare("SELECT name, file FROM main.rl_databases ORDER BY name")};
    while (stepRow(db, read.st, "reading databases"))
      list.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(read.st, 0)),
                        reinterpret_cast<const char*>(sqlite3_column_text(read.st, 1)));
    return list;
  }
  void registerDatabase(const std::string& name, const std::string& file) {
    Finalizer write{prepare("INSERT OR REPLACE INTO main.rl_databases(name, file) VALUES(?1, ?2)")};
    sqlite3_bind_text(write.st, 1, name.data(), int(name.size()), SQLITE_STATIC);
    sqlite3_bind_text(write.st, 2, file.data(), int(file.size()), SQLITE_STATIC);
    if (sqlite3_step(write.st) != SQLITE_DONE) failSqlite(db, sqlite3_extended_errcode(db), "registering a database");
  }

  // A write of the catalog from its checks to its commit: another process's
  // change waits for it; undone unless committed.
  struct CatalogTransaction {
    ServerCatalog& catalog;
    bool open = true;
    explicit CatalogTransaction(ServerCatalog& c) : catalog(c) { catalog.exec("BEGIN IMMEDIATE"); }
    void commit() {
      catalog.exec("COMMIT");
      open = false;
    }
    ~CatalogTransaction() {
      if (open) sqlite3_exec(catalog.db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
  };
};

// The user's credential when the password is theirs. The key is derived
// holding no lock (its rounds are the whole cost of a logon, and every
// logon of the process would queue behind each one); the row is read again
// afterwards, and a password changed meanwhile is checked anew: a logon
// never passes with a password its user no longer has.
std::string checkedCredential(const std::string& dir, const std::string& user, const std::string& password,
                              int busyMs) {
  constexpr int kMostChecks = 4;  // a password changed as often as it is checked holds the logon back no longer
  StoredUser checked = ServerCatalog(dir, busyMs).readUser(user);
  for (int check = 1;; ++check) {
    const bool admitted = checked.admits(password);
    StoredUser now = ServerCatalog(dir, busyMs).readUser(user);
    if (now.samePassword(checked)) {
      if (!admitted) fail(RL_WRONG_PASSWORD, "Wrong password for user [" + user + "]");
      return now.credential();
    }
    if (check == kMostChecks) fail(RL_BUSY, "The password of user [" + user + "] changed while it was checked");
    checked = std::move(now);
  }
}

// A folder that lost its catalog still holds its databases: a new catalog
// there would know none of them nor the users, and would let the shipped
// password in, so nothing is made and the file is named. What a creation
// that never finished left is no database.
void requireNothingToLose(const std::string& dir) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) || PendingFile::isTemporary(it->path().filename().string())) continue;
    fail(RL_STORAGE_ERROR, "the catalog [" + catalogFile(dir) + "] is missing while the folder holds [" +
                               it->path().string() +
                               "]: a new catalog would know none of its databases and users. Put the catalog back, "
                               "or move the folder's files away to start the server afresh");
  }
  if (ec) fail(RL_STORAGE_ERROR, "the folder [" + dir + "] cannot be read - " + ec.message());
}

// A database path argument: "" or "." is the server directory; anything
// else must stay inside it.
fs::path databaseDirectory(const std::string& serverDir, const char* path) {
  std::string p = path ? path : "";
  if (p.empty() || p == ".") return serverDir;
  for (auto& c : p)
    if (c == '\\') c = '/';
  fs::path candidate = fs::path(p).is_absolute() ? fs::path(p) : fs::path(serverDir) / p;
  std::error_code ec;
  fs::path normal = fs::weakly_canonical(candidate, ec);
  if (ec) normal = candidate.lexically_normal();
  auto rel = normal.lexically_relative(serverDir);
  if (rel.empty() || *rel.begin() == "..")
    fail(RL_BAD_PATH, "Database path [" + std::string(path) + "] is outside the server's directory");
  // A folder named as a database's file (or one in the making) would stand
  // where the database of that name is made, and keep it from ever being made.
  for (const fs::path& part : rel)
    if (part.extension() == kDatabaseExtension || PendingFile::isTemporary(part.string()))
      fail(RL_BAD_PATH, "Database path [" + std::string(path) + "] names a folder [" + part.string() +
                            "] as a database's file is named");
  return normal;
}

std::string relativeTo(const std::string& serverDir, const fs::path& file) {
  return file.lexically_relative(serverDir).string();
}

}  // namespace

namespace ravlink_detail {

// Marks the word (the leaver then wakes one sleeper) and sleeps while it
// stays marked, a slice at a time: a leaver that looked before the mark
// stores the word free without waking anyone.
void SessionMutex::lockContended() {
  static_assert(sizeof(std::atomic<int>) == sizeof(int), "the futex is the word itself");
  int* address = reinterpret_cast<int*>(&word_);
  const timespec slice{0, kWaitSliceNs};
  while (word_.exchange(kWaited, std::memory_order_acquire) != kFree)
    syscall(SYS_futex, address, FUTEX_WAIT_PRIVATE, int(kWaited), &slice, nullptr, 0);
}

void SessionMutex::wakeOne() {
  syscall(SYS_futex, reinterpret_cast<int*>(&word_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

CatalogAnswer readCatalogUser(const std::string& serverDir, const std::string& user, int busyMs, CatalogUser* out) {
  std::string catalog = catalogFile(serverDir);
  struct Handles {
    sqlite3* db = nullptr;
    sqlite3_stmt* statement = nullptr;
    ~Handles() {
      sqlite3_finalize(statement);
      sqlite3_close_v2(db);
    }
  } h;
  if (sqlite3_open_v2(catalog.c_str(), &h.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    std::error_code ec;
    return fs::exists(catalog, ec) || ec ? CatalogAnswer::kUnreadable : CatalogAnswer::kMissing;
  }
  sqlite3_busy_timeout(h.db, busyMs);
  if (sqlite3_prepare_v2(h.db, "SELECT salt, hash, iterations, admin FROM main.rl_users WHERE name = ?1", -1, &h.statement,
                         nullptr) != SQLITE_OK)
    return CatalogAnswer::kUnreadable;
  sqlite3_bind_text(h.statement, 1, user.data(), int(user.size()), SQLITE_STATIC);
  int rc = sqlite3_step(h.statement);
  if (rc == SQLITE_DONE) return CatalogAnswer::kMissing;
  if (rc != SQLITE_ROW) return CatalogAnswer::kUnreadable;
  out->administrator = sqlite3_column_int64(h.statement, 3) != 0;
  out->credential = credentialOf(columnBytes(h.statement, 0), columnBytes(h.statement, 1),
                                 sqlite3_column_int(h.statement, 2), out->administrator);
  return CatalogAnswer::kFound;
}

void changeServerUser(const char* server, const std::string& user, UserChange change, const std::string& password) {
  // The first step after installing (a password) may come before the first
  // start, and makes the server. No other change can do anything on a fresh
  // server, whose one user is its administrator: a mistyped server name must
  // not leave a server behind with the shipped password.
  if (change == UserChange::kSetPassword) createServer(server);
  std::string name;
  ServerCatalog catalog(serverDirectory(server, &name), kBusyTimeoutMs);
  catalog.changeUser(user, change, password);
}

bool shippedPasswordKept(const char* server) {
  std::string name;
  try {
    return ServerCatalog(serverDirectory(server, &name), kBusyTimeoutMs)
        .readUser(kDefaultUser)
        .admits(kDefaultPassword);
  } catch (const ZVException&) {
    return false;  // another password, no such user or no server: nothing shipped is left
  }
}

void checkServerCatalog(const char* server) {
  // A start waits this long for a catalog another program holds, not a logon's time.
  constexpr int kCheckBusyMs = 3000;
  std::string name;
  const std::string dir = serverDirectory(server, &name);
  ServerCatalog catalog(dir, kCheckBusyMs);
  // SQLite opens lazily: only a read of both tables finds a file that is no database.
  sqlite3_stmt* statement = nullptr;
  int rc = sqlite3_prepare_v2(catalog.db, "SELECT (SELECT count(*) FROM main.rl_users), (SELECT count(*) FROM main.rl_databases)",
                              -1, &statement, nullptr);
  Finalizer hold{statement};
  if (rc == SQLITE_OK) rc = sqlite3_step(statement);
  if (rc == SQLITE_ROW) return;
  // Another program holds it (a write of its own): busy, not unusable; each logon reads it again.
  if ((rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED)
    fail(RL_BUSY, "its catalog is held by another program: it was not checked, and each logon waits for it");
  fail(RL_STORAGE_ERROR, "the catalog [" + catalogFile(dir) + "] cannot be read - " + sqlite3_errmsg(catalog.db));
}

void createServer(const char* server, const char* user, const char* password) {
  std::string name;
  std::lock_guard<std::mutex> lock(engine().serverMutex);
  try {
    serverDirectory(server, &name);
    return;  // there already
  } catch (const ZVException& e) {
    if (e.GetErrorCode() != RL_NO_SERVER) throw;
  }
  if (user) {
    if (strcasecmp(user, kDefaultUser) != 0) fail(RL_UNKNOWN_USER, "Unknown user [" + std::string(user) + "]");
    if (!password || strcmp(password, kDefaultPassword) != 0)
      fail(RL_WRONG_PASSWORD, "Wrong password for user [" + std::string(user) + "]");
  }
  std::string dir = serverDirectory(server, &name, true);
  // Made whole beside its place and renamed into it: a logon never meets a
  // half-made catalog, and a start that ended while making it leaves none.
  const std::string file = catalogFile(dir);
  PendingFile pending(file, kBusyTimeoutMs);
  std::error_code ec;
  if (fs::exists(fs::symlink_status(file, ec))) {
    // Made by another process meanwhile; or something that is no file stands there, and its open says why.
    if (!fs::is_regular_file(file, ec)) ServerCatalog(dir, kBusyTimeoutMs);
    return;
  }
  requireNothingToLose(dir);
  {
    ServerCatalog catalog(NewCatalogAt{pending.path()});
    catalog.ensureAdministrator();
  }
  pending.publish();  // false when another process's catalog took the place meanwhile: that one stands
}

}  // namespace ravlink_detail

// ---- base ---------------------------------------------------------------------

ZVBase::ZVBase() : handle_(engine().handles.add(this)) {}

ZVBase::~ZVBase() { engine().handles.remove(handle_); }

namespace ravlink_detail {

void retireHandle(ZVBase* object) {
  Logon* logon = Access::logon(object);
  if (!logon) return engine().handles.retire(object->GetHandle());
  std::lock_guard<SessionMutex> lock(logon->mutex);  // calls of the session in flight end first
  engine().handles.retire(object->GetHandle());
}

}  // namespace ravlink_detail

void ZVBase::Begin() {
  guarded([&] {
    auto l = logon();
    if (!l) fail(RL_NOT_OPEN, "The object has no session");
    l->requireLoggedOn();
    l->explicitTxn = true;
  });
}

void ZVBase::Commit() {
  guarded([&] {
    if (auto l = logon()) l->commitAll();
  });
}

void ZVBase::Abort() {
  guarded([&] {
    if (auto l = logon()) {
      l->abortAll();
      ++l->abortCount;
    }
  });
}

void ZVBase::Lock(int) { fail(RL_BAD_ARGUMENT, "This object cannot be locked"); }
void ZVBase::Unlock() {}

void ZVBase::SetDefDateType(int dateType) {
  guarded([&] {
    if (dateType < 1 || dateType > 6) fail(RL_BAD_ARGUMENT, "Unknown date type " + std::to_string(dateType));
    if (auto l = logon()) l->dateType = dateType;
  });
}

void ZVBase::SetDefTimeType(int timeType) {
  guarded([&] {
    if (timeType < 1 || (timeType > 5 && timeType != 10 && timeType != 11))
      fail(RL_BAD_ARGUMENT, "Unknown time type " + std::to_string(timeType));
    if (auto l = logon()) l->timeType = timeType;
  });
}

// ---- session --------------------------------------------------------------------

ZVSession::ZVSession(int type) : logon_(std::make_shared<ravlink_detail::Logon>()) {
  if (type != 0 && type != 2) fail(RL_BAD_ARGUMENT, "Unknown session type " + std::to_string(type));
  logon_->id = engine().nextLogonId++;
}

ZVSession::~ZVSession() {
  retireHandle(this);
  std::lock_guard<ravlink_detail::SessionMutex> lock(logon_->mutex);
  if (logon_->loggedOn && tlsOwner == logon_->owner) tlsOwner = -1;
  logon_->end();
}

Logon* ZVSession::logon() const { return logon_.get(); }

void ZVSession::Logon(const char* server, const char* user, const char* password) {
  guarded([&] {
    if (logon_->loggedOn) fail(RL_BAD_ARGUMENT, "The session is already logged on");
    std::string name;
    std::string userName = user ? user : "";
    std::string dir;
    try {
      dir = serverDirectory(server, &name);
    } catch (const ZVException& e) {
      if (e.GetErrorCode() == RL_NO_SERVER) monitor::logonFailed(name, userName, e.GetErrorCode());
      throw;
    }
    int busyMs = tlsConnectTimeout > 0 ? tlsConnectTimeout * 1000 : kBusyTimeoutMs;
    try {
      logon_->credential = checkedCredential(dir, userName, password ? password : "", busyMs);
    } catch (const ZVException& e) {
      monitor::logonFailed(name, userName, e.GetErrorCode());
      throw;
    }
    logon_->server = name;
    logon_->serverDir = dir;
    logon_->user = userName;
    logon_->internal = tlsInternal;
    logon_->loggedOn = true;
    std::lock_guard<std::mutex> lock(engine().mutex);
    logon_->owner = monitor::allocateOwner();
    engine().owners[logon_->owner] = logon_;
    tlsOwner = logon_->owner;
    monitor::logonStarted(*logon_);
  });
}

void ZVSession::Logout() {
  guarded([&] {
    logon_->requireLoggedOn();
    if (tlsOwner == logon_->owner) tlsOwner = -1;
    logon_->end();
  });
}

bool ZVSession::IsLoggedOn() const { return logon_->loggedOn; }

bool ZVSession::IsEnded() const {
  return logon_->killed.load(std::memory_order_relaxed) || !logon_->loggedOn;
}

void ZVSession::SetAutoCommit(int on) {
  guarded([&] {
    logon_->requireLoggedOn();
    if (on && !logon_->autoCommit && !logon_->explicitTxn) logon_->commitAll();  // pending implicit work
    logon_->autoCommit = on ? 1 : 0;
  });
}

int ZVSession::GetAutoCommit() const { return logon_->autoCommit; }

int32_t ZVSession::GetOwner() const { return logon_->loggedOn ? logon_->owner : -1; }

// A database file with the files SQLite keeps beside it.
static void removeDatabaseFiles(const std::string& file) {
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(file + suffix, ec);
}

// A new database's file, made whole under its temporary name (a new
// database holds only what every open of a file adds).
static void buildDatabaseFile(const PendingFile& pending, const fs::path& file) {
  sqlite3_close_v2(openDatabaseFile(pending.path(), FileOpen::Create, kBusyTimeoutMs));
  // Left by a database of the name that is gone: they hold nothing the new file could use.
  for (const char* suffix : {"-wal", "-shm", "-journal"}) ::unlink((file.string() + suffix).c_str());
}

// A creation that ended between its catalog row's commit and the rename of
// its file leaves the row and the file's temporary one: it is finished
// here. Anything else (a file in the making, none left) stays as it is.
static bool finishInterruptedCreation(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(PendingFile::temporaryPath(file.string()), ec)) return false;
  try {
    PendingFile pending(file.string(), 0, false);
    if (!fs::exists(fs::symlink_status(file, ec))) {
      buildDatabaseFile(pending, file);
      pending.publish();
    }
  } catch (const ZVException&) {
    return false;  // being made by another session, or not to be made: as if not there
  }
  return fs::is_regular_file(file, ec);
}

// The broker's database steers what the broker delivers to everyone: only
// an administrator of the server makes, replaces or removes it, whether the
// broker runs or not.
static void requireBrokerDatabaseRights(const Logon& logon, const char* name) {
  if (isBrokerDatabase(name) && !monitor::isAdministrator(logon))
    fail(RL_READ_ONLY, "Only an administrator of the server writes this database: the broker's database [" +
                           std::string(name) + "] is made, added, dropped and deleted by one");
}

namespace ravlink_detail {

void settleInterruptedCreations(const char* server) {
  std::string name;
  const std::string dir = serverDirectory(server, &name);
  std::set<std::string> leftFor;  // the final paths of the temporary files found
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (PendingFile::isTemporary(it->path().filename().string()))
      leftFor.insert(PendingFile::finalPathOf(it->path().string()));
  if (leftFor.empty()) return;
  std::lock_guard<std::mutex> lock(engine().serverMutex);
  std::set<std::string> registered;
  for (const auto& database : ServerCatalog(dir, kBusyTimeoutMs).databases())
    registered.insert((fs::path(dir) / database.second).lexically_normal().string());
  for (const std::string& file : leftFor) {
    if (registered.count(fs::path(file).lexically_normal().string()) && finishInterruptedCreation(file)) continue;
    try {
      PendingFile leftover(file, 0, false);  // taken, it goes with what SQLite kept beside it
    } catch (const ZVException&) {
      // being made by another process
    }
  }
}

}  // namespace ravlink_detail

bool ZVSession::FindDatabase(const char* name) {
  return guarded([&] {
    logon_->requireLoggedOn();
    if (!name || !*name) return false;
    try {
      checkObjectName(name, "database");
    } catch (const ZVException&) {
      return false;
    }
    std::lock_guard<std::mutex> lock(engine().serverMutex);
    ServerCatalog catalog(logon_->serverDir, kBusyTimeoutMs);
    std::string file;
    std::error_code ec;
    if (!catalog.lookup(name, &file)) return false;
    const fs::path full = fs::path(logon_->serverDir) / file;
    return fs::exists(full, ec) || finishInterruptedCreation(full);
  });
}

// The file is made under a temporary name while the catalog's write is held
// and renamed into place only after the row is committed: an end of the
// process at any point leaves no file without its row (which would keep the
// name taken, "already there", with no database answering to it). A row
// whose file never came is finished at the next look-up of the name.
void ZVSession::CreateDatabase(const char* name, const char* path) {
  guarded([&] {
    logon_->requireLoggedOn();
    checkObjectName(name, "database");
    requireBrokerDatabaseRights(*logon_, name);
    fs::path dir = databaseDirectory(logon_->serverDir, path);
    fs::path file = dir / (std::string(name) + kDatabaseExtension);
    std::lock_guard<std::mutex> lock(engine().serverMutex);
    ServerCatalog catalog(logon_->serverDir, kBusyTimeoutMs);
    ServerCatalog::CatalogTransaction change(catalog);
    std::string known;
    std::error_code ec;
    if (catalog.lookup(name, &known) && fs::exists(fs::path(logon_->serverDir) / known, ec))
      fail(RL_DATABASE_EXISTS, "Database [" + std::string(name) + "] already exists");
    // A file left by a dropped database keeps its tables: a new database is
    // empty, so the file is made known again only by AddDatabase.
    const std::string alreadyThere = "Database file of [" + std::string(name) + "] is already there; add it instead";
    if (fs::exists(fs::symlink_status(file, ec))) fail(RL_DATABASE_EXISTS, alreadyThere);
    if (engine().fileInUse(file.string()))
      fail(RL_IN_USE, "Database [" + std::string(name) + "] is still open by a session");
    createPrivateDirectories(dir.string());
    PendingFile pending(file.string(), kBusyTimeoutMs);
    buildDatabaseFile(pending, file);
    catalog.registerDatabase(name, relativeTo(logon_->serverDir, file));
    change.commit();
    if (!pending.publish()) {  // a file put there from outside meanwhile: it is not this database
      catalog.forgetDatabase(name);
      fail(RL_DATABASE_EXISTS, alreadyThere);
    }
  });
}

void ZVSession::AddDatabase(const char* name, const char* path) {
  guarded([&] {
    logon_->requireLoggedOn();
    checkObjectName(name, "database");
    requireBrokerDatabaseRights(*logon_, name);
    fs::path file = databaseDirectory(logon_->serverDir, path) / (std::string(name) + kDatabaseExtension);
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) fail(RL_NO_DATABASE, "There is no database [" + std::string(name) + "] to add");
    std::lock_guard<std::mutex> lock(engine().serverMutex);
    ServerCatalog catalog(logon_->serverDir, kBusyTimeoutMs);
    catalog.registerDatabase(name, relativeTo(logon_->serverDir, file));
  });
}

// Forgets a database the server knows, and with `removeFile` removes its
// file. A database that a session of the process has open is refused
// (RL_IN_USE): its users would go on writing into a file nobody finds.
// Connecting holds the server's mutex too, so none opens it meanwhile.
static void forgetKnownDatabase(Logon& logon, const char* name, bool removeFile) {
  logon.requireLoggedOn();
  checkObjectName(name, "database");
  requireBrokerDatabaseRights(logon, name);
  std::lock_guard<std::mutex> lock(engine().serverMutex);
  ServerCatalog catalog(logon.serverDir, kBusyTimeoutMs);
  std::string file;
  if (!catalog.lookup(name, &file)) fail(RL_NOT_FOUND, "Database [" + std::string(name) + "] not found");
  std::error_code ec;
  std::string full = fs::weakly_canonical(fs::path(logon.serverDir) / file, ec).string();
  if (engine().fileInUse(full)) fail(RL_IN_USE, "Database [" + std::string(name) + "] is in use");
  catalog.forgetDatabase(name);
  if (removeFile) removeDatabaseFiles(full);
}

void ZVSession::DropDatabase(const char* name) {
  guarded([&] { forgetKnownDatabase(*logon_, name, false); });
}

void ZVSession::DeleteDatabase(const char* name) {
  guarded([&] { forgetKnownDatabase(*logon_, name, true); });
}

bool ZVSession::FirstDatabase(ZVString* name, ZVString* path) {
  return guarded([&] {
    logon_->requireLoggedOn();
    std::lock_guard<std::mutex> lock(engine().serverMutex);
    ServerCatalog catalog(logon_->serverDir, kBusyTimeoutMs);
    databaseWalk_ = catalog.databases();
    databaseWalkPos_ = 0;
    return nextDatabase(name, path);
  });
}

bool ZVSession::NextDatabase(ZVString* name, ZVString* path) {
  return guarded([&] { return nextDatabase(name, path); });
}

bool ZVSession::nextDatabase(ZVString* name, ZVString* path) {
  if (databaseWalkPos_ >= databaseWalk_.size()) return false;
  const auto& entry = databaseWalk_[databaseWalkPos_++];
  if (name) name->SetString(entry.first.c_str());
  if (path) path->SetString((fs::path(logon_->serverDir) / entry.second).string().c_str());
  return true;
}

const char* ZVSession::GetUserLogonName() const { return logon_->user.c_str(); }

bool ZVSession::IsAdministrator() const {
  return logon_ && logon_->loggedOn && monitor::isAdministrator(*logon_);
}

void ZVSession::Lock(int) {
  guarded([&] { fail(RL_BAD_ARGUMENT, "A session cannot be locked; lock a database, table or record"); });
}

void ZVSession::Unlock() {}

// ---- database ---------------------------------------------------------------------

ZVDatabase::ZVDatabase(ZVSession* session) {
  if (!session) fail(RL_BAD_ARGUMENT, "A database needs a session");
  session_ = session->logon_;
}

ZVDatabase::~ZVDatabase() {
  retireHandle(this);
  std::lock_guard<ravlink_detail::SessionMutex> lock(session_->mutex);
  for (ZVTable* t : tables_) {
    t->core_->close();
    t->database_ = nullptr;
  }
  tables_.clear();
  conn_.reset();
}

Logon* ZVDatabase::logon() const { return session_.get(); }

void ZVDatabase::Connect(const char* name) {
  guarded([&] {
    session_->requireLoggedOn();
    checkObjectName(name, "database");
    if (conn_) fail(RL_BAD_ARGUMENT, "The database object is already connected");
    std::string file;
    std::error_code ec;
    // Held while the file opens: a deletion never removes it in between.
    std::lock_guard<std::mutex> lock(engine().serverMutex);
    ServerCatalog catalog(session_->serverDir, kBusyTimeoutMs);
    bool known = catalog.lookup(name, &file);
    fs::path full = fs::path(session_->serverDir) / file;
    if (known && !fs::exists(fs::symlink_status(full, ec))) finishInterruptedCreation(full);
    if (!known || !fs::is_regular_file(full, ec)) fail(RL_NOT_FOUND, "Database [" + std::string(name) + "] not found");
    conn_ = openConnection(session_, name, fs::weakly_canonical(full, ec).string());
    name_ = name;
  });
}

void ZVDatabase::Disconnect() {
  guarded([&] {
    if (!conn_) fail(RL_NOT_OPEN, "The database is not connected");
    for (ZVTable* t : tables_) t->core_->close();
    conn_.reset();
    name_.clear();
  });
}

bool ZVDatabase::IsConnected() const { return conn_ != nullptr; }

void ZVDatabase::RequireWritable() {
  guarded([&] {
    if (!conn_) fail(RL_NOT_OPEN, "The database is not connected");
    conn_->requireWritable();
  });
}

ZVTable* ZVDatabase::FindActive(const char* tableName) {
  return guarded([&]() -> ZVTable* {
    if (!tableName) return nullptr;
    for (ZVTable* t : tables_)
      if (t->core_->open && sameTableName(t->core_->stored.name, tableName)) return t;
    return nullptr;
  });
}

bool ZVDatabase::FindTable(const char* tableName) {
  return guarded([&] {
    if (!conn_) fail(RL_NOT_OPEN, "The database is not connected");
    session_->requireLoggedOn();
    if (!tableName || !*tableName) return false;
    conn_->parkWalks();  // read the file as it is now
    return catalogHasTable(conn_->db, tableName);
  });
}

void ZVDatabase::CloseAll() {
  guarded([&] {
    std::vector<ZVTable*> open;
    for (ZVTable* t : tables_)
      if (t->core_->open) open.push_back(t);
    for (ZVTable* t : open) delete t;  // unregisters itself
  });
}

const char* ZVDatabase::GetName() const { return name_.c_str(); }
const char* ZVDatabase::GetPath() const { return conn_ ? conn_->path.c_str() : ""; }

void ZVDatabase::Lock(int mode) {
  guarded([&] {
    if (!conn_) fail(RL_NOT_OPEN, "The database is not connected");
    engine().locks.acquire(LockKey{conn_->path, "", -1}, session_->id, kLockTimeoutMs);
  });
}

void ZVDatabase::Unlock() {
  guarded([&] {
    if (conn_) engine().locks.release(LockKey{conn_->path, "", -1}, session_->id);
  });
}

// ---- database object: tables ---------------------------------------------------

namespace {

std::vector<std::string> tableNames(Connection& conn) {
  conn.parkWalks();
  std::vector<std::string> names;
  sqlite3_stmt* st = conn.prepare("SELECT name FROM main.rl_tables ORDER BY name COLLATE NOCASE");
  while (stepRow(conn.db, st, "listing tables"))
    names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_reset(st);
  return names;
}

}  // namespace

bool ZVDatabase::FirstTable(ZVString* name, ZVString* path) {
  return guarded([&] {
    if (!conn_) fail(RL_NOT_OPEN, "The database is not connected");
    session_->requireLoggedOn();
    tableWalk_ = tableNames(*conn_);
    tableWalkPos_ = 0;
    return NextTable(name, path);
  });
}

bool ZVDatabase::NextTable(ZVString* name, ZVString* path) {
  return guarded([&] {
    if (!conn_) fail(RL_NOT_OPEN, "The database is not connected");
    if (tableWalkPos_ >= tableWalk_.size()) return false;
    const std::string& table = tableWalk_[tableWalkPos_++];
    if (name) name->SetString(table.c_str());
    if (path) path->SetString((conn_->path + "/" + table + ".dat").c_str());
    return true;
  });
}

void ZVDatabase::DeleteTable(const char* name, const char* password) {
  guarded([&] {
    if (!conn_) fail(RL_NOT_OPEN, "The database is not connected");
    session_->requireLoggedOn();
    checkObjectName(name, "table");
    Connection& conn = *conn_;
    conn.parkWalks();
    std::string stored;
    if (!catalogStoredName(conn.db, name, &stored)) fail(RL_NO_TABLE, "Table [" + std::string(name) + "] not found");
    for (ZVTable* t : tables_)
      if (t->core_->open && sameTableName(t->core_->stored.name, stored)) t->core_->close();
    WriteScope write(conn, true);
    conn.exec("DROP TABLE IF EXISTS " + quoteName(stored));
    catalogForget(conn.db, stored);
    write.done();
    auto shared = engine().table(conn.path, stored);
    shared->goneGen++;
    shared->schemaGen++;
    shared->writeGen++;
    conn.noteWrite();
  });
}

// ---- options and owners of the calling thread ---------------------------------------------

namespace ravlink_detail {

int setClientOption(int option, const std::string& value) {
  if (option == RL_OPT_CONNECT_TIMEOUT) {
    char* end = nullptr;
    long seconds = strtol(value.c_str(), &end, 10);
    if (value.empty() || *end || seconds < 0 || seconds > 86400) return RL_BAD_VALUE;
    tlsConnectTimeout = int(seconds);
    return RL_OK;
  }
  if (option == RL_OPT_INTERNAL) {
    if (strcasecmp(value.c_str(), "YES") == 0)
      tlsInternal = true;
    else if (strcasecmp(value.c_str(), "NO") == 0)
      tlsInternal = false;
    else
      return RL_BAD_VALUE;
    return RL_OK;
  }
  return RL_BAD_ARGUMENT;
}

int32_t currentOwner() { return tlsOwner; }

int setCurrentOwner(int32_t owner) {
  if (owner == -1) {
    tlsOwner = -1;
    return RL_OK;
  }
  std::lock_guard<std::mutex> lock(engine().mutex);
  auto it = engine().owners.find(owner);
  if (it == engine().owners.end() || it->second.expired()) return RL_BAD_HANDLE;
  tlsOwner = owner;
  return RL_OK;
}

}  // namespace ravlink_detail
