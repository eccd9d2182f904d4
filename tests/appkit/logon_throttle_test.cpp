// The process's logon throttle on an injected clock: free failures, one
// checked attempt at a time and one a second once a source has failed, user
// names without case, a user's count never locking out a clean address, and
// the bounded tables.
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

TEST(LogonThrottle, PastAUsersSixtyFailuresAMinuteOnlyCleanAddressesAreCheckedOneAtATime) {
  Throttle t;
  auto address = [](int n) { return "10.2." + std::to_string(n / 250) + "." + std::to_string(n % 250); };
  // A guesser with many addresses, in any letter case: its sixty failures fill the user's minute.
  constexpr int kMinute = int(appkit::LogonThrottle::kUserChecksPerMinute);
  for (int i = 0; i < kMinute; ++i) ASSERT_TRUE(t.fail(i % 2 ? "admin" : "ADMIN", address(i))) << i;
  // Past it, an address that failed for the user is refused unchecked ...
  for (int i = 0; i < kMinute; ++i) EXPECT_FALSE(t.fail(i % 2 ? "ADMIN" : "admin", address(i))) << i;
  // ... a fresh one gets its check, one at a time.
  ASSERT_TRUE(t.throttle.enter("Admin", address(500)));
  EXPECT_FALSE(t.throttle.enter("ADMIN", address(501), false));
  t.throttle.leave("Admin", address(500), Outcome::kRefused);
  EXPECT_FALSE(t.fail("ADMIN", address(500))) << "it has failed now";
  // The administrator's correct logon from an address the guesser never used gets in.
  ASSERT_TRUE(t.throttle.enter("ADMIN", "10.9.0.1"));
  t.throttle.leave("ADMIN", "10.9.0.1", Outcome::kLoggedOn);
  // Another user is not held back.
  EXPECT_TRUE(t.fail("CLERK", address(0)));
  // Ten minutes later the pair is clean and the minute's count starts again.
  t.now += appkit::LogonThrottle::kPairFailureMemoryMs;
  EXPECT_TRUE(t.fail("ADMIN", address(1)));
}

TEST(LogonThrottle, CorrectLogonsUseNoneOfTheUsersCount) {
  Throttle t;
  // Many correct logons of one user, each from a new address.
  for (int i = 0; i < 1000; ++i) {
    std::string address = "10.4." + std::to_string(i / 250) + "." + std::to_string(i % 250);
    ASSERT_TRUE(t.throttle.enter(i % 2 ? "bob" : "BOB", address)) << i;
    t.throttle.leave("BOB", address, Outcome::kLoggedOn);
  }
}

TEST(LogonThrottle, TheRememberedFailingPairsStayBounded) {
  Throttle t;
  // More failing pairs than are remembered: the first ones are forgotten (clean again).
  auto failFrom = [&](size_t n) {
    t.now += 1;
    std::string address = "10." + std::to_string(n);
    (void)t.throttle.enter("ADMIN", address, false);  // checked or not, the failure is recorded
    t.throttle.leave("ADMIN", address, Outcome::kRefused);
  };
  constexpr size_t kPairs = appkit::LogonThrottle::kMaxFailedPairs;
  for (size_t n = 0; n < kPairs; ++n) failFrom(n);
  // The user's last minute is full of failures from still newer addresses.
  for (size_t n = 0; n < appkit::LogonThrottle::kUserChecksPerMinute; ++n) failFrom(kPairs + n);
  EXPECT_FALSE(t.fail("ADMIN", "10." + std::to_string(kPairs - 1)));
  EXPECT_TRUE(t.fail("ADMIN", "10.0"));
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
