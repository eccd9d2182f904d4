// ZVOwnerScope: the engine's current owner of the calling thread, given back
// when a scope that changed it ends.
#pragma once

#include <cstdint>

#include "ravlink.h"

// ---- the thread's current owner, kept across a scope ------------------
// A logon makes its owner current on the calling thread, and the engine's
// calls act for the current owner. Whatever changes it for a while (a logon,
// a connection taken from a pool, a command run for a session) holds one of
// these: the thread gets back the owner it had however the scope is left,
// exceptions included. An owner whose logon ended meanwhile cannot come
// back: the thread is left with none. Code that binds the engine by name
// passes its bound pair (the monitor's zvdbGetQuarnOWNER/zvdbSetQuarnOWNER
// are the same calls).
class ZVOwnerScope {
 public:
  using GetOwner = int32_t (*)(void);
  using SetOwner = int32_t (*)(int32_t);

  // Keeps the current owner; the scope may change it.
  explicit ZVOwnerScope(GetOwner get = rlGetCurrentOwner, SetOwner set = rlSetCurrentOwner)
      : get_(get), set_(set), previous_(get()) {}
  // Makes owner current (-1: none) for the scope.
  explicit ZVOwnerScope(int32_t owner, GetOwner get = rlGetCurrentOwner, SetOwner set = rlSetCurrentOwner)
      : ZVOwnerScope(get, set) {
    set_(owner);
  }
  ~ZVOwnerScope() {
    if (!kept_ && set_(previous_) != 0) set_(-1);
  }
  ZVOwnerScope(const ZVOwnerScope&) = delete;
  ZVOwnerScope& operator=(const ZVOwnerScope&) = delete;

  void become(int32_t owner) const { set_(owner); }
  int32_t current() const { return get_(); }
  // The scope ends without giving the owner back: for a scope held beyond
  // one call (a pooled connection's) that ends on a thread other than the
  // one whose owner it kept.
  void keep() { kept_ = true; }

 private:
  GetOwner get_;
  SetOwner set_;
  int32_t previous_;
  bool kept_ = false;
};
