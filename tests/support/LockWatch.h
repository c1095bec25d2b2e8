#pragma once
// LockWatch: which of the synchronisation library's locks the calling thread
// holds, for tests that check what a thread holds while it calls out (into
// a sibling library or the host) or when a call returns. While a LockWatch
// lives, the library's lock observer keeps a stack per thread.
//
// Thread safety: one LockWatch at a time, made and destroyed on the test's
// thread while no thread of the system runs (before a server is built and
// after it is shut down); HeldByThisThread may be called from any thread.

#include <cstdint>
#include <string>
#include <vector>

namespace KovTest {

class LockWatch {
 public:
  LockWatch();
  ~LockWatch();
  LockWatch(const LockWatch&) = delete;
  LockWatch& operator=(const LockWatch&) = delete;

  // The categories of the locks the calling thread holds now, in the order
  // they were taken (a re-entrant acquisition appears again); only locks
  // taken while a LockWatch lives are known.
  static std::vector<int32_t> HeldByThisThread();
  // "5 456", for messages.
  static std::string Describe(const std::vector<int32_t>& categories);
};

}  // namespace KovTest
