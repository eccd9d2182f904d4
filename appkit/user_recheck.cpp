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

bool UserRecheck::holds() {
  if (gone_) return false;
  if (owner_ < 0) return true;
  int64_t now = monotonicMs();
  if (now - answeredAt_ < kUserRecheckMs) return true;
  LogonUserUnchanged unchanged = logonUserUnchanged();
  int answer = unchanged ? unchanged(owner_) : 1;
  if (answer < 0) return true;  // no answer: the next use asks again
  answeredAt_ = now;
  if (answer == 1) return true;
  gone_ = true;
  constexpr size_t kAddressInLog = 128;
  std::string line = std::string(application_) + ": token of user [" + loggableName(user_) + "] from " +
                     loggableText(clientAddress(), kAddressInLog) +
                     " ended - the user is no longer in the server's catalog with the password and rights it logged on with";
  if (log_)
    log_(line.c_str(), OSPREY_LOG_WARNING);
  else
    toolLog(line, OSPREY_LOG_WARNING);
  return false;
}

}  // namespace appkit
