// Authentication set files (scrambled keyword files) and config/starling.cfg.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>

#include "appkit.h"
#include "starling.h"

extern "C" {
// The process-wide table the authentication set is parsed into, one row per accepted keyword;
// _readAuthFile empties both values before each read and holds gAuthMutex while it uses them.
__attribute__((visibility("default"))) UTILKW utilkeywds[2] = {{"USERID", ""}, {"PASSWD", ""}};
}

// The authentication set's rule: "/" comments too, the value is the rest of
// the line, keywords are compared exactly.
void starlingParseAuthText(char* text) {
  const appkit::KeywordRules rules{false, ";/", true, false};
  appkit::forEachKeyword(std::string_view(text), rules, [](const appkit::KeywordLine& line) {
    // The keyword is cut to what the row's keyword field holds less its terminator, so a longer
    // keyword is compared by that leading part only.
    std::string keyword(line.key.substr(0, sizeof(UTILKW::keyword) - 1));
    // Cut to OSPREY_AUTH_VALUE_MAX, then stripped of trailing white space such as the "\r" of a
    // CRLF line; snprintf below may cut it again to the row's size.
    std::string value(line.value.substr(0, OSPREY_AUTH_VALUE_MAX));
    while (!value.empty() && isspace(static_cast<unsigned char>(value.back()))) value.pop_back();
    // A keyword given twice leaves the value of its last line, since each match overwrites the
    // row.
    for (UTILKW& row : utilkeywds)
      if (keyword == row.keyword) snprintf(row.value, sizeof row.value, "%s", value.c_str());
  });
}

std::string starlingConfigValueIn(FILE* file, const char* key) {
  std::string found;
  bool seen = false;
  appkit::forEachKeyword(file, appkit::KeywordRules{}, [&](const appkit::KeywordLine& line) {
    // The sizes are compared first so that a key cannot match by prefix: "TOPIC_MAX" against a
    // line keyed "TOPIC_MAX_ROWS" fails here, where strncasecmp over 9 characters alone would
    // succeed.
    if (!seen && line.key.size() == strlen(key) && strncasecmp(line.key.data(), key, line.key.size()) == 0) {
      found.assign(line.value);
      seen = true;
    }
  });
  // Empty both when the key is absent and when its value is empty; the first matching line wins.
  return found;
}

namespace {

std::mutex gAuthMutex;  // utilkeywds is one table for the process

}  // namespace

int ReadAuthFile(const char* path) {
  // Return codes: 11 open failed, 15 seek or size failed, 12 no memory, 13 empty file or short
  // read, 0 parsed.
  std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(path, "rb"), fclose);
  if (!file) return 11;
  if (fseek(file.get(), 0, SEEK_END) != 0) return 15;
  long length = ftell(file.get());
  if (length < 0 || fseek(file.get(), 0, SEEK_SET) != 0) return 15;
  // One byte more than the file, zero-filled, for the terminator the parser needs.
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[static_cast<size_t>(length) + 1]());
  if (!buffer) return 12;
  // An empty file is refused here with 13 and errno left at 0, which the caller reports as empty
  // or cut short.
  if (length == 0 || fread(buffer.get(), 1, static_cast<size_t>(length), file.get()) != static_cast<size_t>(length))
    return 13;
  file.reset();
  // Decoded in place over the file's bytes only, so the terminator after them is set apart from
  // the decoding.
  xorAuthText(buffer.get(), static_cast<size_t>(length));
  buffer[length] = '\0';
  starlingParseAuthText(buffer.get());
  return 0;
}

void _readAuthFile(const char* path, char** user, char** password) {
  if (path == nullptr || path[0] == '\0')
    throw YXException("_readAuthFile", 1, -1, "Missing authentication file []", __FILE__, __LINE__);
  // Held across every attempt and until both values are copied out, so no other reader can empty
  // the table in between.
  std::lock_guard<std::mutex> lock(gAuthMutex);
  int code = 0;
  int error = 0;
  // Up to 11 attempts 10 ms apart, the sleep following each failed one, so about 110 ms at most
  // before giving up.
  for (int attempt = 0; attempt < 11; attempt++) {
    // Emptied on each attempt so a failed or partial read cannot leave values from an earlier one.
    utilkeywds[0].value[0] = '\0';
    utilkeywds[1].value[0] = '\0';
    // Reset so that a code not set by the read is reported without an older errno, and read back
    // at once, before anything else can change it.
    errno = 0;
    code = ReadAuthFile(path);
    error = errno;
    if (code == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The file's own trouble, as the operator mends it: the code alone says nothing.
  if (code != 0)
    starlingThrow("ReadAuthFile", code, "Not able to read the authentication file [%s] - %s", path,
                  code == 12 ? "out of memory" : error != 0 ? strerror(error) : "the file is empty or was cut short");
  if (utilkeywds[0].value[0] == '\0')
    starlingThrow("_readAuthFile", -1, "Failed to read user name from authentication file [%s]", path);
  if (utilkeywds[1].value[0] == '\0')
    starlingThrow("_readAuthFile", -2, "Failed to load password from authentication file [%s]", path);
  // The user copy stays owned here until the password copy is made, and is handed to the caller
  // last.
  VOKTText userCopy(dupStr(utilkeywds[0].value));
  *password = dupStr(utilkeywds[1].value);
  *user = userCopy.release();
}

bool writeAuthFile(const char* path, const char* user, const char* password) {
  // The same layout the parser reads back, scrambled with the same xorAuthText.
  std::string text = std::string("USERID ") + user + "\nPASSWD " + password + "\n";
  xorAuthText(text.data(), text.size());
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  fchmod(fd, 0600);  // an existing file keeps its mode otherwise
  // A short write, or a failing close, makes the result false.
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return close(fd) == 0 && ok;
}

FILE* findConfigFile() {
  StarlingBroker& b = starlingBroker();
  // The parent directory's file is tried first; the path of the one opened is kept in configPath
  // for the warnings, and emptied when none opens.
  for (const char* path : {"../config/starling.cfg", "./config/starling.cfg"}) {
    if (FILE* file = fopen(path, "r")) {
      snprintf(b.configPath, sizeof b.configPath, "%s", path);
      return file;
    }
  }
  b.configPath[0] = '\0';
  return nullptr;
}

// Each call opens and scans the file anew.
std::string starlingConfigValue(const char* key) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(findConfigFile(), fclose);
  return file ? starlingConfigValueIn(file.get(), key) : "";
}

namespace {

// An unknown key as the log names it: its name only, cut where a character no
// key holds begins, since a value glued to it ("LOCAL_PASSWORD=...", a
// password among them) must stay out of the log.
std::string loggableKeyName(std::string_view key) {
  size_t length = 0;
  while (length < key.size() && (std::isalnum(static_cast<unsigned char>(key[length])) || key[length] == '_')) ++length;
  // "LOCAL_PASSWORD=secret" gives "LOCAL_PASSWORD...", and "HISTORY_MAX_ROWS" comes back whole.
  return std::string(key.substr(0, length)) + (length < key.size() ? "..." : "");
}

}  // namespace

void warnUnknownConfigKeys() {
  // The broker's bounds, and the keywords of the link to a remote broker.
  static constexpr const char* kKnownKeys[] = {"HISTORY_MAX_ROWS",    "TOPIC_MAX_ROWS",      "SUBSCRIPTION_MAX_BYTES",
                                               "SYS_BROKER_HOST",     "SYS_BROKER_PORT",     "SYS_BROKER_TOPIC",
                                               "SYS_BROKER_USER",     "SYS_BROKER_PASSWORD", "SYS_BROKER_AUTH_FILE",
                                               "SYS_BROKER_SSL_CERT", "SYS_BROKER_SSL_CA",   "SYS_BROKER_FORWARD",
                                               "LOCAL_USER",          "LOCAL_PASSWORD",      "LOCAL_AUTH_FILE"};
  std::unique_ptr<FILE, int (*)(FILE*)> file(findConfigFile(), fclose);
  if (!file) return;
  appkit::forEachKeyword(file.get(), appkit::KeywordRules{}, [](const appkit::KeywordLine& line) {
    const std::string key(line.key);
    // Compared without case; the return leaves only this line's callback, so the scan goes on.
    for (const char* known : kKnownKeys)
      if (strcasecmp(key.c_str(), known) == 0) return;
    starlingLog(OSPREY_LOG_WARNING, "starling - Unknown key [%s] in [%s] is ignored.", loggableKeyName(key).c_str(),
                starlingBroker().configPath);
  });
}
