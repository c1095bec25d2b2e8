#pragma once
// A 32-bit signed integer with atomic operations (sequentially consistent).
// Safe to use from any thread.

#include <atomic>
#include <cstdint>

namespace QSynch {

class AtomicLong {
 public:
  constexpr AtomicLong(int32_t value = 0) : mValue(value) {}
  AtomicLong(const AtomicLong& o) : mValue(o.Get()) {}
  AtomicLong& operator=(const AtomicLong& o) { Set(o.Get()); return *this; }
  AtomicLong& operator=(int32_t v) { Set(v); return *this; }

  int32_t Get() const { return mValue.load(); }
  void Set(int32_t v) { mValue.store(v); }
  operator int32_t() const { return Get(); }

  // Prefix forms return the new value, postfix forms the old one.
  int32_t operator++() { return mValue.fetch_add(1) + 1; }
  int32_t operator--() { return mValue.fetch_sub(1) - 1; }
  int32_t operator++(int) { return mValue.fetch_add(1); }
  int32_t operator--(int) { return mValue.fetch_sub(1); }
  int32_t Add(int32_t d) { return mValue.fetch_add(d) + d; }
  int32_t Exchange(int32_t v) { return mValue.exchange(v); }
  // Stores `desired` when the value equals `expected`; returns the value seen.
  int32_t CompareExchange(int32_t desired, int32_t expected) {
    mValue.compare_exchange_strong(expected, desired);
    return expected;
  }

 private:
  std::atomic<int32_t> mValue;
};

}  // namespace QSynch
