// One user's share of a tool's pool, and the engine's administrator check of
// the tools that bind the engine by name.
#include <limits>
#include <set>

#include "appkit.h"
#include "owner_scope.h"

namespace appkit {

namespace {

constexpr size_t kNone = std::numeric_limits<size_t>::max();

// The least recently used idle holding for which pick holds, or kNone.
template <class Pick>
size_t leastRecentIdle(const std::vector<PoolHolding>& held, Pick pick) {
  size_t found = kNone;
  for (size_t i = 0; i < held.size(); ++i)
    if (held[i].idle && pick(held[i]) && (found == kNone || held[i].lastUse < held[found].lastUse)) found = i;
  return found;
}

RoomDecision letGoOrRefuse(size_t index, bool administrator) {
  return index == kNone ? RoomDecision{RoomDecision::kRefused, 0, administrator}
                        : RoomDecision{RoomDecision::kLetGo, index, administrator};
}

}  // namespace

size_t userShare(size_t whole) { return std::max<size_t>(1, whole / 2); }

RoomDecision makeRoom(const std::vector<PoolHolding>& held, size_t whole, const std::string& foldedUser,
                      Administrator administrator) {
  // A user with one holding known an administrator's is one for the others too.
  std::set<std::string> administrators;
  for (const PoolHolding& h : held)
    if (h.administrator) administrators.insert(h.user);
  if (administrators.count(foldedUser)) administrator = Administrator::kYes;
  size_t own = 0;
  for (const PoolHolding& h : held) own += h.user == foldedUser ? 1 : 0;
  bool atShare = own >= userShare(whole), full = held.size() >= whole;
  if (!atShare && !full) return {RoomDecision::kFree, 0, administrator == Administrator::kYes};
  if (administrator == Administrator::kUnknown) return {RoomDecision::kAskAdministrator, 0, false};
  bool isAdministrator = administrator == Administrator::kYes;
  // An administrator's share is the whole pool: it may always connect.
  if (atShare && !isAdministrator)
    return letGoOrRefuse(leastRecentIdle(held, [&](const PoolHolding& h) { return h.user == foldedUser; }), false);
  if (!full) return {RoomDecision::kFree, 0, isAdministrator};
  if (!isAdministrator) return {RoomDecision::kRefused, 0, false};
  // A user never found an administrator counts as none: no check asks for
  // another user's password. Without such a place the administrator's own
  // least recently used idle one goes, so that its own idle logons, held
  // until they idle out, never lock it out of the pool.
  size_t index = leastRecentIdle(
      held, [&](const PoolHolding& h) { return h.user != foldedUser && !administrators.count(h.user); });
  if (index == kNone) index = leastRecentIdle(held, [&](const PoolHolding& h) { return h.user == foldedUser; });
  return letGoOrRefuse(index, true);
}

// ---- the engine's administrator check, bound by name ---------------------------------------------

namespace {

struct EngineCalls {
  void* (*zvdbAllocSession)(int32_t) = nullptr;
  int32_t (*zvdbLogon)(void*, const char*, const char*, const char*) = nullptr;
  void (*zvdbFreeSession)(void*) = nullptr;
  int (*rlIsAdministrator)(void*) = nullptr;
  int32_t (*rlGetCurrentOwner)() = nullptr;
  int (*rlSetCurrentOwner)(int32_t) = nullptr;
};

const EngineCalls* engineCalls() {
  static const EngineCalls* bound = [] {
    static EngineCalls calls;
    char error[1024];
    int code = bindLibrary("ravlink.so", "administrator check",
                           {APPKIT_BINDING(calls, zvdbAllocSession), APPKIT_BINDING(calls, zvdbLogon),
                            APPKIT_BINDING(calls, zvdbFreeSession), APPKIT_BINDING(calls, rlIsAdministrator),
                            APPKIT_BINDING(calls, rlGetCurrentOwner), APPKIT_BINDING(calls, rlSetCurrentOwner)},
                           error);
    return code == 0 ? &calls : nullptr;
  }();
  return bound;
}

}  // namespace

bool engineAdministrator(const std::string& server, const std::string& user, const std::string& password) {
  const EngineCalls* engine = engineCalls();
  if (!engine) return false;
  ZVOwnerScope scope(engine->rlGetCurrentOwner, engine->rlSetCurrentOwner);  // the log-on makes its owner current
  bool administrator = false;
  if (void* session = engine->zvdbAllocSession(2)) {
    administrator = engine->zvdbLogon(session, server.c_str(), user.c_str(), password.c_str()) == 0 &&
                    engine->rlIsAdministrator(session) == 1;
    engine->zvdbFreeSession(session);  // logs out
  }
  return administrator;
}

}  // namespace appkit
