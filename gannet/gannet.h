// gannet: the REST application (web/gannet.so). Create, read, update and
// delete access to databases, tables, indexes and records, and index
// queries, under <prefix>/api/v1/<resource>/..., plus its OpenAPI document.
//
// Road of a request: routerXtd (entry.cpp) reads the URI, parses the body,
// leases a pooled connection for (linked server, database, user, password)
// (pools.cpp), calls the resource handler (table.cpp, index.cpp,
// record.cpp, query.cpp), and frames the reply object as the raw reply. A
// POST of one record on a proven pool is queued instead, and written with
// the pool's other queued inserts by the first of them (inserts.cpp).
//
// Errors
//   Every failed request answers {"_errorCode": code, "_errorMessage": text}
//   with its HTTP status. Codes 14000-14017 are the application's own
//   (GannetCode); 4001 marks a client allocation failure; every other code
//   is the database engine's, passed on.
//
// Names, filters and partition rules from a request reach the engine only
// through its client functions, which check and quote names and parse
// filters and rules: no request text is ever SQL.
//
// Threading
//   Handlers run on the calling request's thread with handles of their own
//   or of the connection it leased (its kept tables); the pool list
//   (pools.cpp) is shared under its own mutex, and a pool's insert queue
//   under the queue's: a batch's leader writes the replies of the requests
//   in its batch while they wait.
#pragma once

#include <json-c/json.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "appkit.h"
#include "osprey_webapp.h"
#include "ravlink.h"
#include "yxbudget.h"

namespace gannet {

enum GannetCode : int {
  kNotImplemented = 14000,
  kBadVersion = 14001,
  kNoDatabaseName = 14002,
  kBadResource = 14003,
  kNoResourceName = 14004,
  kNoIndexOrId = 14005,
  kTooManyLevels = 14006,
  kWrongCredentials = 14007,
  kFieldNotRendered = 14008,
  kDatabaseNotFound = 14009,
  kTableNotServed = 14010,
  kOutOfMemory = 14011,
  kBodyNotJson = 14012,
  kJsonFormat = 14013,
  kBadUrlQuery = 14014,
  kBodyTooLarge = 14015,   // 413: the body is beyond what its resource needs
  kReplyTooLarge = 14016,  // 500: the reply would pass kMaxReplyBytes
  kServerBusy = 14017,     // 503: requests in flight hold the memory budget
  kClientNoMemory = 4001,
};

// ---- bounds (body.cpp) ----
// What one request may make the server hold. A record body carries values
// (long texts included) up to the plug-in's own body limit; definitions and
// queries are small documents. "values" counts the JSON values of a body
// (containers and scalars): a parse costs about kParseBytesPerValue each,
// so the count bounds the parse where the byte size cannot.
constexpr size_t kMaxRecordBodyBytes = size_t(8) << 20;
constexpr size_t kMaxRecordBodyValues = 100000;
constexpr size_t kMaxDefinitionBodyBytes = size_t(256) << 10;  // table and query
constexpr size_t kMaxIndexBodyBytes = size_t(64) << 10;
constexpr size_t kMaxDefinitionBodyValues = 16384;
constexpr size_t kMaxBodyDepth = 32;  // the parser's own nesting limit
constexpr size_t kParseBytesPerValue = 256;
// One reply's bytes at most: a record written in one body renders within it
// even when every byte of its values needs a six-byte escape.
constexpr size_t kMaxReplyBytes = size_t(64) << 20;
// Parses and replies in flight across all requests (of every application
// in the process) hold at most yx::kMemoryBudgetBytes (its environment
// variable may lower it). A request that would need more than the whole
// budget is too large (413, or 500 for a reply); one that does not fit
// beside the others now is refused as busy (503).
using yx::kMemoryBudgetBytes;
using yx::kTrimAfterBytes;

// The bytes one reply may have: kMaxReplyBytes, or a quarter of a lowered
// budget.
size_t maxReplyBytes();

// Whether a string of the JSON text (a name or a value) holds the escape
// \u0000 outside arrays and objects nested keptFromDepth levels deep or
// more: the engine takes names and texts as C strings, which it would cut
// (a JSON field keeps its value's text, escapes included).
bool holdsNulEscape(const char* text, size_t length, size_t keptFromDepth = SIZE_MAX);

struct BodyLimits {
  size_t bytes, values;
};
BodyLimits limitsOf(const std::string& resource);
// What parsing a body of this size and shape may hold at its peak.
size_t parseCostOf(size_t length, size_t values);

using yx::BudgetLease;
using yx::MemoryBudget;

// ---- the log (entry.cpp) ----
// One line to the host's log when the plug-in gave a callback, else to
// standard error (heron writes both to its log).
void logLine(const std::string& line);
// The host's log, or null when the host gave none.
LogCallback hostLogCallback();

// Who asks: the request's linked server, Basic credentials (each may be
// null) and the client's address ("" when unknown).
struct Caller {
  const char* server = nullptr;
  const char* user = nullptr;
  const char* password = nullptr;
  const char* address = "";
};

// The member that carries a record's id in replies (inserts, a query's
// records): never a field's name there, so no field may pass for it.
constexpr const char* kRecordIdMember = "_id";

// ---- replies (convert.cpp) ----
// Adds {"_errorCode", "_errorMessage"} (replacing earlier ones) to reply
// (none: nothing); returns status.
int setError(json_object* reply, int code, const char* message, int status);
// 14013 "incorrect json format[: detail]"; the detail is printf-formatted
// from our own format with request texts as arguments only. Returns 400.
int setJsonFormatError(json_object* reply, const char* detailFormat = nullptr, ...)
    __attribute__((format(printf, 2, 3)));

// ---- conversions (convert.cpp) ----
// A URI's number (a record id, a query's count): digits with an optional
// leading '-' and nothing else, within the 64-bit range; false otherwise.
bool wholeDecimalOf(const char* text, int64_t* value);
// Table handle opened by name, or null with status and error members.
RLHANDLE openTable(RLHANDLE database, const char* name, int* status, json_object* reply);
// Record handle on the opened table, or null (status 500, table released).
RLHANDLE openTableRecord(RLHANDLE database, const char* name, int* status, json_object* reply);
// Releases a record and the table it was opened on.
void closeTableRecord(RLHANDLE record);
int fieldTypeFromName(const char* name, int precision, int* binaryFlag, int* prefixWidth);
int jsonToField(RLHANDLE record, const char* name, json_object* value, json_object* reply);
int jsonToRecord(RLHANDLE record, json_object* value, json_object* reply, const char* context);
int recordToJson(RLHANDLE record, json_object* select, json_object* out);
// Removes every member of out.
void removeMembers(json_object* out);
json_object* partitionToJson(RLHANDLE tableOrIndex);

// ---- resources ----
int postDatabase(const Caller& caller, const char* name, json_object* reply);
int getDatabases(const Caller& caller, json_object* reply);
int deleteDatabase(const Caller& caller, const char* name, json_object* reply);
int handleTable(RLHANDLE database, const char* table, int method, json_object* body, json_object* reply);
int handleIndex(RLHANDLE database, const char* table, const char* index, int method, json_object* body,
                json_object* reply);
int handleRecord(RLHANDLE database, const char* table, const char* id, int method, json_object* body,
                 json_object* reply);
// The records of a query's reply as JSON text: each record is rendered and
// appended on its own, so a page costs about its own bytes, reserved from
// the request's budget as it grows, and never more than kMaxReplyBytes.
struct RecordsText {
  explicit RecordsText(BudgetLease* lease) : budget(lease) {}
  BudgetLease* budget;
  bool present = false;  // the reply's "_records" member is this text
  std::string text;
  size_t reserved = 0;  // budget bytes taken for the text and its framed copy
};
int handleQuery(RLHANDLE database, const char* table, const char* index, const char* urlQuery, int method,
                json_object* body, json_object* reply, RecordsText* records);

// ---- the URI grammar (entry.cpp, query.cpp) ----

// Path segments after the application prefix: the text after each "/" up to
// the next one; an empty segment ends the path.
class Segments {
 public:
  explicit Segments(const char* url) : text_(url ? url : "") {}
  bool next(std::string* segment) {
    if (pos_ >= text_.size()) return false;
    size_t start = pos_ + 1;
    size_t end = text_.find('/', start);
    if (end == std::string::npos) end = text_.size();
    if (end == start) return false;
    *segment = text_.substr(start, end - start);
    pos_ = end;
    return true;
  }

 private:
  std::string text_;
  size_t pos_ = 0;
};

// What the URI names after the resource.
struct Target {
  std::string resource, database, table, index, id;
  bool hasTable = false, hasIndex = false, hasId = false;
};

struct RouteError {
  int status = 0, code = 0;
  std::string message;
};

// Steps 5 to 8 of the grammar: the names after the resource. false with the error.
bool readNames(Segments& segments, int method, Target* t, RouteError* error);

struct Paging {
  int top = -1, skip = 0;
};

// What is wrong with a URL query text, if anything: a bad "skip" value is
// told apart so that its refusal can name it.
enum class UrlQueryFault { none, grammar, skipValue };

// "top=N&skip=M"; a fault when the text breaks the grammar or a value is no
// whole decimal number from 0 to INT_MAX (-1 is taken: it stands for none).
// Parsing stops at the end or at the first empty part; a later part of a
// name overrides.
UrlQueryFault parseUrlQuery(const char* text, Paging* paging);

// ---- pools (pools.cpp) ----
// One pool per (server, database, user, password): at most kPoolSize
// connections, idle ones closed after the idle time-out (60 s, or
// $GANNET_IDLE_TIMEOUT seconds) by a reaper that looks every 5 s and removes
// pools left empty; a pool whose logon failed is removed at once. All pools
// together keep no more connections than their share of the descriptors
// (pools.cpp): past it, the idle ones of the pools used longest ago close.
constexpr int kPoolSize = 10;
bool startPools(char* error, size_t errorSize);
void stopPools();

// A pooled, logged-on connection to one database for one request. Log-ons
// that check a password go through appkit::checkLogon (counted per user and
// client address in the process's throttle; failureCode() is
// appkit::kTooManyAttempts when it refused one). A request whose key already
// has pooled connections proved its password before and is never held back.
// A pooled logon that no longer serves (ended by the administrator, or its
// user's password or rights changed in the catalog) retires its pool: the
// request logs on afresh, and only refused credentials answer as such.
class ConnectionLease {
 public:
  ConnectionLease(const Caller& caller, const char* database);
  // A connection of a pool the caller holds already (proven: no log-on is
  // counted); the entry stays the caller's.
  explicit ConnectionLease(struct PoolEntry* held);
  ~ConnectionLease();
  ConnectionLease(const ConnectionLease&) = delete;
  ConnectionLease& operator=(const ConnectionLease&) = delete;
  int failureCode() const { return code_; }  // 0 when connected
  RLHANDLE database() const;
  // A record on the table that the connection keeps open between requests
  // (at most kKeptTables of them), told to look at the file again before
  // its next statement so that a change made anywhere is seen; null when
  // the table does not open (the caller's usual path then says why).
  RLHANDLE keptRecord(const char* table);
  // After a failure on a kept record: the table is closed and opened anew
  // at its next use.
  void forgetKept(const char* table);

 private:
  void logOn(const Caller& caller, const char* database);
  void take(struct PoolEntry* entry, std::string* why = nullptr);  // why: the cause when it fails
  void leaveEntry();  // gives the connection and the entry back
  struct PoolEntry* entry_ = nullptr;
  bool ownsEntry_ = true;
  class PooledConnection* connection_ = nullptr;
  int code_ = 0;
  bool outdated_ = false;  // the pooled logon taken no longer served
};
// Tables one pooled connection keeps open, the least recently used closed
// first; a batch of inserts opens no more than that.
constexpr size_t kKeptTables = 8;

// ---- inserts committed together (inserts.cpp) ----
// A POST of one record object on a pool that is proven already goes through
// the pool's queue: concurrent inserts of identical rights are written in
// one transaction by the first of them (appkit::WriteQueue), the others
// waiting without a pooled connection. A request whose write the batch could
// not settle for it (a write refused, anything else failing before the
// commit) is written again alone, on its own path, so that its answer is the
// one it would have had alone.
//
// A write waits for a file locked from outside one busy time-out (the
// engine's) from when it was queued, as it would alone: a batch's wait
// counts from its oldest write, and a batch that the file refuses refuses
// only the writes that have waited that long. The others go alone, their
// wait still counted from when they were queued: queued again, they could
// land behind a batch whose wait ends after theirs should.
constexpr size_t kMaxInsertBatch = 64;
constexpr size_t kInsertBatchesLed = 4;

struct QueuedInsert : appkit::WriteQueueItem {
  const char* table = nullptr;
  json_object* body = nullptr;
  json_object* reply = nullptr;  // written by the batch's leader while its owner waits
  std::chrono::steady_clock::time_point queuedAt;
  int status = 0;  // 0: not settled by the batch, to be written alone
  int64_t id = 0;
};

struct InsertQueue {
  // Batches are many and short: the next leader is woken before the
  // writers of the batch, none of them under the queue's mutex, and a
  // leader runs up to kInsertBatchesLed batches while inserts keep coming.
  appkit::WriteQueue<QueuedInsert> writes{kMaxInsertBatch, appkit::WriteQueue<QueuedInsert>::Waking::kAfterUnlock,
                                          kInsertBatchesLed};
};

// The logon a request's credentials make for database, checked once its
// head is whole and before its body is read: 0 when they log on, or proved
// their password before (a key whose pool holds connections); else the
// failure code a ConnectionLease would have. A connection made here stays
// pooled, so the request's own lease takes it without a second logon.
int proveCredentials(const Caller& caller, const char* database);
// The status of a single-record insert done through the pool's queue, or 0
// when the request takes the usual path (its pool not proven, or its write
// left to it alone); reply is then empty. queuedAt is set when the write was
// queued: its wait for the file on its own path counts from there.
int queueInsert(const Caller& caller, const char* database, const char* table, json_object* body, json_object* reply,
                std::chrono::steady_clock::time_point* queuedAt);
// Runs the queued inserts of held's pool (on the leader's thread); true
// when the file, locked from outside, refused the batch.
bool runInsertBatch(struct PoolEntry* held, std::vector<QueuedInsert*>& batch);

// ---- records (record.cpp) ----
// Clears the record and sets its fields from an object (jsonToRecord, context
// naming it in a refusal); 200 or the error status.
int setRecordFields(RLHANDLE record, json_object* item, json_object* reply, const char* context);
// The status of a failed rlWriteRecord: 409 for a duplicate key, 404 for a
// table dropped since its open, else 500.
int writeStatus(int rc);
// A record read by id through the connection's kept table; a failure other
// than "no such record" is read again on a table opened anew, which says why.
int readRecordKept(ConnectionLease& lease, const char* table, const char* id, json_object* reply);

// ---- the document (openapi.json, compiled in when the library is built) ----
extern const char kOpenApiDocument[];
extern const size_t kOpenApiLength;
// The document's paths name the prefix the plug-in serves this library
// under; it is read from the server's configuration (its "applications"
// entries) at init, the only time the served text is written.
void adoptConfiguredPrefix(json_object* config);
std::string_view servedDocument();  // the document as served, valid until the next init

}  // namespace gannet
