/*
 * Starts the threads, publishes each one's id and counts those whose call returns. The constructor
 * returns only when all ids are known, since WaitUntilAllAsleep looks the threads up by them; the
 * destructor joins only after every call has returned.
 */
#include "support/KovSleepingWaiters.h"

#include <cstdio>
#include <cstdlib>

#include "QSynch/Thread.h"
#include "support/KernelThreadView.h"
#include "support/KovEventually.h"

namespace KovTest {

KovSleepingWaiters::KovSleepingWaiters(int count, std::function<void()> call)
    : mCall(std::move(call)), mTids(std::make_unique<std::atomic<uint64_t>[]>(count)) {
  for (int i = 0; i < count; ++i) {
    // Zero means not yet published; it is stored before the thread starts so that it cannot
    // overwrite the id.
    mTids[i].store(0);
    mThreads.emplace_back([this, i] {
      mTids[i].store(QSynch::CurrentThreadId());
      mCall();
      mGotThrough.fetch_add(1);
    });
  }
  for (int i = 0; i < count; ++i) {
    while (mTids[i].load() == 0) std::this_thread::yield();
  }
}

KovSleepingWaiters::~KovSleepingWaiters() {
  if (!WaitUntilAllGotThrough()) {
    std::fprintf(stderr, "KovSleepingWaiters: %d of %zu threads got through; the others sleep for ever\n",
                 GotThrough(), mThreads.size());
    // Joining a thread that still sleeps would hang here.
    std::abort();
  }
  for (auto& thread : mThreads) thread.join();
}

bool KovSleepingWaiters::WaitUntilAllAsleep() const {
  for (size_t i = 0; i < mThreads.size(); ++i) {
    if (!KernelThreadView(mTids[i].load()).WaitUntilSleepsOnAWord()) return false;
  }
  return true;
}

bool KovSleepingWaiters::WaitUntilAllGotThrough() const {
  return Eventually([this] { return GotThrough() == static_cast<int>(mThreads.size()); });
}

}  // namespace KovTest
