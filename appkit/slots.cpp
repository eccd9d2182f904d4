// The browser tools' connect command over their slot pools, the engine owner
// their slots' hooks run for, and their public commands.
#include <algorithm>

#include "VOKTBasic.h"
#include "appkit.h"
#include "vokt_base64.h"
#include "owner_scope.h"

namespace appkit {

namespace {

constexpr size_t kMaxServerName = 255;
constexpr size_t kMaxCommandInMessage = 256;

// The member's text when it is a text.
json_object* textMember(json_object* object, const char* key) {
  json_object* value = nullptr;
  return json_object_object_get_ex(object, key, &value) && json_object_is_type(value, json_type_string) ? value
                                                                                                        : nullptr;
}

std::string refusal(const char* command, const char* detail) { return std::string(command) + detail; }

// false when the reply is final already (an error).
bool readConnectRequest(const char* command, json_object* request, json_object* reply, SlotConnectRequest* out) {
  json_object* info = nullptr;
  if (!zvJsonGetByName(request, "serverInfo", &info) || !json_object_is_type(info, json_type_object)) {
    zvJsonSetError(9007, refusal(command, " - Invalid parameter - Missing serverInfo in the request").c_str(), reply);
    return false;
  }
  if (json_object* server = textMember(info, "serverName"))
    out->server.assign(json_object_get_string(server), size_t(json_object_get_string_len(server)));
  else
    out->server = toolSettings().localServer;
  json_object* user = textMember(info, "userName");
  json_object* password = textMember(info, "userPassword");
  if (!user || !password) {
    // Nothing to log on with: an empty answer would read as neither success nor refusal.
    zvJsonSetError(9007, refusal(command, " - Invalid parameter - Missing userName or userPassword in serverInfo").c_str(),
                   reply);
    return false;
  }
  // The page sends them in base64, its padding perhaps left out; a NUL byte
  // they hold is the logon check's to refuse.
  auto decode = [](json_object* text, std::string* into) {
    into->clear();
    return vokt_base64_decode_text(json_object_get_string(text), size_t(json_object_get_string_len(text)),
                                  vokt_base64_padding::optional, into);
  };
  if (!decode(user, &out->user) || !decode(password, &out->password)) {
    zvJsonSetError(9007, refusal(command, " - Invalid parameter - The credentials are not base64").c_str(), reply);
    return false;
  }
  out->server.resize(std::min(out->server.size(), kMaxServerName));
  return true;
}

}  // namespace

json_object* connectedResult(int idleTimeout, const std::string& token) {
  json_object* result = zvJsonAlloc();
  zvJsonAddInt(result, "timeout", idleTimeout);
  zvJsonAddString(result, "token", token.c_str());
  return result;
}

std::string commandText(const char* command) { return std::string(command).substr(0, kMaxCommandInMessage); }

const PublicCommand* findPublicCommand(const char* command, std::span<const PublicCommand> commands) {
  for (const auto& c : commands)
    if (strcasecmp(command, c.name) == 0) return &c;
  return nullptr;
}

bool runPublicCommand(const char* command, std::span<const PublicCommand> commands, json_object* request,
                      json_object** reply) {
  const PublicCommand* found = findPublicCommand(command, commands);
  if (found) found->run(request, reply);
  return found != nullptr;
}

int32_t runForOwner(int32_t owner, EngineOwnerAccess access, const std::function<void()>& run) {
  ZVOwnerScope scope(owner, access.get, access.set);
  run();
  return scope.current();
}

void answerSlotCommand(json_object* reply, const char* command, int code, const char* detail) {
  if (code == 0) {
    zvJsonSetSuccess(reply);
    return;
  }
  std::string text = command ? commandText(command) + " - " + detail : detail;
  zvJsonSetError(code, text.c_str(), reply);
}

// The throttle's turn comes before open takes the tool's lock, so that a
// client that keeps failing holds up no one else.
void connectSlot(const char* application, const char* command, json_object* request, json_object* reply,
                 const std::function<int(const SlotConnectRequest&)>& open) {
  SlotConnectRequest connect;
  if (!readConnectRequest(command, request, reply, &connect)) return;
  LogonRequest logon;
  logon.application = application;
  logon.user = connect.user;
  logon.password = connect.password;
  logon.server = connect.server;
  logon.address = clientAddress();
  logon.log = toolSettings().log;
  int code = 0;
  LogonResult result = checkLogon(logon, [&](std::string* why) {
    code = open(connect);
    if (code == kSlotPoolFull) {
      *why = "Connection pool is full";
      return 9022;
    }
    if (code != 0) *why = "Connection error";
    return code;
  });
  switch (result.verdict) {
    case LogonVerdict::kLoggedOn:
      return;
    case LogonVerdict::kMalformed:
      zvJsonSetError(9007,
                     refusal(command, " - Invalid parameter - a credential or the server name holds a NUL byte").c_str(),
                     reply);
      return;
    case LogonVerdict::kTooManyAttempts:
      zvJsonSetError(kTooManyAttempts, refusal(command, " - too many attempts").c_str(), reply);
      return;
    case LogonVerdict::kRefused:
      if (code == kSlotPoolFull)
        zvJsonSetError(9022, refusal(command, " - Connection pool is full").c_str(), reply);
      else
        zvJsonSetError(code, refusal(command, " - Connection error").c_str(), reply);
      return;
  }
}

}  // namespace appkit
