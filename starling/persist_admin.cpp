// Administration of persisted topics: create, alter, rename, delete, pause
// and resume; the tables "mqtt_topic_persistence" (one row per persisted
// topic with its stored configuration) and "mqtt_topic_persistence_history"
// (every outcome); the restart of stored topics at start.
//
// Order of a create: the topic is built and started, its row stored, and
// only then registered, so no failure leaves a registered topic without a row
// or deletes a topic publishers can still find. Removal (delete, pause,
// rename, rebuild) unregisters first and then stops the topic, whose threads
// write what was queued.
#include <strings.h>

#include <cstring>
#include <thread>

#include "persist.h"

// The registry that publishers look topics up in. persistUnregister returns null when the name is
// not registered; removeTopic and execDelete rely on that.
void persistRegister(const std::string& topic, std::shared_ptr<MQTTPersist> persist);
std::shared_ptr<MQTTPersist> persistUnregister(const std::string& topic);
std::vector<std::shared_ptr<MQTTPersist>> persistRegistered();
std::vector<std::shared_ptr<MQTTPersist>> persistUnregisterAll();
void persistValidatePath(const MQTTExtractor& ex, const std::string& path);

namespace {

// Held for the whole of an operation, including its database writes and the stopping and starting
// of topics. StopAll also takes it, so a shutdown waits for the operation in progress.
std::mutex gAdminMutex;  // serialises every persistence operation

// Names shared by the record lookups, CheckPersistenceMetadata and the error texts.
const char* kPersistenceTable = "mqtt_topic_persistence";
const char* kHistoryTable = "mqtt_topic_persistence_history";

// Fills only the name, type, length, binary flag and the auto-timestamp flag, which becomes the
// byte 1 or 0. Every other member is zero.
ZVFieldDescriptor column(const char* name, int type, int length, int binaryFlag = 0, bool autoTimestamp = false) {
  return ZVFieldDescriptor{name, type, length, binaryFlag, 0, uint8_t(autoTimestamp ? 1 : 0), {0, 0}};
}
// Seven columns. CheckPersistenceMetadata passes the count 7 with this array, so adding or
// removing a column means changing that count too.
const ZVFieldDescriptor kPersistenceFields[] = {column("topic_id", 51, 4),    column("persistence_info", 259, 0),
                                                column("status", 144, 1),     column("created_by", 146, 65500, 4),
                                                column("created_ts", 257, 8), column("updated_by", 146, 65500, 4),
                                                column("updated_ts", 257, 8)};
// One unique lookup key, topic_id. findPersistenceRecord selects this index by the name given
// here, so the two names must stay equal.
const ZVSegmentDescriptor kPersistenceSegments[] = {{"topic_id", 12, 0}};
const ZVIndexDescriptor kPersistenceIndexes[] = {
    {"mqtt_topic_persistence_index", 0, 1, 0, 0, kPersistenceSegments, 1, 0}};
// Six columns, matching the 6 given to CheckTable. executed_ts carries the auto-timestamp flag,
// and AddHistory never sets it.
const ZVFieldDescriptor kHistoryFields[] = {column("topic_id", 51, 4),
                                            column("persistence_command", 259, 0),
                                            column("executed_by", 146, 65500, 4),
                                            column("executed_ts", 257, 8, 0, true),
                                            column("error_code", 51, 4),
                                            column("error_message", 146, 65500, 4)};

// What a password is replaced with wherever a command is kept or shown.
constexpr const char* kMaskedPassword = "*****";
// The keys that maskPasswords replaces at any depth. storedConfig undoes the masking for these
// same two keys at the top level.
const char* const kPasswordKeys[] = {"databaseUserPassword", "brokerUserPassword"};

// True only when the key is present, holds a string, and that string is exactly the mask. For
// example, {"brokerUserPassword":"*****"} gives true, while a number or any other text gives
// false.
bool holdsMask(json_object* json, const char* key) {
  json_object* value = nullptr;
  return json_object_object_get_ex(json, key, &value) && json_object_is_type(value, json_type_string) &&
         strcmp(json_object_get_string(value), kMaskedPassword) == 0;
}

// A stored configuration as a topic is built from it again: the masked
// credentials go (see MQTTPersist::Persistence).
json_object* storedConfig(const std::string& text) {
  // A text that does not parse to an object is returned as parsed, possibly null; callers test
  // config for null. The database user name is dropped together with its masked password. The
  // broker user name stays, which is the case persistRestartTopics warns about.
  json_object* config = zvJsonFromString(text.c_str());
  if (!json_object_is_type(config, json_type_object)) return config;
  if (holdsMask(config, "databaseUserPassword")) {
    json_object_object_del(config, "databaseUserPassword");
    json_object_object_del(config, "databaseUserName");
  }
  if (holdsMask(config, "brokerUserPassword")) json_object_object_del(config, "brokerUserPassword");
  return config;
}

// Gives an empty string for a null object or a failed serialisation. Callers parse the result
// again to get an independent copy.
std::string jsonText(json_object* json) {
  const char* text = json != nullptr ? zvJsonToString(json) : nullptr;
  return text != nullptr ? text : "";
}

// Turns a database-layer exception into the module's own error, keeping its code and message but
// naming the given function.
[[noreturn]] void rethrowClient(const char* function, const ZVException& e) {
  starlingThrow(function, e.GetErrorCode(), "%s", e.GetErrorMsg());
}

// GetTopicID answers with a negative id when the topic has no row in mqtt_topic. That case is an
// error here, while GetPersistence tests it first and answers null instead.
int32_t topicIdOf(ZVDatabasePooled* db, const char* topic) {
  int32_t id = MQTTTopic::GetTopicID(db, topic);
  if (id < 0) starlingThrow("MQTTPersist::FindPersistenceRecord", 10003, "Topic [%s] has no row in mqtt_topic", topic);
  return id;
}

// The row of the topic in mqtt_topic_persistence; false with the record
// cleared and keyed for an insert when there is none.
bool findPersistenceRecord(ZVDatabasePooled* db, const char* topic, ZVRecord** out) {
  // Order: record handle, topic id, then a cleared record keyed by id on the named index. Find
  // gives nonzero on a hit, and the record is then positioned on that row.
  ZVRecord* record = db->GetRecord(kPersistenceTable, true);
  if (record == nullptr)
    starlingThrow("MQTTPersist::FindPersistenceRecord", 10003,
                  "Not able to retrieve record handle for the mqtt_topic_persistence table");
  int32_t id = topicIdOf(db, topic);
  record->Clear();
  record->SetDefaultIndex("mqtt_topic_persistence_index");
  record->SetFieldAsSigned("topic_id", id);
  *out = record;
  if (record->Find(RL_FIND_EQ) != 0) return true;
  // On a miss the record is cleared again and carries only topic_id, so storePersistence's Write
  // stores a new row with nothing left from the failed search.
  record->Clear();
  record->SetFieldAsSigned("topic_id", id);
  return false;
}

// A pause keeps the stored configuration (config null).
void storePersistence(const char* topic, const char* executedBy, json_object* config, char status) {
  // Any status other than 'P' is written as "A". A pause on a topic without a row throws before
  // anything is written. A new row gets created_by and created_ts, with created_ts equal to
  // updated_ts because both use the same now. The configuration is stored through RedactedCommand,
  // so passwords are kept masked.
  try {
    StarlingDb db;
    ZVDateTime now;
    zvGetCurrentDateTime(&now);
    ZVRecord* record = nullptr;
    bool found = findPersistenceRecord(db.get(), topic, &record);
    if (!found && status == 'P') starlingThrow("MQTTPersist::PausePersistence", 10003, "Persistence not found");
    if (!found) {
      record->SetFieldAsString("created_by", executedBy);
      record->SetFieldAsDateTime("created_ts", now);
    }
    if (config != nullptr)
      record->SetFieldAsString("persistence_info", MQTTPersist::RedactedCommand(config).c_str());
    record->SetFieldAsString("status", status == 'P' ? "P" : "A");
    record->SetFieldAsString("updated_by", executedBy);
    record->SetFieldAsDateTime("updated_ts", now);
    record->Write();
  } catch (const ZVException& e) {
    rethrowClient("MQTTPersist::StorePersistence", e);
  }
}

// A topic without a row is not an error: nothing is deleted and nothing is thrown.
void deletePersistence(const char* topic) {
  try {
    StarlingDb db;
    ZVRecord* record = nullptr;
    if (findPersistenceRecord(db.get(), topic, &record)) record->Delete();
  } catch (const ZVException& e) {
    rethrowClient("MQTTPersist::DeletePersistence", e);
  }
}

// With no callback, the text is dropped.
void logTo(LogCallback log, int code, const char* text) {
  if (log != nullptr) log(text, code);
}

// Records an outcome; a failure of that write is logged.
void recordOutcome(const char* topic, const std::string& command, const char* executedBy, int code, const char* message,
                   LogCallback log) {
  // A failure of the history write that arrives as YXException is logged instead of thrown, so it
  // does not change the outcome that ExecSysPersistenceOp reports.
  try {
    MQTTPersist::AddHistory(topic, command.c_str(), executedBy, code, message);
  } catch (const YXException& e) {
    logTo(log, e.GetErrorCode(), e.GetErrorMsg());
  }
}

// The idle timeout, the acquire timeout and the maximum pool size, handed on to New and Alter.
// Alter falls back to the topic's own values for any that are zero or less.
struct PoolValues {
  int32_t idle, acquire, maxSize;
};

// Builds, starts, stores (when store) and registers a topic from its
// configuration.
void createTopic(ZVDatabaseConfig* config, const char* topic, const char* executedBy, json_object* json,
                 LogCallback log, PoolValues pool, bool store = true) {
  // Steps: build, check the table against the registered topics, check the thread bound, start,
  // store, register, subscribe. A throw before persistRegister leaves the registry untouched. A
  // paused topic is not registered, so the loop does not check its table.
  std::shared_ptr<MQTTPersist> persist =
      MQTTPersist::New(config, topic, json, log, pool.idle, pool.acquire, pool.maxSize);
  for (const auto& other : persistRegistered()) {
    // Engine, database and table name are all compared ignoring case. For example, a new topic
    // writing x/DB/readings is refused if a registered one writes X/db/Readings.
    if (strcasecmp(other->GetEngine().c_str(), persist->GetEngine().c_str()) == 0 &&
        strcasecmp(other->GetDatabase().c_str(), persist->GetDatabase().c_str()) == 0 &&
        strcasecmp(other->GetTableName().c_str(), persist->GetTableName().c_str()) == 0)
      starlingThrow(
          "MQTTPersist::AddPersistTopic", 10028,
          "Not able to create the persistence topic [%s] - table [%s] is already in use for persistence topic [%s]",
          topic, persist->GetTableName().c_str(), other->GetTopic());
  }
  // The thread count asked of the bound covers the whole new topic. An alteration asks only for
  // the difference, so going from 4 threads to 6 asks for 2.
  if (!MQTTPersist::ThreadsAvailable(persist->GetThreadCount()))
    starlingThrow("MQTTPersist::AddPersistTopic", 10015,
                  "Not able to create the persistence topic [%s] - its %d persistence threads would pass the bound of "
                  "all persisted topics",
                  topic, persist->GetThreadCount());
  // Started before the row is stored, so a topic that cannot start leaves no row behind.
  persist->CreateStart();
  if (store) {
    // The stored configuration says "create", also for a resumed or altered one.
    zvJsonPtr stored(zvJsonFromString(jsonText(json).c_str()));
    // The copy goes through text, so the additions below never touch the caller's json. That json
    // may be the client's request or a Persistence's config. persistRestartTopics later replays
    // this stored text as a create.
    if (stored == nullptr) starlingThrow("MQTTPersist::AddPersistTopic", 10006, "Not able to copy the configuration");
    zvJsonAddString(stored.get(), "operation", "CreatePersistenceTopic");
    // execRename requires this key in a stored configuration, and it replaces the value when
    // moving a topic.
    zvJsonAddString(stored.get(), "persistenceTopic", topic);
    storePersistence(topic, executedBy, stored.get(), 'A');
  }
  persistRegister(topic, persist);
  // Registered first: a session that closes meanwhile finds the topic and
  // leaves it.
  persist->SubscribeSessions();
}

// Builds a topic again from its stored configuration after a failed change;
// a failure here is logged (the caller reports the first one). Its row still
// holds that configuration and is left as it is: written again, it would fail
// where the change failed (a database refusing writes) and leave the topic
// stopped, its publications acknowledged and not stored, while its row says
// it runs.
void recreate(ZVDatabaseConfig* config, const char* topic, const char* executedBy, json_object* stored, LogCallback log,
              PoolValues pool) {
  try {
    // store is false, so the row is neither rewritten nor created.
    createTopic(config, topic, executedBy, stored, log, pool, false);
  } catch (const YXException& again) {
    logTo(log, again.GetErrorCode(), again.GetErrorMsg());
  }
}

// Unregisters and stops a topic (its queue is written first).
void removeTopic(const char* topic) {
  // A name that is not registered is a no-op.
  std::shared_ptr<MQTTPersist> persist = persistUnregister(topic);
  // Stopped now, whoever still holds a reference: a publisher that found it
  // just before finds it refusing messages.
  if (persist != nullptr) persist->Stop();
}

void execCreate(ZVDatabaseConfig* config, const char* topic, const char* executedBy, json_object* json, LogCallback log,
                PoolValues pool) {
  // The dispatcher has already refused a topic that is registered.
  createTopic(config, topic, executedBy, json, log, pool);
}

void execAlter(ZVDatabaseConfig* config, const char* topic, const char* executedBy, json_object* json, LogCallback log,
               PoolValues pool, const std::shared_ptr<MQTTPersist>& persist) {
  // Only the presence of operation is required; its value is not read here.
  const char* operation = nullptr;
  if (!zvJsonGetStringByName(json, "operation", &operation))
    starlingThrow("MQTTPersist::ExecSysAlterExec", 10010, "Missing operation in the operation request");
  // Refused before anything stops: the topic goes on as it is.
  persist->CheckAlteration(config, json);
  try {
    // Alter stops the queue before it changes anything. A throw from Alter or from the store below
    // can therefore leave the topic half changed, which is why the catch removes it and builds it
    // again.
    persist->Alter(config, topic, json, log, pool.idle, pool.acquire, pool.maxSize);
    // The request is stored as a create command, like in createTopic, so that a restart replays
    // it.
    zvJsonPtr stored(zvJsonFromString(jsonText(json).c_str()));
    zvJsonAddString(stored.get(), "operation", "CreatePersistenceTopic");
    storePersistence(topic, executedBy, stored.get(), 'A');
  } catch (const YXException& e) {
    // The topic is rebuilt as it was from its stored configuration.
    std::unique_ptr<MQTTPersist::Persistence> previous = MQTTPersist::GetPersistence(topic);
    // Without a stored configuration, error 10029 is thrown in place of the original error, and
    // the topic stays as Alter left it.
    if (previous == nullptr || previous->config == nullptr)
      starlingThrow("MQTTPersist::ExecSysAlterExec", 10029, "Not able to find persistence for topic [%s]", topic);
    // The stored row is still the one from before the alteration, because storePersistence is the
    // last step of the try block.
    removeTopic(topic);
    recreate(config, topic, executedBy, previous->config, log, pool);
    // The caller reports Alter's error, not any failure of the rebuild.
    throw;
  }
}

void execRename(ZVDatabaseConfig* config, const char* topic, const char* executedBy, json_object* json, LogCallback log,
                PoolValues pool) {
  // Every check comes before anything is stopped: the old row and config must exist, and the new
  // name must be non-empty, different, not registered and without a row. Then the old topic goes,
  // the new one is created, stored and registered, and only after that is the old row deleted.
  const char* fn = "MQTTPersist::ExecSysRenameExec";
  std::unique_ptr<MQTTPersist::Persistence> previous = MQTTPersist::GetPersistence(topic);
  if (previous == nullptr || previous->config == nullptr)
    starlingThrow(fn, 10029, "Not able to find persistence for topic [%s]", topic);
  const char* newName = nullptr;
  if (!zvJsonGetStringByName(json, "newPersistenceTopicName", &newName) || newName[0] == '\0')
    starlingThrow(fn, 10016, "Missing required property %s in the request", "newPersistenceTopicName");
  // GetPersistence answers null for a name that has no mqtt_topic id, so a name unknown there
  // passes this check.
  if (strcmp(newName, topic) == 0 || MQTTPersist::GetMQTTPersist(newName) != nullptr ||
      MQTTPersist::GetPersistence(newName) != nullptr)
    starlingThrow(fn, 10002, "Not able to rename topic [%s] - topic [%s] is already persisted", topic, newName);
  const char* stored = nullptr;
  // The value itself is not used; only its presence is required before the copy is changed.
  if (!zvJsonGetStringByName(previous->config, "persistenceTopic", &stored))
    starlingThrow(fn, 10016, "Previous persistence topic is missing %s property", "persistenceTopic");
  zvJsonPtr moved(zvJsonFromString(jsonText(previous->config).c_str()));
  if (moved == nullptr || zvJsonAddString(moved.get(), "persistenceTopic", newName) != 0)
    starlingThrow(fn, 10006, "Not able to update previous topic to %s", newName);
  // Runs before anything is stopped.
  starlingRegisterCommandTopic(newName, executedBy);
  removeTopic(topic);
  try {
    // The new topic gets its own row, stored from the moved configuration.
    createTopic(config, newName, executedBy, moved.get(), log, pool);
  } catch (const YXException&) {
    // The old topic comes back as it was; its row was never touched.
    recreate(config, topic, executedBy, previous->config, log, pool);
    throw;
  }
  // Reached only after the new topic is running, so a failed create never costs the old topic its
  // row.
  deletePersistence(topic);
}

void execDelete(ZVDatabaseConfig* config, const char* topic, const char* executedBy, json_object* json, LogCallback log,
                PoolValues pool) {
  // force stays false unless the request carries forceClosingPersistenceTable as a boolean.
  bool force = false;
  if (json != nullptr) zvJsonGetBooleanByName(json, "forceClosingPersistenceTable", &force);
  // Unregisters directly instead of through removeTopic, so that a topic that is not active is
  // reported as an error.
  std::shared_ptr<MQTTPersist> removed = persistUnregister(topic);
  if (removed == nullptr)
    starlingThrow("MQTTPersist::ExecSysDeleteExec", 10011, "Not able to delete topic [%s], it is not active", topic);
  // Stopped first: what was queued is written before the table closes.
  removed->Stop();
  try {
    // Delete removes the row before it closes the table. If the row is already gone when the
    // failure comes, GetPersistence answers null, nothing is rebuilt, and the topic stays removed.
    removed->Delete(force);
  } catch (const YXException&) {
    std::unique_ptr<MQTTPersist::Persistence> stored = MQTTPersist::GetPersistence(topic);
    if (stored != nullptr && stored->config != nullptr) recreate(config, topic, executedBy, stored->config, log, pool);
    throw;
  }
}

void execPause(const char* topic, const char* executedBy) {
  // The row is changed first. A missing row or a failed write throws before the topic stops, so
  // the topic keeps running.
  storePersistence(topic, executedBy, nullptr, 'P');
  // The paused topic leaves the registry, so a later create of another topic does not check its
  // table.
  removeTopic(topic);
}

void execResume(ZVDatabaseConfig* config, const char* topic, const char* executedBy, LogCallback log, PoolValues pool) {
  std::unique_ptr<MQTTPersist::Persistence> stored = MQTTPersist::GetPersistence(topic);
  if (stored == nullptr)
    starlingThrow("MQTTPersist::ExecSysResumeExec", 10003,
                  "Not able to resume topic [%s] because its persistence was not found.", topic);
  // A paused topic is never registered. A resume of a registered one reaches this check because
  // the dispatcher lets RESUME through in both cases.
  if (stored->status != 'P' || stored->config == nullptr || MQTTPersist::GetMQTTPersist(topic) != nullptr)
    starlingThrow("MQTTPersist::ExecSysResumeExec", 10029, "Not able to resume topic [%s] because it was not paused.",
                  topic);
  // Stored again with status 'A', so a restart replays it.
  createTopic(config, topic, executedBy, stored->config, log, pool);
}

}  // namespace

// Checks that run before dispatch (missing body, missing topic, and a topic that is not created or
// already created) fail with no history row. Every dispatched operation gets a history row,
// whether it succeeds or fails with a YXException. All failures leave through the single throw at
// the end, while the admin lock is still held.
void MQTTPersist::ExecSysPersistenceOp(ZVDatabaseConfig* config, const char* topic, const char* executedBy, int op,
                                       json_object* request, LogCallback log, int32_t idleTimeout,
                                       int32_t acquireTimeout, int32_t poolMaxSize) {
  std::lock_guard<std::mutex> admin(gAdminMutex);
  int32_t code = 0;
  char message[1400] = {};
  const char* opName = mqttSysOpName(op);
  PoolValues pool{idleTimeout, acquireTimeout, poolMaxSize};
  if (request == nullptr) {
    code = 10004,
    snprintf(message, sizeof message, "starling - Missing operation body in Json for the persistence operation.");
  } else if (topic == nullptr || topic[0] == '\0') {
    code = 10011, snprintf(message, sizeof message, "starling - Missing TOPIC in the persistence operation.");
  } else {
    std::shared_ptr<MQTTPersist> persist = GetMQTTPersist(topic);
    // Only CREATE and RESUME may name a topic that is not registered. For example, ALTER on such a
    // topic fails with 10003 and PAUSE on it also fails with 10003.
    if (persist == nullptr && op != MQTTSYSOP_CREATE && op != MQTTSYSOP_RESUME) {
      code = 10003;
      snprintf(message, sizeof message,
               "starling - Trying to execute %s operation for topic [%s], but it was not created.", opName, topic);
    } else if (persist != nullptr && op == MQTTSYSOP_CREATE) {
      code = 10002;
      snprintf(message, sizeof message,
               "starling - Trying to create persistence topic for [%s], but it was already created.", topic);
    } else {
      // Computed once before dispatch, so the success row and the failure row carry the same text,
      // with passwords masked.
      std::string history = RedactedCommand(request);
      try {
        switch (op) {
          case MQTTSYSOP_CREATE:
            execCreate(config, topic, executedBy, request, log, pool);
            break;
          case MQTTSYSOP_ALTER:
            execAlter(config, topic, executedBy, request, log, pool, persist);
            break;
          case MQTTSYSOP_RENAME:
            execRename(config, topic, executedBy, request, log, pool);
            break;
          case MQTTSYSOP_DELETE:
            execDelete(config, topic, executedBy, request, log, pool);
            break;
          case MQTTSYSOP_PAUSE:
            execPause(topic, executedBy);
            break;
          case MQTTSYSOP_RESUME:
            execResume(config, topic, executedBy, log, pool);
            break;
          default:
            starlingThrow("MQTTPersist::ExecSysPersistenceOp", 10001,
                          "starling - Trying to execute %s operation for topic [%s], but it is not supported.", opName,
                          topic);
        }
        recordOutcome(topic, history, executedBy, 0, "Success", log);
        // What changes the persisted topics is in the log as well as in the
        // history table.
        starlingLog(0, "starling - %s for topic [%s] by [%s] - Success", opName, topic,
                    executedBy != nullptr ? executedBy : "");
      } catch (const YXException& e) {
        code = e.GetErrorCode();
        // snprintf cuts the text to fit the 1400-byte buffer, while the history row keeps the
        // exception's full message.
        snprintf(message, sizeof message, "starling - Failed to execute %s operation on the topic [%s] - %s", opName,
                 topic, e.GetErrorMsg());
        recordOutcome(topic, history, executedBy, code, e.GetErrorMsg(), log);
      }
    }
  }
  // The code is zero only on success, so every refusal and every failure ends here.
  if (code != 0) starlingThrow("MQTTPersist::ExecSysPersistenceOp", code, "%s", message);
}

void MQTTPersist::StopAll() {
  // After any operation in progress; each topic writes its queue before it goes.
  std::lock_guard<std::mutex> admin(gAdminMutex);
  // Each topic is unregistered before any of them stops, so no publisher can find a topic that is
  // being stopped.
  for (auto& persist : persistUnregisterAll()) persist->Stop();
}

void MQTTPersist::ExecSysDeleteOp(ZVDatabaseConfig* config, const char* topic, const char* executedBy,
                                  json_object* request, LogCallback log) {
  // Passes -1 for the three pool values, as it has none to give.
  ExecSysPersistenceOp(config, topic, executedBy, MQTTSYSOP_DELETE, request, log, -1, -1, -1);
}

// The table is closed only after the row is deleted; a throw from deletePersistence leaves the
// table open.
void MQTTPersist::Delete(bool forceClosing) {
  deletePersistence(GetTopic());
  if (forceClosing) _closeTable();
}

// Fills s with the settings read from config, so Alter can apply them without reading config
// again. Each setting that cannot change is compared with the topic's current value, and the first
// difference throws 10018.
void MQTTPersist::_checkAlteration(ZVDatabaseConfig* brokerConfig, json_object* config, Settings& s) {
  const char* fn = "MQTTPersist::Alter";
  _readSettings(brokerConfig, config, s);
  // The bound is asked for only the difference, which is negative when the thread count goes down.
  if (!ThreadsAvailable(s.threads - threadCount_))
    starlingThrow(fn, 10015, "Not able to alter persistence topic %s - %d persistence threads would pass the bound of all "
                  "persisted topics", GetTopic(), s.threads);
  // storeForward starts false, so a request without a readable storeAndForward is compared as
  // false.
  bool storeForward = false;
  zvJsonGetBooleanByName(config, "storeAndForward", &storeForward);
  if (storeForward != IsStoreForward())
    starlingThrow(fn, 10018,
                  "Not able to alter persistence topic %s - Updating the property [%s] is not supported. Originally it "
                  "was %d and now it is %d",
                  GetTopic(), "storeAndForward", IsStoreForward() ? 1 : 0, storeForward ? 1 : 0);
  // Read without settingsMutex_: only an alteration changes these, one at a
  // time, and this is its thread.
  if (strcasecmp(s.tableName.c_str(), tableName_.c_str()) != 0)
    starlingThrow(fn, 10018,
                  "Not able to alter persistence topic %s - Updating the persistence table name is not supported. "
                  "Table name %s was expected to be %s",
                  GetTopic(), s.tableName.c_str(), tableName_.c_str());
  if (s.replication != replication_)
    starlingThrow(fn, 10018,
                  "Not able to alter persistence topic %s - Updating the persistence replication readiness is not "
                  "supported. Originally it was %d and now it is %d",
                  GetTopic(), replication_ ? 1 : 0, s.replication ? 1 : 0);
  if (s.purgeUnit != purgeUnit_)
    starlingThrow(fn, 10018,
                  "Not able to alter persistence topic %s - Updating the persistence retention unit is not supported. "
                  "Originally it was %s and now it is %s",
                  GetTopic(), GetPurgeUnitName(purgeUnit_), GetPurgeUnitName(s.purgeUnit));
  if (s.purgePeriod != purgePeriod_)
    starlingThrow(fn, 10018,
                  "Not able to alter persistence topic %s - Updating the persistence retention period is not "
                  "supported. Originally it was %d and now it is %d",
                  GetTopic(), purgePeriod_, s.purgePeriod);
  if (strcasecmp(s.connection.c_str(), connection_.c_str()) != 0)
    starlingThrow(fn, 10018,
                  "Not able to alter persistence topic %s - Updating the persistence connection string is not "
                  "supported. Originally it was %s and now it is %s",
                  GetTopic(), connection_.c_str(), s.connection.c_str());
  if (strcasecmp(s.database.c_str(), database_.c_str()) != 0)
    starlingThrow(fn, 10018,
                  "Not able to alter persistence topic %s - Updating the persistence database name is not supported. "
                  "Originally it was %s and now it is %s",
                  GetTopic(), database_.c_str(), s.database.c_str());
}

void MQTTPersist::CheckAlteration(ZVDatabaseConfig* brokerConfig, json_object* config) {
  // The settings are read only for the checks and then discarded.
  Settings s;
  _checkAlteration(brokerConfig, config, s);
}

void MQTTPersist::Alter(ZVDatabaseConfig* brokerConfig, const char* topic, json_object* config, LogCallback log,
                        int32_t idleTimeout, int32_t acquireTimeout, int32_t poolMaxSize) {
  (void)log, (void)acquireTimeout, (void)topic;
  const char* fn = "MQTTPersist::Alter";
  // The checks run again here, so a direct call to Alter is checked as well.
  Settings s;
  _checkAlteration(brokerConfig, config, s);  // every value checked before anything stops
  // Everything after this point runs with the queue stopped. A throw leaves it stopped, and
  // execAlter then rebuilds the whole topic.
  _stopPersistQueue();
  // Taken once the queue is written: a topic listing waits only for the change.
  std::lock_guard<std::mutex> settings(settingsMutex_);
  threadCount_ = s.threads;
  defaultBinFormat_ = s.binFormat, defaultNumberFormat_ = s.numberFormat;
  defaultDateFormat_ = s.dateFormat, defaultTimeFormat_ = s.timeFormat;
  bool alterTable = false;
  json_object* map = nullptr;
  // An empty array gives n equal to 0 and takes the branch for no map, which keeps only the source
  // payload.
  int n = zvJsonGetArrayByName(config, "mapOfPropertiesToFields", &map) ? zvJsonArrayLength(map) : 0;
  if (n > 0) {
    _loadExtractor();
    std::set<std::string> paths;
    for (int i = 0; i < n; i++) {
      json_object* element = zvJsonArrayGetIdx(map, i);
      const char* path = nullptr;
      // An element without propertyPath throws with fields_ already partly changed.
      if (!zvJsonGetStringByName(element, "propertyPath", &path))
        starlingThrow(fn, 10004, "Missing propertyPath in mapOfPropertiesToFields element");
      persistCheckOwnPath(path, s.autoTimeStamp);
      paths.insert(path);
      auto it = fields_.find(path);
      if (it != fields_.end()) {
        // CheckChanges is evaluated first, so it still runs once alterTable is already true.
        alterTable = it->second->CheckChanges(element) || alterTable;
        continue;
      }
      persistValidatePath(extractor_, path);
      // Child tables stay as they are: an element naming one, new or
      // existing, is refused rather than passed over.
      const char* child = nullptr;
      // A path already held as a child table counts as well, even though the element names none.
      if (children_.count(path) != 0 ||
          (zvJsonGetStringByName(element, "childTableName", &child) && child[0] != '\0'))
        starlingThrow(fn, 10001, "Not able to add a child table property map. Feature not supported.");
      fields_[path] = std::make_unique<MQTTPersistField>(element, this);
      alterTable = true;
    }
    // Fields missing from the new list are dropped, but "ts" is kept. For example, the fields {ts,
    // a, b} with the list [a, c] become {ts, a, c}.
    for (auto it = fields_.begin(); it != fields_.end();)
      it = it->first != "ts" && paths.count(it->first) == 0 ? fields_.erase(it) : std::next(it);
    mapFields_ = true;
  } else {
    for (auto it = fields_.begin(); it != fields_.end();)
      it = it->first != "ts" && it->first != "source_payload" ? fields_.erase(it) : std::next(it);
    if (fields_.count("source_payload") == 0) {
      fields_["source_payload"].reset(MQTTPersistField::NewSourcePayloadField());
      alterTable = true;
    }
    mapFields_ = false;
  }
  if (s.autoTimeStamp != autoTimeStamp_) {
    autoTimeStamp_ = s.autoTimeStamp;
    // Switching the automatic timestamp on or off adds or removes the "ts" field, and either way
    // the table is changed.
    if (autoTimeStamp_)
      fields_["ts"].reset(MQTTPersistField::NewTimestampField());
    else
      fields_.erase("ts");
    alterTable = true;
  }
  if (s.timeStampIndex != timeStampIndex_) timeStampIndex_ = s.timeStampIndex, alterTable = true;
  // Passwords are compared exactly; user names ignoring case.
  if (strcasecmp(s.user.c_str(), user_.c_str()) != 0 || s.password != password_) {
    user_ = s.user, password_ = s.password;
    // The pool is bound again with the new credentials. For example, an idleTimeout of -1 keeps
    // idleTimeout_.
    _leavePool();
    _bindPool(idleTimeout > 0 ? idleTimeout : idleTimeout_, poolMaxSize > 0 ? poolMaxSize : poolMaxSize_);
  }
  bool external = false;
  // The subscription is restarted if the request names the key or the topic subscribes externally
  // now. An alteration that omits the key while an external subscription is running stops it and
  // does not start it again.
  if (zvJsonGetBooleanByName(config, "subscribeToExternalBroker", &external) || externalBroker_) {
    _stopSubscription();
    externalBroker_ = false;
    if (external) _startExternal(config);
  }
  // AddOwnFields is evaluated first, so it runs whatever alterTable already holds.
  alterTable = AddOwnFields() || alterTable;
  // As at creation: two properties never write one column.
  persistCheckDistinctColumns(fields_);
  if (alterTable) _alterTable();
  // Reached only when every step succeeded; the queue then runs again with the new fields.
  _startPersistQueue();
}

namespace {

// A command's JSON text with its numbers as they were sent: a parsed number
// keeps its text, so that one past a double's range is shown as it came,
// where zvJsonToString writes null for it.
const char* commandText(json_object* command) {
  // The string returned belongs to the json object, which is json-c's rule, and stays valid only
  // while that object lives and is not serialised again.
  return json_object_to_json_string_ext(command, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
}

// Masks the password keys of every object within `json`, at any depth: a
// client may send them where no command reads them (inside another object,
// in an array, in a command that is no object), and what is logged or kept
// of its command shows them all the same. The depth is the parse's bound.
void maskPasswords(json_object* json) {
  // Array elements are searched in turn. Objects get each password key they hold replaced by the
  // mask, and then every value is searched, so {"a":[{"brokerUserPassword":"x"}]} ends with the
  // mask. Other types are left as they are.
  if (json_object_is_type(json, json_type_array)) {
    for (size_t i = 0, n = json_object_array_length(json); i < n; i++)
      maskPasswords(json_object_array_get_idx(json, i));
    return;
  }
  if (!json_object_is_type(json, json_type_object)) return;
  for (const char* key : kPasswordKeys)
    if (json_object_object_get_ex(json, key, nullptr))
      json_object_object_add(json, key, json_object_new_string(kMaskedPassword));
  json_object_object_foreach(json, name, value) {
    (void)name;
    maskPasswords(value);
  }
}

}  // namespace

// A null command, or a text that fails to parse again, gives an empty string.
std::string MQTTPersist::RedactedCommand(json_object* command) {
  if (command == nullptr) return "";
  // Masking works on a copy, so the caller's request keeps its passwords for the operation itself.
  zvJsonPtr copy(zvJsonFromString(commandText(command)));
  if (copy == nullptr) return "";
  maskPasswords(copy.get());
  // The std::string is built before copy is freed, so the text it reads is still valid.
  return commandText(copy.get());
}

void MQTTPersist::AddHistory(const char* topic, const char* command, const char* executedBy, int32_t code,
                             const char* message) {
  // A null topic throws before any database work is done.
  if (topic == nullptr) starlingThrow("MQTTPersist::AddHistory", 10004, "Missing MQTT topic name");
  try {
    StarlingDb db;
    ZVRecord* record = db->GetRecord(kHistoryTable, true);
    if (record == nullptr)
      starlingThrow("MQTTPersist::AddHistory", 10003,
                    "Not able to retrieve record handle for the mqtt_topic_persistence_history table");
    int32_t id = MQTTTopic::GetTopicID(db.get(), topic);
    record->Clear();
    record->SetFieldAsSigned("topic_id", id);
    // An empty command leaves persistence_command unset.
    if (command != nullptr && command[0] != '\0') record->SetFieldAsString("persistence_command", command);
    record->SetFieldAsString("executed_by", executedBy != nullptr ? executedBy : "");
    record->SetFieldAsSigned("error_code", code);
    record->SetFieldAsString("error_message", message != nullptr ? message : "");
    record->Write();
  } catch (const ZVException& e) {
    rethrowClient("MQTTPersist::AddHistory", e);
  }
}

// Answers null when the topic has no mqtt_topic id or no row. The id test comes first so that
// findPersistenceRecord's topicIdOf does not throw. An empty status counts as active, and config
// is null when the stored text does not parse.
std::unique_ptr<MQTTPersist::Persistence> MQTTPersist::GetPersistence(const char* topic) {
  try {
    StarlingDb db;
    if (MQTTTopic::GetTopicID(db.get(), topic) < 0) return nullptr;
    ZVRecord* record = nullptr;
    if (!findPersistenceRecord(db.get(), topic, &record)) return nullptr;
    auto p = std::make_unique<Persistence>();
    std::string status = record->GetFieldAsString("status");
    p->status = status.empty() ? 'A' : status[0];
    p->config = storedConfig(record->GetFieldAsString("persistence_info"));
    p->topic = topic;
    return p;
  } catch (const ZVException& e) {
    rethrowClient("MQTTPersist::GetPersistence", e);
  }
}

// Rows are read in rowid order. Names are looked up only after the scan ends, and a row whose
// topic id has no name is left out of the list.
std::vector<std::unique_ptr<MQTTPersist::Persistence>> MQTTPersist::GetPersistenceList() {
  std::vector<std::unique_ptr<Persistence>> list;
  try {
    StarlingDb db;
    ZVRecord* record = db->GetRecord(kPersistenceTable, true);
    if (record == nullptr)
      starlingThrow("MQTTPersist::GetPersistenceList", 10003,
                    "Not able to retrieve record handle for the mqtt_topic_persistence table");
    record->Clear();
    record->SetDefaultIndex(RL_ROWID_INDEX);
    std::vector<std::pair<int32_t, std::unique_ptr<Persistence>>> rows;
    for (int found = record->First(); found != 0; found = record->Next()) {
      auto p = std::make_unique<Persistence>();
      std::string status = record->GetFieldAsString("status");
      p->status = status.empty() ? 'A' : status[0];
      p->config = storedConfig(record->GetFieldAsString("persistence_info"));
      rows.emplace_back(record->GetFieldAsSigned("topic_id"), std::move(p));
    }
    record->Clear();
    for (auto& [id, p] : rows) {
      char* name = MQTTTopic::GetTopicName(db.get(), id);
      // The name is copied into topic before it is freed with VOKTFree.
      if (name == nullptr) continue;
      p->topic = name;
      VOKTFree(name);
      list.push_back(std::move(p));
    }
  } catch (const ZVException& e) {
    rethrowClient("MQTTPersist::GetPersistenceList", e);
  }
  return list;
}

void MQTTPersist::CheckPersistenceMetadata(ZVDatabasePooled* db) {
  try {
    // The persistence table is checked first. Its failure throws before the history table is
    // checked, and each error names its own table.
    db->CheckTable(kPersistenceTable, kPersistenceFields, 7, kPersistenceIndexes, 1);
  } catch (const ZVException& e) {
    starlingThrow("MQTTPersist::CheckPersistenceMetadata", e.GetErrorCode(),
                  "Not able to check MQTT metadata table %s - %s", kPersistenceTable, e.GetErrorMsg());
  }
  try {
    db->CheckTable(kHistoryTable, kHistoryFields, 6, nullptr, 0);
  } catch (const ZVException& e) {
    starlingThrow("MQTTPersist::CheckPersistenceMetadata", e.GetErrorCode(),
                  "Not able to check MQTT metadata table %s - %s", kHistoryTable, e.GetErrorMsg());
  }
}

// Replays the stored configuration of every topic that is not paused.
void persistRestartTopics() {
  // A failure to read the list is logged and nothing is restarted. Paused topics, and rows whose
  // configuration does not parse, are skipped.
  StarlingBroker& b = starlingBroker();
  std::vector<std::unique_ptr<MQTTPersist::Persistence>> list;
  try {
    list = MQTTPersist::GetPersistenceList();
  } catch (const YXException& e) {
    starlingLog(e.GetErrorCode(), "%s", e.GetErrorMsg());
    return;
  }
  // One counter is shared by every topic. With 10, code 133 is retried at most ten times in the
  // whole restart, one second apart. After that, code 133 is logged like any other failure, and
  // later topics get no retries.
  int retries = 10;
  for (auto& entry : list) {
    if (entry->status == 'P' || entry->config == nullptr) continue;
    bool external = false;
    zvJsonGetBooleanByName(entry->config, "subscribeToExternalBroker", &external);
    // The check is only on the stored broker user name without its password, which storedConfig
    // removes when it is masked.
    if (external && zvJsonGetByName(entry->config, "brokerUserName", nullptr) &&
        !zvJsonGetByName(entry->config, "brokerUserPassword", nullptr))
      starlingLog(OSPREY_LOG_WARNING,
                  "starling - Topic [%s] subscribes to an external broker whose password is not stored: it logs on "
                  "without one until an AlterPersistenceTopic gives brokerUserPassword again.",
                  entry->topic.c_str());
    for (;;) {
      // The stored configuration carries operation "CreatePersistenceTopic", so each replay is run
      // as a create by "internal - server".
      int code = processPersistenceCommand(nullptr, entry->config, "internal - server", b.log);
      if (code == 133 && retries-- > 0) {
        starlingLog(0, "starling - Not able to connect to server yet, we are going to retry.");
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        continue;
      }
      if (code != 0)
        starlingLog(code, "starling - Not able to restart persistence for topic [%s].", entry->topic.c_str());
      break;
    }
  }
}
