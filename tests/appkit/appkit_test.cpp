// The shared pieces of the applications. Expiry runs on a clock the test
// moves itself: no test sleeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "appkit.h"

namespace {

// ---- keyword files ----------------------------------------------------------------------------

struct KeywordCase {
  const char* line;
  bool parsed;
  const char* key;
  const char* value;
};

void expectLines(const appkit::KeywordRules& rules, const std::vector<KeywordCase>& cases) {
  for (const KeywordCase& c : cases) {
    appkit::KeywordLine line;
    bool parsed = appkit::parseKeywordLine(c.line, rules, &line);
    EXPECT_EQ(parsed, c.parsed) << "[" << c.line << "]";
    if (!parsed || !c.parsed) continue;
    EXPECT_EQ(line.key, c.key) << "[" << c.line << "]";
    EXPECT_EQ(line.value, c.value) << "[" << c.line << "]";
  }
}

// The documented rule: white space separates, ";" starts a comment, the value
// is the next word (empty when there is none).
TEST(KeywordFile, DocumentedRule) {
  expectLines(appkit::KeywordRules{}, {
                                          {"SYS_BROKER_HOST broker.local\n", true, "SYS_BROKER_HOST", "broker.local"},
                                          {"  \tKEY\tvalue  more\r\n", true, "KEY", "value"},
                                          {"KEY\n", true, "KEY", ""},
                                          {"KEY   \r\n", true, "KEY", ""},
                                          {"; KEY value\n", false, "", ""},
                                          {"   ;KEY value", false, "", ""},
                                          {"/KEY value", true, "/KEY", "value"},
                                          {"\n", false, "", ""},
                                          {"  \t \r\n", false, "", ""},
                                      });
}

// The tools' files: only blanks separate, so a tab belongs to its word; a
// line needs a key and a value.
TEST(KeywordFile, ToolRule) {
  expectLines(appkit::kToolConfigRules, {
                                            {"CONN_POOL_SIZE 5\n", true, "CONN_POOL_SIZE", "5"},
                                            {"   conn_pool_size   7\r\n", true, "conn_pool_size", "7"},
                                            {"CONN_POOL_SIZE\t5\n", false, "", ""},
                                            {"INACTIVE_TIMEOUT \t60\n", true, "INACTIVE_TIMEOUT", "60"},
                                            {"INACTIVE_TIMEOUT 60\t; note\n", true, "INACTIVE_TIMEOUT", "60\t;"},
                                            {";CONN_POOL_SIZE 5\n", false, "", ""},
                                            {"CONN_POOL_SIZE\n", false, "", ""},
                                        });
}

// The authentication set: "/" comments too, the value is the rest of the
// line without its trailing white space.
TEST(KeywordFile, RestOfLineRule) {
  const appkit::KeywordRules rules{false, ";/", true, false};
  expectLines(rules, {
                         {"USERID ADMIN\r\n", true, "USERID", "ADMIN"},
                         {"PASSWD  two words \t\r", true, "PASSWD", "two words"},
                         {"// USERID x", false, "", ""},
                         {"/USERID x", false, "", ""},
                         {"PASSWD", true, "PASSWD", ""},
                     });
}

TEST(KeywordFile, TextAndFileGiveEveryLineInOrder) {
  const char* text = "A 1\n; B 2\nC 3\n\nA 4";
  std::vector<std::string> seen;
  appkit::forEachKeyword(std::string_view(text), appkit::KeywordRules{}, [&](const appkit::KeywordLine& line) {
    seen.push_back(std::string(line.key) + "=" + std::string(line.value));
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"A=1", "C=3", "A=4"}));

  // A line longer than a read is taken in pieces, each a line of its own.
  FILE* file = tmpfile();
  ASSERT_NE(file, nullptr);
  std::string longValue(1500, 'x');
  fprintf(file, "KEY %s\nNEXT 2\n", longValue.c_str());
  rewind(file);
  seen.clear();
  appkit::forEachKeyword(file, appkit::KeywordRules{},
                         [&](const appkit::KeywordLine& line) { seen.push_back(std::string(line.key)); });
  fclose(file);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], "KEY");
  EXPECT_EQ(seen[1], std::string(1500 - 1019, 'x'));
  EXPECT_EQ(seen[2], "NEXT");
}

// ---- codecs and tokens --------------------------------------------------------------------------

TEST(Codec, CredentialsAreWholeBase64WithoutNulBytes) {
  struct Case {
    const char* text;
    bool accepted;
    std::string decoded;
  } cases[] = {
      {"QURNSU4=", true, "ADMIN"},
      {"VFJVVkU", true, "TRUVE"},  // the padding left out
      {"", true, ""},
      {nullptr, true, ""},
      {"QURNSU4AanVuaw==", false, ""},  // ADMIN\0junk: never cut
      {"QU JN", false, ""},             // a character outside the alphabet is refused, not an end
      {"QURNSU4=junk", false, ""},
  };
  for (const Case& c : cases) {
    std::string out = "before";
    EXPECT_EQ(appkit::decodeCredential(c.text, &out), c.accepted) << (c.text ? c.text : "(null)");
    if (c.accepted) EXPECT_EQ(out, c.decoded);
  }
}

TEST(Codec, HexAndTokens) {
  const unsigned char bytes[] = {0x00, 0x9f, 0xa0, 0xff};
  EXPECT_EQ(appkit::hexText(bytes, sizeof bytes, false), "009fa0ff");
  EXPECT_EQ(appkit::hexText(bytes, sizeof bytes, true), "009FA0FF");

  std::string small = appkit::randomToken();
  std::string large = appkit::randomToken(64, true);
  EXPECT_EQ(small.size(), 32u);
  EXPECT_EQ(large.size(), 128u);
  EXPECT_EQ(small.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(large.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_NE(small, appkit::randomToken());

  EXPECT_TRUE(appkit::tokensEqual(small, small.c_str()));
  EXPECT_FALSE(appkit::tokensEqual(small, large.c_str()));
  EXPECT_FALSE(appkit::tokensEqual(small, small.substr(1).c_str()));
  EXPECT_FALSE(appkit::tokensEqual("", ""));  // a free slot's empty token matches nothing
  EXPECT_FALSE(appkit::tokensEqual(small, nullptr));

  std::string letters = appkit::randomAlphanumeric(64);
  EXPECT_EQ(letters.size(), 64u);
  EXPECT_EQ(letters.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"),
            std::string::npos);
  EXPECT_EQ(appkit::tokenKey("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// ---- the token registry on an injected clock ----------------------------------------------------

TEST(TokenRegistry, EntriesExpireOnceUnusedForTheIdleTime) {
  int64_t now = 1000;
  appkit::TokenRegistry<int> registry(600, [&] { return now; });
  registry.add("a", 1);
  registry.add("b", 2);
  now += 500;
  ASSERT_NE(registry.find("a"), nullptr);  // a use starts a's idle time again
  EXPECT_EQ(registry.remainingMs("b"), 100);
  EXPECT_EQ(registry.find("b", false) != nullptr, true);  // a look without touch keeps b's time
  now += 100;
  std::vector<std::string> expired;
  EXPECT_EQ(registry.expire([&](const std::string& token, int&) { expired.push_back(token); }), 1u);
  EXPECT_EQ(expired, std::vector<std::string>{"b"});
  EXPECT_EQ(registry.find("b"), nullptr);
  EXPECT_EQ(registry.remainingMs("b"), -1);
  EXPECT_EQ(registry.size(), 1u);

  // An expired entry met by a lookup is gone, even before the next expiry pass.
  now += 600;
  EXPECT_EQ(registry.size(), 1u);
  EXPECT_EQ(registry.findIf([](int value) { return value == 1; }), nullptr);
  EXPECT_EQ(registry.find("a"), nullptr);
  EXPECT_EQ(registry.size(), 0u);
}

// A lookup that meets an expired entry hands it over before it is dropped,
// so that what it holds elsewhere can go with it; the live ones are visited.
TEST(TokenRegistry, ALookupHandsOverTheExpiredEntryItDrops) {
  int64_t now = 0;
  appkit::TokenRegistry<int> registry(100, [&] { return now; });
  registry.add("old", 1);
  now = 50;
  registry.add("new", 2);
  now = 100;
  std::vector<std::string> dropped;
  auto note = [&](const std::string& token, int& value) { dropped.push_back(token + "=" + std::to_string(value)); };
  EXPECT_EQ(registry.find("old", true, note), nullptr);
  EXPECT_EQ(registry.find("new", true, note) != nullptr, true);
  EXPECT_EQ(dropped, std::vector<std::string>{"old=1"});
  EXPECT_EQ(registry.count("old"), 0u);
  EXPECT_EQ(registry.count("new"), 1u);
  registry.add("stale", 3);
  now = 250;  // "stale" expired, "new" (used at 100) too
  registry.add("fresh", 4);
  std::vector<std::string> live;
  registry.forEach([&](const std::string& token, int&) { live.push_back(token); });
  EXPECT_EQ(live, std::vector<std::string>{"fresh"});
  EXPECT_EQ(registry.count("stale"), 1u);  // still held until a lookup or an expiry pass
}

// An entry its holder no longer lets serve (its user gone from the catalog)
// is dropped at its next lookup, handed over as an expired one is.
TEST(TokenRegistry, ALookupDropsTheEntryThatNoLongerHolds) {
  appkit::TokenRegistry<int> registry(1000, [] { return int64_t(0); });
  registry.add("kept", 1);
  registry.add("ended", 2);
  registry.setStillHolds([](int& value) { return value != 2; });
  std::vector<std::string> dropped;
  auto note = [&](const std::string& token, int& value) { dropped.push_back(token + "=" + std::to_string(value)); };
  EXPECT_EQ(registry.find("ended", true, note), nullptr);
  EXPECT_EQ(registry.find("ended", true, note), nullptr);
  ASSERT_NE(registry.find("kept", true, note), nullptr);
  EXPECT_EQ(dropped, std::vector<std::string>{"ended=2"});
  EXPECT_EQ(registry.count("ended"), 0u);
}

// An entry is found by its whole text only, whatever its digest's place.
TEST(TokenRegistry, FindsATokenByItsExactTextOnly) {
  appkit::TokenRegistry<int> registry(1000, [] { return int64_t(0); });
  registry.add("A1b2C3", 7);
  for (const char* other : {"a1b2c3", "A1b2C", "A1b2C3 ", ""}) {
    EXPECT_EQ(registry.find(other), nullptr) << other;
    EXPECT_FALSE(registry.remove(other)) << other;
  }
  ASSERT_NE(registry.find("A1b2C3"), nullptr);
  EXPECT_EQ(*registry.find("A1b2C3"), 7);
  EXPECT_TRUE(registry.remove("A1b2C3"));
  EXPECT_EQ(registry.size(), 0u);
}

// A closed gate lets no call in; closing waits for the calls that entered.
TEST(CallGate, RefusesWhenClosedAndDrainsTheCallsInFlight) {
  appkit::CallGate gate;
  EXPECT_FALSE(appkit::CallPass(gate));  // a new gate is closed
  gate.open();
  auto inFlight = std::make_unique<appkit::CallPass>(gate);
  ASSERT_TRUE(*inFlight);
  std::atomic<bool> drained{false};
  std::thread closer([&] {
    gate.closeAndDrain();
    drained = true;
  });
  while (appkit::CallPass(gate)) std::this_thread::yield();  // until the closer has closed it
  EXPECT_FALSE(drained);
  inFlight.reset();
  closer.join();
  EXPECT_TRUE(drained);
}

// At the bound of the entries that match, the least recently used one that
// may go makes room, whatever order the tokens sort in; the uses count in
// order even within one tick of the clock. None may go: refused, nothing dropped.
TEST(TokenRegistry, MakeRoomDropsTheLeastRecentlyUsedThatMayGo) {
  int64_t now = 0;
  appkit::TokenRegistry<int> registry(1000, [&] { return now; });
  for (const char* token : {"c", "a", "b", "x"}) registry.add(token, token[0] == 'x' ? 100 : 1);
  ASSERT_NE(registry.find("c"), nullptr);  // now a is the least recently used, then b
  auto small = [](int value) { return value < 100; };
  auto any = [](int) { return true; };
  std::vector<std::string> dropped;
  auto note = [&](const std::string& token, int&) { dropped.push_back(token); };

  EXPECT_TRUE(registry.makeRoom(small, 4, any, note));  // three held: below the bound
  EXPECT_TRUE(dropped.empty());
  EXPECT_TRUE(registry.makeRoom(small, 3, any, note));
  EXPECT_EQ(dropped, std::vector<std::string>{"a"});

  *registry.find("b") = 0;  // b may not go now: c is the one
  auto notZero = [](int value) { return value != 0; };
  EXPECT_TRUE(registry.makeRoom(small, 2, notZero, note));
  EXPECT_EQ(dropped, (std::vector<std::string>{"a", "c"}));

  EXPECT_FALSE(registry.makeRoom(small, 1, notZero, note));  // only b, which may not go
  EXPECT_EQ(dropped.size(), 2u);
  EXPECT_EQ(registry.size(), 2u);  // b and x
}

// ---- the slot pool -------------------------------------------------------------------------------

struct TestSlot {
  std::string token;
  bool used = false;
  bool inUse() const { return used; }
};

TEST(SlotPool, FindsByTokenAndHandsOutFreeSlotsUntilFull) {
  appkit::SlotPool<TestSlot> pool(2);
  TestSlot* first = pool.firstFree();
  ASSERT_NE(first, nullptr);
  first->used = true;
  first->token = "t1";
  TestSlot* second = pool.firstFree();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  second->used = true;
  second->token = "t2";
  EXPECT_EQ(pool.firstFree(), nullptr);
  EXPECT_EQ(pool.find("t2"), second);
  EXPECT_EQ(pool.find("t3"), nullptr);
  EXPECT_EQ(pool.find(""), nullptr);  // never a free slot's empty token
  first->used = false;
  EXPECT_EQ(pool.firstFree(), first);
  EXPECT_EQ(pool.find("t1"), first);  // an expired slot keeps its token until it is taken again
}

// ---- the reaper ------------------------------------------------------------------------------------

// A reaper turns at once and again each period; stop wakes it however long
// its period is, and a second start or stop is harmless.
TEST(IdleReaper, TurnsAtOnceAndStopsWhenAsked) {
  std::mutex mutex;
  std::condition_variable turned;
  int turns = 0;
  appkit::IdleReaper reaper;
  EXPECT_FALSE(reaper.running());
  reaper.stop();
  reaper.start(std::chrono::hours(1), [&] {
    std::lock_guard<std::mutex> lock(mutex);
    ++turns;
    turned.notify_all();
  });
  EXPECT_TRUE(reaper.running());
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(turned.wait_for(lock, std::chrono::seconds(30), [&] { return turns >= 1; }));
  }
  reaper.stop();  // returns long before the hour is over
  EXPECT_FALSE(reaper.running());
  EXPECT_EQ(turns, 1);

  std::atomic<int> fastTurns{0};
  reaper.start(std::chrono::milliseconds(1), [&] {
    ++fastTurns;
    std::lock_guard<std::mutex> lock(mutex);
    turned.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(turned.wait_for(lock, std::chrono::seconds(30), [&] { return fastTurns >= 3; }));
  }
}  // the destructor stops the running reaper

}  // namespace

// ---- the write queue ----------------------------------------------------------------------------

namespace {

struct QueuedWrite : appkit::WriteQueueItem {
  int value = 0;
  int batchSize = 0;
  int runs = 0;
};

// Many threads at once: every write runs exactly once, in a batch of at most
// the bound, and the writes that arrive while a batch runs share the next.
void checkEveryWriteRunsOnceInSharedBatches(appkit::WriteQueue<QueuedWrite>::Waking waking, size_t batchesLed = 1) {
  constexpr int kThreads = 32, kEach = 200;
  appkit::WriteQueue<QueuedWrite> queue(8, waking, batchesLed);
  std::mutex seenMutex;
  std::vector<int> seen;
  std::atomic<int> leaders{0}, inBatch{0}, overlapped{0};
  auto runBatch = [&](std::vector<QueuedWrite*>& batch) {
    if (inBatch.fetch_add(1) != 0) overlapped++;
    leaders++;
    std::this_thread::sleep_for(std::chrono::microseconds(200));  // a commit's time, for writes to queue up
    std::lock_guard<std::mutex> lock(seenMutex);
    for (QueuedWrite* w : batch) {
      w->runs++;
      w->batchSize = int(batch.size());
      seen.push_back(w->value);
    }
    inBatch--;
  };
  std::vector<std::thread> threads;
  std::atomic<int> bad{0}, biggest{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        QueuedWrite w;
        w.value = t * kEach + i;
        queue.submit(w, runBatch);
        if (!w.ran || w.runs != 1 || w.batchSize < 1 || w.batchSize > 8) bad++;
        int b = biggest.load();
        while (w.batchSize > b && !biggest.compare_exchange_weak(b, w.batchSize)) {
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(overlapped.load(), 0) << "two batches ran at once";
  std::sort(seen.begin(), seen.end());
  ASSERT_EQ(seen.size(), size_t(kThreads * kEach));
  for (int i = 0; i < kThreads * kEach; ++i) ASSERT_EQ(seen[size_t(i)], i);
  EXPECT_GT(biggest.load(), 1) << "no batch held more than one write";
  EXPECT_LT(leaders.load(), kThreads * kEach);
}

}  // namespace

TEST(WriteQueue, EveryWriteRunsOnceAndConcurrentWritesShareBatches) {
  checkEveryWriteRunsOnceInSharedBatches(appkit::WriteQueue<QueuedWrite>::Waking::kUnderLock);
}

// Woken after the leader lets go of the mutex, writers leave (and their
// writes go) while the leader may still be waking the rest of the batch.
TEST(WriteQueue, WakingAfterUnlockRunsEveryWriteOnceInSharedBatches) {
  checkEveryWriteRunsOnceInSharedBatches(appkit::WriteQueue<QueuedWrite>::Waking::kAfterUnlock);
}

// A leader that goes on with the next batches while writes keep queuing:
// each write still runs once, in one batch at a time, both ways of waking.
TEST(WriteQueue, LeadersThatRunSeveralBatchesRunEveryWriteOnce) {
  checkEveryWriteRunsOnceInSharedBatches(appkit::WriteQueue<QueuedWrite>::Waking::kUnderLock, 4);
  checkEveryWriteRunsOnceInSharedBatches(appkit::WriteQueue<QueuedWrite>::Waking::kAfterUnlock, 4);
}

// A batch that throws leaves its writes not run, and the queue goes on: the
// next writes lead and run.
TEST(WriteQueue, AFailedBatchMarksItsWritesAndHandsTheLeadOn) {
  appkit::WriteQueue<QueuedWrite> queue(4);
  QueuedWrite failing;
  queue.submit(failing, [](std::vector<QueuedWrite*>&) { throw std::runtime_error("commit failed"); });
  EXPECT_FALSE(failing.ran);
  QueuedWrite next;
  queue.submit(next, [](std::vector<QueuedWrite*>& batch) {
    for (QueuedWrite* w : batch) w->runs++;
  });
  EXPECT_TRUE(next.ran);
  EXPECT_EQ(next.runs, 1);
}

// ---- one user's share of a pool ---------------------------------------------------------------

namespace {

// What the servers' tests cannot hold still: places in use by calls, and
// pools of administrators only. Holdings: user, administrator, idle, last use.
TEST(UserShare, RoomForALogonTable) {
  using appkit::Administrator;
  using appkit::RoomDecision;
  const std::vector<appkit::PoolHolding> clerkHalf = {
      {"CLERK", false, true, 5}, {"CLERK", false, true, 2}, {"ADMIN", true, true, 1}};
  const std::vector<appkit::PoolHolding> clerkBusy = {
      {"CLERK", false, false, 5}, {"CLERK", false, false, 2}, {"OTHER", false, true, 1}};
  const std::vector<appkit::PoolHolding> full = {
      {"CLERK", false, true, 4}, {"ADMIN", true, true, 1}, {"OTHER", false, false, 2}, {"BOSS", true, true, 3}};
  const std::vector<appkit::PoolHolding> adminsOnly = {
      {"ADMIN", true, true, 1}, {"BOSS", true, true, 2}, {"ADMIN", false, true, 3}, {"BOSS", false, true, 4}};
  const std::vector<appkit::PoolHolding> adminIdle = {
      {"ADMIN", true, false, 1}, {"ADMIN", true, true, 4}, {"ADMIN", true, true, 3}, {"BOSS", true, true, 2}};
  const std::vector<appkit::PoolHolding> othersOrBusy = {
      {"ADMIN", true, false, 1}, {"BOSS", true, true, 2}, {"OTHER", false, false, 3}, {"BOSS", true, true, 4}};
  struct Case {
    const char* what;
    const std::vector<appkit::PoolHolding>* held;
    const char* user;
    Administrator administrator;
    RoomDecision::Kind kind;
    size_t index;
  };
  const Case cases[] = {
      {"below the share, room left", &clerkHalf, "OTHER", Administrator::kUnknown, RoomDecision::kFree, 0},
      {"at the share: asked first", &clerkHalf, "CLERK", Administrator::kUnknown, RoomDecision::kAskAdministrator, 0},
      {"at the share: own oldest idle", &clerkHalf, "CLERK", Administrator::kNo, RoomDecision::kLetGo, 1},
      {"at the share, all in use", &clerkBusy, "CLERK", Administrator::kNo, RoomDecision::kRefused, 0},
      {"an administrator has no share", &clerkHalf, "CLERK", Administrator::kYes, RoomDecision::kFree, 0},
      {"known by a holding", &clerkHalf, "ADMIN", Administrator::kUnknown, RoomDecision::kFree, 0},
      {"full, not an administrator", &full, "NEW", Administrator::kNo, RoomDecision::kRefused, 0},
      {"full: another user's oldest idle", &full, "BOSS", Administrator::kUnknown, RoomDecision::kLetGo, 0},
      {"full: its own oldest idle, never another administrator's", &adminIdle, "ADMIN", Administrator::kUnknown,
       RoomDecision::kLetGo, 2},
      {"full of calls and other administrators", &othersOrBusy, "ADMIN", Administrator::kYes,
       RoomDecision::kRefused, 0},
      {"full of administrators: its own oldest idle", &adminsOnly, "ADMIN", Administrator::kYes,
       RoomDecision::kLetGo, 0},
  };
  for (const Case& c : cases) {
    RoomDecision room = appkit::makeRoom(*c.held, 4, c.user, c.administrator);
    EXPECT_EQ(room.kind, c.kind) << c.what;
    if (c.kind == RoomDecision::kLetGo) EXPECT_EQ(room.index, c.index) << c.what;
  }
  EXPECT_EQ(appkit::userShare(1), 1u);
  EXPECT_EQ(appkit::userShare(1024), 512u);
}

}  // namespace
