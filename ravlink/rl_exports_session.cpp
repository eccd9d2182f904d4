// Exported functions on sessions, databases, transactions and options:
// thin adapters over the session and database classes.
#include "rl_core.h"
#include "rl_users.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

using namespace ravlink_detail;

namespace {

// `first` chooses FirstDatabase or NextDatabase, and catalogWalk fills the caller's name and path
// buffers from the strings found.
int databaseWalk(RLHANDLE session, bool first, char* name, int nameSize, char* path, int pathSize) {
  auto s = handleAs<ZVSession>(session);
  return catalogWalk(
      s, [&](ZVString* n, ZVString* p) { return first ? s->FirstDatabase(n, p) : s->NextDatabase(n, p); }, name,
      nameSize, path, pathSize);
}

}  // namespace

extern "C" {

RLHANDLE rlAllocSession(int type) {
  // Any std::exception from construction becomes a null handle instead of crossing the C boundary.
  try {
    return (new ZVSession(type))->GetHandle();
  } catch (const std::exception&) {
    return nullptr;
  }
}

void rlFreeSession(RLHANDLE session) {
  auto s = handleAs<ZVSession>(session);
  s.destroy();
}

int rlLogon(RLHANDLE session, const char* server, const char* user, const char* password) {
  auto s = handleAs<ZVSession>(session);
  return codeOf(s, [&] { s->Logon(server, user, password); });
}

int rlCreateServer(const char* server) { return rlCreateServerWhy(server, nullptr, 0); }

// Each outcome goes through `answer`, which copies the text, truncated to whySize, when a buffer
// is given. The sequence is create, then check the catalog, then settle interrupted creations. A
// busy catalog counts as success with a note, and other check failures reach the outer handlers.
// Any other std::exception maps to RL_STORAGE_ERROR.
int rlCreateServerWhy(const char* server, char* why, int whySize) {
  auto answer = [&](int code, const char* text) {
    if (why != nullptr && whySize > 0) snprintf(why, size_t(whySize), "%s", text);
    return code;
  };
  try {
    createServer(server);
    try {
      checkServerCatalog(server);
    } catch (const ZVException& e) {
      if (e.GetErrorCode() != RL_BUSY) throw;
      return answer(RL_OK, e.GetErrorMsg());  // there and held by another program: a note, no failure
    }
    try {
      settleInterruptedCreations(server);
    } catch (const ZVException&) {
      // each name is settled at its next use as well
    }
    return answer(RL_OK, "");
  } catch (const ZVException& e) {
    return answer(e.GetErrorCode(), e.GetErrorMsg());
  } catch (const std::exception& e) {
    return answer(RL_STORAGE_ERROR, e.what());
  }
}

int rlCreateSession(RLHANDLE session, const char* server, const char* user, const char* password) {
  auto s = handleAs<ZVSession>(session);
  if (!s) return RL_BAD_HANDLE;
  // Null user and password become empty strings. The session handle is used only to run the call
  // through codeOf.
  return codeOf(s, [&] { createServer(server, user ? user : "", password ? password : ""); });
}

int rlChangeUser(const char* server, const char* user, int change, const char* password, char* out, int outSize) {
  if (!out || outSize < 1) return RL_BAD_ARGUMENT;
  // The message buffer is cleared first, so a success leaves it empty.
  out[0] = '\0';
  static const UserChange kChanges[] = {UserChange::kSetPassword, UserChange::kMarkAdministrator,
                                        UserChange::kUnmarkAdministrator, UserChange::kRemove};
  try {
    if (change < RL_USER_SET_PASSWORD || change > RL_USER_REMOVE) fail(RL_BAD_ARGUMENT, "Unknown change of a user");
    // The change code is used as an index at change - 1 into the four entries of kChanges, so the
    // codes from RL_USER_SET_PASSWORD to RL_USER_REMOVE follow that table's order.
    changeServerUser(server, user ? user : "", kChanges[change - 1], password ? password : "");
    return RL_OK;
  } catch (const ZVException& e) {
    snprintf(out, size_t(outSize), "%s", e.GetErrorMsg());
    return e.GetErrorCode();
  }
}

int rlShippedPasswordKept(const char* server) { return shippedPasswordKept(server) ? 1 : 0; }

int rlLogout(RLHANDLE session) {
  auto s = handleAs<ZVSession>(session);
  return codeOf(s, [&] { s->Logout(); });
}

int zvdbIsActiveSession(RLHANDLE handle) {
  auto b = handleAs<ZVBase>(handle);
  if (!b) return 0;
  Logon* logon = Access::logon(b);
  // The answer is 1 only when the handle's logon exists and is logged on.
  return logon && logon->loggedOn ? 1 : 0;
}

int rlIsAdministrator(RLHANDLE session) {
  auto s = handleAs<ZVSession>(session);
  if (!s) return 0;
  Logon* logon = Access::logon(s);
  // A logon an administrator ended holds no right, also before its next call ends it.
  return logon && logon->loggedOn && !logon->killed.load() && monitor::isAdministrator(*logon) ? 1 : 0;
}

// An ended logon answers RL_LOGON_KILLED if its owner, 1 or above, is recorded as killed, and
// RL_LOGON_ENDED otherwise. A live logon compares its credential with the catalog's, a user
// missing from the catalog counts as changed, and an entry not read within 100 ms answers
// RL_LOGON_UNANSWERED.
int rlLogonUserUnchanged(int32_t owner) {
  constexpr int kMostWaitMs = 100;  // the caller holds its token's lock meanwhile
  std::shared_ptr<Logon> logon = monitor::logonOf(owner);
  // An ended logon says nothing of its user: its holder is told how it ended.
  if (!logon || logon->killed.load()) {
    std::lock_guard<std::mutex> lock(engine().mutex);
    return owner >= 1 && engine().killedOwners.count(owner) ? RL_LOGON_KILLED : RL_LOGON_ENDED;
  }
  // Set before the logon got its number, and kept until it ends.
  CatalogUser user;
  switch (readCatalogUser(logon->serverDir, logon->user, kMostWaitMs, &user)) {
    case CatalogAnswer::kFound:
      return user.credential == logon->credential ? RL_LOGON_USER_UNCHANGED : RL_LOGON_USER_CHANGED;
    case CatalogAnswer::kMissing:
      return RL_LOGON_USER_CHANGED;
    case CatalogAnswer::kUnreadable:
      break;
  }
  return RL_LOGON_UNANSWERED;
}

int rlCreateDatabase(RLHANDLE session, const char* name, int mode) {
  auto s = handleAs<ZVSession>(session);
  return codeOf(s, [&] { s->CreateDatabase(name, ""); });
}

int rlDeleteDatabase(RLHANDLE session, const char* name) {
  auto s = handleAs<ZVSession>(session);
  return codeOf(s, [&] { s->DeleteDatabase(name); });
}

int rlFirstDatabase(RLHANDLE session, char* name, int nameSize, char* path, int pathSize) {
  return databaseWalk(session, true, name, nameSize, path, pathSize);
}

int rlNextDatabase(RLHANDLE session, char* name, int nameSize, char* path, int pathSize) {
  return databaseWalk(session, false, name, nameSize, path, pathSize);
}

int rlGetError(RLHANDLE handle) {
  auto b = handleAs<ZVBase>(handle);
  // A handle that does not resolve gives RL_BAD_HANDLE instead of a stored error.
  return b ? b->GetError() : RL_BAD_HANDLE;
}

int rlStartClient(void) { return RL_OK; }

void* rlAllocMemory(int count, int size) {
  // A count or size that is not positive gives null. Blocks come zeroed from calloc and are
  // released with rlFreeMemory.
  if (count <= 0 || size <= 0) return nullptr;
  return std::calloc(size_t(count), size_t(size));
}

void rlFreeMemory(void* block) { std::free(block); }

int rlBeginTransaction(RLHANDLE handle) {
  auto b = handleAs<ZVBase>(handle);
  return codeOf(b, [&] { b->Begin(); });
}

int rlCommitTransaction(RLHANDLE handle) {
  auto b = handleAs<ZVBase>(handle);
  return codeOf(b, [&] { commitTransaction(b); });
}

int rlAbortTransaction(RLHANDLE handle) {
  auto b = handleAs<ZVBase>(handle);
  return codeOf(b, [&] { abortTransaction(b); });
}

int rlSetWriteWaited(RLHANDLE handle, int64_t waitedMs) {
  auto b = handleAs<ZVBase>(handle);
  return codeOf(b, [&] {
    if (waitedMs < 0) fail(RL_BAD_ARGUMENT, "A write cannot have waited less than nothing");
    Logon* logon = Access::logon(b);
    if (!logon) fail(RL_NOT_OPEN, "The session is not logged on");
    // The mark is cleared first, so a wait of 0 leaves none. A positive wait sets it to now minus
    // min(waitedMs, kBusyTimeoutMs).
    logon->nextWriteWaitingSince = {};
    // Any wait past the time-out ends the same way: the bound keeps the clock arithmetic in range.
    if (waitedMs > 0)
      logon->nextWriteWaitingSince =
          std::chrono::steady_clock::now() - std::chrono::milliseconds(std::min<int64_t>(waitedMs, kBusyTimeoutMs));
  });
}

// A null value is passed on as an empty string.
int rlSetClientOption(int option, const char* value) { return setClientOption(option, value ? value : ""); }

int32_t rlGetCurrentOwner(void) { return currentOwner(); }

int rlSetCurrentOwner(int32_t owner) { return setCurrentOwner(owner); }

}  // extern "C"
