// SQLite's memory as the engine counts it. Every block SQLite allocates goes
// through the engine's allocator (installed when the engine is loaded), which
// keeps the figures SQLite would otherwise keep under one process-wide mutex.
// Internal to ravlink.
#pragma once

#include <cstdint>

namespace ravlink_detail {
namespace monitor {

constexpr int kMemoryClasses = 25;

// False when another part of the process started SQLite before the engine
// was loaded: the figures below are then SQLite's own, and no size class is
// counted.
bool sqlMemoryCounted();
int64_t sqlMemoryUsed();
// The highest use, read after `used` and never below it.
int64_t sqlMemoryHigh(int64_t used);
int sqlAllocations();
// Blocks and bytes in use by size class: classes 1..10 hold blocks of
// (8 << c, 16 << c] bytes from 16 up, class 24 the larger ones.
void sqlMemoryByClass(int64_t counts[kMemoryClasses], int64_t bytes[kMemoryClasses]);

}  // namespace monitor
}  // namespace ravlink_detail
