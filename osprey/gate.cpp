// Calls in flight into applications, so that no term runs under a router.
#include "internal.h"

namespace osprey {

AppCallGate& appCalls() {
  static AppCallGate gate;
  return gate;
}

void logStillWaiting(int inFlight) {
  logf(0, "osprey - Waiting for %d application call(s) to end before the applications end", inFlight);
}

}  // namespace osprey
