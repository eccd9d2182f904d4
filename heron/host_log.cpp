// heron's log file: every message of the plug-in, on one line, to the file and
// to standard output.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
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

// What clients can make the server log has a bound: a flood of lines (one
// warning per refused request, say) is cut to a steady rate once a burst that
// any start fits in is spent, and the log says how many lines it left out;
// and the file is set aside as "<name>.1" (replacing the one set aside
// before) once it holds kMaxLogBytes, so the two never hold much more than
// twice that.
constexpr double kBurstLines = 1000;
constexpr double kLinesPerSecond = 100;
constexpr off_t kMaxLogBytes = off_t(64) << 20;

// Lives until the process ends and is never destroyed: plug-in threads that
// outlive zvPlugin_start (or run while exit() tears statics down) still log
// through it, so neither the file nor the mutex may go away under them.
struct HostLog {
  std::mutex mutex;
  FILE* file = nullptr;
  std::string path;
  off_t bytes = 0;  // in the file, as far as this process knows
  double lines = kBurstLines;
  std::chrono::steady_clock::time_point refilled = std::chrono::steady_clock::now();
  unsigned long long leftOut = 0;
  std::chrono::steady_clock::time_point counted{};  // when the last count of left-out lines was written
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

// Writes one line; returns the bytes written (0 when the write failed).
off_t writeLine(FILE* stream, const char* message, int32_t code) {
  char now[30];
  time_t seconds = time(nullptr);
  struct tm local;
  if (localtime_r(&seconds, &local) == nullptr || strftime(now, sizeof now, "%a %b %d %T %Y", &local) == 0)
    now[0] = '\0';
  const char* level = code == 0 ? "INFO" : code == OSPREY_LOG_WARNING ? "WARNING" : "ERROR";
  int written = fprintf(stream, "%s - %s - %s - %d\n", level, now, message, code);
  // Flushed line by line: a reader of the file, or of a piped standard output,
  // sees each message as it happens, and nothing waits in a buffer at exit.
  fflush(stream);
  return written > 0 ? off_t(written) : 0;
}

// Under the mutex: whether the rate leaves room for one more line.
bool takeLine(HostLog& log, std::chrono::steady_clock::time_point now) {
  const double elapsed = std::chrono::duration<double>(now - log.refilled).count();
  log.refilled = now;
  log.lines = std::min(kBurstLines, log.lines + elapsed * kLinesPerSecond);
  if (log.lines < 1) return false;
  log.lines -= 1;
  return true;
}

// Under the mutex: a full file is set aside and a new one begun. Whatever
// happens, the next attempt comes only after another kMaxLogBytes.
void setAsideIfFull(HostLog& log) {
  if (log.file == nullptr || log.bytes < kMaxLogBytes) return;
  fclose(log.file);
  const std::string kept = log.path + ".1";
  if (rename(log.path.c_str(), kept.c_str()) != 0)
    printf("Couldn't set the full log file [%s] aside - syserror [%d] - %s\n", log.path.c_str(), errno,
           strerror(errno));
  log.file = openForAppending(log.path);
  if (log.file == nullptr)
    printf("Couldn't open log file for appending [%s] - syserror [%d] - %s\n", log.path.c_str(), errno,
           strerror(errno));
  log.bytes = 0;
}

void writeEverywhere(HostLog& log, const char* line, int32_t code) {
  setAsideIfFull(log);
  if (log.file != nullptr) log.bytes += writeLine(log.file, line, code);
  writeLine(stdout, line, code);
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
    if (log.file != nullptr) {
      struct stat st;
      log.path = path;
      log.bytes = fstat(fileno(log.file), &st) == 0 ? st.st_size : 0;
      return 0;
    }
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
  const auto now = std::chrono::steady_clock::now();
  if (!takeLine(log, now)) {
    ++log.leftOut;
    return 0;
  }
  // The count is written at most once a second: during a steady flood a
  // count before every line let through would double what the rate lets in.
  if (log.leftOut > 0 && now - log.counted >= std::chrono::seconds(1)) {
    log.counted = now;
    char note[160];
    snprintf(note, sizeof note, "heron - %llu messages were left out of the log: more than %d a second came",
             log.leftOut, int(kLinesPerSecond));
    writeEverywhere(log, note, OSPREY_LOG_WARNING);
    log.leftOut = 0;
  }
  writeEverywhere(log, line.c_str(), code);
  return 0;
}

}  // namespace heron
