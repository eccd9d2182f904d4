// The server monitor's request bodies, through its router exactly as the
// plug-in calls it: a command from the URI, the body folded and parsed as the
// plug-in does (a body that is not JSON arrives as null), the token of a
// logon made at start. The monitor runs on an engine whose data root and
// document root are fresh temporary folders; a command that ends the logon
// (zvMonKillUser, zvMonDisconnect) is followed by a new one.

#include <cstdlib>
#include <string>

#include "tool_router.h"

namespace {

const char *const kCommands[] = {
    "zvMonGetInfo",      "zvMonLayouts",           "zvMonDashboard",
    "zvMonGetErrors",    "zvMonServers",           "zvMonConnect",
    "zvMonDisconnect",   "zvMonConnectionStatus",  "zvMonRefreshConnection",
    "zvMonSysSnapShot",  "zvMonSysConfig",         "zvMonSqlSnapShot",
    "zvMonUserSnapShot", "zvMonGetCounters",       "zvMonGetActiveConnections",
    "zvMonGetEventLogs", "zvMonPurgeEventLogs",    "zvMonIoPerformanceX",
    "zvMonOpenFiles",    "zvMonUsersForFile",      "zvMonLocksForFile",
    "zvMonStatsForFile", "zvMonSetFunctionTiming", "zvMonGetFunctionTiming",
    "zvMonTakeSnapshot", "zvMonMemAlloc",          "zvMonMemStat",
    "zvMonGetDashboard", "zvMonKillUser",          "zvMonNoSuchCommand",
};

std::string token;
bool started = false;

// Logs on as the fresh engine's administrator (credentials in Base64, as the page sends them).
void connect() {
  json_object *request = zvJsonFromString(R"({"serverInfo":{"userName":"QURNSU4=","userPassword":"VFJVVkU="}})");
  json_object *reply = nullptr;
  router("zvMonConnect", nullptr, request, &reply);
  json_object *result = nullptr;
  const char *text = nullptr;
  token.clear();
  if (zvJsonGetByName(reply, "result", &result) && zvJsonGetStringByName(result, "token", &text) && text) token = text;
  zvJsonRelease(reply);
  zvJsonRelease(request);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  started = fuzz::start_tool("fuzz_monitor", "monitor");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (!started) return 0;
  fuzz::input in(data, size);
  const char *command = fuzz::pick_command(in, kCommands);
  json_object *request = fuzz::request_body(in);
  if (token.empty()) connect();
  json_object *reply = nullptr;
  FUZZ_CHECK(router(command, token.c_str(), request, &reply) == 0);
  FUZZ_CHECK(reply != nullptr && json_object_is_type(reply, json_type_object));
  zvJsonRelease(reply);
  zvJsonRelease(request);
  // A command that may have ended the logon: make sure there is one.
  if (command == std::string("zvMonKillUser") || command == std::string("zvMonDisconnect") ||
      command == std::string("zvMonConnect")) {
    reply = nullptr;
    router("zvMonConnectionStatus", token.c_str(), nullptr, &reply);
    json_object *code = nullptr;
    if (!zvJsonGetByName(reply, "errorCode", &code) || json_object_get_int(code) != 0) token.clear();
    zvJsonRelease(reply);
  }
  return 0;
}
