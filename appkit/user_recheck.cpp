// Whether a token's user is still in the server's catalog as it logged on,
// asked of the engine (bound by name from ravlink.so next to this library:
// the applications that do not link the engine have it too).
#include "appkit.h"
#include "osprey_plugin.h"

namespace appkit {

namespace {

using LogonUserUnchanged = int (*)(int32_t owner);

// Null when the engine has no such call (a tool's test engine): nothing is
// asked then, every logon holds.
LogonUserUnchanged logonUserUnchanged() {
  static const LogonUserUnchanged bound = [] {
    struct {
      int (*rlLogonUserUnchanged)(int32_t) = nullptr;
    } calls;
    char error[1024];
    return bindLibrary("ravlink.so", "user check", {APPKIT_BINDING(calls, rlLogonUserUnchanged)}, error) == 0
               ? calls.rlLogonUserUnchanged
               : nullptr;
  }();
  return bound;
}

}  // namespace

UserRecheck::UserRecheck(const char* application, int32_t owner, std::string user, Log log)
    : application_(application), owner_(owner), user_(std::move(user)), log_(log), answeredAt_(monotonicMs()) {}

// The engine's answers (ravlink.h): this library does not include the engine's header.
constexpr int kUnanswered = -1;
constexpr int kUnchanged = 1;
constexpr int kEnded = 2;
constexpr int kKilled = 3;

bool UserRecheck::holds() {
  if (gone_) return false;
  if (owner_ < 0) return true;
  int64_t now = monotonicMs();
  if (now - answeredAt_ < kUserRecheckMs) return true;
  LogonUserUnchanged unchanged = logonUserUnchanged();
  int answer = unchanged ? unchanged(owner_) : kUnchanged;
  if (answer == kUnanswered) return true;  // no answer: the next use asks again
  answeredAt_ = now;
  if (answer == kUnchanged) return true;
  end(answer);
  return false;
}

bool UserRecheck::logonEnded() {
  if (gone_) return ended_;
  if (owner_ < 0) return false;
  LogonUserUnchanged unchanged = logonUserUnchanged();
  int answer = unchanged ? unchanged(owner_) : kUnchanged;
  if (answer != kEnded && answer != kKilled) return false;
  end(answer);
  return true;
}

void UserRecheck::end(int answer) {
  gone_ = true;
  ended_ = answer == kEnded || answer == kKilled;
  killed_ = answer == kKilled;
  const char* why = answer == kKilled ? "its logon was ended by an administrator"
                    : answer == kEnded
                        ? "its logon was ended"
                        : "the user is no longer in the server's catalog with the password and rights it logged on with";
  constexpr size_t kAddressInLog = 128;
  std::string line = std::string(application_) + ": token of user [" + loggableName(user_) + "] from " +
                     loggableText(clientAddress(), kAddressInLog) + " ended - " + why;
  if (log_)
    log_(line.c_str(), OSPREY_LOG_WARNING);
  else
    toolLog(line, OSPREY_LOG_WARNING);
}

}  // namespace appkit
