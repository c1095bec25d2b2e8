#pragma once
// DisplayControllerBase: serves lists of display records that are at most as
// old as each reader accepts, built on demand into two alternating buffers.
//
// The controller keeps the last list it built (the current buffer) and has
// its owner (DisplayControllerOwner) build a new one into the other buffer
// only when a reader finds the current list older than its maximum age. The
// collection runs in that reader's thread, with the controller's lock
// released, so readers of the current buffer are not held up; a switch then
// makes the new buffer current in one step. Only one collection runs at a
// time; readers that find the list too old while one runs wait for its
// switch (on the collection-done event) and then read the new list.
//
// Each collection has a done event of its own, made when it starts and set
// (never reset) when it ends. A single event reset by the next collection
// could be set and reset again before a waiter woke, leaving that waiter
// asleep through the switch it waited for.
//
// This base holds everything that does not depend on the element type: the
// sizes, update times and current index of the two buffers, the events, the
// lock, the refresh test and the switch. The element buffers and the copying
// are in the class template DisplayController.
//
// A collection that ends in an exception is abandoned: the collecting state
// is reset and the done event set (so that no reader waits for a switch that
// will not come), the current list stays current with its update time (so
// the next reader that finds it too old collects again), the failure is
// logged on Kernel / Warning and reported to the reader that ran it.
//
// Thread safety: every operation may be called from any thread. mpLock
// (read/write, lock-stack category 13) guards every member except the
// events' own state: InfoNeedsRefresh, SwitchCurrentBuffer, SetPeriodicity
// and the buffer request of the template take it for writing; readers and
// GetPeriodicity for reading. LogNoLock reads the state with the lock held
// for reading (Trace takes it). The lock is never held while the owner
// collects.
//
// Ownership: the owner and the thread manager are not owned and outlive the
// controller. The collection event is owned only when the controller made
// it (a null event given to the constructor). A collector thread and task
// are provided for by the members but never assigned by this system; when
// set, the thread is handed back to the thread manager and the task deleted
// at destruction.

#include <cstdint>
#include <memory>
#include <string>

#include "QCom/Com.h"
#include "QDataType/DateTime.h"
#include "QDataType/TimeSpan.h"
#include "QSynch/Event.h"
#include "QSynch/RWLock.h"
#include "QSynch/ThreadAnnotations.h"
#include "display/DisplayControllerOwner.h"

class KovTask;
class KovThread;
class KovThreadMgr;

class DisplayControllerBase {
 public:
  static constexpr int32_t kLockCategory = 13;
  // How long the destructor waits between checks of a busy collector thread.
  static constexpr uint32_t kCollectorPollMs = 100;

  // `collectionEvent` may be null: the controller then makes and owns one.
  DisplayControllerBase(QSynch::Event* collectionEvent, uint32_t periodicityMs, int ownerId,
                        DisplayControllerOwner* owner, KovThreadMgr* threadMgr);
  virtual ~DisplayControllerBase();
  DisplayControllerBase(const DisplayControllerBase&) = delete;
  DisplayControllerBase& operator=(const DisplayControllerBase&) = delete;

  // Tells whether the current list is older than `maxAge`; if so, and no
  // collection runs, collects (in this thread) and switches. E_POINTER for a
  // null output; E_KOV_BASE_EXCEPTION or E_FAIL when the collection this
  // call ran ended in an exception (the current list then stays current).
  [[nodiscard]] HRESULT InfoNeedsRefresh(QDataType::TimeSpan maxAge, bool* pNeedsRefresh);
  // For a collector thread's loop: waits up to the periodicity for the
  // collection event. E_HANDLE when the wait fails.
  [[nodiscard]] HRESULT WaitForCollectionEvent();
  HRESULT SetPeriodicity(uint32_t milliseconds);
  [[nodiscard]] HRESULT GetPeriodicity(uint32_t* pMilliseconds);
  // Makes the filling buffer current; a negative count leaves its in-use
  // size as the collection's buffer request set it.
  HRESULT SwitchCurrentBuffer(int count);
  HRESULT WakeUpCollectorThread();
  // Logs `text`, then the state (LogNoLock, under the read lock).
  void Trace(const std::u16string& text) KOV_EXCLUDES(*mpLock);
  // Logs the state; the caller holds the lock for reading.
  virtual HRESULT LogNoLock() KOV_REQUIRES_SHARED(*mpLock);

  // Waits, without limit, until no collection is under way.
  void WaitForCollectionDone();

  // Queries (under the read lock), for diagnostics and tests.
  int GetCurrentBuffer();
  int GetAllocatedBufferSize(int buffer);
  int GetActualInfoSize(int buffer);
  QDataType::DateTime GetLastUpdate(int buffer);
  bool IsCollectingNow();
  bool OwnsCollectionEvent() const { return mOwnsCollectionEvent; }
  QSynch::Event* GetCollectionEvent() const { return mpCollectionEvent; }

 protected:
  // Guarded by mpLock.
  bool mCollectingNow KOV_GUARDED_BY(*mpLock) = false;
  int mAllocatedBufferSize[2] KOV_GUARDED_BY(*mpLock) = {0, 0};
  int mActualInfoSize[2] KOV_GUARDED_BY(*mpLock) = {0, 0};
  int mCurrentBuffer KOV_GUARDED_BY(*mpLock) = 0;
  QDataType::DateTime mLastUpdate[2] KOV_GUARDED_BY(*mpLock);

  // Set at construction; the events synchronise themselves.
  QSynch::Event* mpCollectionEvent;
  bool mOwnsCollectionEvent;
  // The done event of the running (or last) collection: signalled once it
  // ended. Replaced under mpLock when a collection starts; waiters hold a
  // copy, so the event they wait on lives until they are done with it.
  std::shared_ptr<QSynch::Event> mpCollectionDoneEvent KOV_GUARDED_BY(*mpLock);

  // Guarded by mpLock.
  uint32_t mPeriodicity KOV_GUARDED_BY(*mpLock);

  // Set at construction.
  const int mOwnerId;
  DisplayControllerOwner* const mpOwner;
  KovThread* mpThread = nullptr;  // collector thread; never assigned by this system
  KovThreadMgr* const mpThreadMgr;
  const std::unique_ptr<QSynch::RWLock> mpLock;
  std::unique_ptr<KovTask> mpTask;  // collector task; never assigned by this system

 private:
  // Resets the collecting state after a failed collection.
  void AbandonCollection();

  std::unique_ptr<QSynch::Event> mpOwnedCollectionEvent;
};
