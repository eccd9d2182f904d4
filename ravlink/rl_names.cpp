// The engine's exception, failures, object names and private files.
#include "rl_core.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>


using namespace ravlink_detail;

ZVException::ZVException(int code, std::string message, const char* sourceFile, int sourceLine)
    : code_(code), message_(std::move(message)), file_(sourceFile ? sourceFile : ""), line_(sourceLine) {}
ZVException::~ZVException() = default;
const char* ZVException::what() const noexcept { return message_.c_str(); }

namespace ravlink_detail {

void fail(int code, const std::string& message) { throw ZVException(code, message, "ravlink", 0); }

void failSqlite(sqlite3* db, int rc, const std::string& doing) {
  int primary = rc & 0xff;
  std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  if (primary == SQLITE_CONSTRAINT && (rc == SQLITE_CONSTRAINT_UNIQUE || rc == SQLITE_CONSTRAINT_PRIMARYKEY))
    fail(RL_DUPLICATE_KEY, "Duplicate key while " + doing + ": " + text);
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED)
    fail(RL_BUSY, "Database file busy while " + doing + ": " + text);
  // Another connection dropped the table after this one read its
  // definition: the caller hears that the table is missing, as an open now
  // would answer, not that the file failed.
  if (primary == SQLITE_ERROR && text.rfind("no such table", 0) == 0)
    fail(RL_NO_TABLE, "Table gone while " + doing + ": " + text);
  // A check, a NOT NULL or a trigger's abort (whose text is the trigger's
  // own words): the row itself is refused, however often it is written, and
  // the text says so for callers that tell such rows apart.
  if (primary == SQLITE_CONSTRAINT && text.find("constraint failed") == std::string::npos)
    fail(RL_STORAGE_ERROR, "Storage error while " + doing + ": constraint failed - " + text);
  fail(RL_STORAGE_ERROR, "Storage error while " + doing + ": " + text);
}

// ---- names --------------------------------------------------------------

void checkObjectName(const char* name, const char* what) {
  if (!name || !*name) fail(RL_BAD_NAME, std::string("The ") + what + " name is empty");
  size_t n = strlen(name);
  if (n > kMaxNameLength)
    fail(RL_BAD_NAME,
         std::string("The ") + what + " name is longer than " + std::to_string(kMaxNameLength) + " characters");
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = name[i];
    if (!isalnum(c) && c != '_')
      fail(RL_BAD_NAME,
           std::string("The ") + what + " name [" + name + "] may hold only letters, digits and underscores");
  }
  if (strncasecmp(name, "rl_", 3) == 0 || strncasecmp(name, "sqlite_", 7) == 0)
    fail(RL_BAD_NAME, std::string("The ") + what + " name [" + name + "] uses a reserved prefix");
  // The SQL client's own tables in the same file: one made by another way
  // would be read as the identities (or routines) its statements follow.
  for (const char* own : {"zv_identities", "zv_routines"})
    if (strcasecmp(name, own) == 0) fail(RL_BAD_NAME, std::string("The ") + what + " name [" + name + "] is reserved");
}

void checkFieldName(const std::string& name, const char* what) {
  if (name.empty()) fail(RL_BAD_NAME, std::string("The ") + what + " name is empty");
  if (name.size() > kMaxNameLength)
    fail(RL_BAD_NAME,
         std::string("The ") + what + " name is longer than " + std::to_string(kMaxNameLength) + " characters");
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f) fail(RL_BAD_NAME, std::string("The ") + what + " name holds a control character");
  static const char* reserved[] = {"rowid", "oid", "_rowid_"};
  for (const char* r : reserved)
    if (strcasecmp(name.c_str(), r) == 0)
      fail(RL_BAD_NAME, "The " + std::string(what) + " name [" + name + "] is reserved");
  if (strncasecmp(name.c_str(), "rl_", 3) == 0)
    fail(RL_BAD_NAME, "The " + std::string(what) + " name [" + name + "] uses a reserved prefix");
}

bool sameTableName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

bool TableNameLess::operator()(const std::string& a, const std::string& b) const {
  return strcasecmp(a.c_str(), b.c_str()) < 0;
}

std::string quoteName(const std::string& identifier) {
  std::string out = "\"";
  for (char c : identifier) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

bool createPrivateDirectories(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path partial;
  for (const auto& part : fs::path(dir).lexically_normal()) {
    partial /= part;
    if (part.empty() || fs::is_directory(partial, ec)) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return fs::is_directory(dir, ec);
}

void createPrivateFile(const std::string& path) {
  // Made here so that SQLite finds it with its mode set; a failure is left
  // to SQLite's open to report. Only a new file is ever opened here:
  // closing a descriptor of a file drops every POSIX lock the process
  // holds on it, and SQLite's connections in this process lock theirs.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::close(fd);
}

std::string dataRoot() {
  const char* env = getenv("RAVLINK_DATA");
  std::filesystem::path root = (env && *env) ? std::filesystem::path(env) : std::filesystem::path("data");
  std::error_code ec;
  auto abs = std::filesystem::absolute(root, ec);
  return (ec ? root : abs).lexically_normal().string();
}

}  // namespace ravlink_detail

std::string rlDataRoot() { return ravlink_detail::dataRoot(); }
