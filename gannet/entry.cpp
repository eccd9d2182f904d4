// The exports: initXtd, term and routerXtd. The URI grammar, the dispatch to
// the resource handlers and the framing of every reply.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "gannet.h"

using namespace gannet;

namespace {

const char kCorsHeader[] = "Access-Control-Allow-Origin: *\r\n";
// A 405 names what the resource takes (RFC 9110).
const char kQueryMethodHeaders[] = "Access-Control-Allow-Origin: *\r\nAllow: OPTIONS, POST\r\n";

bool initialised = false;
LogCallback hostLog = nullptr;

// The reply text: header lines, Content-Type (UTF-8, as JSON text is),
// Content-Length, the body made of its pieces in order. Sized from what is
// written, headers included.
int frameReply(const WebAppRequestRecord* request, void** reply, int status, const char* headers,
               std::initializer_list<std::string_view> body) {
  if (!reply) return status;
  size_t bodyLength = 0;
  for (std::string_view piece : body) bodyLength += piece.size();
  char head[512];
  int headLength = std::snprintf(head, sizeof head,
                                 "%sContent-Type: application/json; charset=utf-8\r\nContent-Length: %zu\r\n\r\n",
                                 headers, bodyLength);
  if (headLength < 0 || size_t(headLength) >= sizeof head) return status;
  char* text = static_cast<char*>(request->allocate(size_t(headLength) + bodyLength + 1));
  if (!text) return status;
  std::memcpy(text, head, size_t(headLength));
  size_t at = size_t(headLength);
  for (std::string_view piece : body) {
    std::memcpy(text + at, piece.data(), piece.size());
    at += piece.size();
  }
  text[at] = '\0';
  *reply = text;
  return status;
}

int frameReply(const WebAppRequestRecord* request, void** reply, int status, const char* headers, const char* body,
               size_t bodyLength) {
  return frameReply(request, reply, status, headers, {std::string_view(body, bodyLength)});
}

// message: the router's own texts, which need no JSON escapes.
int errorReply(const WebAppRequestRecord* request, void** reply, int status, int code, const std::string& message,
               const char* headers = kCorsHeader) {
  std::string body = "{\"_errorCode\":" + std::to_string(code) + ",\"_errorMessage\":\"" + message + "\"}";
  return frameReply(request, reply, status, headers, body.c_str(), body.size());
}

// The methods a path takes besides OPTIONS, by its resource and the number
// of names after it, as the OpenAPI document lists them; a path of no form
// listed (answered 400 whatever its method) gets all its resource takes.
const char* methodsOf(const std::string& resource, int names) {
  struct Form {
    const char* resource;
    int names;  // -1: any other number
    const char* methods;
  };
  static const Form forms[] = {
      {"database", 0, "GET"},         {"database", 1, "POST, DELETE"},
      {"database", -1, "GET, POST, DELETE"},
      {"table", 1, "GET"},            {"table", -1, "GET, POST, PUT, DELETE"},
      {"index", 2, "GET"},            {"index", -1, "GET, POST, PUT, DELETE"},
      {"record", 2, "POST"},          {"record", 3, "GET, PUT, PATCH, DELETE"},
      {"record", -1, "GET, POST, PUT, PATCH, DELETE"},
      {"query", -1, "POST"},          {"openapi", -1, "GET"},
  };
  for (const Form& form : forms)
    if (resource == form.resource && (form.names == names || form.names == -1)) return form.methods;
  return "GET";
}

// A preflight (OPTIONS) is answered with what a page on another origin needs
// for the path: its methods, and the headers of a JSON body sent with Basic
// credentials; a browser runs none that is not listed.
int answerPreflight(const WebAppRequestRecord* request, void** reply, const std::string& resource,
                    Segments& segments) {
  int names = 0;
  for (std::string name; names < 4 && segments.next(&name);) names++;
  const char* methods = methodsOf(resource, names);
  std::string headers = std::string("Access-Control-Allow-Headers:authorization,content-type\r\n") +
                        "Access-Control-Allow-Methods: " + methods + "\r\nAccess-Control-Allow-Origin: *\r\n" +
                        "Allow: OPTIONS, " + methods + "\r\n";
  return frameReply(request, reply, 200, headers.c_str(), "", 0);
}

int serveDocument(const WebAppRequestRecord* request, void** reply) {
  if (!reply) return 200;
  frameReply(request, reply, 200, kCorsHeader, {servedDocument()});
  if (!*reply) return errorReply(request, reply, 500, kOutOfMemory, "Out of memory");
  return 200;
}

// Reads the leading decimal integer as strtol does (blanks, sign); 0 without digits.
long leadingNumber(const char* text) { return std::strtol(text, nullptr, 10); }

bool isResource(const std::string& name) {
  return name == "table" || name == "index" || name == "record" || name == "query" || name == "database";
}

// Owns the parsed body and the reply object of one request.
struct JsonOwner {
  json_object* object = nullptr;
  ~JsonOwner() { json_object_put(object); }
};

}  // namespace

LogCallback gannet::hostLogCallback() { return hostLog; }

void gannet::logLine(const std::string& line) {
  if (hostLog) {
    hostLog(line.c_str(), 0);
    return;
  }
  std::fprintf(stderr, "%s\n", line.c_str());
}

bool gannet::readNames(Segments& segments, int method, Target* t, RouteError* error) {
  auto failWith = [&](int status, int code, const char* message) {
    *error = RouteError{status, code, message ? message : ""};
    return false;
  };
  bool listing = t->resource == "database" && method == WEBAPP_METHOD_GET;
  if (!listing) {
    if (!segments.next(&t->database)) return failWith(400, kNoDatabaseName, "missing database name");
    if (t->resource != "database") {
      t->hasTable = segments.next(&t->table);
      if (!t->hasTable && t->resource != "query" && !(t->resource == "table" && method == WEBAPP_METHOD_GET))
        return failWith(400, kNoResourceName, "missing resource name");
      if (t->resource == "index") {
        t->hasIndex = segments.next(&t->index);
        if (!t->hasIndex && method != WEBAPP_METHOD_GET) return failWith(400, kNoIndexOrId, "missing index name");
      } else if (t->resource == "record" && method != WEBAPP_METHOD_POST) {
        t->hasId = segments.next(&t->id);
        if (!t->hasId) return failWith(400, kNoIndexOrId, "missing record id");
      } else if (t->resource == "query") {
        if (method != WEBAPP_METHOD_POST) return failWith(405, kNotImplemented, "a query is sent with POST");
        if (t->hasTable) t->hasIndex = segments.next(&t->index);
      }
    }
  }
  std::string extra;
  if (segments.next(&extra)) return failWith(400, kTooManyLevels, "URL format not compliant, too many levels");
  return true;
}

namespace {

Caller callerOf(const WebAppRequestRecord* request) {
  Caller caller;
  caller.server = request->linkedServer;
  caller.user = request->user;
  caller.password = request->password;
  caller.address = VOKTClientAddress();
  return caller;
}

int databaseRequest(const WebAppRequestRecord* request, const Target& t, json_object* reply) {
  switch (request->method) {
    case WEBAPP_METHOD_POST:
      return postDatabase(callerOf(request), t.database.c_str(), reply);
    case WEBAPP_METHOD_GET:
      return getDatabases(callerOf(request), reply);
    case WEBAPP_METHOD_DELETE:
      return deleteDatabase(callerOf(request), t.database.c_str(), reply);
    default:
      return setError(reply, kNotImplemented, "Database request not available", 501);
  }
}

int resourceRequest(const WebAppRequestRecord* request, const Target& t, ConnectionLease& lease, json_object* body,
                    json_object* reply, RecordsText* records) {
  const char* table = t.hasTable ? t.table.c_str() : nullptr;
  const char* index = t.hasIndex ? t.index.c_str() : nullptr;
  RLHANDLE database = lease.database();
  if (t.resource == "table") return handleTable(database, table, request->method, body, reply);
  if (t.resource == "index") return handleIndex(database, table, index, request->method, body, reply);
  if (t.resource == "record" && request->method == WEBAPP_METHOD_GET)
    return readRecordKept(lease, table, t.id.c_str(), reply);
  if (t.resource == "record")
    return handleRecord(database, table, t.hasId ? t.id.c_str() : nullptr, request->method, body, reply);
  return handleQuery(database, table, index, request->query, request->method, body, reply, records);
}

// A POST of one record object: written together with the concurrent ones
// of its pool (an array body is one transaction of its own already).
bool isSingleInsert(const Target& t, int method, json_object* body) {
  return t.resource == "record" && method == WEBAPP_METHOD_POST && t.hasTable && json_object_is_type(body, json_type_object);
}

std::string replyTooLarge() {
  return "reply too large: more than " + std::to_string(maxReplyBytes()) + " bytes";
}

// Serialises the reply object: "{}" is an empty body. A query's records
// come as ready text and become the member "_records".
int sendObject(const WebAppRequestRecord* request, void** reply, int status, json_object* object,
               const RecordsText* records = nullptr) {
  if (!reply) return status;
  size_t length = 0;
  const char* text = json_object_to_json_string_length(object, JSON_C_TO_STRING_PLAIN, &length);
  if (!text) return errorReply(request, reply, 500, kOutOfMemory, "Out of memory");
  if (records && records->present) {
    std::string_view members(text, length - 1);  // without its closing brace
    return frameReply(request, reply, status, kCorsHeader,
                      {members, length > 2 ? "," : "", "\"_records\":", records->text, "}"});
  }
  if (length > maxReplyBytes()) return errorReply(request, reply, 500, kReplyTooLarge, replyTooLarge());
  if (length == 2) length = 0;
  return frameReply(request, reply, status, kCorsHeader, text, length);
}

std::string bodyTooLargeMessage(size_t limit) {
  return "request body too large: at most " + std::to_string(limit) + " bytes for this resource";
}

// The resource a command ("api/v1/<resource>/...") names; "" for none.
std::string resourceOf(const char* command) {
  Segments segments((std::string("/") + (command ? command : "")).c_str());
  std::string segment, resource;
  if (!segments.next(&segment) || segment != "api" || !segments.next(&segment) || segment[0] != 'v' ||
      !segments.next(&resource) || !isResource(resource))
    return "";
  return resource;
}

// The answer to a logon its credentials failed (401), or that the throttle
// refused unchecked (429); 0 for any other code.
int logonRefused(const WebAppRequestRecord* request, void** reply, int code) {
  if (code == RL_WRONG_PASSWORD || code == RL_UNKNOWN_USER)
    return errorReply(request, reply, 401, kWrongCredentials, "wrong credentials");
  if (code == appkit::kTooManyAttempts) return errorReply(request, reply, 429, code, "too many attempts");
  return 0;
}

// Step 9: the body as JSON. A body that is not JSON is 400; the JSON null
// leaves no object, and each handler then answers that the body is not what
// it needs (400). Before the parse the body is held to what its resource
// needs, and its parse to the process's memory budget.
// The body is its full length: a NUL byte in it is refused as not JSON, not
// taken for its end.
bool parseBody(const char* text, size_t length, const std::string& resource, BudgetLease* budget, JsonOwner* body,
               RouteError* error) {
  if (!text) return true;
  BodyLimits limits = limitsOf(resource);
  if (length > limits.bytes) {
    *error = RouteError{413, kBodyTooLarge, bodyTooLargeMessage(limits.bytes)};
    return false;
  }
  VOKTJsonShape shape;
  const VOKTJsonParseStatus checked = zvJsonCheck(text, length, &shape, int(kMaxBodyDepth), limits.values);
  if (checked.error == VOKT_JSON_TOO_LARGE) {
    *error = RouteError{413, kBodyTooLarge,
                        "request body too large: at most " + std::to_string(limits.values) + " values for this resource"};
    return false;
  }
  if (checked.error == VOKT_JSON_TOO_DEEP) {
    *error = RouteError{400, kBodyNotJson, "request body nested deeper than " + std::to_string(kMaxBodyDepth) + " levels"};
    return false;
  }
  if (checked.error != VOKT_JSON_PARSED) {
    *error = RouteError{400, kBodyNotJson, "error parsing JSON body"};
    return false;
  }
  // Names and texts go to the engine as C strings, which a NUL would cut: the
  // body is refused whole. Only the arrays and objects inside a record's
  // members, which only a JSON field takes (as the text sent), may hold one.
  const size_t recordDepth = text[std::strspn(text, " \t\r\n")] == '[' ? 2 : 1;
  if (holdsNulEscape(text, length, resource == "record" ? recordDepth + 1 : SIZE_MAX)) {
    *error = RouteError{400, kJsonFormat, "incorrect json format: a text holds a NUL byte"};
    return false;
  }
  // Bytes that are not UTF-8 are refused by the JSON check below (JSON text is UTF-8).
  size_t cost = parseCostOf(length, shape.values);
  if (cost > budget->limit()) {
    *error = RouteError{413, kBodyTooLarge, "request body too large: its parse would hold " + std::to_string(cost) +
                                                " bytes, more than the server allows"};
    return false;
  }
  if (!budget->grow(cost)) {
    *error = RouteError{503, kServerBusy, "server busy: too many large requests at once, try again"};
    return false;
  }
  // Values keep the text they were sent as: a JSON field stores exactly that.
  body->object = zvJsonFromStringAsSent(text, length);
  if (body->object || zvJsonLastParseStatus().error == VOKT_JSON_PARSED) return true;
  *error = RouteError{503, kServerBusy, "server busy: too many large requests at once, try again"};
  return false;
}

// What the path and method alone decide, whatever the body: -1 for a path
// that is not the API's (static serving answers it), the status of the
// reply for a refused path or method, a preflight or the OpenAPI document,
// or 0 with *target named for the resource to act on.
int answerFromPath(WebAppRequestRecord* request, void** reply, Target* target) {
  Segments segments(request->url);
  std::string segment;
  if (!segments.next(&segment) || segment != "api") return -1;
  if (!segments.next(&segment) || segment[0] != 'v') return -1;
  if (leadingNumber(segment.c_str() + 1) != 1)
    return errorReply(request, reply, 404, kBadVersion, "unsupported API version number");
  if (!segments.next(&target->resource)) return errorReply(request, reply, 400, kBadResource, "missing resource-type");
  int method = request->method;
  if (target->resource == "openapi") {
    if (method == WEBAPP_METHOD_GET) return serveDocument(request, reply);
    if (method == WEBAPP_METHOD_OPTIONS) return answerPreflight(request, reply, target->resource, segments);
    return -1;
  }
  if (!isResource(target->resource)) return errorReply(request, reply, 400, kBadResource, "unknown resource type");
  if (method == WEBAPP_METHOD_OPTIONS) return answerPreflight(request, reply, target->resource, segments);
  RouteError error;
  if (!readNames(segments, method, target, &error))
    return errorReply(request, reply, error.status, error.code, error.message,
                      error.status == 405 ? kQueryMethodHeaders : kCorsHeader);
  return 0;
}

int route(WebAppRequestRecord* request, const char* bodyText, void** reply) {
  Target target;
  if (const int answered = answerFromPath(request, reply, &target)) return answered;
  const int method = request->method;
  RouteError error;
  BudgetLease budget;  // outlives the parsed body and the reply object
  JsonOwner body;
  if (target.resource != "database" && !parseBody(bodyText, request->bodyLength, target.resource, &budget, &body, &error))
    return errorReply(request, reply, error.status, error.code, error.message, kCorsHeader);
  JsonOwner replyObject;
  replyObject.object = json_object_new_object();
  if (!replyObject.object) return errorReply(request, reply, 500, kOutOfMemory, "Out of memory");
  if (target.resource == "database")
    return sendObject(request, reply, databaseRequest(request, target, replyObject.object), replyObject.object);
  std::chrono::steady_clock::time_point queuedAt{};
  if (isSingleInsert(target, method, body.object)) {
    int status = queueInsert(callerOf(request), target.database.c_str(), target.table.c_str(), body.object,
                             replyObject.object, &queuedAt);
    if (status != 0) return sendObject(request, reply, status, replyObject.object);
  }
  RecordsText records(&budget);
  int status;
  {
    // The pooled connection goes back before the reply is written: requests
    // queued for the pool wait only for the engine's work.
    ConnectionLease lease(callerOf(request), target.database.c_str());
    int code = lease.failureCode();
    if (const int refused = logonRefused(request, reply, code)) return refused;
    if (code == RL_NOT_FOUND) return errorReply(request, reply, 404, kDatabaseNotFound, "database not found");
    if (code != 0) return errorReply(request, reply, 500, code, "cannot access db");
    // A write that waited in the pool's queue waits for the file no longer than it would have there.
    std::optional<appkit::WriteWaitedSince> waited;
    if (queuedAt != std::chrono::steady_clock::time_point{}) waited.emplace(lease.database(), queuedAt);
    status = resourceRequest(request, target, lease, body.object, replyObject.object, &records);
  }
  return sendObject(request, reply, status, replyObject.object, &records);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t initXtd(WebAppInitRecord* record, char* error,
                                                       WebServerThreadData* server) {
  error[0] = '\0';
  if (record->version != WEBAPP_RECORD_VERSION) {
    std::snprintf(error, 1024,
                  "gannet web application version doesn't match osprey plugin. It is expected to be [1], but it is "
                  "[%d]",
                  record->version);
    return -1;
  }
  if (!startPools(error, 1024)) return -1;
  hostLog = record->logCallback;
  adoptConfiguredPrefix(server != nullptr ? server->config : nullptr);
  initialised = true;
  record->version = WEBAPP_RECORD_VERSION;
  record->unicode = 0;
  record->tokenMode = 0;
  record->basicAuthMode = WEBAPP_AUTH_OPTIONAL;
  for (int m = 0; m < WEBAPP_METHOD_COUNT; ++m)
    record->bodyByMethod[m] = m == WEBAPP_METHOD_POST || m == WEBAPP_METHOD_PUT || m == WEBAPP_METHOD_PATCH ? 1 : 0;
  record->contentMode = WEBAPP_CONTENT_RAW;
  return 0;
}

__attribute__((visibility("default"))) int32_t term(char* error) {
  if (initialised) stopPools();
  initialised = false;
  if (error) error[0] = '\0';
  return 0;
}

// A record body may be larger than the plug-in buffers: it asks for the
// bounds of each resource's bodies, refuses a larger one as it arrives
// (without keeping it) and has us answer it as parseBody would.
// The database resource reads none (-1): its bodies are dropped as they come.
__attribute__((visibility("default"))) int64_t requestBodyLimit(const char* command) {
  std::string resource = resourceOf(command);
  if (resource == "database") return -1;
  return resource.empty() ? 0 : int64_t(limitsOf(resource).bytes);
}

__attribute__((visibility("default"))) int32_t requestBodyRefused(WebAppRequestRecord* request, uint64_t, int64_t limit,
                                                                  void** reply) {
  try {
    return errorReply(request, reply, 413, kBodyTooLarge, bodyTooLargeMessage(size_t(limit)));
  } catch (...) {
    return 500;
  }
}

// Whatever the head decides is answered before the body comes: the path
// and method, as the router reads them, then the credentials every resource
// needs: a request without them, or (for a resource that reads a body)
// whose credentials do not log on. Their logon is the one the request would
// make (and then keeps pooled for it), counted and throttled as ever.
__attribute__((visibility("default"))) int32_t requestCredentialsRefused(WebAppRequestRecord* request, void** reply) {
  try {
    Target target;
    if (const int answered = answerFromPath(request, reply, &target)) return answered;
    if (request->user == nullptr) return errorReply(request, reply, 401, kWrongCredentials, "wrong credentials");
    if (target.resource == "database") return 0;  // its own logon, to the catalog
    return logonRefused(request, reply, proveCredentials(callerOf(request), target.database.c_str()));
  } catch (...) {
    return 0;
  }
}

__attribute__((visibility("default"))) int32_t routerXtd(WebAppRequestRecord* request, void* body, void** reply) {
  // Every failure carries its code and message, one that escaped the
  // handlers too, told for what it was.
  int code = kOutOfMemory;
  char message[256] = "Out of memory";
  try {
    return route(request, static_cast<const char*>(body), reply);
  } catch (const std::bad_alloc&) {
  } catch (const std::exception& e) {
    code = 500;
    std::snprintf(message, sizeof message, "internal error, the request was not completed: %s", e.what());
  } catch (...) {
    code = 500;
    std::snprintf(message, sizeof message, "internal error, the request was not completed");
  }
  try {
    if (reply && *reply) {
      // A reply framed before the failure is no answer any more.
      std::free(*reply);
      *reply = nullptr;
    }
    return errorReply(request, reply, 500, code, message);
  } catch (...) {
    return 500;
  }
}

}  // extern "C"
