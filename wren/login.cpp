// "login": a database session logged on with the caller's credentials,
// registered under a new token.
#include "wren.h"

namespace wren {

void login(Call& call) {
  traceMethod("login");
  appkit::LogonRequest logon;
  logon.application = "wren";
  logon.user = readText(call.params, "username", "");
  logon.password = readText(call.params, "password", "");
  if (logon.user.empty() || logon.password.empty()) {
    setError(call.reply, -1, "Username or Password missing or isn't a string.");
    return;
  }
  logon.address = call.client.address;
  logon.log = appkit::toolSettings().log;
  logon.malformedCode = -1;
  auto entry = std::make_shared<AuthEntry>();
  entry->password = logon.password;
  entry->session = std::make_unique<EasySession>();
  // The round trip to the server runs outside the registry's lock; a
  // refused log-on frees its session with the entry.
  appkit::LogonResult result = appkit::checkLogon(logon, [&](std::string* why) {
    try {
      entry->session->Logon(kLinkedServer, logon.user, logon.password);
    } catch (const ZVException& refused) {
      *why = refused.GetErrorMsg();
      return refused.GetErrorCode() != 0 ? refused.GetErrorCode() : -1;
    }
    return 0;
  });
  switch (result.verdict) {
    case appkit::LogonVerdict::kLoggedOn:
      break;
    case appkit::LogonVerdict::kMalformed:
      // The engine takes C texts: a NUL inside would cut the credential.
      setError(call.reply, -1, "Username or Password holds a NUL character.");
      return;
    case appkit::LogonVerdict::kTooManyAttempts:
      setError(call.reply, result.code, "too many attempts");
      return;
    case appkit::LogonVerdict::kRefused:
      setError(call.reply, result.code, result.why);
      return;
  }
  entry->user = entry->session->GetUserLogonName();
  entry->connection = call.client.id;
  entry->recheck = appkit::UserRecheck("wren", entry->session->GetOwner(), entry->user, logon.log);
  std::string refusal;
  std::string token = registerLogin(std::move(entry), &refusal);
  if (token.empty()) {
    setError(call.reply, -1, refusal);
    return;
  }
  call.client.authenticated = true;
  call.result()["authToken"] = token;
}

}  // namespace wren
