// avocet's entry points, engine binding, slot pool, reaper, router and the
// tree of databases and tables.
#include <dlfcn.h>
#include <strings.h>
#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "VOKTBasic.h"
#include "avocet.h"
#include "appkit.h"
#include "osprey_webapp.h"

namespace avocet {

ClientApi api;

namespace {

constexpr int kMaxPoolSize = 1024;  // a configured size beyond it is cut to it
constexpr const char* kNodeName = "Web Server - avocet";
constexpr int kDefaultTimeType = 10;
constexpr auto kReaperPause = std::chrono::milliseconds(2000);

std::mutex initMutex;  // a second init waits for the first
std::atomic<bool> workersStopping{false};

// Ends the slot's logon (request thread or reaper, for the slot's owner); the
// slot is not busy.
void closeSession(Slot& s) {
  if (s.session) {
    api.zvdbLogout(s.session);
    api.zvdbFreeSession(s.session);
  }
  s.session = nullptr;
  s.commandContext.reset();
}

// Logs a new session on: appkit::kSlotPoolFull when no session can be had.
int logOnSession(const appkit::SlotConnectRequest& connect, Slot& made) {
  RLHANDLE session = api.zvdbAllocSession(2);
  if (!session) return appkit::kSlotPoolFull;
  int r = api.zvdbLogon(session, connect.server.c_str(), connect.user.c_str(), connect.password.c_str());
  if (r != 0) {
    api.zvdbFreeSession(session);
    return r;
  }
  made.session = session;
  return 0;
}

// Runs for made's owner.
void adoptSession(Slot& slot, Slot& made) {
  api.zvdbSetCurrentNodeName(made.session, kNodeName);
  api.zvdbSetDefTimeType(made.session, kDefaultTimeType);
  slot.commandContext.reset();  // an expired slot's: its worker ended before the reaper took the slot
  slot.session = made.session;
}

const appkit::ToolCommands kCommands{"avocet", "zvIsamExConnect", "zvIsamExDisconnect", "zvIsamExConnectionStatus",
                                     9042};

using Pool = appkit::ToolSlots<Slot>;
std::unique_ptr<Pool> pool;  // from the first successful init to term

// zvIsamExConnect: the pool's mutex is taken only once the throttle lets the attempt through.
void handleConnect(json_object* request, json_object* reply) {
  pool->connect(request, reply, [](Slot& slot, json_object* result) {
    char separator[2] = {api._zvdbGetPathSeparator(slot.session), '\0'};
    zvJsonAddString(result, "pathseparator", separator);
  });
}

// ---- the tree ----------------------------------------------------------------------------

json_object* treeNode(const char* text, const char* icon, bool leaf, json_object* nodeId) {
  json_object* node = zvJsonAlloc();
  zvJsonAddString(node, "text", text);
  zvJsonAddString(node, "icon", icon);
  zvJsonAddBoolean(node, "leaf", leaf);
  zvJsonAddString(node, "cls", "folder");
  zvJsonAdd(node, "nodeId", nodeId);
  return node;
}

// The tree's nodes of every database. A walk the engine stops with a code
// answers that code: the tree never looks empty when it is not.
json_object* databaseNodes(RLHANDLE session, int* code) {
  json_object* children = zvJsonAllocArray();
  for (const CatalogEntry& database : listDatabases(session, code)) {
    json_object* nodeId = zvJsonAlloc();
    zvJsonAddInt(nodeId, "type", 1);
    zvJsonAddString(nodeId, "dbName", database.name.c_str());
    zvJsonAddString(nodeId, "dbPath", database.path.c_str());
    zvJsonArrayAdd(children, treeNode(database.name.c_str(), "resources/images/database.png", false, nodeId));
  }
  return children;
}

// The tree's nodes of a database's tables; null with *connectCode set when
// the database cannot be had (no tables is not what it has).
json_object* tableNodes(RLHANDLE session, const char* database, bool showSysTables, int* code, int* connectCode) {
  TableHandles handles(session);
  if ((*connectCode = handles.connectDatabase(database)) != 0) return nullptr;
  json_object* children = zvJsonAllocArray();
  for (const CatalogEntry& table : listTables(handles.database, code)) {
    bool system = table.path.find("SQL_SYS") != std::string::npos;
    if (system && !showSysTables) continue;
    json_object* nodeId = zvJsonAlloc();
    zvJsonAddInt(nodeId, "type", system ? 3 : 2);
    zvJsonAddString(nodeId, "Name", table.name.c_str());
    zvJsonAddString(nodeId, "Path", table.path.c_str());
    zvJsonArrayAdd(
        children, treeNode(table.name.c_str(), system ? "resources/images/tableplus.png" : "resources/images/table.png",
                           true, nodeId));
  }
  return children;
}

void getTreeNodes(Slot& slot, json_object* request, json_object* reply) {
  json_object* info = nullptr;
  json_object* nodeId = nullptr;
  int32_t type = 0;
  bool showSysTables = false;
  memberBool(request, "showSysTables", &showSysTables);
  // A request that names no node is refused: an empty reply would read as a tree without one.
  if (!zvJsonGetByName(request, "yxInfo", &info) || !zvJsonGetByName(info, "nodeId", &nodeId) ||
      !memberInt(nodeId, "type", &type)) {
    zvJsonSetError(9007, "zvIsamExGetTreeNodes - Invalid parameter - Missing nodeId.type in the request", reply);
    return;
  }
  const char* database = nullptr;
  if (type == 1 && !memberText(nodeId, "dbName", &database)) {
    zvJsonSetError(9007, "zvIsamExGetTreeNodes - Invalid parameter - Missing nodeId.dbName in the request", reply);
    return;
  }
  if (type != 0 && type != 1) {
    zvJsonSetError(9007, "zvIsamExGetTreeNodes - Invalid parameter - nodeId.type must be 0 or 1", reply);
    return;
  }
  int code = 0;
  int connectCode = 0;
  json_object* children = type == 0 ? databaseNodes(slot.session, &code)
                                    : tableNodes(slot.session, database, showSysTables, &code, &connectCode);
  if (connectCode != 0) {
    zvJsonSetError(connectCode, "Open failed", reply);
    return;
  }
  zvJsonAdd(reply, "children", children);
  if (code != 0) zvJsonSetError(code, "zvIsamExGetTreeNodes - The engine could not list the tree", reply);
}

// ---- the router --------------------------------------------------------------------------

// Logs a command's outcome: failures always; successes of the commands that
// change databases, tables, records, logons or the servers file.
void logOutcome(const char* command, json_object* request, json_object* reply) {
  static const char* const kChanging[] = {
      "zvIsamExConnect",           "zvIsamExDisconnect",   "zvIsamExDoAction",          "zvIsamExCreateNewTable",
      "zvIsamExUpdateTable",       "zvIsamExRebuildTable", "zvIsamExUpdateTableRecord", "zvIsamExCreateTableRecord",
      "zvIsamExRemoveTableRecord", "zvIsamExSetNull",      "zvIsamExSetTableBlob"};
  bool changes = false;
  for (const char* name : kChanging) changes = changes || strcasecmp(command, name) == 0;
  const char* op = nullptr;
  changes = changes || (zvJsonGetStringByName(request, "op", &op) && op && strcmp(op, "write") == 0);
  appkit::logOutcome("avocet", command, reply, changes);
}

// The commands anyone may send, without a token.
const appkit::PublicCommand kPublicCommands[] = {
    {"zvIsamExGetInfo", [](json_object*, json_object** reply) { appkit::answerToolInfo(*reply, true); }},
    {"zvIsamExServers",
     [](json_object* request, json_object** reply) { appkit::serversFile(request, reply, "zvIsamExServers"); }},
    {"zvIsamExGetErrors", [](json_object*, json_object** reply) { appkit::errorsFile(reply); }},
};

struct TableCommand {
  const char* name;
  TableHandler handler;
  bool keptContext;  // alterations and rebuilds work on the slot's kept context
};

const TableCommand kTableCommands[] = {
    {"zvIsamExGetFields", getFields, false},
    {"zvIsamExGetProperties", getProperties, false},
    {"zvIsamExGetIndexes", getIndexes, false},
    {"zvIsamExGetIndexSegments", getIndexSegments, false},
    {"zvIsamExGetIndexesSegments", getIndexesSegments, false},
    {"zvIsamExGetTableRecords", readRecordPage, false},
    {"zvIsamExGetTableBlob", getTableBlob, false},
    {"zvIsamExSetTableBlob", setTableBlob, false},
    {"zvIsamExUpdateTableRecord", updateRecord, false},
    {"zvIsamExRemoveTableRecord", removeRecord, false},
    {"zvIsamExCreateTableRecord", createRecord, false},
    {"zvIsamExSetNull", setFieldNull, false},
    {"zvIsamExCreateNewTable", createTable, false},
    {"zvIsamExUpdateTable", alterTable, true},
    {"zvIsamExRebuildTable", rebuildTable, true},
};

void runTableCommand(const TableCommand& c, Slot& slot, json_object* request, json_object* reply) {
  if (!c.keptContext) {
    TableCommandContext context;
    context.slot = &slot;
    c.handler(context, reply, request);
    return;
  }
  if (!slot.commandContext) {
    slot.commandContext = std::make_unique<TableCommandContext>();
    slot.commandContext->slot = &slot;
  }
  // The previous worker of this slot has ended (the slot is not busy): collect its thread.
  if (slot.commandContext->worker.joinable()) slot.commandContext->worker.join();
  c.handler(*slot.commandContext, reply, request);
}

void connectionStatus(Slot& slot, const std::string& name, json_object* reply) {
  int64_t left = pool->secondsLeft(slot);
  json_object* result = zvJsonAlloc();
  zvJsonAddBigint(result, "timeleft", left);
  zvJsonAdd(reply, "result", result);
  if (left < 0)
    zvJsonSetError(-1, (name + " - Connection expired.").c_str(), reply);
  else
    zvJsonSetSuccess(reply);
}

void runSlotCommand(const char* command, Slot& slot, json_object* request, json_object* reply) {
  std::string name = appkit::commandText(command);
  if (strcasecmp(command, "zvIsamExCheckRebuildProgress") == 0) {
    json_object* result = zvJsonAlloc();
    zvJsonAddBigint(result, "progress", slot.progress.load());
    zvJsonAdd(reply, "result", result);
    zvJsonSetSuccess(reply);
    return;
  }
  if (slot.busy) {
    refuseWithCodeZero((name + " - Connection busy.").c_str(), reply);
    return;
  }
  if (strcasecmp(command, "zvIsamExRefreshConnection") == 0) {
    zvJsonSetSuccess(reply);
  } else if (strcasecmp(command, "zvIsamExConnectionStatus") == 0) {
    connectionStatus(slot, name, reply);
  } else if (strcasecmp(command, "zvIsamExGetTreeNodes") == 0) {
    getTreeNodes(slot, request, reply);
  } else if (strcasecmp(command, "zvIsamExDoAction") == 0) {
    doAction(slot, request, reply);
  } else {
    for (const auto& c : kTableCommands)
      if (strcasecmp(command, c.name) == 0) {
        runTableCommand(c, slot, request, reply);
        return;
      }
    zvJsonSetError(9042, (name + " is not a supported function.").c_str(), reply);
  }
}

void runTokenCommand(const char* command, const char* token, json_object* request, json_object* reply) {
  std::lock_guard<std::mutex> lock(pool->mutex);
  pool->tokenCommand(command, token, reply, [&](Slot& slot) {
    ZVOwnerScope scope(slot.owner, api.zvdbGetQuarnOWNER, api.zvdbSetQuarnOWNER);
    runSlotCommand(command, slot, request, reply);
  });
}

void stopPool() {
  if (!pool) return;
  // The reaper first: it could free a command context while its worker is joined below.
  pool->stop();
  // Running alterations are asked to stop (they then change nothing), and
  // every worker is joined before the slots it uses go.
  workersStopping = true;
  for (auto& s : pool->slots) s.commandContext.reset();  // joins its worker
  pool.reset();  // logons still held are not logged off: the process is ending
  workersStopping = false;
}

}  // namespace

TableCommandContext::~TableCommandContext() {
  if (worker.joinable()) worker.join();
}

bool stopRequested() { return workersStopping; }

void trace(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsyslog(LOG_DEBUG, format, args);
  va_end(args);
}

int bindClientLibrary(char* error) {
  return appkit::bindLibrary("ravlink.so", "avocet",
                             {AVOCET_CLIENT_FUNCTIONS(APPKIT_API_BINDING) APPKIT_API_BINDING(rlGetAlterProgress)
                                  APPKIT_API_BINDING(rlBlobSetHex) APPKIT_API_BINDING(rlGetFieldKeptDecimals) APPKIT_API_BINDING(rlFieldDeclaresScale)
                                      APPKIT_API_BINDING(rlHoldReadView)
                                      APPKIT_API_BINDING(rlReleaseReadView)},
                             error);
}

}  // namespace avocet

using namespace avocet;

extern "C" {

__attribute__((visibility("default"))) int32_t init(WebAppInitRecord* record, char* error, WebServerThreadData*) {
  try {
    std::lock_guard<std::mutex> lock(initMutex);
    int r = appkit::startTool(record, error, {"avocet.cfg", kMaxPoolSize, "avocet Application", "avocet",
                                              bindClientLibrary, [] { return api.zvThrdInit(100, 0, 0); }});
    if (r != 0) return r;
    if (pool) return 0;  // a second init keeps the pool, its logons and its reaper
    // A slot whose alteration or rebuild worker runs is busy.
    appkit::ToolSlotHooks<Slot> hooks{{api.zvdbGetQuarnOWNER, api.zvdbSetQuarnOWNER}, logOnSession, closeSession,
                                      adoptSession, [](const Slot& s) { return !s.busy; }};
    auto made = std::make_unique<Pool>(kCommands, std::move(hooks));
    made->start(kReaperPause);
    pool = std::move(made);
    return 0;
  } catch (const std::exception& e) {
    snprintf(error, 1024, "Not able to start avocet web application - %s", e.what());
    return 9022;
  }
}

__attribute__((visibility("default"))) int32_t term(char* error) {
  if (error) error[0] = '\0';
  try {
    stopPool();
  } catch (const std::exception&) {
    // A worker that cannot be joined: the process is ending.
  }
  return 0;
}

// The most request body each command takes: what its members need, with
// room for JSON's escapes. The plug-in refuses a larger body unparsed.
__attribute__((visibility("default"))) int64_t requestBodyLimit(const char* command) {
  static const std::vector<appkit::BodyLimit> kLimits = {
      {"zvIsamExSetTableBlob", 8 * 1024 * 1024},       // a field's whole value as hexadecimal text
      {"zvIsamExUpdateTableRecord", 4 * 1024 * 1024},  // a record's values, long ones included
      {"zvIsamExCreateTableRecord", 4 * 1024 * 1024},
      {"zvIsamExCreateNewTable", 1024 * 1024},  // a definition: fields, indexes and their segments
      {"zvIsamExUpdateTable", 1024 * 1024},
      {"zvIsamExServers", 512 * 1024},  // the servers file holds up to 64 KiB
  };
  return appkit::bodyLimitOf(command, kLimits, 64 * 1024);  // names, paths, positions, options and conditions
}

// A command that needs a logon, sent with a token that names none, is
// refused from its head: its body (up to 8 MiB) is never read. So is a
// connect that announces a body past its bound.
__attribute__((visibility("default"))) int32_t requestCredentialsRefused(WebAppRequestRecord* request, void** reply) {
  return pool ? pool->refusedFromHead(*request, requestBodyLimit, kPublicCommands, reply) : 0;
}

__attribute__((visibility("default"))) int32_t router(const char* command, const char* token, json_object* request,
                                                      json_object** reply) {
  *reply = zvJsonAlloc();
  if (!*reply) return 0;
  if (!command) return 0;
  if (!pool) {
    zvJsonSetError(9022, "The table browser is not started", *reply);
    return 0;
  }
  try {
    ZVOwnerScope none(-1, api.zvdbGetQuarnOWNER, api.zvdbSetQuarnOWNER);
    if (!appkit::runPublicCommand(command, kPublicCommands, request, reply)) {
      if (strcasecmp(command, "zvIsamExConnect") == 0) {
        handleConnect(request, *reply);  // takes the request mutex itself
      } else {
        runTokenCommand(command, token, request, *reply);
      }
    }
  } catch (const std::bad_alloc&) {
    zvJsonSetError(9010, "Out of memory", *reply);
  } catch (const std::exception& e) {
    zvJsonSetError(9022, e.what(), *reply);
  }
  logOutcome(command, request, *reply);
  return 0;
}

}  // extern "C"
