// The objects behind the handles: a connection (one SQLite connection with
// its catalog and procedures), its commands (one statement each) and their
// cursors. Every call holds the connection's lock.
#pragma once

#include "zv_core.h"
#include "ravlink.h"
#include "zv_handles.h"
#include "zvsqlapi.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

// The function is the n-th (two digits) of an insert row's path: a row's
// parameter sets, its run and its cursor's free. The linker sorts sections
// named .text.sorted.* by name and places them after the hot run; zv_api.cpp
// starts them on a page of their own and says how the order was chosen.
#define ZV_ROW_PATH(n) __attribute__((section(".text.sorted.zvsql_row_" #n), aligned(64)))

class ZVSession;
class ZVDatabase;

namespace zvsql {

struct Command;

// Calls on one connection come one at a time; the lock only keeps a stray
// concurrent call (a reaper's free) from meeting a call in progress. The
// handles of the connection, its commands and their cursors lead to it
// without reading those objects (see HandleTable::lockLive).
using ConnectionLock = PooledLock;

struct Connection {
  ConnectionLock mutex;
  sqlite3* db = nullptr;
  std::unique_ptr<ZVSession> session;  // the engine log-on that admitted this connection
  // Connected for as long as the connection is: the engine refuses to drop
  // or delete a database one of its sessions holds.
  std::unique_ptr<ZVDatabase> database;
  bool readOnly = false;  // the database is written by administrators only
  ConnectionContext context;
  std::vector<Command*> commands;  // live commands, whose statements end with the connection

  int error = 0;
  std::string message;
  long errorPos = -1;

  bool clientAutoCommit = false;
  int isolation = 1;
  int64_t catalogVersion = -1;           // schema version the catalog was filled from; -1 stale
  bool internal = false;                 // the library's own statements pass the authorizer
  std::string refusal;                   // why the authorizer refused the last statement
  bool schemaChange = false;             // the statement being prepared is a drop or an alter
  std::string droppedTable, alteredTable;  // of "main", as the authorizer saw them in the last prepare
  std::string droppedIndex, droppedIndexTable;  // likewise
  std::string createdTable;                // of "main", as the authorizer saw it in the last prepare
  std::set<std::string> triggerWrites;     // tables of "main" a trigger inserts into or updates, in the last prepare
  std::set<std::string> storedRoutines;  // lower-case names registered for calls on this connection

  int64_t deadlineMs = 0;  // on the coarse monotonic clock
  bool hasDeadline = false;
  bool interruptAtDeadline = false;
  bool timedOut = false;
  int timeoutSeconds = 0;
  bool interrupted = false;                  // the caller's check ended the statement
  bool valueRefused = false;                 // a field of the engine's refused a value the statement wrote
  int (*interruptCheck)(void*) = nullptr;    // zvsqlSetInterruptCheck
  void* interruptArgument = nullptr;
  int64_t lastInterruptCheckMs = 0;
  Command* running = nullptr;                // whose statement is being stepped

  [[gnu::cold]] int fail(int code, std::string text, long pos = -1) {
    error = code;
    message = std::move(text);
    errorPos = pos;
    return code;
  }
  int failSqlite(int rc, const char* doing);  // code and text of SQLite's error
  void close();                               // rolls back, ends the statements, closes
};

struct Cursor;

// An unsigned integer field of an engine's table, as SQLite names its table.
// A field of the engine's tables that a statement's column comes from, where
// the engine's catalog row says what the column's declared SQL type cannot:
// that an integer is unsigned, or the places a decimal keeps (the engine
// declares its decimals NUMERIC without a scale).
struct SourceField {
  std::string table, name;
  int engineType;
  int keptDecimals;  // of a decimal: its scale; money's four where it declares none
};

// A statement the library carries out itself; SQLite prepares a stand-in that does nothing.
enum class OwnStatement { None, CreateRoutine, AddForeignKey };

// The longest any statement may run, execute and fetches together: a time-out
// of 0 (none), or longer, gets this. ZVSQL_MAX_STATEMENT_SECONDS lowers it.
constexpr int kMaxStatementSeconds = 300;

// A parameter that stands alone for a field of one of the engine's tables
// ("insert ... values(?)", "set f = ?"): its value is checked and converted
// as the engine's writers would when it is set, not inside the statement at
// every run. A refusal waits for the run, which fails with it as the
// statement's own check would.
struct ParameterField {
  bool checked = false;  // false: the parameter goes through its check inside the statement, if any
  int type = 0, length = 0, binaryFlag = 0, scaleWord = 0;
  std::string column;
  std::string refusal;  // of the value set last; empty: none
  // The field as the engine's check reads it, described once for every
  // value set (null: described for each value, as inside a statement).
  std::shared_ptr<rlSqlField> description;
  // The values it keeps as they come, settled without a call (none when it
  // has no description).
  rlSqlFieldShortcut shortcut{};
};

// A text bound for SQLite to read in place until the next bind: its buffer
// is reused from bind to bind and grows only for a longer text.
class KeptText {
 public:
  const char* keep(const char* text, size_t size) {
    if (size == 0) return "";  // (SQLite binds a null pointer as NULL)
    if (size > capacity_) {
      bytes_ = std::make_unique_for_overwrite<char[]>(size);
      capacity_ = size;
    }
    std::memcpy(bytes_.get(), text, size);
    return bytes_.get();
  }

 private:
  std::unique_ptr<char[]> bytes_;
  size_t capacity_ = 0;
};

// A parameter of the prepared statement as its caller set it.
struct Parameter {
  bool bound = false;  // since the prepare
  KeptText text;
};

// The fields of a table of the engine's that a statement carries as they
// were at its prepare: baked into its text and in its parameters' checks.
struct CarriedDefinitions {
  std::string table;      // empty: the statement carries none
  bool identity = false;  // the identity's seed and increment too (an insert draws it)
  std::string text;       // the definitions as read at the prepare
};

struct Command {
  std::shared_ptr<Connection> conn;
  uintptr_t handle = 0;
  sqlite3_stmt* stmt = nullptr;
  Rewritten text;
  OwnStatement own = OwnStatement::None;
  std::string ownText;  // the caller's text of an own statement
  // A table of "main" the statement drops, or renames to renamedTo: the
  // engine's catalog follows it in the same savepoint.
  std::string schemaTable, renamedTo;
  // A table of "main" the statement creates with an identity SQLite cannot
  // hold: the library keeps its seed and increment in the same savepoint.
  std::string identityTable;
  // A table of "main" with a kept identity that the statement alters: its
  // identity column stays (checked in the same savepoint).
  std::string identityAltered;
  int timeoutSeconds = 30;
  int mostSeconds = kMaxStatementSeconds;  // maxStatementSeconds() as the statement was prepared
  int runSeconds = 30;        // the time the present run of the statement has in all
  int64_t runDeadlineMs = 0;  // when it ends, from the execute on through every fetch
  bool runJustStarted = false;  // no step since startRun
  int64_t affected = 0;
  bool writes = false;  // the statement may change the file (SQLite's answer at the prepare, which stays)
  bool countsChanges = false;  // an INSERT, REPLACE, UPDATE or DELETE, whose rows SQLite counts
  int64_t doneChanges = 0;     // SQLite's count as the run's last step ended it
  std::vector<Parameter> parameters;           // by number, from 0
  size_t unbound = 0;                          // of them, not bound yet (an execute asks at every run)
  std::vector<SourceField> sourceFields;       // that its columns come from, read at the first execute
  bool sourceFieldsRead = false;               // since the prepare
  bool armed = false;                          // executed, waiting for its long parameters
  std::vector<ParameterField> parameterFields; // by parameter, when any is checked as it is set
  int refusedParameters = 0;                   // of them, holding a value their field refuses
  CarriedDefinitions carried;
  bool redefinitionNoticed = false;            // SQLite began to prepare the statement again in its run
  bool redefinitionChecked = false;            // the carried definitions still hold: SQLite may prepare it again
  Cursor* current = nullptr;                   // the cursor on the statement's present run
  // Every cursor it made, live or freed, until it ends; the freed ones are
  // kept for its next executes, chained through their nextSpare (a push and
  // a pop of a few instructions each on every run).
  std::vector<std::unique_ptr<Cursor>> cursors;
  Cursor* spare = nullptr;

  ~Command();

  void finalize();  // ends the statement and its cursor
};

// A command or a cursor with its connection's lock held, for one call.
using LockedCommand = Locked<Command, HandleKind::Command>;
using LockedCursor = Locked<Cursor, HandleKind::Cursor>;

enum class CursorState { OnRow, Done };

struct Cursor {
  Command* command = nullptr;
  uintptr_t handle = 0;       // the present one, or the last one once released (its slot is kept)
  HandleTable::KeptSlot slot;  // of its handles, for good
  bool released = false;      // freed: its handle no longer reaches it (read under the connection's lock)
  Cursor* nextSpare = nullptr;  // released: the command's spare cursor freed before it
  CursorState state = CursorState::Done;
  bool firstPending = false;  // row 1 is current and the first Next stays on it
  int columns = 0;
  std::vector<int16_t> types;
  std::vector<int> scales;
  std::vector<std::string> names;
  std::vector<bool> unsignedWhole;  // columns of unsigned 64-bit fields, kept as their bit pattern
};

constexpr int kDefaultTimeoutSeconds = 30;
int maxStatementSeconds();
// Starts the statement's run: its deadline counts from now.
void startRun(Command& c);
// The rows the run changed, once it ended: its last step's, or (a write
// returning rows whose cursor let it go early) SQLite's count as the reset
// just ended it. SQLite keeps its count through every other statement (a
// definition, a query), and the library's own writes that follow a
// statement (its catalogs) set it too, so only the statement's own is read.
int64_t changesOfRun(const Command& c);
int64_t changesAtReset(const Command& c);

// A cursor for the command's next execute, with a handle; null when no
// handle is left. Released cursors lose their handle and are kept for reuse.
Cursor* newCursor(Command& cmd);
void releaseCursor(Command& cmd, Cursor* cur);
// Ends the statement's present run, if any: its cursor has no more rows.
void endPresentRun(Command& cmd);

// Milliseconds of a monotonic clock cheap enough to read at every fetch.
int64_t monotonicMs();

// Type code (1 to 26) of a declared column type; 0 when it names none.
int16_t typeOfDeclared(const char* declared, int* scale);

// Statements run by the library for itself, never refused, within the default time-out.
int runInternalStatement(Connection& c, const char* sql);

// Prepares a create procedure or function, or an added foreign key; -1
// when the text is none of them, else its result.
int prepareOwnStatement(Command& cmd, const char* sql);
// Carries out the command's own statement.
int runOwnStatement(Command& cmd);
// Makes a stored routine callable on the connection before a call of it is prepared.
void registerStoredRoutine(Connection& c, const std::string& name);
// Changes with the stored routines, so that other connections refill their catalog.
int64_t routinesStamp(sqlite3* db);

// Runs one step of the command's statement within its time-out.
int stepStatement(Command& c, int* sqliteRc);
// ZVSQL_OK, or the refusal (and roll-back) of a connection whose logon the
// administrator ended.
int refuseIfLogonEnded(Connection& c);
// Maps a failed step to the connection's error (time-outs included).
int stepFailure(Command& c, int rc);

}  // namespace zvsql
