// Handles that are checked on every use: a handle is a slot number and a
// generation that is never reused, so a freed, stale or made-up handle is
// refused instead of being followed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace zvsql {

// A lock for short sections that are almost never contended: one atomic
// exchange instead of a mutex call on every reader call. A waiter spins
// briefly, then yields its processor.
class SpinLock {
 public:
  [[gnu::always_inline]] void lock() {
    if (locked_.exchange(true, std::memory_order_acquire)) waitAndLock();
  }
  void unlock() { locked_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> locked_{false};
  // Out of line: every call of the library takes the lock, almost always free.
  [[gnu::noinline]] void waitAndLock() {
    for (int spins = 0; locked_.exchange(true, std::memory_order_acquire); ++spins) {
      while (locked_.load(std::memory_order_relaxed)) {
        if (++spins > 100000)
          std::this_thread::sleep_for(std::chrono::microseconds(50));
        else if (spins > 64)
          std::this_thread::yield();
      }
    }
  }
};

enum class HandleKind : uint8_t { Connection = 1, Command = 2, Cursor = 3 };

// A connection's lock, lent from a process-wide pool that never frees one:
// a call that reached it through a handle freed meanwhile (its connection
// perhaps gone with it) still takes a lock that exists, and then finds its
// handle gone. A lock given back is lent again; a stray call that took it
// only delays the next holder.
class PooledLock {
 public:
  PooledLock();
  ~PooledLock();
  PooledLock(const PooledLock&) = delete;
  PooledLock& operator=(const PooledLock&) = delete;
  [[gnu::always_inline]] void lock() { lock_->lock(); }
  void unlock() { lock_->unlock(); }
  SpinLock* get() const { return lock_; }

 private:
  SpinLock* const lock_;
};

class HandleTable {
  struct Slot;

 public:
  // A new handle for object, whose calls hold objectLock (its connection's,
  // which the object's free takes too); 0 when the table is full.
  uintptr_t add(HandleKind kind, void* object, SpinLock* objectLock);
  // The object of a live handle of that kind with its lock held (*held),
  // or null and no lock. The lock is reached through the slot, never
  // through the object, which another thread may be freeing: an object is
  // freed only after its handle ended and under its lock, so the handle
  // checked again under the lock keeps the object for as long as the lock
  // is held. (Inline: every call of the library starts with it.)
  [[gnu::always_inline]] void* lockLive(uintptr_t handle, HandleKind kind, SpinLock** held) const {
    uint64_t tag = 0;
    const Slot* s = slot(handle, &tag);
    tag |= uint64_t(kind);
    if (!s || s->tag.load(std::memory_order_acquire) != tag) return nullptr;
    SpinLock* lock = s->lock.load(std::memory_order_acquire);
    lock->lock();
    void* object = s->object.load(std::memory_order_acquire);
    if (s->tag.load(std::memory_order_acquire) != tag) {
      lock->unlock();
      return nullptr;
    }
    *held = lock;
    return object;
  }
  // Ends a live handle and returns its object (null when not live).
  void* remove(uintptr_t handle, HandleKind kind);
  // A live handle's slot, kept by its object for the handles it takes one
  // after another (a cursor, ended and started again for every statement
  // run): the object alone uses it from then on, so that ending its handle
  // (retire) and giving it the next (renew) look nothing up, take no lock
  // and touch no list. Its owner serialises the calls on one slot.
  struct KeptSlot {
    Slot* slot = nullptr;  // null: the handle was not live
    uint32_t index = 0;
  };
  KeptSlot keep(uintptr_t handle, HandleKind kind) { return {liveSlot(handle, kind), indexOf(handle)}; }
  // Ends the live handle of a kept slot.
  void retire(const KeptSlot& kept) { kept.slot->tag.store(0, std::memory_order_release); }
  // A new handle on a kept slot, under a generation it never had: the
  // handles before it stay refused.
  uintptr_t renew(const KeptSlot& kept, HandleKind kind) {
    uint64_t tag = (++kept.slot->generation << 8) | uint64_t(kind);
    kept.slot->tag.store(tag, std::memory_order_release);
    return handleOf(kept.index, tag);
  }
  // Frees the slot of a retired handle.
  void release(uintptr_t retired);

 private:
  static constexpr size_t kChunkSize = 4096;
  static constexpr size_t kChunks = 4096;
  static constexpr int kIndexBits = 24;
  struct Slot {
    std::atomic<uint64_t> tag{0};  // generation << 8 | kind; 0 when not live
    std::atomic<void*> object{nullptr};
    // Of the last handle given, kept when it ends: a pooled lock, never freed.
    std::atomic<SpinLock*> lock{nullptr};
    uint64_t generation = 0;  // the last one given: a slot never gives one twice
  };
  std::atomic<Slot*> chunks_[kChunks] = {};
  SpinLock mutex_;
  std::vector<uint32_t> free_;
  uint32_t used_ = 0;
  [[gnu::always_inline]] const Slot* slot(uintptr_t handle, uint64_t* tag) const {
    uintptr_t index = (handle & ((uintptr_t(1) << kIndexBits) - 1));
    if (index == 0) return nullptr;
    --index;
    const Slot* chunk = chunks_[index / kChunkSize].load(std::memory_order_acquire);
    if (!chunk) return nullptr;
    *tag = uint64_t(handle >> kIndexBits) << 8;
    return &chunk[index % kChunkSize];
  }
  Slot* liveSlot(uintptr_t handle, HandleKind kind) {
    uint64_t tag = 0;
    Slot* s = const_cast<Slot*>(slot(handle, &tag));
    return s && s->tag.load(std::memory_order_acquire) == (tag | uint64_t(kind)) ? s : nullptr;
  }
  // Null unless retired and not renewed or released since.
  Slot* retiredSlot(uintptr_t retired) {
    uint64_t tag = 0;
    Slot* s = const_cast<Slot*>(slot(retired, &tag));
    constexpr uint64_t kHandleGenerations = (uint64_t(1) << (64 - kIndexBits)) - 1;
    bool sameGeneration =
        s && s->object.load(std::memory_order_relaxed) && (s->generation & kHandleGenerations) == (tag >> 8);
    return sameGeneration && s->tag.load(std::memory_order_acquire) == 0 ? s : nullptr;
  }
  static uintptr_t handleOf(uint32_t index, uint64_t tag) {
    return uintptr_t((tag >> 8) << kIndexBits | (index + 1));
  }
  static uint32_t indexOf(uintptr_t handle) { return uint32_t((handle & ((uintptr_t(1) << kIndexBits) - 1)) - 1); }
};

// The process's handles, made before any code runs (no guard to check on
// every call) and never destroyed: handles may be freed at exit, after the
// destructors of other objects ran.
union ProcessHandles {
  constexpr ProcessHandles() : table() {}
  ~ProcessHandles() {}
  HandleTable table;
};
extern ProcessHandles processHandles;
inline HandleTable& handles() { return processHandles.table; }

// The object of type T behind a live handle of kind, held with its lock for
// the rest of the call; false when the handle is not live (freed, stale or
// made up).
template <class T, HandleKind kind>
class Locked {
 public:
  [[gnu::always_inline]] explicit Locked(const void* handle)
      : object_(static_cast<T*>(handles().lockLive(reinterpret_cast<uintptr_t>(handle), kind, &lock_))) {}
  ~Locked() {
    if (object_) lock_->unlock();
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
  explicit operator bool() const { return object_ != nullptr; }
  T* get() const { return object_; }
  T* operator->() const { return object_; }
  T& operator*() const { return *object_; }

 private:
  SpinLock* lock_ = nullptr;
  T* object_;
};

}  // namespace zvsql
