/*
 * Decides when a display list is too old, gets a new one collected and swaps it in.
 * InfoNeedsRefresh claims a collection under the write lock; without a collector thread the
 * calling reader collects on the spot, otherwise the collection event wakes the thread. The owner
 * fills the buffer that is not current, SwitchCurrentBuffer makes it current, and
 * WaitForCollectionDone holds readers until then. mCollectingNow, the buffer index, sizes and
 * update times are shared under mpLock, while waits and the owner's collection run outside it.
 */
#include "display/DisplayControllerBase.h"

#include <cstdint>

#include "QBase/Base.h"
#include "QBase/Message.h"
#include "QThread/KovTask.h"
#include "QThread/KovThread.h"
#include "QThread/KovThreadMgr.h"
#include "frame/KovLog.h"
#include "frame/KovResultCodes.h"

namespace {

// The display controllers log on their own router set.
QLog::Router* DisplayRouter(QKovJobExec::RouterRef QKovJobExec::DisplayRouters::*member) {
  // The member pointer picks one router of the set, which is fetched anew at each call.
  return (QKovJobExec::GetDisplayRouters()->*member).Get();
}

QLog::Router* ScopeTrace() { return DisplayRouter(&QKovJobExec::DisplayRouters::ScopeTraceRouter); }
QLog::Router* DisplayTrace() { return DisplayRouter(&QKovJobExec::DisplayRouters::DisplayTraceRouter); }
QLog::Router* Warning() { return DisplayRouter(&QKovJobExec::DisplayRouters::WarningRouter); }

}  // namespace

// Both update times start at zero, so a first request with an ordinary maximum age finds the list
// expired and has it collected.
DisplayControllerBase::DisplayControllerBase(QSynch::Event* collectionEvent, uint32_t periodicityMs, int ownerId,
                                             DisplayControllerOwner* owner, KovThreadMgr* threadMgr)
    : mLastUpdate{QDataType::DateTime(0.0), QDataType::DateTime(0.0)},
      mpCollectionEvent(collectionEvent),
      mOwnsCollectionEvent(collectionEvent == nullptr),
      mpCollectionDoneEvent(QSynch::CreateEvent(1)),
      mPeriodicity(periodicityMs),
      mOwnerId(ownerId),
      mpOwner(owner),
      mpThreadMgr(threadMgr),
      mpLock(QSynch::CreateRWLock(QSynch::LockCategory(kLockCategory))) {
  // No collection is running yet, so a reader that waits now must pass at once.
  mpCollectionDoneEvent->Set();
  // A null collectionEvent makes the controller create its own; a given one stays the caller's.
  // From here on mpCollectionEvent is used the same way in both cases.
  if (mOwnsCollectionEvent) {
    mpOwnedCollectionEvent = QSynch::CreateEvent(1);
    mpCollectionEvent = mpOwnedCollectionEvent.get();
  }
  KOV_LOG_MESSAGE_ON(ScopeTrace(),
                     "DisplayControllerBase::DisplayControllerBase: Initialised module. DisplayControllerTask will use thread:%1, Periodicity:%2, Owner:%3.",
                     << KovFormat::WideHex << reinterpret_cast<uintptr_t>(mpThread) << KovFormat::Dec << mPeriodicity
                     << mOwnerId);
}

DisplayControllerBase::~DisplayControllerBase() {
  KOV_LOG_MESSAGE_ON(DisplayTrace(), "DisplayControllerBase::~DisplayControllerBase: Cancelling task of display controller thread:%1.",
                     << KovFormat::WideHex << reinterpret_cast<uintptr_t>(mpThread));
  // Cancel before the wake-up: a collector that wakes first could find its task still uncancelled
  // and go back to waiting.
  if (mpThread) mpThread->CancelTask();
  KOV_LOG_MESSAGE_ON(DisplayTrace(), "DisplayControllerBase::~DisplayControllerBase: Waking up thread:%1.",
                     << KovFormat::WideHex << reinterpret_cast<uintptr_t>(mpThread));
  (void)WakeUpCollectorThread();
  // Only a collector thread needs time to notice the wake-up; without one
  // there is nobody to wait for (and a sleep on a stopped test clock would
  // never end).
  if (mpThread) {
    QBase::Sleep(kCollectorPollMs);
    while (mpThread->IsBusy()) {
      KOV_LOG_MESSAGE_ON(DisplayTrace(),
                         "DisplayControllerBase::~DisplayControllerBase: Display controller thread still busy with task, "
                         "sleeping for %1 milliseconds and retrying.",
                         << KovFormat::Dec << kCollectorPollMs);
      (void)WakeUpCollectorThread();
      // The event is set again in each round because a collection that ends in the meantime resets
      // it in SwitchCurrentBuffer, which would lose the earlier wake-up.
      QBase::Sleep(kCollectorPollMs);
    }
  }
  KOV_LOG_STRING_ON(DisplayTrace(), "DisplayControllerBase::~DisplayControllerBase: Successfully cancelled thread, checking it in.");
  // The thread goes back to its manager only once it is no longer busy, and the task is dropped
  // after that, since the thread may use it until then.
  if (mpThread) {
    if (mpThreadMgr) mpThreadMgr->CheckIn(mpThread);
    mpThread = nullptr;
  }
  mpTask.reset();
  // The owned collection event goes with mpOwnedCollectionEvent.
}

// On success, true tells the caller to call WaitForCollectionDone before it reads, also when
// another caller started the collection. On failure *pNeedsRefresh is not written.
HRESULT DisplayControllerBase::InfoNeedsRefresh(QDataType::TimeSpan maxAge, bool* pNeedsRefresh) {
  if (pNeedsRefresh == nullptr) return E_POINTER;
  bool collectHere = false;
  {
    // A write lock, because the age check and the claim through mCollectingNow must be one step;
    // otherwise two readers could both start a collection.
    QSynch::SmartWriteLock lock(*mpLock);
    // A list updated at 12:00:00 with a maxAge of 10 seconds is still valid at 12:00:10 and
    // expired after that. A negative maxAge puts the expiry before the update itself and so forces
    // a refresh.
    const QDataType::DateTime expiry = mLastUpdate[mCurrentBuffer] + maxAge;
    if (expiry >= QDataType::DateTime::NowUTC()) {
      KOV_LOG_STRING_ON(DisplayTrace(), "DisplayControllerBase::InfoNeedsRefresh: Information still valid, no need to refresh.");
      *pNeedsRefresh = false;
      return S_OK;
    }
    if (!mCollectingNow) {
      // A new event for each round, instead of resetting the old one: readers still waiting on the
      // previous round hold that event, already set, and are not caught by this round.
      mpCollectionDoneEvent = QSynch::CreateEvent(0);
      mpCollectionEvent->Set();
      mCollectingNow = true;
      if (mpThread == nullptr) {
        collectHere = true;
      } else {
        KOV_LOG_STRING_ON(DisplayTrace(),
                          "DisplayControllerBase::InfoNeedsRefresh: Information has expired, needs refresh, setting the "
                          "collection event.");
      }
    }
  }
  // The lock is released by now: the owner's collection calls AllocateBufferSpace, which takes the
  // write lock itself.
  if (collectHere) {
    // If the owner leaves -1 here, SwitchCurrentBuffer keeps the element count that
    // AllocateBufferSpace recorded.
    int count = -1;
    try {
      (void)mpOwner->CollectDisplayInfo(&count);
    } catch (const QBase::Message& e) {
      KOV_LOG_MESSAGE_ON(Warning(),
                         "DisplayControllerBase::InfoNeedsRefresh: Collection of display information failed: %1. Keeping "
                         "the current information.",
                         << e.GetMessage());
      // Without this, mCollectingNow would stay true: no later call would start a collection, and
      // waiting readers would not be released.
      AbandonCollection();
      return E_KOV_BASE_EXCEPTION;
    } catch (...) {
      KOV_LOG_STRING_ON(Warning(),
                        "DisplayControllerBase::InfoNeedsRefresh: Collection of display information failed with an "
                        "unknown exception. Keeping the current information.");
      AbandonCollection();
      return E_FAIL;
    }
    (void)SwitchCurrentBuffer(count);
    KOV_LOG_STRING_ON(DisplayTrace(),
                      "DisplayControllerBase::InfoNeedsRefresh: Information has expired, needs refresh, collection display info.");
  }
  *pNeedsRefresh = true;
  return S_OK;
}

// Ends a claimed collection without switching. The current buffer and its update time stay, so
// waiting readers get the old list and the next request that finds it expired tries again.
void DisplayControllerBase::AbandonCollection() {
  QSynch::SmartWriteLock lock(*mpLock);
  mCollectingNow = false;
  mpCollectionEvent->Reset();
  mpCollectionDoneEvent->Set();
}

// Copies the shared pointer under the lock and waits outside it. The copy keeps the event alive if
// a new round replaces it, and SwitchCurrentBuffer can take the write lock while readers wait.
void DisplayControllerBase::WaitForCollectionDone() {
  std::shared_ptr<QSynch::Event> done;
  {
    QSynch::SmartReadLock lock(*mpLock);
    done = mpCollectionDoneEvent;
  }
  (void)done->Wait();
}

// Publishes the buffer just filled. Readers woken by the done event still block on mpLock until
// the switch is complete, so they see the new index, size and time together.
HRESULT DisplayControllerBase::SwitchCurrentBuffer(int count) {
  QSynch::SmartWriteLock lock(*mpLock);
  mCollectingNow = false;
  mpCollectionDoneEvent->Set();
  const int other = 1 - mCurrentBuffer;
  mLastUpdate[other] = QDataType::DateTime::NowUTC();
  // Zero is a valid count and publishes an empty list; a negative one leaves the recorded size
  // alone.
  if (count >= 0) mActualInfoSize[other] = count;
  // With buffer 0 current, buffer 1 was filled and now becomes current; the next collection fills
  // buffer 0.
  mCurrentBuffer = other;
  // The event stays set throughout the collection and is cleared here, so that the collector's
  // next wait does not return at once for a request already served.
  mpCollectionEvent->Reset();
  KOV_LOG_STRING_ON(ScopeTrace(), "DisplayControllerBase::SwitchCurrentBuffer: Switching current buffer.");
  return S_OK;
}

// A signal and a timeout both give S_OK: a request and the end of the period are equally a reason
// to collect. Other wait results give E_HANDLE.
HRESULT DisplayControllerBase::WaitForCollectionEvent() {
  if (mpCollectionEvent == nullptr) return S_OK;
  uint32_t periodicity;
  {
    QSynch::SmartReadLock lock(*mpLock);
    // Copied so that the lock is not held during the wait, which would block InfoNeedsRefresh from
    // setting the event.
    periodicity = mPeriodicity;
  }
  KOV_LOG_MESSAGE_ON(ScopeTrace(),
                     "DisplayControllerBase::WaitForCollectionEvent: Waiting on system collection event. Periodicity:%1.",
                     << KovFormat::Dec << periodicity);
  const int result = mpCollectionEvent->Wait(periodicity);
  if (result == 1) {
    KOV_LOG_STRING_ON(DisplayTrace(), "DisplayControllerBase::WaitForCollectionEvent: Wait successful on system collection event.");
    return S_OK;
  }
  if (result == 0) {
    KOV_LOG_STRING_ON(DisplayTrace(), "DisplayControllerBase::WaitForCollectionEvent: Wait timed out on system collection event.");
    return S_OK;
  }
  KOV_LOG_STRING_ON(DisplayTrace(), "DisplayControllerBase::WaitForCollectionEvent: Wait failed on system collection event.");
  return E_HANDLE;
}

// A wait already under way keeps its old limit; the new one applies from the next
// WaitForCollectionEvent.
HRESULT DisplayControllerBase::SetPeriodicity(uint32_t milliseconds) {
  QSynch::SmartWriteLock lock(*mpLock);
  mPeriodicity = milliseconds;
  KOV_LOG_MESSAGE_ON(DisplayTrace(), "DisplayControllerBase::SetPeriodicity: Setting periodicity to %1 milliseconds.",
                     << KovFormat::Dec << milliseconds);
  return S_OK;
}

HRESULT DisplayControllerBase::GetPeriodicity(uint32_t* pMilliseconds) {
  if (pMilliseconds == nullptr) return E_POINTER;
  QSynch::SmartReadLock lock(*mpLock);
  *pMilliseconds = mPeriodicity;
  return S_OK;
}

// Sets the event without claiming a collection: mCollectingNow and the done event stay as they
// are.
HRESULT DisplayControllerBase::WakeUpCollectorThread() {
  KOV_LOG_STRING_ON(DisplayTrace(), "DisplayControllerBase::WakeUpCollectorThread: Setting event to wake up display controller thread.");
  mpCollectionEvent->Set();
  return S_OK;
}

// Takes the read lock that LogNoLock relies on, so the caller must not hold mpLock. LogNoLock is
// virtual, and a derived controller adds its buffer addresses to the output.
void DisplayControllerBase::Trace(const std::u16string& text) {
  KOV_LOG_MESSAGE_ON(DisplayTrace(), "DisplayControllerBase::Trace: %1.", << text);
  QSynch::SmartReadLock lock(*mpLock);
  (void)LogNoLock();
}

// The caller holds mpLock, at least for reading, so that the logged values belong to one state.
HRESULT DisplayControllerBase::LogNoLock() {
  const QDataType::DateTime& a = mLastUpdate[0];
  const QDataType::DateTime& b = mLastUpdate[1];
  KOV_LOG_MESSAGE_ON(
      DisplayTrace(),
      "DisplayControllerBase::LogNoLock: Event:%1 OwnerId:%2  Periodicity:%3  CollectingNow:%4 CurrentBuffer:%5  "
      "Allocated Buffer Sizes=(%6 , %7 ); Actual info sizes=(%8 , %9) LastUpdates=(%10 :%11 :%12  %13 -%14 -%15 , "
      "%16 :%17 :%18  %19 -%20 -%21 )Target Object:%22.",
      << KovFormat::WideHex << reinterpret_cast<uintptr_t>(mpCollectionEvent) << KovFormat::Dec << mOwnerId << mPeriodicity
      << static_cast<int32_t>(mCollectingNow) << mCurrentBuffer << mAllocatedBufferSize[0] << mAllocatedBufferSize[1]
      << mActualInfoSize[0] << mActualInfoSize[1] << a.GetHour() << a.GetMinute() << a.GetSecond() << a.GetDay()
      << a.GetMonth() << a.GetYear() << b.GetHour() << b.GetMinute() << b.GetSecond() << b.GetDay() << b.GetMonth()
      << b.GetYear() << KovFormat::WideHex << reinterpret_cast<uintptr_t>(mpOwner));
  return S_OK;
}

// A snapshot: a switch may follow as soon as the lock is released, so a size or time fetched
// afterwards with this index may belong to a later state.
int DisplayControllerBase::GetCurrentBuffer() {
  QSynch::SmartReadLock lock(*mpLock);
  return mCurrentBuffer;
}

// The mask maps any number to one of the two buffers, for example 2 to 0 and 3 to 1, so the index
// stays in range.
int DisplayControllerBase::GetAllocatedBufferSize(int buffer) {
  QSynch::SmartReadLock lock(*mpLock);
  return mAllocatedBufferSize[buffer & 1];
}

int DisplayControllerBase::GetActualInfoSize(int buffer) {
  QSynch::SmartReadLock lock(*mpLock);
  return mActualInfoSize[buffer & 1];
}

QDataType::DateTime DisplayControllerBase::GetLastUpdate(int buffer) {
  QSynch::SmartReadLock lock(*mpLock);
  return mLastUpdate[buffer & 1];
}

// True from the claim in InfoNeedsRefresh until the switch or the abandonment.
bool DisplayControllerBase::IsCollectingNow() {
  QSynch::SmartReadLock lock(*mpLock);
  return mCollectingNow;
}
