// wren: the JSON-RPC websocket application (web/wren.so). Every text frame of
// a connection carries one JSON-RPC 2.0 request; every request gets exactly
// one reply frame {"id", "jsonrpc": "2.0", "result": {"apiVersion",
// "errorCode", "errorMessage", "method", ...}}.
//
// Road of a request: handler (entry.cpp) -> processRequest (parse, id) ->
// dispatchMethod (envelope checks, token check) -> the method (login.cpp,
// catalog.cpp, tables.cpp, records.cpp, queries.cpp, indexes.cpp, sql.cpp)
// with the token's database session. Methods reach the engine through the
// wrapper classes of easy.cpp; the SQL method through the SQL client library.
//
// Tokens and cursors belong to the process (registry.cpp): a token obtained
// on one connection is valid on every other until a login purges it after
// two hours idle; a cursor answers any log-in of the user who opened it.
//
// Threading
//   handler runs on every connection's thread at once. The registries have
//   one mutex, held only for look-ups and updates, never across a call of
//   the database engine. Calls sharing one token's session are serialised by
//   that session's own mutex. Concurrent insertRecords calls of one user on
//   one database wait, each holding only its own session's mutex, for one of
//   them to write them all on its own session (inserts.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "VOKTBasic.h"
#include "appkit.h"
#include "ravlink.h"
#include "yxbudget.h"

namespace wren {

using json = nlohmann::json;

constexpr const char* kLinkedServer = "BRENLOXS";
// Cursors one log-in may keep open: past them a call is refused, never
// queued. (Log-ins held at once and their idle time: WREN_MAX_LOGINS and
// WREN_TOKEN_IDLE_SECONDS, util's environment table.)
constexpr size_t kMaxCursorsPerLogin = 256;
// Log-ins one user, and one connection, may hold of those: at its bound a
// new log-in replaces the oldest one of theirs that no call is using, so
// nobody can fill the table for everybody else.
constexpr size_t kMaxLoginsPerUser = 64;
constexpr size_t kMaxLoginsPerConnection = 16;

// ---- easy.cpp: wrappers over the client classes ----
// Thin layers over the engine's client classes that take and give standard
// strings, bundle a few steps and add what the client offers only as plain
// functions over handles. Each derives virtually from its client class, so
// every client member stays callable on it; client failures pass through as
// ZVException unless a member says otherwise.

class EasyString : public virtual ZVString {
 public:
  explicit EasyString(const std::string& text);
  explicit EasyString(const ZVString& other);
  virtual ~EasyString();
};

class EasySession : public virtual ZVSession {
 public:
  // A session of type 2. The first one made in the process starts the
  // client; a start that fails throws a plain std::exception.
  EasySession();
  ~EasySession() override;
  using ZVSession::CreateDatabase;
  using ZVSession::Logon;
  void Logon(const std::string& server, const std::string& user, const std::string& password);
  std::string GetUserLogonName() const;
  void CreateDatabase(const std::string& name, const std::string& path);
};

class EasyIndex;

class EasyDatabase : public virtual ZVDatabase {
 public:
  // Connected to the database `name` of the session; with createIfMissing a
  // database the server does not know is made first (in the server's
  // directory). A failing Connect throws out of the construction.
  EasyDatabase(EasySession* session, const std::string& name, bool createIfMissing);
  explicit EasyDatabase(const ZVDatabase& other);  // same session and database, no open tables
  EasyDatabase(const EasyDatabase& other);
  EasyDatabase& operator=(const EasyDatabase& other);
  ~EasyDatabase() override;
  using ZVDatabase::AddTable;
  using ZVDatabase::DropTable;
  using ZVDatabase::FirstTable;
  using ZVDatabase::NextTable;
  // The tables in the client's order; false at the end.
  bool FirstTable(std::string& name, std::string& path);
  bool NextTable(std::string& name, std::string& path);
  void AddTable(const std::string& name, const std::string& path);
  // The path of the table named exactly so; empty when there is none.
  std::string GetTablePath(const std::string& name);
  void DropTable(const std::string& name);
};

class EasyTable : public virtual ZVTable {
 public:
  explicit EasyTable(ZVDatabase* database);
  ~EasyTable() override;
  using ZVTable::GetField;  // by number
  using ZVTable::GetIndex;  // by number
  void Create(const std::string& name, int mode);
  void Open(const std::string& name, int mode);
  // A refused field writes its name, type and length and the failure to
  // standard output, then throws the failure on.
  virtual ZVField* AddField(const std::string& name, int type, int length);
  virtual ZVIndex* AddIndex(const std::string& name, int keyType, int duplicates, int nullKey);
  // The index as a wrapper; it must not outlive this table object.
  virtual EasyIndex GetIndex(const std::string& name);
  virtual ZVField* GetField(const std::string& name);
  virtual int GetFieldNumber(const std::string& name);
  int GetPartitionIndexNbr() override;
};

class EasyIndex : public virtual ZVIndex {
 public:
  explicit EasyIndex(const ZVIndex& index);  // works on the same index of the same table object
  EasyIndex(const EasyIndex& other);
  ~EasyIndex() override;
  // The four settings below throw ZVException with the client's code when
  // the client refuses them. Empty texts pass as "none".
  virtual void SetFilename(const std::string& path, const std::string& fileName);
  virtual void SetName(const std::string& name);
  void SetDistinctKeyCount();
  void SetCondition(const std::string& expression);
};

class EasyRecord : public virtual ZVRecord {
 public:
  explicit EasyRecord(ZVTable* table);  // cleared, not started
  ~EasyRecord() override;
  using ZVRecord::GetFieldAsString;
  using ZVRecord::GetFieldType;
  using ZVRecord::SetDefaultIndex;
  using ZVRecord::SetFieldAsFloat;
  using ZVRecord::SetFieldAsJSON;
  using ZVRecord::SetFieldAsSigned;
  using ZVRecord::SetFieldAsString;
  virtual int GetFieldNumber(const std::string& name);
  virtual int GetFieldType(const ZVString& name);
  virtual int GetFieldType(const std::string& name);
  virtual void SetFieldAsString(int number, const std::string& text);
  virtual void SetFieldAsString(const std::string& name, const std::string& text);
  virtual void SetFieldAsSigned(const std::string& name, int32_t value);
  virtual void SetFieldAsFloat(const std::string& name, double value);
  virtual void SetFieldAsJSON(const std::string& name, const std::string& text);
  virtual void SetDefaultIndex(const std::string& indexName);
  virtual std::string GetFieldAsString(const std::string& name);
  void SetDefaultIndex(int indexNumber) override;
  // Reads the next record (non-zero: one was read): the first one, or the
  // one a key search reached (see SetPositioned), then on with Next. Ranges
  // and record sets switched on keep the reading inside them.
  int Step();
  // After a key search: the first Step reports `found` without moving.
  void SetPositioned(int found);

 private:
  enum class StepState { kNotStarted, kPositioned, kStepping };
  StepState step_ = StepState::kNotStarted;
  int found_ = 0;
};

// Walks the databases of a session: the first Next reads the first one.
class DatabaseIterator {
 public:
  explicit DatabaseIterator(EasySession& session) : session_(session) {}
  bool Next(std::string& name, std::string& path);

 private:
  bool started_ = false;
  EasySession& session_;
};

// Walks the tables of a database: the first Next reads the first one.
class TableIterator {
 public:
  explicit TableIterator(EasyDatabase& database) : database_(database) {}
  bool Next(std::string& name, std::string& path);

 private:
  bool started_ = false;
  EasyDatabase& database_;
};

// One log-in: the session it opened and the password it used. Shared by the
// registry and every call running on it, so a purge never frees a session
// under a running call.
struct AuthEntry {
  std::string user;         // as the engine names the logged-on user
  uint64_t connection = 0;  // Client::id of the connection it was made on; 0: none
  std::string password;
  size_t openCursors = 0;  // its cursors in the registry (under the registry's lock)
  std::unique_ptr<EasySession> session;
  appkit::UserRecheck recheck;  // whether the session's user is still as it logged on (under the registry's lock)
  // The database its calls' tables were last opened in, kept connected
  // between calls (under useMutex): connecting looks the database up in the
  // server's catalog and opens its file, which costs far more than reading
  // or writing a record. A connection holds its file open, so it is let go
  // after kKeptDatabaseIdleSeconds unused and before a deletion of the
  // database through this application.
  std::unique_ptr<EasyDatabase> keptDatabase;
  std::string keptDatabaseName;
  int64_t keptDatabaseUse = 0;
  // The table its reads by id last used, open on keptDatabase and let go
  // with it (declared after it, so it closes first). Opening a table costs
  // several times the read itself; each use asks the file again whether
  // the catalog changed, so an alteration, deletion or recreation made
  // anywhere is seen by the next read.
  std::unique_ptr<EasyTable> keptTable;
  std::string keptTableName;
  std::mutex useMutex;  // one call at a time per session
};
using AuthEntryRef = std::shared_ptr<AuthEntry>;

// ---- registry.cpp ----
constexpr int64_t kKeptDatabaseIdleSeconds = 5;
// 64 characters of [0-9A-Za-z] from the kernel's random source.
std::string generateId();
// The entry of a token with its last use renewed, or null; one idle past
// the limit is dropped when met, with its cursors.
AuthEntryRef findAuthEntry(const std::string& token);
// Stores the entry under a fresh token (drawn again on a collision) and
// returns the token; drops entries idle beyond the limit with their cursors,
// and the oldest unused one of the entry's user or connection when either
// holds its most. Empty, with the reason in refusal, when the registry, the
// user or the connection holds its most log-ins and none can go.
std::string registerLogin(AuthEntryRef entry, std::string* refusal);
// The database of the call, connected: the log-in's kept one when it is
// that database, else connected anew (a missing one is refused, not made)
// and kept instead. The caller holds the entry's useMutex.
EasyDatabase& connectedDatabase(AuthEntry& entry, const std::string& name);
// The call's table open for reading on the connected database: the
// log-in's kept one when it is that table (checked afresh against the file's
// catalog), else opened anew and kept instead. The caller holds useMutex and
// calls forgetKeptTable when a call on it fails.
EasyTable& keptTable(AuthEntry& entry, const std::string& database, const std::string& table);
void forgetKeptTable(AuthEntry& entry);
// Lets go of every log-in's kept connection to the database (its name in
// any case), so that it can be deleted: own is the caller's log-in, whose
// useMutex it holds; a log-in running a call keeps its connection.
void releaseKeptDatabases(const std::string& name, AuthEntry* own);
// A thread that lets go of kept databases unused for kKeptDatabaseIdleSeconds.
void startKeeper();
void stopKeeper();

// An open query kept between calls: its record, table and database, and
// the log-in whose session they belong to (kept alive while the cursor is).
struct Cursor {
  AuthEntryRef owner;
  std::unique_ptr<EasyDatabase> database;
  std::unique_ptr<EasyTable> table;
  std::unique_ptr<EasyRecord> record;
  // The fields its rows are answered as, in order: the table's when the
  // query began. Another client may move them meanwhile.
  std::vector<std::string> columns;
};
using CursorRef = std::shared_ptr<Cursor>;
// Stores the cursor under a fresh id and returns the id; empty when its
// log-in already keeps its most cursors.
std::string registerCursor(CursorRef cursor);
// A cursor answers the user who opened it, from any of that user's log-ins;
// to any other it is as unknown as an id never given (null, or false).
CursorRef findCursor(const std::string& id, const AuthEntry& caller);
// Ends the cursor's reading and drops it (closing its objects when no
// running call holds it); false when no cursor of the caller has the id.
bool removeCursor(const std::string& id, const AuthEntry& caller);
// Drops a reference under the owner session's lock, so a last reference
// closes the cursor's objects while no other call uses that session.
void releaseCursor(CursorRef cursor);

// ---- params.cpp: reading request members ----
// Text member; a missing member gives fallback, another type a type error.
std::string readText(const json& params, const char* name, const std::string& fallback);
std::string readRequiredText(const json& params, const char* name);
// List member; null when missing, another type a type error (a text or an
// object would otherwise be walked as a list of itself).
const json* readList(const json& params, const char* name);
// The text as it is; RequestRefused naming `what` when it holds a NUL byte,
// which the engine would take for its end. Every text read from a request
// goes through it.
std::string checkedText(const std::string& what, std::string text);
// Integer member (number or boolean; a fraction is cut off); a value outside
// 32 bits is an error, never wrapped.
int32_t readInt(const json& params, const char* name, int32_t fallback);
int32_t readRequiredInt(const json& params, const char* name);
bool readBool(const json& params, const char* name, bool fallback);
// The JSON library's text without the id it opens with ("[json.exception.
// type_error.302] "), which means nothing to a client.
std::string withoutLibraryId(const char* text);
// Sets errorCode/errorMessage of reply["result"].
void setError(json& reply, int code, const std::string& message);
void traceMethod(const char* name);
// A client path names a place under the server's data directory: refuses
// absolute paths and "..". Returns false with the reply's error set.
bool checkRelativePath(json& reply, const std::string& path, const char* what);

// ---- paging of listings and queries ----
// Paging of every listing: skip counts every entry, filtered or not; a
// maximum of N (0 or more) lets N + 1 rows through, a negative one all:
// clients of this interface count on the one row past N.
class Pager {
 public:
  Pager(int32_t skip, int32_t max) : skip_(skip), left_(max) {}
  // False while the entry is to be skipped.
  bool take() {
    if (skip_ <= 0) return true;
    --skip_;
    return false;
  }
  // After a row was appended: false when the listing is full.
  bool more() {
    if (left_ > 0)
      --left_;
    else if (left_ == 0)
      return false;
    return true;
  }

 private:
  int32_t skip_;
  int32_t left_;
};

// ---- client.cpp: the connection a request came on ----
// What the application knows of one WebSocket connection. Requests of one
// connection arrive one after the other on its own thread.
struct Client {
  uint64_t id = 0;      // unique among the process's connections; 0: no connection
  std::string address;  // the peer's address, for the log-on accounting; empty when unknown
  int socket = -1;      // polled, never read: tells when the peer has gone
  // A log-in succeeded, or a request carried a valid token, on this
  // connection: until then only small requests are parsed.
  bool authenticated = false;
  // True when the peer has closed its side or the socket failed: no reply
  // can reach it any more, so long work for it may stop.
  bool gone() const;
};

// ---- document.cpp: reading a request frame ----
// Bounds of one request document: nesting (the same for every document the
// application reads), values, and the memory the parsed document may take;
// and the memory all parses in flight may take at once. A frame larger than
// kMaxFrameBeforeLogin is parsed only for a connection that is
// authenticated or a request that carries a valid token.
constexpr size_t kMaxDocumentDepth = VOKT_JSON_MAX_DEPTH;  // the one nesting bound of the system's JSON documents
constexpr size_t kMaxDocumentValues = 1000000;
constexpr size_t kMaxDocumentMemory = 64u * 1024 * 1024;
constexpr size_t kMaxFrameBeforeLogin = 64u * 1024;

// A request refused by a bound: answered errorCode -1 with its message.
class RequestRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A request frame that is not JSON: answered with JSON-RPC's parse error
// beside the application's -1 and this message.
class FrameNotJson : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A request that is JSON but that the document cannot hold (a number past
// the range of a double, nesting past the bound): answered as an invalid
// request, with the request's id where it can be read (idOfRequestText).
class JsonNotTaken : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The share of the parse budget one request holds, given back (and large
// amounts returned to the system) when it ends.
class ParseMemory {
 public:
  ParseMemory() = default;
  ~ParseMemory();
  ParseMemory(const ParseMemory&) = delete;
  ParseMemory& operator=(const ParseMemory&) = delete;
  // False, holding nothing more, when the request or the process would pass its bound.
  bool charge(size_t bytes);
  // Gives back all it holds, for a document dropped to be read again.
  void giveBack();

 private:
  size_t held_ = 0;
};

// The document of a request text; RequestRefused past a bound, FrameNotJson
// for a text that is not JSON, JsonNotTaken for an id past the range of a
// double or nesting past the bound. Any other number past a double's range
// is held as its text.
// `sentId`: the text of the request's "id" when it is a number whose value
// does not write that text back (a fraction, an exponent, digits past 64
// bits), else empty.
json parseRequest(const std::string& text, ParseMemory& memory, std::string& sentId);
// The member "id" of a request text that is JSON but no document could be
// built of (JsonNotTaken), read from the text as sent: a text, or a
// number with its text in `sentId`, or null when it has none that can be
// used (JSON-RPC 2.0 answers such a request with id null).
json idOfRequestText(const std::string& text, std::string& sentId);
// The text member "authToken" of the member "params" of a request, read
// without building the document; empty when there is none.
std::string findAuthToken(const std::string& text);

// ---- rows.cpp: result rows written as reply text ----
// The most bytes a reply's rows may take: a result past it is refused with
// a message, never cut silently and never held whole.
constexpr size_t kMaxReplyBytes = 16u * 1024 * 1024;

// The rows of a result as the JSON text of an array, written row by row so
// that a large result costs about its own size once, not a document of it.
// What the text and the reply written from it hold is reserved from the
// process's memory budget (shared with every application) on the request's
// lease, which the request holds until its reply is written.
class RowsText {
 public:
  explicit RowsText(yx::BudgetLease& lease) : lease_(lease) {}
  ~RowsText();
  RowsText(const RowsText&) = delete;
  RowsText& operator=(const RowsText&) = delete;
  // False, appending nothing, when the row would take the rows past
  // kMaxReplyBytes or past the memory budget (then busy()). A text that is
  // not UTF-8 throws the library's error.
  bool append(const json& row);
  // The same with the row's JSON text written already.
  bool appendText(const std::string& row);
  size_t count() const { return count_; }
  bool busy() const { return busy_; }
  // The array's text; the rows are gone afterwards.
  std::string take();

 private:
  yx::BudgetLease& lease_;
  std::string text_ = "[";
  size_t count_ = 0;
  bool busy_ = false;
  bool taken_ = false;
};
// Why rows that did not fit were refused: too large, or the server busy.
std::string rowsRefusedMessage(const RowsText& rows);

// ---- methods ----
struct Call {
  const json& params;
  const std::string& database;
  const std::string& table;
  AuthEntryRef entry;  // null for login
  json& reply;
  Client& client;
  // The "data" member of the result as JSON text (from RowsText::take);
  // when set, the reply is written with it and the document's own "data"
  // member, if any, is ignored.
  std::string& dataText;
  // The request's share of the memory budget, held until its reply is written.
  yx::BudgetLease& replyLease;
  // The request's frame as it came: a JSON field stores a value's own text.
  const std::string& frame;
  json& result() { return reply["result"]; }
};
void login(Call& call);
void listDatabases(Call& call);
void createDatabase(Call& call);
void alterDatabase(Call& call);
void deleteDatabase(Call& call);
void listTables(Call& call);

}  // namespace wren

namespace wren {
// ---- fields.cpp ----
// A request value of another JSON type than its field takes, worded as every
// type refusal of the application ("type must be string, but is boolean"),
// never in the JSON library's words; setRow names its row and field.
class WrongValueType : public std::runtime_error {
 public:
  WrongValueType(const char* expected, const json& value)
      : std::runtime_error(std::string("type must be ") + expected + ", but is " + value.type_name()) {}
};
// The engine's code of a field type name; -1 when unknown (or "unsused").
int fieldTypeCode(const std::string& name);
bool isStringFieldType(int code);
// "STRING" for a field that holds text, "NUMBER" for any other: the kinds a
// table's rows are described by.
const char* valueKindName(int code);
// Writes a request value into a field of the record's buffer; a value of
// the wrong type, out of range or unreadable is an error, never dropped.
// `sent`: the value's text as the request sent it, for a JSON field (which
// keeps that text) and a decimal's number (read from its digits); without it
// a JSON field takes the value written anew and a number its double's text.
// By name: another client may move the table's fields between two calls,
// and a number taken before would then stand for another field.
void setFieldFromJson(EasyRecord& record, const std::string& name, const json& value,
                      const std::string* sent = nullptr);

// The texts the values of a request's "sourceData" rows were sent as, read
// again from the frame (json-c, as sent) the first time a JSON field needs one.
class SentRows {
 public:
  SentRows(const std::string& frame, const json& rows) : frame_(frame), rows_(rows) {}
  // The compact text of row[column], row being an element of the rows.
  std::string text(const json& row, size_t column);

 private:
  const std::string& frame_;
  const json& rows_;
  zvJsonPtr tree_;
  json_object* sentRows_ = nullptr;
};
// The digits of a whole number sent as text ([+-]digits): the form the
// 8-byte integers (record ids among them) read as, so that a read written
// back is taken. Null for any other value.
const std::string* digitsText(const json& value);
// Those digits as a 64-bit integer; false past its range.
bool int64OfDigits(const std::string& digits, int64_t* value);
// The named field's value for a reply; null for a null field or a type that
// has no reply form, so the row keeps one value per field. By name: a field
// number may stand for another field once another client moves the fields.
// A decimal reads in its field's scale, in plain digits: where it is answered
// as a number, that number's text (which a double would not keep: 12.50,
// 0.0000000001) is in *numberText, for the reply to write as it is.
json fieldValue(EasyRecord& record, const std::string& name, std::string* numberText = nullptr);
// Appends the named field's value to a row's JSON text (a decimal number
// in its own digits); a text that is not UTF-8 throws the library's error.
void appendFieldText(std::string& row, EasyRecord& record, const std::string& name);

// ---- tables.cpp / records.cpp ----
// The call's database (never made: a table cannot be in one that is not
// there) and its table opened in mode 0 (rows) or 1 (definition changes);
// both closed on every path.
struct OpenTable {
  EasyDatabase database;
  EasyTable table;
  OpenTable(Call& call, int mode) : database(connectedDatabase(*call.entry, call.database)), table(&database) {
    table.Open(call.table, mode);
  }
};
// The session's transaction: aborted unless committed, whatever leaves the
// scope, so no write of a failed call lingers on the shared session.
class Transaction {
 public:
  explicit Transaction(ZVBase& object) : object_(object) { object_.Begin(); }
  ~Transaction();
  void commit() {
    object_.Commit();
    open_ = false;
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

 private:
  ZVBase& object_;
  bool open_ = true;
};
// Field numbers of the request's "fieldNames" on the table; recordIdName, when
// given, names the record id rather than a field and stands at kRecordIdPosition.
constexpr int kRecordIdPosition = -1;
std::vector<int> fieldNumbers(EasyTable& table, const json& params, const char* recordIdName = nullptr);
// The request's "fieldNames"; an empty array when it sends none.
const json& fieldNamesOf(const json& params);
// The request's "sourceData", every row checked to be an array that fits
// `width` fields; nothing is written before this passes.
const json& rowsOf(const json& params, size_t width);
// Row rowIndex of params' "sourceData" into the record (the record id's value
// is left out), each value into the field "fieldNames" names; a value of the
// wrong type names its row and field. `fields` (from fieldNumbers) only tells
// the record id's place: the numbers may be stale by the time a row is written.
void setRow(EasyRecord& record, const std::vector<int>& fields, const json& params, size_t rowIndex, SentRows& sent);
void createTable(Call& call);
void deleteTables(Call& call);
void alterTable(Call& call);
void rebuildTables(Call& call);
void updateRecords(Call& call);
void deleteRecords(Call& call);
void truncateRecords(Call& call);
void getRecordById(Call& call);

// ---- inserts.cpp: insertRecords ----
// Concurrent insertRecords calls of log-ins that the engine takes for the
// same user on the same server and database are written together: one of
// them (the leader) stores the rows of each call on its own session and
// commits them once, where each call alone would commit each row. A commit
// and the hand-over of the file's write lock between sessions cost far more
// than storing a row. Same user means the same rights, checked at each
// log-in, so any of them may write for all.
//
// A call stores every row it sends or none. Every call gets the outcome and
// the stored rows it would have had alone:
// a failure anywhere in a group rolls the whole group back and each call
// runs again on its own session, as it would have alone; a call that fails
// before writing anything (its table or a field unknown, a row too wide)
// runs on its own at once. A failed commit is answered to every call of
// the group. No call is answered before the commit of its group ended.
//
// A file locked from outside is waited for one busy time-out (the engine's)
// from when a call was queued, as alone: a group's wait counts from its
// oldest call, and a group refused busy answers so only to the calls queued
// with that one; the others run on their own, their wait still counted from
// when they were queued, not from the start of a wait of their own.
//
// A waiting call holds only its own log-in's useMutex; the leader uses its
// own kept database and table. Calls of more than kMaxGroupedRows rows run
// on their own, so one transaction holds at most kMaxInsertGroup *
// kMaxGroupedRows rows and never keeps other writers of the file waiting
// long.
constexpr size_t kMaxInsertGroup = 64;
constexpr size_t kMaxGroupedRows = 256;
void insertRecords(Call& call);

// ---- indexes.cpp ----
// Stores the open table's definition changes (ZVTable::Alter mode) in a
// transaction; a failure is aborted and answered with its code and message.
void alterInTransaction(Call& call, ZVTable& table, int mode);
// Opens each table of "tableNames" for definition changes and stores them
// again with the alter mode (3: tables, 1: their indexes).
void rebuildEach(Call& call, int alterMode);
void listIndexes(Call& call);
void createIndex(Call& call);
void alterIndex(Call& call);
void deleteIndex(Call& call);
void rebuildIndex(Call& call);

// ---- sql.cpp ----
void getRecordsUsingSQL(Call& call);
// The name of an SQL client column type (a position of the type table),
// "UNKNOWN" beyond it.
std::string sqlTypeName(int code);

// ---- queries.cpp ----
void getRecordsInKeyRange(Call& call);
void getRecordsByPartialKey(Call& call);
void getRecordsStartingAtKey(Call& call);
void getRecordsFromCursor(Call& call);
void closeCursor(Call& call);
// ---- fields.cpp ----
// The type name of an engine code: the clients' name (first match), else the
// engine's; an error for a code the engine has not.
std::string fieldTypeName(int code);
// The name of a field of this type and binary flag, as createTable takes it back.
std::string fieldTypeName(int code, int binaryFlag);
}  // namespace wren
