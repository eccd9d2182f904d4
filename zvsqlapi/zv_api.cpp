// Connections, transactions, errors and commands.
#include "monitor.h"
#include "owner_scope.h"
#include "ravlink.h"
#include "zv_objects.h"
#include "yxenv.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <chrono>
#include <ctime>
#include <thread>

// Where the library's hot code starts. Its hot functions ([[gnu::hot]]: a
// select row's readers and the like) are gathered by the linker in one run,
// after the cold code of the whole library, so any edit to a cold path moved
// the run against the pages and with it the instruction-cache sets its lines
// take beside SQLite's (in callgrind's simulation an insert row, whose
// functions were in the run then, missed 132 to 182 times over eight offsets
// of it). This section comes first in that run (this file is the library's
// first) and holds it at 16 lines into a page.
asm(".pushsection .text.hot.,\"ax\",@progbits\n"
    ".p2align 12\n"
    ".skip 1024, 0xcc\n"
    ".popsection\n");
// An insert row's own functions (ZV_ROW_PATH, zv_objects.h) follow the hot
// run from the start of a page of their own, each on a cache line, with
// gaps of whole lines between some of them. An engine table's insert row
// runs through about 350 lines of SQLite's code and 50 of ours, close to
// the 512 lines the processor's first instruction cache holds (64 sets of
// eight), so the sets ours fall on matter: SQLite's and the C library's
// lines fill sets 7-21, 31, 43 and 50-54 nearly to their eight ways, and the
// order and gaps put ours elsewhere. In callgrind's simulation
// (--cache-sim=yes --I1=32768,8,64 --dump-instr=yes, bench/zvsqlapi's
// engine-table inserts) the row misses 148 times laid out so, as plain
// SQLite's misses 149, where orders the linker chose missed 191 to 216.
// After changing one of these functions, read each one's hot lines (their
// offsets from its start) from such a run and choose the order and gaps
// again so that they keep out of the full sets; a gap of n lines before the
// m-th function is a section sorted between its predecessor's and its own
// (".text.sorted.zvsql_row_04_gap" holding ".skip n*64" lies before the
// fifth).
asm(".pushsection .text.sorted.zvsql_row_00,\"ax\",@progbits\n"
    ".p2align 12\n"
    ".popsection\n"
    ".pushsection .text.sorted.zvsql_row_00_gap,\"ax\",@progbits\n"
    ".skip 3584, 0xcc\n"
    ".popsection\n"
    ".pushsection .text.sorted.zvsql_row_01_gap,\"ax\",@progbits\n"
    ".skip 2560, 0xcc\n"
    ".popsection\n"
    ".pushsection .text.sorted.zvsql_row_02_gap,\"ax\",@progbits\n"
    ".skip 256, 0xcc\n"
    ".popsection\n"
    ".pushsection .text.sorted.zvsql_row_03_gap,\"ax\",@progbits\n"
    ".skip 1728, 0xcc\n"
    ".popsection\n"
);

namespace fs = std::filesystem;
using namespace zvsql;

namespace {

struct ConnHandle {
  std::shared_ptr<Connection> conn;
};

using LockedConnection = Locked<ConnHandle, HandleKind::Connection>;

const char* const kDefaultServer = "BRENLOXS";
constexpr int kUnboundedLockWaitSeconds = 60;  // lock waits of internal statements without a time-out
constexpr int64_t kInterruptCheckMs = 100;      // how often a running statement asks its caller

// Pragmas a statement may set: they change this connection's behaviour,
// never a file's form or place.
const char* const kSettablePragmas[] = {"foreign_keys",
                                        "defer_foreign_keys",
                                        "recursive_triggers",
                                        "case_sensitive_like",
                                        "cache_size",
                                        "user_version",
                                        "application_id",
                                        "table_info",
                                        "table_xinfo",
                                        "index_list",
                                        "index_info",
                                        "index_xinfo",
                                        "foreign_key_list",
                                        "foreign_key_check",
                                        "integrity_check",
                                        "quick_check",
                                        "reverse_unordered_selects",
                                        "analysis_limit"};

bool settablePragma(const char* name) {
  for (const char* p : kSettablePragmas)
    if (strcasecmp(p, name) == 0) return true;
  return false;
}

// A page cache a statement may ask for: at most kMaxCacheKiB, as pages of
// the 4096 bytes the engine's files have or as KiB (a negative size).
constexpr long long kMaxCacheKiB = 64 << 10;
// Only a plain decimal number (signed, quoted or not) is taken: SQLite reads
// other forms too ("0x7fffffff" as hexadecimal), which a decimal reader
// would take for 0 and let past the bound.
bool cacheSizeWithinBound(const char* value) {
  std::string text = value ? value : "";
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && blank(text.back())) text.pop_back();
  size_t first = 0;
  while (first < text.size() && blank(text[first])) ++first;
  text.erase(0, first);
  if (text.size() >= 2 && (text[0] == '\'' || text[0] == '"') && text.back() == text[0])
    text = text.substr(1, text.size() - 2);
  size_t digits = text.empty() || (text[0] != '-' && text[0] != '+') ? 0 : 1;
  if (digits >= text.size() || text.find_first_not_of("0123456789", digits) != std::string::npos) return false;
  errno = 0;
  long long size = strtoll(text.c_str(), nullptr, 10);
  if (errno == ERANGE) return false;
  return size >= 0 ? size <= kMaxCacheKiB / 4 : -size <= kMaxCacheKiB;
}

}  // namespace

// Tables the engine keeps for itself in every database file: its catalog
// (rl_tables, rl_fields, ...), its browser properties and the identity
// sequences; and those this library keeps beside them (the identities of
// tables made through SQL, the stored routines). SQL reads them; only their
// keepers write them.
bool zvsql::enginesOwnTable(const char* name) {
  return name && (strncasecmp(name, "rl_", 3) == 0 || strcasecmp(name, "sqlite_sequence") == 0 ||
                  strcasecmp(name, kIdentityTable) == 0 || strcasecmp(name, kRoutineTable) == 0);
}

const char* const zvsql::kEngineTableRefusal = "The engine's own tables are written by the engine only";

namespace {

// Why a trigger that writes a table of the engine's is refused (below).
const char* const kTriggerWritesEngineTable =
    "A trigger does not write the engine's tables: their values are checked as written";

// Functions whose results are memory addresses of the process.
bool exposesAddresses(const char* function) { return function && strcasecmp(function, "fts3_tokenizer") == 0; }

// The broker keeps its delivery state in this database: only an
// administrator of the server changes it; other users read it.
const char* const kBrokerMetadataDatabase = RL_BROKER_METADATA_DATABASE;
const char* const kAdministratorsWrite = "Only an administrator of the server writes this database";

int refuse(Connection* c, std::string why) {
  c->refusal = std::move(why);
  return SQLITE_DENY;
}

int catalogWrite(Connection* c, const char* dbName) {
  if (dbName && strcasecmp(dbName, kCatalogOwner) == 0) return refuse(c, "The catalog of admin is read-only");
  return SQLITE_OK;
}

// SQLite prepares a statement again inside its run when the schema changed
// since its prepare, from the same text: a text that carries the fields of a
// table of the engine's would then write with their old definitions. The
// first write to that table such a prepare authorizes stops it (the run
// fails, nothing written) until the run has looked at the table's fields.
bool redefinitionToCheck(Connection& c, int action, const char* table, const char* dbName) {
  Command* running = c.running;
  if (!running || running->carried.table.empty() || running->redefinitionChecked) return false;
  if ((action != SQLITE_INSERT && action != SQLITE_UPDATE) || !table || !dbName || strcasecmp(dbName, "main") != 0 ||
      strcasecmp(table, running->carried.table.c_str()) != 0)
    return false;
  running->redefinitionNoticed = true;
  return true;
}

int authorize(void* user, int action, const char* a1, const char* a2, const char* dbName, const char* inner) {
  auto* c = static_cast<Connection*>(user);
  if (c->internal) return SQLITE_OK;
  if (redefinitionToCheck(*c, action, a1, dbName))
    return refuse(c, std::string("The table ") + a1 + " changed since the statement was prepared");
  switch (action) {
    case SQLITE_ATTACH:
    case SQLITE_DETACH:
      return refuse(c, "ATTACH and DETACH are not run: a connection works on its own database only");
    case SQLITE_PRAGMA:
      if (a2 && !settablePragma(a1)) return refuse(c, std::string("PRAGMA ") + a1 + " cannot be set here");
      if (a2 && strcasecmp(a1, "cache_size") == 0 && !cacheSizeWithinBound(a2))
        return refuse(c, "PRAGMA cache_size takes at most 64 MiB (16384 pages, or -65536 KiB)");
      if (strcasecmp(a1, "temp_store_directory") == 0 || strcasecmp(a1, "data_store_directory") == 0)
        return refuse(c, std::string("PRAGMA ") + a1 + " is not run");
      return SQLITE_OK;
    case SQLITE_FUNCTION:
      if (a2 && strcasecmp(a2, "load_extension") == 0) return refuse(c, "Extensions are not loaded");
      if (exposesAddresses(a2)) return refuse(c, std::string("The function ") + a2 + " is not run");
      return SQLITE_OK;
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
      // What a trigger writes is checked once prepared: the catalog is not
      // read from here, and the trigger may be older than the engine's table.
      if (inner && action != SQLITE_DELETE && a1 && dbName && strcasecmp(dbName, "main") == 0)
        c->triggerWrites.insert(a1);
      // Dropping or renaming a table makes SQLite itself update its sequence row.
      if (c->schemaChange && a1 && strcasecmp(a1, "sqlite_sequence") == 0) return SQLITE_OK;
      [[fallthrough]];
    case SQLITE_CREATE_TABLE:
    case SQLITE_DROP_TABLE:
    // A temporary object of a reserved name would stand before the engine's
    // own table in every statement of this connection that does not name
    // its schema: refused in every schema, as in main.
    case SQLITE_CREATE_TEMP_TABLE:
    case SQLITE_DROP_TEMP_TABLE:
      if (enginesOwnTable(a1)) return refuse(c, kEngineTableRefusal);
      if (action == SQLITE_DROP_TABLE && a1 && dbName && strcasecmp(dbName, "main") == 0) c->droppedTable = a1;
      if (action == SQLITE_CREATE_TABLE && a1 && dbName && strcasecmp(dbName, "main") == 0) c->createdTable = a1;
      return catalogWrite(c, dbName);
    case SQLITE_CREATE_INDEX:
    case SQLITE_CREATE_TEMP_INDEX:
    case SQLITE_CREATE_TRIGGER:
    case SQLITE_CREATE_TEMP_TRIGGER:
      // Indexes and triggers share the tables' names: one of the engine's
      // reserved names would keep the engine from making its table of that name.
      if (enginesOwnTable(a1) || enginesOwnTable(a2)) return refuse(c, kEngineTableRefusal);
      return catalogWrite(c, dbName);
    case SQLITE_DROP_INDEX:
      if (action == SQLITE_DROP_INDEX && a1 && a2 && dbName && strcasecmp(dbName, "main") == 0)
        c->droppedIndex = a1, c->droppedIndexTable = a2;
      [[fallthrough]];
    case SQLITE_DROP_TRIGGER:
    case SQLITE_ALTER_TABLE:
      if (enginesOwnTable(a2)) return refuse(c, kEngineTableRefusal);
      if (action == SQLITE_ALTER_TABLE && a1 && a2 && strcasecmp(a1, "main") == 0) c->alteredTable = a2;
      return catalogWrite(c, action == SQLITE_ALTER_TABLE ? a1 : dbName);
    case SQLITE_CREATE_VIEW:
    case SQLITE_CREATE_TEMP_VIEW:
    case SQLITE_CREATE_VTABLE:
    case SQLITE_DROP_VIEW:
    case SQLITE_DROP_VTABLE:
      if (enginesOwnTable(a1)) return refuse(c, kEngineTableRefusal);
      return catalogWrite(c, dbName);
    default:
      return SQLITE_OK;
  }
}

// Asks the caller's interrupt check, at most every kInterruptCheckMs.
bool callerWantsInterrupt(Connection& c, int64_t now) {
  if (!c.interruptCheck || now - c.lastInterruptCheckMs < kInterruptCheckMs) return false;
  c.lastInterruptCheckMs = now;
  if (c.interruptCheck(c.interruptArgument) == 0) return false;
  c.interrupted = true;
  return true;
}

// Interrupts a statement past its command's deadline, or when its caller asks.
int onProgress(void* user) {
  auto* c = static_cast<Connection*>(user);
  int64_t now = monotonicMs();
  if (c->hasDeadline && c->interruptAtDeadline && now >= c->deadlineMs) {
    c->timedOut = true;
    return 1;
  }
  return callerWantsInterrupt(*c, now) ? 1 : 0;
}

// Waits for a lock held by another connection, up to the deadline.
int onBusy(void* user, int) {
  auto* c = static_cast<Connection*>(user);
  int64_t now = monotonicMs();
  if (!c->hasDeadline || now >= c->deadlineMs) {
    c->timedOut = c->hasDeadline;
    return 0;
  }
  if (callerWantsInterrupt(*c, now)) return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(2, c->deadlineMs - now)));
  return 1;
}

void onRollback(void* user) { static_cast<Connection*>(user)->catalogVersion = -1; }

void setDeadline(Connection& c, int seconds) {
  c.timedOut = false;
  c.timeoutSeconds = seconds;
  c.hasDeadline = true;
  c.interruptAtDeadline = seconds > 0;  // no limit: only lock waits are bounded
  c.deadlineMs = monotonicMs() + 1000 * int64_t(seconds > 0 ? seconds : kUnboundedLockWaitSeconds);
  if (seconds <= 0) c.timeoutSeconds = 0;
}

// Internal statements: never refused, bounded by the default time-out.
int runInternal(Connection& c, const char* sql) {
  c.internal = true;
  setDeadline(c, kDefaultTimeoutSeconds);  // a commit waits for readers of other connections
  char* msg = nullptr;
  int rc = sqlite3_exec(c.db, sql, nullptr, nullptr, &msg);
  c.hasDeadline = false;
  c.internal = false;
  if (rc != SQLITE_OK) c.fail(rc, msg ? msg : sqlite3_errstr(rc));
  sqlite3_free(msg);
  return rc;
}

bool anyStatementActive(sqlite3* db) {
  for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s; s = sqlite3_next_stmt(db, s))
    if (sqlite3_stmt_busy(s)) return true;
  return false;
}

// Refills the catalog when the schema changed, never under an open cursor.
int refreshCatalog(Connection& c) {
  if (anyStatementActive(c.db) && c.catalogVersion >= 0) return SQLITE_OK;
  c.internal = true;
  sqlite3_stmt* s = nullptr;
  int64_t version = -1;
  int rc = sqlite3_prepare_v2(c.db, "PRAGMA main.schema_version", -1, &s, nullptr);
  if (rc == SQLITE_OK && (rc = sqlite3_step(s)) == SQLITE_ROW) version = sqlite3_column_int64(s, 0), rc = SQLITE_OK;
  sqlite3_finalize(s);
  if (rc == SQLITE_OK) version ^= routinesStamp(c.db) << 32;
  std::string error;
  if (rc == SQLITE_OK && version != c.catalogVersion) {
    rc = fillCatalog(c.db, &error);
    if (rc == SQLITE_OK) c.catalogVersion = version;
  }
  c.internal = false;
  if (rc != SQLITE_OK)
    return c.fail(rc, "The catalog cannot be read: " + (error.empty() ? std::string(sqlite3_errmsg(c.db)) : error));
  return SQLITE_OK;
}

bool onlyBlanks(const char* tail) {
  std::string rest = tail ? tail : "";
  for (const Token& t : tokenize(rest))
    if (t.kind != TokenKind::Space && t.kind != TokenKind::Comment &&
        !(t.kind == TokenKind::Punct && rest[t.begin] == ';'))
      return false;
  return true;
}

// The tokens of a text with its strings as quoted names: SQLite takes
// 'name' for a table's name too.
std::vector<Token> tokenizeNames(const std::string& text) {
  std::vector<Token> tokens = tokenize(text);
  for (Token& t : tokens)
    if (t.kind == TokenKind::String) t.kind = TokenKind::Quoted;
  return tokens;
}

// A trigger runs its body later on whichever connection fires it, the
// engine's included, where no authorizer looks: a trigger whose text names
// one of the engine's tables is not made at all.
bool triggerNamesEngineTable(const std::string& text) {
  std::vector<Token> tokens = tokenizeNames(text);
  size_t word = 0;
  bool trigger = false;
  for (const Token& t : tokens) {
    if (t.kind != TokenKind::Word) continue;
    if (word == 0 && !isWord(text, t, "create")) return false;
    if (word > 0 && word < 3 && isWord(text, t, "trigger")) trigger = true;
    if (++word == 3) break;
  }
  if (!trigger) return false;
  for (const Token& t : tokens)
    if ((t.kind == TokenKind::Word || t.kind == TokenKind::Quoted) && enginesOwnTable(identifierOf(text, t).c_str()))
      return true;
  return false;
}

std::vector<std::vector<std::string>> readRows(Connection& c, const char* sql, const std::string& parameter);

// The tables a trigger's body inserts into or updates ("INTO t", "UPDATE
// [OR ...] t", schema-qualified or not), or none when the text makes no trigger.
std::vector<std::string> tablesTriggerWrites(const std::string& text) {
  std::vector<Token> toks;
  for (const Token& t : tokenizeNames(text))
    if (t.kind != TokenKind::Space && t.kind != TokenKind::Comment) toks.push_back(t);
  bool trigger = false;
  for (size_t i = 1; i < toks.size() && i < 3; ++i) trigger = trigger || isWord(text, toks[i], "trigger");
  if (toks.empty() || !isWord(text, toks[0], "create") || !trigger) return {};
  auto named = [&](const Token& t) { return t.kind == TokenKind::Word || t.kind == TokenKind::Quoted; };
  std::vector<std::string> tables;
  for (size_t i = 0; i + 1 < toks.size(); ++i) {
    if (!isWord(text, toks[i], "into") && !isWord(text, toks[i], "update")) continue;
    size_t k = i + 1;
    if (isWord(text, toks[i], "update") && k + 1 < toks.size() && isWord(text, toks[k], "or")) k += 2;
    if (k >= toks.size() || !named(toks[k])) continue;
    if (k + 2 < toks.size() && text[toks[k + 1].begin] == '.' && named(toks[k + 2])) k += 2;
    tables.push_back(identifierOf(text, toks[k]));
  }
  return tables;
}

bool engineMadeTable(Connection& c, const std::string& table) {
  return !readRows(c, "SELECT 1 FROM main.rl_tables WHERE name = ?1 COLLATE NOCASE", table).empty();
}

// An index the engine made for its table ("<table>.<index>"): dropped by SQL,
// the engine would still take it for there, unique or not.
bool dropsEngineIndex(Connection& c) {
  const std::string& table = c.droppedIndexTable;
  return !table.empty() && c.droppedIndex.size() > table.size() && c.droppedIndex[table.size()] == '.' &&
         strncasecmp(c.droppedIndex.c_str(), table.c_str(), table.size()) == 0 && engineMadeTable(c, table);
}

// A trigger's body runs unrewritten, on whichever connection fires it: one
// that writes a table of the engine's would store what its fields refuse.
bool triggerWritesEngineFields(Connection& c, const std::string& text) {
  for (const std::string& table : tablesTriggerWrites(text))
    if (engineMadeTable(c, table)) return true;
  return false;
}

// The engine reads and writes its tables' fields by its catalog: an
// alteration that renames or drops a column of such a table would leave it
// writing columns that are not there, and a column added behind it would be
// one no engine reader shows and no engine writer fills (its type, length
// and checks are the engine's to set).
bool changesEngineFields(Connection& c, const Rewritten& text, bool renamesTable, const std::string& altered) {
  if (altered.empty() || renamesTable || text.words.empty() || text.words[0] != "alter") return false;
  return (text.mentions("rename") || text.mentions("drop") || text.mentions("add")) && engineMadeTable(c, altered);
}

// Rows of a read of the library's own, each column as text (null as "").
std::vector<std::vector<std::string>> readRows(Connection& c, const char* sql, const std::string& parameter) {
  std::vector<std::vector<std::string>> rows;
  sqlite3_stmt* st = nullptr;
  c.internal = true;
  if (sqlite3_prepare_v2(c.db, sql, -1, &st, nullptr) == SQLITE_OK) {
    sqlite3_bind_text(st, 1, parameter.data(), int(parameter.size()), SQLITE_TRANSIENT);
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const unsigned char* text = sqlite3_column_text(st, i);
        row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
      }
      rows.push_back(std::move(row));
    }
  }
  sqlite3_finalize(st);
  c.internal = false;
  return rows;
}

std::string sqlText(const std::string& text) {
  std::string out = "'";
  for (char ch : text) out += ch == '\'' ? std::string("''") : std::string(1, ch);
  return out + "'";
}

// One field of an engine table as its catalog row gives it.
struct EngineField {
  std::string name;
  int type, length, binaryFlag, scaleWord;
};

// RL_OK when field takes value, which then holds what the field stores (its
// bytes in out when they changed). The column's name serves the message of a
// refusal only (refusalOf): its text is not made for every value that passes.
int checkForField(const ParameterField& field, rlSqlValue& value, char (&out)[1024]) {
  if (field.description) return rlSqlFieldCheck(field.description.get(), &value, out, sizeof out);
  return rlSqlFieldValue(field.type, field.length, field.binaryFlag, field.scaleWord, nullptr, &value, out,
                         sizeof out);
}

// Why field refuses the value given, as "Column c: why" (out holds why
// already when the field was described with its name).
std::string refusalOf(const ParameterField& field, rlSqlValue given, char (&out)[1024]) {
  if (!field.description)
    rlSqlFieldValue(field.type, field.length, field.binaryFlag, field.scaleWord, field.column.c_str(), &given, out,
                    sizeof out);
  return "Column " + field.column + ": " + out;
}

// Whether the check kept the value as it was given.
bool keptAsGiven(const rlSqlValue& checked, const rlSqlValue& given) {
  return checked.kind == given.kind && checked.bytes == given.bytes && checked.integer == given.integer &&
         checked.kind != SQLITE_FLOAT;
}

// zv_field_value(value, type, length, binary flag, scale word, column): the
// value as the engine stores it in that field, or an error when the field
// refuses it, checked as the engine's own writers check theirs. Values that
// only the running statement knows (expressions, the rows of INSERT ...
// SELECT) pass through it on their way into a field of the engine's, as
// SQLite's loose typing would take anything.
void fieldValue(sqlite3_context* context, int, sqlite3_value** args) {
  rlSqlValue v{sqlite3_value_type(args[0]), 0, 0, nullptr, 0};
  switch (v.kind) {
    case SQLITE_NULL:
      sqlite3_result_null(context);
      return;
    case SQLITE_INTEGER:
      v.integer = sqlite3_value_int64(args[0]);
      break;
    case SQLITE_FLOAT:
      v.real = sqlite3_value_double(args[0]);
      break;
    default:
      // A text's bytes as they are: sqlite3_value_text would copy a bound
      // text that has no terminating NUL just to add one, and the check
      // reads the value by its length.
      v.bytes = static_cast<const char*>(sqlite3_value_blob(args[0]));
      v.size = size_t(sqlite3_value_bytes(args[0]));
      if (!v.bytes) v.bytes = "";  // empty bytes or text stay a value, not a null (as a lone ? binds them)
  }
  const rlSqlValue given = v;
  ParameterField field;
  field.type = sqlite3_value_int(args[1]);
  field.length = sqlite3_value_int(args[2]);
  field.binaryFlag = sqlite3_value_int(args[3]);
  field.scaleWord = sqlite3_value_int(args[4]);
  char out[1024];
  if (checkForField(field, v, out) != RL_OK) {
    static_cast<Connection*>(sqlite3_user_data(context))->valueRefused = true;
    const char* column = reinterpret_cast<const char*>(sqlite3_value_text(args[5]));
    field.column = column ? column : "";
    sqlite3_result_error(context, refusalOf(field, given, out).c_str(), -1);
    return;
  }
  if (keptAsGiven(v, given) && v.kind == SQLITE_INTEGER) {
    sqlite3_result_int64(context, v.integer);  // cheaper than a copy of the value
    return;
  }
  if (keptAsGiven(v, given)) {
    sqlite3_result_value(context, args[0]);
    return;
  }
  switch (v.kind) {
    case SQLITE_INTEGER:
      sqlite3_result_int64(context, v.integer);
      break;
    case SQLITE_FLOAT:
      sqlite3_result_double(context, v.real);
      break;
    case SQLITE_TEXT:
      sqlite3_result_text64(context, v.bytes, v.size, SQLITE_TRANSIENT, SQLITE_UTF8);
      break;
    case SQLITE_BLOB:
      sqlite3_result_blob64(context, v.bytes, v.size, SQLITE_TRANSIENT);
      break;
    default:
      sqlite3_result_null(context);
  }
}

// Why SQL may not set the engine's identity field: its values are the
// engine's, drawn from the seed and increment, as its other writers keep them.
std::string identityRefusal(const std::string& column) {
  return "Column " + column + ": Identity field [" + column + "] is given by the engine";
}

// zv_identity_kept(value, kept, column): the value written into the
// identity field of a table of the engine's, which must be the one the row
// keeps (an update that sets it as it is; kept NULL: an insert, which leaves
// it to the engine), or an error. A text of the kept number is that number,
// as the column's integer affinity would store it.
void identityKept(sqlite3_context* context, int, sqlite3_value** args) {
  sqlite3_value* given = args[0];
  bool same = sqlite3_value_type(args[1]) == SQLITE_NULL
                  ? sqlite3_value_type(given) == SQLITE_NULL
                  : sqlite3_value_numeric_type(given) == SQLITE_INTEGER &&
                        sqlite3_value_int64(given) == sqlite3_value_int64(args[1]);
  if (same) {
    sqlite3_result_value(context, args[1]);
    return;
  }
  static_cast<Connection*>(sqlite3_user_data(context))->valueRefused = true;
  const char* column = reinterpret_cast<const char*>(sqlite3_value_text(args[2]));
  sqlite3_result_error(context, identityRefusal(column ? column : "").c_str(), -1);
}

int registerFieldValue(Connection& c) {
  int rc = sqlite3_create_function_v2(c.db, "zv_field_value", 6, SQLITE_UTF8 | SQLITE_DETERMINISTIC, &c, fieldValue,
                                      nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return rc;
  return sqlite3_create_function_v2(c.db, "zv_identity_kept", 3, SQLITE_UTF8 | SQLITE_DETERMINISTIC, &c, identityKept,
                                    nullptr, nullptr, nullptr);
}

const EngineField* fieldNamed(const std::vector<EngineField>& fields, const std::string& column) {
  for (const EngineField& f : fields)
    if (strcasecmp(f.name.c_str(), column.c_str()) == 0) return &f;
  return nullptr;
}

// The call that passes source into field f.
std::string throughField(const EngineField& f, const std::string& source) {
  return "zv_field_value(" + source + ", " + std::to_string(f.type) + ", " + std::to_string(f.length) + ", " +
         std::to_string(f.binaryFlag) + ", " + std::to_string(f.scaleWord) + ", " + sqlText(f.name) + ")";
}

// The k-th identity value one insert draws (k from 1) of a table with its
// own seed and increment, read inside the insert's write. SQLite writes the
// sequence back when the statement ends, so each row of it reads the same.
// A falling identity (a negative increment) goes on below the lowest value
// the table holds, and so does a rising one above the highest when it has
// no sequence (one the library keeps: the fifth item "0", not the engine's).
std::string drawnIdentity(const std::vector<std::string>& identity, const std::string& ordinal) {
  bool falling = identity[3][0] == '-', sequenced = identity[4] == "1";
  std::string last = falling || !sequenced
                         ? "(SELECT " + std::string(falling ? "min(" : "max(") + quoteIdentifier(identity[1]) +
                               ") FROM main." + quoteIdentifier(identity[0]) + ")"
                         : "(SELECT seq FROM main.sqlite_sequence WHERE name = " + sqlText(identity[0]) + ")";
  return "(coalesce(" + last + ", " + identity[2] + " - (" + identity[3] + ")) + (" + identity[3] + ") * " + ordinal +
         ")";
}

std::vector<EngineField> engineFields(Connection& c, const std::string& table) {
  std::vector<EngineField> fields;
  for (auto& row : readRows(c,
                            "SELECT name, type, length, binary_flag, scale FROM main.rl_fields"
                            " WHERE tbl = ?1 COLLATE NOCASE ORDER BY pos",
                            table))
    fields.push_back({row[0], atoi(row[1].c_str()), atoi(row[2].c_str()), atoi(row[3].c_str()), atoi(row[4].c_str())});
  return fields;
}

// Whether the database holds the identities the library keeps (made with
// the first of them). Asked before reading them: a read of a table that is
// not there fails, and a failure leaves SQLite's connection holding an
// error that it then hands on at every statement's reset.
bool keptIdentitiesExist(Connection& c) {
  return !readRows(c, "SELECT 1 FROM main.sqlite_schema WHERE name = ?1", kIdentityTable).empty();
}

// The identity of a table: the engine's (from its catalog, drawn from its
// sequence) or the one the library keeps for a table made through SQL
// (while its column is there); no row when the table has neither.
std::vector<std::vector<std::string>> tableIdentity(Connection& c, const std::string& table) {
  auto identities = readRows(c,
                             "SELECT name, identity_field, identity_seed, identity_increment, '1' FROM main.rl_tables"
                             " WHERE name = ?1 COLLATE NOCASE AND identity_field IS NOT NULL",
                             table);
  if (!identities.empty() || !keptIdentitiesExist(c)) return identities;
  return readRows(c,
                  (std::string("SELECT tbl, field, seed, increment, '0' FROM main.") + kIdentityTable +
                   " WHERE tbl = ?1 COLLATE NOCASE AND EXISTS(SELECT 1 FROM pragma_table_info(?1, 'main')"
                   " WHERE name = field COLLATE NOCASE)")
                      .c_str(),
                  table);
}

// Fields and identity in one text, to tell whether a table still has the
// definitions a statement was prepared with.
std::string definitionsText(const std::vector<EngineField>& fields, const std::vector<std::vector<std::string>>& identities) {
  std::string text;
  for (const EngineField& f : fields)
    text += f.name + '\x1f' + std::to_string(f.type) + ',' + std::to_string(f.length) + ',' +
            std::to_string(f.binaryFlag) + ',' + std::to_string(f.scaleWord) + '\x1e';
  for (const auto& row : identities)
    for (const std::string& item : row) text += item + '\x1f';
  return text;
}

std::string definitionsNow(Connection& c, const CarriedDefinitions& carried) {
  return definitionsText(engineFields(c, carried.table),
                         carried.identity ? tableIdentity(c, carried.table) : std::vector<std::vector<std::string>>());
}

// "INSERT ... SELECT" into an engine table: the SELECT becomes a WITH
// table, its columns go in through zv_field_value and the identity is
// drawn row by row.
template <class NamesEngineIdentity>
void keepSelectedValues(const WrittenValues& written, const std::vector<EngineField>& fields,
                        const std::vector<std::string>* identity, const NamesEngineIdentity& namesEngineIdentity,
                        Rewritten& text) {
  std::string columns, selected;
  bool rewrite = false, identityGiven = false;
  for (size_t i = 0; i < written.targetColumns.size(); ++i) {
    const std::string& target = written.targetColumns[i];
    std::string source = "zv_c" + std::to_string(i + 1);
    std::string value = source;
    if (const EngineField* f = fieldNamed(fields, target)) {
      value = throughField(*f, source);
      rewrite = true;
    }
    if (namesEngineIdentity(target)) {
      // Each row leaves the engine's identity to the engine, or is refused.
      value = "zv_identity_kept(" + source + ", NULL, " + sqlText(target) + ")";
      rewrite = true;
    }
    if (identity && (strcasecmp(target.c_str(), (*identity)[1].c_str()) == 0 || namesEngineIdentity(target))) {
      value = "coalesce(" + value + ", " +
              drawnIdentity(*identity, "sum(" + source + " IS NULL) OVER (ROWS UNBOUNDED PRECEDING)") + ")";
      identityGiven = rewrite = true;
    }
    columns += (i ? ", " : "") + source;
    selected += (i ? ", " : "") + value;
  }
  bool identityAdded = identity && !identityGiven && written.columnsListed;
  if (identityAdded) selected += ", " + drawnIdentity(*identity, "row_number() OVER ()");
  if (!rewrite && !identityAdded) return;
  std::string select = text.text.substr(written.selectBegin, written.selectEnd - written.selectBegin);
  // WHERE true: SQLite needs it to tell an upsert clause after the SELECT from a join's ON.
  text.replace(written.selectBegin, written.selectEnd - written.selectBegin,
               "SELECT " + selected + " FROM zv_source WHERE true");
  if (identityAdded) text.replace(written.columnListClose, 0, ", " + quoteIdentifier((*identity)[1]));
  text.replace(written.statementBegin, 0,
               std::string(written.withClause ? ", " : "WITH ") + "zv_source(" + columns + ") AS (" + select + ") ");
}

// Whether a write names a table of the engine's: one in main that no
// temporary table of the same name hides.
bool aimsAtMain(Connection& c, const WrittenValues& written) {
  if (!written.schema.empty()) return strcasecmp(written.schema.c_str(), "main") == 0;
  return readRows(c, "SELECT 1 FROM temp.sqlite_master WHERE type = 'table' AND name = ?1 COLLATE NOCASE",
                  written.table)
      .empty();
}

std::string quotedColumnList(const std::vector<EngineField>& fields) {
  std::string list;
  for (const EngineField& f : fields) list += (list.empty() ? " (" : ", ") + quoteIdentifier(f.name);
  return list + ")";
}

// Where each parameter of the text is, by its number, when all of them are
// "?" (none numbered or named: their numbers are then their order); none
// otherwise.
std::vector<size_t> anonymousParameters(const std::string& text) {
  std::vector<size_t> at;
  std::vector<Token> toks = tokenize(text);
  for (size_t i = 0; i < toks.size(); ++i) {
    if (toks[i].kind != TokenKind::Punct) continue;
    char c = text[toks[i].begin];
    bool numbered = c == '?' && i + 1 < toks.size() && toks[i + 1].kind == TokenKind::Number;
    if (numbered || c == ':' || c == '@' || c == '$') return {};
    if (c == '?') at.push_back(toks[i].begin);
  }
  return at;
}

// Makes the parameter at offset (one of anonymous) checked as it is set for f.
bool takeParameterField(const std::vector<size_t>& anonymous, size_t offset, const EngineField& f,
                        std::vector<ParameterField>* parameters) {
  auto found = std::lower_bound(anonymous.begin(), anonymous.end(), offset);
  if (found == anonymous.end() || *found != offset) return false;
  parameters->resize(anonymous.size());
  ParameterField& p = (*parameters)[size_t(found - anonymous.begin())];
  p = {true, f.type, f.length, f.binaryFlag, f.scaleWord, f.name, std::string(),
       std::shared_ptr<rlSqlField>(rlSqlFieldNew(f.type, f.length, f.binaryFlag, f.scaleWord, f.name.c_str()),
                                   rlSqlFieldFree)};
  rlSqlFieldShortcutOf(p.description.get(), &p.shortcut);
  return true;
}

// An INSERT or UPDATE of a table the engine made writes what the engine's
// own writers would: every value checked against its field (declared
// length, integer range, numbers, dates, JSON) and converted as they
// convert it, a decimal with every digit, and an insert that leaves the
// identity to the database draws it from its seed and increment. A value
// that is a parameter alone is checked as it is set when parameters is
// given (each parameter's field goes there, by its number).
int keepEngineValues(Connection& c, Rewritten& text, std::vector<ParameterField>* parameters,
                     CarriedDefinitions* carried) {
  if (text.words.empty() || (text.words[0] != "insert" && text.words[0] != "replace" && text.words[0] != "update" &&
                             text.words[0] != "with"))
    return ZVSQL_OK;
  std::vector<EngineField> fields;
  bool fieldsRead = false;
  auto readFields = [&](const std::string& table) {
    if (fieldsRead) return;
    fieldsRead = true;
    fields = engineFields(c, table);
  };
  size_t tableColumns = 0;
  auto columnsOf = [&](const std::string& table) {
    readFields(table);
    std::vector<std::string> columns;
    for (auto& row : readRows(c, "SELECT name FROM pragma_table_info(?1, 'main')", table)) columns.push_back(row[0]);
    tableColumns = columns.size();
    return columns;
  };
  WrittenValues written = writtenValues(text.text, columnsOf);
  if (written.table.empty()) return ZVSQL_OK;
  readFields(written.table);
  bool inserts = strcasecmp(written.verb.c_str(), "insert") == 0 || strcasecmp(written.verb.c_str(), "replace") == 0;
  auto identities = tableIdentity(c, written.table);
  if (!aimsAtMain(c, written)) return ZVSQL_OK;
  // Carried for a table of SQL's own too: made again as a table of the
  // engine's, the statement would write its fields unchecked.
  *carried = {written.table, true, definitionsText(fields, identities)};
  // The engine's identity field (its values are the engine's alone) and
  // whether a column names it, by its name or as the row id it is.
  const std::string engineIdentity = !identities.empty() && identities[0][4] == "1" ? identities[0][1] : "";
  auto namesEngineIdentity = [&](const std::string& column) {
    return !engineIdentity.empty() &&
           (strcasecmp(column.c_str(), engineIdentity.c_str()) == 0 || strcasecmp(column.c_str(), "rowid") == 0 ||
            strcasecmp(column.c_str(), "_rowid_") == 0 || strcasecmp(column.c_str(), "oid") == 0);
  };
  if (fields.empty() && identities.empty()) return ZVSQL_OK;
  // A table of the engine's has columns of its own besides its fields (the
  // record id of a table without an identity, the partition): the rows of
  // an insert that lists no columns may give the fields alone, in their order.
  bool fieldsForColumns = !written.columnsListed && written.rows > 0 && !fields.empty() &&
                          fields.size() < tableColumns &&
                          std::all_of(written.rowItems.begin(), written.rowItems.end(),
                                      [&](size_t items) { return items == fields.size(); });
  if (fieldsForColumns)
    written = writtenValues(text.text, [&](const std::string&) {
      std::vector<std::string> columns;
      for (const EngineField& f : fields) columns.push_back(f.name);
      return columns;
    });
  struct Edit {
    size_t begin, length;
    std::string with;
  };
  // Edits apply from the end; of two insertions at one place the later one
  // made applies first, so the earlier one made stays in front of it.
  auto comesFirst = [](const Edit& a, const Edit& b) { return a.begin > b.begin; };
  std::vector<Edit> edits;
  if (fieldsForColumns) edits.push_back({written.tableEnd, 0, quotedColumnList(fields)});
  // (an insert from a SELECT moves its text: its parameters are checked in the statement)
  std::vector<size_t> anonymous = parameters && !written.fromSelect ? anonymousParameters(text.text)
                                                                    : std::vector<size_t>();
  for (const auto* list : {&written.values, &written.upsertValues})
    for (const ColumnValue& v : *list) {
      if (namesEngineIdentity(v.column)) {
        // An insert's value must leave the identity to the engine (NULL, or
        // an expression found NULL when it runs: below); a SET may only set
        // the value the row keeps.
        bool sets = !inserts || list != &written.values;
        if (v.length == 0 || (!sets && v.kind != ColumnValue::Null && v.kind != ColumnValue::Other))
          return c.fail(ZVSQL_CONVERSION, identityRefusal(engineIdentity), text.callerOffset(long(v.begin)));
        if (sets) {
          edits.push_back(
              {v.begin + v.length, 0, ", " + quoteIdentifier(engineIdentity) + ", " + sqlText(engineIdentity) + ")"});
          edits.push_back({v.begin, 0, "zv_identity_kept("});
        }
        continue;
      }
      const EngineField* f = fieldNamed(fields, v.column);
      if (!f || v.kind == ColumnValue::Null) continue;
      if (v.length == 0) {
        if (v.kind == ColumnValue::Other)
          return c.fail(ZVSQL_CONVERSION, "Column " + v.column +
                                              ": a value set together with other columns from one row cannot be "
                                              "checked; set each column of the table on its own");
        continue;
      }
      // (an update's and an upsert's values are checked only for the rows they write)
      bool everyRun = inserts && list == &written.values;
      if (everyRun && v.kind == ColumnValue::Other && v.length == 1 &&
          takeParameterField(anonymous, v.begin, *f, parameters))
        continue;
      if (v.kind == ColumnValue::Other) {
        // Known only when the statement runs: checked then.
        std::string call = throughField(*f, "");
        edits.push_back({v.begin + v.length, 0, call.substr(call.find(','))});
        edits.push_back({v.begin, 0, "zv_field_value("});
        continue;
      }
      rlSqlValue literal{SQLITE_TEXT, 0, 0, v.literal.data(), v.literal.size()};
      if (v.kind == ColumnValue::Number) {
        const char* b = v.literal.c_str() + (v.literal[0] == '+' ? 1 : 0);
        auto [end, ec] = std::from_chars(b, v.literal.c_str() + v.literal.size(), literal.integer);
        // Not a 64-bit integer: a double, but a decimal takes the digits as
        // written, and so does an integer field an integer too large for a double.
        bool integer = ec == std::errc() && end == v.literal.c_str() + v.literal.size();
        bool digits = v.literal.find_first_not_of("+-0123456789") == std::string::npos;
        RlTypeClass kind = rlTypeClass(f->type);
        literal.kind = integer                                                             ? SQLITE_INTEGER
                       : kind == RL_CLASS_DECIMAL || (kind == RL_CLASS_INTEGER && digits) ? SQLITE_TEXT
                                                                                          : SQLITE_FLOAT;
        if (literal.kind == SQLITE_FLOAT) literal.real = std::strtod(v.literal.c_str(), nullptr);
      }
      char stored[1024];
      int rc = rlSqlFieldLiteral(f->type, f->length, f->binaryFlag, f->scaleWord, f->name.c_str(), &literal, stored,
                                 sizeof stored);
      if (rc != RL_OK)
        return c.fail(ZVSQL_CONVERSION, "Column " + v.column + ": " + stored, text.callerOffset(long(v.begin)));
      if (*stored) edits.push_back({v.begin, v.length, stored});
    }
  const std::vector<std::string>* identity = nullptr;
  // (SQLite's own sequence draws an engine's identity of (1,1); one the library keeps it draws always)
  if (!identities.empty() && (identities[0][4] == "0" || identities[0][2] != "1" || identities[0][3] != "1"))
    identity = &identities[0];
  if ((identity || !engineIdentity.empty()) && written.rows > 0) {
    const std::string& column = identity ? (*identity)[1] : engineIdentity;
    size_t drawn = 0;
    bool given = false;
    for (const ColumnValue& v : written.values)
      if (strcasecmp(v.column.c_str(), column.c_str()) == 0 || namesEngineIdentity(v.column)) {
        given = true;
        if (v.kind == ColumnValue::Null && identity)
          edits.push_back({v.begin, v.length, drawnIdentity(*identity, std::to_string(++drawn))});
        if (v.kind != ColumnValue::Other || !inserts || engineIdentity.empty()) continue;
        // Known when the statement runs: NULL there, or refused.
        std::string kept = ", NULL, " + sqlText(engineIdentity) + ")";
        if (identity) kept += ", " + drawnIdentity(*identity, std::to_string(++drawn)) + ")";
        edits.push_back({v.begin + v.length, 0, kept});
        edits.push_back({v.begin, 0, identity ? "coalesce(zv_identity_kept(" : "zv_identity_kept("});
      }
    if (!given && written.columnsListed && identity) {
      edits.push_back({written.columnListClose, 0, ", " + quoteIdentifier(column)});
      for (size_t close : written.rowCloses) edits.push_back({close, 0, ", " + drawnIdentity(*identity, std::to_string(++drawn))});
    }
  }
  std::reverse(edits.begin(), edits.end());
  std::stable_sort(edits.begin(), edits.end(), comesFirst);
  for (const Edit& e : edits) text.replace(e.begin, e.length, e.with);
  // (an insert from a SELECT has no VALUES: nothing above moved its text)
  if (written.fromSelect) keepSelectedValues(written, fields, identity, namesEngineIdentity, text);
  return ZVSQL_OK;
}

// Whether the prepared statement numbers its parameters as the text was read
// when their fields were taken: each "?" in order, none named.
bool parametersAsRead(Command& cmd) {
  if (cmd.parameterFields.empty()) return true;
  if (size_t(sqlite3_bind_parameter_count(cmd.stmt)) != cmd.parameterFields.size()) return false;
  for (size_t i = 0; i < cmd.parameterFields.size(); ++i)
    if (sqlite3_bind_parameter_name(cmd.stmt, int(i) + 1)) return false;
  return true;
}

// checkWhenSet: parameters that stand alone for a field of the engine's are
// checked as they are set; otherwise inside the statement.
// Whether the statement is a write whose rows SQLite counts: INSERT, REPLACE,
// UPDATE or DELETE, alone or after a WITH clause (whose queries sit in
// parentheses). EXPLAIN, definitions and queries change no counted row.
bool countsChangedRows(const std::string& text) {
  int depth = 0;
  bool afterWith = false;
  for (const Token& t : tokenize(text)) {
    if (t.kind == TokenKind::Space || t.kind == TokenKind::Comment) continue;
    if (t.kind == TokenKind::Punct && text[t.begin] == '(') ++depth;
    if (t.kind == TokenKind::Punct && text[t.begin] == ')') --depth;
    if (t.kind != TokenKind::Word || depth > 0) {
      if (!afterWith) return false;
      continue;
    }
    bool write = isWord(text, t, "insert") || isWord(text, t, "replace") || isWord(text, t, "update") ||
                 isWord(text, t, "delete");
    if (!afterWith && isWord(text, t, "with")) {
      afterWith = true;
      continue;
    }
    if (write || !afterWith || isWord(text, t, "select") || isWord(text, t, "values")) return write;
  }
  return false;
}

int prepareCommand(Command& cmd, const char* sql, bool checkWhenSet = true) {
  Connection& c = *cmd.conn;
  cmd.finalize();
  // Read here, not per execute: looking it up scans the environment, and a
  // statement prepared once may run for every row.
  cmd.mostSeconds = maxStatementSeconds();
  if (!sql) return c.fail(ZVSQL_BAD_ARGUMENT, "No statement text");
  cmd.text = rewriteDialect(sql);
  if (cmd.text.refused) return c.fail(ZVSQL_REFUSED, cmd.text.refusal);
  if (triggerNamesEngineTable(cmd.text.text)) return c.fail(ZVSQL_REFUSED, kEngineTableRefusal);
  if (triggerWritesEngineFields(c, cmd.text.text))
    return c.fail(ZVSQL_REFUSED, kTriggerWritesEngineTable);
  if (int rc = keepEngineValues(c, cmd.text, checkWhenSet ? &cmd.parameterFields : nullptr, &cmd.carried);
      rc != ZVSQL_OK)
    return rc;
  int own = prepareOwnStatement(cmd, sql);
  if (own == ZVSQL_OK && c.readOnly) {
    cmd.finalize();
    return c.fail(ZVSQL_REFUSED, kAdministratorsWrite);
  }
  if (own >= 0) return own;
  // The catalog is read through its schema name, or by the column procedure.
  if (cmd.text.mentions(kCatalogOwner) || cmd.text.mentions("sqlprocedurecols2x")) {
    int rc = refreshCatalog(c);
    if (rc != SQLITE_OK) return rc;
  }
  std::string renamed, renamedTo;
  bool renames = parseTableRename(cmd.text.text, &renamed, &renamedTo);
  if (renames && enginesOwnTable(renamedTo.c_str())) return c.fail(ZVSQL_REFUSED, kEngineTableRefusal);
  const char* tail = nullptr;
  c.refusal.clear();
  c.droppedTable.clear();
  c.droppedIndex.clear();
  c.droppedIndexTable.clear();
  c.alteredTable.clear();
  c.createdTable.clear();
  c.triggerWrites.clear();
  cmd.identityTable.clear();
  cmd.identityAltered.clear();
  c.schemaChange = !cmd.text.words.empty() && (cmd.text.words[0] == "drop" || cmd.text.words[0] == "alter");
  int rc = sqlite3_prepare_v2(c.db, cmd.text.text.c_str(), int(cmd.text.text.size()), &cmd.stmt, &tail);
  if (rc != SQLITE_OK) {
    long pos = cmd.text.callerOffset(sqlite3_error_offset(c.db));
    // A refusal of the authorizer may surface as SQLite's plain error (functions do).
    bool refused = rc == SQLITE_AUTH || !c.refusal.empty();
    std::string msg = refused && !c.refusal.empty() ? c.refusal : sqlite3_errmsg(c.db);
    cmd.stmt = nullptr;
    return c.fail(refused ? ZVSQL_REFUSED : sqlite3_extended_errcode(c.db), msg, pos);
  }
  if (!cmd.stmt) return c.fail(ZVSQL_EMPTY_STATEMENT, "The text holds no statement");
  if (!parametersAsRead(cmd)) return prepareCommand(cmd, sql, false);  // read as SQLite does not: check in it
  if (!onlyBlanks(tail)) {
    long pos = cmd.text.callerOffset(long(tail - cmd.text.text.c_str()));
    cmd.finalize();
    return c.fail(ZVSQL_MULTIPLE, "One statement at a time: the text goes on after its first statement", pos);
  }
  if (c.readOnly && !sqlite3_stmt_readonly(cmd.stmt)) {
    cmd.finalize();
    return c.fail(ZVSQL_REFUSED, kAdministratorsWrite);
  }
  // A trigger's body names a table that may be made after it: the one that
  // fires into a table of the engine's now is refused as its making would be.
  for (const std::string& table : c.triggerWrites)
    if (engineMadeTable(c, table)) {
      cmd.finalize();
      return c.fail(ZVSQL_REFUSED, kTriggerWritesEngineTable);
    }
  if (dropsEngineIndex(c)) {
    cmd.finalize();
    return c.fail(ZVSQL_REFUSED, "The indexes of a table the engine made are changed through the engine");
  }
  if (changesEngineFields(c, cmd.text, renames, c.alteredTable)) {
    cmd.finalize();
    return c.fail(ZVSQL_REFUSED,
                  "The fields of a table the engine made are added, renamed or removed through the engine");
  }
  bool keptIdentity = !cmd.text.identityColumn.empty();
  if (keptIdentity && c.createdTable.empty()) {
    cmd.finalize();
    return c.fail(ZVSQL_REFUSED, "An identity is kept for the tables of main only");
  }
  // (a "create table if not exists" of a table that is there makes nothing)
  if (keptIdentity &&
      readRows(c, "SELECT 1 FROM main.sqlite_schema WHERE name = ?1 COLLATE NOCASE", c.createdTable).empty())
    cmd.identityTable = c.createdTable;
  if (!renames && !c.alteredTable.empty() && !engineMadeTable(c, c.alteredTable) &&
      !tableIdentity(c, c.alteredTable).empty())
    cmd.identityAltered = c.alteredTable;
  cmd.schemaTable = !c.droppedTable.empty() ? c.droppedTable : renames ? c.alteredTable : "";
  cmd.renamedTo = c.droppedTable.empty() && renames ? renamedTo : "";
  cmd.parameters.resize(size_t(sqlite3_bind_parameter_count(cmd.stmt)));
  cmd.unbound = cmd.parameters.size();
  cmd.writes = !sqlite3_stmt_readonly(cmd.stmt);
  cmd.countsChanges = cmd.writes && countsChangedRows(cmd.text.text);
  return ZVSQL_OK;
}

// Opens the transaction that keeps work until commit or rollback (see
// beginIfNeeded). Out of line: a transaction's first statement only.
[[gnu::noinline]] int begin(Command& cmd) {
  Connection& c = *cmd.conn;
  if (sqlite3_stmt_readonly(cmd.stmt) && c.isolation < 2) return SQLITE_OK;
  if (sqlite3_stmt_readonly(cmd.stmt)) {
    // transaction statements themselves are read-only
    const char* sql = sqlite3_sql(cmd.stmt);
    std::string first;
    for (const Token& t : tokenize(sql))
      if (t.kind == TokenKind::Word) {
        first = std::string(sql + t.begin, t.length);
        break;
      }
    for (const char* w : {"begin", "commit", "end", "rollback", "savepoint", "release", "pragma"})
      if (strcasecmp(first.c_str(), w) == 0) return SQLITE_OK;
  }
  return runInternal(c, "BEGIN");
}

// Opens the transaction unless the caller commits each statement or one is open.
[[gnu::hot]] int beginIfNeeded(Command& cmd) {
  Connection& c = *cmd.conn;
  return c.clientAutoCommit || !sqlite3_get_autocommit(c.db) ? SQLITE_OK : begin(cmd);
}

bool isIntegerType(int16_t type) {
  return type == ZVSQL_TYPE_TINYINT || type == ZVSQL_TYPE_SMALLINT || type == ZVSQL_TYPE_INTEGER ||
         type == ZVSQL_TYPE_BIGINT;
}

// The unsigned and decimal fields of the engine's tables that the
// statement's integer and decimal columns come from. The column's declared
// SQL type gives an integer's width only and a decimal's places not at all;
// the engine's catalog row says the rest.
[[gnu::cold]] std::vector<SourceField> sourceFieldsOfColumns(Connection& c, sqlite3_stmt* s) {
  static const std::string query =
      "SELECT name, type, scale, binary_flag FROM main.rl_fields WHERE tbl = ?1 COLLATE NOCASE AND type IN (" +
      std::to_string(RL_TYPE_UTINYINT) + ", " + std::to_string(RL_TYPE_USMALLINT) + ", " +
      std::to_string(RL_TYPE_UINTEGER) + ", " + std::to_string(RL_TYPE_UBIGINT) + ", " + std::to_string(RL_TYPE_NUMBER) +
      ", " + std::to_string(RL_TYPE_MONEY) + ", " + std::to_string(RL_TYPE_MONEY4) + ")";
  std::vector<SourceField> fields;
  std::set<std::string> tablesRead;  // as SQLite names them
  for (int i = 0; i < sqlite3_column_count(s); ++i) {
    int scale = 0;
    const char* table = sqlite3_column_table_name(s, i);
    const char* database = sqlite3_column_database_name(s, i);
    const int16_t type = typeOfDeclared(sqlite3_column_decltype(s, i), &scale);
    const bool described = isIntegerType(type) || type == ZVSQL_TYPE_NUMERIC || type == ZVSQL_TYPE_MONEY;
    if (!table || !database || strcmp(database, "main") != 0 || !described || !tablesRead.insert(table).second)
      continue;
    for (auto& row : readRows(c, query.c_str(), table)) {
      const int engineType = atoi(row[1].c_str());
      fields.push_back({table, row[0], engineType,
                        rlKeptDecimals(engineType, atoi(row[3].c_str()), rlScaleOfWord(atoi(row[2].c_str())))});
    }
  }
  return fields;
}

// The engine field column i comes from, or null. (A statement SQLite
// prepared again since they were read may have its columns elsewhere.)
const SourceField* sourceFieldOf(const std::vector<SourceField>& fields, sqlite3_stmt* s, int i) {
  const char* table = sqlite3_column_table_name(s, i);
  const char* column = sqlite3_column_origin_name(s, i);
  for (const SourceField& f : fields)
    if (table && column && strcasecmp(f.table.c_str(), table) == 0 && strcasecmp(f.name.c_str(), column) == 0)
      return &f;
  return nullptr;
}

// The names, types and scales of a cursor's columns. (Out of line: a run
// of a statement without columns leaves it.)
[[gnu::noinline]] void describeColumns(Cursor& cur, sqlite3_stmt* s) {
  cur.types.clear();  // (of the cursor's run before)
  cur.scales.clear();
  cur.names.clear();
  cur.unsignedWhole.clear();
  Command& cmd = *cur.command;
  if (!cmd.sourceFieldsRead) {  // once per prepare, not per execute
    cmd.sourceFields = sourceFieldsOfColumns(*cmd.conn, s);
    cmd.sourceFieldsRead = true;
  }
  for (int i = 0; i < cur.columns; ++i) {
    const char* name = sqlite3_column_name(s, i);
    cur.names.push_back(name ? name : "");
    int scale = 0;
    int16_t type = typeOfDeclared(sqlite3_column_decltype(s, i), &scale);
    const SourceField* field = cmd.sourceFields.empty() ? nullptr : sourceFieldOf(cmd.sourceFields, s, i);
    const int engineType = field ? field->engineType : 0;
    if (const char* widened = unsignedFieldSqlType(engineType)) type = typeOfDeclared(widened, &scale);
    if (field && rlTypeClass(engineType) == RL_CLASS_DECIMAL) scale = field->keptDecimals;
    cur.unsignedWhole.push_back(engineType == RL_TYPE_UBIGINT);
    if (type == 0) {
      int storage = cur.state == CursorState::OnRow ? sqlite3_column_type(s, i) : SQLITE_NULL;
      type = storage == SQLITE_INTEGER ? 16 : storage == SQLITE_FLOAT ? 6 : storage == SQLITE_BLOB ? 26 : 21;
    }
    if (cur.names.back() == "rowid") type = 1;  // the grid's row identifier is a text
    cur.types.push_back(type);
    cur.scales.push_back(scale);
  }
}

// Column names, types and scales, fixed for the cursor's life. (A statement
// without columns, a write run for every row, has nothing to describe.)
[[gnu::hot]] inline void describe(Cursor& cur, sqlite3_stmt* s) {
  cur.columns = sqlite3_column_count(s);
  if (cur.columns > 0 || !cur.names.empty()) describeColumns(cur, s);
}

int runToEnd(Command& cmd) {
  int rc;
  int code;
  startRun(cmd);
  while ((code = stepStatement(cmd, &rc)) == ZVSQL_OK && rc == SQLITE_ROW) {
  }
  if (code != ZVSQL_OK) return code;
  cmd.affected = changesOfRun(cmd);
  sqlite3_reset(cmd.stmt);
  return ZVSQL_OK;
}

bool allBound(const Command& cmd) { return cmd.unbound == 0; }

// The declared type of the column an "x = ?" assignment of the k-th
// parameter targets in "update t set ...", or null.
const char* targetDeclaredType(Command& cmd, int index) {
  const std::string& sql = cmd.text.text;
  std::vector<Token> toks;
  for (const Token& t : tokenize(sql))
    if (t.kind != TokenKind::Space && t.kind != TokenKind::Comment) toks.push_back(t);
  if (toks.size() < 4 || !isWord(sql, toks[0], "update")) return nullptr;
  size_t k = 1;
  std::string table = identifierOf(sql, toks[k]);
  if (k + 2 < toks.size() && sql[toks[k + 1].begin] == '.') table = identifierOf(sql, toks[k += 2]);
  int seen = -1;
  for (size_t i = k; i < toks.size(); ++i) {
    if (toks[i].kind != TokenKind::Punct || sql[toks[i].begin] != '?' || ++seen != index) continue;
    // (a parameter bound for a field of the engine's is passed through its check)
    size_t at = i >= 3 && sql[toks[i - 1].begin] == '(' && isWord(sql, toks[i - 2], "zv_field_value") ? i - 2 : i;
    if (at < 2 || sql[toks[at - 1].begin] != '=') return nullptr;
    std::string column = identifierOf(sql, toks[at - 2]);
    const char* declared = nullptr;
    Connection& c = *cmd.conn;
    c.internal = true;
    int rc = sqlite3_table_column_metadata(c.db, "main", table.c_str(), column.c_str(), &declared, nullptr, nullptr,
                                           nullptr, nullptr);
    c.internal = false;
    return rc == SQLITE_OK ? declared : nullptr;
  }
  return nullptr;
}

bool validUtf8(const unsigned char* p, int n) {
  for (int i = 0; i < n;) {
    int len = p[i] < 0x80 ? 1 : (p[i] >> 5) == 6 ? 2 : (p[i] >> 4) == 14 ? 3 : (p[i] >> 3) == 30 ? 4 : 0;
    if (!len || i + len > n) return false;
    for (int k = 1; k < len; ++k)
      if ((p[i + k] & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

// Why a parameter cannot be bound now (see readyToBind).
[[gnu::cold]] int notReadyToBind(Command& cmd, int index) {
  Connection& c = *cmd.conn;
  if (!c.db) return c.fail(ZVSQL_NOT_CONNECTED, "The connection is not logged on");
  if (!cmd.stmt) return c.fail(ZVSQL_NOT_PREPARED, "No statement is prepared on the command");
  return c.fail(ZVSQL_BAD_PARAMETER, "Parameter " + std::to_string(index) + " is out of range (the statement has " +
                                         std::to_string(cmd.parameters.size()) + ")");
}

// Binding needs a statement that is not running: a run still on a row ends.
[[gnu::always_inline]] inline int readyToBind(Command& cmd, int index) {
  if (!cmd.conn->db || !cmd.stmt || index < 0 || size_t(index) >= cmd.parameters.size())
    return notReadyToBind(cmd, index);
  endPresentRun(cmd);
  return ZVSQL_OK;
}

// Keeps the refusal of the value set last into field (empty: none).
void keepRefusal(Command& cmd, ParameterField& field, std::string refusal) {
  if (refusal.empty() && field.refusal.empty()) return;  // (a value that passes after one that passed touches no text)
  cmd.refusedParameters += int(!refusal.empty()) - int(!field.refusal.empty());
  field.refusal = std::move(refusal);
}

// Binds a value its field does not keep as it came, or refuses (see
// bindChecked). Out of line: the values a field keeps as they come skip it.
template <class Bind>
[[gnu::noinline]] int bindThroughCheck(Command& cmd, ParameterField& field, int at, const rlSqlValue& given, Bind&& bind) {
  sqlite3_stmt* s = cmd.stmt;
  rlSqlValue v = given;
  char out[1024];
  keepRefusal(cmd, field, checkForField(field, v, out) == RL_OK ? std::string() : refusalOf(field, given, out));
  if (!field.refusal.empty() || keptAsGiven(v, given)) return bind(s, at);
  if (v.kind == SQLITE_INTEGER) return sqlite3_bind_int64(s, at, v.integer);
  if (v.kind == SQLITE_FLOAT) return sqlite3_bind_double(s, at, v.real);
  if (v.kind == SQLITE_TEXT) return sqlite3_bind_text64(s, at, v.bytes, v.size, SQLITE_TRANSIENT, SQLITE_UTF8);
  if (v.kind == SQLITE_BLOB) return sqlite3_bind_blob64(s, at, v.bytes, v.size, SQLITE_TRANSIENT);
  return sqlite3_bind_null(s, at);
}

// Binds parameter index (from 0) of a statement ready to bind: as given
// (bind) when its field does not check values as they are set, or keeps the
// value as it comes (keeps settles that on the field's shortcut without
// making the value) and no refusal of a value set before is to be cleared;
// else through the field's check, on the value made by given().
template <class Given, class Bind, class Keeps>
int bindChecked(Command& cmd, int index, Given&& given, const char* doing, Bind&& bind, Keeps&& keeps) {
  int at = index + 1;
  ParameterField* field = size_t(index) < cmd.parameterFields.size() ? &cmd.parameterFields[size_t(index)] : nullptr;
  int rc = !field || !field->checked || (keeps(field->shortcut) && field->refusal.empty())
               ? bind(cmd.stmt, at)
               : bindThroughCheck(cmd, *field, at, given(), bind);
  if (rc != SQLITE_OK) return cmd.conn->failSqlite(rc, doing);
  Parameter& parameter = cmd.parameters[size_t(index)];
  if (!parameter.bound) {
    parameter.bound = true;
    --cmd.unbound;
  }
  return ZVSQL_OK;
}

// The same, the shortcut asked about the value given() makes.
template <class Given, class Bind>
int bindChecked(Command& cmd, int index, Given&& given, const char* doing, Bind&& bind) {
  return bindChecked(cmd, index, given, doing, bind,
                     [&](const rlSqlFieldShortcut& f) { return rlSqlKeptAsItComes(f, given()); });
}

template <class Given, class Bind, class... Keeps>
[[gnu::hot]] int bindParameter(const LockedCommand& cmd, int index, Given&& given, Bind&& bind, Keeps&&... keeps) {
  if (!cmd) return ZVSQL_BAD_HANDLE;
  int rc = readyToBind(*cmd, index);
  if (rc != ZVSQL_OK) return rc;
  return bindChecked(*cmd, index, given, "binding a parameter", bind, keeps...);
}

// The member of a time stamp outside its range, or null. (Whether the day
// is in its month is the field's to say, as for a text.)
const char* stampMemberOutOfRange(const zvsqlTimeStamp& v) {
  if (v.month < 1 || v.month > 12) return "month";
  if (v.day < 1 || v.day > 31) return "day";
  if (v.hour > 23) return "hour";
  if (v.minute > 59) return "minute";
  if (v.second > 59) return "second";
  if (v.millisecond > 999) return "millisecond";
  return nullptr;
}

rlSqlValue nullValue() { return {SQLITE_NULL, 0, 0, nullptr, 0}; }
rlSqlValue integerValue(int64_t value) { return {SQLITE_INTEGER, value, 0, nullptr, 0}; }
rlSqlValue bytesValue(int kind, const void* bytes, size_t size) {
  return {kind, 0, 0, static_cast<const char*>(bytes), size};
}

std::vector<std::string> databasesOf(ZVSession* session, const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (!entry.is_regular_file(ec) || entry.path().extension() != ".db") continue;
    std::string name = entry.path().stem().string();
    try {
      if (session->FindDatabase(name.c_str())) names.push_back(name);
    } catch (const ZVException&) {
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

// "PORT@HOST:DATABASE", HOST possibly "SERVER@HOST".
bool parseConnectString(const std::string& text, std::string* server, std::string* database) {
  size_t at = text.find('@');
  size_t colon = text.rfind(':');
  if (at == std::string::npos || colon == std::string::npos || colon < at || at == 0) return false;
  for (size_t i = 0; i < at; ++i)
    if (!isdigit(static_cast<unsigned char>(text[i]))) return false;
  std::string host = text.substr(at + 1, colon - at - 1);
  *database = text.substr(colon + 1);
  if (host.find('@') != std::string::npos) {
    *server = host;
  } else {
    const char* env = getenv("ZVSQL_SERVER");
    *server = std::string(env && *env ? env : kDefaultServer) + "@" + host;
  }
  return !database->empty();
}

// The most one statement may build: a value (text or bytes) of at most
// kMaxValueBytes, as SQLite's length bound; temporary tables of at most
// kMaxTemporaryBytes together. Past either the statement fails with
// SQLite's "too big" or "full" and the connection goes on; what the
// engine's writers store stays well within them. Temporary tables, sorts
// and the sets of DISTINCT and GROUP BY are kept in temporary files
// (temp_store FILE), so that they hold no more memory than their page
// caches, however many rows they take.
constexpr int kMaxValueBytes = 32 << 20;
constexpr int kMaxTemporaryBytes = 64 << 20;

void boundWhatStatementsBuild(Connection& c) {
  sqlite3_limit(c.db, SQLITE_LIMIT_LENGTH, kMaxValueBytes);
  sqlite3_stmt* s = nullptr;
  int pageSize = 4096;
  c.internal = true;
  if (sqlite3_prepare_v2(c.db, "PRAGMA temp.page_size", -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
    pageSize = std::max(sqlite3_column_int(s, 0), 512);
  sqlite3_finalize(s);
  c.internal = false;
  runInternal(c, ("PRAGMA temp.max_page_count = " + std::to_string(kMaxTemporaryBytes / pageSize)).c_str());
}

// Whether the connection's logon was ended by an administrator (the
// monitor's kill). Statements do not call the engine: they read its flags,
// without a lock.
bool logonEnded(const Connection& c) { return c.session && c.session->IsEnded(); }

// Every statement of such a connection is refused as the engine refuses
// every call of such a logon, and what it had open is rolled back; the
// connection stays until its owner frees it (zvsqlIsActiveConn says 0).
[[gnu::cold]] int refuseEndedLogonNow(Connection& c) {
  if (!sqlite3_get_autocommit(c.db)) runInternal(c, "ROLLBACK");
  return c.fail(RL_MON_KILLED, "The logon was ended by the administrator (zvklusr)");
}
[[gnu::hot]] int refuseEndedLogon(Connection& c) { return logonEnded(c) ? refuseEndedLogonNow(c) : ZVSQL_OK; }

int openDatabase(Connection& c, const std::string& path) {
  int rc =
      sqlite3_open_v2(path.c_str(), &c.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
  if (rc != SQLITE_OK) {
    c.fail(rc,
           std::string("The database file cannot be opened: ") + (c.db ? sqlite3_errmsg(c.db) : sqlite3_errstr(rc)));
    sqlite3_close_v2(c.db);
    c.db = nullptr;
    return rc;
  }
  sqlite3_extended_result_codes(c.db, 1);
  sqlite3_db_config(c.db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  sqlite3_db_config(c.db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  // The set-up reads the file's schema, which another writer may hold locked
  // for a moment: it waits for it like any statement does.
  sqlite3_busy_handler(c.db, onBusy, &c);
  rc = runInternal(c, "PRAGMA temp_store = FILE; ATTACH DATABASE ':memory:' AS admin;");
  std::string error;
  setDeadline(c, kDefaultTimeoutSeconds);
  if (rc == SQLITE_OK && (rc = createCatalog(c.db, &error)) != SQLITE_OK) c.fail(rc, error);
  if (rc == SQLITE_OK && (rc = registerProcedures(c.db, &c.context)) != SQLITE_OK)
    c.fail(rc, "The procedures cannot be registered");
  if (rc == SQLITE_OK && (rc = registerFieldValue(c)) != SQLITE_OK)
    c.fail(rc, "The check of values written into fields cannot be registered");
  c.hasDeadline = false;
  if (rc != SQLITE_OK) {
    sqlite3_close_v2(c.db);
    c.db = nullptr;
    return rc;
  }
  sqlite3_limit(c.db, SQLITE_LIMIT_ATTACHED, 1);
  boundWhatStatementsBuild(c);
  sqlite3_set_authorizer(c.db, authorize, &c);
  sqlite3_progress_handler(c.db, 1000, onProgress, &c);
  sqlite3_rollback_hook(c.db, onRollback, &c);
  c.catalogVersion = -1;
  return SQLITE_OK;
}

}  // namespace

namespace zvsql {

[[gnu::hot]] int refuseIfLogonEnded(Connection& c) { return refuseEndedLogon(c); }

[[gnu::hot]] int64_t monotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int runInternalStatement(Connection& c, const char* sql) { return runInternal(c, sql); }

[[gnu::cold]] int Connection::failSqlite(int rc, const char* doing) {
  if (valueRefused) {
    valueRefused = false;
    return fail(ZVSQL_CONVERSION, std::string(db ? sqlite3_errmsg(db) : "A field refused a value") + " (" + doing + ")");
  }
  if ((rc == SQLITE_INTERRUPT || (rc & 0xff) == SQLITE_BUSY) && interrupted)
    return fail(ZVSQL_INTERRUPTED, std::string("The statement was interrupted by its caller while ") + doing);
  if ((rc == SQLITE_INTERRUPT && timedOut) || ((rc & 0xff) == SQLITE_BUSY && timedOut))
    return fail(ZVSQL_TIMED_OUT,
                "The statement ran past its time-out of " + std::to_string(timeoutSeconds) + " seconds while " + doing);
  std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return fail(db ? sqlite3_extended_errcode(db) ? sqlite3_extended_errcode(db) : rc : rc, msg + " (" + doing + ")");
}

void Connection::close() {
  for (Command* cmd : commands) {
    cmd->finalize();
    cmd->armed = false;
  }
  if (db) {
    if (!sqlite3_get_autocommit(db)) runInternal(*this, "ROLLBACK");
    sqlite3_close_v2(db);
    db = nullptr;
  }
  context.listDatabases = [] { return std::vector<std::string>(); };  // it used the session
  database.reset();
  session.reset();
  readOnly = false;
  catalogVersion = -1;
  storedRoutines.clear();  // their modules went with the SQLite connection
}

// Its cursors' handles end with it: a live one's, or the slot a freed one kept.
Command::~Command() {
  for (auto& cur : cursors)
    if (cur->released)
      handles().release(cur->handle);
    else
      handles().remove(cur->handle, HandleKind::Cursor);
}

namespace {

// A command's first cursor, or one more for a run while its others are
// open: made once, then kept with the command.
[[gnu::cold, gnu::noinline]] Cursor* madeCursor(Command& cmd) {
  cmd.cursors.push_back(std::make_unique<Cursor>());
  Cursor* cur = cmd.cursors.back().get();
  cur->command = &cmd;  // for good
  cur->handle = handles().add(HandleKind::Cursor, cur, cmd.conn->mutex.get());
  cur->slot = handles().keep(cur->handle, HandleKind::Cursor);
  return cur;
}

}  // namespace

// A cursor kept from an earlier run keeps its handle's slot: the run takes a
// new generation of it, not a slot of the process-wide table and its lock.
[[gnu::hot]] Cursor* newCursor(Command& cmd) {
  Cursor* cur = cmd.spare;
  if (cur) {
    cmd.spare = cur->nextSpare;
    cur->nextSpare = nullptr;
    cur->handle = handles().renew(cur->slot, HandleKind::Cursor);
  } else {
    cur = madeCursor(cmd);
  }
  if (!cur->handle) return nullptr;  // (it stays released, with its command)
  cur->released = false;
  return cur;
}

// Kept, never deleted before its command, for the command's next run (a
// call that comes by its old handle finds the handle gone). The spares are
// as many as the command's most cursors at once.
[[gnu::hot]] ZV_ROW_PATH(06) void releaseCursor(Command& cmd, Cursor* cur) {
  handles().retire(cur->slot);
  cur->released = true;
  if (cmd.current == cur) {
    if (cmd.stmt) sqlite3_reset(cmd.stmt);  // a write returning rows has made all its changes by now
    cmd.affected = changesAtReset(cmd);
    cmd.current = nullptr;
  }
  cur->state = CursorState::Done;
  cur->firstPending = false;
  cur->columns = 0;
  cur->nextSpare = cmd.spare;
  cmd.spare = cur;
}

// The statement runs only while a cursor is on its rows: every other run
// was reset as it ended (see zvsqlExecute, zvsqlNext and stepFailure).
[[gnu::hot]] void endPresentRun(Command& cmd) {
  Cursor* cur = cmd.current;
  if (!cur) return;
  sqlite3_reset(cmd.stmt);
  cur->state = CursorState::Done;
  cur->firstPending = false;
  cmd.current = nullptr;
}

void Command::finalize() {
  if (current) {
    current->state = CursorState::Done;
    current->firstPending = false;
    current = nullptr;
  }
  if (stmt) sqlite3_finalize(stmt);
  stmt = nullptr;
  writes = false;
  countsChanges = false;
  armed = false;
  own = OwnStatement::None;
  parameters.clear();
  unbound = 0;
  sourceFields.clear();
  sourceFieldsRead = false;
  parameterFields.clear();
  refusedParameters = 0;
  carried = {};
}

int maxStatementSeconds() {
  return int(yx::environmentSetting("ZVSQL_MAX_STATEMENT_SECONDS"));
}

[[gnu::hot]] void startRun(Command& c) {
  int most = c.mostSeconds;
  int seconds = c.timeoutSeconds > 0 && c.timeoutSeconds < most ? c.timeoutSeconds : most;
  c.runSeconds = seconds;
  c.runDeadlineMs = monotonicMs() + 1000 * int64_t(seconds);
  c.runJustStarted = true;
  c.doneChanges = 0;
}

[[gnu::hot]] int64_t changesOfRun(const Command& c) { return c.countsChanges ? c.doneChanges : 0; }
int64_t changesAtReset(const Command& c) { return c.countsChanges ? sqlite3_changes64(c.conn->db) : 0; }

namespace {

int stepOnce(Command& c, int* sqliteRc);

// Runs one statement of the library's own on the identities it keeps, its
// parameters texts; false when the table of them is not there.
bool writeKeptIdentities(Connection& conn, const std::string& sql, const std::vector<std::string>& parameters) {
  sqlite3_stmt* st = nullptr;
  conn.internal = true;
  int rc = sqlite3_prepare_v2(conn.db, sql.c_str(), -1, &st, nullptr);
  for (size_t i = 0; rc == SQLITE_OK && i < parameters.size(); ++i)
    sqlite3_bind_text(st, int(i) + 1, parameters[i].c_str(), -1, SQLITE_TRANSIENT);
  if (rc == SQLITE_OK) rc = sqlite3_step(st);
  sqlite3_finalize(st);
  conn.internal = false;
  if (rc != SQLITE_OK && rc != SQLITE_DONE) conn.failSqlite(rc, "keeping the identity");
  return rc == SQLITE_DONE;
}

std::string keptIdentityTable() { return std::string("main.") + kIdentityTable; }

// Keeps the seed and increment of the identity the command's statement created.
int keepIdentity(Command& c) {
  Connection& conn = *c.conn;
  const Rewritten& t = c.text;
  if (runInternal(conn, ("CREATE TABLE IF NOT EXISTS " + keptIdentityTable() +
                         "(tbl TEXT PRIMARY KEY COLLATE NOCASE, field TEXT NOT NULL, seed INTEGER NOT NULL,"
                         " increment INTEGER NOT NULL)")
                            .c_str()) != SQLITE_OK)
    return conn.error;
  if (!writeKeptIdentities(
          conn, "INSERT OR REPLACE INTO " + keptIdentityTable() + " VALUES(?1, ?2, ?3, ?4)",
          {c.identityTable, t.identityColumn, std::to_string(t.identitySeed), std::to_string(t.identityIncrement)}))
    return conn.error;
  conn.catalogVersion = -1;
  return ZVSQL_OK;
}

// A kept identity goes with its dropped table and follows a renamed one.
int followKeptIdentity(Command& c) {
  Connection& conn = *c.conn;
  if (!keptIdentitiesExist(conn)) return ZVSQL_OK;
  bool done = c.renamedTo.empty()
                  ? writeKeptIdentities(conn, "DELETE FROM " + keptIdentityTable() + " WHERE tbl = ?1", {c.schemaTable})
                  : writeKeptIdentities(conn, "UPDATE " + keptIdentityTable() + " SET tbl = ?2 WHERE tbl = ?1",
                                        {c.schemaTable, c.renamedTo});
  return done ? ZVSQL_OK : conn.error;
}

// The engine's catalog after the command's statement dropped or renamed a table.
int followCatalog(Command& c) {
  Connection& conn = *c.conn;
  if (!c.identityTable.empty()) return keepIdentity(c);
  if (!c.identityAltered.empty())
    return tableIdentity(conn, c.identityAltered).empty()
               ? conn.fail(ZVSQL_REFUSED, "The identity column of a table is neither renamed nor dropped")
               : ZVSQL_OK;
  if (int code = followKeptIdentity(c); code != ZVSQL_OK) return code;
  char why[512];
  conn.internal = true;
  int rc = c.renamedTo.empty()
               ? rlSqlTableDropped(conn.db, c.schemaTable.c_str(), why, sizeof why)
               : rlSqlTableRenamed(conn.db, c.schemaTable.c_str(), c.renamedTo.c_str(), why, sizeof why);
  conn.internal = false;
  if (rc == RL_BAD_NAME || rc == RL_TABLE_EXISTS) return conn.fail(ZVSQL_REFUSED, why);
  if (rc != RL_OK) return conn.fail(rc, std::string("The engine's catalog cannot follow the statement: ") + why);
  conn.catalogVersion = -1;
  return ZVSQL_OK;
}

// A statement that drops or renames a table (or creates or alters one with
// an identity the library keeps) runs in one savepoint with the catalogs
// following it: both happen, or neither.
[[gnu::cold]] int stepKeepingCatalog(Command& c, int* sqliteRc) {
  Connection& conn = *c.conn;
  if (runInternal(conn, "SAVEPOINT zv_engine_catalog") != SQLITE_OK) return conn.error;
  int code = stepOnce(c, sqliteRc);
  if (code == ZVSQL_OK && *sqliteRc == SQLITE_DONE) code = followCatalog(c);
  if (code == ZVSQL_OK) {
    if (runInternal(conn, "RELEASE zv_engine_catalog") == SQLITE_OK) return ZVSQL_OK;
    code = conn.error;
  }
  int error = conn.error;
  std::string message = conn.message;
  long pos = conn.errorPos;
  sqlite3_reset(c.stmt);
  runInternal(conn, "ROLLBACK TO zv_engine_catalog; RELEASE zv_engine_catalog");
  conn.fail(error, message, pos);
  return code;
}

}  // namespace

[[gnu::hot]] ZV_ROW_PATH(03) int stepStatement(Command& c, int* sqliteRc) {
  bool catalogsFollow = !c.schemaTable.empty() || !c.identityTable.empty() || !c.identityAltered.empty();
  return catalogsFollow ? stepKeepingCatalog(c, sqliteRc) : stepOnce(c, sqliteRc);
}

namespace {

// A run whose parameters hold a value their field refused fails as the
// statement's own check fails it: with the first refusal, nothing written.
[[gnu::cold]] int refusedParameter(Command& c, int* sqliteRc) {
  *sqliteRc = SQLITE_CONSTRAINT;
  for (const ParameterField& p : c.parameterFields)
    if (!p.refusal.empty()) return c.conn->fail(ZVSQL_CONVERSION, p.refusal + " (running the statement)");
  return ZVSQL_CONVERSION;
}

[[gnu::hot]] int stepWatchingRedefinition(Command& c, bool checked) {
  c.redefinitionNoticed = false;
  c.redefinitionChecked = checked;
  c.conn->running = &c;
  int rc = sqlite3_step(c.stmt);
  c.conn->running = nullptr;
  c.redefinitionChecked = false;
  return rc;
}

int stepAgainWithDefinitionsItRunsWith(Command& c, int* sqliteRc);

// One step of a statement that runs with the definitions its table has now:
// when SQLite would prepare it again (see redefinitionToCheck), it does so
// only if the fields it carries are still the table's; else the run fails.
[[gnu::hot]] int stepWithDefinitionsItRunsWith(Command& c, int* sqliteRc) {
  *sqliteRc = stepWatchingRedefinition(c, false);
  return c.redefinitionNoticed ? stepAgainWithDefinitionsItRunsWith(c, sqliteRc) : ZVSQL_OK;
}

// (Out of line: a table's definitions change seldom.)
[[gnu::cold]] int stepAgainWithDefinitionsItRunsWith(Command& c, int* sqliteRc) {
  sqlite3_reset(c.stmt);  // (it wrote nothing: its new prepare was stopped)
  Connection& conn = *c.conn;
  if (definitionsNow(conn, c.carried) != c.carried.text) {
    *sqliteRc = SQLITE_SCHEMA;
    return conn.fail(ZVSQL_REFUSED,
                     "The table " + c.carried.table + " changed since the statement was prepared: prepare it again");
  }
  *sqliteRc = stepWatchingRedefinition(c, true);
  return ZVSQL_OK;
}

[[gnu::hot]] int stepOnce(Command& c, int* sqliteRc) {
  Connection& conn = *c.conn;
  conn.timedOut = false;
  conn.interrupted = false;
  conn.valueRefused = false;
  if (c.refusedParameters) return refusedParameter(c, sqliteRc);
  conn.timeoutSeconds = c.runSeconds;
  conn.deadlineMs = c.runDeadlineMs;
  conn.hasDeadline = true;
  conn.interruptAtDeadline = true;
  bool firstStep = c.runJustStarted;  // (its deadline is a second away at least)
  c.runJustStarted = false;
  if (!firstStep && monotonicMs() >= c.runDeadlineMs) {  // the time went by between two fetches
    conn.timedOut = true;
    *sqliteRc = SQLITE_INTERRUPT;
    conn.hasDeadline = false;
    return stepFailure(c, SQLITE_INTERRUPT);
  }
  int rc = SQLITE_OK;
  int code = stepWithDefinitionsItRunsWith(c, &rc);
  conn.hasDeadline = false;
  *sqliteRc = rc;
  if (code != ZVSQL_OK) return code;
  if (rc == SQLITE_ROW) return ZVSQL_OK;
  if (rc == SQLITE_DONE) {
    if (c.countsChanges) c.doneChanges = sqlite3_changes64(conn.db);  // before the library's own writes
    return ZVSQL_OK;
  }
  return stepFailure(c, rc);
}

}  // namespace

[[gnu::cold]] int stepFailure(Command& c, int rc) {
  Connection& conn = *c.conn;
  int code = conn.failSqlite(rc, "running the statement");
  sqlite3_reset(c.stmt);
  return code;
}

}  // namespace zvsql

extern "C" {

ZVSQL_CONN zvsqlNewConnection(void) {
  auto* h = new ConnHandle{std::make_shared<Connection>()};
  h->conn->context.listDatabases = [] { return std::vector<std::string>(); };
  uintptr_t id = handles().add(HandleKind::Connection, h, h->conn->mutex.get());
  if (!id) delete h;
  return reinterpret_cast<ZVSQL_CONN>(id);
}

void zvsqlFreeConnection(ZVSQL_CONN conn) {
  auto* h = static_cast<ConnHandle*>(handles().remove(reinterpret_cast<uintptr_t>(conn), HandleKind::Connection));
  if (!h) return;
  {
    std::lock_guard<ConnectionLock> lock(h->conn->mutex);
    h->conn->close();
  }
  delete h;
}

int zvsqlConnect(ZVSQL_CONN conn, const char* connectString, const char* user, const char* password) {
  LockedConnection h(conn);
  if (!h) return ZVSQL_BAD_HANDLE;
  Connection& c = *h->conn;
  c.close();
  std::string server, database;
  if (!connectString || !parseConnectString(connectString, &server, &database))
    return c.fail(ZVSQL_BAD_CONNECT, std::string("Connect string [") + (connectString ? connectString : "") +
                                         "] is not PORT@HOST:DATABASE");
  std::string path;
  try {
    ZVOwnerScope scope;  // the engine log-on must not change the caller's owner
    auto session = std::make_unique<ZVSession>(2);
    session->Logon(server.c_str(), user ? user : "", password ? password : "");
    SETSQLLOGON();  // the logon is current now: the monitor lists it as an SQL client's
    auto db = std::make_unique<ZVDatabase>(session.get());
    db->Connect(database.c_str());
    path = db->GetPath();
    c.readOnly = strcasecmp(database.c_str(), kBrokerMetadataDatabase) == 0 && !session->IsAdministrator();
    c.database = std::move(db);
    c.session = std::move(session);
  } catch (const ZVException& e) {
    return c.fail(e.GetErrorCode() ? e.GetErrorCode() : ZVSQL_BAD_CONNECT, e.GetErrorMsg());
  }
  int rc = openDatabase(c, path);
  if (rc != SQLITE_OK) {
    c.database.reset();
    c.session.reset();
    return rc;
  }
  c.context.db = c.db;
  c.context.serverDirectory = fs::path(path).parent_path().string();
  ZVSession* session = c.session.get();
  std::string dir = c.context.serverDirectory;
  c.context.listDatabases = [session, dir] { return databasesOf(session, dir); };
  c.fail(0, "");
  return ZVSQL_OK;
}

int zvsqlDisconnect(ZVSQL_CONN conn) {
  LockedConnection h(conn);
  if (!h) return ZVSQL_BAD_HANDLE;
  if (!h->conn->db) return h->conn->fail(ZVSQL_NOT_CONNECTED, "The connection is not logged on");
  h->conn->close();
  return ZVSQL_OK;
}

int zvsqlIsActiveConn(ZVSQL_CONN conn) {
  LockedConnection h(conn);
  if (!h) return 0;
  return h->conn->db && !logonEnded(*h->conn) ? 1 : 0;
}

int32_t zvsqlGetOwner(ZVSQL_CONN conn) {
  LockedConnection h(conn);
  if (!h) return -1;
  return h->conn->session ? h->conn->session->GetOwner() : -1;
}

static int endTransaction(ZVSQL_CONN conn, const char* sql) {
  LockedConnection h(conn);
  if (!h) return ZVSQL_BAD_HANDLE;
  Connection& c = *h->conn;
  if (!c.db) return c.fail(ZVSQL_NOT_CONNECTED, "The connection is not logged on");
  if (int ended = refuseEndedLogon(c)) return ended;
  if (sqlite3_get_autocommit(c.db)) return ZVSQL_OK;
  // Finished statements must not hold the transaction open.
  for (Command* cmd : c.commands)
    if (cmd->stmt && !cmd->current) sqlite3_reset(cmd->stmt);
  int rc = runInternal(c, sql);
  if (rc != SQLITE_OK) c.errorPos = -1;
  return rc == SQLITE_OK ? ZVSQL_OK : c.error;
}

int zvsqlCommit(ZVSQL_CONN conn) { return endTransaction(conn, "COMMIT"); }
int zvsqlAbort(ZVSQL_CONN conn) { return endTransaction(conn, "ROLLBACK"); }

const char* zvsqlGetErrorMessage(ZVSQL_CONN conn) {
  LockedConnection h(conn);
  if (!h) return "Unknown connection handle";
  return h->conn->message.c_str();
}

int zvsqlGetError(ZVSQL_CONN conn) {
  LockedConnection h(conn);
  if (!h) return ZVSQL_BAD_HANDLE;
  return h->conn->error;
}

int zvsqlGetErrorPos(ZVSQL_CONN conn) {
  LockedConnection h(conn);
  if (!h) return -1;
  return int(h->conn->errorPos);
}

int zvsqlSetAutoCommit(ZVSQL_CONN conn, int on) {
  LockedConnection h(conn);
  if (!h) return ZVSQL_BAD_HANDLE;
  Connection& c = *h->conn;
  c.clientAutoCommit = on != 0;
  if (int ended = on && c.db && !sqlite3_get_autocommit(c.db) ? refuseEndedLogon(c) : 0) return ended;
  // Switching auto-commit on commits the work kept so far.
  if (on && c.db && !sqlite3_get_autocommit(c.db) && runInternal(c, "COMMIT") != SQLITE_OK) return c.error;
  return ZVSQL_OK;
}

int zvsqlSetIsolationLevel(ZVSQL_CONN conn, int level) {
  LockedConnection h(conn);
  if (!h) return ZVSQL_BAD_HANDLE;
  Connection& c = *h->conn;
  if (level < 0 || level > 3)
    return c.fail(ZVSQL_BAD_ARGUMENT, "Isolation level " + std::to_string(level) +
                                          " is not one of 0 (read uncommitted) to 3 (serializable)");
  c.isolation = level;
  if (c.db) {
    c.internal = true;
    sqlite3_exec(c.db, level == 0 ? "PRAGMA read_uncommitted = 1" : "PRAGMA read_uncommitted = 0", nullptr, nullptr,
                 nullptr);
    c.internal = false;
  }
  return ZVSQL_OK;
}

ZVSQL_CMD zvsqlNewCommand(ZVSQL_CONN conn) {
  LockedConnection h(conn);
  if (!h) return nullptr;
  auto* cmd = new Command();
  cmd->conn = h->conn;
  cmd->timeoutSeconds = kDefaultTimeoutSeconds;
  cmd->handle = handles().add(HandleKind::Command, cmd, h->conn->mutex.get());
  if (!cmd->handle) {
    delete cmd;
    return nullptr;
  }
  h->conn->commands.push_back(cmd);
  return reinterpret_cast<ZVSQL_CMD>(cmd->handle);
}

void zvsqlFreeCommand(ZVSQL_CMD h) {
  auto* cmd = static_cast<Command*>(handles().remove(reinterpret_cast<uintptr_t>(h), HandleKind::Command));
  if (!cmd) return;
  std::shared_ptr<Connection> conn = cmd->conn;
  std::lock_guard<ConnectionLock> lock(conn->mutex);
  cmd->finalize();  // an armed statement that never ran changes nothing
  auto& list = conn->commands;
  list.erase(std::remove(list.begin(), list.end(), cmd), list.end());
  delete cmd;
}

int zvsqlSetTimeout(ZVSQL_CMD h, int seconds) {
  LockedCommand cmd(h);
  if (!cmd) return ZVSQL_BAD_HANDLE;
  cmd->timeoutSeconds = seconds;
  return ZVSQL_OK;
}

int zvsqlSetInterruptCheck(ZVSQL_CONN conn, int (*check)(void* argument), void* argument) {
  LockedConnection h(conn);
  if (!h) return ZVSQL_BAD_HANDLE;
  h->conn->interruptCheck = check;
  h->conn->interruptArgument = argument;
  h->conn->lastInterruptCheckMs = 0;
  return ZVSQL_OK;
}

int zvsqlPrepare(ZVSQL_CMD h, const char* sql) {
  LockedCommand cmd(h);
  if (!cmd) return ZVSQL_BAD_HANDLE;
  if (!cmd->conn->db) return cmd->conn->fail(ZVSQL_NOT_CONNECTED, "The connection is not logged on");
  if (int ended = refuseEndedLogon(*cmd->conn)) return ended;
  cmd->affected = 0;
  return prepareCommand(*cmd, sql);
}

[[gnu::hot]] ZV_ROW_PATH(01) int zvsqlExecute(ZVSQL_CMD h, ZVSQL_CURSOR* out) {
  LockedCommand cmd(h);
  if (!cmd) return ZVSQL_BAD_HANDLE;
  Connection& c = *cmd->conn;
  if (out) *out = nullptr;
  if (!c.db) return c.fail(ZVSQL_NOT_CONNECTED, "The connection is not logged on");
  if (int ended = refuseEndedLogon(c)) return ended;
  if (!cmd->stmt) return c.fail(ZVSQL_NOT_PREPARED, "No statement is prepared on the command");
  endPresentRun(*cmd);
  cmd->affected = 0;
  cmd->armed = false;
  Cursor* cur = newCursor(*cmd);
  if (!cur) return c.fail(ZVSQL_BAD_ARGUMENT, "No more handles");
  if (cmd->own != OwnStatement::None) {
    int rc = runOwnStatement(*cmd);
    if (rc != ZVSQL_OK) {
      releaseCursor(*cmd, cur);
      return rc;
    }
  } else if (!allBound(*cmd) && sqlite3_column_count(cmd->stmt) == 0) {
    cmd->armed = true;  // runs when zvsqlSetBlob supplies the last long value
  } else {
    int rc = beginIfNeeded(*cmd);
    int step = SQLITE_DONE;
    startRun(*cmd);
    if (rc == SQLITE_OK) rc = stepStatement(*cmd, &step);
    if (rc != ZVSQL_OK) {
      releaseCursor(*cmd, cur);
      return c.error ? c.error : rc;
    }
    cur->state = step == SQLITE_ROW ? CursorState::OnRow : CursorState::Done;
    cur->firstPending = step == SQLITE_ROW;
    if (step == SQLITE_DONE) {
      cmd->affected = changesOfRun(*cmd);
    } else {
      cmd->current = cur;
    }
  }
  describe(*cur, cmd->stmt);
  if (cur->state == CursorState::Done) sqlite3_reset(cmd->stmt);  // a finished statement holds no lock
  if (out) *out = reinterpret_cast<ZVSQL_CURSOR>(cur->handle);
  return ZVSQL_OK;
}

int zvsqlExecuteDirect(ZVSQL_CMD h, const char* sql) {
  LockedCommand cmd(h);
  if (!cmd) return ZVSQL_BAD_HANDLE;
  Connection& c = *cmd->conn;
  if (!c.db) return c.fail(ZVSQL_NOT_CONNECTED, "The connection is not logged on");
  if (int ended = refuseEndedLogon(c)) return ended;
  cmd->affected = 0;
  int rc = prepareCommand(*cmd, sql);
  if (rc == ZVSQL_OK && cmd->own != OwnStatement::None) return runOwnStatement(*cmd);
  if (rc == ZVSQL_OK) rc = beginIfNeeded(*cmd);
  if (rc == ZVSQL_OK) rc = runToEnd(*cmd);
  return rc == ZVSQL_OK ? ZVSQL_OK : (c.error ? c.error : rc);
}

int64_t zvsqlAffectedRows(ZVSQL_CMD h) {
  LockedCommand cmd(h);
  if (!cmd) return 0;
  return cmd->affected;
}

int zvsqlIsReadOnly(ZVSQL_CMD h) {
  LockedCommand cmd(h);
  if (!cmd) return 0;
  // The statements the library carries out itself (routines, foreign keys)
  // write the catalog.
  return cmd->stmt && cmd->own == OwnStatement::None && sqlite3_stmt_readonly(cmd->stmt) ? 1 : 0;
}

[[gnu::hot]] ZV_ROW_PATH(02) int zvsqlSetParameterAsString(ZVSQL_CMD h, int index, const char* text) {
  LockedCommand cmd(h);
  if (!text) return bindParameter(cmd, index, nullValue, [](sqlite3_stmt* s, int i) { return sqlite3_bind_null(s, i); });
  size_t size = strlen(text);
  return bindParameter(
      cmd, index, [&] { return bytesValue(SQLITE_TEXT, text, size); },
      [&](sqlite3_stmt* s, int i) {
        return sqlite3_bind_text64(s, i, cmd->parameters[size_t(i - 1)].text.keep(text, size), size, SQLITE_STATIC,
                                   SQLITE_UTF8);
      },
      [&](const rlSqlFieldShortcut& f) { return rlSqlTextKeptAsItComes(f, text, size); });
}

int zvsqlSetParameter(ZVSQL_CMD h, int index, const void* data, int length) {
  if (length < 0) length = 0;
  if (!data)
    return bindParameter(LockedCommand(h), index, nullValue, [](sqlite3_stmt* s, int i) { return sqlite3_bind_null(s, i); });
  return bindParameter(LockedCommand(h), index, [&] { return bytesValue(SQLITE_BLOB, data, size_t(length)); },
                       [&](sqlite3_stmt* s, int i) { return sqlite3_bind_blob(s, i, data, length, SQLITE_TRANSIENT); });
}

[[gnu::hot]] ZV_ROW_PATH(04) int zvsqlSetIntegerParameter(ZVSQL_CMD h, int index, int32_t value) {
  return bindParameter(
      LockedCommand(h), index, [&] { return integerValue(value); },
      [&](sqlite3_stmt* s, int i) { return sqlite3_bind_int(s, i, value); },
      [&](const rlSqlFieldShortcut& f) { return rlSqlIntegerKeptAsItComes(f, value); });
}

int zvsqlSetBigIntParameter(ZVSQL_CMD h, int index, int64_t value) {
  return bindParameter(
      LockedCommand(h), index, [&] { return integerValue(value); },
      [&](sqlite3_stmt* s, int i) { return sqlite3_bind_int64(s, i, value); },
      [&](const rlSqlFieldShortcut& f) { return rlSqlIntegerKeptAsItComes(f, value); });
}

int zvsqlSetTimeStampParameter(ZVSQL_CMD h, int index, const zvsqlTimeStamp* v) {
  if (!v)
    return bindParameter(LockedCommand(h), index, nullValue, [](sqlite3_stmt* s, int i) { return sqlite3_bind_null(s, i); });
  if (const char* member = stampMemberOutOfRange(*v)) {
    LockedCommand cmd(h);
    if (!cmd) return ZVSQL_BAD_HANDLE;
    return cmd->conn->fail(ZVSQL_BAD_ARGUMENT, std::string("The time stamp's ") + member + " is out of range");
  }
  char text[40];
  snprintf(text, sizeof text, "%04d-%02u-%02u %02u:%02u:%02u.%03u", v->year, v->month, v->day, v->hour, v->minute,
           v->second, unsigned(v->millisecond));
  return bindParameter(LockedCommand(h), index, [&] { return bytesValue(SQLITE_TEXT, text, strlen(text)); },
                       [&](sqlite3_stmt* s, int i) { return sqlite3_bind_text(s, i, text, -1, SQLITE_TRANSIENT); });
}

int zvsqlSetBlob(ZVSQL_CMD h, int index, const void* data, int length, int) {
  LockedCommand cmd(h);
  if (!cmd) return ZVSQL_BAD_HANDLE;
  Connection& c = *cmd->conn;
  if (length < 0 || (!data && length > 0)) return c.fail(ZVSQL_BAD_ARGUMENT, "A long value needs its data and length");
  bool armed = cmd->armed;
  int rc = readyToBind(*cmd, index);
  if (rc != ZVSQL_OK) return rc;
  const char* declared = targetDeclaredType(*cmd, index);
  int scale = 0;
  int16_t type = declared ? typeOfDeclared(declared, &scale) : 0;
  bool asText = type ? (type == 1 || type == 14 || type == 17 || type == 18 || type == 21 || type == 23)
                     : validUtf8(static_cast<const unsigned char*>(data), length);
  static const char kEmpty[1] = {0};
  const void* bytes = data ? data : kEmpty;
  rc = bindChecked(*cmd, index, [&] { return bytesValue(asText ? SQLITE_TEXT : SQLITE_BLOB, bytes, size_t(length)); },
                   "binding a long value", [&](sqlite3_stmt* s, int i) {
                     return asText ? sqlite3_bind_text(s, i, static_cast<const char*>(bytes), length, SQLITE_TRANSIENT)
                                   : sqlite3_bind_blob(s, i, bytes, length, SQLITE_TRANSIENT);
                   });
  if (rc != ZVSQL_OK) return rc;
  if (!armed || !allBound(*cmd)) {
    cmd->armed = armed;
    return ZVSQL_OK;
  }
  cmd->armed = false;
  if (int ended = refuseEndedLogon(c)) return ended;
  rc = beginIfNeeded(*cmd);
  if (rc == SQLITE_OK) rc = runToEnd(*cmd);
  return rc == ZVSQL_OK ? ZVSQL_OK : (c.error ? c.error : rc);
}

}  // extern "C"
