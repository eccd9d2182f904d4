// The process's logon throttle on an injected clock: free failures, one
// checked attempt at a time and one a second once a source has failed, user
// names without case, a user's count never locking out a clean address, and
// the bounded table.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "appkit.h"

namespace {

using Outcome = appkit::LogonThrottle::Outcome;
constexpr unsigned kFree = appkit::LogonThrottle::kFreeFailures;

struct Throttle {
  int64_t now = 1'000'000;
  appkit::LogonThrottle throttle{[this] { return now; }};

  // One attempt that fails; false when it was refused unchecked.
  bool fail(const std::string& user, const std::string& address) {
    if (!throttle.enter(user, address)) return false;
    throttle.leave(user, address, Outcome::kRefused);
    return true;
  }
};

TEST(LogonThrottle, AfterTheFreeFailuresOneCheckASecondAndNoneBesideIt) {
  Throttle t;
  for (unsigned i = 0; i < kFree; ++i) EXPECT_TRUE(t.fail("ADMIN", "10.0.0.1")) << i;
  // The next one is checked (none was checked in the last second as a guarded one) ...
  ASSERT_TRUE(t.throttle.enter("admin", "10.0.0.1"));
  // ... and nothing beside it, whatever the letter case or the application.
  EXPECT_FALSE(t.throttle.enter("Admin", "10.0.0.1"));
  EXPECT_FALSE(t.throttle.enter("other", "10.0.0.1"));  // the address is held back too
  t.throttle.leave("admin", "10.0.0.1", Outcome::kRefused);
  // Within the second: refused unchecked; a second later: one more check.
  t.now += appkit::LogonThrottle::kCheckIntervalMs - 1;
  EXPECT_FALSE(t.fail("ADMIN", "10.0.0.1"));
  t.now += 1;
  EXPECT_TRUE(t.fail("ADMIN", "10.0.0.1"));
  // Sixty seconds of a flood: one check a second, less those of the
  // minute's start (the user's sixty a minute count them too).
  int checked = 0;
  for (int tick = 0; tick < 60 * 10; ++tick) {
    t.now += 100;
    checked += t.fail(tick % 2 ? "admin" : "ADMIN", "10.0.0.1") ? 1 : 0;
  }
  EXPECT_LE(checked, 60);
  EXPECT_GE(checked, 60 - int(kFree) - 2);
  // A quiet source starts afresh.
  t.now += appkit::LogonThrottle::kForgetAfterMs + 1;
  for (unsigned i = 0; i < kFree; ++i) EXPECT_TRUE(t.fail("ADMIN", "10.0.0.1")) << i;
}

TEST(LogonThrottle, TheUsersCountHoldsBackFailingAddressesButNotACleanOne) {
  Throttle t;
  for (unsigned i = 0; i < kFree; ++i) EXPECT_TRUE(t.fail("ADMIN", "10.0.0." + std::to_string(i + 1)));
  // Each of those addresses has failed once: the user's count binds them.
  ASSERT_TRUE(t.throttle.enter("ADMIN", "10.0.0.1"));
  EXPECT_FALSE(t.throttle.enter("ADMIN", "10.0.0.2"));
  // An address that never failed is checked, even beside the user's turn.
  ASSERT_TRUE(t.throttle.enter("admin", "10.9.9.9"));
  t.throttle.leave("admin", "10.9.9.9", Outcome::kLoggedOn);
  t.throttle.leave("ADMIN", "10.0.0.1", Outcome::kRefused);
  // The logon cleared the user's count; the failing addresses keep theirs.
  EXPECT_TRUE(t.fail("ADMIN", "10.0.0.2"));
  // A failing address's own logon clears its count, yet the user's count
  // still binds it: an account of the guesser's own frees no guesses.
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(t.fail("ADMIN", "10.0.0.3"));
  ASSERT_TRUE(t.throttle.enter("CLERK", "10.0.0.3"));
  t.throttle.leave("CLERK", "10.0.0.3", Outcome::kLoggedOn);
  t.now += appkit::LogonThrottle::kCheckIntervalMs;
  ASSERT_TRUE(t.throttle.enter("ADMIN", "10.0.0.3")) << "the user's first guarded check";
  t.throttle.leave("ADMIN", "10.0.0.3", Outcome::kRefused);
  EXPECT_FALSE(t.throttle.enter("ADMIN", "10.0.0.3")) << "within the second of the user's last check";
  EXPECT_TRUE(t.fail("OTHER", "10.0.0.1"));
  EXPECT_TRUE(t.fail("OTHER", "10.0.0.1"));
  EXPECT_FALSE(t.throttle.enter("THIRD", "10.0.0.1")) << "the address has failed " << kFree + 1 << " times";
}

TEST(LogonThrottle, FreshAddressesGetSixtyChecksAMinuteForAUserAndItsOwnAddressStillGetsIn) {
  Throttle t;
  // The user logged on from its own address once.
  ASSERT_TRUE(t.throttle.enter("ADMIN", "10.1.0.1"));
  t.throttle.leave("ADMIN", "10.1.0.1", Outcome::kLoggedOn);
  t.now += 60 * 1000;
  // A guesser with a fresh address for every guess, in any letter case.
  auto flood = [&](int from, int count) {
    int checked = 0;
    for (int i = 0; i < count; ++i)
      checked += t.fail(i % 2 ? "admin" : "ADMIN", "10.2." + std::to_string((from + i) / 250) + "." +
                                                       std::to_string((from + i) % 250)) ? 1 : 0;
    return checked;
  };
  EXPECT_EQ(flood(0, 500), int(appkit::LogonThrottle::kUserChecksPerMinute));
  // Another user is not held back; the user's own address gets in, and a
  // fresh one of the user is refused unchecked like the guesser's.
  EXPECT_TRUE(t.fail("CLERK", "10.3.0.1"));
  ASSERT_TRUE(t.throttle.enter("admin", "10.1.0.1"));
  t.throttle.leave("admin", "10.1.0.1", Outcome::kLoggedOn);
  EXPECT_FALSE(t.throttle.enter("ADMIN", "10.1.0.2"));
  // A minute later the count starts again.
  t.now += 60 * 1000;
  EXPECT_EQ(flood(500, 500), int(appkit::LogonThrottle::kUserChecksPerMinute));
}

TEST(LogonThrottle, ACleanSourcesBurstWaitsForTheAttemptsInFlight) {
  Throttle t;
  for (unsigned i = 0; i < kFree; ++i) ASSERT_TRUE(t.throttle.enter("ADMIN", "10.0.0.1"));
  bool admitted = false;
  std::thread waiter([&] { admitted = t.throttle.enter("ADMIN", "10.0.0.1"); });
  // The attempts in flight succeed: the waiting one goes on.
  for (unsigned i = 0; i < kFree; ++i) t.throttle.leave("ADMIN", "10.0.0.1", Outcome::kLoggedOn);
  waiter.join();
  EXPECT_TRUE(admitted);
  t.throttle.leave("ADMIN", "10.0.0.1", Outcome::kLoggedOn);
  // Under a lock nothing waits: refused at once.
  for (unsigned i = 0; i < kFree; ++i) ASSERT_TRUE(t.throttle.enter("ADMIN", "10.0.0.1"));
  EXPECT_FALSE(t.throttle.enter("ADMIN", "10.0.0.1", false));
  // The burst fails: the waiting ones are refused unchecked, one is checked.
  std::vector<std::thread> waiters;
  std::atomic<int> checked{0};
  for (int i = 0; i < 8; ++i)
    waiters.emplace_back([&] {
      if (t.throttle.enter("ADMIN", "10.0.0.1")) {
        ++checked;
        t.throttle.leave("ADMIN", "10.0.0.1", Outcome::kRefused);
      }
    });
  for (unsigned i = 0; i < kFree; ++i) t.throttle.leave("ADMIN", "10.0.0.1", Outcome::kRefused);
  for (auto& w : waiters) w.join();
  EXPECT_LE(checked.load(), 1);
}

TEST(LogonThrottle, UncheckedRefusalsAreCountedIntoOneLineASecond) {
  Throttle t;
  EXPECT_EQ(t.throttle.countUnchecked("10.0.0.1"), 1u);
  EXPECT_EQ(t.throttle.countUnchecked("10.0.0.1"), 0u);
  EXPECT_EQ(t.throttle.countUnchecked("10.0.0.1"), 0u);
  EXPECT_EQ(t.throttle.countUnchecked("10.0.0.2"), 1u);
  t.now += appkit::LogonThrottle::kLogIntervalMs;
  EXPECT_EQ(t.throttle.countUnchecked("10.0.0.1"), 3u);
}

TEST(LogonThrottle, TheTableStaysBounded) {
  Throttle t;
  for (size_t i = 0; i < appkit::LogonThrottle::kMaxEntries + 100; ++i) {
    t.now += 1;
    t.fail("user" + std::to_string(i), "10." + std::to_string(i));
  }
  EXPECT_LE(t.throttle.size(), appkit::LogonThrottle::kMaxEntries);
}

}  // namespace
