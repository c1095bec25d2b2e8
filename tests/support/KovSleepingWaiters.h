#pragma once
// KovSleepingWaiters: threads that each make one call which should block
// (taking a lock that the test holds), for tests of the wake-up path: the
// test waits until every thread sleeps in the kernel (not merely spins),
// lets them go, and sees that each one got through. A wake-up path that
// leaves a sleeper asleep shows as a thread that never gets through.
//
// Thread safety: made, asked and destroyed on the test's thread. The
// destructor joins the threads; when some never got through it cannot, and
// it ends the test program with a message instead of hanging.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace KovTest {

class KovSleepingWaiters {
 public:
  // Starts `count` threads, each running `call` once.
  KovSleepingWaiters(int count, std::function<void()> call);
  ~KovSleepingWaiters();
  KovSleepingWaiters(const KovSleepingWaiters&) = delete;
  KovSleepingWaiters& operator=(const KovSleepingWaiters&) = delete;

  // True once every thread sleeps on a word in the kernel (bounded, 20 s of
  // real time per thread).
  bool WaitUntilAllAsleep() const;
  // How many threads returned from their call.
  int GotThrough() const { return mGotThrough.load(); }
  // True once every thread got through (bounded, 20 s of real time).
  bool WaitUntilAllGotThrough() const;

 private:
  const std::function<void()> mCall;
  std::unique_ptr<std::atomic<uint64_t>[]> mTids;
  std::atomic<int> mGotThrough{0};
  std::vector<std::thread> mThreads;
};

}  // namespace KovTest
