// plover's entry points, configuration and the binding of the SQL client
// library.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include "VOKTBasic.h"
#include "appkit.h"
#include "osprey_webapp.h"
#include "plover.h"
#include "vokt_utf8.h"

namespace plover {

SqlApi sql;
Settings settings;

namespace {

constexpr int kMaxPoolSize = 1024;  // a configured size beyond it is cut to it
bool started = false;

}  // namespace

int bindSqlClientLibrary(char* error) {
#define PLOVER_BINDING(name) APPKIT_BINDING(sql, name),
  return appkit::bindLibrary("zvsqlapi.so", "plover", {PLOVER_SQL_FUNCTIONS(PLOVER_BINDING)}, error);
#undef PLOVER_BINDING
}

namespace {

// A call that did not pass the gate is refused: the application is stopping.
// Whether the call holds a text with a NUL character, which C strings cut:
// cut, it would name another object or run part of a statement. A JSON
// document given whole for a record's field (an object or an array) is kept
// as sent and not looked into.
bool callHoldsNul(json_object* call) {
  if (!json_object_is_type(call, json_type_object)) return zvJsonUnheldValue(call, VOKT_UNHELD_NUL_TEXT) != nullptr;
  const char* method = nullptr;
  zvJsonGetStringByName(call, "method", &method);
  const bool writesRecord =
      method && (strcmp(method, "createTableRecord") == 0 || strcmp(method, "updateTableRecord") == 0);
  json_object_object_foreach(call, key, value) {
    if (!writesRecord || strcmp(key, "data") != 0 || !json_object_is_type(value, json_type_array)) {
      if (zvJsonUnheldValue(value, VOKT_UNHELD_NUL_TEXT)) return true;
      continue;
    }
    for (size_t i = 0, n = json_object_array_length(value); i < n; ++i) {
      json_object* params = json_object_array_get_idx(value, i);
      if (!json_object_is_type(params, json_type_object)) continue;
      json_object_object_foreach(params, name, member) {
        const bool document = json_object_is_type(member, json_type_object) || json_object_is_type(member, json_type_array);
        if ((!document || strcmp(name, "yxInfo") == 0) && zvJsonUnheldValue(member, VOKT_UNHELD_NUL_TEXT)) return true;
      }
    }
  }
  return false;
}

int dispatchOrRefuse(const appkit::CallPass& pass, json_object* request, json_object** reply) {
  int32_t tid = 0;
  zvJsonGetIntByName(request, "tid", &tid);
  if (!pass) {
    setRouterException(*reply, tid, "ploverRouter -> Application is stopping");
    return -1;
  }
  if (callHoldsNul(request)) {
    setRouterException(*reply, tid, "ploverRouter -> The request holds a NUL character in a text");
    return -1;
  }
  return dispatchRemotingCall(request, reply);
}

// The reply, or when its text is not UTF-8 the call's exception that says
// so (keeping its action and method): null when no memory is left.
zvJsonPtr sentAsUtf8(zvJsonPtr reply, int32_t tid) {
  const char* text = reply ? zvJsonToString(reply.get()) : nullptr;
  if (!text || vokt_utf8::isValid(text, strlen(text))) return reply;
  zvJsonPtr refused(zvJsonAlloc());
  if (!refused) return nullptr;
  for (const char* key : {"action", "method"}) {
    const char* value = nullptr;
    if (zvJsonGetStringByName(reply.get(), key, &value) && value) zvJsonAddString(refused.get(), key, value);
  }
  setExceptionReply(refused.get(), tid, kNotUtf8, "ploverRouter", kNotUtf8Text, kRouterUnit);
  return refused;
}

// A batch's replies are kept as their text as each is answered, and together
// they carry at most kMaxReplyBytes, as one reply does: a batch of large
// results would otherwise hold them all at once. The call that passes the
// bound is answered with kReplyTooLarge and ends the batch.
bool addBatchReply(json_object* replies, zvJsonPtr one, int32_t tid, size_t* total) {
  one = sentAsUtf8(std::move(one), tid);
  if (!one) return false;
  const char* text = zvJsonToString(one.get());
  size_t length = text ? strlen(text) : 0;
  if (*total + length + 1 > kMaxReplyBytes) {
    zvJsonPtr tooLarge(zvJsonAlloc());
    if (!tooLarge) return false;
    setReplyTooLarge(tooLarge.get(), tid, "ploverRouter", kRouterUnit);
    zvJsonArrayAdd(replies, tooLarge.release());
    return false;
  }
  json_object* kept = jsonAsText(std::string(text ? text : "null", text ? length : 4));
  if (!kept) return false;
  one.reset();  // the answer's tree and its text go before the next call runs
  *total += length + 1;
  zvJsonArrayAdd(replies, kept);
  return true;
}

// One request or a batch of them; the reply object or array (null when no
// memory was left for it).
json_object* dispatchRequest(const appkit::CallPass& pass, json_object* request) {
  json_object* reply = nullptr;
  if (!json_object_is_type(request, json_type_array)) {
    reply = zvJsonAlloc();
    if (!reply) return nullptr;
    dispatchOrRefuse(pass, request, &reply);
    int32_t tid = 0;
    zvJsonGetIntByName(request, "tid", &tid);
    return sentAsUtf8(zvJsonPtr(reply), tid).release();
  }
  reply = zvJsonAllocArray();
  if (!reply) return nullptr;
  try {
    int count = zvJsonArrayLength(request);
    size_t total = 0;
    for (int i = 0; i < count; ++i) {
      json_object* one = zvJsonAlloc();
      if (!one) break;
      json_object* call = zvJsonArrayGetIdx(request, i);
      int r = dispatchOrRefuse(pass, call, &one);
      int32_t tid = 0;
      zvJsonGetIntByName(call, "tid", &tid);
      if (!addBatchReply(reply, zvJsonPtr(one), tid, &total)) break;
      if (r != 0) break;  // the dispatcher's own refusals end a batch
    }
  } catch (const std::exception&) {
    // Out of memory: the reply holds what was answered so far.
  }
  return reply;
}

// Said as the other tools say it.
constexpr const char* kBodyNotJson = "The request body is not a JSON document.";
constexpr const char* kBodyTooDeep = "The request body nests arrays and objects deeper than 32 levels.";
constexpr int kBodyNotJsonCode = 9006;

// With a code, the members every tool's refusal of a body carries as well
// (errorCode, errorMessage), beside the workbench's own exception.
zvJsonPtr refusalReply(const char* message, int code = 0) {
  zvJsonPtr reply(zvJsonAlloc());
  if (!reply) return reply;
  setRouterException(reply.get(), 0, message);
  if (code != 0) {
    zvJsonAddInt(reply.get(), "errorCode", code);
    zvJsonAddString(reply.get(), "errorMessage", message);
  }
  return reply;
}

// The reply as the host sends a RAW one: its header block and the JSON text;
// a reply of an empty object or array, or none, has an empty body.
char* replyText(WebAppRequestRecord* request, json_object* reply) {
  const char* json = reply ? zvJsonToString(reply) : nullptr;
  size_t length = json ? strlen(json) : 0;
  if (length <= 3) json = "", length = 0;
  char head[128];
  int headLength =
      snprintf(head, sizeof head, "Content-Type: text/json; charset=utf-8\r\nContent-Length: %zu\r\n\r\n", length);
  char* text = static_cast<char*>(request->allocate(size_t(headLength) + length + 1));
  if (!text) return nullptr;
  memcpy(text, head, size_t(headLength));
  memcpy(text + headLength, json, length);
  text[size_t(headLength) + length] = '\0';
  return text;
}

}  // namespace

}  // namespace plover

using namespace plover;

extern "C" {

// Two keyword rows the host may read; nothing here reads them.
__attribute__((visibility("default"))) UTILKW utilkeywds[2] = {{"USERID", ""}, {"PASSWD", ""}};

__attribute__((visibility("default"))) int32_t init(WebAppInitRecord* record, char* error, WebServerThreadData*) {
  try {
    auto& module = appkit::toolSettings();
    module.documentRoot = record->documentRoot ? record->documentRoot : ".";
    module.agentMaster = record->agentMaster != 0;
    module.unicode = record->unicode != 0;
    module.connTypes = record->connTypes;
    settings.sqlPort = record->sqlPort;
    module.log = record->logCallback;
    module.localServer = appkit::localServerName(record);  // whose catalog names its administrators
    module.poolSize = 2;
    module.idleTimeout = 300;
    appkit::readConfiguration("plover.cfg", kMaxPoolSize);
    snprintf(record->description, 1025, "%s", "plover Application");
    record->configType = "CFG";
    snprintf(record->configPath, 1025, "%s", module.configPath.c_str());
    error[0] = '\0';
    if (started) return 0;  // a second init keeps the pools of the first
    // The library is bound before the reaper starts: a failed init leaves no thread behind.
    int r = bindSqlClientLibrary(error);
    if (r != 0) return r;
    setPoolSettings(module.poolSize, module.idleTimeout);
    r = startReaper(error);
    if (r != 0) return r;
    calls().open();
    started = true;
    return 0;
  } catch (const std::exception& e) {
    snprintf(error, 1024, "Not able to start plover web application - %s", e.what());
    return 9022;
  }
}

// The host hands POST bodies over as text, so that their size and shape are
// checked before anything is parsed (routerXtd below).
__attribute__((visibility("default"))) int32_t initXtd(WebAppInitRecord* record, char* error,
                                                       WebServerThreadData* server) {
  int32_t result = init(record, error, server);
  record->tokenMode = 1;
  record->basicAuthMode = WEBAPP_AUTH_NONE;
  for (int32_t& body : record->bodyByMethod) body = 0;
  record->bodyByMethod[WEBAPP_METHOD_POST] = 1;
  record->contentMode = WEBAPP_CONTENT_RAW;
  return result;
}

__attribute__((visibility("default"))) int32_t term(char* error) {
  if (error) error[0] = '\0';
  if (started) {
    calls().closeAndDrain();  // no call may be using a pool while the pools are freed
    stopReaper();
  }
  started = false;
  return 0;
}

__attribute__((visibility("default"))) int32_t getAPI(json_object** api) {
  *api = apiDescriptor();
  return *api ? 0 : 9010;
}

__attribute__((visibility("default"))) int32_t router(const char*, const char*, json_object* request,
                                                      json_object** reply) {
  appkit::CallPass pass(calls());  // counted in flight for its whole length, unless stopping
  try {
    *reply = dispatchRequest(pass, request);
  } catch (const std::exception&) {
    // Out of memory: no reply.
  }
  return 0;
}

// A host that asks refuses a longer body itself, before it copies it.
__attribute__((visibility("default"))) int64_t requestBodyLimit(const char*) { return int64_t(bodyLimit()); }

// Such a body is refused as routerXtd refuses one past its bound.
__attribute__((visibility("default"))) int32_t requestBodyRefused(WebAppRequestRecord* request, uint64_t, int64_t limit,
                                                                  void** reply) {
  try {
    *reply = replyText(request, refusalReply(bodyTooLong(size_t(limit)).c_str()).get());
  } catch (const std::exception&) {
    // Out of memory: the status alone.
  }
  return 413;
}

__attribute__((visibility("default"))) int32_t routerXtd(WebAppRequestRecord* request, void* body, void** reply) {
  *reply = nullptr;
  if (request->method != WEBAPP_METHOD_POST) return -1;  // GET and others: the document root's files
  try {
    const char* text = static_cast<const char*>(body);
    const size_t length = text ? size_t(request->bodyLength) : 0;
    std::string refusal = text ? bodyRefusal(text, length) : "";
    if (!refusal.empty()) {
      *reply = replyText(request, refusalReply(refusal.c_str()).get());
      return 413;
    }
    // A NUL byte would end the text early and leave the rest unread: such a
    // body is not JSON.
    const bool holdsNul = text && memchr(text, '\0', length) != nullptr;
    // Values keep the text they were sent as: a JSON column is given exactly that.
    zvJsonPtr parsed(holdsNul ? nullptr : zvJsonFromStringAsSent(text ? text : "", length, true));
    // The JSON null is JSON: a request without members, answered as such.
    if (holdsNul || (!parsed && zvJsonLastParseStatus().error != VOKT_JSON_PARSED)) {
      *reply = replyText(request, refusalReply(!holdsNul && zvJsonLastParseStatus().error == VOKT_JSON_TOO_DEEP
                                                   ? kBodyTooDeep
                                                   : kBodyNotJson,
                                               kBodyNotJsonCode)
                                      .get());
      return 400;
    }
    appkit::CallPass pass(calls());  // counted in flight for its whole length, unless stopping
    zvJsonPtr answer(dispatchRequest(pass, parsed.get()));
    *reply = replyText(request, answer.get());
  } catch (const std::exception&) {
    // Out of memory: no reply.
  }
  return 0;
}

}  // extern "C"
