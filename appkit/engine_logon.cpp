// The engine credential check of the applications that link the engine.
#include "appkit.h"
#include "monitor.h"
#include "owner_scope.h"
#include "ravlink.h"

namespace appkit {

static_assert(kNotAdministrator == RL_MON_NOT_ADMINISTRATOR, "the monitor's code for a missing right");
static_assert(kLogonKilled == RL_MON_KILLED, "the engine's code for a logon an administrator ended");
static_assert(kWrongPassword == RL_WRONG_PASSWORD && kUnknownUser == RL_UNKNOWN_USER, "the engine's logon codes");

int HeldEngineLogon::open(const std::string& server, const std::string& user, const std::string& password,
                          std::string* why, bool administrator, std::unique_ptr<HeldEngineLogon>* out) {
  ZVOwnerScope owner;  // a log-on makes its own owner current; the caller keeps its own
  auto session = std::make_unique<ZVSession>(2);
  try {
    session->Logon(server.c_str(), user.c_str(), password.c_str());
  } catch (const ZVException& e) {
    *why = e.GetErrorMsg();
    // An exception carrying code 0 still reports a failure, as a wrong password, so a caught
    // exception never returns 0 as if the logon had succeeded.
    return e.GetErrorCode() != 0 ? e.GetErrorCode() : RL_WRONG_PASSWORD;
  }
  auto held = std::unique_ptr<HeldEngineLogon>(new HeldEngineLogon);
  // From here the held object owns the session: returning early, or passing a null out, destroys
  // it, and its destructor logs the session out.
  held->session_ = session.release();
  if (administrator && !held->administrator()) {
    *why = "the user is not an administrator of the server [" + server + "]";
    return kNotAdministrator;
  }
  // With a null out the logon is only checked, and it ends as this function returns.
  if (out) *out = std::move(held);
  return 0;
}

HeldEngineLogon::~HeldEngineLogon() {
  auto* session = static_cast<ZVSession*>(session_);
  // Guards the case where the session was never set.
  if (!session) return;
  ZVOwnerScope owner;
  try {
    session->Logout();
  } catch (const ZVException&) {
    // Ended already (an administrator ended the task): nothing is left to end.
  }
  delete session;
}

bool HeldEngineLogon::administrator() const {
  // Like owner(), this reads the session unchecked, so it needs an object that open() filled.
  return rlIsAdministrator(static_cast<ZVSession*>(session_)->GetHandle()) == 1;
}

int32_t HeldEngineLogon::owner() const { return static_cast<ZVSession*>(session_)->GetOwner(); }

int checkEngineLogon(const std::string& server, const std::string& user, const std::string& password, std::string* why,
                     bool administrator) {
  return HeldEngineLogon::open(server, user, password, why, administrator, nullptr);
}

}  // namespace appkit
