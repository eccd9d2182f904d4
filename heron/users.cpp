// heron -user: the operator's changes of the engine server's users, made
// through the engine library of the tree (web/ravlink.so) in the working
// folder's data/ (or RAVLINK_DATA), as the web server finds them.
#include <dlfcn.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "heron.h"
#include "osprey_authfile.h"
#include "osprey_replace_file.h"
#include "ravlink.h"

namespace heron {
namespace {

constexpr const char* kEngineLibrary = "web/ravlink.so";
constexpr const char* kDefaultServer = "BRENLOXS";
// Longer lines are no password anyone types; they are refused, not cut.
constexpr size_t kMaxPasswordLength = 1024;

using ChangeUserFn = int (*)(const char*, const char*, int, const char*, char*, int);
using ShippedPasswordKeptFn = int (*)(const char*);

void printUserUsage(FILE* stream) {
  fprintf(stream,
          "heron -user password NAME [FILE]  sets NAME's password (adds NAME when new), read from the\n"
          "                                  first line of FILE, or of standard input without FILE\n"
          "heron -user admin NAME            marks NAME an administrator\n"
          "heron -user noadmin NAME          takes the administrator mark from NAME\n"
          "heron -user remove NAME           removes NAME\n"
          "The server is %s; -server SERVER after NAME names another.\n",
          kDefaultServer);
}

// Standard input on a terminal is read without echo.
class QuietTerminal {
 public:
  QuietTerminal() {
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    quiet_ = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    fputs("Password: ", stderr);
  }
  ~QuietTerminal() {
    if (!quiet_) return;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
    fputc('\n', stderr);
  }
  QuietTerminal(const QuietTerminal&) = delete;
  QuietTerminal& operator=(const QuietTerminal&) = delete;

 private:
  termios saved_{};
  bool quiet_ = false;
};

// The first line of the stream, without its line end; false (with the
// reason printed) when there is none or it is too long.
bool readPasswordLine(FILE* stream, std::string* password) {
  password->clear();
  for (int c; (c = fgetc(stream)) != EOF && c != '\n';) {
    if (password->size() == kMaxPasswordLength) {
      fprintf(stderr, "The password is longer than %zu bytes\n", kMaxPasswordLength);
      return false;
    }
    password->push_back(char(c));
  }
  if (!password->empty() && password->back() == '\r') password->pop_back();
  if (password->empty()) fputs("No password was given\n", stderr);
  return !password->empty();
}

bool readPassword(const char* file, std::string* password) {
  if (file == nullptr) {
    QuietTerminal quiet;
    return readPasswordLine(stdin, password);
  }
  FILE* stream = fopen(file, "re");
  if (stream == nullptr) {
    fprintf(stderr, "Not able to read the password file [%s]: %s\n", file, strerror(errno));
    return false;
  }
  bool read = readPasswordLine(stream, password);
  fclose(stream);
  return read;
}

// The user the broker logs on as (the USERID line of its credentials file),
// or empty when the file is missing or names none.
std::string brokerUser() {
  char text[OSPREY_AUTH_TEXT_MAX + 1];
  int fd = open(OSPREY_LOCAL_AUTH_FILE, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  ssize_t length = read(fd, text, sizeof text - 1);
  close(fd);
  if (length <= 0) return "";
  xorAuthText(text, size_t(length));
  text[length] = '\0';
  std::string user;
  for (char* line = strtok(text, "\n"); line != nullptr; line = strtok(nullptr, "\n"))
    if (strncmp(line, "USERID", 6) == 0) {
      user = line + 6;
      break;
    }
  explicit_bzero(text, sizeof text);
  const size_t first = user.find_first_not_of(" \t\r"), last = user.find_last_not_of(" \t\r");
  return first == std::string::npos ? "" : user.substr(first, last - first + 1);
}

// Why the broker's credentials file cannot hold this password (its reader
// trims blanks at the ends and keeps lines of plain characters), or null.
const char* brokerPasswordProblem(const std::string& name, const std::string& password) {
  if (password.size() > OSPREY_AUTH_VALUE_MAX ||
      name.size() + password.size() + sizeof "USERID \nPASSWD \n" - 1 > OSPREY_AUTH_TEXT_MAX)
    return "is longer than the broker's credentials file holds";
  for (unsigned char c : password)
    if (c < 0x20 || c == 0x7f) return "holds a control character";
  if (password.front() == ' ' || password.back() == ' ') return "begins or ends with a blank";
  return nullptr;
}

// The broker's credentials with the new password, replaced whole so that a
// failed write leaves the old file. The file keeps its owner and mode: run
// as root for a service of its own account, the broker must still read it.
bool writeBrokerCredentials(const std::string& name, const std::string& password) {
  std::string text = "USERID " + name + "\nPASSWD " + password + "\n";
  xorAuthText(text.data(), text.size());
  const int failure = ospreyfile::replaceFile(OSPREY_LOCAL_AUTH_FILE, text.data(), text.size(), 0600);
  explicit_bzero(text.data(), text.size());
  if (failure == 0) return true;
  fprintf(stderr, "Not able to write the broker's credentials [%s]: %s\n", OSPREY_LOCAL_AUTH_FILE, strerror(failure));
  return false;
}

int change(const char* server, const char* name, int what, const std::string& password) {
  // Loaded for the process's life, as the plug-in loads it.
  void* library = dlopen(kEngineLibrary, RTLD_NOW | RTLD_LOCAL);
  auto changeUser = library != nullptr ? reinterpret_cast<ChangeUserFn>(dlsym(library, "rlChangeUser")) : nullptr;
  if (changeUser == nullptr) {
    const char* why = dlerror();
    fprintf(stderr, "Not able to load [%s] from the working folder: %s\n", kEngineLibrary, why ? why : "?");
    return 1;
  }
  char message[1024] = "";
  int code = changeUser(server, name, what, password.c_str(), message, sizeof message);
  if (code != 0) {
    fprintf(stderr, "User [%s] of server [%s] not changed - %d: %s\n", name, server, code, message);
    return 1;
  }
  printf("User [%s] of server [%s] changed.\n", name, server);
  // A password for another user makes a new server whose administrator has
  // the published password: the operator hears of it now, not from a stranger.
  auto shippedPasswordKept = reinterpret_cast<ShippedPasswordKeptFn>(dlsym(library, "rlShippedPasswordKept"));
  if (shippedPasswordKept != nullptr && shippedPasswordKept(server) != 0)
    fprintf(stderr,
            "Warning: the administrator ADMIN of server [%s] still has the shipped password, which anyone may use: "
            "set another with \"heron -user password ADMIN -server %s\"\n",
            server, server);
  return 0;
}

}  // namespace

int runUserCommand(int argc, char** argv) {
  // argv: heron -user ACTION NAME [FILE] [-server SERVER]
  const char* server = kDefaultServer;
  if (argc >= 6 && strcasecmp(argv[argc - 2], "-server") == 0) {
    server = argv[argc - 1];
    argc -= 2;
  }
  if (argc < 4) {
    printUserUsage(stderr);
    return 2;
  }
  const char* action = argv[2];
  const char* name = argv[3];
  // The broker logs on to the default server only (server names are folder
  // names: their case counts): a user of the same name on another server is
  // not the broker's, and its changes leave the broker's credentials alone.
  const bool brokerServer = strcmp(server, kDefaultServer) == 0;
  if (strcasecmp(action, "password") == 0 && argc <= 5) {
    std::string password;
    if (!readPassword(argc == 5 ? argv[4] : nullptr, &password)) return 1;
    // The broker logs on with its own copy of its user's password: that
    // copy changes with it, or the broker could not log on at its next start.
    const bool brokers = brokerServer && strcasecmp(brokerUser().c_str(), name) == 0;
    const char* problem = brokers ? brokerPasswordProblem(name, password) : nullptr;
    if (problem != nullptr) {
      fprintf(stderr, "The broker logs on as [%s] and this password %s: nothing changed\n", name, problem);
      return 1;
    }
    int status = change(server, name, RL_USER_SET_PASSWORD, password);
    if (status != 0 || !brokers) return status;
    if (!writeBrokerCredentials(name, password)) {
      fputs("The broker still has the old password: give it the new one (adminSetAuthentication)\n", stderr);
      return 1;
    }
    printf("The broker's credentials [%s] hold the new password (read at its next start).\n", OSPREY_LOCAL_AUTH_FILE);
    return 0;
  }
  static const struct {
    const char* action;
    int what;
  } kOthers[] = {{"admin", RL_USER_MARK_ADMIN}, {"noadmin", RL_USER_UNMARK_ADMIN}, {"remove", RL_USER_REMOVE}};
  for (const auto& other : kOthers) {
    if (strcasecmp(action, other.action) != 0 || argc != 4) continue;
    // The broker logs on as its user at every start and needs its rights:
    // without them it would not start again, long after this command said
    // the change was made.
    if (other.what != RL_USER_MARK_ADMIN && brokerServer && strcasecmp(brokerUser().c_str(), name) == 0) {
      fprintf(stderr,
              "The broker logs on as [%s] (%s) and could not start without it: nothing changed. Give the broker "
              "another administrator first (adminSetAuthentication).\n",
              name, OSPREY_LOCAL_AUTH_FILE);
      return 1;
    }
    return change(server, name, other.what, "");
  }
  printUserUsage(stderr);
  return 2;
}

}  // namespace heron
