// The persistence command entry shared by the HTTP route, the administration
// topic, the command files and the remote link.
#include <strings.h>

#include <cstring>
#include <memory>

#include <json-c/json.h>

#include "appkit.h"
#include "persist.h"
#include "starling.h"

namespace {

const char* const kOpNames[] = {"CreatePersistenceTopic", "AlterPersistenceTopic", "RenamePersistenceTopic",
                                "DeletePersistenceTopic", "PausePersistenceTopic", "ResumePersistenceTopic"};

void logWith(LogCallback log, int code, const char* text) {
  if (log != nullptr) log(text, code);
}

// The broker's own database credentials, for the origins that are trusted:
// the administration application's pass-through (behind its token), command
// files on the server's disk, the replay of stored topics at start. Server
// and database stay open so that the command's defaults apply.
std::unique_ptr<ZVDatabaseConfig> brokerCommandConfig() {
  StarlingBroker& b = starlingBroker();
  const char* user = b.dbConfig != nullptr ? b.dbConfig->user : nullptr;
  const char* password = b.dbConfig != nullptr ? b.dbConfig->password : nullptr;
  return std::make_unique<ZVDatabaseConfig>(nullptr, user, password, nullptr);
}

// A JSON text member whole, NUL bytes included (the logon check refuses
// them, never cuts at them): false when absent or not a text.
bool jsonText(json_object* json, const char* key, std::string* out) {
  json_object* value = nullptr;
  if (json == nullptr || !json_object_object_get_ex(json, key, &value) || !json_object_is_type(value, json_type_string))
    return false;
  out->assign(json_object_get_string(value), static_cast<size_t>(json_object_get_string_len(value)));
  return true;
}

// The longest part of a refused command's text a log line shows.
constexpr int kCommandInLog = 256;

// Refuses a command that names no operation or no topic (the JSON null, any
// JSON that is no object, an object without them): one log line with what
// was sent, its passwords masked (no history row: the command may name no
// topic to file it under). 0 when nothing is missing.
int refuseIncomplete(json_object* command, LogCallback log) {
  const char* operation = nullptr;
  const char* topic = nullptr;
  int code = 0;
  const char* text = nullptr;
  if (!zvJsonGetStringByName(command, "operation", &operation)) {
    code = 10010,
    text = "starling - Trying to process the following message, but it was missing the operation property:";
  } else if (!zvJsonGetStringByName(command, "persistenceTopic", &topic)) {
    code = 10011, text = "starling - Trying to process the following message, but it was missing the topic property:";
  }
  if (code == 0) return 0;
  std::string sent = command != nullptr ? MQTTPersist::RedactedCommand(command) : "null";
  char line[512];
  snprintf(line, sizeof line, "%s %.*s", text, kCommandInLog, sent.c_str());
  logWith(log, code, line);
  return code;
}

void releaseJson(json_object* json) { zvJsonRelease(json); }
using JsonOwner = std::unique_ptr<json_object, decltype(&releaseJson)>;

// A client's command, parsed and checked before anything is read from it: a
// value of the wrong kind (a topic given as a number, a text cut at a NUL
// byte) is refused, not converted. Null (logged, *code set) when refused. A
// text that is not JSON is logged with 10007 but not shown: its passwords
// cannot be found to be masked in a text that does not parse.
JsonOwner clientCommand(const void* payload, size_t length, LogCallback log, int* code) {
  std::string text(static_cast<const char*>(payload), payload != nullptr ? length : 0);
  // Checked whole first: a zero byte inside would end the parse's text early.
  bool parsed = zvJsonCheck(text.data(), text.size()).error == VOKT_JSON_PARSED;
  JsonOwner command(parsed ? zvJsonFromString(text.c_str()) : nullptr, releaseJson);
  if (command == nullptr) {
    // The JSON null parses to no tree: refused as any command that is no object.
    if (parsed && zvJsonLastParseStatus().error == VOKT_JSON_PARSED) {
      *code = refuseIncomplete(nullptr, log);
      return command;
    }
    char line[256];
    snprintf(line, sizeof line,
             "starling - Trying to process the MQTT command, but Json message looks to be malformed (%zu bytes, not "
             "logged: it may hold credentials).",
             text.size());
    logWith(log, 10007, line);
    *code = 10007;
    return command;
  }
  try {
    MQTTPersist::CheckCommandKinds(command.get());
  } catch (const YXException& e) {
    logWith(log, e.GetErrorCode(), e.GetErrorMsg());
    *code = e.GetErrorCode();
    command.reset();
  }
  return command;
}

}  // namespace

void starlingRegisterCommandTopic(const char* topic, const char* requester) {
  bool isNew = false;
  std::shared_ptr<MQTTTopic> entry = MQTTTopic::CheckTopic(topic, requester, false, nullptr, 0, 0, &isNew);
  // A topic nothing needed may have lost its row to the bound on rows while
  // its entry stayed in memory: the command's tables refer to the row.
  bool rowMissing = false;
  if (!isNew) {
    StarlingDb db;
    rowMissing = MQTTTopic::GetTopicID(db.get(), topic) < 0;
  }
  if (isNew || rowMissing) MQTTConnection::AddTopicsByTopic(topic, MQTTTopic::Persist(entry.get(), true));
}

const char* mqttSysOpName(int op) { return op >= 0 && op < 6 ? kOpNames[op] : "Invalid Operation"; }

void _processMQTTSystemRequest(ZVDatabaseConfig* config, const char* operation, const char* topic,
                               const char* requester, json_object* command, LogCallback log) {
  int op = -1;
  for (int i = 0; operation != nullptr && i < 6; i++)
    if (strcasecmp(operation, kOpNames[i]) == 0) op = i;
  if (op < 0)
    starlingThrow("_processMQTTSystemRequest", 10005,
                  "starling - Trying to execute operation [%s], but it is not supported.",
                  operation != nullptr ? operation : "");
  // Before the administration mutex: what a command may ask is bounded.
  MQTTPersist::CheckCommandBounds(command);
  StarlingBroker& b = starlingBroker();
  std::unique_ptr<ZVDatabaseConfig> own;
  if (config == nullptr) {
    own = brokerCommandConfig();
    config = own.get();
  }
  if (op == MQTTSYSOP_DELETE)
    MQTTPersist::ExecSysDeleteOp(config, topic, requester, command, log);
  else
    MQTTPersist::ExecSysPersistenceOp(config, topic, requester, op, command, log, b.inactiveTimeout, b.requestTimeout,
                                      b.maxDbConnections);
}

int processPersistenceCommand(ZVDatabaseConfig* config, json_object* command, const char* requester, LogCallback log) {
  if (int refused = refuseIncomplete(command, log)) return refused;
  const char* operation = nullptr;
  const char* topic = nullptr;
  zvJsonGetStringByName(command, "operation", &operation);
  zvJsonGetStringByName(command, "persistenceTopic", &topic);
  try {
    starlingRegisterCommandTopic(topic, requester);
    _processMQTTSystemRequest(config, operation, topic, requester, command, log);
  } catch (const YXException& e) {
    logWith(log, e.GetErrorCode(), e.GetErrorMsg());
    return e.GetErrorCode();
  }
  return 0;
}

int processPersistenceCommandText(ZVDatabaseConfig* config, const void* payload, size_t length, const char* requester,
                                  LogCallback log) {
  int refused = 0;
  JsonOwner command = clientCommand(payload, length, log, &refused);
  if (command == nullptr) return refused;
  return processPersistenceCommand(config, command.get(), requester, log);
}

int processClientCommandText(const StarlingClientCredentials& client, const void* payload, size_t length,
                             const char* clientId, LogCallback log) {
  int refused = 0;
  JsonOwner command = clientCommand(payload, length, log, &refused);
  if (command == nullptr) return refused;
  const char* id = clientId != nullptr ? clientId : "";
  // The command's own credentials, else those of the client's CONNECT.
  std::string user, password;
  bool ownUser = jsonText(command.get(), "databaseUserName", &user);
  bool ownPassword = jsonText(command.get(), "databaseUserPassword", &password);
  if (!ownUser && client.hasUser) user = client.user;
  if (!ownUser && !ownPassword && client.hasUser) password = client.password;
  if (user.empty()) {
    logWith(log, RL_UNKNOWN_USER,
            ("starling - Command of client [" + std::string(id) +
             "] refused: it carries no database credentials (databaseUserName and databaseUserPassword, or the user "
             "name and password of its CONNECT).")
                .c_str());
    return RL_UNKNOWN_USER;
  }
  StarlingBroker& b = starlingBroker();
  std::string server = b.dbConfig != nullptr && b.dbConfig->server != nullptr ? b.dbConfig->server : "BRENLOXS";
  jsonText(command.get(), "databaseConnectionString", &server);
  appkit::LogonRequest logon;
  logon.application = "starling";
  logon.user = user;
  logon.password = password;
  logon.server = server;
  logon.address = client.address;
  logon.log = log;
  logon.malformedCode = RL_WRONG_PASSWORD;
  // A command changes the broker's own topics: only an administrator of the
  // server gives one (refused 4238 and logged, as the monitor refuses).
  appkit::LogonResult result = appkit::checkLogon(
      logon, [&](std::string* why) { return appkit::checkEngineLogon(server, user, password, why, true); });
  if (!result.loggedOn()) return result.code;  // logged by the check, as every application's refusals
  ZVDatabaseConfig config(nullptr, user.c_str(), password.c_str(), nullptr);
  return processPersistenceCommand(&config, command.get(), id, log);
}

void persistRestartTopics();

void restartPersistenceTopics() { persistRestartTopics(); }
