// heron's log file: every message of the plug-in, on one line, to the file and
// to standard output.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include "heron.h"

namespace heron {
namespace {

constexpr int kOpenAttempts = 11;
constexpr auto kOpenRetryDelay = std::chrono::milliseconds(100);

// Lives until the process ends and is never destroyed: plug-in threads that
// outlive zvPlugin_start (or run while exit() tears statics down) still log
// through it, so neither the file nor the mutex may go away under them.
struct HostLog {
  std::mutex mutex;
  FILE* file = nullptr;
};

HostLog& hostLog() {
  static HostLog* log = new HostLog;
  return *log;
}

// A message may carry a client's text (a command, a user name): a control
// character in it is written as '?', as the monitor writes them, so that one
// message stays one line and nobody can forge the lines after it.
std::string oneLine(const char* message) {
  std::string line(message);
  for (char& c : line)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return line;
}

// The log holds what clients sent and what went wrong: readable by the
// server's owner only, as the other files the server writes. An existing file
// keeps the mode its owner gave it.
FILE* openForAppending(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  FILE* file = fdopen(fd, "a");
  if (file == nullptr) {
    int error = errno;
    close(fd);
    errno = error;
  }
  return file;
}

void writeLine(FILE* stream, const char* message, int32_t code) {
  char now[30];
  time_t seconds = time(nullptr);
  struct tm local;
  if (localtime_r(&seconds, &local) == nullptr || strftime(now, sizeof now, "%a %b %d %T %Y", &local) == 0)
    now[0] = '\0';
  const char* level = code == 0 ? "INFO" : code == OSPREY_LOG_WARNING ? "WARNING" : "ERROR";
  fprintf(stream, "%s - %s - %s - %d\n", level, now, message, code);
  // Flushed line by line: a reader of the file, or of a piped standard output,
  // sees each message as it happens, and nothing waits in a buffer at exit.
  fflush(stream);
}

}  // namespace

int openLogFile() {
  HostLog& log = hostLog();
  std::lock_guard<std::mutex> hold(log.mutex);
  if (log.file != nullptr) return 0;

  std::string path = logFileNameFor(programPath());
  int error = 0;
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kOpenRetryDelay);
    log.file = openForAppending(path);
    if (log.file != nullptr) return 0;
    error = errno;
  }
  printf("Couldn't open log file for appending [%s] - syserror [%d] - %s\n", path.c_str(), error, strerror(error));
  fflush(stdout);
  return error;
}

int32_t logMessage(const char* message, int32_t code) {
  std::string line = oneLine(message != nullptr ? message : "");
  HostLog& log = hostLog();
  std::lock_guard<std::mutex> hold(log.mutex);
  if (log.file != nullptr) writeLine(log.file, line.c_str(), code);
  writeLine(stdout, line.c_str(), code);
  return 0;
}

}  // namespace heron
