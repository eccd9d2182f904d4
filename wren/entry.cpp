// The exports the plug-in binds, the request envelope and the dispatch.
#include <arpa/inet.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>

#include "VOKTBasic.h"
#include "nev.h"
#include "yxaux.h"
#include "osprey_webapp.h"
#include "wren.h"

namespace wren {
namespace {

using MethodFn = void (*)(Call&);

struct Method {
  const char* name;
  MethodFn run;  // null: not served by this build
  // Cursor methods work on the cursor owner's session, not the caller's.
  bool usesSession = true;
};

// The position is the method's number.
const Method kMethods[] = {
    {"login", login},
    {"listDatabases", listDatabases},
    {"createDatabase", createDatabase},
    {"alterDatabase", alterDatabase},
    {"deleteDatabase", deleteDatabase},
    {"listTables", listTables},
    {"createTable", createTable},
    {"alterTable", alterTable},
    {"deleteTables", deleteTables},
    {"rebuildTables", rebuildTables},
    {"listIndexes", listIndexes},
    {"createIndex", createIndex},
    {"alterIndex", alterIndex},
    {"deleteIndex", deleteIndex},
    {"rebuildIndex", rebuildIndex},
    {"insertRecords", insertRecords},
    {"updateRecords", updateRecords},
    {"deleteRecords", deleteRecords},
    {"truncateRecords", truncateRecords},
    {"getRecordById", getRecordById},
    {"getRecordsUsingSQL", getRecordsUsingSQL},
    {"getRecordsInKeyRange", getRecordsInKeyRange},
    {"getRecordsByPartialKey", getRecordsByPartialKey},
    {"getRecordsStartingAtKey", getRecordsStartingAtKey},
    {"getRecordsFromCursor", getRecordsFromCursor, false},
    {"closeCursor", closeCursor, false},
};

const char* const kWithoutDatabase[] = {"ping", "login", "listDatabases", "getRecordsFromCursor", "closeCursor"};
const char* const kWithoutTable[] = {"createDatabase", "alterDatabase",      "deleteDatabase",
                                     "listTables",     "getRecordsUsingSQL", "deleteTables"};

template <size_t N>
bool listed(const char* const (&names)[N], const std::string& name) {
  for (const char* entry : names)
    if (name == entry) return true;
  return false;
}

const Method* findMethod(const std::string& name) {
  for (const Method& method : kMethods)
    if (name == method.name) return &method;
  return nullptr;
}

// Member by member: a document built from an initializer list copies every
// value once more, and each copy is an allocation on every request.
json makeResponse(int code, const std::string& message, const json& id) {
  json reply(json::value_t::object);
  reply["jsonrpc"] = "2.0";
  json& result = reply["result"];
  result["errorCode"] = code;
  result["errorMessage"] = message;
  result["apiVersion"] = "1.0.0";
  reply["id"] = id;  // null too: JSON-RPC 2.0 answers the id as it was sent
  return reply;
}

// JSON-RPC 2.0's own codes for a fault of the request itself, written beside
// the application's errorCode so that a client can tell a frame it must mend
// from a call that failed.
constexpr int kRpcParseError = -32700;
constexpr int kRpcInvalidRequest = -32600;

// JSON-RPC 2.0's code for a method the server does not have.
constexpr int kMethodNotFound = -32601;

json requestFault(int rpcCode) {
  const char* message = rpcCode == kRpcParseError ? "Parse error"
                        : rpcCode == kMethodNotFound ? "Method not found"
                                                     : "Invalid Request";
  return {{"code", rpcCode}, {"message", message}};
}

void refuseRequest(json& reply, int code, const std::string& message) {
  setError(reply, code, message);
  reply["error"] = requestFault(kRpcInvalidRequest);
}

// A fault's reply carries "id" whatever it is: null when the request's id
// could not be read, as JSON-RPC 2.0 has it.
json faultReply(int rpcCode, const std::string& message, const json& id) {
  json reply = makeResponse(-1, message, id);
  reply["error"] = requestFault(rpcCode);
  return reply;
}

bool nonEmptyText(const json& params, const char* name) {
  auto member = params.find(name);
  return member != params.end() && member->is_string() && !member->get_ref<const std::string&>().empty();
}

json dispatchMethod(const json& request, const std::string& frame, Client& client, std::string& dataText,
                    yx::BudgetLease& replyLease) {
  json reply = makeResponse(0, "", request["id"]);
  auto member = request.find("jsonrpc");
  if (member == request.end() || *member != "2.0") {
    refuseRequest(reply, -2, "Invalid jsonrpc version detected. Expected 2.0 as a string value");
    return reply;
  }
  member = request.find("method");
  if (member == request.end() || !member->is_string()) {
    refuseRequest(reply, -3, "Method missing or isn't a string.");
    return reply;
  }
  const std::string name = member->get<std::string>();
  member = request.find("params");
  if (member == request.end() || !member->is_object()) {
    refuseRequest(reply, -4, "Params missing or isn't an object.");
    return reply;
  }
  const json& params = *member;
  if (name != "ping" && findMethod(name) == nullptr) {  // before its parameters: no check of them applies
    reply["result"]["method"] = name;
    setError(reply, kMethodNotFound, "method unknown.");
    reply["error"] = requestFault(kMethodNotFound);  // so that a JSON-RPC client sees no success
    return reply;
  }
  bool needsDatabase = !listed(kWithoutDatabase, name);
  if (needsDatabase && !nonEmptyText(params, "databaseName")) {
    setError(reply, -1, "databaseName missing or isn't a string.");
    return reply;
  }
  bool needsTable = needsDatabase && !listed(kWithoutTable, name);
  if (needsTable && !nonEmptyText(params, "tableName")) {
    setError(reply, -1, "tableName missing or isn't a string.");
    return reply;
  }
  reply["result"]["method"] = name;
  if (name == "ping") {
    std::printf("detected ping method\n");
    std::fflush(stdout);
    reply["result"]["data"] = "pong";
    return reply;
  }
  const Method* method = findMethod(name);
  const std::string database = needsDatabase ? checkedText("databaseName", params["databaseName"]) : "";
  const std::string table = needsTable ? checkedText("tableName", params["tableName"]) : "";
  if (method->run == login) {
    Call call{params, database, table, nullptr, reply, client, dataText, replyLease, frame};
    login(call);
    return reply;
  }
  member = params.find("authToken");
  if (member == params.end()) {
    setError(reply, -1, "authToken missing.");
    return reply;
  }
  AuthEntryRef entry = findAuthEntry(readRequiredText(params, "authToken"));
  if (!entry || !entry->session) {
    setError(reply, -1, "authToken invalid.");
    return reply;
  }
  client.authenticated = true;
  if (method->run == nullptr) {
    traceMethod(name.c_str());
    setError(reply, -1, "this method is not implemented yet.");
    return reply;
  }
  std::unique_lock<std::mutex> serialised(entry->useMutex, std::defer_lock);
  if (method->usesSession) serialised.lock();
  Call call{params, database, table, entry, reply, client, dataText, replyLease, frame};
  method->run(call);
  return reply;
}

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::strict); }

// A failure's reply always goes out: a message quoting bytes that are not
// UTF-8 has them replaced rather than failing the reply.
std::string dumpFailure(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// The reply: compact, UTF-8 as it is, members in name order; a text that
// is not UTF-8 fails the whole reply. Rows written as text beforehand go in
// as the result's "data" member, which sorts right after "apiVersion", the
// member every result starts with; "result" sorts after "id" and "jsonrpc".
std::string writeReply(json reply, const std::string& dataText) {
  if (dataText.empty()) return dump(reply);
  json result = std::move(reply["result"]);
  reply.erase("result");
  result.erase("data");
  std::string head = dump(reply);
  std::string body = dump(result);
  const std::string first = "{\"apiVersion\":\"1.0.0\"";
  if (body.compare(0, first.size(), first) != 0) throw std::logic_error("a result without its apiVersion");
  std::string text;
  text.reserve(head.size() + body.size() + dataText.size() + 20);
  text.append(head, 0, head.size() - 1);
  text += ",\"result\":";
  text += first;
  text += ",\"data\":";
  text += dataText;
  text.append(body, first.size(), std::string::npos);
  text += '}';
  return text;
}

// The reply's text with its "id" written as the request sent it (sentId,
// when not empty). Members are in name order and only "error", a code and a
// fixed message, sorts before "id": the first "id" member is the reply's own,
// and its value is a number.
std::string withSentId(std::string reply, const std::string& sentId) {
  const size_t at = reply.find("\"id\":");
  if (sentId.empty() || at == std::string::npos) return reply;
  const size_t value = at + 5;
  return reply.replace(value, reply.find_first_of(",}", value) - value, sentId);
}

// What a failure says to the client. The JSON library's texts speak of its
// own workings, not of what the request got wrong; only its wrong-type text,
// without its id, is in the application's words ("type must be string, but
// is number"), as every refusal of a member's type is worded.
std::string failureMessage(const std::exception& failure) {
  constexpr int kWrongType = 302;
  constexpr int kNotUtf8 = 316;
  const auto* library = dynamic_cast<const json::exception*>(&failure);
  if (library == nullptr) return failure.what();
  if (library->id == kWrongType) return withoutLibraryId(failure.what());
  if (library->id == kNotUtf8) return "A value to answer holds text that is not UTF-8.";
  return "A member of params has another type or shape than the method takes.";
}

// A frame too large to parse for a connection that has not logged in: only
// a request carrying a valid token passes.
void admitLargeFrame(const std::string& text, Client& client) {
  // Without the member's name anywhere in it, no reading can find a token.
  std::string token = text.find("\"authToken\"") != std::string::npos ? findAuthToken(text) : std::string();
  if (token.empty() || !findAuthEntry(token))
    throw RequestRefused("A request of more than " + std::to_string(kMaxFrameBeforeLogin) +
                         " bytes needs a log-in first: log in, or carry a valid authToken.");
  client.authenticated = true;
}

std::string processRequest(const std::string& text, Client& client) {
  // Before the request is read, and when its id cannot be used (an object,
  // an array, a boolean, none), the reply's id is JSON-RPC 2.0's null: any
  // number or text could be an id a client uses itself, and a client
  // matching replies by id would take this answer for that call's.
  json id = nullptr;
  std::string sentId;   // the id's text where its value would not write it back
  std::string method;
  try {
    if (!client.authenticated && text.size() > kMaxFrameBeforeLogin) admitLargeFrame(text, client);
    ParseMemory memory;  // outlives the document it pays for
    json request = parseRequest(text, memory, sentId);
    if (!request.is_object() || !request.contains("id"))
      return dump(faultReply(kRpcInvalidRequest, "request id is missing. Please add one!", nullptr));
    const json& sent = request["id"];
    if (!sent.is_number() && !sent.is_string() && !sent.is_null())
      return dump(faultReply(kRpcInvalidRequest, "id must be a number, a text or null", nullptr));
    // Every reply carries the id as sent: clients match replies to their
    // calls by the id, so a number must not come back as a text, nor with
    // other digits.
    id = request["id"];
    if (request.contains("method") && request["method"].is_string()) method = request["method"].get<std::string>();
    json reply;
    yx::BudgetLease replyLease;  // outlives the rows' text and the reply written from it
    std::string dataText;
    try {
      reply = dispatchMethod(request, text, client, dataText, replyLease);
    } catch (const ZVException& failure) {
      reply = makeResponse(failure.GetErrorCode(), failure.GetErrorMsg(), id);
      reply["result"]["method"] = method;
      dataText.clear();
    }
    return withSentId(writeReply(std::move(reply), dataText), sentId);
  } catch (const FrameNotJson& failure) {
    return dump(faultReply(kRpcParseError, failure.what(), nullptr));
  } catch (const JsonNotTaken& failure) {
    id = idOfRequestText(text, sentId);
    return withSentId(dump(faultReply(kRpcInvalidRequest, failure.what(), id)), sentId);
  } catch (const std::exception& failure) {
    std::printf("%s\n", failure.what());
    std::fflush(stdout);
    json reply = makeResponse(-1, failureMessage(failure), id);
    // Named as every other failure of a method is, so the client knows which call failed.
    if (!method.empty()) reply["result"]["method"] = method;
    return withSentId(dumpFailure(reply), id.is_number() ? sentId : "");
  }
}

class WrenSession : public WebsocketAppSession {
 public:
  WrenSession(WebsocketApp* app, const nev_connection* connection) : WebsocketAppSession(app) {
    static std::atomic<uint64_t> lastId{0};
    client.id = ++lastId;
    if (connection == nullptr) return;
    client.socket = connection->sock;
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &connection->peer.sin_addr, text, sizeof text) != nullptr) client.address = text;
  }
  Client client;
};

void clearError(char* error) {
  if (error != nullptr) error[0] = 0;
}

}  // namespace
}  // namespace wren

extern "C" {

__attribute__((visibility("default"))) int32_t init(WebAppInitRecord* record, char* error) {
  if (record->version != 1) {
    snprintf(error, 1024,
             "wren websocket application version doesn't match osprey plugin. It is expected to be [1], but it is [%d]",
             static_cast<int>(record->version));
    return -1;
  }
  record->version = 1;
  record->basicAuthMode = 1;
  snprintf(record->description, 1024, "%s", "wren API");
  record->configType = "NONE";
  record->configPath[0] = 0;
  appkit::toolSettings().log = record->logCallback;
  try {
    wren::startKeeper();
  } catch (const std::exception& failure) {
    snprintf(error, 1024, "wren cannot start its connection keeper: %s", failure.what());
    return -1;
  }
  wren::clearError(error);
  return 0;
}

__attribute__((visibility("default"))) int32_t term(char* error) {
  wren::stopKeeper();
  wren::clearError(error);
  return 0;
}

__attribute__((visibility("default"))) WebsocketAppSession* connectSession(WebsocketApp* app,
                                                                           nev_connection* connection, char* error) {
  wren::clearError(error);
  try {
    return new wren::WrenSession(app, connection);
  } catch (const std::exception& failure) {
    snprintf(error, 1024, "%s", failure.what());
    return nullptr;
  }
}

__attribute__((visibility("default"))) int32_t disconnectSession(nev_connection*, WebsocketAppSession* session,
                                                                 char* error, WebsocketApp*) {
  wren::clearError(error);
  delete session;
  return 0;
}

__attribute__((visibility("default"))) int32_t handler(WebsocketAppSession* session, const char* data, size_t length,
                                                       char** reply, size_t* replyLength) {
  *reply = nullptr;
  *replyLength = 0;
  try {
    // Sessions are all made by connectSession; without one (a caller that
    // is no connection) the request comes from nowhere in particular.
    wren::Client nowhere;
    wren::Client& client = session != nullptr ? static_cast<wren::WrenSession*>(session)->client : nowhere;
    std::string text = wren::processRequest(std::string(data, length), client);
    if (session != nullptr) session->loggedIn = client.authenticated;
    *reply = dupStr(text.c_str());
    *replyLength = text.size();
    return 0;
  } catch (...) {  // no copy of the reply could be made; nothing escapes to the plug-in
    return -1;
  }
}

}  // extern "C"
