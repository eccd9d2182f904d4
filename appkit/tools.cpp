// What the browser tools share: their settings from the host and their
// configuration file, the host's connection types, the log and the
// outcome lines of commands, and the engine's location.
#include <dlfcn.h>
#include <strings.h>
#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "VOKTBasic.h"
#include "appkit.h"
#include "osprey_webapp.h"
#include "yxcontainers.h"

namespace appkit {

ToolSettings& toolSettings() {
  static ToolSettings settings;
  return settings;
}

// ---- configuration -----------------------------------------------------------------

const KeywordRules kToolConfigRules{true, ";", false, true};

namespace {

void logUnreadable(int error) {
  toolLog("Not able to read [" + toolSettings().configPath + "] - " + strerror(error) + "; the defaults are used.",
          OSPREY_LOG_WARNING);
}

// The first of ../config/<fileName> and ./config/<fileName> that is there. A
// file that is there and cannot be read is logged (the defaults are used),
// as a missing one is not: without a file the tool runs on its defaults.
FILE* openConfiguration(const char* fileName) {
  ToolSettings& settings = toolSettings();
  for (const char* folder : {"..", "."}) {
    char path[1024];
    snprintf(path, sizeof path, "%s/%s/%s", folder, "config", fileName);
    settings.configPath = path;
    if (FILE* file = fopen(path, "r")) return file;
    if (errno != ENOENT) {
      logUnreadable(errno);
      return nullptr;
    }
  }
  return nullptr;
}

// A value of the tool's file: a whole number, blanks around it allowed. Any
// other text, or a number below the lowest (a negative time), keeps the
// setting as it was and is logged: read as 0, it would leave the tool
// without a single logon and say nothing of why. A number past the highest
// is taken as the highest.
void readNumber(const std::string& key, const std::string& value, int lowest, int highest, int* setting) {
  const ToolSettings& settings = toolSettings();
  errno = 0;
  char* end = nullptr;
  long number = strtol(value.c_str(), &end, 10);
  while (end != nullptr && isspace(static_cast<unsigned char>(*end))) ++end;
  const bool whole = end != value.c_str() && end != nullptr && *end == '\0' && errno != ERANGE;
  if (whole && number >= lowest && number <= highest) {
    *setting = int(number);
    return;
  }
  if (whole && number > highest) *setting = highest;
  toolLog("Invalid value [" + value + "] of key [" + key + "] in [" + settings.configPath + "] - a whole number from " +
              std::to_string(lowest) + " to " + std::to_string(highest) + " is expected; " +
              std::to_string(*setting) + " is used.",
          OSPREY_LOG_WARNING);
}

}  // namespace

void readConfiguration(const char* fileName, int maxPoolSize) {
  ToolSettings& settings = toolSettings();
  std::unique_ptr<FILE, int (*)(FILE*)> file(openConfiguration(fileName), fclose);
  if (!file) return;
  // Lines the file's rule skips (a key without a value, a tab between them)
  // and unknown keys are logged: each leaves a setting at its default.
  KeywordRules rules = kToolConfigRules;
  rules.lineNeedsValue = false;
  forEachKeyword(file.get(), rules, [&](const KeywordLine& line) {
    std::string key(line.key), value(line.value);
    if (value.empty())
      toolLog("Invalid line [" + key + "] in [" + settings.configPath +
                  "] - a key, a blank and a value are expected (a tab does not separate them); it is ignored.",
              OSPREY_LOG_WARNING);
    else if (strcasecmp(key.c_str(), "CONN_POOL_SIZE") == 0)
      readNumber(key, value, 0, maxPoolSize, &settings.poolSize);
    else if (strcasecmp(key.c_str(), "INACTIVE_TIMEOUT") == 0)
      readNumber(key, value, 0, std::numeric_limits<int>::max(), &settings.idleTimeout);
    else
      toolLog("Unknown key [" + key + "] in [" + settings.configPath + "] is ignored.", OSPREY_LOG_WARNING);
  });
  if (ferror(file.get()) != 0) logUnreadable(errno);  // opened, and yet no file to read (a folder)
}

int startTool(WebAppInitRecord* record, char* error, const ToolStart& tool) {
  int r = tool.bind(error);
  if (r != 0) return r;
  readInitRecord(record, tool.fileName, tool.maxPoolSize, tool.description);
  r = tool.threadInit();
  if (r != 0 && r != 125) {
    snprintf(error, 1024, "Not able to initialize thread management for %s web application", tool.name);
    return r;
  }
  return 0;
}

int64_t bodyLimitOf(const char* command, const std::vector<BodyLimit>& limits, int64_t otherwise) {
  for (const BodyLimit& limit : limits)
    if (command && strcasecmp(command, limit.command) == 0) return limit.bytes;
  return otherwise;
}

int32_t logOnBodyRefused(uint64_t announced, int64_t limit) {
  return limit > 0 && announced > uint64_t(limit) ? 413 : 0;
}

void readInitRecord(WebAppInitRecord* record, const char* fileName, int maxPoolSize, const char* description,
                    int defaultPoolSize, int defaultIdleTimeout) {
  ToolSettings& settings = toolSettings();
  settings.unicode = record->unicode != 0;
  settings.documentRoot = record->documentRoot ? record->documentRoot : ".";
  settings.agentMaster = record->agentMaster != 0;
  settings.localServer = localServerName(record);
  settings.connTypes = record->connTypes;
  settings.log = record->logCallback;
  settings.poolSize = defaultPoolSize;
  settings.idleTimeout = defaultIdleTimeout;
  readConfiguration(fileName, maxPoolSize);
  snprintf(record->description, 1025, "%s", description);
  record->configType = "CFG";
  snprintf(record->configPath, 1025, "%s", settings.configPath.c_str());
}

std::string localServerName(const WebAppInitRecord* record) {
  // Standalone the host has no server name: the engine's default local server.
  const char* name = record->serverName && record->serverName[0] ? record->serverName : "BRENLOXS";
  return std::string(name) + "@localhost";
}

json_object* listAvailableConnections(void* connTypes) {
  auto* table = static_cast<ConnTypeTable*>(connTypes);
  if (!table) return nullptr;
  json_object* list = zvJsonAllocArray();
  table->Lock();
  table->walking = 1;
  for (int32_t i = 0; i < table->count; ++i) {
    CONNTYPE* type = table->items[i]->value;
    json_object* entry = zvJsonAlloc();
    auto add = [&](const char* key, const char* value) {
      if (value && *value) zvJsonAddString(entry, key, value);
    };
    add("connectionType", type->connectionType);
    add("protocol", type->protocol);
    add("port", type->port);
    add("serverName", type->serverName);
    add("defaultDB", type->defaultDB);
    zvJsonArrayAdd(list, entry);
  }
  table->walking = 0;
  table->Unlock();
  return list;
}

void answerToolInfo(json_object* reply, bool markSuccess) {
  ToolSettings& settings = toolSettings();
  json_object* result = zvJsonAlloc();
  zvJsonAddBoolean(result, "proxy_enabled", settings.agentMaster);
  zvJsonAddBoolean(result, "unicode", settings.unicode);
  zvJsonAdd(result, "availableConnections", listAvailableConnections(settings.connTypes));
  zvJsonAdd(reply, "result", result);
  if (markSuccess) zvJsonSetSuccess(reply);
}

// ---- the log -------------------------------------------------------------------------

std::string clientAddress() {
  const char* text = VOKTClientAddress();
  return text ? text : "";
}

std::string loggableText(const std::string& text, size_t most) {
  std::string shown = text.substr(0, most);
  for (char& c : shown)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return shown;
}

std::string loggableName(const std::string& name) {
  if (name.size() <= kNameInLog) return loggableText(name, kNameInLog);
  size_t cut = kNameInLog;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;  // a character's inner byte
  return loggableText(name, cut) + "...";
}

void toolLog(const std::string& line, int32_t code) {
  std::string text = loggableText(line, 1024);
  if (auto* log = toolSettings().log)
    log(text.c_str(), code);
  else
    syslog(code == 0 ? LOG_INFO : LOG_WARNING, "%s", text.c_str());
}

void logOutcome(const char* application, const char* command, json_object* reply, bool changes) {
  constexpr size_t kCommandInLog = 64;
  std::string name = std::string(command ? command : "").substr(0, kCommandInLog);
  std::string from = clientAddress();
  std::string head = std::string(application) + ": " + name + (from.empty() ? "" : " from " + from);
  json_object* code = nullptr;
  json_object* success = nullptr;
  bool failed = json_object_is_type(reply, json_type_object) && json_object_object_get_ex(reply, "errorCode", &code) &&
                !(json_object_object_get_ex(reply, "success", &success) && json_object_get_boolean(success));
  if (failed) {
    json_object* message = nullptr;
    json_object_object_get_ex(reply, "errorMessage", &message);
    int32_t value = json_object_get_int(code);
    // The logon check has logged a refused logon already, in its own form.
    if (refusedCredentials(value) || value == kTooManyAttempts) return;
    toolLog(head + " answered " + std::to_string(value) + " - " + (message ? json_object_get_string(message) : ""),
            value != 0 ? value : -1);
  } else if (changes) {
    toolLog(head + " done");
  }
}

void replyWithFile(json_object** reply, json_object* value, int code, const char* message) {
  if (!value) {
    zvJsonSetError(code, message, *reply);
    return;
  }
  zvJsonRelease(*reply);
  *reply = value;
}

// ---- binding a library by name -----------------------------------------------------------

std::string libraryNextToSelf(const char* fileName) {
  Dl_info self{};
  if (!dladdr(reinterpret_cast<void*>(&libraryNextToSelf), &self) || !self.dli_fname) return fileName;
  std::string path = self.dli_fname;
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? fileName : path.substr(0, slash + 1) + fileName;
}

int bindLibrary(const char* fileName, const char* tool, const std::vector<Binding>& bindings, char* error) {
  errno = 0;
  void* library = dlopen(libraryNextToSelf(fileName).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    int code = errno ? errno : ENOENT;
    snprintf(error, 1024, "Not able to load client symbols for %s tool. Can't find local client library handle: %d",
             tool, code);
    return code;
  }
  for (const Binding& binding : bindings) {
    *binding.slot = dlsym(library, binding.name);
    if (!*binding.slot) {
      snprintf(error, 1024, "Not able to load client symbols for %s tool. Unable to resolve quarn function %s", tool,
               binding.name);
      return ENOENT;  // never 0: the host would take it for success
    }
  }
  return 0;  // the library stays loaded for the process's life
}

}  // namespace appkit
