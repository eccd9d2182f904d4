// osprey.json into the server record: one table of keys, one loader.
#include <arpa/inet.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <strings.h>
#include <vector>

#include "internal.h"

namespace osprey {

namespace {

enum class Kind {
  Text,      // owned copy; absent or empty: the default (null when none)
  Flag,      // "Y" when the text equals "true" ignoring case, else "N"
  Int,       // int32 with a default
  Interval,  // int32; 1 to 4 are replaced by the default
  Joined     // array of strings joined with "\r\n"
};

struct ConfigKey {
  const char* name;
  Kind kind;
  size_t offset;
  const char* textDefault;
  int32_t intDefault;
  int32_t least;  // smallest number the key means anything by
};

#define TEXT_KEY(field, def) \
  { #field, Kind::Text, offsetof(WebServerThreadData, field), def, 0, 0 }
#define FLAG_KEY(field) \
  { #field, Kind::Flag, offsetof(WebServerThreadData, field), nullptr, 0, 0 }
#define INT_KEY(field, def, least) \
  { #field, Kind::Int, offsetof(WebServerThreadData, field), nullptr, def, least }
#define INTERVAL_KEY(field, def) \
  { #field, Kind::Interval, offsetof(WebServerThreadData, field), nullptr, def, 0 }

// The Digest realm when "auth_domain" is absent.
constexpr const char* kDefaultAuthDomain = "brenlox.local";

// In the order of the record.
const ConfigKey kConfigKeys[] = {
    TEXT_KEY(access_control_list, nullptr),
    TEXT_KEY(auth_domain, kDefaultAuthDomain),
    TEXT_KEY(cgi_interpreter, nullptr),
    TEXT_KEY(cgi_pattern, "**.cgi$|**.pl$|**.php$"),
    TEXT_KEY(dav_auth_file, nullptr),
    TEXT_KEY(document_root, "./web"),
    TEXT_KEY(enable_directory_listing, "yes"),
    TEXT_KEY(extra_mime_type, nullptr),
    {"extra_headers", Kind::Joined, offsetof(WebServerThreadData, extra_headers), nullptr, 0, 0},
    TEXT_KEY(global_auth_file, nullptr),
    TEXT_KEY(hide_files_patterns, nullptr),
    TEXT_KEY(hexdump_file, nullptr),
    TEXT_KEY(index_files, "index.html,index.htm,index.shtml,index.cgi,index.php,index.lp"),
    TEXT_KEY(listening_https_port, nullptr),
    TEXT_KEY(ssi_pattern, "**.shtml$|**.shtm$"),
    TEXT_KEY(ssl_certificate, nullptr),
    TEXT_KEY(ssl_key, nullptr),
    TEXT_KEY(ssl_ca, nullptr),
    TEXT_KEY(ssl_cipher_suites, nullptr),
    TEXT_KEY(url_rewrites, nullptr),
    INT_KEY(web_thread_count, 10, 1),
    TEXT_KEY(listening_http_port, nullptr),
    FLAG_KEY(mqtt_enabled),
    TEXT_KEY(mqtt_listening_port, "1883"),
    TEXT_KEY(mqtt_websocket_port, nullptr),
    FLAG_KEY(mqtt_websocket_ssl_enabled),
    FLAG_KEY(mqtt_persistence_enabled),
    FLAG_KEY(mqtt_log_enabled),
    INT_KEY(mqtt_conn_inactive_timeout, 30, INT32_MIN),
    INT_KEY(mqtt_conn_request_timeout, 10, 1),
    INT_KEY(mqtt_max_dbconn_count, 32, 1),
    INTERVAL_KEY(mqtt_statistics_interval, 5),
    INTERVAL_KEY(mqtt_statistics_persistence_interval, 15),
    TEXT_KEY(linked_vix_server, nullptr),
    INT_KEY(verbose_level, -1, INT32_MIN),
    TEXT_KEY(jvm_lib, nullptr),
};

// Texts the record owns besides the table's.
const size_t kOtherTexts[] = {
    offsetof(WebServerThreadData, webDirectory),
    offsetof(WebServerThreadData, serverName),
    offsetof(WebServerThreadData, defaultSqlDatabase),
};

// Where a configuration's values come from, and where the values it does not
// use as written are told: the log at the start, a list when a save asks
// what the next start would say of them.
struct ConfigSource {
  const char* path;
  std::vector<std::string>* notUsed = nullptr;  // null: logged as warnings

  void warn(const std::string& text) const {
    if (notUsed != nullptr)
      notUsed->push_back(text);
    else
      logf(OSPREY_LOG_WARNING, "osprey - %s", text.c_str());
  }
};

char*& textField(WebServerThreadData* record, size_t offset) {
  return *reinterpret_cast<char**>(reinterpret_cast<char*>(record) + offset);
}

int32_t& intField(WebServerThreadData* record, size_t offset) {
  return *reinterpret_cast<int32_t*>(reinterpret_cast<char*>(record) + offset);
}

// A value as the operator wrote it, for the warning that names it.
std::string valueText(json_object* value) {
  const char* text = value == nullptr ? "null"
                     : json_object_get_type(value) == json_type_string
                         ? json_object_get_string(value)
                         : json_object_to_json_string_ext(value, JSON_C_TO_STRING_PLAIN);
  return text != nullptr ? text : "";
}

void logInvalid(const char* name, const std::string& value, const ConfigSource& source, const char* why) {
  source.warn("Invalid value [" + value + "] of key [" + name + "] in [" + source.path + "] - " + why + ".");
}

void logInvalid(const ConfigKey& key, json_object* value, const ConfigSource& source, const char* why) {
  logInvalid(key.name, valueText(value), source, (std::string(why) + "; the default is used").c_str());
}

// A value's text: strings as they are, numbers and booleans as JSON writes
// them (so a port may be given as 8080 or "8080"). Null when not a scalar.
const char* scalarValueText(json_object* value) {
  switch (json_object_get_type(value)) {
    case json_type_string:
    case json_type_int:
    case json_type_double:
    case json_type_boolean:
      return json_object_get_string(value);
    default:
      return nullptr;
  }
}

// The member's text; null when absent, JSON null, or not a scalar (logged).
const char* scalarText(json_object* config, const ConfigKey& key, const ConfigSource& source,
                       json_object** member = nullptr) {
  json_object* value = nullptr;
  if (!zvJsonGetByName(config, key.name, &value) || value == nullptr) return nullptr;
  if (member != nullptr) *member = value;
  const char* text = scalarValueText(value);
  if (text == nullptr) logInvalid(key, value, source, "a text or a number is expected");
  return text;
}

void readText(WebServerThreadData* record, json_object* config, const ConfigKey& key, const ConfigSource& source) {
  const char* text = scalarText(config, key, source);
  if (text == nullptr || text[0] == '\0') text = key.textDefault;
  textField(record, key.offset) = dupStr(text);
}

// "true" or "false" in any case (a JSON boolean writes the same); anything
// else ("yes", "1") counts as false and is logged, so that an operator who
// meant it on learns why it stays off.
void readFlag(WebServerThreadData* record, json_object* config, const ConfigKey& key, const ConfigSource& source) {
  json_object* member = nullptr;
  const char* text = scalarText(config, key, source, &member);
  bool on = text != nullptr && strcasecmp(text, "true") == 0;
  if (text != nullptr && !on && strcasecmp(text, "false") != 0)
    logInvalid(key, member, source, "true or false is expected");
  textField(record, key.offset) = dupStr(on ? "Y" : "N");
}

// Texts with a fixed vocabulary: another value behaves as one of them without
// saying so.
void checkChoice(WebServerThreadData* record, const ConfigKey& key, const ConfigSource& source) {
  if (std::strcmp(key.name, "enable_directory_listing") != 0) return;
  const char* value = textField(record, key.offset);
  if (value != nullptr && std::strcmp(value, "yes") != 0 && std::strcmp(value, "no") != 0)
    logInvalid(key.name, value, source, "yes or no is expected; no is used");
}

// A malformed access list refuses every static file: right for a guard the
// operator meant, but the operator must learn why.
void checkAccessList(WebServerThreadData* record, const ConfigKey& key, const ConfigSource& source) {
  if (std::strcmp(key.name, "access_control_list") != 0) return;
  const char* list = textField(record, key.offset);
  if (list != nullptr && list[0] != '\0' && nev_check_access_list(list, 0x7f000001) < 0)
    logInvalid(key.name, list, source,
               "comma-separated +a.b.c.d/n or -a.b.c.d/n entries are expected (n up to 32); every static file is "
               "refused");
}

// A scalar member's text as the start reads it; "" when absent or not a scalar.
std::string configValueText(json_object* config, const char* name) {
  json_object* value = nullptr;
  if (!zvJsonGetByName(config, name, &value) || value == nullptr) return "";
  const char* text = scalarValueText(value);
  return text != nullptr ? text : "";
}

std::string sliceText(nev_slice slice) { return slice.p != nullptr ? std::string(slice.p, slice.len) : ""; }

// Digits alone, of a number from 1 to 65535.
bool isPortNumber(const std::string& port) {
  const bool digits = !port.empty() && port.size() <= 5 && std::strspn(port.c_str(), "0123456789") == port.size();
  return digits && std::atoi(port.c_str()) >= 1 && std::atoi(port.c_str()) <= 65535;
}

// Why the reverse proxy cannot dial the upstream of a target "http(s)://
// host[:port]/path", or "": the proxy dials IP addresses only, and a port
// that is no number fails every request with 502. *named: the host is a
// name, which no request can ever reach.
std::string upstreamProblem(nev_slice target, bool* named) {
  *named = false;
  const std::string url = sliceText(target);
  const size_t start = url.find("://") + 3;
  std::string authority = url.substr(start, url.find_first_of("/?#", start) - start);
  authority = authority.substr(authority.find('@') + 1);  // user information goes into a header
  const size_t colon = authority.rfind(':');
  const std::string host = authority.substr(0, colon);
  const std::string port = colon == std::string::npos ? "80" : authority.substr(colon + 1);
  sockaddr_in address{};
  int protocol = 0;
  char name[256];
  if (nev_parse_address((host + ":80").c_str(), &address, &protocol, name, sizeof name) <= 0) {
    bool letters = false;
    for (char c : host) letters = letters || std::isalpha(static_cast<unsigned char>(c));
    *named = letters;
    return letters ? "the proxy dials IP addresses only, as in http://127.0.0.1:8080/: a host name is never looked up"
                   : "its host is no IPv4 address";
  }
  if (!isPortNumber(port)) return "its port is no number from 1 to 65535";
  return "";
}

// The files of the HTTPS listener, checked as its start sets them up.
std::string tlsFilesRefusal(json_object* config) {
  const std::string port = configValueText(config, "listening_https_port");
  if (port.empty()) return "";
  const std::string cert = configValueText(config, "ssl_certificate");
  if (cert.empty()) return "listening_https_port [" + port + "] needs ssl_certificate";
  const std::string key = configValueText(config, "ssl_key"), ca = configValueText(config, "ssl_ca"),
                    ciphers = configValueText(config, "ssl_cipher_suites");
  const nev_tls_params params{cert.c_str(), key.empty() ? nullptr : key.c_str(), ca.empty() ? nullptr : ca.c_str(),
                              nullptr, ciphers.empty() ? nullptr : ciphers.c_str(), nullptr, nullptr};
  // The very setup a listener gets, on a connection made for the check.
  nev_connection scratch{};
  scratch.flags = NEV_CONN_LISTENING;
  const char* stage = "TLS setup failed";
  const bool usable = nev_tls_setup(&scratch, &params, &stage) == NEV_TLS_OK;
  nev_tls_free(&scratch);
  if (usable) return "";
  const std::string reason = nev_tls_failure_reason();
  return "the HTTPS server would not start - " + std::string(stage) + (reason.empty() ? "" : " - " + reason);
}

// The engine's highest trace level: a higher verbose_level means nothing more.
constexpr int32_t kMostVerboseLevel = 4;

// The largest number an integer key means anything by.
int32_t mostOf(const ConfigKey& key) {
  return std::strcmp(key.name, "verbose_level") == 0 ? kMostVerboseLevel : INT32_MAX;
}

// A listener the start binds, in the order it binds them: the HTTPS and HTTP
// listeners, then the broker's (when it runs) on TCP and on WebSocket.
struct Listener {
  const char* key;
  std::string address;
  const char* starter;  // what cannot start when its port is taken
};

std::vector<Listener> boundListeners(json_object* config) {
  std::vector<Listener> listeners{
      {"listening_https_port", configValueText(config, "listening_https_port"), "the server"},
      {"listening_http_port", configValueText(config, "listening_http_port"), "the server"}};
  if (strcasecmp(configValueText(config, "mqtt_enabled").c_str(), "true") == 0) {
    const std::string mqtt = configValueText(config, "mqtt_listening_port");
    listeners.push_back({"mqtt_listening_port", mqtt.empty() ? "1883" : mqtt, "the broker"});
    listeners.push_back({"mqtt_websocket_port", configValueText(config, "mqtt_websocket_port"), "the broker"});
  }
  return listeners;
}

// Two addresses one listener would take from the other: the same port on the
// same address, or on every address. Port 0 (the system picks one) never is.
bool takesFrom(const std::string& one, const std::string& other) {
  sockaddr_in a{}, b{};
  int protocol = 0;
  char host[200];
  if (one.empty() || other.empty() || nev_parse_address(one.c_str(), &a, &protocol, host, sizeof host) <= 0 ||
      nev_parse_address(other.c_str(), &b, &protocol, host, sizeof host) <= 0)
    return false;
  const bool anyAddress = a.sin_addr.s_addr == htonl(INADDR_ANY) || b.sin_addr.s_addr == htonl(INADDR_ANY);
  return a.sin_port != 0 && a.sin_port == b.sin_port && (anyAddress || a.sin_addr.s_addr == b.sin_addr.s_addr);
}

// A port a listener bound earlier holds fails the start of a later one: the
// server's, or the broker's, which the server would run without.
std::string listenersClash(json_object* config) {
  const std::vector<Listener> listeners = boundListeners(config);
  for (size_t later = 1; later < listeners.size(); ++later)
    for (size_t earlier = 0; earlier < later; ++earlier)
      if (takesFrom(listeners[earlier].address, listeners[later].address))
        return std::string(listeners[later].key) + " [" + listeners[later].address + "] would keep " +
               listeners[later].starter + " from starting - " + listeners[earlier].key + " [" +
               listeners[earlier].address + "] takes that port";
  return "";
}

}  // namespace

const char* portExpectation(const char* text) {
  const char* colon = std::strrchr(text, ':');
  bool named = false;
  for (const char* c = text; colon != nullptr && c < colon; ++c) named = named || std::isalpha(static_cast<unsigned char>(*c));
  return named ? "a port number from 1 to 65535 is expected - host names are not taken: give an IP address, as in 127.0.0.1:8080"
               : "a port number from 1 to 65535 is expected";
}

namespace {

// The first listener started by `starter` whose port text is no port. The
// broker's websocket port is only left off (checkPort), so it is not named.
std::string unusablePort(json_object* config, const char* starter) {
  for (const Listener& listener : boundListeners(config)) {
    const std::string& text = listener.address;
    if (std::strcmp(listener.starter, starter) != 0 || std::strcmp(listener.key, "mqtt_websocket_port") == 0 ||
        text.empty() || nev_listen_address_valid(text.c_str()))
      continue;
    return std::string(listener.key) + " [" + text + "] would keep " + starter + " from starting - " +
           portExpectation(text.c_str());
  }
  return "";
}

}  // namespace

// The listeners bound at the start refuse to start the whole server on a
// port text that is no port (see listenOrReport).
std::string listeningPortRefusal(json_object* config) {
  const std::string why = unusablePort(config, "the server");
  return why.empty() ? listenersClash(config) : why;
}

std::string proxyRuleRefusal(const char* rewrites) {
  nev_slice entry, value;
  for (const char* rest = rewrites; rest != nullptr && (rest = nev_next_list_entry(rest, &entry, &value)) != nullptr;) {
    bool named = false;
    if (entry.len == 0 || entry.p[0] == '%' || !nev_http_is_proxy_target(value)) continue;
    const std::string why = upstreamProblem(value, &named);
    if (named) return "url_rewrites entry [" + sliceText(entry) + "=" + sliceText(value) + "] names a host - " + why;
  }
  return "";
}

namespace {

// A text key's value as the server takes it: its default when absent or empty.
std::string textOrDefault(json_object* config, const char* key, const char* fallback) {
  const std::string text = configValueText(config, key);
  return text.empty() ? fallback : text;
}

// The kinds of file holding configuration, keys or credentials, wherever
// they lie in a served folder (the tools' JSON files of the document root
// among them): never a program, whatever their name.
constexpr const char* kConfigurationEndings[] = {".json", ".cfg", ".conf", ".set", ".key", ".crt", ".pem"};

// The files of those kinds as they are really named: those of the
// configuration folder, and the TLS certificate and key.
std::vector<std::string> configurationFileNames(json_object* config, const std::string& configFolder) {
  std::vector<std::string> names;
  std::error_code failed;
  const std::filesystem::path folder = finalPath(configFolder);
  for (std::filesystem::directory_iterator it(folder, failed), end; !failed && it != end; it.increment(failed))
    names.push_back(it->path().string());
  for (const char* key : {"ssl_certificate", "ssl_key"}) {
    const std::string path = configValueText(config, key);
    if (!path.empty()) names.push_back(finalPath(path).string());
  }
  return names;
}

// Why the CGI pattern would run a configuration or key file as a program:
// one of any name of those kinds (in any spelling of the pattern: the
// question is put to the pattern itself, not to a list of names), or one of
// the files really named otherwise.
std::string cgiPatternRefusal(json_object* config, const std::string& configFolder) {
  const std::string cgi = textOrDefault(config, "cgi_pattern", "**.cgi$|**.pl$|**.php$");
  const nev_slice pattern{cgi.data(), cgi.size()};
  const std::string refusal = "cgi_pattern would run configuration and key files as programs - it matches ";
  for (const char* ending : kConfigurationEndings)
    if (nev_pattern_may_match_ending(pattern, nev_slice{ending, std::strlen(ending)}))
      return refusal + "names ending in " + ending;
  for (const std::string& name : configurationFileNames(config, configFolder))
    if (nev_match_prefix(cgi.data(), cgi.size(), name.c_str()) > 0) return refusal + "[" + name + "]";
  return "";
}

// Why the configuration would serve what it must never serve: a served
// folder reaching the configuration, the data or the program, the traffic
// trace (other clients' credentials) written where it is served, and a CGI
// pattern that makes a configuration or key file run as a program.
std::string servingRefusal(json_object* config, const std::string& configFolder) {
  const std::string kept = keptPathsProblem(
      ConfiguredPaths{textOrDefault(config, "document_root", "./web"), configValueText(config, "url_rewrites"),
                      configValueText(config, "hexdump_file")},
      configFolder);
  if (!kept.empty()) return kept;
  return cgiPatternRefusal(config, configFolder);
}

}  // namespace

std::string configurationRefusal(json_object* config, const std::string& configPath) {
  std::string why = servingRefusal(config, std::filesystem::path(configPath).parent_path().string());
  if (why.empty()) why = listeningPortRefusal(config);
  if (why.empty()) why = proxyRuleRefusal(configValueText(config, "url_rewrites").c_str());
  if (why.empty()) why = tlsFilesRefusal(config);
  return why;
}

namespace {

// A port the broker cannot listen on would keep the whole broker from
// starting: it is refused here, and the listener stays off.
void checkPort(WebServerThreadData* record, const ConfigKey& key, const ConfigSource& source) {
  if (std::strcmp(key.name, "mqtt_websocket_port") != 0) return;
  char*& value = textField(record, key.offset);
  if (value == nullptr || std::strcmp(value, "0") == 0 || nev_listen_address_valid(value)) return;
  logInvalid(key.name, value, source, (std::string(portExpectation(value)) + "; the default is used").c_str());
  VOKTFree(value);
  value = nullptr;
}

// Entries of url_rewrites and extra_mime_type that nothing reads: an entry
// without "=", an empty key or target, a proxy target the proxy cannot dial
// (a host name refuses the start, see proxyRuleRefusal).
void checkEntries(WebServerThreadData* record, const ConfigKey& key, const ConfigSource& source) {
  const bool rewrites = std::strcmp(key.name, "url_rewrites") == 0;
  if (!rewrites && std::strcmp(key.name, "extra_mime_type") != 0) return;
  const char* list = textField(record, key.offset);
  nev_slice entry, value;
  for (const char* rest = list; rest != nullptr && (rest = nev_next_list_entry(rest, &entry, &value)) != nullptr;) {
    const std::string text = sliceText(entry) + (value.p != nullptr ? "=" + sliceText(value) : "");
    std::string why;
    const char* outcome = "it is ignored";
    bool named = false;
    if (value.p == nullptr || entry.len == 0 || value.len == 0) {
      why = rewrites ? "a prefix=folder, @host=folder, prefix=http://address:port/path or %port=url entry is expected"
                     : "a .suffix=type entry is expected";
    } else if (rewrites && entry.p[0] == '%' && !isPortNumber(std::string(entry.p + 1, entry.len - 1))) {
      why = "a %port=url entry names a local port from 1 to 65535";  // matched against the port a request came to
    } else if (rewrites && entry.p[0] != '%' && nev_http_is_proxy_target(value)) {
      why = upstreamProblem(value, &named);
      outcome = "every request under it answers 502";
    }
    if (!why.empty() && !named)
      source.warn("Invalid entry [" + text + "] of key [" + key.name + "] in [" + source.path + "] - " + why + "; " +
                  outcome + ".");
  }
}

// The file name patterns take "?", "*", "**", "$" and alternatives only: a
// bracket or a backslash of another pattern language matches itself, so the
// pattern hides or runs other files than the operator meant.
void checkPattern(WebServerThreadData* record, const ConfigKey& key, const ConfigSource& source) {
  if (std::strcmp(key.name, "hide_files_patterns") != 0 && std::strcmp(key.name, "cgi_pattern") != 0 &&
      std::strcmp(key.name, "ssi_pattern") != 0)
    return;
  const char* pattern = textField(record, key.offset);
  if (pattern == nullptr || std::strpbrk(pattern, "[]\\") == nullptr) return;
  logInvalid(key.name, pattern, source,
             "a pattern takes ?, *, ** and a final $, alternatives split by | or ,; a [, ] or \\ matches only itself, "
             "so it is kept as it is");
}

bool parseInt32(const char* text, int32_t* out) {
  errno = 0;
  char* end = nullptr;
  long long value = std::strtoll(text, &end, 10);
  while (end != nullptr && (*end == ' ' || *end == '\t')) ++end;
  if (end == text || *end != '\0' || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) return false;
  *out = static_cast<int32_t>(value);
  return true;
}

void readInt(WebServerThreadData* record, json_object* config, const ConfigKey& key, const ConfigSource& source) {
  int32_t value = key.intDefault;
  json_object* member = nullptr;
  if (zvJsonGetByName(config, key.name, &member) && member != nullptr) {
    int32_t parsed = 0;
    bool valid = false;
    if (json_object_get_type(member) == json_type_int) {
      int64_t wide = json_object_get_int64(member);
      valid = wide >= INT32_MIN && wide <= INT32_MAX;
      parsed = static_cast<int32_t>(wide);
    } else if (json_object_get_type(member) == json_type_string) {
      valid = parseInt32(json_object_get_string(member), &parsed);
    }
    if (!valid)
      logInvalid(key, member, source, "a whole number is expected");
    else if (parsed < key.least)
      logInvalid(key, member, source, key.least == 1 ? "a number above 0 is expected" : "a number of 0 or more is expected");
    else if (parsed > mostOf(key))
      logInvalid(key, member, source, ("a number of " + std::to_string(mostOf(key)) + " or less is expected").c_str());
    else
      value = parsed;
  }
  if (key.kind == Kind::Interval && value >= 1 && value <= 4) value = key.intDefault;
  intField(record, key.offset) = value;
}

// True when every line of the text has something on it. The joined texts go
// into every reply's head as they are, where an empty line ends the head: the
// rest of the head would then reach the client as body.
bool hasNoEmptyLine(const char* text) {
  const char* line = text;
  for (;;) {
    const char* end = std::strchr(line, '\n');
    size_t length = end != nullptr ? static_cast<size_t>(end - line) : std::strlen(line);
    if (length > 0 && line[length - 1] == '\r') --length;
    if (length == 0) return false;
    if (end == nullptr) return true;
    line = end + 1;
  }
}

// The strings of an array member; other elements, and strings that would put
// an empty line into a reply's head, are logged and skipped.
std::string joinStrings(json_object* array, const ConfigKey& key, const ConfigSource& source) {
  std::string joined;
  int count = zvJsonArrayLength(array);
  for (int i = 0; i < count; ++i) {
    json_object* element = zvJsonArrayGetIdx(array, i);
    if (json_object_get_type(element) != json_type_string) {
      logInvalid(key.name, valueText(element), source, "an element that is not a text is left out");
      continue;
    }
    if (!hasNoEmptyLine(json_object_get_string(element))) {
      logInvalid(key.name, valueText(element), source, "an element that is empty or holds an empty line is left out");
      continue;
    }
    if (!joined.empty()) joined += "\r\n";
    joined += json_object_get_string(element);
  }
  return joined;
}

void readJoined(WebServerThreadData* record, json_object* config, const ConfigKey& key, const ConfigSource& source) {
  json_object* member = nullptr;
  if (!zvJsonGetByName(config, key.name, &member) || member == nullptr) return;
  if (json_object_get_type(member) != json_type_array) {
    logInvalid(key.name, valueText(member), source, "an array of texts is expected");
    return;
  }
  std::string joined = joinStrings(member, key, source);
  char* text = static_cast<char*>(VOKTAlloc(static_cast<int>(joined.size() + 1)));
  if (text == nullptr) YX_THROW("readConfiguration", YX_KIND_SYSTEM, kErrAlloc, "Couldn't allocate string buffer");
  std::memcpy(text, joined.c_str(), joined.size() + 1);
  textField(record, key.offset) = text;
}

// Registers every string of the array member `name` with `add` (only checks
// them without one).
void registerListed(json_object* config, const char* name, const ConfigSource& source, int (*add)(const char*, char*)) {
  json_object* array = nullptr;
  if (!zvJsonGetByName(config, name, &array) || array == nullptr) return;
  if (json_object_get_type(array) != json_type_array) {
    logInvalid(name, valueText(array), source, "an array of texts is expected");
    return;
  }
  int count = zvJsonArrayLength(array);
  for (int i = 0; i < count; ++i) {
    json_object* element = zvJsonArrayGetIdx(array, i);
    if (json_object_get_type(element) != json_type_string) {
      logInvalid(name, valueText(element), source, ("element " + std::to_string(i) + " is not a text").c_str());
      continue;
    }
    char message[kMessageSize];
    if (add != nullptr) add(json_object_get_string(element), message);  // logged by the registration
  }
}

// Keys outside the server record: the application lists, and settings the
// applications read from the document themselves (name, default as text).
struct ApplicationKey {
  const char* name;
  const char* textDefault;
};
// Counts and time-outs among them, where 0 means no limit and a negative
// number means nothing; the broker then takes the default.
const char* const kApplicationCounts[] = {"mqtt_connect_timeout", "mqtt_max_queued_messages", "mqtt_max_queued_bytes"};

const ApplicationKey kApplicationKeys[] = {
    {"applications", nullptr},
    {"websocket_applications", nullptr},
    {"mqtt_connect_timeout", "10"},
    {"mqtt_max_queued_messages", "1000"},
    {"mqtt_max_queued_bytes", "8388608"},
};

// Members the key tables do not know are read by nobody: a misspelt key
// silently leaves its setting at the default.
void warnUnknownKeys(json_object* config, const ConfigSource& source) {
  json_object_object_foreach(config, name, value) {
    (void)value;
    bool known = false;
    for (const ApplicationKey& key : kApplicationKeys) known = known || std::strcmp(name, key.name) == 0;
    for (const ConfigKey& key : kConfigKeys) known = known || std::strcmp(name, key.name) == 0;
    if (!known) source.warn("Unknown key [" + std::string(name) + "] in [" + source.path + "] is ignored.");
  }
}

// The broker reads these as whole numbers from 0 to 2147483647, a JSON
// number or a text of digits alone, and takes its default for anything else
// (a word, a fraction, a boolean, a number past the range): each such value
// is named here, as it would otherwise change nothing without a word.
void warnCountsNotUnderstood(json_object* config, const ConfigSource& source) {
  for (const char* name : kApplicationCounts) {
    json_object* member = nullptr;
    if (!zvJsonGetByName(config, name, &member) || member == nullptr) continue;
    int64_t number = 0;
    bool whole = json_object_get_type(member) == json_type_int;
    if (whole) {
      number = json_object_get_int64(member);
    } else if (json_object_get_type(member) == json_type_string) {
      const char* text = json_object_get_string(member);
      char* end = nullptr;
      errno = 0;
      number = std::strtoll(text, &end, 10);
      whole = end != text && *end == '\0' && errno != ERANGE;
    }
    if (!whole)
      logInvalid(name, valueText(member), source, "a whole number is expected; the default is used");
    else if (number < 0)
      logInvalid(name, valueText(member), source, "a number of 0 or more is expected; the default is used");
    else if (number > INT32_MAX)
      logInvalid(name, valueText(member), source, "a number of 2147483647 or less is expected; the default is used");
  }
}

// Every key into the record, the source told of each value not used as written.
void readKeys(WebServerThreadData* record, json_object* config, const ConfigSource& source) {
  warnUnknownKeys(config, source);
  warnCountsNotUnderstood(config, source);
  for (const ConfigKey& key : kConfigKeys) {
    switch (key.kind) {
      case Kind::Text:
        readText(record, config, key, source);
        checkChoice(record, key, source);
        checkAccessList(record, key, source);
        checkPort(record, key, source);
        checkEntries(record, key, source);
        checkPattern(record, key, source);
        break;
      case Kind::Flag:
        readFlag(record, config, key, source);
        break;
      case Kind::Int:
      case Kind::Interval:
        readInt(record, config, key, source);
        break;
      case Kind::Joined:
        readJoined(record, config, key, source);
        break;
    }
  }
}

// The document root is read at every request; a root that is not there is
// the operator's mistake to learn at the start, not from a 404 later.
void checkDocumentRoot(const WebServerThreadData* record) {
  const char* root = record->document_root;
  struct stat st;
  if (root == nullptr) return;
  int error = stat(root, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (error != 0) logf(error, "osprey - Document root [%s] is not usable - %s", root, strerror(error));
}

// The absolute path of the file read, so the operator knows which of the two
// places was taken.
void logLoadedFrom(const char* path) {
  char* absolute = realpath(path, nullptr);
  logf(0, "osprey - Web Server configuration loaded from [%s]", absolute != nullptr ? absolute : path);
  std::free(absolute);
}

bool fileMissing(const char* path) {
  struct stat st;
  return stat(path, &st) != 0 && errno == ENOENT;
}

// Names the place of a syntax fault by line and column (both from 1), so
// that the operator need not search the file for it.
void logUnreadable(const char* path) {
  const VOKTJsonParseStatus status = zvJsonLastParseStatus();
  if (status.error == VOKT_JSON_UNREADABLE) {
    const int error = errno;
    logf(-1, "Not able to load Web Server configuration from [%s] - %s.", path, strerror(error));
    return;
  }
  if (status.error != VOKT_JSON_SYNTAX && status.error != VOKT_JSON_TOO_DEEP) {
    logf(-1, "Not able to load Web Server configuration from [%s]. Invalid JSON document.", path);
    return;
  }
  size_t line = 1, column = 1;
  if (FILE* file = fopen(path, "rb")) {
    for (size_t at = 0; at < status.offset; ++at) {
      const int c = fgetc(file);
      if (c == EOF) break;
      if (c == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    fclose(file);
  }
  logf(-1, "Not able to load Web Server configuration from [%s]. Invalid JSON document at line %zu, column %zu.",
       path, line, column);
}

}  // namespace

json_object* loadConfigFile(char* path, size_t pathSize) {
  const char* const places[] = {"../config/osprey.json", "./config/osprey.json"};
  for (const char* place : places) {
    snprintf(path, pathSize, "%s", place);
    json_object* config = zvJsonFileLoad(path);
    if (config != nullptr) return config;
    if (!fileMissing(path)) {
      logUnreadable(path);
      return nullptr;
    }
  }
  logf(-1, "Not able to load Web Server configuration from [%s] or [%s] - neither file exists.", places[0],
       places[1]);
  return nullptr;
}

int readConfiguration(WebServerThreadData* record, const char* webDirectory, char* path, size_t pathSize) {
  zvJsonPtr owner(loadConfigFile(path, pathSize));
  json_object* config = owner.get();
  if (config == nullptr) return kErrNoConfig;
  if (json_object_get_type(config) != json_type_object) {
    logf(-1, "Not able to load Web Server configuration from [%s]. A JSON object is expected.", path);
    return kErrNoConfig;
  }
  logLoadedFrom(path);
  // A hand-edited configuration meets the rule a save through the
  // administration API meets.
  if (const std::string why = configurationRefusal(config, path); !why.empty()) {
    logf(kErrNoConfig, "osprey - Couldn't start Web server - %s (in [%s]).", why.c_str(), path);
    return kErrNoConfig;
  }
  const ConfigSource source{path};
  try {
    readKeys(record, config, source);
    registerListed(config, "applications", source, registerWebApp);
    registerListed(config, "websocket_applications", source, registerWebsocketApp);
    record->webDirectory = dupStr(webDirectory);
    checkDocumentRoot(record);
  } catch (const YXException& e) {
    return e.GetErrorCode() != 0 ? e.GetErrorCode() : kErrAlloc;
  }
  record->config = owner.release();
  return 0;
}

std::string configurationSaveRefusal(json_object* config, const std::string& configPath) {
  // A broker port that is no port lets the next start run without its broker
  // (logged there): a save answering Success would leave that to be found then.
  std::string why = configurationRefusal(config, configPath);
  if (why.empty()) why = unusablePort(config, "the broker");
  if (!why.empty()) return why;
  auto* scratch = static_cast<WebServerThreadData*>(VOKTAlloc(sizeof(WebServerThreadData)));
  if (scratch == nullptr) return "not able to allocate a record to read it into";
  std::memset(scratch, 0, sizeof *scratch);
  std::vector<std::string> notUsed;
  const ConfigSource source{configPath.c_str(), &notUsed};
  try {
    readKeys(scratch, config, source);
    registerListed(config, "applications", source, nullptr);
    registerListed(config, "websocket_applications", source, nullptr);
  } catch (const YXException& e) {
    notUsed.push_back(e.GetErrorMsg());
  }
  freeServerRecord(scratch);
  return notUsed.empty() ? "" : "the next start would not take it as written - " + notUsed.front();
}

void freeServerRecord(WebServerThreadData* record) {
  if (record == nullptr) return;
  for (const ConfigKey& key : kConfigKeys)
    if (key.kind != Kind::Int && key.kind != Kind::Interval) VOKTFree(textField(record, key.offset));
  for (size_t offset : kOtherTexts) VOKTFree(textField(record, offset));
  zvJsonRelease(record->config);
  VOKTFree(record);
}

}  // namespace osprey
