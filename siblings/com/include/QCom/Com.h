#pragma once
// COM-style support: BSTR allocation, ready IUnknown reference counting,
// interface pointers and per-thread apartment tracking. The types and result
// codes themselves (HRESULT, GUID, BSTR, IUnknown) are the contracts'
// vocabulary, KovInterfaces/ComTypes.h, which this header brings in.
//
// Thread safety: all functions may be called from any thread; apartment state
// is per thread.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "KovInterfaces/ComTypes.h"
#include "QBase/Base.h"  // QBase::Guid, the base library's name of GUID, and its text form

// BSTRs are allocated with a length prefix, like their model.
BSTR SysAllocString(std::u16string_view text);
void SysFreeString(BSTR text);
uint32_t SysStringLen(BSTR text);

// Frees its BSTR when it goes out of scope.
class KovBStr {
 public:
  KovBStr() = default;
  explicit KovBStr(std::u16string_view text) : mText(SysAllocString(text)) {}
  ~KovBStr() { SysFreeString(mText); }
  KovBStr(const KovBStr&) = delete;
  KovBStr& operator=(const KovBStr&) = delete;
  BSTR* operator&() { SysFreeString(mText); mText = nullptr; return &mText; }
  BSTR Get() const { return mText; }
  std::u16string Str() const { return mText ? std::u16string(mText, SysStringLen(mText)) : std::u16string(); }

 private:
  BSTR mText = nullptr;
};

// A ready implementation of the counting; the object deletes itself when the
// count reaches 0. Objects start with a count of 1 (the creator's reference).
template <class Base>
class KovComObject : public Base {
 public:
  uint32_t AddRef() override { return mRefs.fetch_add(1, std::memory_order_relaxed) + 1; }
  uint32_t Release() override {
    uint32_t left = mRefs.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }
  uint32_t RefCount() const { return mRefs.load(); }

 private:
  std::atomic<uint32_t> mRefs{1};
};

// Holds one reference to an interface.
template <class T>
class KovComPtr {
 public:
  KovComPtr() = default;
  // Takes over the caller's reference.
  static KovComPtr Attach(T* p) { KovComPtr c; c.mP = p; return c; }
  explicit KovComPtr(T* p) : mP(p) { if (mP) mP->AddRef(); }
  KovComPtr(const KovComPtr& o) : KovComPtr(o.mP) {}
  KovComPtr(KovComPtr&& o) noexcept : mP(std::exchange(o.mP, nullptr)) {}
  KovComPtr& operator=(KovComPtr o) { std::swap(mP, o.mP); return *this; }
  ~KovComPtr() { if (mP) mP->Release(); }
  T* operator->() const { return mP; }
  T* Get() const { return mP; }
  explicit operator bool() const { return mP != nullptr; }
  // For out parameters; drops the current reference first.
  T** operator&() { Reset(); return &mP; }
  void Reset() { if (mP) { mP->Release(); mP = nullptr; } }
  T* Detach() { return std::exchange(mP, nullptr); }

 private:
  T* mP = nullptr;
};

// Apartments.
enum COINIT : uint32_t { COINIT_MULTITHREADED = 0x0, COINIT_APARTMENTTHREADED = 0x2 };
enum class KovApartment { None, Multithreaded, SingleThreaded };

// Enters the calling thread into an apartment. S_OK for the first call on the
// thread, S_FALSE when already in that apartment (the count goes up),
// RPC_E_CHANGED_MODE for a different one, E_INVALIDARG for a non-null reserved pointer.
HRESULT CoInitializeEx(void* reserved, uint32_t coInit);
// Undoes one successful CoInitializeEx of the calling thread.
void CoUninitialize();
// The calling thread's apartment, for tests and diagnostics.
KovApartment CoGetCurrentApartment();
