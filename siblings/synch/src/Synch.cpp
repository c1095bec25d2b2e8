#include <pthread.h>

#include "QSynch/CriticalSection.h"
#include "QSynch/Event.h"
#include "QSynch/LockObserver.h"
#include "QSynch/RWLock.h"
#include "QSynch/Semaphore.h"
#include "QSynch/Thread.h"
#include "QSynch/TimedWait.h"

namespace QSynch {

namespace detail {
std::atomic<LockObserver> gLockObserver{nullptr};
}  // namespace detail

void SetLockObserver(LockObserver observer) { detail::gLockObserver.store(observer, std::memory_order_release); }

std::unique_ptr<CriticalSection> CreateCriticalSection(EnumZunLockStackCategory category) {
  return std::make_unique<CriticalSection>(category);
}

std::unique_ptr<RWLock> CreateRWLock(EnumZunLockStackCategory category) { return std::make_unique<RWLock>(category); }

void Event::Set() {
  // Notified under the mutex: a waiter that returns may destroy the event at
  // once, so Set must be done with it before the waiter can see the flag.
  std::lock_guard<std::mutex> g(mMutex);
  mSignalled = true;
  mCv.notify_all();
}

void Event::Reset() {
  std::lock_guard<std::mutex> g(mMutex);
  mSignalled = false;
}

bool Event::IsSet() const {
  std::lock_guard<std::mutex> g(mMutex);
  return mSignalled;
}

int Event::Wait(uint32_t limitMs) {
  std::unique_lock<std::mutex> l(mMutex);
  return WaitWithLimit(mCv, l, limitMs, [this] { return mSignalled; }) ? 1 : 0;
}

int Event::WaitUntil(int64_t deadlineMs) {
  std::unique_lock<std::mutex> l(mMutex);
  return WaitUntilClockTime(mCv, l, deadlineMs, [this] { return mSignalled; }) ? 1 : 0;
}

std::unique_ptr<Event> CreateEvent(int initialState) { return std::make_unique<Event>(initialState != 0); }

Semaphore::Semaphore(int32_t initialCount, int32_t maximumCount) : mCount(initialCount), mMaximum(maximumCount) {}

bool Semaphore::Release(int32_t count) {
  // Notified under the mutex, as Event::Set.
  std::lock_guard<std::mutex> g(mMutex);
  if (count <= 0 || mCount > mMaximum - count) return false;
  mCount += count;
  if (count == 1) mCv.notify_one(); else mCv.notify_all();
  return true;
}

int Semaphore::Wait(uint32_t limitMs) {
  std::unique_lock<std::mutex> l(mMutex);
  if (!WaitWithLimit(mCv, l, limitMs, [this] { return mCount > 0; })) return 0;
  --mCount;
  return 1;
}

int Semaphore::Wait(uint32_t limitMs, const std::atomic<bool>& abandon) {
  std::unique_lock<std::mutex> l(mMutex);
  const auto abandoned = [&abandon] { return abandon.load(std::memory_order_acquire); };
  WaitWithLimit(mCv, l, limitMs, [&] { return mCount > 0 || abandoned(); });
  if (abandoned() || mCount <= 0) return 0;
  --mCount;
  return 1;
}

int Semaphore::WaitUntil(int64_t deadlineMs, const std::atomic<bool>* pAbandon) {
  std::unique_lock<std::mutex> l(mMutex);
  const auto abandoned = [pAbandon] { return pAbandon != nullptr && pAbandon->load(std::memory_order_acquire); };
  WaitUntilClockTime(mCv, l, deadlineMs, [&] { return mCount > 0 || abandoned(); });
  if (abandoned() || mCount <= 0) return 0;
  --mCount;
  return 1;
}

void Semaphore::WakeAll() {
  // Under the mutex: a waiter that read its flag before it was set is then
  // already blocked, and gets the notification.
  std::lock_guard<std::mutex> g(mMutex);
  mCv.notify_all();
}

bool Semaphore::TryWait() {
  std::lock_guard<std::mutex> g(mMutex);
  if (mCount <= 0) return false;
  --mCount;
  return true;
}

int32_t Semaphore::GetCount() const {
  std::lock_guard<std::mutex> g(mMutex);
  return mCount;
}

std::unique_ptr<Semaphore> CreateSemaphore(int32_t initialCount, int32_t maximumCount) {
  return std::make_unique<Semaphore>(initialCount, maximumCount);
}

void SetCurrentThreadName(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

Thread::Thread(Runnable* runnable, std::string name) {
  runnable->IncrementReference();
  mThread = std::thread([runnable, name = std::move(name)] {
    SetCurrentThreadName(name);
    runnable->Run();
    runnable->DecrementReference();
  });
}

Thread::~Thread() { Join(); }

void Thread::Join() {
  if (mThread.joinable()) mThread.join();
}

std::unique_ptr<Thread> SpawnThread(Runnable* runnable, const std::string& name) {
  return std::make_unique<Thread>(runnable, name);
}

}  // namespace QSynch
