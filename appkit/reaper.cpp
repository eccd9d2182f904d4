// The idle reaper, the monotonic clock and the limits tests may lower.
#include <cstdlib>
#include <ctime>

#include "appkit.h"

namespace appkit {

// Whole seconds times 1000 plus the nanoseconds cut to milliseconds: 2 s and 999999999 ns give
// 2999.
int64_t monotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void IdleReaper::start(std::chrono::milliseconds period, std::function<void()> turn) {
  // Joins any running loop first, since assigning over a joinable std::thread would terminate the
  // process.
  stop();
  period_ = period;
  turn_ = std::move(turn);
  stopRequested_ = false;
  thread_ = std::thread(&IdleReaper::loop, this);
}

void IdleReaper::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopRequested_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void IdleReaper::loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopRequested_) {
    // Runs the turn without the mutex, so stop can set its flag meanwhile.
    lock.unlock();
    turn_();
    lock.lock();
    // The predicate ends the wait at once on stop, even if the notify came first.
    wake_.wait_for(lock, period_, [this] { return stopRequested_; });
  }
}

}  // namespace appkit
