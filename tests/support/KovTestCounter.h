#pragma once
// A counter of events that a test waits on: threads of the system add to it,
// the test waits (bounded, real time) until it reaches a number.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace KovTest {

class Counter {
 public:
  void Add() {
    std::lock_guard lock(mMutex);
    ++mCount;
    mCv.notify_all();
  }
  // True once the count reaches `count`; false after 20 s (a failure bound,
  // not a synchronisation delay).
  bool WaitFor(int count) {
    std::unique_lock lock(mMutex);
    return mCv.wait_for(lock, std::chrono::seconds(20), [&] { return mCount >= count; });
  }
  int Get() {
    std::lock_guard lock(mMutex);
    return mCount;
  }

 private:
  std::mutex mMutex;
  std::condition_variable mCv;
  int mCount = 0;
};

}  // namespace KovTest
