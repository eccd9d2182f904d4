// finch's entry points, configuration, engine binding, slot pool, reaper,
// tokens and router.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "VOKTBasic.h"
#include "finch.h"
#include "osprey_webapp.h"

namespace finch {

ClientApi api;
Module& module = appkit::toolSettings();

namespace {

constexpr int kMaxPoolSize = 1024;  // a configured size beyond it is cut to it
constexpr const char* kInstanceName = "VIXMonitor";
constexpr const char* kNodeName = "Web Server - VIXMonitor";
constexpr auto kReaperPause = std::chrono::milliseconds(2000);

struct Slot {
  std::string token;   // 32 hex digits; empty when free
  int32_t owner = -1;  // -1 free, -2 expired, else the engine's owner number
  time_t lastUse = 0;
  std::string user;     // folded: one user's share of the pool
  bool administrator = false;
  uint64_t useOrder = 0;
  appkit::UserRecheck recheck;  // whether the logon's user is still as it logged on
  bool inUse() const { return owner >= 0; }
};

// Logs the slot's logon off (request thread or reaper, for the slot's owner);
// results do not matter.
void closeSlot(Slot& s) {
  if (!s.inUse()) return;
  api.CLISAM();
  api.UNRQUARN(kInstanceName);
  api.zvThrdDetach();
}

// Logs a new monitor logon on: 0, or the engine's code.
int logOnMonitor(const appkit::SlotConnectRequest& connect, Slot& made) {
  api.zvThrdAttach();
  int r = api.REGQUARN(kInstanceName);
  if (r == RL_MON_NAME_REGISTERED) {
    api.UNRQUARN(kInstanceName);
    r = api.REGQUARN(kInstanceName);
  }
  if (r == 0) r = api.SWTQUARN(kInstanceName);
  if (r == 0)
    r = api.INTISAMX4(10, 10, 16, 10, 0, connect.user.c_str(), connect.password.c_str(), connect.server.c_str());
  if (r != 0) {
    api.zvThrdDetach();
    return int16_t(r);
  }
  return 0;
}

// The node is named for made's owner.
void adoptLogon(Slot&, Slot&) { api.SETNODE(kNodeName); }

const appkit::ToolCommands kCommands{"finch", "zvMonConnect", "zvMonDisconnect", "zvMonConnectionStatus", 9048};

// Every command runs under the pool's mutex, as connect does: no slot is busy.
using Pool = appkit::ToolSlots<Slot>;
std::unique_ptr<Pool> pool;  // from the first successful init to term

// ---- commands ----------------------------------------------------------------------------

using Handler = void (*)(json_object* request, json_object** reply);

void sysSnapshot(json_object*, json_object** reply) {
  CounterContext c;
  sysSnapshotRows(c, kRows, reply);
}
void sqlSnapshot(json_object*, json_object** reply) {
  CounterContext c;
  sqlSnapshotRows(c, kRows, reply);
}
void userSnapshot(json_object* request, json_object** reply) {
  CounterContext c;
  userSnapshotRows(c, request, reply);
}
void fileSnapshot(json_object* request, json_object** reply) {
  CounterContext c;
  fileSnapshotRows(c, request, reply);
}
void ioPerformance(json_object*, json_object** reply) {
  CounterContext c;
  ioPerformanceRows(c, reply);
}
void sysConfig(json_object*, json_object** reply) {
  CounterContext c;
  sysConfigRows(c, reply);
}
void getCounters(json_object*, json_object** reply) { counterTree(reply); }
void activeConnections(json_object* request, json_object** reply) {
  CounterContext c;
  listActiveConnections(c, request, reply);
}
void takeSnapshot(json_object* request, json_object** reply) { snapshotToLog(request, reply); }
void getFunctionTiming(json_object*, json_object** reply) { functionTimingReport(reply); }
void getDashboard(json_object* request, json_object** reply) { buildDashboard(request, reply); }

struct Command {
  const char* name;
  Handler handler;
};

// The token commands, in the router's order.
const Command kTokenCommands[] = {
    {"zvMonSysSnapShot", sysSnapshot},
    {"zvMonSysConfig", sysConfig},
    {"zvMonSqlSnapShot", sqlSnapshot},
    {"zvMonUserSnapShot", userSnapshot},
    {"zvMonGetCounters", getCounters},
    {"zvMonGetActiveConnections", activeConnections},
    {"zvMonGetEventLogs", readEventLog},
    {"zvMonPurgeEventLogs", purgeEventLogs},
    {"zvMonIoPerformanceX", ioPerformance},
    {"zvMonOpenFiles", openFiles},
    {"zvMonUsersForFile", usersForFile},
    {"zvMonLocksForFile", locksForFile},
    {"zvMonStatsForFile", fileSnapshot},
    {"zvMonSetFunctionTiming", setFunctionTiming},
    {"zvMonGetFunctionTiming", getFunctionTiming},
    {"zvMonTakeSnapshot", takeSnapshot},
    {"zvMonMemAlloc", memAllocRows},
    {"zvMonMemStat", memStat},
    {"zvMonGetDashboard", getDashboard},
    {"zvMonKillUser", killUser},
};

// Commands whose success is logged too: they change the server, a logon or a file.
bool changesSomething(const char* command, json_object* request) {
  static const char* const kChanging[] = {"zvMonConnect",          "zvMonDisconnect",   "zvMonKillUser",
                                          "zvMonPurgeEventLogs",   "zvMonTakeSnapshot", "zvMonMemStat",
                                          "zvMonSetFunctionTiming"};
  for (const char* name : kChanging)
    if (strcasecmp(command, name) == 0) return true;
  const char* op = nullptr;
  return zvJsonGetStringByName(request, "op", &op) && op && strcmp(op, "write") == 0;  // the files
}

// The commands anyone may send, without a token.
const appkit::PublicCommand kPublicCommands[] = {
    {"zvMonGetInfo", [](json_object*, json_object** reply) { appkit::answerToolInfo(*reply, true); }},
    {"zvMonLayouts", layoutsFile},
    {"zvMonDashboard", dashboardFile},
    {"zvMonGetErrors", [](json_object*, json_object** reply) { errorsFile(reply); }},
    {"zvMonServers", [](json_object* request, json_object** reply) { serversFile(request, reply, "zvMonServers"); }},
};

void runSlotCommand(const char* command, Slot& slot, json_object* request, json_object** reply) {
  std::string name = appkit::commandText(command);
  ZVOwnerScope scope(slot.owner, api.zvdbGetQuarnOWNER, api.zvdbSetQuarnOWNER);
  if (strcasecmp(command, "zvMonConnectionStatus") == 0) {
    int64_t left = pool->secondsLeft(slot);
    json_object* result = zvJsonAlloc();
    zvJsonAddBigint(result, "timeleft", left);
    zvJsonAdd(*reply, "result", result);
    if (left < 0) zvJsonSetError(9048, (name + " - Connection expired.").c_str(), *reply);
    return;
  }
  if (strcasecmp(command, "zvMonRefreshConnection") == 0) {
    zvJsonSetSuccess(*reply);
    return;
  }
  for (const auto& c : kTokenCommands)
    if (strcasecmp(command, c.name) == 0) {
      c.handler(request, reply);
      return;
    }
  zvJsonSetError(9042, (name + " is not a supported function.").c_str(), *reply);
}

}  // namespace

int bindClientLibrary(char* error) {
  return appkit::bindLibrary("ravlink.so", "Monitor", {FINCH_CLIENT_FUNCTIONS(APPKIT_API_BINDING)}, error);
}

}  // namespace finch

using namespace finch;

extern "C" {

__attribute__((visibility("default"))) int32_t init(WebAppInitRecord* record, char* error, WebServerThreadData*) {
  try {
    int r = appkit::startTool(record, error, {"finch.cfg", kMaxPoolSize, "Monitor Application", "finch",
                                              bindClientLibrary, [] { return api.zvThrdInit(100, 0, 0); }});
    if (r != 0) return r;
    if (pool) return 0;  // a second init keeps the pool of the first
    appkit::ToolSlotHooks<Slot> hooks{{api.zvdbGetQuarnOWNER, api.zvdbSetQuarnOWNER}, logOnMonitor, closeSlot,
                                      adoptLogon};
    auto made = std::make_unique<Pool>(kCommands, std::move(hooks));
    made->start(kReaperPause);
    pool = std::move(made);
    return 0;
  } catch (const std::exception& e) {
    snprintf(error, 1024, "Not able to start finch web application - %s", e.what());
    return 9022;
  }
}

__attribute__((visibility("default"))) int32_t term(char* error) {
  pool.reset();  // its reaper stops first; slots in use are not logged off: the process is ending
  if (error) error[0] = '\0';
  return 0;
}

// The most request body each command takes: what its members need, with
// room for JSON's escapes. The plug-in refuses a larger body unparsed.
__attribute__((visibility("default"))) int64_t requestBodyLimit(const char* command) {
  static const std::vector<appkit::BodyLimit> kLimits = {
      {"zvMonLayouts", 1024 * 1024},     // the layouts file holds up to 256 KiB
      {"zvMonDashboard", 512 * 1024},    // the dashboard file holds up to 64 KiB
      {"zvMonServers", 512 * 1024},      // the servers file holds up to 64 KiB
      {"zvMonGetDashboard", 64 * 1024},  // ten servers with their credentials and classes
  };
  return appkit::bodyLimitOf(command, kLimits, 16 * 1024);  // credentials, a task, a file name, filters, counter names
}

// A command that needs a logon, sent with a token that names none, is
// refused from its head: its body (up to 1 MiB) is never read. So is a
// connect that announces a body past its bound.
__attribute__((visibility("default"))) int32_t requestCredentialsRefused(WebAppRequestRecord* request, void** reply) {
  return pool ? pool->refusedFromHead(*request, requestBodyLimit, kPublicCommands, reply) : 0;
}

__attribute__((visibility("default"))) int32_t router(const char* command, const char* token, json_object* request,
                                                      json_object** reply) {
  *reply = zvJsonAlloc();
  if (!*reply) return 0;
  if (!pool || !command) {
    zvJsonSetError(9022, "The monitor is not started", *reply);
    return 0;
  }
  try {
    ZVOwnerScope none(-1, api.zvdbGetQuarnOWNER, api.zvdbSetQuarnOWNER);  // no logon is left current
    if (strcasecmp(command, "zvMonConnect") == 0) {
      pool->connect(request, *reply);  // takes the pool's mutex once the throttle lets the attempt through
    } else {
      std::lock_guard<std::mutex> lock(pool->mutex);
      if (!appkit::runPublicCommand(command, kPublicCommands, request, reply))
        pool->tokenCommand(command, token, *reply, [&](Slot& slot) { runSlotCommand(command, slot, request, reply); });
    }
  } catch (const std::bad_alloc&) {
    zvJsonSetError(9010, "Out of memory", *reply);
  } catch (const std::exception& e) {
    zvJsonSetError(9022, e.what(), *reply);
  }
  logOutcome("finch", command, *reply, changesSomething(command, request));
  return 0;
}

}  // extern "C"
