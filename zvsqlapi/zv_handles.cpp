/*
 * Hands out integer handles for objects. Each slot keeps an object pointer, its lock and a tag
 * holding a generation counter shifted left 8 bits with the kind in the low byte. Slots sit in
 * chunks allocated on first use, freed indices are reused first, and every change to the table
 * runs under one spin lock. Per-object spin locks come from a process-wide pool that is never
 * destroyed.
 */
#include "zv_handles.h"

namespace zvsql {

uintptr_t HandleTable::add(HandleKind kind, void* object, SpinLock* objectLock) {
  std::lock_guard<SpinLock> lock(mutex_);
  uint32_t index;
  if (!free_.empty()) {
    index = free_.back();
    free_.pop_back();
  } else {
    // Returns 0 once every chunk is used or the next index would not fit in kIndexBits bits.
    if (used_ >= kChunkSize * kChunks || used_ + 1 >= (1u << kIndexBits)) return 0;
    index = used_++;
    if (!chunks_[index / kChunkSize].load(std::memory_order_acquire))
      chunks_[index / kChunkSize].store(new Slot[kChunkSize], std::memory_order_release);
  }
  Slot& s = chunks_[index / kChunkSize].load(std::memory_order_acquire)[index % kChunkSize];
  // The generation grows on each use of the slot: if it was 1 and the kind is 3, the tag is (2 <<
  // 8) | 3 = 515.
  uint64_t tag = (++s.generation << 8) | uint64_t(kind);
  s.object.store(object, std::memory_order_release);
  s.lock.store(objectLock, std::memory_order_release);
  // The tag is stored last, after the object and lock it describes.
  s.tag.store(tag, std::memory_order_release);
  return handleOf(index, tag);
}

void* HandleTable::remove(uintptr_t handle, HandleKind kind) {
  std::lock_guard<SpinLock> lock(mutex_);
  Slot* s = liveSlot(handle, kind);
  if (!s) return nullptr;
  // Clears the tag before the object, then puts the index back on the free list.
  s->tag.store(0, std::memory_order_release);
  void* object = s->object.load(std::memory_order_relaxed);
  s->object.store(nullptr, std::memory_order_release);
  free_.push_back(indexOf(handle));
  return object;
}

void HandleTable::release(uintptr_t retired) {
  std::lock_guard<SpinLock> lock(mutex_);
  Slot* s = retiredSlot(retired);
  if (!s) return;
  s->object.store(nullptr, std::memory_order_release);
  free_.push_back(indexOf(retired));
}

namespace {

// Locks given back, lent again before a new one is made. Never destroyed:
// connections may be freed at exit, after the destructors of other objects ran.
struct LockPool {
  std::mutex mutex;
  std::vector<SpinLock*> free;
};
LockPool& lockPool() {
  static LockPool* pool = new LockPool;
  return *pool;
}

SpinLock* lentLock() {
  LockPool& pool = lockPool();
  std::lock_guard<std::mutex> lock(pool.mutex);
  // A new lock is made only when the pool has none to lend.
  if (pool.free.empty()) return new SpinLock;
  SpinLock* lent = pool.free.back();
  pool.free.pop_back();
  return lent;
}

}  // namespace

PooledLock::PooledLock() : lock_(lentLock()) {}

PooledLock::~PooledLock() {
  LockPool& pool = lockPool();
  std::lock_guard<std::mutex> lock(pool.mutex);
  // The lock goes back to the pool rather than being deleted.
  pool.free.push_back(lock_);
}

constinit ProcessHandles processHandles;

}  // namespace zvsql
