// The allocator SQLite runs on inside the engine: it counts what SQLite
// holds (bytes in use, their highest, blocks by size class) for the monitor,
// and keeps SQLite's small freed blocks for reuse.
//
// Both are on the path of every statement: this build of SQLite has no
// lookaside, so an insert allocates and frees seven blocks. Figures are kept
// per thread with plain stores, and the blocks are kept where the threads'
// allocations find them without a lock of the C library (heron runs it
// without its per-thread cache and with few arenas, shared by its
// connection threads).
#include "sqlite_memory.h"

#include <sanitizer/asan_interface.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace ravlink_detail {
namespace monitor {
namespace {

bool gCounting = false;  // the allocator is SQLite's

// ---- freed blocks kept for reuse ----------------------------------------------------------
// A few caches that the threads share out between them, each bounded: the
// C library's cache per thread would keep blocks resident in every idle
// connection thread, these keep at most kCaches x kCacheBytes in all. A
// thread that finds its cache busy goes to the C library.
constexpr size_t kHeader = 16;  // in front of each block: its size
constexpr size_t kBinBytes = 16;
constexpr size_t kBins = 33;  // bin b keeps blocks of ((b - 1) * 16, b * 16] bytes, up to 512
constexpr int kCaches = 8;
constexpr size_t kCacheBytes = 16 << 10;
constexpr uint8_t kPerBin = 16;

// Bytes no caller may touch (a kept block; what a bin's size adds past a
// request) are out of bounds for the address sanitizer, as the bytes of a
// freed block and those past a block's end would be.
void seal(void* bytes, size_t size) { ASAN_POISON_MEMORY_REGION(bytes, size); }
void unseal(void* bytes, size_t size) { ASAN_UNPOISON_MEMORY_REGION(bytes, size); }

class alignas(64) BlockCache {
 public:
  // A block of the bin, or null.
  void* take(size_t bin) {
    if (!enter()) return nullptr;
    void* block = nullptr;
    if (count_[bin] > 0) {
      block = kept_[bin][--count_[bin]];
      bytes_ -= rawBytes(bin);
      unseal(block, rawBytes(bin));
    }
    leave();
    return block;
  }
  // False: not kept, the caller frees it.
  bool keep(size_t bin, void* block) {
    if (!enter()) return false;
    bool kept = count_[bin] < kPerBin && bytes_ + rawBytes(bin) <= kCacheBytes;
    if (kept) {
      seal(block, rawBytes(bin));
      kept_[bin][count_[bin]++] = block;
      bytes_ += rawBytes(bin);
    }
    leave();
    return kept;
  }
  static size_t rawBytes(size_t bin) { return bin * kBinBytes + kHeader; }

 private:
  bool enter() { return !busy_.load(std::memory_order_relaxed) && !busy_.exchange(true, std::memory_order_acquire); }
  void leave() { busy_.store(false, std::memory_order_release); }
  std::atomic<bool> busy_{false};
  size_t bytes_ = 0;
  uint8_t count_[kBins] = {};
  void* kept_[kBins][kPerBin] = {};  // not inside the blocks: nothing reads a block's bytes while it is kept
};
BlockCache gCaches[kCaches];

// The bin of a request of n bytes, 0 for one that is never kept. A block of
// a bin is allocated at the bin's full size, so that it serves any request
// of its bin when it is reused.
size_t binOf(size_t n) {
  size_t bin = (n + kBinBytes - 1) / kBinBytes;
  return bin < kBins ? bin : 0;
}

// ---- the figures, per thread ---------------------------------------------------------------

// A thread's net bytes reach the shared total once they pass this either
// way. The total, and the highest kept from it, so lag the bytes in use by
// less than this per thread: a peak that no reader sees may be missed by up
// to (threads x 64 KiB). A reader raises the highest to the use it adds up,
// so the highest never reads below the bytes in use.
constexpr int64_t kPublishBytes = 64 << 10;
std::atomic<int64_t> gPublished{0}, gHighest{0};

void raiseHighest(int64_t used) {
  int64_t high = gHighest.load(std::memory_order_relaxed);
  while (used > high && !gHighest.compare_exchange_weak(high, used, std::memory_order_relaxed)) {
  }
}

// One thread's figures; readers add up every shard. A shard outlives its
// thread and is taken by a later one as it is: a block freed by another
// thread than the one that allocated it leaves the sum of the two right.
struct alignas(64) Shard {
  std::atomic<int64_t> blocks[kMemoryClasses] = {};
  std::atomic<int64_t> bytes[kMemoryClasses] = {};
  int64_t unpublished = 0;  // bytes not yet in gPublished
  bool shared = false;      // changed by several threads at once (see gLateShard)
  BlockCache* cache = &gCaches[0];
  Shard* next = nullptr;  // the list of every shard, never freed
  bool taken = false;     // under gShardsMutex

  void add(std::atomic<int64_t>& figure, int64_t change) {
    if (shared)
      figure.fetch_add(change, std::memory_order_relaxed);
    else  // only the owner writes it
      figure.store(figure.load(std::memory_order_relaxed) + change, std::memory_order_relaxed);
  }
  void note(int sizeClass, int64_t change, int64_t blockChange) {
    add(blocks[sizeClass], blockChange);
    add(bytes[sizeClass], change);
    if (shared) return raiseHighest(gPublished.fetch_add(change, std::memory_order_relaxed) + change);
    unpublished += change;
    if (unpublished < kPublishBytes && unpublished > -kPublishBytes) return;
    raiseHighest(gPublished.fetch_add(unpublished, std::memory_order_relaxed) + unpublished);
    unpublished = 0;
  }
};

std::atomic<Shard*> gShards{nullptr};
std::mutex gShardsMutex;  // taking and giving back shards
// What a thread still allocates or frees after its shard went back (its
// last thread-local destructors).
Shard gLateShard{.shared = true};

Shard* takeShard() {
  std::lock_guard<std::mutex> lock(gShardsMutex);
  Shard* first = gShards.load(std::memory_order_relaxed);
  for (Shard* s = first; s; s = s->next)
    if (!s->taken) {
      s->taken = true;
      return s;
    }
  static int made = 0;
  auto* s = new Shard;
  s->cache = &gCaches[made++ % kCaches];
  s->taken = true;
  s->next = first;
  gShards.store(s, std::memory_order_release);  // readers walk the list without the mutex
  return s;
}

thread_local Shard* tShard = nullptr;
thread_local bool tShardReturned = false;
// Gives the thread's shard back when the thread ends.
struct ShardLease {
  Shard* shard = nullptr;
  ~ShardLease() {
    tShard = nullptr;
    tShardReturned = true;
    if (!shard) return;
    std::lock_guard<std::mutex> lock(gShardsMutex);
    shard->taken = false;
  }
};
thread_local ShardLease tShardLease;

Shard& myShard() {
  if (tShard) return *tShard;
  if (tShardReturned) return gLateShard;
  tShard = tShardLease.shard = takeShard();
  return *tShard;
}

template <class Each>
void forEachShard(Each each) {
  each(gLateShard);
  for (Shard* s = gShards.load(std::memory_order_acquire); s; s = s->next) each(*s);
}

int sizeClassOf(size_t n) {
  int c = std::max(1, int(std::bit_width(n - 1)) - 3);
  return c <= 10 ? c : 24;
}

// ---- SQLite's allocator ---------------------------------------------------------------------

void* countedMalloc(int n) {
  if (n <= 0) return nullptr;
  Shard& s = myShard();
  size_t bin = binOf(size_t(n));
  void* raw = bin ? s.cache->take(bin) : nullptr;
  if (!raw) raw = malloc(bin ? BlockCache::rawBytes(bin) : size_t(n) + kHeader);
  if (!raw) return nullptr;
  memcpy(raw, &n, sizeof n);
  if (bin) seal(static_cast<unsigned char*>(raw) + kHeader + n, bin * kBinBytes - size_t(n));
  s.note(sizeClassOf(size_t(n)), n, 1);
  return static_cast<unsigned char*>(raw) + kHeader;
}
int countedSize(void* block) {
  int n = 0;
  if (block) memcpy(&n, static_cast<unsigned char*>(block) - kHeader, sizeof n);
  return n;
}
void countedFree(void* block) {
  if (!block) return;
  int n = countedSize(block);
  Shard& s = myShard();
  s.note(sizeClassOf(size_t(n)), -int64_t(n), -1);
  void* raw = static_cast<unsigned char*>(block) - kHeader;
  size_t bin = binOf(size_t(n));
  if (!bin || !s.cache->keep(bin, raw)) free(raw);
}
void* countedRealloc(void* block, int n) {
  if (!block) return countedMalloc(n);
  if (n <= 0) {
    countedFree(block);
    return nullptr;
  }
  void* fresh = countedMalloc(n);
  if (!fresh) return nullptr;
  memcpy(fresh, block, size_t(std::min(n, countedSize(block))));
  countedFree(block);
  return fresh;
}
int countedRoundup(int n) { return (n + 7) & ~7; }
int countedInit(void*) { return SQLITE_OK; }
void countedShutdown(void*) {}

// Installed when the engine is loaded, before SQLite's first use; when
// another part of the process started SQLite first, the classes stay 0.
__attribute__((constructor)) void installCountingAllocator() {
  static const sqlite3_mem_methods methods = {countedMalloc,  countedFree, countedRealloc,  countedSize,
                                              countedRoundup, countedInit, countedShutdown, nullptr};
  gCounting = sqlite3_config(SQLITE_CONFIG_MALLOC, &methods) == SQLITE_OK;
  if (gCounting) sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);  // SQLite's figures would take its global mutex
}

}  // namespace

bool sqlMemoryCounted() { return gCounting; }

int64_t sqlMemoryUsed() {
  if (!gCounting) return sqlite3_memory_used();
  int64_t used = 0;
  forEachShard([&](const Shard& s) {
    for (const auto& bytes : s.bytes) used += bytes.load(std::memory_order_relaxed);
  });
  return std::max<int64_t>(0, used);
}

int64_t sqlMemoryHigh(int64_t used) {
  if (!gCounting) return sqlite3_memory_highwater(0);
  raiseHighest(used);
  return std::max(used, gHighest.load());
}

int sqlAllocations() {
  if (!gCounting) {
    int count = 0, high = 0;
    sqlite3_status(SQLITE_STATUS_MALLOC_COUNT, &count, &high, 0);
    return count;
  }
  int64_t count = 0;
  forEachShard([&](const Shard& s) {
    for (const auto& blocks : s.blocks) count += blocks.load(std::memory_order_relaxed);
  });
  return int(std::clamp<int64_t>(count, 0, INT32_MAX));
}

void sqlMemoryByClass(int64_t counts[kMemoryClasses], int64_t bytes[kMemoryClasses]) {
  std::fill(counts, counts + kMemoryClasses, 0);
  std::fill(bytes, bytes + kMemoryClasses, 0);
  forEachShard([&](const Shard& s) {
    for (int c = 0; c < kMemoryClasses; ++c) {
      counts[c] += s.blocks[c].load(std::memory_order_relaxed);
      bytes[c] += s.bytes[c].load(std::memory_order_relaxed);
    }
  });
  for (int c = 0; c < kMemoryClasses; ++c) {
    // A reader may see a block's free in one shard before its allocation in another.
    counts[c] = std::max<int64_t>(0, counts[c]);
    bytes[c] = std::max<int64_t>(0, bytes[c]);
  }
}

}  // namespace monitor
}  // namespace ravlink_detail
