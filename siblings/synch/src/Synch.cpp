/*
 * Blocking primitives for threads: reader-writer locks, read epochs, events, counting semaphores
 * and joined threads, with factories that hand them out as unique_ptr. Event and Semaphore keep
 * plain state under a mutex and sleep on a condition variable. The read-mostly RWLock and
 * ReadEpoch count readers in slots instead: a writer first publishes its flag or new epoch, then
 * scans the slots and sleeps on mReadersLeft until a scan finds them empty. Both sides depend on
 * that order and on sequentially consistent operations.
 */
#include <pthread.h>

#if defined(__linux__)
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <functional>

#include "QSynch/CriticalSection.h"
#include "QSynch/Event.h"
#include "QSynch/LockObserver.h"
#include "QSynch/RWLock.h"
#include "QSynch/ReadEpoch.h"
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

std::unique_ptr<RWLock> CreateReadMostlyRWLock(EnumZunLockStackCategory category) {
  return std::make_unique<RWLock>(category, true);
}

// A non-null mpSlots is what marks the lock as read-mostly; the write path tests it instead of
// keeping a separate flag.
RWLock::RWLock(EnumZunLockStackCategory category, bool readMostly)
    : mCategory(category), mpSlots(readMostly ? std::make_unique<ReaderSlot[]>(kReaderSlots) : nullptr) {}

RWLock::~RWLock() = default;

namespace detail {

#if defined(__GNUC__)
__thread uint32_t tReaderThread __attribute__((tls_model("initial-exec"))) = 0;
#else
thread_local uint32_t tReaderThread = 0;
#endif

namespace {
std::atomic<uint32_t> gNextReaderThread{0};
}

// Zero in tReaderThread means "no number yet", so the stored value is one above the number: the
// first thread stores 1 and gets 0, and gets 0 again on later calls.
uint32_t AssignReaderThreadNumber() {
  if (tReaderThread == 0) tReaderThread = gNextReaderThread.fetch_add(1, std::memory_order_relaxed) + 1;
  return tReaderThread - 1;
}

}  // namespace detail

ReadEpoch::ReadEpoch() : mpSlots(std::make_unique<Slot[]>(kSlots)) {}

ReadEpoch::~ReadEpoch() = default;

// The caller must already be counted in readers[epoch] of this slot. The result packs slot and
// epoch parity: slot 5 with parity 1 gives 11.
uint32_t ReadEpoch::EnterAfterEpochMoved(uint32_t slot, uint32_t epoch) {
  for (;;) {
    mpSlots[slot].readers[epoch].fetch_sub(1, std::memory_order_seq_cst);
    epoch = mEpoch.load(std::memory_order_seq_cst) & 1u;
    mpSlots[slot].readers[epoch].fetch_add(1, std::memory_order_seq_cst);
    // Checked again after counting: had the epoch moved in between, a writer might already have
    // scanned this counter as zero and gone on.
    if ((mEpoch.load(std::memory_order_seq_cst) & 1u) == epoch) return slot << 1 | epoch;
  }
}

// The counter must change before the notification, since an atomic wait goes back to sleep while
// the value is still the one it was given.
void ReadEpoch::TellWriter() {
  mReadersLeft.fetch_add(1, std::memory_order_seq_cst);
  mReadersLeft.notify_all();
}

void ReadEpoch::WaitForReaders() {
  std::lock_guard writer(mWriterMutex);
  // Moving the epoch sends new readers to the other counter, so they cannot prolong this wait:
  // from epoch 6, old is 0 and newcomers count under 1.
  const uint32_t old = mEpoch.fetch_add(1, std::memory_order_seq_cst) & 1u;
  mWriterWaiting.store(true, std::memory_order_seq_cst);
  for (;;) {
    // Read before the counters: a reader leaving after they were read moves
    // it, so the wait below does not miss that reader.
    const uint32_t seen = mReadersLeft.load(std::memory_order_seq_cst);
    bool none = true;
    for (int i = 0; i < kSlots && none; ++i) none = mpSlots[i].readers[old].load(std::memory_order_seq_cst) == 0;
    if (none) break;
    mReadersLeft.wait(seen, std::memory_order_seq_cst);
  }
  mWriterWaiting.store(false, std::memory_order_seq_cst);
}

// Entered with the reader already counted in `readers`. It withdraws that count so the writer can
// proceed, queues on mMutex, then counts itself again; the loop repeats if another writer has
// raised its flag meanwhile. On return the count stands and holds the read lock.
void RWLock::LockReadBehindWriter(std::atomic<uint32_t>& readers) {
  do {
    readers.fetch_sub(1, std::memory_order_seq_cst);
    TellWriter();
    // The writer holds mMutex until it has lowered its flag.
    mMutex.lock_shared();
    mMutex.unlock_shared();
    readers.fetch_add(1, std::memory_order_seq_cst);
  } while (mWriter.load(std::memory_order_seq_cst));
}

void RWLock::TellWriter() {
  mReadersLeft.fetch_add(1, std::memory_order_seq_cst);
  mReadersLeft.notify_all();
}

void RWLock::LockWrite() {
#if KOV_LOCK_ORDER_CHECK
  LockOrderChecker::OnLock(this, mCategory, LockMode::kExclusive, false);
#endif
  // Taken before the flag is raised, so one writer at a time owns mWriter and scans the slots.
  mMutex.lock();
  if (mpSlots) {
    mWriter.store(true, std::memory_order_seq_cst);
    for (;;) {
      // Read before the slots: a reader leaving after they were read moves
      // it, so the wait below does not miss it.
      const uint32_t seen = mReadersLeft.load(std::memory_order_seq_cst);
      bool none = true;
      for (int i = 0; i < kReaderSlots && none; ++i) none = mpSlots[i].readers.load(std::memory_order_seq_cst) == 0;
      if (none) break;
      mReadersLeft.wait(seen, std::memory_order_seq_cst);
    }
  }
  detail::ReportLock(this, mCategory, LockEvent::kAcquired);
}

void RWLock::UnlockWrite() {
  detail::ReportLock(this, mCategory, LockEvent::kReleased);
#if KOV_LOCK_ORDER_CHECK
  LockOrderChecker::OnUnlock(this);
#endif
  // Lowered before the mutex is released; afterwards, the store could wipe out the flag of the
  // next writer.
  if (mpSlots) mWriter.store(false, std::memory_order_seq_cst);
  mMutex.unlock();
}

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

// Leaves the flag set, so one Set lets every waiter through until Reset.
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
  // All or nothing. Subtracting avoids overflow in mCount + count: with maximum 10 and count 8,
  // releasing 3 fails (8 > 7) and releasing 2 succeeds.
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
  // The wait's result is not needed, because the state is read again under the mutex. Abandonment
  // wins over an available count, which is then left for others.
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

// Changes no count; it makes waiters test their abandon flag again, so set that flag before
// calling.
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
  // Linux allows 16 bytes with the terminator and rejects a longer name outright, so it is cut to
  // 15.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

uint64_t CurrentThreadId() {
#if defined(__linux__)
  return static_cast<uint64_t>(::syscall(SYS_gettid));
#else
  return static_cast<uint64_t>(std::hash<std::thread::id>{}(std::this_thread::get_id()));
#endif
}

Thread::Thread(Runnable* runnable, std::string name) {
  // Taken before the thread exists, so the caller may drop its own reference at once; the new
  // thread gives this one back after Run.
  runnable->IncrementReference();
  mThread = std::thread([runnable, name = std::move(name)] {
    SetCurrentThreadName(name);
    runnable->Run();
    runnable->DecrementReference();
  });
}

// Blocks until Run has returned, so a Thread must not be destroyed from its own thread.
Thread::~Thread() { Join(); }

void Thread::Join() {
  if (mThread.joinable()) mThread.join();
}

std::unique_ptr<Thread> SpawnThread(Runnable* runnable, const std::string& name) {
  return std::make_unique<Thread>(runnable, name);
}

}  // namespace QSynch
