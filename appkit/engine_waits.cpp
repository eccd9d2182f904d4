// The wait origin of writes that waited in a write queue, for the
// applications that link the engine.
#include "appkit.h"
#include "ravlink.h"

namespace appkit {

WriteWaitedSince::WriteWaitedSince(void* handle, std::chrono::steady_clock::time_point since) : handle_(handle) {
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
  rlSetWriteWaited(handle_, waited.count() > 0 ? waited.count() : 0);
}

WriteWaitedSince::~WriteWaitedSince() { rlSetWriteWaited(handle_, 0); }

}  // namespace appkit
