#include "zv_handles.h"

namespace zvsql {

uintptr_t HandleTable::add(HandleKind kind, void* object) {
  std::lock_guard<SpinLock> lock(mutex_);
  uint32_t index;
  if (!free_.empty()) {
    index = free_.back();
    free_.pop_back();
  } else {
    if (used_ >= kChunkSize * kChunks || used_ + 1 >= (1u << kIndexBits)) return 0;
    index = used_++;
    if (!chunks_[index / kChunkSize].load(std::memory_order_acquire))
      chunks_[index / kChunkSize].store(new Slot[kChunkSize], std::memory_order_release);
  }
  Slot& s = chunks_[index / kChunkSize].load(std::memory_order_acquire)[index % kChunkSize];
  uint64_t tag = (++s.generation << 8) | uint64_t(kind);
  s.object = object;
  s.tag.store(tag, std::memory_order_release);
  return handleOf(index, tag);
}

void* HandleTable::remove(uintptr_t handle, HandleKind kind) {
  std::lock_guard<SpinLock> lock(mutex_);
  Slot* s = liveSlot(handle, kind);
  if (!s) return nullptr;
  s->tag.store(0, std::memory_order_release);
  void* object = s->object;
  s->object = nullptr;
  free_.push_back(indexOf(handle));
  return object;
}

void HandleTable::release(uintptr_t retired) {
  std::lock_guard<SpinLock> lock(mutex_);
  Slot* s = retiredSlot(retired);
  if (!s) return;
  s->object = nullptr;
  free_.push_back(indexOf(retired));
}

constinit ProcessHandles processHandles;

}  // namespace zvsql
