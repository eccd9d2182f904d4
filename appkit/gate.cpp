// The gate of calls in flight into an application or a plug-in.
#include "appkit.h"

namespace appkit {

bool CallGate::enter() {
  // Count first, then look: a teardown that closes the gate and then sees no
  // call counted can be sure no call passes the gate after it.
  inFlight_.fetch_add(1);
  if (open_.load()) return true;
  leave();
  return false;
}

void CallGate::leave() {
  if (inFlight_.fetch_sub(1) == 1) {
    std::lock_guard<std::mutex> hold(mutex_);
    idle_.notify_all();
  }
}

void CallGate::closeAndDrain(const std::function<void(int)>& stillWaiting) {
  open_.store(false);
  drain(stillWaiting);
}

void CallGate::drain(const std::function<void(int)>& stillWaiting) {
  std::unique_lock<std::mutex> hold(mutex_);
  bool reported = false;
  while (!idle_.wait_for(hold, std::chrono::seconds(5), [this] { return inFlight_.load() == 0; })) {
    if (!reported && stillWaiting) stillWaiting(inFlight_.load());
    reported = true;
  }
}

}  // namespace appkit
