#pragma once
// Threads started on a Runnable. The Runnable is reference counted through a
// virtual base that each implementation defines; SpawnThread takes one
// reference for the thread and drops it when Run returns.

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace QSynch {

class RefCounted {
 public:
  virtual void IncrementReference() = 0;
  virtual void DecrementReference() = 0;

 protected:
  virtual ~RefCounted() = default;
};

class Runnable : public virtual RefCounted {
 public:
  // Called once, on the new thread.
  virtual void Run() = 0;
};

// A running thread. Destroying the object waits for the thread to end (the
// caller must first tell its Runnable to stop).
class Thread {
 public:
  Thread(Runnable* runnable, std::string name);
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  std::thread::id GetId() const { return mThread.get_id(); }
  void Join();

 private:
  std::thread mThread;
};

// Starts `runnable->Run()` on a new thread named `name` (at most 15
// characters are kept by the operating system).
std::unique_ptr<Thread> SpawnThread(Runnable* runnable, const std::string& name = "kov-thread");

// Names the calling thread (shown by debuggers and in thread lists).
void SetCurrentThreadName(const std::string& name);

// The operating system's id of the calling thread, as debuggers and thread
// lists show it (unlike std::thread::id); fixed for the thread's life. A
// system call on Linux: callers on a hot path keep it in a thread_local.
uint64_t CurrentThreadId();

}  // namespace QSynch
