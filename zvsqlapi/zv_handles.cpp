#include "zv_handles.h"

namespace zvsql {

uintptr_t HandleTable::handleOf(uint32_t index, uint64_t tag) {
  return uintptr_t((tag >> 8) << kIndexBits | (index + 1));
}

uint32_t HandleTable::indexOf(uintptr_t handle) {
  return uint32_t((handle & ((uintptr_t(1) << kIndexBits) - 1)) - 1);
}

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

HandleTable::Slot* HandleTable::liveSlot(uintptr_t handle, HandleKind kind) {
  uint64_t tag = 0;
  Slot* s = const_cast<Slot*>(slot(handle, &tag));
  return s && s->tag.load(std::memory_order_acquire) == (tag | uint64_t(kind)) ? s : nullptr;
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

void* HandleTable::retire(uintptr_t handle, HandleKind kind) {
  Slot* s = liveSlot(handle, kind);
  if (!s) return nullptr;
  s->tag.store(0, std::memory_order_release);
  return s->object;
}

HandleTable::Slot* HandleTable::retiredSlot(uintptr_t retired) {
  uint64_t tag = 0;
  Slot* s = const_cast<Slot*>(slot(retired, &tag));
  constexpr uint64_t kHandleGenerations = (uint64_t(1) << (64 - kIndexBits)) - 1;
  bool sameGeneration = s && s->object && (s->generation & kHandleGenerations) == (tag >> 8);
  return sameGeneration && s->tag.load(std::memory_order_acquire) == 0 ? s : nullptr;
}

uintptr_t HandleTable::renew(uintptr_t retired, HandleKind kind) {
  Slot* s = retiredSlot(retired);
  if (!s) return 0;
  uint64_t tag = (++s->generation << 8) | uint64_t(kind);
  s->tag.store(tag, std::memory_order_release);
  return handleOf(indexOf(retired), tag);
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
