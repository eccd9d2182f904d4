// Shared between the units of the plug-in only (not part of its contract).
#ifndef OSPREY_INTERNAL_H
#define OSPREY_INTERNAL_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

#include "appkit.h"
#include "nev.h"
#include "osprey.h"
#include "osprey_webapp.h"
#include "yxutil.h"

namespace osprey {

constexpr int kErrAlloc = 8001;
constexpr int kErrEntryMissing = 8006;
constexpr int kErrSymbols = 8008;
constexpr int kErrNotAllowed = 8009;
constexpr int kErrNoConfig = 9006;
constexpr int kErrListener = 1100;
constexpr int kMessageSize = OSPREY_ERROR_SIZE;
// The token mode of applications without the extended init: non-zero, so
// they get the "token" header.
constexpr int32_t kDefaultTokenMode = 2;

// ---- Logging (log.cpp) ----

// The host's log callback given to zvPlugin_init; null until then.
void setLogCallback(LogCallback callback);
LogCallback logCallback();
// Formats into a 1024-byte buffer and hands it to the host's callback.
// What a listener's port setting takes, for the message that refuses text:
// it says that host names are not taken when text names one.
const char* portExpectation(const char* text);
// Why the server would refuse to start on this configuration's listening
// ports, or empty: checked where a configuration is saved, before the restart
// that would find it out.
std::string listeningPortRefusal(json_object* config);
// Why the reverse proxy could never reach the upstream of a url_rewrites
// entry (it names a host: the proxy dials IP addresses only), or empty.
std::string proxyRuleRefusal(const char* rewrites);
// Why the server refuses to start on this configuration (read from
// configPath, whose folder is the configuration folder), or empty: what it
// would serve that it must never serve (keptPathsProblem, a CGI pattern
// running configuration or key files), the listening ports (no port, or one
// listener's port taken by another), a proxy rule naming a host, and the
// certificate, key, CA and cipher list of the HTTPS listener set up as its
// start sets them up. The start and the administration API's save both ask.
std::string configurationRefusal(json_object* config, const std::string& configPath);
// What a save through the administration API refuses: configurationRefusal,
// a broker port the broker could not listen on (the start runs without it),
// and any value the next start would not take as written (it warns and
// takes the default, or leaves it out).
std::string configurationSaveRefusal(json_object* config, const std::string& configPath);
void logf(int32_t code, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Osprey's boundary for the engine's handlers (which must not throw): runs
// body(); an exception it lets out is logged once ("osprey - <where>: ...")
// and the connection asked to close.
void reportHandlerException(nev_connection* conn, const char* where, const char* what) noexcept;
template <class Body>
void guardHandler(nev_connection* conn, const char* where, Body&& body) noexcept {
  nev_handler_boundary(conn, where, body, reportHandlerException);
}

// ---- What the server keeps to itself (kept_paths.cpp) ----

// The path as the file system resolves it: relative to the working folder,
// every link followed, "." and ".." gone (what does not exist yet is kept as
// written below what does).
std::filesystem::path finalPath(const std::string& path);

// The settings that say where the server serves files from and writes to.
struct ConfiguredPaths {
  std::string documentRoot;  // "./web" when absent
  std::string urlRewrites;
  std::string hexdumpFile;  // empty: none
};

// Why these settings would hand out or overwrite what the server keeps, as
// "<key> would serve ...", or empty. A served folder must not hold the
// configuration folder, the database data, the program's folder, a log file
// or the system's process files (/proc, /dev, /sys), nor lie inside the first
// two; the traffic trace must lie in no served folder and outside the
// configuration and the data. Paths are resolved first (links followed).
// The start and the administration API both apply it.
std::string keptPathsProblem(const ConfiguredPaths& paths, const std::string& configFolder);

// ---- Configuration (config.cpp) ----

// Parses ../config/osprey.json, or ./config/osprey.json when the first does
// not exist; logs a failure. path (pathSize bytes) receives the path last
// tried. Returns the object (the caller releases it) or null.
json_object* loadConfigFile(char* path, size_t pathSize);
// Fills a zeroed record from the file: the settings with their defaults, the
// listed applications registered, webDirectory and config. Returns 0, 9006
// (no file, or one configurationRefusal refuses: logged with its rule) or
// 8001. Invalid values are logged as warnings naming the key and the file.
int readConfiguration(WebServerThreadData* record, const char* webDirectory, char* path, size_t pathSize);
// Frees every text and object the record owns, then the record.
void freeServerRecord(WebServerThreadData* record);

// ---- Connection types (conntypes.cpp) ----

// Created by zvPlugin_init, deleted by zvPlugin_term (null outside).
ConnTypeTable* connTypes();
// Creates the registry (replacing an earlier one); throws YXException 8001.
void connTypesCreate();
void connTypesDelete();
// Adds a row unless its type is present (the earlier row stays).
void registerConnType(const char* type, const char* protocol, const char* port, const char* serverName,
                      const char* defaultDB);

// ---- The plug-in (plugin.cpp) ----

// zvplugin_get of the database server's library; null without a context.
ZvPluginGetFn pluginGetFunction();
// The database server's plug-in list and service-control callback from the
// last context; null without a database server (standalone heron).
PluginList* serverPlugins();
ServiceControlCallback serviceControl();
// The local database server the applications log on to: the context's
// server name, or the engine's default local server without one.
std::string localServerName();
// The osprey.json the server was started with (empty before a start).
const char* pluginConfigPath();

// ---- Applications (webapps.cpp) ----

// One loaded web application. Fields beyond the entry points are the request
// options the application chose at init.
// The broker's optional export "executeCommand": runs one command (a
// json_object*) for the administration application's pass-through, storing
// *reply as routerXtd does. No request route reaches it: the command runs
// with the broker's own rights, which only that application's logon grants.
typedef int32_t (*WebAppCommandFn)(void* command, void** reply);

class WEBAPP {
 public:
  WEBAPP() = default;
  virtual ~WEBAPP();
  WEBAPP(const WEBAPP&) = delete;
  WEBAPP& operator=(const WEBAPP&) = delete;

  // Binds the entry points of web/<library>; throws WEBAPPException.
  void _loadApp(const char* library);
  // Calls initXtd or init and takes over the options; throws YXException 8001.
  int32_t _initApp(WebServerThreadData* record, char* error);

  char* prefix = nullptr;
  char* library = nullptr;
  uint8_t unicode = 0;
  WebAppInitFn initXtd = nullptr;
  WebAppInitFn init = nullptr;
  WebAppTermFn term = nullptr;
  WebAppRouterXtdFn routerXtd = nullptr;
  WebAppRouterFn router = nullptr;
  WebAppGetApiFn getAPI = nullptr;
  WebAppBodyLimitFn bodyLimit = nullptr;  // optional: bodies past it are refused unparsed
  WebAppBodyRefusedFn bodyRefused = nullptr;  // optional: the application's own reply to such a body
  WebAppCredentialsRefusedFn credentialsRefused = nullptr;  // optional: a refusal from the head, before the body
  WebAppCommandFn command = nullptr;  // optional: the broker's commands, for the administration application only
  WebAppStartFn start = nullptr;
  WebAppStopFn stop = nullptr;
  int32_t tokenMode = kDefaultTokenMode;
  int32_t basicAuthMode = WEBAPP_AUTH_NONE;
  int32_t bodyByMethod[WEBAPP_METHOD_COUNT] = {};
  int32_t contentMode = WEBAPP_CONTENT_JSON;
  uint8_t active = 0;
  uint8_t agentMaster = 0;
  char* description = nullptr;
  const char* configType = "CFG";
  char* configPath = nullptr;
};

// The loader's exception: function "WEBAPP::_loadApp", the system code and the
// message.
class WEBAPPException {
 public:
  WEBAPPException(int code, const char* message, int line);
  WEBAPPException(const WEBAPPException& other);
  WEBAPPException& operator=(const WEBAPPException&) = delete;
  virtual ~WEBAPPException();
  virtual const char* GetFunction() const { return function_; }
  virtual int GetErrorCode() const { return code_; }
  virtual const char* GetErrorMsg() const { return message_; }
  virtual const char* GetSourceFile() const { return "webapps"; }
  virtual int GetLine() const { return line_; }
  // "%s - %d - %s" of function, code and message into a 1024-byte buffer.
  virtual void Format(char* buffer) const;

 private:
  char* function_;
  int code_;
  char* message_;
  int line_;
};

YXHashTable<WEBAPP>& webApps();
YXHashTable<WebsocketApp>& websocketApps();
// The broker: the last web application that went into the registry with a
// prefix equal to "mqtt" ignoring case, or null.
WEBAPP* mqttApp();

// One entry of "applications" / "websocket_applications" ("<prefix>;<library>").
// 0, -1 for a malformed entry, or the failing code; message gets the text.
int registerWebApp(const char* entry, char* message);
int registerWebsocketApp(const char* entry, char* message);
// Inits every web application, then every websocket application; stops at the
// first failure and returns its code with the text in error.
int initAllApps(WebServerThreadData* record, char* error);
// Calls every term (web, then websocket) and clears the active marks. Returns
// the first non-zero result; error holds the text the last term left.
int termAllApps(char* error);

// The path of a library listed as "name", "name.dll" or "name.so" under web/.
void libraryPath(const char* library, char* path, size_t size);

// ---- Calls into applications (gate.cpp) ----

// Counts the calls into applications that run on connection threads, so that
// the teardown never calls a term while a router or handler still runs.
using AppCallGate = appkit::CallGate;
AppCallGate& appCalls();
// The log line of a teardown that waits seconds for calls in flight.
void logStillWaiting(int inFlight);

// Holds one entry of the gate for a scope.
class AppCall : public appkit::CallPass {
 public:
  AppCall() : appkit::CallPass(appCalls()) {}
};

}  // namespace osprey

#endif  // OSPREY_INTERNAL_H
