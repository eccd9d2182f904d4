// The logon check every application and the broker call, over the process's
// throttle.
#include <syslog.h>

#include <cstring>
#include <mutex>
#include <set>
#include <utility>

#include "appkit.h"
#include "vokt_base64.h"
#include "osprey_plugin.h"
#include "yxlogon.h"

namespace appkit {

namespace {

constexpr size_t kAddressInLog = 128;
constexpr size_t kWhyInLog = 512;

// A server or database the client named that is not there (the engine's
// codes): the logon was not refused, what it asked for is missing, and the
// line says "connect of user [..] from .. failed".
constexpr int kNoSuchServer = 12, kNoSuchDatabase = 101;
bool namedNothing(int code) { return code == kNoSuchServer || code == kNoSuchDatabase; }

void warn(const LogonRequest& request, int code, const std::string& cause) {
  const bool missing = namedNothing(code);
  std::string line = std::string(request.application) + (missing ? ": connect of user [" : ": logon of user [") +
                     loggableName(request.user) + "] from " + loggableText(request.address, kAddressInLog) +
                     (missing ? " failed - " : " refused - ") + std::to_string(code) + " " +
                     loggableText(cause, kWhyInLog);
  if (request.log)
    request.log(line.c_str(), OSPREY_LOG_WARNING);
  else
    syslog(LOG_WARNING, "%s", line.c_str());
}

// The cause of a refused logon as the operator reads it: the codes a guess
// gets say what was wrong; others keep the log-on's message.
std::string refusalCause(int code, const std::string& why) {
  if (code == kWrongPassword) return "wrong password";
  if (code == kUnknownUser) return "unknown user";
  return why;
}

// Faults already logged, by application, server and cause: a client that
// retries on every request must not repeat the line. Bounded: forgetting all
// at once only logs each fault once more.
class LoggedFaults {
 public:
  static LoggedFaults& shared() {
    static LoggedFaults faults;
    return faults;
  }
  bool firstTime(const std::string& place, const std::string& cause) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (seen_.size() >= kMostRemembered) seen_.clear();
    return seen_.insert({place, cause}).second;
  }
  void forget(const std::string& place) {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.erase(seen_.lower_bound({place, ""}), seen_.lower_bound({place + '\0', ""}));
  }

 private:
  static constexpr size_t kMostRemembered = 1024;
  std::mutex mutex_;
  std::set<std::pair<std::string, std::string>> seen_;
};

std::string placeOf(const LogonRequest& request) { return std::string(request.application) + '\0' + request.server; }

void logFault(const LogonRequest& request, int code, const std::string& why) {
  if (!LoggedFaults::shared().firstTime(placeOf(request), why)) return;
  std::string line = std::string(request.application) + ": " + loggableText(why, kWhyInLog);
  if (request.log)
    request.log(line.c_str(), code != OSPREY_LOG_WARNING && code != 0 ? code : -1);
  else
    syslog(LOG_ERR, "%s", line.c_str());
}

bool holdsNul(const std::string& text) { return yx::hasNulByte(text.data(), text.size()); }

// Leaves the throttle on every path: an attempt that throws is counted as
// neither a logon nor a refusal.
class ThrottleTurn {
 public:
  ThrottleTurn(LogonThrottle& throttle, const LogonRequest& request) : throttle_(throttle), request_(request) {}
  ~ThrottleTurn() { throttle_.leave(request_.user, request_.address, outcome); }
  ThrottleTurn(const ThrottleTurn&) = delete;
  ThrottleTurn& operator=(const ThrottleTurn&) = delete;
  LogonThrottle::Outcome outcome = LogonThrottle::Outcome::kNeither;

 private:
  LogonThrottle& throttle_;
  const LogonRequest& request_;
};

}  // namespace

bool refusedCredentials(int code) { return code == kWrongPassword || code == kUnknownUser; }

bool decodeCredential(const char* base64, std::string* out) {
  out->clear();
  return vokt_base64_decode_text(base64, base64 != nullptr ? strlen(base64) : 0, vokt_base64_padding::optional, out) &&
         !holdsNul(*out);
}

LogonResult checkLogon(const LogonRequest& request, const std::function<int(std::string* why)>& logOn) {
  LogonResult result;
  // The engine takes C texts: cut at a NUL, "ADMIN\0x" would log on as ADMIN.
  if (holdsNul(request.user) || holdsNul(request.password) || holdsNul(request.server)) {
    result.verdict = LogonVerdict::kMalformed;
    result.code = request.malformedCode;
    warn(request, result.code, "a credential or the server name holds a NUL byte");
    return result;
  }
  LogonThrottle& throttle = LogonThrottle::shared();
  if (!throttle.enter(request.user, request.address, request.mayWait)) {
    result.verdict = LogonVerdict::kTooManyAttempts;
    result.code = kTooManyAttempts;
    if (unsigned unchecked = throttle.countUnchecked(request.address))
      warn(request, kTooManyAttempts, "too many attempts (" + std::to_string(unchecked) + " not checked)");
    return result;
  }
  ThrottleTurn turn(throttle, request);
  result.code = logOn(&result.why);
  if (result.code == 0) {
    result.verdict = LogonVerdict::kLoggedOn;
    turn.outcome = LogonThrottle::Outcome::kLoggedOn;
    if (request.otherFailuresAreFaults) LoggedFaults::shared().forget(placeOf(request));
    return result;
  }
  result.verdict = LogonVerdict::kRefused;
  bool guess = refusedCredentials(result.code);
  // A request that names no user guesses nothing: refused, never counted.
  if (guess && !request.user.empty()) turn.outcome = LogonThrottle::Outcome::kRefused;
  // A server or database the client named that is not there is the
  // client's mistake, not the server's fault: a warning, as a refusal is.
  if (!guess && !namedNothing(result.code) && request.otherFailuresAreFaults)
    logFault(request, result.code, result.why);
  else
    warn(request, result.code, refusalCause(result.code, result.why));
  return result;
}

}  // namespace appkit
