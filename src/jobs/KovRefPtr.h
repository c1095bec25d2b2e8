#pragma once
// KovRefPtr: holds one reference on an object counted through
// QSynch::RefCounted (IncrementReference / DecrementReference). The timer,
// its entries and the time-out tasks use it for every reference they keep,
// so that a reference is given back on every path.
//
// Thread safety: a KovRefPtr object itself is not synchronised; the counts
// it changes are the objects' own (atomic) counts.

#include <utility>

template <class T>
class KovRefPtr {
 public:
  KovRefPtr() = default;
  // Takes a new reference on `p` (which may be null).
  explicit KovRefPtr(T* p) : mp(p) {
    if (mp) mp->IncrementReference();
  }
  KovRefPtr(const KovRefPtr& o) : KovRefPtr(o.mp) {}
  KovRefPtr(KovRefPtr&& o) noexcept : mp(std::exchange(o.mp, nullptr)) {}
  KovRefPtr& operator=(KovRefPtr o) noexcept {
    std::swap(mp, o.mp);
    return *this;
  }
  ~KovRefPtr() { Reset(); }

  void Reset() {
    if (T* p = std::exchange(mp, nullptr)) p->DecrementReference();
  }
  T* Get() const { return mp; }
  T* operator->() const { return mp; }
  T& operator*() const { return *mp; }
  explicit operator bool() const { return mp != nullptr; }

 private:
  T* mp = nullptr;
};
