// The application's exports: initXtd, term, routerXtd, start and stop.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "appkit.h"
#include "persist.h"
#include "starling.h"
#include "mqtt_clients.h"

#define STARLING_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

const char* kLocalAuthFile = OSPREY_LOCAL_AUTH_FILE;
// Rows kept per history table unless config/starling.cfg says otherwise:
// months of an ordinary site's connects and subscriptions, a few hundred MB
// at most even with 1 KB filters.
constexpr int64_t kHistoryMaxRowsDefault = 100000;
constexpr int64_t kTopicMaxRowsDefault = 100000;
// Bytes of subscription filters over every connection: each filter is kept
// twice (the core's session and the broker's registry), so this bound holds
// twice its value of filters, well within what the host can spare.
constexpr int64_t kSubscriptionMaxBytesDefault = 8ll << 20;

bool startsWithY(const char* text) { return text != nullptr && (text[0] == 'Y' || text[0] == 'y'); }

// A whole-number key of osprey.json that the host's settings record does not
// carry (its layout is fixed); negative when absent or not a whole number.
int32_t optionalSetting(WebServerThreadData* server, const char* name) {
  json_object* member = nullptr;
  if (server->config == nullptr || !zvJsonGetByName(server->config, name, &member) || member == nullptr) return -1;
  if (json_object_get_type(member) == json_type_int) {
    int64_t value = json_object_get_int64(member);
    return value >= 0 && value <= INT32_MAX ? static_cast<int32_t>(value) : -1;
  }
  if (json_object_get_type(member) == json_type_string) {
    const char* text = json_object_get_string(member);
    char* end = nullptr;
    long value = strtol(text, &end, 10);  // an empty text is no number: the default, not 0 (no limit)
    return end != text && *end == '\0' && value >= 0 && value <= INT32_MAX ? static_cast<int32_t>(value) : -1;
  }
  return -1;
}

// A bound of config/starling.cfg: a whole number from least, else the default
// and a warning naming the value ("8M" read as 8 would refuse every filter).
int64_t boundSetting(const StarlingBroker& b, const char* key, int64_t fallback, int64_t least) {
  const std::string text = starlingConfigValue(key);
  if (text.empty()) return fallback;
  errno = 0;
  char* end = nullptr;
  const long long value = strtoll(text.c_str(), &end, 10);
  if (end != text.c_str() && *end == '\0' && errno != ERANGE && value >= least) return value;
  starlingLog(OSPREY_LOG_WARNING,
              "starling - Invalid value [%s] of key [%s] in [%s] - a whole number of %lld or more is expected; %lld "
              "is used.",
              text.c_str(), key, b.configPath, static_cast<long long>(least), static_cast<long long>(fallback));
  return fallback;
}

void copySettings(StarlingBroker& b, WebServerThreadData* server) {
  b.persistenceEnabled = startsWithY(server->mqtt_persistence_enabled);
  b.verboseLog = startsWithY(server->mqtt_log_enabled);
  b.inactiveTimeout = server->mqtt_conn_inactive_timeout;
  b.requestTimeout = server->mqtt_conn_request_timeout;
  b.maxDbConnections = server->mqtt_max_dbconn_count > 0 ? server->mqtt_max_dbconn_count : 32;
  b.statisticsInterval = server->mqtt_statistics_interval;
  b.statisticsPersistInterval = server->mqtt_statistics_persistence_interval;
  b.connectTimeout = optionalSetting(server, "mqtt_connect_timeout");
  b.maxQueuedMessages = optionalSetting(server, "mqtt_max_queued_messages");
  b.maxQueuedBytes = optionalSetting(server, "mqtt_max_queued_bytes");
  b.mqttPortText = server->mqtt_listening_port != nullptr ? server->mqtt_listening_port : "1883";
  b.webDirectory = server->webDirectory != nullptr ? server->webDirectory : ".";
  b.historyMaxRows = boundSetting(b, "HISTORY_MAX_ROWS", kHistoryMaxRowsDefault, 0);
  b.topicMaxRows = boundSetting(b, "TOPIC_MAX_ROWS", kTopicMaxRowsDefault, 1);
  b.subscriptionMaxBytes = boundSetting(b, "SUBSCRIPTION_MAX_BYTES", kSubscriptionMaxBytesDefault, 0);
  warnUnknownConfigKeys();
}

// Metadata sessions beyond a small floor close after this long unused, or
// after the configured inactive time-out when that is shorter (the handler's
// poll rounds clean the pool).
constexpr int32_t kMetadataSessionIdleSeconds = 5;

// Local credentials, database check and pool; retried while the database
// server cannot be reached yet.
int openDatabase(StarlingBroker& b, WebServerThreadData* server, char* error) {
  // Standalone there is no server name: the engine's default local server.
  const char* serverName =
      server->serverName != nullptr && server->serverName[0] != '\0' ? server->serverName : "BRENLOXS";
  for (int retries = 0;; retries++) {
    try {
      char* user = nullptr;
      char* password = nullptr;
      _readAuthFile(kLocalAuthFile, &user, &password);
      VOKTText userText(user), passwordText(password);
      auto config = std::make_unique<ZVDatabaseConfig>(serverName, user, password, "brenlox");
      ZVDatabasePooled::CheckDatabase(config.get());
      int32_t idleSeconds = b.inactiveTimeout > 0 ? std::min(b.inactiveTimeout, kMetadataSessionIdleSeconds) : 1;
      b.dbPool = std::make_unique<StarlingPool>(config.get(), b.maxDbConnections, idleSeconds);
      b.dbConfig = config.release();  // the pool's now
      return 0;
    } catch (const YXException& e) {
      int code = e.GetErrorCode();
      if ((code == 133 || code == 162) && retries < 30) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        continue;
      }
      snprintf(error, 1024, "Not able to connect to local server - %.900s", e.GetErrorMsg());
      return code;
    }
  }
}

// The broker's tables hold user names and password sums: its database file
// and SQLite's companions are for this account only, also when an earlier
// version created them readable by all.
void restrictDatabaseFiles(const char* path) {
  if (path == nullptr || path[0] == '\0') return;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::string file = std::string(path) + suffix;
    struct stat st {};
    if (stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) == 0) continue;
    if (chmod(file.c_str(), st.st_mode & 0700) != 0)
      starlingLog(errno, "starling - Not able to restrict the access of [%s] to its owner - %s", file.c_str(),
                  strerror(errno));
  }
}

int checkMetadata(char* error) {
  try {
    StarlingDb db;
    restrictDatabaseFiles(db->GetPath());
    MQTTConnection::CheckMetadata(db.get());
    MQTTSubscriber::CheckMetadata(db.get());
    MQTTTopic::CheckMetadata(db.get());
    MQTTPersist::CheckPersistenceMetadata(db.get());
    return 0;
  } catch (const YXException& e) {
    snprintf(error, 1024, "Not able to initialize MQTT metadata - %.900s", e.GetErrorMsg());
    return e.GetErrorCode();
  } catch (const ZVException& e) {
    snprintf(error, 1024, "Not able to initialize MQTT metadata - %.900s", e.GetErrorMsg());
    return e.GetErrorCode();
  }
}

// A listening setting ("port", ":port", "a.b.c.d:port") read as the
// listener reads it; false when the listener would refuse it.
bool readListening(const char* setting, sockaddr_in* address) {
  int proto = NEV_PROTO_TCP;
  char host[200];
  return setting != nullptr && nev_parse_address(setting, address, &proto, host, sizeof host) > 0;
}

int bindWebsocket(StarlingBroker& b, nev_manager* manager, WebServerThreadData* server, char* error) {
  const char* port = server->mqtt_websocket_port;
  if (port == nullptr || port[0] == '\0') return 0;
  sockaddr_in address{};
  if (!readListening(port, &address)) {
    snprintf(error, 1024, "Invalid websocket port [%.200s] - a port number from 1 to 65535 is expected.", port);
    return 1101;
  }
  if (address.sin_port == 0) return 0;  // port 0: no WebSocket listener
  if (startsWithY(server->mqtt_websocket_ssl_enabled)) {
    if (server->ssl_certificate == nullptr || server->ssl_certificate[0] == '\0') {
      snprintf(error, 1024,
               "Not able to bind to websocket port [%s] with SSL - Missing SSL certificate (ssl_certificate keyword in "
               "osprey.json file).",
               port);
      return 1101;
    }
    nev_listen_options options{};
    options.tls_cert = server->ssl_certificate;
    options.tls_key = server->ssl_key;
    options.tls_ca = server->ssl_ca;
    options.tls_ciphers = server->ssl_cipher_suites;
    const char* stage = nullptr;
    options.error_text = &stage;
    b.wsListener = nev_listen_with_options(manager, port, wsBridgeEventHandler, &options);
    if (b.wsListener == nullptr && stage != nullptr && strcmp(stage, "failed to open listener") != 0) {
      // The port was never tried: the certificate, key or cipher settings were refused.
      snprintf(error, 1024, "Not able to start the websocket listener at port [%.200s] with SSL - %.600s", port,
               nev_listen_failure());
      return 1101;
    }
    if (b.wsListener == nullptr) {
      snprintf(error, 1024,
               "Not able to bind to websocket port [%.200s] with SSL - Check if communication port is available. "
               "Cause: %.600s",
               port, nev_listen_failure());
      return 1101;
    }
  } else {
    b.wsListener = nev_listen(manager, port, wsBridgeEventHandler);
    if (b.wsListener == nullptr) {
      snprintf(error, 1024,
               "Not able to bind to websocket port [%.200s] - Check if communication port is available. Cause: %.600s",
               port, nev_listen_failure());
      return 1101;
    }
  }
  nev_http_attach(b.wsListener);
  // The broker's listener takes packets up to its receive limit (the
  // default): a message past it is refused from its frame header (1009)
  // instead of being read whole and relayed only to be refused.
  nev_http_limits limits = nev_http_limits_of(b.wsListener);
  limits.max_ws_message = std::min<uint64_t>(limits.max_ws_message, NEV_DEFAULT_RECV_LIMIT);
  nev_http_set_limits(b.wsListener, limits);
  b.wsSite = nev_http_own_site_of({server->listening_http_port, server->listening_https_port, port},
                                  server->url_rewrites);
  return 0;
}

void startThread(std::unique_ptr<StarlingThread>& slot, int initialState, void (*fn)(StarlingThread*)) {
  slot = std::make_unique<StarlingThread>();
  slot->state = initialState;
  slot->thread = std::thread(fn, slot.get());
}

int startWorkers(StarlingBroker& b, WebServerThreadData* server, char* error) {
  (void)server;
  try {
    startThread(b.commandThread, kThreadRunning, _processThrdFunction);
    try {
      b.remoteLink = new MQTTRemoteSysPersist(server->linked_vix_server, b.log);
    } catch (const YXException& e) {
      if (e.GetErrorCode() != 0 && e.GetErrorCode() != 10001) throw;
      b.remoteLink = nullptr;
    }
    restartPersistenceTopics();
    return 0;
  } catch (const YXException& e) {
    snprintf(error, 1024, "Cannot start MQTT server - %.900s", e.GetErrorMsg());
    return e.GetErrorCode();
  } catch (const std::system_error& e) {
    snprintf(error, 1024, "Couldn't allocate MQTT thread data.");
    return 1100;
  }
}

// The clean-up thread keeps the history tables within their bound, which
// every broker writes, with or without persistence.
int startCleanup(StarlingBroker& b, char* error) {
  try {
    startThread(b.cleanupThread, kThreadRunning, _cleanConnThrdFunction);
    return 0;
  } catch (const std::system_error& e) {
    snprintf(error, 1024, "Couldn't allocate MQTT thread data.");
    return 1100;
  }
}

// The statistics publisher is a client of the broker's own port: started
// before that port is bound, its first dial can be refused, and a link
// closed before CONNACK ends for good, so statistics would never appear.
int startStatistics(StarlingBroker& b, char* error) {
  try {
    // The publisher's own logon: a password nobody else can guess, or no publisher.
    b.statisticsPassword = appkit::randomToken(16, false);
    if (b.statisticsPassword.empty()) {
      snprintf(error, 1024, "Cannot start MQTT server - no random bytes for the statistics publisher's password");
      return 1100;
    }
    if (b.statisticsInterval >= 1) startThread(b.statsThread, kThreadNotStarted, _statisticsThrdFunction);
    if (b.statisticsPersistInterval >= 1)
      startThread(b.statsWriterThread, kThreadNotStarted, _persistStatisticsThrdFunction);
    return 0;
  } catch (const std::system_error& e) {
    snprintf(error, 1024, "Couldn't allocate MQTT thread data.");
    return 1100;
  }
}

// Refused before anything starts: a port the listener cannot take would
// leave the bridge and the statistics client dialling nothing.
int checkBrokerPort(const StarlingBroker& b, char* error) {
  sockaddr_in address{};
  if (readListening(b.mqttPortText.c_str(), &address)) return 0;
  snprintf(error, 1024, "Invalid port [%.200s] - a port number from 1 to 65535 is expected.", b.mqttPortText.c_str());
  return 1101;
}

int bindBroker(StarlingBroker& b, nev_manager* manager, char* error) {
  const char* port = b.mqttPortText.c_str();
  b.mqttListener = nev_listen(manager, port, mqttBrokerEventHandler);
  if (b.mqttListener == nullptr) {
    snprintf(error, 1024, "Not able to bind to port [%.200s] - Check if communication port is available. Cause: %.600s",
             port, nev_listen_failure());
    return 1101;
  }
  // Clients of this process dial the address bound (its port too when the
  // setting left the choice to the system), loopback for any address. The
  // bridge reads it first after start returns, at the manager's next poll.
  sockaddr_in bound = b.mqttListener->peer;
  if (bound.sin_addr.s_addr == htonl(INADDR_ANY)) bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (inet_ntop(AF_INET, &bound.sin_addr, b.loopbackHost, sizeof b.loopbackHost) == nullptr)
    snprintf(b.loopbackHost, sizeof b.loopbackHost, "127.0.0.1");
  b.mqttPort = ntohs(bound.sin_port);
  snprintf(b.loopbackAddress, sizeof b.loopbackAddress, "%s:%d", b.loopbackHost, static_cast<int>(b.mqttPort));
  // One core for the process: sessions of connections that outlive a stop
  // still point to it.
  if (!b.coreReady) {
    nev_broker_setup(&b.core, nullptr);
    b.coreReady = true;
  }
  // Negative settings keep the defaults; 0 turns a bound off.
  if (b.maxQueuedMessages >= 0) b.core.max_queued_messages = static_cast<uint32_t>(b.maxQueuedMessages);
  if (b.maxQueuedBytes >= 0) b.core.max_queued_bytes = static_cast<size_t>(b.maxQueuedBytes);
  if (b.subscriptionMaxBytes >= 0) b.core.max_filter_bytes = static_cast<size_t>(b.subscriptionMaxBytes);
  nev_mqtt_attach(b.mqttListener);
  nev_mqtt_set_connect_timeout(b.mqttListener, b.connectTimeout >= 0 ? b.connectTimeout : NEV_BROKER_CONNECT_TIMEOUT);
  nev_broker_bind_listener(b.mqttListener, &b.core);
  nev_listener_enable_threads(b.mqttListener);
  return 0;
}

void joinThread(std::unique_ptr<StarlingThread>& slot) {
  if (!slot) return;
  slot->state = kThreadStopAsked;
  if (slot->thread.joinable()) slot->thread.join();
  slot.reset();
}

// Writes the end of every session the broker no longer serves; a failure is
// logged and leaves the broker's state as it is.
void endSessionsInTables() {
  try {
    MQTTConnection::EndAllSessions();
  } catch (const YXException& e) {
    starlingLog(e.GetErrorCode(), "starling - Not able to update connection status - %s", e.GetErrorMsg());
  } catch (const ZVException& e) {
    starlingLog(e.GetErrorCode(), "starling - Not able to update connection status - %s", e.GetErrorMsg());
  }
}

void closeDatabase(StarlingBroker& b) {
  b.dbPool.reset();  // owns the configuration
  b.dbConfig = nullptr;
}

}  // namespace

STARLING_EXPORT int32_t initXtd(WebAppInitRecord* record, char* error, WebServerThreadData* server) {
  (void)server;
  StarlingBroker& b = starlingBroker();
  if (FILE* file = findConfigFile()) fclose(file);
  if (record->version != 1) {
    snprintf(error, 1024,
             "starling web application version doesn't match osprey plugin. It is expected to be [1], but it is [%d]",
             record->version);
    return -1;
  }
  // No route takes credentials or reads a body: commands come through
  // executeCommand only, and a body sent here is dropped as it comes.
  record->basicAuthMode = WEBAPP_AUTH_NONE;
  record->tokenMode = 0;
  for (int32_t& body : record->bodyByMethod) body = 0;
  snprintf(record->description, 1024, "%s", "MQTT Server");
  record->configType = "CFG";
  snprintf(record->configPath, 1024, "%s", b.configPath);
  if (b.brokerLock == nullptr) b.brokerLock = nev_srwlock_new();
  if (b.brokerLock == nullptr) {
    snprintf(error, 1024, "Not able to initialize starling web application - %s", "Couldn't allocate the broker lock");
    return 8001;
  }
  b.initialised = true;
  return 0;
}

STARLING_EXPORT int32_t term(char* error) {
  StarlingBroker& b = starlingBroker();
  b.running = false;
  if (b.brokerLock != nullptr) {
    nev_rwlock_guard held(b.brokerLock, nev_rwlock_mode::exclusive);
    MQTTTopic::DeleteAll();
    MQTTSubscriber::DeleteAll();
    MQTTConnection::DeleteAll();
    // Connections still open at the stop leave their records to us: without
    // this they leaked when the set went away at exit.
    starlingDropConnectionInfos();
  }
  closeDatabase(b);
  if (error != nullptr) error[0] = '\0';
  return 0;
}

STARLING_EXPORT int32_t stop(char* error) {
  (void)error;
  StarlingBroker& b = starlingBroker();
  if (b.wsListener != nullptr) b.wsListener->flags |= NEV_CONN_CLOSE_NOW;
  if (b.mqttListener != nullptr) {
    b.mqttListener->flags |= NEV_CONN_CLOSE_NOW;
    if (b.manager != nullptr) nev_manager_poll(b.manager, 1000);
  }
  b.wsListener = nullptr;
  b.mqttListener = nullptr;
  bool wasRunning = b.running.exchange(false);
  // Handlers already inside the broker use the worker records (a SUBSCRIBE
  // to the statistics topics wakes the publisher) and the link: wait them out
  // before anything they reach is freed. Later events see the broker stopped.
  if (b.brokerLock != nullptr) {
    nev_rwlock_guard waitForHandlers(b.brokerLock, nev_rwlock_mode::exclusive);
  }
  joinThread(b.commandThread);
  joinThread(b.cleanupThread);
  joinThread(b.statsWriterThread);
  joinThread(b.statsThread);
  // Persisted topics write (and acknowledge) what they queued before the stop returns.
  MQTTPersist::StopAll();
  // Connections still open end here for the broker: their CLOSE finds it stopped.
  if (wasRunning) endSessionsInTables();
  delete b.remoteLink;
  b.remoteLink = nullptr;
  return 0;
}

STARLING_EXPORT int32_t start(nev_manager* manager, WebServerThreadData* server, LogCallback log, char* error) {
  StarlingBroker& b = starlingBroker();
  b.log = log;
  b.running = false;
  b.manager = manager;
  if (!b.initialised || b.brokerLock == nullptr) {
    snprintf(error, 1024, "Cannot start MQTT server - %s", "the application was not initialised");
    return 1100;
  }
  copySettings(b, server);
  int code = checkBrokerPort(b, error);
  if (code == 0) code = openDatabase(b, server, error);
  if (code == 0) code = checkMetadata(error);
  // No session outlives a run: what a crash left "connected" is ended now.
  if (code == 0) endSessionsInTables();
  if (code == 0) code = bindWebsocket(b, manager, server, error);
  if (code == 0) code = startCleanup(b, error);
  if (code == 0 && b.persistenceEnabled) code = startWorkers(b, server, error);
  if (code == 0) code = bindBroker(b, manager, error);
  if (code == 0 && b.persistenceEnabled) code = startStatistics(b, error);
  if (code != 0) {
    char ignored[1024];
    stop(ignored);
    closeDatabase(b);
    return code;
  }
  b.running = true;
  return 0;
}

// The broker serves no request route: a command runs with the broker's own
// rights, so it comes only through the administration application
// (executeCommand), whose logon is the server's.
STARLING_EXPORT int32_t routerXtd(WebAppRequestRecord* request, void* body, void** reply) {
  (void)body;
  auto** out = reinterpret_cast<json_object**>(reply);
  char text[1200];
  snprintf(text, sizeof text, "Failed to execute MQTT service. Server [%s] is not supported",
           request->url != nullptr ? request->url : "");
  return zvJsonSetError(8006, text, out);
}

STARLING_EXPORT int32_t executeCommand(void* body, void** reply) {
  auto** out = reinterpret_cast<json_object**>(reply);
  auto* command = static_cast<json_object*>(body);
  StarlingBroker& b = starlingBroker();
  auto refused = [out](const YXException& e) {
    char text[1200];
    snprintf(text, sizeof text, "Failed to execute MQTT command operation - %s", e.GetErrorMsg());
    starlingLog(e.GetErrorCode(), "starling - %s", text);
    return zvJsonSetError(e.GetErrorCode(), text, out);
  };
  try {
    // Before anything is read from it: a value of the wrong kind is refused, not converted.
    if (command != nullptr) MQTTPersist::CheckCommandKinds(command);
  } catch (const YXException& e) {
    return refused(e);
  }
  const char* operation = nullptr;
  const char* topic = nullptr;
  const char* missing = nullptr;
  if (command == nullptr || !zvJsonGetStringByName(command, "operation", &operation))
    missing = "operation";
  else if (!zvJsonGetStringByName(command, "persistenceTopic", &topic))
    missing = "persistenceTopic";
  if (missing != nullptr) {
    char text[256];
    snprintf(text, sizeof text, "Failed to execute MQTT command operation. Missing %s property in the command",
             missing);
    return zvJsonSetError(9006, text, out);
  }
  // Held shared so that term cannot delete the registries under the command.
  if (b.brokerLock == nullptr)
    return zvJsonSetError(10001, "Failed to execute MQTT command operation - the MQTT broker is not running", out);
  nev_rwlock_guard held(b.brokerLock, nev_rwlock_mode::shared);
  if (!b.running || !b.persistenceEnabled) {
    return zvJsonSetError(
        10001,
        "Failed to execute MQTT command operation - the MQTT broker is not running or its persistence is not enabled",
        out);
  }
  try {
    starlingRegisterCommandTopic(topic, "quarnAdministration");
    _processMQTTSystemRequest(nullptr, operation, topic, "internal - API request", command, b.log);
    *out = zvJsonAlloc();
    zvJsonSetError(0, "Success", out);
    return 0;
  } catch (const YXException& e) {
    return refused(e);
  }
}
