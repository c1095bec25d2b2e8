#pragma once
// A reader/writer lock with its lock-stack category: many readers or one
// writer. Not re-entrant. Use it through SmartReadLock / SmartWriteLock.
//
// Two kinds, with the same contract:
//  - CreateRWLock: a plain lock; every reader and writer meets on one word.
//  - CreateReadMostlyRWLock: for locks that many threads read on every unit
//    of work and that are written rarely (a registry set up at start). A
//    reader announces itself in a counter of its own thread's slot (threads
//    spread over kReaderSlots cache lines) and checks that no writer is
//    active, so readers on different threads touch no common line that is
//    written. A writer takes the inner lock, raises the writer flag and
//    waits until every slot is empty; readers that come while the flag is up
//    wait for the writer on the inner lock. Writing costs a walk over all
//    slots. A thread must not take a read lock it already holds while a
//    writer may come (the writer waits for the first, the second waits for
//    the writer), which the plain lock does not promise either.
//
// In builds with the lock-order check (LockOrderChecker.h) both modes are
// checked before they wait, and count alike for the order; taking it again
// on a thread that holds it is reported. Without the check these compile to
// the bare mutex calls.

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>

#include "QSynch/LockCategory.h"
#include "QSynch/LockObserver.h"
#include "QSynch/LockOrderChecker.h"
#include "QSynch/ReaderThread.h"
#include "QSynch/ThreadAnnotations.h"

namespace QSynch {

class KOV_CAPABILITY("mutex") RWLock {
 public:
  static constexpr int kReaderSlots = 64;

  explicit RWLock(EnumZunLockStackCategory category, bool readMostly = false);
  ~RWLock();
  RWLock(const RWLock&) = delete;
  RWLock& operator=(const RWLock&) = delete;

  void LockRead() KOV_ACQUIRE_SHARED() {
#if KOV_LOCK_ORDER_CHECK
    LockOrderChecker::OnLock(this, mCategory, LockMode::kShared, false);
#endif
    if (!mpSlots) {
      mMutex.lock_shared();
    } else {
      std::atomic<uint32_t>& readers = mpSlots[ReaderThreadNumber() % kReaderSlots].readers;
      readers.fetch_add(1, std::memory_order_seq_cst);
      // The writer raises its flag before it reads the slots, this reader
      // counts itself before it reads the flag: either the writer sees this
      // reader or this reader sees the writer.
      if (mWriter.load(std::memory_order_seq_cst)) LockReadBehindWriter(readers);
    }
    detail::ReportLock(this, mCategory, LockEvent::kAcquiredShared);
  }
  void UnlockRead() KOV_RELEASE_SHARED() {
    detail::ReportLock(this, mCategory, LockEvent::kReleased);
#if KOV_LOCK_ORDER_CHECK
    LockOrderChecker::OnUnlock(this);
#endif
    if (!mpSlots) {
      mMutex.unlock_shared();
      return;
    }
    mpSlots[ReaderThreadNumber() % kReaderSlots].readers.fetch_sub(1, std::memory_order_seq_cst);
    if (mWriter.load(std::memory_order_seq_cst)) TellWriter();
  }
  void LockWrite() KOV_ACQUIRE();
  void UnlockWrite() KOV_RELEASE();
  // Tell the analysis that the calling thread holds the lock for writing
  // (AssertHeld) or at least for reading (AssertReaderHeld), where it cannot
  // see the holding; they check nothing at run time, as the lock does not
  // record its holders.
  void AssertHeld() const KOV_ASSERT_CAPABILITY(this) {}
  void AssertReaderHeld() const KOV_ASSERT_SHARED_CAPABILITY(this) {}
  EnumZunLockStackCategory GetCategory() const { return mCategory; }
  bool IsReadMostly() const { return mpSlots != nullptr; }

 private:
  struct alignas(64) ReaderSlot {
    std::atomic<uint32_t> readers{0};
  };
  // A reader that counted itself in `readers` and then saw a writer: it
  // steps back, waits for the writer and counts itself again.
  void LockReadBehindWriter(std::atomic<uint32_t>& readers) KOV_NO_THREAD_SAFETY_ANALYSIS;
  // A reader left while a writer may be waiting for it.
  void TellWriter();

  std::shared_mutex mMutex;
  const EnumZunLockStackCategory mCategory;
  // Read-mostly kind only (null for the plain kind).
  std::unique_ptr<ReaderSlot[]> mpSlots;
  alignas(64) std::atomic<bool> mWriter{false};  // a writer holds mMutex and waits for, or has, the lock
  std::atomic<uint32_t> mReadersLeft{0};          // moved by a reader leaving while mWriter is up
};

std::unique_ptr<RWLock> CreateRWLock(EnumZunLockStackCategory category);
std::unique_ptr<RWLock> CreateReadMostlyRWLock(EnumZunLockStackCategory category);

class KOV_SCOPED_CAPABILITY SmartReadLock {
 public:
  explicit SmartReadLock(RWLock& l) KOV_ACQUIRE_SHARED(l) : mLock(l) { mLock.LockRead(); }
  explicit SmartReadLock(RWLock* l) KOV_ACQUIRE_SHARED(l) : mLock(*l) { mLock.LockRead(); }
  ~SmartReadLock() KOV_RELEASE() { mLock.UnlockRead(); }
  SmartReadLock(const SmartReadLock&) = delete;
  SmartReadLock& operator=(const SmartReadLock&) = delete;

 private:
  RWLock& mLock;
};

class KOV_SCOPED_CAPABILITY SmartWriteLock {
 public:
  explicit SmartWriteLock(RWLock& l) KOV_ACQUIRE(l) : mLock(l) { mLock.LockWrite(); }
  explicit SmartWriteLock(RWLock* l) KOV_ACQUIRE(l) : mLock(*l) { mLock.LockWrite(); }
  ~SmartWriteLock() KOV_RELEASE() { mLock.UnlockWrite(); }
  SmartWriteLock(const SmartWriteLock&) = delete;
  SmartWriteLock& operator=(const SmartWriteLock&) = delete;

 private:
  RWLock& mLock;
};

}  // namespace QSynch
