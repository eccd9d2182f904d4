// The administration application: its entry points, the function table, and
// the login tokens with their idle reaper.
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "../internal.h"
#include "admin.h"
#include "yxenv.h"
#include "appkit.h"
#include "ravlink.h"

namespace osprey::admin {

namespace {

constexpr int32_t kDefaultIdleSeconds = 600;
constexpr const char* kIdleVariable = "OSPREY_ADMIN_TOKEN_IDLE_SECONDS";
constexpr auto kReaperPause = std::chrono::milliseconds(5000);
constexpr size_t kUserNameMax = 64;
constexpr size_t kPasswordMax = 1024;
constexpr size_t kRandomBytes = 64;
// The live log-ins of one user at most: each holds an engine log-on, and a
// script logging in without logging out must not pile them up.
constexpr size_t kLoginsPerUser = 16;

constexpr const char* kLoginFunction = "adminLogin";
constexpr size_t kSmallBodyMax = 64 * 1024;
constexpr size_t kCommandBodyMax = 1024 * 1024;
constexpr size_t kSaveBodyMax = 8 * 1024 * 1024;

// One login's token: every login gets its own, so that a logout ends
// exactly the session that asked.
class ConnToken {
 public:
  virtual ~ConnToken() { explicit_bzero(token.data(), token.size()); }
  std::string token;  // 128 upper-case hexadecimal characters
  std::string user;   // as logged in, upper case: bounds the user's logins, names the token's refusals in the log
  // The login's engine log-on, open while the token lives: each call asks
  // the catalog through it whether the user is still an administrator.
  std::unique_ptr<appkit::HeldEngineLogon> logon;
  // Whether the log-on's user is still in the catalog with the password it
  // logged in with: the token goes at its first use after either changed.
  appkit::UserRecheck recheck;
};

struct FunctionEntry {
  AdminFunction function;
  // Runs outside the admin mutex (after the token check): it checks a
  // password, which costs a key derivation, and shares no state it guards.
  bool unlocked = false;
};

int32_t adminLogin(const char* token, json_object* request, json_object* reply);
int32_t adminLogout(const char* token, json_object* request, json_object* reply);

// The table's rows, in the order they are added.
const struct {
  const char* name;
  FunctionEntry entry;
} kFunctions[] = {
    {"adminLogin", {adminLogin}},
    {"adminLogout", {adminLogout}},
    {"adminGetServiceList", {adminGetServiceList}},
    {"adminGetServiceConfig", {adminGetServiceConfig}},
    {"adminSaveServiceConfig", {adminSaveServiceConfig}},
    {"adminGetServiceConfigVersionList", {adminGetServiceConfigVersionList}},
    {"adminRestartService", {adminRestartService}},
    {"adminStopService", {adminStopService}},
    {"adminStartService", {adminStartService}},
    {"adminSetAuthentication", {adminSetAuthentication, true}},
    {"integration/mqtt", {zvAdminMQTTExec}},
};

// Process-wide state of the application. Never destroyed: a process that
// ends without term must not meet a running reaper in a destructor.
struct AdminState {
  std::mutex mutex;  // every router call, and the reaper's walk
  std::unique_ptr<YXHashTable<FunctionEntry>> functions;
  // A token unused for the idle time is gone.
  std::unique_ptr<appkit::TokenRegistry<std::unique_ptr<ConnToken>>> tokens;
  appkit::IdleReaper reaper;
  std::string documentRoot = "./web";
  int32_t idleSeconds = kDefaultIdleSeconds;
};

AdminState& state() {
  static AdminState* instance = new AdminState;
  return *instance;
}

void randomBytes(uint8_t* out, size_t size) {
  if (!appkit::randomBytes(out, size))
    yxThrowSysError("randomBytes", errno, "No random bytes for a token", __FILE__, __LINE__);
}

// SHA-512 of secret bytes, the user and the password, a NUL between the two
// so that no two pairs give the same text.
std::string keyedDigest(const uint8_t* secret, const std::string& user, const std::string& password) {
  std::string text(reinterpret_cast<const char*>(secret), kRandomBytes);
  text += user;
  text += '\0';
  text += password;
  std::string digest = sha2Hex(text.data(), text.size(), 64);
  explicit_bzero(text.data(), text.size());
  return digest;
}

int32_t answer(json_object* reply, int32_t code, const char* text) { return zvJsonSetError(code, text, reply); }

int32_t answerFormatted(json_object* reply, int32_t code, const char* context, const char* message) {
  char text[kMessageSize];
  snprintf(text, sizeof text, "%s - %s", context, message);
  return zvJsonSetError(code, text, reply);
}

using TokenTable = appkit::TokenRegistry<std::unique_ptr<ConnToken>>;

void reaperTurn() {
  AdminState& s = state();
  std::lock_guard<std::mutex> hold(s.mutex);
  if (s.tokens) s.tokens->expire();
}

}  // namespace

// Logs on to the local database server and off again: 0, or the engine's
// code with its message; kNotAdministrator for a user the server's catalog
// does not mark as its administrator, when one is asked for.
int checkCredentials(const std::string& user, const std::string& password, std::string* message,
                     bool administrator) {
  return appkit::checkEngineLogon(localServerName(), user, password, message, administrator);
}

namespace {

int32_t logLine(const char* message, int32_t code);

int32_t newToken(TokenTable& tokens, const std::string& user, const std::string& password,
                 std::unique_ptr<appkit::HeldEngineLogon> logon, json_object* reply, std::string* text) {
  uint8_t salt[kRandomBytes];
  randomBytes(salt, sizeof salt);
  auto token = std::make_unique<ConnToken>();
  token->token = keyedDigest(salt, user, password);
  explicit_bzero(salt, sizeof salt);
  token->user = user;
  token->recheck = appkit::UserRecheck("osprey admin", logon ? logon->owner() : -1, user, logLine);
  token->logon = std::move(logon);
  *text = token->token;
  try {
    // At the user's bound their least recently used login ends: only the
    // user's own logins, made with the password, can push it out.
    tokens.expire();
    tokens.makeRoom([&](const std::unique_ptr<ConnToken>& held) { return held->user == user; }, kLoginsPerUser,
                    [](const std::unique_ptr<ConnToken>&) { return true; });
    tokens.add(*text, std::move(token));
  } catch (const std::bad_alloc&) {
    text->clear();
    return answer(reply, kErrAlloc,
                  "Unexpected exception - Not able to generate connection token for the given user name and "
                  "password.");
  }
  return 0;
}

// A text member of the request with its whole length: JSON may carry a NUL
// byte inside a string, where a C string would end early.
bool textMember(json_object* request, const char* name, std::string* text) {
  json_object* value = nullptr;
  if (request == nullptr || !json_object_object_get_ex(request, name, &value) ||
      json_object_get_type(value) != json_type_string)
    return false;
  text->assign(json_object_get_string(value), static_cast<size_t>(json_object_get_string_len(value)));
  return true;
}

int32_t logLine(const char* message, int32_t code) {
  logf(code, "%s", message);
  return 0;
}

// Runs without the admin mutex: checking a password costs a key derivation,
// and a flood of wrong ones must not hold every other administration call.
int32_t adminLogin(const char*, json_object* request, json_object* reply) {
  std::string user;
  if (!textMember(request, "username", &user) || user.empty())
    return answer(reply, kErrInvalid, "Invalid parameter - Missing user name property at the request.");
  // A longer name would be cut to another user's: refused, and logged as every refused logon is.
  if (user.size() > kUserNameMax) {
    logf(OSPREY_LOG_WARNING, "osprey admin: logon of user [%s] from %s refused - a user name longer than %zu characters",
         appkit::loggableName(user).c_str(), appkit::loggableText(VOKTClientAddress(), 128).c_str(), kUserNameMax);
    return answer(reply, kErrInvalid, "Invalid parameter - The user name is longer than 64 characters.");
  }
  std::string password;
  if (!textMember(request, "password", &password))
    return answer(reply, kErrInvalid, "Invalid parameter - Missing user password property at the request.");
  if (password.size() > kPasswordMax)
    return answer(reply, kErrInvalid, "Invalid parameter - The user password is longer than 1024 characters.");
  appkit::LogonRequest logon;
  logon.application = "osprey admin";
  logon.user = user;
  logon.password = password;
  logon.address = VOKTClientAddress();
  logon.log = logLine;
  // Only an administrator of the server may log in: everything the
  // application does (configurations, services, the broker's commands) is
  // the server's administrators' call.
  std::unique_ptr<appkit::HeldEngineLogon> held;
  appkit::LogonResult result = appkit::checkLogon(logon, [&](std::string* why) {
    return appkit::HeldEngineLogon::open(localServerName(), user, password, why, true, &held);
  });
  switch (result.verdict) {
    case appkit::LogonVerdict::kLoggedOn:
      break;
    case appkit::LogonVerdict::kMalformed:
      // Cut at the NUL, "ADMIN\0x" would log on as ADMIN.
      return answer(reply, kErrInvalid, "Invalid parameter - The user name or password holds a NUL character.");
    case appkit::LogonVerdict::kTooManyAttempts:
      return answer(reply, appkit::kTooManyAttempts, "Invalid parameter - too many attempts");
    case appkit::LogonVerdict::kRefused:
      if (appkit::refusedCredentials(result.code))
        return answer(reply, kErrInvalid,
                      "Invalid parameter - Not able to log on with the given user name and password.");
      if (result.code == appkit::kNotAdministrator)
        return answer(reply, result.code,
                      "adminLogin - Error - only an administrator of this server uses the administration functions");
      return answerFormatted(reply, result.code, "zvGalenaLogin - Not able to check the user at the local server",
                             result.why.c_str());
  }
  for (char& c : user) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));

  AdminState& s = state();
  std::lock_guard<std::mutex> hold(s.mutex);
  if (!s.tokens)
    return answer(reply, kErrNoTokenTable,
                  "Unexpected exception - Token list is not allocated. Please restart server.");
  std::string text;
  int32_t code = newToken(*s.tokens, user, password, std::move(held), reply, &text);
  if (code != 0) return code;
  zvJsonSetError(0, "Success", reply);
  zvJsonAddString(reply, "token", text.c_str());
  return 0;
}

// Ends the login at once; the user's other logins go on.
int32_t adminLogout(const char* token, json_object*, json_object* reply) {
  state().tokens->remove(token);  // the router checked it a moment ago
  return answer(reply, 0, "Success");
}

// Whether the token's user is still an administrator of the server, asked
// of the catalog at each call: a user whose right was taken back after the
// login reaches nothing more with the token, which goes (its log-on ends).
// The answer to a token that names no live login: for one that went as its
// engine log-on ended (an administrator ended it through the monitor), it
// says so.
int32_t answerTokenGone(json_object* reply, bool ended = false, bool killed = false) {
  const char* why = !ended ? "" : killed ? ": its logon was ended by an administrator" : ": its logon was ended";
  char text[kMessageSize];
  snprintf(text, sizeof text,
           "Invalid parameter - Not able to find login object for the given token%s. Please check if token is valid "
           "or call adminLogin again to reconnect.",
           why);
  return answer(reply, kErrInvalid, text);
}

int32_t checkStillAdministrator(TokenTable& tokens, const char* function, const char* token, json_object* reply) {
  std::unique_ptr<ConnToken>* found = tokens.find(token, false);
  if (found != nullptr && (*found)->logon && (*found)->logon->administrator()) return 0;
  // A log-on that ended is no right taken back: the token goes as an ended one.
  if (found != nullptr && (*found)->recheck.logonEnded()) {
    int32_t code = answerTokenGone(reply, true, (*found)->recheck.killed());
    tokens.remove(token);
    return code;
  }
  std::string user = found != nullptr ? (*found)->user : std::string();
  tokens.remove(token);
  logf(OSPREY_LOG_WARNING, "osprey admin: %s of user [%s] from %s refused - %d the user is no longer an administrator",
       appkit::loggableText(function, 128).c_str(), appkit::loggableName(user).c_str(),
       appkit::loggableText(appkit::clientAddress(), 128).c_str(), appkit::kNotAdministrator);
  return answerFormatted(reply, appkit::kNotAdministrator, function,
                         "Error - only an administrator of this server uses the administration functions");
}

// 0 when the token lives (its idle time starts again), else the code with
// the reply filled.
int32_t checkToken(const char* token, json_object* reply) {
  AdminState& s = state();
  if (!s.tokens)
    return answer(reply, kErrNoTokenTable,
                  "Unexpected exception - Token list is not allocated. Please restart server.");
  if (token == nullptr || token[0] == '\0') return answer(reply, kErrMissing, "Missing connection token.");
  // An expired one is removed, and so is one whose log-on ended or whose user changed.
  bool ended = false, killed = false;
  std::unique_ptr<ConnToken>* found = s.tokens->find(token, true, [&](const std::string&, std::unique_ptr<ConnToken>& gone) {
    ended = gone->recheck.ended();
    killed = gone->recheck.killed();
  });
  if (found == nullptr) return answerTokenGone(reply, ended, killed);
  return 0;
}

// The function a call names, once its token lives; null with the refusal
// in reply and its code in *code. Under the admin mutex.
FunctionEntry* admittedFunction(AdminState& s, const char* name, const char* token, json_object* reply,
                                int32_t* code) {
  if (!s.functions) {
    *code = answer(reply, kErrNotActive, "Web application not active - admin function hash table is not allocated yet.");
    return nullptr;
  }
  FunctionEntry* entry = s.functions->Get(name);
  if (entry == nullptr) {
    char text[kMessageSize];
    snprintf(text, sizeof text, "Function [%.900s] not found", name);
    *code = answer(reply, kErrFunctionNotFound, text);
    return nullptr;
  }
  *code = checkToken(token, reply);
  return *code == 0 ? entry : nullptr;
}

int32_t idleSecondsFromEnvironment() {
  return static_cast<int32_t>(yx::environmentSetting(kIdleVariable));
}

void createTables(AdminState& s) {
  auto functions = std::make_unique<YXHashTable<FunctionEntry>>(11);
  functions->ownsValues = 0;
  for (const auto& row : kFunctions)
    if (!functions->Add(row.name, const_cast<FunctionEntry*>(&row.entry)))
      YX_THROW("init", YX_KIND_SYSTEM, kErrAlloc, "Not able to fill the admin function table");
  s.functions = std::move(functions);
}

void stopReaper(AdminState& s) {
  {
    std::lock_guard<std::mutex> hold(s.mutex);
    s.tokens.reset();
  }
  s.reaper.stop();
}

}  // namespace

int64_t adminBodyLimit(const char* function) {
  if (function == nullptr) return kSmallBodyMax;
  // A 4 MiB configuration as JSON text: its quotes, backslashes and line
  // ends escaped, twice its length leaves room for them.
  if (strcasecmp(function, "adminSaveServiceConfig") == 0) return kSaveBodyMax;
  if (strcasecmp(function, "integration/mqtt") == 0) return kCommandBodyMax;
  return kSmallBodyMax;
}

int32_t requestCredentialsRefused(WebAppRequestRecord* request, void** reply) {
  const char* name = request->url[0] == '/' ? request->url + 1 : request->url;
  if (std::strcmp(name, kLoginFunction) == 0) return appkit::logOnBodyRefused(request->bodyLength, adminBodyLimit(name));
  zvJsonPtr refusal(zvJsonAlloc());
  if (!refusal) return 0;
  try {
    AdminState& s = state();
    std::lock_guard<std::mutex> hold(s.mutex);
    int32_t code = 0;
    if (admittedFunction(s, name, request->token, refusal.get(), &code) != nullptr) return 0;
  } catch (...) {
    return 0;  // the router answers once the body is in
  }
  *reply = refusal.release();
  return 200;
}

zvJsonPtr bodyTooLongReply(int64_t limit) {
  char text[kMessageSize];
  snprintf(text, sizeof text, "Invalid parameter - The request body is longer than %lld bytes.",
           static_cast<long long>(limit));
  zvJsonPtr reply(zvJsonAlloc());
  zvJsonSetError(kErrInvalid, text, reply.get());
  return reply;
}

const std::string& documentRoot() { return state().documentRoot; }

std::string callerOfToken(const char* token) {
  AdminState& s = state();
  std::unique_ptr<ConnToken>* found = s.tokens && token != nullptr ? s.tokens->find(token, false) : nullptr;
  const std::string user = found != nullptr ? (*found)->user : std::string();
  return "user [" + appkit::loggableName(user) + "] from " + appkit::loggableText(appkit::clientAddress(), 128);
}

std::string callerOfTokenLocking(const char* token) {
  std::lock_guard<std::mutex> hold(state().mutex);
  return callerOfToken(token);
}

int32_t tokenIdleSeconds() { return state().idleSeconds; }

}  // namespace osprey::admin

using namespace osprey::admin;

extern "C" {

OSPREY_EXPORT int32_t init(WebAppInitRecord* record, char* error, WebServerThreadData*) {
  AdminState& s = state();
  snprintf(record->description, kMessageSize, "%s", "Admin Application");
  record->configType = "";
  record->configPath[0] = '\0';
  error[0] = '\0';
  stopReaper(s);  // an init without its term: start afresh
  std::lock_guard<std::mutex> hold(s.mutex);
  s.documentRoot = record->documentRoot != nullptr && record->documentRoot[0] != '\0' ? record->documentRoot : "./web";
  s.idleSeconds = idleSecondsFromEnvironment();
  try {
    createTables(s);
  } catch (const YXException& e) {
    snprintf(error, kMessageSize, "Not able to create mutex for admin web application - %.900s", e.GetErrorMsg());
    return e.GetErrorCode();
  }
  try {
    s.tokens = std::make_unique<TokenTable>(int64_t(s.idleSeconds) * 1000);
    s.tokens->setStillHolds([](std::unique_ptr<ConnToken>& token) { return token->recheck.holds(); });
  } catch (const std::bad_alloc& e) {
    snprintf(error, kMessageSize, "Not able to create connection token hash table - %.900s", e.what());
    return kErrAlloc;
  }
  try {
    s.reaper.start(kReaperPause, reaperTurn);
  } catch (const std::system_error& e) {
    s.tokens.reset();
    snprintf(error, kMessageSize, "Not able to create the inactive check thread - %d - Couldn't create thread - %s",
             e.code().value(), e.what());
    return e.code().value();
  }
  return 0;
}

OSPREY_EXPORT int32_t term(char* error) {
  stopReaper(state());
  error[0] = '\0';
  return 0;
}

OSPREY_EXPORT int32_t router(const char* function, const char* token, json_object* request, json_object** reply) {
  if (reply == nullptr) return 0;
  *reply = zvJsonAlloc();
  if (*reply == nullptr) return 0;
  AdminState& s = state();
  const char* name = function != nullptr ? function : "";
  try {
    // The log-in takes the mutex itself, only for the token table.
    if (std::strcmp(name, kLoginFunction) == 0) {
      {
        std::lock_guard<std::mutex> hold(s.mutex);
        if (!s.functions)
          return answer(*reply, kErrNotActive,
                        "Web application not active - admin function hash table is not allocated yet.");
      }
      return adminLogin(token, request, *reply);
    }
    std::unique_lock<std::mutex> hold(s.mutex);
    int32_t code = 0;
    FunctionEntry* entry = admittedFunction(s, name, token, *reply, &code);
    if (entry == nullptr) return code;
    // A logout needs no right: it only ends the token.
    if (entry->function != adminLogout) code = checkStillAdministrator(*s.tokens, name, token, *reply);
    if (code != 0) return code;
    if (entry->unlocked) hold.unlock();
    return entry->function(token, request, *reply);
  } catch (const YXException& e) {
    // What the function had put in the reply is no answer any more.
    zvJsonRelease(*reply);
    *reply = zvJsonAlloc();
    return answerFormatted(*reply, e.GetErrorCode(), "Unexpected zvGalena router exception", e.GetErrorMsg());
  } catch (...) {
    zvJsonRelease(*reply);
    *reply = zvJsonAlloc();
    return answer(*reply, kErrNotActive, "Unhandled exception");
  }
}

}  // extern "C"
