// The dashboard: chosen counter classes of up to ten servers side by side,
// each read through a logon of its own.
#include <strings.h>

#include "VOKTBasic.h"
#include "finch.h"

namespace finch {

namespace {

// Caps the request's "servers" array: ten are accepted, eleven or more are refused before any
// logon.
constexpr int kMaxServers = 10;

const char* textMember(json_object* entry, const char* name) {
  const char* value = nullptr;
  return zvJsonGetStringByName(entry, name, &value) ? value : nullptr;
}

// A missing member is still written, as a JSON null, so every node has the same keys.
void addText(json_object* node, const char* key, const char* value) {
  if (value)
    zvJsonAddString(node, key, value);
  else
    zvJsonAdd(node, key, nullptr);
}

// Logs on to host with the entry's base64 credentials: 0, or the code the
// server's node reports. The request mutex is held here, so the throttle's
// turn is never waited for: a source it holds back is answered at once.
int logOn(const char* host, const char* user64, const char* password64) {
  // Without credentials there is nothing to log on with: refused, as a logon would be.
  if (!user64 || !password64 || !host) return 9007;
  // A logon that may not wait: the throttle answers at once instead of blocking while the request
  // mutex is held.
  appkit::LogonRequest logon;
  logon.application = "finch";
  if (!appkit::decodeCredential(user64, &logon.user) || !appkit::decodeCredential(password64, &logon.password))
    return 9007;
  logon.server = host;
  logon.address = clientAddress();
  logon.log = appkit::toolSettings().log;
  logon.mayWait = false;
  appkit::LogonResult result = appkit::checkLogon(logon, [&](std::string* why) {
    // The engine's code is narrowed to a signed 16-bit value before it is tested and returned.
    int r = int16_t(api.INTISAMX4(10, 10, 16, 10, 0, logon.user.c_str(), logon.password.c_str(), host));
    if (r != 0) *why = "Connection error";
    return r;
  });
  // A source the throttle refuses gets RL_MON_LIMIT; any other outcome passes the checked code
  // through, 0 on success.
  return result.verdict == appkit::LogonVerdict::kTooManyAttempts ? RL_MON_LIMIT : result.code;
}

// Builds one server's node: after a failed logon only Active false, the names and the Error code;
// otherwise the chosen classes, read on that logon.
json_object* serverNode(json_object* entry) {
  const char* host = textMember(entry, "hostName");
  const char* friendly = textMember(entry, "friendlyName");
  const char* user = textMember(entry, "userName");
  const char* password = textMember(entry, "userPassword");
  json_object* node = zvJsonAlloc();
  int r = logOn(host, user, password);
  if (r != 0) {
    zvJsonAddBoolean(node, "Active", false);
    addText(node, "Hostname", host);
    addText(node, "Friendlyname", friendly);
    zvJsonAddInt(node, "Error", r);
    return node;
  }
  // The classes come from the entry's "counters" items, matched without case; repeated or unknown
  // names change nothing.
  bool system = false, sql = false;
  json_object* counters = nullptr;
  if (zvJsonGetArrayByName(entry, "counters", &counters))
    for (int i = 0, n = zvJsonArrayLength(counters); i < n; ++i) {
      const char* cls = textMember(zvJsonArrayGetIdx(counters, i), "Class");
      if (cls && strcasecmp(cls, "SYSTEM") == 0) system = true;
      if (cls && strcasecmp(cls, "SQL") == 0) sql = true;
    }
  json_object* classes = zvJsonAllocArray();
  // Runs a report in pairs mode into a class object; the class always records Error 0, and the
  // report's own result goes only to the caller.
  auto addClass = [&](const char* name, int (*report)(CounterContext&, int, json_object**)) {
    CounterContext c;
    json_object* pairs = zvJsonAlloc();
    int result = report(c, kPairs, &pairs);
    json_object* cls = zvJsonAlloc();
    zvJsonAddInt(cls, "Error", 0);
    zvJsonAddString(cls, "Name", name);
    zvJsonAdd(cls, "Counters", pairs);
    zvJsonArrayAdd(classes, cls);
    return result;
  };
  if (system) {
    zvJsonAddInt(node, "Error", 0);
    // A failed System report also drops the SQL class for this server.
    if (addClass("System", sysSnapshotRows) != 0) sql = false;
  }
  if (sql) addClass("SQL", sqlSnapshotRows);
  zvJsonAdd(node, "Classes", classes);
  zvJsonAddBoolean(node, "Active", true);
  addText(node, "Hostname", host);
  addText(node, "Friendlyname", friendly);
  // Reached only after logOn returned 0; a failed logon returns earlier without this call.
  api.CLISAM();
  return node;
}

}  // namespace

// Validates the request, switches to an instance named for the current owner, builds one node per
// server, then switches back to "VIXMonitor", whose result decides the reply.
int buildDashboard(json_object* request, json_object** reply) {
  int32_t owner = api.zvdbGetQuarnOWNER();
  char instance[64];
  // For example, owner 7 gives "VIXMonitorDb_7".
  snprintf(instance, sizeof instance, "VIXMonitorDb_%d", owner);
  json_object* info = nullptr;
  json_object* servers = nullptr;
  if (!zvJsonGetByName(request, "serverInfo", &info) || !json_object_is_type(info, json_type_object))
    return zvJsonSetError(9007, "zvMonGetDashboard - Invalid parameter - Missing serverInfo in the request", *reply);
  if (!zvJsonGetArrayByName(request, "servers", &servers))
    return zvJsonSetError(9007, "zvMonGetDashboard - Invalid parameter - Missing servers in the request", *reply);
  if (zvJsonArrayLength(servers) > kMaxServers)
    return zvJsonSetError(9007, "zvMonGetDashboard - Too many servers in Dashboard (max=10)", *reply);
  json_object* result = zvJsonAllocArray();
  api.REGQUARN(instance);
  api.SWTQUARN(instance);
  if (RlThreadRecord* thread = api.zvThrdGet()) thread->monitorFlag = 1;
  for (int i = 0, n = zvJsonArrayLength(servers); i < n; ++i) {
    ZVOwnerScope slotLogon(api.zvdbGetQuarnOWNER, api.zvdbSetQuarnOWNER);  // current again for the next server
    zvJsonArrayAdd(result, serverNode(zvJsonArrayGetIdx(servers, i)));
  }
  zvJsonAdd(*reply, "Servers", result);
  // Only this switch's code becomes the reply's error; a server's failure stays in its own node.
  int r = int16_t(api.SWTQUARN("VIXMonitor"));
  if (r != 0)
    zvJsonSetError(r, "zvMonGetDashboard Error", *reply);
  else
    zvJsonSetSuccess(*reply);
  // The per-owner instance is unregistered whatever the switch returned.
  api.UNRQUARN(instance);
  return r;
}

}  // namespace finch
