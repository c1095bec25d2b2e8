#pragma once
// Eventually: a bounded poll of a condition that another thread makes true,
// for tests that cannot wait on an event of their own. The bound (real time)
// only keeps a failing test from hanging; it is no synchronisation delay.
//
// Thread safety: `ready` is called on the caller's thread only.

#include <chrono>
#include <thread>

namespace KovTest {

// True once `ready` holds; false when it still does not after `limit`.
template <class Pred>
bool Eventually(Pred ready, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace KovTest
