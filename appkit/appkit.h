// appkit: what the web applications share, built once as a static library
// that each application's .so links (every .so gets its own copy of the
// state below), and, in web/logongate.so, the one state every application
// and the broker share at run time: the logon throttle.
//
// - The idle reaper: one thread that calls back now and then to expire idle
//   entries, woken at once when it is stopped.
// - The slot pool of the browser tools: logon slots found by token, the
//   connect command's request, log-on accounting and replies, getInfo.
// - One user's share of a tool's pool (slots, sessions) and the engine's
//   administrator check of the tools that bind the engine by name.
// - The idle-expiring token registry, on an injected clock, and the check
//   every holder of tokens makes now and then that a logon's user is still
//   in the server's catalog with the password and rights it logged on with.
// - The write queue: concurrent requests' writes committed together.
// - Binding a library's functions by name from an X-list.
// - The keyword-file reader ("KEY value" lines).
// - base64, hexadecimal, random tokens.
// - The browser tools' settings, configuration file, log and JSON file
//   replies (servers list, errors, the monitor's layouts and dashboard).
// - The logon check every application and the broker call: NUL bytes
//   refused, the process's throttle consulted, the application's own log-on
//   run, its outcome counted and every refusal logged in one form.
// - The one writer of an engine field as a JSON value, under each
//   application's reply style.
// - The engine credential check (a log-on and log-off of the local engine,
//   optionally of an administrator) and the wait origin of queued writes;
//   only the applications that link the engine use them.
#pragma once

#include <json-c/json.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <deque>
#include <list>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <span>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "osprey_webapp.h"

namespace appkit {

// ---- clocks ---------------------------------------------------------------------------------

// Milliseconds of the monotonic clock; the shared pieces that expire things
// take a clock like it so that tests can move time themselves.
int64_t monotonicMs();
using Clock = std::function<int64_t()>;

// ---- the idle reaper --------------------------------------------------------------------------

// One thread that runs turn() at once and then every period until stop().
// turn() takes whatever lock guards the entries it expires; the reaper holds
// none while it calls it. Stopping wakes the thread at once and joins it.
class IdleReaper {
 public:
  IdleReaper() = default;
  ~IdleReaper() { stop(); }
  IdleReaper(const IdleReaper&) = delete;
  IdleReaper& operator=(const IdleReaper&) = delete;

  // Starts the thread; std::system_error when it cannot be made. A running
  // reaper is stopped first.
  void start(std::chrono::milliseconds period, std::function<void()> turn);
  // Ends the thread after the turn it may be in; a reaper not running is left as it is.
  void stop();
  bool running() const { return thread_.joinable(); }

 private:
  void loop();

  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopRequested_ = false;
  std::chrono::milliseconds period_{1000};
  std::function<void()> turn_;
};

// ---- the gate of calls in flight (gate.cpp) ----------------------------------------------------

// Counts the calls that run in an application (or a plug-in's calls into
// its applications), so that a teardown never frees what a call still uses.
class CallGate {
 public:
  // Opens the gate for a new run; a new gate is closed.
  void open() { open_.store(true); }
  // Enters unconditionally (for clean-ups that must run, like a session's
  // disconnect); pair with leave().
  void enterAlways() { inFlight_.fetch_add(1); }
  // Enters when the gate is open; false (and nothing to leave) when closed.
  bool enter();
  void leave();
  // Closes the gate: calls that come later are refused.
  void close() { open_.store(false); }
  // Closes the gate and waits until every call has left.
  void closeAndDrain(const std::function<void(int inFlight)>& stillWaiting = nullptr);
  // Waits until every call has left (gate state unchanged); stillWaiting is
  // called once, with the calls still in flight, when that takes seconds.
  void drain(const std::function<void(int inFlight)>& stillWaiting = nullptr);

 private:
  std::atomic<int> inFlight_{0};
  std::atomic<bool> open_{false};
  std::mutex mutex_;
  std::condition_variable idle_;
};

// One entry of a gate, held for a scope.
class CallPass {
 public:
  explicit CallPass(CallGate& gate) : gate_(gate), entered_(gate.enter()) {}
  ~CallPass() {
    if (entered_) gate_.leave();
  }
  CallPass(const CallPass&) = delete;
  CallPass& operator=(const CallPass&) = delete;
  explicit operator bool() const { return entered_; }

 private:
  CallGate& gate_;
  bool entered_;
};

// ---- writes committed together -----------------------------------------------------------------

// Writes of concurrent requests carried out by one of them for all, in one
// transaction (group commit). A commit costs about as much for one row as
// for fifty, and the writers of a database file take turns for its lock, so
// that requests arriving faster than commits end would queue for turns one
// commit each. Here the first request to arrive leads: it takes the writes
// queued so far (at most maxBatch, in arrival order), runs them through its
// own runBatch, and hands the lead to the oldest write still queued. Every
// other request sleeps until the batch holding its write has ended, so none
// is answered before its write is committed (or known to have failed).
//
// W derives from WriteQueueItem; runBatch(std::vector<W*>&) runs on the
// leader's thread and sets each write's outcome in its own fields. A
// runBatch that throws leaves its writes with ran false. The queue holds at
// most one write per waiting request thread: it is bounded by the threads
// that serve requests.
//
// Waking::kAfterUnlock: a leader wakes the next leader first, then the
// writers of its batch, all after letting go of the queue's mutex. Waking a
// sleeping thread can cost several microseconds; under the mutex, each
// wake-up delays the next batch, and every writer woken blocks on the mutex
// the leader still holds. Worth it where batches are large and writes short.
struct WriteQueueItem {
  bool ran = false;  // runBatch returned with this write in its batch

 private:
  template <class>
  friend class WriteQueue;
  std::condition_variable woken_;
  bool done_ = false, leads_ = false;
  // Called instead of woken_ by a queue that wakes after unlocking. Shared
  // with the leader calling it, so a writer that leaves at once never takes
  // it away under the call. The wait sleeps in the kernel at once: a
  // semaphore's first spins and yields, which costs a core when dozens of
  // writers wait.
  struct Wakeup {
    std::mutex mutex;
    std::condition_variable called;
    bool due = false;
    void wait() {
      std::unique_lock<std::mutex> lock(mutex);
      called.wait(lock, [&] { return due; });
    }
    void call() {
      {
        std::lock_guard<std::mutex> lock(mutex);
        due = true;
      }
      called.notify_one();
    }
  };
  std::shared_ptr<Wakeup> released_;
};

template <class W>
class WriteQueue {
 public:
  enum class Waking { kUnderLock, kAfterUnlock };
  // A leader runs up to maxBatchesLed batches while writes keep queuing
  // before it hands the lead on: handing on wakes a sleeping thread, which
  // can take as long as a small batch, while the writes of the next batch
  // are already there. Its own answer waits that much longer, no more.
  explicit WriteQueue(size_t maxBatch, Waking waking = Waking::kUnderLock, size_t maxBatchesLed = 1)
      : maxBatch_(maxBatch > 0 ? maxBatch : 1),
        maxBatchesLed_(maxBatchesLed > 0 ? maxBatchesLed : 1),
        wakeAfterUnlock_(waking == Waking::kAfterUnlock) {}
  WriteQueue(const WriteQueue&) = delete;
  WriteQueue& operator=(const WriteQueue&) = delete;

  // Queues write and returns once a batch holding it has run, on this
  // thread or another.
  template <class RunBatch>
  void submit(W& write, RunBatch&& runBatch) {
    std::unique_lock<std::mutex> lock(mutex_);
    queued_.push_back(&write);
    if (!leading_) {
      leading_ = true;
      write.leads_ = true;
    }
    if (wakeAfterUnlock_) {
      if (!awaitRelease(write, lock)) return;
    } else {
      write.woken_.wait(lock, [&] { return write.done_ || write.leads_; });
    }
    if (write.done_) return;
    for (size_t led = 1;; ++led) {
      std::vector<W*> batch = takeBatch();
      lock.unlock();
      bool ran = true;
      try {
        runBatch(batch);
      } catch (...) {
        ran = false;
      }
      lock.lock();
      // Only the leader takes writes out of the queue: what it finds queued
      // now is still there once it has woken this batch's writers.
      bool leadOn = led < maxBatchesLed_ && !queued_.empty();
      if (!wakeAfterUnlock_) {
        finish(batch, ran, !leadOn);
        if (!leadOn) return;
        continue;
      }
      finishAndRelease(batch, ran, !leadOn, lock);
      if (!leadOn) return;
      lock.lock();
    }
  }

 private:
  // Under the mutex, for a write that does not lead at once: sleeps without
  // the mutex until released. False when its batch has run (the mutex is
  // not taken again: the release orders the leader's writes before this);
  // true, with the mutex, when it leads.
  bool awaitRelease(W& write, std::unique_lock<std::mutex>& lock) {
    if (write.leads_) return true;
    auto released = std::make_shared<WriteQueueItem::Wakeup>();
    write.released_ = released;
    lock.unlock();
    released->wait();
    if (write.done_) return false;
    lock.lock();
    return true;
  }
  // finish for a queue that wakes after unlocking: the next leader first.
  // Returns with the mutex let go.
  void finishAndRelease(const std::vector<W*>& batch, bool ran, bool handOn, std::unique_lock<std::mutex>& lock) {
    std::vector<std::shared_ptr<WriteQueueItem::Wakeup>> wake;
    wake.reserve(batch.size() + 1);
    if (handOn && queued_.empty()) {
      leading_ = false;
    } else if (handOn) {
      queued_.front()->leads_ = true;
      wake.push_back(queued_.front()->released_);
    }
    for (W* w : batch) {
      w->ran = ran;
      w->done_ = true;
      if (!w->leads_) wake.push_back(w->released_);
    }
    lock.unlock();
    for (auto& released : wake) released->call();
  }
  // Under the mutex: the oldest writes, the leader's own first among them.
  std::vector<W*> takeBatch() {
    size_t n = std::min(queued_.size(), maxBatch_);
    std::vector<W*> batch(queued_.begin(), queued_.begin() + std::ptrdiff_t(n));
    queued_.erase(queued_.begin(), queued_.begin() + std::ptrdiff_t(n));
    return batch;
  }
  // Under the mutex: wakes the batch's writers and, when handing on, the
  // next leader, if any. A writer leaves only once it holds the mutex again,
  // so waking it here never touches a write that is gone.
  void finish(const std::vector<W*>& batch, bool ran, bool handOn) {
    for (W* w : batch) {
      w->ran = ran;
      w->done_ = true;
      if (!w->leads_) w->woken_.notify_one();
    }
    if (!handOn) return;
    if (queued_.empty()) {
      leading_ = false;
      return;
    }
    queued_.front()->leads_ = true;
    queued_.front()->woken_.notify_one();
  }

  std::mutex mutex_;
  std::vector<W*> queued_;
  bool leading_ = false;
  size_t maxBatch_;
  size_t maxBatchesLed_;
  bool wakeAfterUnlock_;
};

// ---- whether a token's user is still the one that logged on (user_recheck.cpp) ------------------

// A token lives as long as its engine logon, but the server's catalog may
// drop the logon's user or give it another password meanwhile. Every holder
// of tokens asks the engine again, at most every kUserRecheckMs per logon,
// so that such a user loses the tokens it holds at their next use after
// that, not when they idle out; the hot path between two asks reads a clock.
constexpr int64_t kUserRecheckMs = 2000;

class UserRecheck {
 public:
  using Log = int32_t (*)(const char* message, int32_t code);
  // Checks nothing: always holds.
  UserRecheck() = default;
  // For the logon with engine task number owner, just logged on as user;
  // application names the log line, log is the host's (null: toolLog's).
  UserRecheck(const char* application, int32_t owner, std::string user, Log log = nullptr);

  // Whether the logon's user is still in the catalog with the password it
  // logged on with, and the logon still lives. The engine is asked when its
  // last answer is kUserRecheckMs old, else that answer stands; a catalog
  // that cannot be read now gives no answer (it holds, and the next use asks
  // again). Once false, false for good, and one warning line says why:
  // "<application>: token of user [<user>] from <address> ended - " and
  // "the user is no longer in the server's catalog with the password and
  // rights it logged on with", or, for a logon that is gone, "its logon was
  // ended by an administrator" (the monitor's kill) or "its logon was
  // ended". Not locked: the holder's mutex guards it.
  bool holds();
  // Asks the engine now, whatever the time of its last answer, whether the
  // logon has ended: when it has, the token no longer holds, with its line
  // logged as holds() logs it. For a holder about to blame the user (a
  // right it no longer has) on a logon that merely ended.
  bool logonEnded();
  // Whether the token went because its logon ended (killed: by an
  // administrator), not for its user.
  bool ended() const { return gone_ && ended_; }
  bool killed() const { return gone_ && killed_; }

 private:
  const char* application_ = "";
  int32_t owner_ = -1;
  std::string user_;
  Log log_ = nullptr;
  int64_t answeredAt_ = 0;
  bool gone_ = false;
  bool ended_ = false;   // gone because its logon ended, not for its user
  bool killed_ = false;  // ended so by an administrator
  // Takes a negative answer of the engine: the token is gone, its line logged.
  void end(int answer);
};

// ---- the idle-expiring token registry ---------------------------------------------------------

std::string tokenKey(const std::string& token);                  // see the codecs below
bool tokensEqual(const std::string& stored, const char* sent);  // see the codecs below

// Entries found by a token text, each dropped once unused for the idle time
// on the given clock. Filed under tokenKey(token), and found only when the
// token's text then equals in constant time. Not locked: its owner guards
// it with its own mutex.
template <class Entry>
class TokenRegistry {
 public:
  // Called with an entry just before the registry drops it.
  using Dropped = std::function<void(const std::string&, Entry&)>;
  // Whether an entry may still be used (see UserRecheck).
  using StillHolds = std::function<bool(Entry&)>;

  explicit TokenRegistry(int64_t idleMs, Clock clock = monotonicMs) : idleMs_(idleMs), clock_(std::move(clock)) {}

  // find asks stillHolds of each entry it finds: one that no longer holds
  // is dropped as an expired one is, its token found no more.
  void setStillHolds(StillHolds stillHolds) { stillHolds_ = std::move(stillHolds); }

  // Adds or replaces the token's entry, used now.
  Entry& add(const std::string& token, Entry entry) {
    Held& held = entries_[tokenKey(token)];
    held.token = token;
    held.entry = std::move(entry);
    use(held, clock_());
    return held.entry;
  }
  // The live entry of token (its use now counted when touch is set), or
  // null: an expired one, or one that no longer holds, is dropped when met,
  // after onExpired(token, entry).
  Entry* find(const std::string& token, bool touch = true, const Dropped& onExpired = nullptr) {
    auto it = entries_.find(tokenKey(token));
    if (it == entries_.end() || !tokensEqual(it->second.token, token.c_str())) return nullptr;
    int64_t now = clock_();
    if (expired(it->second, now) || (stillHolds_ && !stillHolds_(it->second.entry))) {
      if (onExpired) onExpired(it->second.token, it->second.entry);
      entries_.erase(it);
      return nullptr;
    }
    if (touch) use(it->second, now);
    return &it->second.entry;
  }
  // Whether the token has an entry, live or expired (1 or 0, as a map's count).
  size_t count(const std::string& token) const { return entries_.count(tokenKey(token)); }
  // Calls visit(token, entry) for every live entry.
  template <class Visit>
  void forEach(Visit visit) {
    int64_t now = clock_();
    for (auto& [key, held] : entries_)
      if (!expired(held, now)) visit(held.token, held.entry);
  }
  // Bounds the live entries that match: when they number most or more, drops
  // the least recently used of them that canGo(entry) lets go, after
  // onDropped(token, entry). False when they are at the bound and none may
  // go (nothing is dropped then).
  template <class Match, class CanGo>
  bool makeRoom(Match match, size_t most, CanGo canGo, const Dropped& onDropped = nullptr) {
    int64_t now = clock_();
    size_t held = 0;
    auto victim = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (expired(it->second, now) || !match(it->second.entry)) continue;
      ++held;
      if (victim != entries_.end() && victim->second.useOrder <= it->second.useOrder) continue;
      if (canGo(it->second.entry)) victim = it;
    }
    if (held < most) return true;
    if (victim == entries_.end()) return false;
    if (onDropped) onDropped(victim->second.token, victim->second.entry);
    entries_.erase(victim);
    return true;
  }
  // Milliseconds the token's entry has left (negative once expired), or -1 when unknown.
  int64_t remainingMs(const std::string& token) const {
    auto it = entries_.find(tokenKey(token));
    return it == entries_.end() ? -1 : idleMs_ - (clock_() - it->second.lastUse);
  }
  bool remove(const std::string& token) { return entries_.erase(tokenKey(token)) > 0; }
  // Drops every expired entry, each after onExpired(token, entry); how many.
  size_t expire(const Dropped& onExpired = nullptr) {
    int64_t now = clock_();
    size_t dropped = 0;
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (!expired(it->second, now)) {
        ++it;
        continue;
      }
      if (onExpired) onExpired(it->second.token, it->second.entry);
      it = entries_.erase(it);
      ++dropped;
    }
    return dropped;
  }
  // The first live entry for which match holds, or null.
  template <class Match>
  Entry* findIf(Match match) {
    int64_t now = clock_();
    for (auto& [key, held] : entries_)
      if (!expired(held, now) && match(held.entry)) return &held.entry;
    return nullptr;
  }
  size_t size() const { return entries_.size(); }
  void clear() { entries_.clear(); }
  void setIdleMs(int64_t idleMs) { idleMs_ = idleMs; }

 private:
  struct Held {
    std::string token;
    Entry entry{};
    int64_t lastUse = 0;
    uint64_t useOrder = 0;  // orders uses within one tick of the clock
  };
  bool expired(const Held& held, int64_t now) const { return now - held.lastUse >= idleMs_; }
  void use(Held& held, int64_t now) {
    held.lastUse = now;
    held.useOrder = ++uses_;
  }

  std::map<std::string, Held> entries_;
  uint64_t uses_ = 0;
  int64_t idleMs_;
  Clock clock_;
  StillHolds stillHolds_;
};

// ---- binding a library by name -----------------------------------------------------------------

// One function of a library and where its address goes.
struct Binding {
  const char* name;
  void** slot;
};
// The Binding of table.name: an X-list of names becomes the list of bindings.
#define APPKIT_BINDING(table, name) \
  appkit::Binding { #name, reinterpret_cast<void**>(&(table).name) }
// The bindings of a tool's table, named api, from its X-list of names:
// {TOOL_CLIENT_FUNCTIONS(APPKIT_API_BINDING)}.
#define APPKIT_API_BINDING(name) APPKIT_BINDING(api, name),

// Loads fileName from the folder of the library this code is built into and
// fills every binding in order. 0, or a code with the message in error
// (1024 bytes): "Not able to load client symbols for <tool> tool. ..." The
// library stays loaded for the process's life.
int bindLibrary(const char* fileName, const char* tool, const std::vector<Binding>& bindings, char* error);

// A library in the same folder as the one this code is built into (a
// sanitizer's dlopen would not search this library's own run path).
std::string libraryNextToSelf(const char* fileName);

// ---- keyword files ----------------------------------------------------------------------------

// How "KEY value" lines are split. The documented rule is the default: words
// separated by white space, a line whose key starts with ";" is a comment,
// the value is the word after the key (empty when there is none).
struct KeywordRules {
  bool blanksOnly = false;          // only " " separates words (a tab belongs to its word)
  const char* commentStarts = ";";  // a key starting with one of these makes the line a comment
  bool valueIsRestOfLine = false;   // the value is the rest of the line, trailing white space removed
  bool lineNeedsValue = false;      // a line with a key and no value is skipped
};
// The key and value of a line: views into the line that was split.
struct KeywordLine {
  std::string_view key, value;
};
// Splits one line (its end of line, if any, included); false for an empty
// line, a comment, or a line the rules skip.
bool parseKeywordLine(std::string_view line, const KeywordRules& rules, KeywordLine* out);
// Calls apply for each line of text (lines end at "\n").
void forEachKeyword(std::string_view text, const KeywordRules& rules,
                    const std::function<void(const KeywordLine&)>& apply);
// Calls apply for each line of file, read in pieces of up to 1023 bytes
// (a longer line is taken as several); stops at a line starting with a NUL byte.
void forEachKeyword(FILE* file, const KeywordRules& rules, const std::function<void(const KeywordLine&)>& apply);

// ---- hexadecimal and tokens ----------------------------------------------------------------------

// Two hexadecimal digits per byte.
std::string hexText(const void* bytes, size_t length, bool upperCase);
// length random bytes from the system; false when it has none to give.
bool randomBytes(void* out, size_t length);
// A session token: byteCount random bytes as hexadecimal digits; empty when
// the system has no randomness to give.
std::string randomToken(size_t byteCount = 16, bool upperCase = false);
// Whether a stored token equals the one a request sent, in time independent
// of where they differ; an empty stored token equals nothing.
bool tokensEqual(const std::string& stored, const char* sent);
// A token of length letters and digits (62 signs, each equally likely);
// std::runtime_error when the system has no randomness to give.
std::string randomAlphanumeric(size_t length);
// Where a registry files a token: the SHA-256 of its text in hexadecimal, so
// that finding an entry compares digests and never the secret itself (a
// lookup's time tells nothing of how much of a guess was right).
// std::bad_alloc when OpenSSL has no memory for the digest.
std::string tokenKey(const std::string& token);

// ---- the logon throttle (logon_throttle.cpp, in web/logongate.so: one per process) ----------------

#define APPKIT_SHARED __attribute__((visibility("default")))

// A user name as the engine compares it: without case.
APPKIT_SHARED std::string foldedUserName(const std::string& user);

// Logon attempts counted per client address and per user name (folded), for
// every application of the process at once. Attempts of a source without
// failures are checked at most kFreeFailures at a time (the others wait, at
// most kMaxWaitMs). Once a source has failed, its attempts beyond
// kFreeFailures are checked one at a time and one a kCheckIntervalMs at
// most (60 a minute): enter refuses the others at once, so no password is
// checked for them. A user's count never holds back an address that has not
// failed lately: a guesser elsewhere does not lock the user out, and each new
// address gets at most kFreeFailures checks before its failures bind it to
// the user's count. A logon clears the counts of its user and address, but
// an address that failed stays bound to the user counts until it has been
// quiet for kForgetAfterMs (then every source starts afresh). The table is
// bounded (kMaxEntries), the entry quiet longest leaving first.
// Whatever the addresses, a user name gets at most kUserChecksPerMinute
// checked attempts a minute from addresses it never logged on from: a
// guesser with many fresh addresses gets no more. An address that logged on
// as the user before (remembered, at most kMaxTrusted pairs, the oldest
// leaving first) is not held to that count, so that the user's own logon
// gets in while others guess.
class APPKIT_SHARED LogonThrottle {
 public:
  static constexpr unsigned kFreeFailures = 3;
  static constexpr size_t kUserChecksPerMinute = 60;
  static constexpr size_t kMaxTrusted = 4096;
  static constexpr size_t kMaxFailedPairs = 65536;
  static constexpr int64_t kPairFailureMemoryMs = 10 * 60 * 1000;
  static constexpr int64_t kCheckIntervalMs = 1000;
  static constexpr int64_t kForgetAfterMs = 15 * 60 * 1000;
  static constexpr int64_t kLogIntervalMs = 1000;
  static constexpr int64_t kMaxWaitMs = 10000;
  static constexpr size_t kMaxEntries = 16384;
  enum class Outcome { kLoggedOn, kRefused, kNeither };

  explicit LogonThrottle(Clock clock = nullptr);
  LogonThrottle(const LogonThrottle&) = delete;
  LogonThrottle& operator=(const LogonThrottle&) = delete;
  // The process's throttle, shared by every application.
  static LogonThrottle& shared();

  // true: the attempt may be checked, and leave must follow with its
  // outcome; false: too many attempts, refuse it without a check. A caller
  // that holds a lock others wait for passes mayWait false: an attempt that
  // would wait for its turn is refused instead.
  bool enter(const std::string& user, const std::string& address, bool mayWait = true);
  void leave(const std::string& user, const std::string& address, Outcome outcome);
  // Counts an attempt refused by enter: how many to log now (with the
  // count since the last line), or 0 within kLogIntervalMs of that line.
  unsigned countUnchecked(const std::string& address);
  size_t size();

 private:
  struct Entry {
    unsigned failures = 0, inFlight = 0, unlogged = 0;
    int64_t lastActivity = 0, lastFailure = -1, lastGuardedCheck = -1, lastLogged = -1;
    std::deque<int64_t> recentFailures;  // a user's failed checks from addresses it never logged on from, last minute
  };
  enum class Decision { kAdmit, kAdmitGuarded, kWait, kRefuse };
  Decision decide(const Entry& entry, int64_t now) const;
  Decision decidePair(const Entry& byUser, const Entry& byAddress, int64_t now) const;
  bool userMinuteFull(Entry& byUser, int64_t now);
  void trust(const std::string& pairKey, int64_t now);
  bool failedLately(const std::string& pairKey, int64_t now) const;
  void rememberFailure(const std::string& pairKey, int64_t now);
  Entry* find(const std::string& key, int64_t now);
  Entry& touch(const std::string& key, int64_t now);
  void makeRoom();
  void evictOldest();

  Clock clock_;
  std::mutex mutex_;
  std::condition_variable turnTaken_;
  std::unordered_map<std::string, Entry> entries_;
  std::unordered_map<std::string, int64_t> trusted_;  // user and address pairs that logged on: when last
  // User and address pairs that failed, least recently failed first, and
  // where each is in that list with when it last failed.
  std::list<std::string> failedPairOrder_;
  // By user name: the pair whose check past the user's minute count is in
  // flight (one at a time).
  std::unordered_map<std::string, std::string> cleanTurns_;
  std::unordered_map<std::string, std::pair<int64_t, std::list<std::string>::iterator>> failedPairs_;
};

// ---- the logon check (logon.cpp) -----------------------------------------------------------------

// The code of the "too many attempts" refusal.
constexpr int kTooManyAttempts = 429;
// A logon of a user the server's catalog does not mark as its administrator,
// where an administrator is required (the engine monitor's code).
constexpr int kNotAdministrator = 4238;
constexpr int kWrongPassword = 450, kUnknownUser = 451;
// A logon an administrator ended (the monitor's kill), as its next call learns.
constexpr int kLogonKilled = 4232;
constexpr const char* kLogonKilledMessage = "The logon was ended by the administrator (zvklusr)";

// Whether a refused logon counts against its user and address: a wrong
// password or an unknown user (of a request that names one). A server that
// cannot be reached, a full pool, a missing database or right is no guess.
bool refusedCredentials(int code);

enum class LogonVerdict {
  kLoggedOn,
  kMalformed,        // a credential holds a NUL byte (or its base64 stands for more than it gave)
  kTooManyAttempts,  // the throttle refused it: nothing was checked
  kRefused,          // the log-on answered code (refusedCredentials tells whether it was a guess)
};
struct LogonResult {
  LogonVerdict verdict = LogonVerdict::kRefused;
  int code = 0;     // the log-on's code; kTooManyAttempts; the request's malformedCode
  std::string why;  // the log-on's message
  bool loggedOn() const { return verdict == LogonVerdict::kLoggedOn; }
};
struct LogonRequest {
  const char* application = "";  // names the log lines
  std::string user, password;    // as the client gave them (decoded)
  std::string server;            // checked for NUL bytes too when not empty
  std::string address;           // the client's
  int32_t (*log)(const char* message, int32_t code) = nullptr;  // the host's log; null: the system log
  int malformedCode = 9007;      // the code a credential with a NUL byte is refused with
  bool mayWait = true;           // false under a lock: see LogonThrottle::enter
  // true: only a wrong password or an unknown user is a refused logon, and
  // a server or database that is not there a failed connect; any other
  // failure (a database file that cannot be opened) is the server's,
  // logged as an error naming *why, once per server and cause until a logon
  // there succeeds again.
  bool otherFailuresAreFaults = false;
};
// One logon: refuses a credential holding a NUL byte, asks the process's
// throttle, runs logOn (0, or a code with its message in *why), counts the
// outcome and logs every logon that did not succeed at warning level, in one
// form: "<application>: logon of user [<name as given>] from <address>
// refused - <code> <why>" (<why> is "wrong password" or "unknown user" for
// those codes; see LogonRequest::otherFailuresAreFaults for the rest; attempts refused unchecked: at most one line a
// second per address, "... refused - 429 too many attempts (<n> not checked)").
LogonResult checkLogon(const LogonRequest& request, const std::function<int(std::string* why)>& logOn);
// A credential sent in base64 (its padding may be left out): false when the
// text is not base64 or the credential holds a NUL byte.
bool decodeCredential(const char* base64, std::string* out);

// ---- the browser tools: settings, configuration, log ------------------------------------------------

// What the host told the tool at init, and its configuration file's values.
struct ToolSettings {
  bool unicode = false;
  bool agentMaster = false;
  std::string documentRoot;
  std::string localServer;    // "NAME@localhost"
  void* connTypes = nullptr;  // the host's ConnTypeTable, or null
  int poolSize = 10;
  int idleTimeout = 300;
  std::string configPath;
  int32_t (*log)(const char* message, int32_t code) = nullptr;  // the host's log, when it gave one
};
// The settings of the application this library is linked into.
ToolSettings& toolSettings();

// The tools' keyword file rule: single blanks separate the words, a line
// needs a key and a value, a key starting with ";" is a comment.
extern const KeywordRules kToolConfigRules;
// Reads config/<fileName> (first under "..", then under "."): CONN_POOL_SIZE
// and INACTIVE_TIMEOUT into the settings, cut to [0, maxPoolSize] and >= 0;
// the path last tried goes to configPath. A missing file keeps the values.
void readConfiguration(const char* fileName, int maxPoolSize);
// Takes the host's settings from the init record, reads config/<fileName>
// over the given defaults, and writes the application's description,
// configuration type and path into the record.
void readInitRecord(WebAppInitRecord* record, const char* fileName, int maxPoolSize, const char* description,
                    int defaultPoolSize = 10, int defaultIdleTimeout = 300);
// What a browser tool's init does before it makes its pool.
struct ToolStart {
  const char* fileName;     // its configuration file under config/
  int maxPoolSize;          // a configured size beyond it is cut to it
  const char* description;  // "<tool> Application"
  const char* name;         // names the tool in the message of a failed start
  std::function<int(char* error)> bind;  // binds the engine's functions: 0, or the code with error filled
  std::function<int()> threadInit;       // the engine's thread management (bound by then); 125: started already
};
// Binds, reads the init record and the configuration file, and starts the
// engine's thread management: 0, or the code with error (1024 bytes) filled.
int startTool(WebAppInitRecord* record, char* error, const ToolStart& tool);
// The most request body a command takes: its row of limits, else otherwise.
struct BodyLimit {
  const char* command;
  int64_t bytes;
};
int64_t bodyLimitOf(const char* command, const std::vector<BodyLimit>& limits, int64_t otherwise);
// A log-on command's answer to the host's question from the head
// ("requestCredentialsRefused"): a log-on's body is small, so one whose
// head announces more than limit is refused now (413 without a reply: the
// host answers it as any body past its limit and closes the connection,
// not waiting for the body); else 0.
int32_t logOnBodyRefused(uint64_t announced, int64_t limit);
// "NAME@localhost": the host's local server, or the engine's default one when the host names none.
std::string localServerName(const WebAppInitRecord* record);
// The host's listeners and connection types; null when the host gave none.
json_object* listAvailableConnections(void* connTypes);
// getInfo of a tool: {"proxy_enabled", "unicode", "availableConnections"} as "result".
void answerToolInfo(json_object* reply, bool markSuccess);

// The address of the client whose request the calling thread serves, as the
// plug-in tells it; "" when it does not.
std::string clientAddress();
// A client's text for one log line, cut to most bytes: control characters
// shown as "?", so that a name cannot write a line of its own.
std::string loggableText(const std::string& text, size_t most = 1024);
// A user name for a log line, as loggableText: its first kNameInLog bytes
// (never half a UTF-8 character), followed by "..." when it is longer.
constexpr size_t kNameInLog = 64;
std::string loggableName(const std::string& name);
// One line to the application's log: the host's log when it gave one, else
// the system log. Control characters (a client's text may hold them) are
// written as "?", so that one line stays one line. code 0 is information.
void toolLog(const std::string& line, int32_t code = 0);
// Logs a command's outcome: a failure always (its code and message), a
// success only when changes says the command changed something.
void logOutcome(const char* application, const char* command, json_object* reply, bool changes);

// ---- the browser tools' JSON files under the document root -------------------------------------

// Replaces *reply with value (released first), or answers code with message when value is null.
void replyWithFile(json_object** reply, json_object* value, int code, const char* message);
// The servers list (zvToolsServers.json), read or written; command names the tool in its messages.
void serversFile(json_object* request, json_object** reply, const char* command);
// The error texts (zvErrors.json), read only.
void errorsFile(json_object** reply);
// The monitor's layouts and dashboard under VixMonitor/.
void layoutsFile(json_object* request, json_object** reply);
void dashboardFile(json_object* request, json_object** reply);

// ---- the slot pool of the browser tools ---------------------------------------------------------

// ---- one user's share of a tool's pool (shares.cpp) ---------------------------------------------

// One place a pool holds: its user's name folded (foldedUserName), whether
// that user was found an administrator, whether no call uses it now, and
// when it was last used (any clock that only goes forward).
struct PoolHolding {
  std::string user;
  bool administrator = false;
  bool idle = false;
  int64_t lastUse = 0;
};
// The most places one user who is not an administrator holds in a pool of
// whole: half of it, at least 1.
size_t userShare(size_t whole);
enum class Administrator { kUnknown, kNo, kYes };
// What a new logon of an engine user does in a pool.
struct RoomDecision {
  enum Kind {
    kFree,              // takes a free place
    kLetGo,             // holding `index` is let go first
    kRefused,           // no place: the pool or the user's share is full of places in use
    kAskAdministrator,  // ask the engine whether the user is an administrator, then decide again
  } kind;
  size_t index;
  bool administrator;  // the user is known an administrator: the new holding's flag
};
// Decides room for foldedUser in a pool of whole places that holds held (the
// places in use). A user at their share lets their own least recently used
// idle place go; an administrator has no share, and in a full pool lets the
// least recently used idle place of another user not known an administrator
// go, or else its own least recently used idle one: it is refused only when
// every place is in use by a call or held by other administrators. Whether
// the user is an administrator is asked only when it matters (and a user
// with a holding known an administrator's is one).
RoomDecision makeRoom(const std::vector<PoolHolding>& held, size_t whole, const std::string& foldedUser,
                      Administrator administrator);
// Whether the server's catalog marks user as its administrator (a log-on and
// log-off of the engine, bound by name from ravlink.so next to this library;
// the calling thread keeps its current engine owner). false also when the
// log-on fails.
bool engineAdministrator(const std::string& server, const std::string& user, const std::string& password);

// What a tool's connect command asks for.
struct SlotConnectRequest {
  std::string server, user, password;
};

// A pool of logon slots found by token. Slot has `std::string token`,
// `std::string user` (folded), `bool administrator`, `uint64_t useOrder` and
// `bool inUse() const` (ToolSlots also `int32_t owner`, the engine task
// number of its logon, and `UserRecheck recheck`). Not locked: the tool's request mutex guards it.
template <class Slot>
class SlotPool {
 public:
  explicit SlotPool(size_t count) : slots(count) {}
  Slot* find(const char* token) {
    for (auto& s : slots)
      if (tokensEqual(s.token, token)) return &s;
    return nullptr;
  }
  Slot* firstFree() {
    for (auto& s : slots)
      if (!s.inUse()) return &s;
    return nullptr;
  }
  // A use of the slot: the least recently used idle one goes first.
  void touch(Slot& s) { s.useOrder = ++uses_; }
  // The slot for a logon of connect's user that is made already: a free
  // one, made free by letGo (which ends the slot's logon and leaves it not
  // in use) to keep within the user's share (makeRoom), or null when there
  // is no room. idle(slot) tells whether no call uses a slot in use.
  template <class Idle, class LetGo>
  Slot* admit(const SlotConnectRequest& connect, Idle idle, LetGo letGo) {
    std::string user = foldedUserName(connect.user);
    std::vector<PoolHolding> held;
    std::vector<Slot*> where;
    for (auto& s : slots)
      if (s.inUse()) {
        held.push_back({s.user, s.administrator, idle(s), int64_t(s.useOrder)});
        where.push_back(&s);
      }
    Administrator administrator = Administrator::kUnknown;
    RoomDecision room = makeRoom(held, slots.size(), user, administrator);
    if (room.kind == RoomDecision::kAskAdministrator) {
      administrator = engineAdministrator(connect.server, connect.user, connect.password) ? Administrator::kYes
                                                                                         : Administrator::kNo;
      room = makeRoom(held, slots.size(), user, administrator);
    }
    if (room.kind == RoomDecision::kRefused) return nullptr;
    if (room.kind == RoomDecision::kLetGo) letGo(*where[room.index]);
    Slot* slot = firstFree();
    if (!slot) return nullptr;
    slot->user = user;
    slot->administrator = room.administrator;
    touch(*slot);
    return slot;
  }
  std::vector<Slot> slots;

 private:
  uint64_t uses_ = 0;
};
// The result of opening a slot: 0 (done), kSlotPoolFull, or the engine's code.
constexpr int kSlotPoolFull = -1;
// A tool's connect command: reads serverInfo (base64 credentials, the host's
// local server when it names none) and runs it through checkLogon (the
// tool's name in application), whose log-on calls open: open takes the
// tool's lock, opens a slot and writes "result" on success. The failures are
// answered here: "<command> - Connection pool is full" (9022), "<command> -
// too many attempts" (kTooManyAttempts), "<command> - Invalid parameter - a
// credential or the server name holds a NUL byte" (9007) or "<command> -
// Connection error" with the code.
void connectSlot(const char* application, const char* command, json_object* request, json_object* reply,
                 const std::function<int(const SlotConnectRequest&)>& open);

// ---- a browser tool's slots with their lock, reaper and token commands (slots.cpp) --------------

// A command as its replies name it: its first 256 bytes.
std::string commandText(const char* command);

// A command anyone may send, without a token, and what answers it.
struct PublicCommand {
  const char* name;
  void (*run)(json_object* request, json_object** reply);
};
// The tool's public command of that name (ASCII case ignored), or null.
const PublicCommand* findPublicCommand(const char* command, std::span<const PublicCommand> commands);
// Runs command when it is one of the public ones: whether it was.
bool runPublicCommand(const char* command, std::span<const PublicCommand> commands, json_object* request,
                      json_object** reply);

// The names and codes that differ from tool to tool.
struct ToolCommands {
  const char* application;  // names the log lines
  const char* connect;      // the command that logs on and answers a token
  const char* disconnect;
  const char* status;       // the command that reads a slot's time left without using it
  int unknownTokenCode;     // the code of "<command> - Unable to find the connection."
};

// The tool's bound pair that reads and sets the calling thread's engine owner.
struct EngineOwnerAccess {
  int32_t (*get)(void);
  int32_t (*set)(int32_t);
};
// Runs run with owner current (-1: none): the owner current when it ends;
// the thread gets its own back, exceptions included.
int32_t runForOwner(int32_t owner, EngineOwnerAccess access, const std::function<void()>& run);

// What a tool does with the engine for its slots; ToolSlots does the rest.
// Every hook runs with the pool's mutex held.
// The engine's owner of the calling thread is kept around each: a hook runs
// for its slot's owner and the thread gets its own back.
template <class Slot>
struct ToolSlotHooks {
  EngineOwnerAccess owner;
  // Logs connect's user on, the logon held by made: 0, or the engine's code
  // (kSlotPoolFull when no session can be had). It starts with no owner
  // current; the owner it makes current becomes made's.
  std::function<int(const SlotConnectRequest& connect, Slot& made)> logOn;
  // Ends the logon of a slot, made or in the pool (request thread or
  // reaper), for the slot's owner; a slot not in use keeps none to end.
  std::function<void(Slot&)> logOff;
  // Gives made's logon to the slot the pool found for it, for made's owner;
  // the slot takes made's owner afterwards.
  std::function<void(Slot& slot, Slot& made)> adopt;
  // Whether no call uses a slot in use now: a busy slot is neither let go,
  // nor reaped, nor disconnected at once.
  std::function<bool(const Slot&)> idle = [](const Slot&) { return true; };
};

// The result of a tool's connect: {"timeout", "token"}, which describe may add to.
json_object* connectedResult(int idleTimeout, const std::string& token);
// The reply of a command: success, or code with "<command, cut> - <detail>".
void answerSlotCommand(json_object* reply, const char* command, int code, const char* detail);

// A browser tool's pool of logon slots, found by token, with what every tool
// does around it: the request mutex, the idle time-out and its reaper,
// connect, disconnect, and the slot of a token command. A slot is free
// (owner -1, no token), in use (its logon's owner number), or expired
// (owner -2, or -1 after a disconnect asked while it was busy; its token
// stays and reads "Connection expired.").
template <class Slot>
class ToolSlots : public SlotPool<Slot> {
 public:
  ToolSlots(const ToolCommands& commands, ToolSlotHooks<Slot> hooks)
      : SlotPool<Slot>(size_t(toolSettings().poolSize)),
        idleTimeout(toolSettings().idleTimeout),
        commands_(commands),
        hooks_(std::move(hooks)) {
    for (auto& s : this->slots) s.lastUse = time(nullptr);
  }
  ~ToolSlots() { stop(); }

  // Starts the reaper: every period, a slot idle for the time-out is logged off.
  void start(std::chrono::milliseconds period) {
    reaper_.start(period, [this] { reap(); });
  }
  // Stops the reaper (before the slots' own things go).
  void stop() { reaper_.stop(); }

  // The connect command: the mutex is taken only once the throttle lets the
  // attempt through. describe adds to the result of a slot just opened.
  void connect(json_object* request, json_object* reply,
               const std::function<void(Slot&, json_object* result)>& describe = nullptr) {
    connectSlot(commands_.application, commands_.connect, request, reply, [&](const SlotConnectRequest& c) {
      std::lock_guard<std::mutex> lock(mutex);
      Slot* slot = nullptr;
      int r = open(c, &slot);
      if (r != 0) return r;
      json_object* result = connectedResult(idleTimeout, slot->token);
      if (describe) describe(*slot, result);
      json_object_object_add(reply, "result", result);
      answerSlotCommand(reply, commands_.connect, 0, "");
      return 0;
    });
  }

  // A token command, with the mutex held: answers a missing or unknown
  // token, runs the disconnect, else counts the use (the status command's
  // aside) and calls run(slot) for a slot in use.
  template <class Run>
  void tokenCommand(const char* command, const char* token, json_object* reply, Run run) {
    if (tokenRefused(command, token, reply, true)) return;
    if (strcasecmp(command, commands_.disconnect) == 0) return disconnect(token, reply);
    run(*this->find(token));
  }

  // A token command's refusal for its token alone (missing, unknown or
  // expired), with the mutex held: true with the reply filled. countUse
  // counts the use as tokenCommand does; without it nothing changes (but
  // the end of a log-on whose user is gone), so that the host may ask from a
  // request's head, before its body is read.
  bool tokenRefused(const char* command, const char* token, json_object* reply, bool countUse = false) {
    if (!token || !*token) return answerSlotCommand(reply, nullptr, 9022, "Missing token"), true;
    if (strcasecmp(command, commands_.disconnect) == 0) return false;
    Slot* s = this->find(token);
    if (!s) return answerSlotCommand(reply, command, commands_.unknownTokenCode, "Unable to find the connection."), true;
    if (countUse && strcmp(command, commands_.status) != 0 && s->lastUse != 0) {
      s->lastUse = time(nullptr);
      this->touch(*s);
    }
    if (!s->inUse()) return answerSlotCommand(reply, command, 9048, "Connection expired."), true;
    if (!s->recheck.holds()) {
      const bool killed = s->recheck.killed();
      end(*s);  // its logon was ended, or its user is gone from the catalog or logs on otherwise now
      // An administrator's kill is told as the engine tells it, once; the token is unknown after.
      if (killed) return answerSlotCommand(reply, command, kLogonKilled, kLogonKilledMessage), true;
      return answerSlotCommand(reply, command, commands_.unknownTokenCode, "Unable to find the connection."), true;
    }
    return false;
  }

  // The host's question before it reads a command's body (the tool's
  // "requestCredentialsRefused"): 200 with the refusal in *reply, logged as
  // the command's, for a token command whose token names no live log-on;
  // else 0 and the router answers once the body is in. Neither connect nor
  // a public command needs a token; a connect whose head announces a body
  // past bodyLimit (the tool's "requestBodyLimit") is refused for it.
  int32_t refusedFromHead(const WebAppRequestRecord& request, int64_t (*bodyLimit)(const char* command),
                          std::span<const PublicCommand> publicCommands, void** reply) {
    const char* command = request.url[0] == '/' ? request.url + 1 : request.url;
    const char* token = request.token;
    if (strcasecmp(command, commands_.connect) == 0) return logOnBodyRefused(request.bodyLength, bodyLimit(command));
    if (findPublicCommand(command, publicCommands)) return 0;
    json_object* answer = json_object_new_object();
    if (!answer) return 0;
    bool refused = false;
    try {
      std::lock_guard<std::mutex> lock(mutex);
      refused = tokenRefused(command, token, answer);
    } catch (const std::exception&) {
      refused = false;  // the router answers once the body is in
    }
    if (!refused) {
      json_object_put(answer);
      return 0;
    }
    logOutcome(commands_.application, command, answer, false);
    *reply = answer;
    return 200;
  }

  // Seconds the slot has before the reaper takes it (negative: overdue).
  int64_t secondsLeft(const Slot& s) const { return idleTimeout - int64_t(difftime(time(nullptr), s.lastUse)); }

  std::mutex mutex;  // connect, disconnect, every token command, each reaper step
  const int idleTimeout;

 private:
  // 0 with the slot, kSlotPoolFull when the pool or the user's share has no
  // room, else the engine's code. The logon comes first: only a user whose
  // credentials hold lets one of their own slots go.
  int open(const SlotConnectRequest& connect, Slot** out) {
    std::string token = randomToken();
    if (token.empty()) return 9022;
    Slot made;
    int r = logOn(connect, made);
    if (r != 0) return r;
    Slot* slot = this->admit(connect, hooks_.idle, [this](Slot& s) {
      logOff(s);
      s.owner = -2;  // its token reads "Connection expired."
    });
    if (!slot) {
      logOff(made);
      return kSlotPoolFull;
    }
    adopt(*slot, made);
    slot->recheck = UserRecheck(commands_.application, slot->owner, connect.user, toolSettings().log);
    slot->lastUse = time(nullptr);
    slot->token = token;
    *out = slot;
    return 0;
  }

  int logOn(const SlotConnectRequest& connect, Slot& made) {
    int r = 0;
    int32_t owner = runForOwner(-1, hooks_.owner, [&] { r = hooks_.logOn(connect, made); });
    if (r == 0) made.owner = owner;
    return r;
  }
  void logOff(Slot& s) {
    if (!s.inUse()) return hooks_.logOff(s);
    runForOwner(s.owner, hooks_.owner, [&] { hooks_.logOff(s); });
  }
  void adopt(Slot& slot, Slot& made) {
    runForOwner(made.owner, hooks_.owner, [&] { hooks_.adopt(slot, made); });
    slot.owner = made.owner;
  }

  void disconnect(const char* token, json_object* reply) {
    Slot* s = this->find(token);
    if (!s) return answerSlotCommand(reply, commands_.disconnect, 9022, "Unspecified error");
    if (s->inUse() && !hooks_.idle(*s)) {
      s->lastUse = 0;  // the reaper ends the logon once the call has ended
      return answerSlotCommand(reply, commands_.disconnect, 0, "");
    }
    logOff(*s);
    s->owner = -1;
    s->token.clear();
    answerSlotCommand(reply, commands_.disconnect, 0, "");
  }

  // Ends a slot whose user the catalog no longer holds as it logged on: its
  // token is found no more, and its logon ends now, or once the call that
  // uses it has ended (the reaper's, as for a disconnect).
  void end(Slot& s) {
    s.token.clear();
    if (!hooks_.idle(s)) {
      s.lastUse = 0;
      return;
    }
    logOff(s);
    s.owner = -1;
  }

  void reap() {
    time_t now = time(nullptr);
    for (auto& s : this->slots) {
      std::lock_guard<std::mutex> lock(mutex);
      if (!s.inUse() || !hooks_.idle(s) || int64_t(difftime(now, s.lastUse)) < idleTimeout) continue;
      bool disconnected = s.lastUse == 0;
      logOff(s);
      s.owner = disconnected ? -1 : -2;  // the token of an expired slot stays: "Connection expired."
    }
  }

  ToolCommands commands_;
  ToolSlotHooks<Slot> hooks_;
  IdleReaper reaper_;
};

// ---- the engine credential check -------------------------------------------------------------------

// Logs user on to server and off again, keeping the calling thread's current
// engine owner: 0, or the engine's code (never 0) with its message in why;
// kNotAdministrator when administrator is asked for and the server's catalog
// does not mark the user so.
int checkEngineLogon(const std::string& server, const std::string& user, const std::string& password, std::string* why,
                     bool administrator = false);

// An engine log-on kept for as long as what it admits lives (an
// administration token), so that each use can ask the server's catalog
// again whether its user is still an administrator: a right the catalog
// takes back is gone at the next call, not when the token idles out.
class HeldEngineLogon {
 public:
  // As checkEngineLogon; on 0 the log-on stays open in *out (out may be
  // null: logged off at once). The calling thread keeps its engine owner.
  static int open(const std::string& server, const std::string& user, const std::string& password, std::string* why,
                  bool administrator, std::unique_ptr<HeldEngineLogon>* out);
  // Logs off, keeping the calling thread's engine owner.
  ~HeldEngineLogon();
  HeldEngineLogon(const HeldEngineLogon&) = delete;
  HeldEngineLogon& operator=(const HeldEngineLogon&) = delete;

  // Whether the catalog marks the user as the server's administrator now
  // (one read of the catalog); false once the log-on was ended.
  bool administrator() const;
  // The engine task number of the log-on (UserRecheck asks by it).
  int32_t owner() const;

 private:
  HeldEngineLogon() = default;
  void* session_ = nullptr;  // the engine's session object, logged on
};

// ---- writes that waited in a write queue (engine_waits.cpp) ------------------------------------------

// A write queued behind others waits for the database file no longer than it
// would have alone: while this lives, the next write of handle's session
// counts its wait (the engine's busy time-out) from `since`, when the write
// was queued. When it goes, the session's next user waits its own time again
// (also when no write took it). handle is any engine handle of the session.
class WriteWaitedSince {
 public:
  WriteWaitedSince(void* handle, std::chrono::steady_clock::time_point since);
  ~WriteWaitedSince();
  WriteWaitedSince(const WriteWaitedSince&) = delete;
  WriteWaitedSince& operator=(const WriteWaitedSince&) = delete;

 private:
  void* handle_;
};

// Whether a write queued at queuedAt has waited as long as the oldest one,
// queued at oldest: when the file refuses a batch after the oldest write's
// whole time-out, those queued with it are refused too, sparing each a
// round of its own that would end as soon as it began; the others still
// have time and go on.
inline bool queuedWithOldest(std::chrono::steady_clock::time_point queuedAt,
                             std::chrono::steady_clock::time_point oldest) {
  return queuedAt - oldest <= std::chrono::milliseconds(5);
}

// ---- one engine field as a JSON value ------------------------------------------------------
//
// Every application that shows records reads a value through its own
// interface (the engine's calls, the record classes, the browser interface)
// into a FieldValue and writes it here; the style says what its clients have
// always been sent where the applications differ (a JSON field as its
// document or as its text, money as a number or as text, integers as numbers
// or text, a null as null or as a text). A type the engine has not is written
// as null.

// One field's value: its engine type and binary flag (which together say
// whether a field holds text or bytes), whether it is null, and its value:
// `integer` for BIT and the integer types and `real` for the float types
// when the style writes them as numbers, the engine's text form otherwise.
struct FieldValue {
  int type = 0;
  int binaryFlag = 0;
  bool isNull = false;
  int64_t integer = 0;
  double real = 0;
  std::string_view text;
};

// Money as its exact text, as a JSON number, or as a number only where the
// table was made elsewhere (the engine's other MONEY code).
enum class MoneyForm { text, number, numberOfTablesMadeElsewhere };

// Where the applications' replies differ.
struct FieldJsonStyle {
  const char* nullText = nullptr;  // a null field as this text; JSON null when none
  bool integersAsText = false;     // BIT and the integers as their text (the text is read, not the number)
  bool bitAsBoolean = true;        // else 0 or 1
  bool jsonAsDocument = true;      // a JSON field as the document it holds, else as its text
  MoneyForm money = MoneyForm::text;
  int moneyDecimals = 0;             // money as text with at least this many decimals
  bool bigintAsText = false;         // 64-bit integers as their text (clients that read numbers as doubles)
  bool exactNumberAsNumber = false;  // NUMBER as a JSON number where a double holds all its digits
  bool refuseNotUtf8 = true;         // else such a text is written as it is, for the caller's own check
  // A binary field's bytes as their upper-case hexadecimal digits, whatever
  // they are, the one form its writers take back (binaryFieldBytes); else
  // bytes that are UTF-8 as that text.
  bool binaryAsHex = true;
};

// Whether a caller reads a field of this type into `integer` (under the
// style) or into `real`; every other value is read as its text.
bool readsInteger(int type, const FieldJsonStyle& style);
bool readsReal(int type);

// A decimal as text: [sign] digits [. digits] [exponent], or digits after
// the point alone.
bool isDecimalText(std::string_view text);

// A decimal text ([sign] digits [. digits] [exponent]) in plain digits,
// with at least `places` digits after the point and no trailing zeros past
// them (1.5e-9 -> 0.0000000015, 12.5 with 2 places -> 12.50, 12345.00 with
// none -> 12345); a digit is never dropped.
std::string plainDecimal(std::string_view text, int places);

// The places a decimal text (isDecimalText) has past the point, trailing
// zeros aside and its exponent applied: 1.230 has 2, 1.2345e2 2, 1e-21 21.
// A field that keeps fewer (rlGetFieldKeptDecimals) would round it: every
// writer of a client's decimal refuses it so.
int64_t decimalPlaces(std::string_view text);

// What a number's text is to an integer field: the exact value it writes,
// never the double it rounds to (1e-400 is no zero, 1.0000000000000001 no one).
enum class Wholeness { whole, fraction, outOfRange };

// The digits of a JSON number's text (the reader has checked its form) as a
// 64-bit integer when they make a whole number: 1e2 is 100, 0e-400 is 0,
// 2.50e1 is 25; 1.5 and 1e-400 are fractions.
Wholeness wholeNumberOf(std::string_view text, int64_t* value);
// The same as the decimal digits of the whole number, [-]digits, for a field
// wider than 64 signed bits (an unsigned one): 1e19 is 10000000000000000000;
// past 20 digits it is out of range.
Wholeness wholeDigitsOf(std::string_view text, std::string* digits);

// Whether a time or date-and-time text carries a fraction of a second past
// the milliseconds the engine's types hold (a digit other than 0 after the
// third, "03:04:05.1234"): the engine would drop it without a word.
bool cutsPastMilliseconds(std::string_view text);

// The words every application refuses an insert's value for the identity
// field `name` in: its values are the engine's, and one sent would
// otherwise be replaced by the next without a word.
std::string identityValueRefused(const char* name);
// The words every application answers a write a trigger of the database
// passed over in (the engine's RL_NOT_WRITTEN): nothing was stored.
inline constexpr const char kRecordPassedOver[] = "The database passed the record over (a trigger ignored it)";

// Unsigned integer fields. The engine keeps an unsigned 64-bit value past
// the signed range as its bit pattern, and takes a negative number for any
// unsigned width (its class interface hands such a field a bit pattern as a
// signed number): so every writer of a client's number checks the width's
// range itself, and every reader turns the bit pattern back.
bool isUnsignedInteger(int type);

enum class UnsignedFit { fits, outOfRange, notWhole };

// The value an unsigned field of `type` stores for a whole number's decimal
// text ([+-]digits, as a client sent it): 0 up to the width's maximum, the
// 64-bit upper half as its bit pattern. A negative number or one past the
// maximum is out of range; any other text is no whole number, for the
// caller's own reading.
UnsignedFit unsignedFieldValue(int type, std::string_view text, int64_t* stored);

// The bytes a client's value for a binary field names: its hexadecimal
// digits, two a byte, either case (what a read answers, so a read written
// back keeps the bytes). False for an odd count or another character.
bool binaryFieldBytes(std::string_view hex, std::string* bytes);

enum class FieldJsonFault { none, noMemory, notUtf8 };

// The JSON value of `value` in *out (null for JSON null). A text that is not
// UTF-8 has no JSON form: unless the style keeps it for the caller's own
// check, it is refused, for the caller to name its record.
// Floats JSON cannot hold (infinities, NaN; another program may store one)
// are written as null.
FieldJsonFault fieldToJson(const FieldValue& value, const FieldJsonStyle& style, json_object** out);

}  // namespace appkit
