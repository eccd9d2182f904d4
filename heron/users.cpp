// heron -user: the operator's changes of the engine server's users, made
// through the engine library of the tree (web/ravlink.so) in the working
// folder's data/ (or RAVLINK_DATA), as the web server finds them.
#include <dlfcn.h>
#include <strings.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "heron.h"
#include "ravlink.h"

namespace heron {
namespace {

constexpr const char* kEngineLibrary = "web/ravlink.so";
constexpr const char* kDefaultServer = "BRENLOXS";
// Longer lines are no password anyone types; they are refused, not cut.
constexpr size_t kMaxPasswordLength = 1024;

using ChangeUserFn = int (*)(const char*, const char*, int, const char*, char*, int);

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
  if (strcasecmp(action, "password") == 0 && argc <= 5) {
    std::string password;
    if (!readPassword(argc == 5 ? argv[4] : nullptr, &password)) return 1;
    return change(server, name, RL_USER_SET_PASSWORD, password);
  }
  static const struct {
    const char* action;
    int what;
  } kOthers[] = {{"admin", RL_USER_MARK_ADMIN}, {"noadmin", RL_USER_UNMARK_ADMIN}, {"remove", RL_USER_REMOVE}};
  for (const auto& other : kOthers)
    if (strcasecmp(action, other.action) == 0 && argc == 4) return change(server, name, other.what, "");
  printUserUsage(stderr);
  return 2;
}

}  // namespace heron
