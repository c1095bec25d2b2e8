#pragma once
// DisplayController<T>: a display controller with its two element buffers.
// It adds to DisplayControllerBase the buffers themselves, the owner's
// buffer request during a collection (AllocateBufferSpace) and the readers'
// copy of the current list (GetLatestInfo).
//
// T must have a default constructor and be copyable as plain bytes: readers
// receive a byte copy of the current buffer's elements in a new array that
// they own and delete with delete[].
//
// A reader's array of a T whose DisplayRecordTraits allow it (the job
// browsing record) is not filled with default elements first: the copy
// writes every byte of it, and writing the array twice cost half as much
// again as the copy itself. Such an array is exactly the storage that `new T[n]` gets:
// under the C++ ABI we build with (the Itanium ABI of GCC and Clang), an
// array new of an element type with a trivial destructor and no allocation
// functions of its own calls operator new[] for n * sizeof(T) bytes and puts
// no element count in front of the elements, and delete[] of such an array
// only calls operator delete[] on that pointer. The reader's delete[]
// therefore frees it as it frees an array of new T[n].
//
// Thread safety: as the base. The filling buffer is written only by the
// collecting owner, between InfoNeedsRefresh and the switch; readers copy
// the current buffer under the read lock; the switch flips the two under
// the write lock. A buffer grows to exactly the size asked for, is replaced
// only when too small, and never shrinks.
//
// Ownership: the controller owns both buffers.

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <type_traits>

#include "frame/KovLog.h"
#include "display/DisplayControllerBase.h"
#include "display/DisplayRecordTraits.h"

template <class T>
class DisplayController : public DisplayControllerBase {
 public:
  // How often a reader retries when the current buffer is missing its
  // elements before it gives up.
  static constexpr int kMaxNullBufferRetries = 3;
  // How often a reader sizes its copy outside the lock before it allocates
  // under the lock.
  static constexpr int kMaxSizingRounds = 3;

  DisplayController(QSynch::Event* collectionEvent, uint32_t periodicityMs, int ownerId, DisplayControllerOwner* owner,
                    KovThreadMgr* threadMgr)
      : DisplayControllerBase(collectionEvent, periodicityMs, ownerId, owner, threadMgr) {}

  ~DisplayController() override {
    Trace(u"DisplayController<TYPE>::~DisplayController(): Destructung");
    QSynch::SmartWriteLock lock(*mpLock);
    mDisplayBuffer[0].reset();
    mDisplayBuffer[1].reset();
  }

  // For the owner during a collection: a filling buffer of at least `n`
  // elements, of which the first `n` count. `ppBuffer` may be null when
  // n <= 0. The buffer keeps the elements of its previous use beyond what
  // the owner fills now.
  [[nodiscard]] HRESULT AllocateBufferSpace(int n, T** ppBuffer) {
    if (n > 0 && ppBuffer == nullptr) return E_POINTER;
    QSynch::SmartWriteLock lock(*mpLock);
    const int other = 1 - mCurrentBuffer;
    KOV_LOG_MESSAGE(DisplayTraceRouter,
                    "DisplayController::AllocateBufferSpace: Trying to allocate a buffer of size:%1. Current Buffer Size is %2",
                    << KovFormat::Dec << n << mAllocatedBufferSize[other]);
    if (mAllocatedBufferSize[other] >= n) {
      mActualInfoSize[other] = n;
    } else {
      mDisplayBuffer[other].reset();
      mAllocatedBufferSize[other] = 0;
      mActualInfoSize[other] = 0;
      mDisplayBuffer[other].reset(new T[n]);
      mAllocatedBufferSize[other] = n;
      mActualInfoSize[other] = n;
    }
    KOV_LOG_MESSAGE(ScopeTraceRouter, "DisplayController::AllocateBufferSpace: Returning buffer:%1.",
                    << static_cast<const void*>(mDisplayBuffer[other].get()));
    if (ppBuffer != nullptr) *ppBuffer = mDisplayBuffer[other].get();
    return S_OK;
  }

  // A copy of the current list, refreshed first when it is older than
  // `maxAge`. `*ppInfo` becomes a new array the caller owns (null for an
  // empty list); `pCount` and `pLastUpdate` may be null; `maximum` limits
  // the number of elements (negative: no limit).
  //
  // The array is allocated outside the lock, sized by a first look at the
  // current list; the read lock is then held for the bulk copy alone (a
  // list that grew meanwhile is sized again, at most a few times before
  // the allocation is made under the lock).
  [[nodiscard]] HRESULT GetLatestInfo(T** ppInfo, QDataType::TimeSpan maxAge, int* pCount,
                                      QDataType::DateTime* pLastUpdate, int maximum) {
    if (ppInfo == nullptr) return E_POINTER;
    KOV_LOG_STRING(DisplayTraceRouter, "DisplayController::GetLatestInfo: Called.");
    for (int attempt = 0;; ++attempt) {
      bool needsRefresh = false;
      // A retry after a missing buffer asks for a fresh list.
      const HRESULT hr = InfoNeedsRefresh(attempt == 0 ? maxAge : QDataType::TimeSpan(-1), &needsRefresh);
      if (FAILED(hr)) return hr;
      if (needsRefresh) WaitForCollectionDone();

      std::unique_ptr<T[]> copy;
      int capacity = 0;
      int n = 0;
      bool missing = false;
      for (int round = 0;; ++round) {
        bool copied = false;
        {
          QSynch::SmartReadLock lock(*mpLock);
          const T* buffer = mDisplayBuffer[mCurrentBuffer].get();
          n = mActualInfoSize[mCurrentBuffer];
          if (maximum >= 0 && n > maximum) n = maximum;
          if (pLastUpdate != nullptr) *pLastUpdate = mLastUpdate[mCurrentBuffer];
          missing = buffer == nullptr && n > 0;
          if (!missing && n > 0) {
            if (capacity < n && round >= kMaxSizingRounds) {
              copy.reset(NewReaderArray(n));
              capacity = n;
            }
            if (capacity >= n) {
              std::memcpy(static_cast<void*>(copy.get()), static_cast<const void*>(buffer),
                          sizeof(T) * static_cast<size_t>(n));
              copied = true;
            }
          }
        }
        if (missing || n <= 0 || copied) break;
        copy.reset(NewReaderArray(n));  // outside the lock
        capacity = n;
      }
      if (missing) {
        KOV_LOG_STRING(WarningRouter, "DisplayController::GetLatestInfo: Null Display Buffer, trying again.");
        if (attempt + 1 >= kMaxNullBufferRetries) return E_FAIL;
        continue;
      }
      if (n <= 0) {
        n = 0;
        copy.reset();
      }
      // An array sized for a list that shrank before the copy keeps default
      // elements after the copied ones, as an array of new T[n] would.
      if constexpr (kRawReaderArray) {
        for (int i = n; i < capacity && copy; ++i) ::new (static_cast<void*>(copy.get() + i)) T();
      }
      if (pCount != nullptr) *pCount = n;
      *ppInfo = copy.release();
      return S_OK;
    }
  }

  HRESULT LogNoLock() override KOV_REQUIRES_SHARED(*mpLock) {
    const HRESULT r = DisplayControllerBase::LogNoLock();
    if (r == S_OK) {
      KOV_LOG_MESSAGE(DisplayTraceRouter, "DisplayController<TYPE>::LogNoLock: mDisplayBuffer[0]:%1 mDisplayBuffer[1]:%2.",
                      << static_cast<const void*>(mDisplayBuffer[0].get())
                      << static_cast<const void*>(mDisplayBuffer[1].get()));
    }
    return r;
  }

  void Trace(const std::u16string& text) KOV_EXCLUDES(*mpLock) {
    KOV_LOG_MESSAGE(DisplayTraceRouter, "DisplayController<TYPE>::Trace: %1.", << text);
    QSynch::SmartReadLock lock(*mpLock);
    (void)LogNoLock();
  }

  // The address of buffer 0 or 1 (for diagnostics and tests).
  const T* GetBuffer(int buffer) {
    QSynch::SmartReadLock lock(*mpLock);
    return mDisplayBuffer[buffer & 1].get();
  }

 private:
  // Whether a reader's array skips the default elements (see the class
  // comment). The type's traits allow it; it then needs a trivial
  // destructor, no allocation functions of its own and an alignment that
  // operator new[] gives, so that the array is what new T[n] would make.
  static constexpr bool kRawReaderArray = DisplayRecordTraits<T>::kCopyOnlyReaderArrays;
  static_assert(!kRawReaderArray ||
                    (std::is_trivially_destructible_v<T> && alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__ &&
                     !requires { &T::operator new[]; } && !requires { &T::operator delete[]; }),
                "a copy-only reader array must be the storage of new T[n]");

  // A new array of `n` elements for a reader's copy, which the copy then
  // writes in full; the reader deletes it with delete[].
  static T* NewReaderArray(int n) {
    if constexpr (kRawReaderArray) {
      return static_cast<T*>(::operator new[](sizeof(T) * static_cast<size_t>(n)));
    } else {
      return new T[n];
    }
  }

  // Guarded by mpLock (the filling buffer's elements: by the collection).
  std::unique_ptr<T[]> mDisplayBuffer[2] KOV_GUARDED_BY(*mpLock);
};
