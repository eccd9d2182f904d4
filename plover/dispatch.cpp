// The remoting dispatcher: envelopes, exception replies, the session token
// and the methods the dispatcher answers itself.
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "VOKTBasic.h"
#include "appkit.h"
#include "plover.h"
#include "yxlogon.h"

namespace plover {

namespace {

// Host used in the connect string when currentServer has no hostOrIp text.
constexpr const char* kLoopbackHost = "localhost";
// Seconds given to the connection when currentServer has no queryTimeout member.
constexpr int kDefaultQueryTimeout = 30;
// Refusal text used when a token finds no session connection.
constexpr const char* kExpired = "plover - Cannot locate a connection: expired ";

// Names that apiDescriptor lists, each described as taking one argument.
const char* const kDescribedMethods[] = {
    "connect",        "disconnect",      "setTransaction",     "execQuery",           "execStatement",
    "getLeftTree",    "getTableRecords", "createTableRecord",  "updateTableRecord",   "deleteTableRecord",
    "getObjectsInfo", "getExecPlanText", "getExecPlanGraph",   "execScriptStatement", "getBlobData",
    "setBlobData",    "getSqlScript",    "getConnectionStatus"};

// One request being dispatched.
struct Call {
  json_object* request;
  json_object* reply;
  // Stays 0 when the request has no readable tid; every reply written for the call carries it
  // back.
  int tid = 0;
  const char* method = nullptr;
  // First element of the data array, or null when the array is empty.
  json_object* params = nullptr;
  // Set only after connect and getInfo are ruled out, from params.yxInfo; null when that member is
  // not an object.
  json_object* yxInfo = nullptr;
};

// Returning -1 marks a refusal by the dispatcher itself, which ends a batch in dispatchRequest.
int refuse(const Call& call, const char* message) {
  setRouterException(call.reply, call.tid, message);
  return -1;
}

// Null when object is null or the string getter reports failure.
const char* stringMember(json_object* object, const char* key) {
  const char* value = nullptr;
  return object && zvJsonGetStringByName(object, key, &value) ? value : nullptr;
}

// An array or text under key counts as missing: only a JSON object is returned.
json_object* objectMember(json_object* object, const char* key) {
  json_object* value = nullptr;
  return object && zvJsonGetByName(object, key, &value) && json_object_is_type(value, json_type_object) ? value
                                                                                                        : nullptr;
}

// 64 random bytes: a token says nothing about the credentials, and every
// connect starts a session of its own.
std::string sessionToken() { return appkit::randomToken(64, true); }

// False when the member is a text with a NUL byte inside (a C string would cut it).
bool wholeText(json_object* object, const char* key) {
  // True when object is null or the member is absent; only a present text holding a NUL makes it
  // false.
  json_object* value = nullptr;
  return !object || !zvJsonGetByName(object, key, &value) || !textHoldsNul(value);
}

// Whether the member reads as a flag: a boolean, or an integer (0 is false)
// as the boolean getter reads it. A text would read as true whatever it says ("no").
bool flagValue(json_object* object, const char* key) {
  // The getter's result is ignored: an absent member leaves value null, which matches neither
  // type.
  json_object* value = nullptr;
  zvJsonGetByName(object, key, &value);
  return json_object_is_type(value, json_type_boolean) || json_object_is_type(value, json_type_int);
}

void getInfo(const Call& call) { appkit::answerToolInfo(call.reply, false); }

// Checks params.yxInfo and its currentServer, builds the connect string, decodes the credentials
// and reads the two flags. It then opens a session pool under a fresh token through checkLogon and
// answers the token with the idle timeout.
int connect(const Call& call) {
  if (!call.params || !(call.params && objectMember(call.params, "yxInfo")))
    return refuse(call, "ploverRouter -> Missing yxInfo");
  json_object* yxInfo = objectMember(call.params, "yxInfo");
  json_object* server = objectMember(yxInfo, "currentServer");
  if (!server) return refuse(call, "ploverRouter -> Missing currentServer");
  // Starts from the port set at init and is replaced only when sqlPortNumber can be read.
  int32_t port = settings.sqlPort;
  zvJsonGetIntByName(server, "sqlPortNumber", &port);
  const char* host = stringMember(server, "hostOrIp");
  const char* database = stringMember(server, "database");
  if (!database) return refuse(call, "ploverRouter -> Invalid currentServer");
  char connectString[1024];
  // Port 1583, no hostOrIp and database "demo" give "1583@localhost:demo"; snprintf cuts a longer
  // string at 1023 characters.
  snprintf(connectString, sizeof connectString, "%d@%s:%s", port, host ? host : kLoopbackHost, database);
  const char* user64 = stringMember(yxInfo, "userName");
  const char* password64 = stringMember(yxInfo, "userPassword");
  if (!user64 || !password64) return refuse(call, "ploverRouter -> Missing credentials");
  appkit::LogonRequest logon;
  logon.application = "plover";
  logon.address = appkit::clientAddress();
  logon.log = appkit::toolSettings().log;
  // Cut at a NUL byte, "ADMIN\0junk" would log on as ADMIN.
  if (!appkit::decodeCredential(user64, &logon.user) || !appkit::decodeCredential(password64, &logon.password) ||
      !wholeText(yxInfo, "userName") || !wholeText(yxInfo, "userPassword") || !wholeText(server, "database") ||
      !wholeText(server, "hostOrIp"))
    return refuse(call, "ploverRouter -> Invalid credentials: a name or credential holds a NUL byte");
  // A flag must pass both the boolean getter and flagValue, so a text member is refused even if
  // the getter reads it.
  bool autoCommit = false, isolation = false;
  if (!zvJsonGetBooleanByName(yxInfo, "autoCommit", &autoCommit) ||
      !zvJsonGetBooleanByName(yxInfo, "isolationLevel", &isolation))
    return refuse(call, "ploverRouter -> Missing \"autoCommit\" or \"isolationLevel\" parameters");
  if (!flagValue(yxInfo, "autoCommit") || !flagValue(yxInfo, "isolationLevel"))
    return refuse(call, "ploverRouter -> Invalid \"autoCommit\" or \"isolationLevel\" parameters");
  int32_t queryTimeout = kDefaultQueryTimeout;
  zvJsonGetIntByName(server, "queryTimeout", &queryTimeout);
  std::string token = sessionToken();
  PooledConnection* connection = nullptr;
  int code = 0;
  std::string failure;
  // checkLogon runs the lambda, which returns 0 with a connection or a nonzero code with its
  // reason in why ("Connection" when the pool gave none).
  appkit::LogonResult logonResult = appkit::checkLogon(logon, [&](std::string* why) {
    connection =
        token.empty() ? nullptr : getOrCreateSessionPool(token, connectString, logon.user, logon.password, code, &failure);
    if (connection) return 0;
    *why = failure.empty() ? "Connection" : failure;
    return code != 0 ? code : -1;
  });
  // Checked first: the verdict carries its own code even if no connection was attempted.
  if (logonResult.verdict == appkit::LogonVerdict::kTooManyAttempts) {
    setExceptionReply(call.reply, call.tid, logonResult.code, "plover - Connection ", "too many attempts", kRouterUnit);
    return -1;
  }
  if (!connection) {
    // The client's message says what its code means (a wrong password, no such database or server).
    setExceptionReply(call.reply, call.tid, code, "plover - Connection ", failure.c_str(), kRouterUnit);
    return -1;
  }
  // The session's settings are stored while the connection is held, before it goes back to its
  // pool for the next call.
  connection->queryTimeout = queryTimeout;
  connection->autoCommit = autoCommit;
  connection->isolationLevel = isolation ? 1 : 0;
  releaseConnection(connection);
  json_object* result = zvJsonAlloc();
  zvJsonAddInt(result, "timeout", appkit::toolSettings().idleTimeout);
  zvJsonAddString(result, "token", token.c_str());
  zvJsonAdd(call.reply, "result", result);
  return 0;
}

int setTransaction(const Call& call, PooledConnection* connection) {
  // Read from params.yxInfo and matched without regard to case.
  const char* action = stringMember(call.yxInfo, "action");
  if (!action) return refuse(call, "ploverRouter -> setTransaction -> Missing Action");
  // A refused commit or rollback is the dispatcher's failure: it ends a batch.
  auto finish = [&](int code, const char* context) {
    if (code == 0) return 0;
    // The detail is the client library's message for this connection's handle.
    setExceptionReply(call.reply, call.tid, code, context, sql.zvsqlGetErrorMessage(connection->handle), kRouterUnit);
    return -1;
  };
  if (strcasecmp(action, "commit") == 0) return finish(sql.zvsqlCommit(connection->handle), "Commit");
  if (strcasecmp(action, "rollback") == 0) return finish(sql.zvsqlAbort(connection->handle), "Rollback");
  if (strcasecmp(action, "autoOn") == 0 || strcasecmp(action, "autoOff") == 0) {
    // autoOn and autoOff only set the flag; nothing is sent to the server.
    connection->autoCommit = strcasecmp(action, "autoOn") == 0;
    return 0;
  }
  return refuse(call, "ploverRouter -> setTransaction -> Unknown Action");
}

void getConnectionStatus(const Call& call, PooledConnection* connection) {
  // Whole seconds since last use: idleTimeout 300 and 120500 ms idle give elapsed 120 and timeleft
  // 180.
  int64_t elapsed = (nowMs() - int64_t(connection->GetLastUsed())) / 1000;
  connection->touch = false;  // asking for the status does not keep the session alive
  json_object* result = zvJsonAlloc();
  zvJsonAddInt(result, "timeout", appkit::toolSettings().idleTimeout);
  zvJsonAddInt(result, "timeleft", int32_t(appkit::toolSettings().idleTimeout - elapsed));
  zvJsonAdd(call.reply, "result", result);
}

// The methods of a session's connection; -1 for a dispatcher refusal.
int runSessionMethod(const Call& call, PooledConnection* connection) {
  const char* m = call.method;
  if (strcmp(m, "refreshConnection") == 0) return 0;  // returning the connection refreshes it
  if (strcmp(m, "getConnectionStatus") == 0) {
    getConnectionStatus(call, connection);
    return 0;
  }
  if (strcmp(m, "setTransaction") == 0) return setTransaction(call, connection);
  if (strcmp(m, "terminateScript") == 0) {
    // The flag changes only while a script is suspended; otherwise the call does nothing.
    if (connection->scriptSuspended) connection->autoCommit = true;
    return 0;
  }
  struct Handler {
    const char* name;
    MethodHandler run;
    bool takesYxInfo;  // the handler's input is params.yxInfo, else params
  };
  // Matched with strcmp, so names are case sensitive here, unlike getInfo and connect.
  static const Handler kHandlers[] = {
      {"getLeftTree", getLeftTree, true},
      {"execScriptStatement", execScriptStatement, false},
      {"getBlobData", getBlobData, false},
      {"setBlobData", setBlobData, false},
      {"execQuery", execQuery, true},
      {"execStatement", execStatement, true},
      {"getTableRecords", getTableRecords, false},
      {"createTableRecord", createTableRecord, false},
      {"updateTableRecord", updateTableRecord, false},
      {"deleteTableRecord", deleteTableRecord, false},
      {"getObjectsInfo", getObjectsInfo, false},
      {"getExecPlanText", getExecPlanText, false},
      {"getExecPlanGraph", getExecPlanGraph, false},
      {"getSqlScript", getSqlScript, false},
  };
  for (const auto& h : kHandlers)
    if (strcmp(m, h.name) == 0) {
      SqlCallContext context{connection, call.tid};
      // The handler writes its result or its own exception into reply; 0 is returned either way,
      // so a handler's failure does not end a batch.
      h.run(context, call.reply, h.takesYxInfo ? call.yxInfo : call.params);
      return 0;
    }
  // Code 0 yields "ploverRouter -> Function not found : name" with no error member.
  setExceptionReply(call.reply, call.tid, 0, "ploverRouter -> Function not found", m, kRouterUnit);
  return -1;
}

// yxInfo is required before the token; disconnect ends the session without looking up a
// connection.
int dispatchTokenMethod(const Call& call) {
  const char* token = stringMember(call.params, "token");
  if (!call.yxInfo) return refuse(call, "ploverRouter -> Missing yxInfo");
  if (!token) return refuse(call, "ploverRouter -> Missing Token");
  int code = 0;
  if (strcmp(call.method, "disconnect") == 0) {
    endSession(token);
    return 0;
  }
  PooledConnection* connection = findSessionConnection(token, code);
  if (!connection) return refuse(call, kExpired);
  int r = -1;
  // Every path, including an exception, releases the connection exactly once before leaving.
  try {
    r = runSessionMethod(call, connection);
  } catch (...) {
    releaseConnection(connection);
    throw;
  }
  releaseConnection(connection);
  // Its statement was stopped by the session's interrupt check: say why.
  if (VOKTClientGone() != 0)
    logLine(std::string("the client of the call ") + call.method + " has gone; its work is stopped");
  return r;
}

}  // namespace

namespace {

// A message cut to its buffer ends on a whole UTF-8 character: a reply is never invalid UTF-8.
void trimPartialCharacter(char* text) {
  // Backs over trailing continuation bytes (10xxxxxx) to the byte before them and drops the whole
  // character when fewer bytes follow than its lead byte needs.
  size_t length = strlen(text);
  size_t start = length;
  while (start > 0 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80) --start;
  // An empty text, or one made only of continuation bytes, is left as it is.
  if (start == 0) return;
  unsigned char lead = static_cast<unsigned char>(text[start - 1]);
  size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  // For a text ending in E2 82, start stops at the 82, lead is E2, need is 3 and only 2 bytes
  // remain, so the E2 becomes the terminator.
  if (lead >= 0xC0 && length - (start - 1) < need) text[start - 1] = '\0';
}

}  // namespace

// Context "Commit", code 5 and detail "busy" give "Commit :  Error:  5 -> busy"; an empty detail
// gives "Commit :  Error:  5 "; code 0 gives "Commit : busy".
void setExceptionReply(json_object* reply, int tid, int code, const char* context, const char* detail,
                       const char* where) {
  char message[1024];
  snprintf(message, sizeof message, "%s", context ? context : "");
  if (detail) {
    size_t used = strlen(message);
    if (code != 0)
      snprintf(message + used, sizeof message - used, " :  Error:  %d%s%s", code, *detail ? " -> " : " ", detail);
    else
      snprintf(message + used, sizeof message - used, " : %s", detail);
    // The error member is written only when there is a detail and a nonzero code.
    if (code != 0) zvJsonAddInt(reply, "error", code);
  }
  trimPartialCharacter(message);
  zvJsonAddString(reply, "type", "exception");
  zvJsonAddString(reply, "message", message);
  zvJsonAddString(reply, "where", where);
  zvJsonAddInt(reply, "tid", tid);
}

// Uses the JSON string's stored length, so bytes after an embedded NUL are still examined.
bool textHoldsNul(json_object* value) {
  return value && json_object_is_type(value, json_type_string) &&
         yx::hasNulByte(json_object_get_string(value), size_t(json_object_get_string_len(value)));
}

// Same reply shape as setExceptionReply, but the message is written as given, with no code and no
// trimming.
void setRouterException(json_object* reply, int tid, const char* message) {
  zvJsonAddString(reply, "type", "exception");
  zvJsonAddString(reply, "message", message);
  zvJsonAddString(reply, "where", kRouterUnit);
  zvJsonAddInt(reply, "tid", tid);
}

// Refusals before the envelope carry only type, message, where and tid; after it, every reply also
// names its action and method.
int dispatchRemotingCall(json_object* request, json_object** replySlot) {
  json_object* reply = *replySlot;
  Call call{request, reply};
  zvJsonGetIntByName(request, "tid", &call.tid);
  const char* action = stringMember(request, "action");
  if (!action) return refuse(call, "ploverRouter -> Missing Action");
  if (strcasecmp(action, "vixServers") == 0) {
    // Given the reply slot itself, so the answer may take the reply's place.
    appkit::serversFile(request, replySlot, "zvGetSetServers");
    return 0;
  }
  if (strcasecmp(action, "getErrors") == 0) {
    appkit::errorsFile(replySlot);
    return 0;
  }
  call.method = stringMember(request, "method");
  if (!call.method) return refuse(call, "ploverRouter -> Missing Method");
  json_object* data = nullptr;
  if (!zvJsonGetByName(request, "data", &data)) return refuse(call, "ploverRouter -> Missing Data");
  // Written before the data check so that even the Invalid Data Array refusal names its action and
  // method.
  zvJsonAddString(reply, "type", "rpc");
  zvJsonAddString(reply, "action", action);
  zvJsonAddString(reply, "method", call.method);
  zvJsonAddInt(reply, "tid", call.tid);
  if (!json_object_is_type(data, json_type_array)) return refuse(call, "ploverRouter -> Invalid Data Array");
  // An empty array leaves params null, which connect and the token methods then refuse.
  call.params = zvJsonArrayLength(data) > 0 ? zvJsonArrayGetIdx(data, 0) : nullptr;
  if (strcasecmp(call.method, "getInfo") == 0) {
    getInfo(call);
    return 0;
  }
  if (strcasecmp(call.method, "connect") == 0) return connect(call);
  call.yxInfo = objectMember(call.params, "yxInfo");
  return dispatchTokenMethod(call);
}

json_object* apiDescriptor() {
  json_object* api = zvJsonAlloc();
  // Null when allocation fails; getAPI turns that into 9010.
  if (!api) return nullptr;
  zvJsonAddString(api, "url", "ploverRouter");
  zvJsonAddString(api, "type", "remoting");
  json_object* methods = zvJsonAllocArray();
  for (const char* name : kDescribedMethods) {
    json_object* method = zvJsonAlloc();
    zvJsonAddString(method, "name", name);
    zvJsonAddInt(method, "len", 1);
    zvJsonArrayAdd(methods, method);
  }
  json_object* actions = zvJsonAlloc();
  zvJsonAdd(actions, "quarnSQL", methods);
  zvJsonAdd(api, "actions", actions);
  zvJsonAddInt(api, "timeout", 120000);
  return api;
}

}  // namespace plover
