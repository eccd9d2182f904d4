// The logon throttle of the process: built into web/logongate.so, which every
// application and the broker link, so that one count per address and per
// user holds whichever application a guess comes through.
#include <algorithm>
#include <cctype>
#include <vector>

#include "appkit.h"

namespace appkit {

namespace {

std::string addressKey(const std::string& address) { return "a:" + address; }
std::string userKey(const std::string& user) { return "u:" + foldedUserName(user); }
std::string pairKey(const std::string& user, const std::string& address) {
  return foldedUserName(user) + '\n' + address;
}

constexpr int64_t kMinuteMs = 60 * 1000;

int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string foldedUserName(const std::string& user) {
  std::string folded = user;
  for (char& c : folded) c = char(std::toupper(static_cast<unsigned char>(c)));
  return folded;
}

// The library holds only the throttle: its clock is its own.
LogonThrottle::LogonThrottle(Clock clock) : clock_(clock ? std::move(clock) : Clock(steadyMs)) {}

LogonThrottle& LogonThrottle::shared() {
  // Never destroyed: an application thread may still be in a logon while the process ends.
  static LogonThrottle* instance = new LogonThrottle;
  return *instance;
}

LogonThrottle::Entry* LogonThrottle::find(const std::string& key, int64_t now) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  if (it->second.inFlight == 0 && now - it->second.lastActivity > kForgetAfterMs) {
    entries_.erase(it);
    return nullptr;
  }
  return &it->second;
}

// Drops the eighth of the idle entries quiet longest, so that a flood of new
// sources costs one pass over the table every kMaxEntries / 8 insertions.
// Entries with attempts in flight stay: their outcome is still to come.
void LogonThrottle::evictOldest() {
  std::vector<int64_t> times;
  times.reserve(entries_.size());
  for (const auto& item : entries_)
    if (item.second.inFlight == 0) times.push_back(item.second.lastActivity);
  if (times.empty()) return;
  size_t cut = std::max<size_t>(1, times.size() / 8);
  std::nth_element(times.begin(), times.begin() + std::ptrdiff_t(cut - 1), times.end());
  int64_t threshold = times[cut - 1];
  for (auto it = entries_.begin(); it != entries_.end();)
    it = it->second.inFlight == 0 && it->second.lastActivity <= threshold ? entries_.erase(it) : std::next(it);
}

// Under the mutex, after makeRoom: eviction never runs between the look-ups
// of one attempt, which hold references to their entries.
LogonThrottle::Entry& LogonThrottle::touch(const std::string& key, int64_t now) {
  if (Entry* entry = find(key, now)) return *entry;
  Entry& entry = entries_[key];
  entry.lastActivity = now;
  return entry;
}

void LogonThrottle::makeRoom() {
  if (entries_.size() + 2 > kMaxEntries) evictOldest();
}

// A source without failures has its attempts checked a few at a time (the
// others wait for them: a service logging on with many connections at once
// is no guesser). Once it has failed, the attempts beyond its free failures
// are checked one at a time and at most one a kCheckIntervalMs; the rest are
// refused at once.
LogonThrottle::Decision LogonThrottle::decide(const Entry& entry, int64_t now) const {
  if (entry.failures == 0) return entry.inFlight < kFreeFailures ? Decision::kAdmit : Decision::kWait;
  if (entry.failures + entry.inFlight < kFreeFailures) return Decision::kAdmit;
  if (entry.inFlight == 0 && (entry.lastGuardedCheck < 0 || now - entry.lastGuardedCheck >= kCheckIntervalMs))
    return Decision::kAdmitGuarded;
  return Decision::kRefuse;
}

// An address that has not failed lately is not held back by its user's
// failures: a guesser elsewhere never locks the user out. Such an address
// gets at most kFreeFailures checks before its own failures bind it to the
// user's count, for as long as it is remembered (a logon of its own does not
// free it from that).
LogonThrottle::Decision LogonThrottle::decidePair(const Entry& byUser, const Entry& byAddress, int64_t now) const {
  Decision address = decide(byAddress, now);
  if (byAddress.lastFailure < 0) return address;
  Decision user = decide(byUser, now);
  if (address == Decision::kRefuse || user == Decision::kRefuse) return Decision::kRefuse;
  if (address == Decision::kWait || user == Decision::kWait) return Decision::kWait;
  return Decision::kAdmit;
}

// Whether the user's failed checks of the last minute, with those in
// flight, fill its count; the older ones are forgotten on the way. A correct
// logon uses none of it once it is done.
bool LogonThrottle::userMinuteFull(Entry& byUser, int64_t now) {
  while (!byUser.recentFailures.empty() && now - byUser.recentFailures.front() >= kMinuteMs)
    byUser.recentFailures.pop_front();
  return byUser.recentFailures.size() + byUser.inFlight >= kUserChecksPerMinute;
}

// Only a correct password adds a pair: a guesser cannot fill the table
// to push the user's own addresses out.
void LogonThrottle::trust(const std::string& key, int64_t now) {
  if (trusted_.size() >= kMaxTrusted && !trusted_.count(key))
    trusted_.erase(std::min_element(trusted_.begin(), trusted_.end(),
                                    [](const auto& a, const auto& b) { return a.second < b.second; }));
  trusted_[key] = now;
}

bool LogonThrottle::failedLately(const std::string& key, int64_t now) const {
  auto it = failedPairs_.find(key);
  return it != failedPairs_.end() && now - it->second.first < kPairFailureMemoryMs;
}

// Bounded: the pair that failed least lately goes first. A forgotten pair
// is clean again, which costs the guesser's table more than its guesses.
void LogonThrottle::rememberFailure(const std::string& key, int64_t now) {
  auto it = failedPairs_.find(key);
  if (it != failedPairs_.end()) {
    failedPairOrder_.splice(failedPairOrder_.end(), failedPairOrder_, it->second.second);
    it->second.first = now;
    return;
  }
  if (failedPairs_.size() >= kMaxFailedPairs) {
    failedPairs_.erase(failedPairOrder_.front());
    failedPairOrder_.pop_front();
  }
  failedPairOrder_.push_back(key);
  failedPairs_.emplace(key, std::make_pair(now, std::prev(failedPairOrder_.end())));
}

// Once a user's minute is full, an address that failed for it lately is
// refused unchecked; a clean one (the user's own, from wherever it is) is
// still checked, one at a time: a guesser gets one more guess per fresh
// address, and never locks the user out.
bool LogonThrottle::enter(const std::string& user, const std::string& address, bool mayWait) {
  std::string byUserKey = userKey(user), byAddressKey = addressKey(address), pair = pairKey(user, address);
  std::unique_lock<std::mutex> lock(mutex_);
  const bool trusted = trusted_.count(pair) != 0;
  auto giveUpAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(kMaxWaitMs);
  for (;;) {
    int64_t now = clock_();
    makeRoom();
    Entry& byUser = touch(byUserKey, now);
    Entry& byAddress = touch(byAddressKey, now);
    const bool pastCount = !trusted && userMinuteFull(byUser, now);
    if (pastCount && failedLately(pair, now)) return false;
    Decision decision = decidePair(byUser, byAddress, now);
    if (decision == Decision::kRefuse) return false;
    if (pastCount && cleanTurns_.count(foldedUserName(user))) decision = Decision::kWait;
    if (decision == Decision::kWait) {
      if (!mayWait) return false;
      if (turnTaken_.wait_until(lock, giveUpAt) == std::cv_status::timeout) return false;
      continue;
    }
    bool userWaived = byAddress.lastFailure < 0;
    for (Entry* entry : {&byUser, &byAddress}) {
      if (!(entry == &byUser && userWaived) && decide(*entry, now) == Decision::kAdmitGuarded)
        entry->lastGuardedCheck = now;
      ++entry->inFlight;
      entry->lastActivity = now;
    }
    if (pastCount) cleanTurns_[foldedUserName(user)] = pair;
    return true;
  }
}

void LogonThrottle::leave(const std::string& user, const std::string& address, Outcome outcome) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    int64_t now = clock_();
    std::string pair = pairKey(user, address);
    auto turn = cleanTurns_.find(foldedUserName(user));
    if (turn != cleanTurns_.end() && turn->second == pair) cleanTurns_.erase(turn);
    if (outcome == Outcome::kLoggedOn) trust(pair, now);
    if (outcome == Outcome::kRefused) rememberFailure(pair, now);
    for (const std::string& key : {userKey(user), addressKey(address)}) {
      auto it = entries_.find(key);
      if (it == entries_.end()) continue;  // never: entries in flight are kept
      Entry& entry = it->second;
      if (entry.inFlight > 0) --entry.inFlight;
      entry.lastActivity = now;
      if (outcome == Outcome::kRefused) {
        ++entry.failures;
        entry.lastFailure = now;
        if (key == userKey(user)) entry.recentFailures.push_back(now);
      } else if (outcome == Outcome::kLoggedOn) {
        // A logon starts the counts afresh; the address stays marked as one
        // that failed, so a guesser's own account never frees its guesses
        // from the user's count.
        entry.failures = 0;
        entry.lastGuardedCheck = -1;
      }
    }
  }
  turnTaken_.notify_all();
}

unsigned LogonThrottle::countUnchecked(const std::string& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  int64_t now = clock_();
  makeRoom();
  Entry& entry = touch(addressKey(address), now);
  ++entry.unlogged;
  if (entry.lastLogged >= 0 && now - entry.lastLogged < kLogIntervalMs) return 0;
  entry.lastLogged = now;
  unsigned count = entry.unlogged;
  entry.unlogged = 0;
  return count;
}

size_t LogonThrottle::size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

}  // namespace appkit
