// The engine credential check of the applications that link the engine.
#include "appkit.h"
#include "monitor.h"
#include "owner_scope.h"
#include "ravlink.h"

namespace appkit {

static_assert(kNotAdministrator == RL_MON_NOT_ADMINISTRATOR, "the monitor's code for a missing right");
static_assert(kWrongPassword == RL_WRONG_PASSWORD && kUnknownUser == RL_UNKNOWN_USER, "the engine's logon codes");

int checkEngineLogon(const std::string& server, const std::string& user, const std::string& password, std::string* why,
                     bool administrator) {
  ZVOwnerScope scope;  // the log-on makes its owner current on this thread
  int code = 0;
  try {
    ZVSession session(2);
    session.Logon(server.c_str(), user.c_str(), password.c_str());
    if (administrator && rlIsAdministrator(session.GetHandle()) != 1) {
      code = kNotAdministrator;
      *why = "the user is not an administrator of the server [" + server + "]";
    }
    session.Logout();
  } catch (const ZVException& e) {
    code = e.GetErrorCode() != 0 ? e.GetErrorCode() : RL_WRONG_PASSWORD;
    *why = e.GetErrorMsg();
  }
  return code;
}

}  // namespace appkit
