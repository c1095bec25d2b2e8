#pragma once
// A gate that threads of the system (a job step, a command) wait at until
// the test opens it; once open it stays open.
//
// Thread safety: any thread may pass or open it. A thread that passes before
// the gate opens waits without bound, so the test opens it on every path
// (its own failures included) before it joins or shuts down.

#include <condition_variable>
#include <mutex>

namespace KovTest {

class Gate {
 public:
  void Open() {
    std::lock_guard lock(mMutex);
    mOpen = true;
    mCv.notify_all();
  }
  void Pass() {
    std::unique_lock lock(mMutex);
    mCv.wait(lock, [&] { return mOpen; });
  }

 private:
  std::mutex mMutex;
  std::condition_variable mCv;
  bool mOpen = false;
};

}  // namespace KovTest
