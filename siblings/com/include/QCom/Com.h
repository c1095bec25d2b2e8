#pragma once
// COM-style support: result codes, IUnknown reference counting, wide strings
// that the reader frees (BSTR), GUIDs, and per-thread apartment tracking.
//
// Thread safety: all functions may be called from any thread; apartment state
// is per thread.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "QBase/Base.h"

using HRESULT = int32_t;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_HANDLE = static_cast<HRESULT>(0x80070006u);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
inline constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106u);

inline constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
inline constexpr bool FAILED(HRESULT hr) { return hr < 0; }

using GUID = QBase::Guid;

// A wide string that its reader frees with SysFreeString. Allocated with a
// length prefix, like its model; null is the empty string.
using BSTR = char16_t*;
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

// The reference-counting base of every COM-style interface.
class IUnknown {
 public:
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

 protected:
  virtual ~IUnknown() = default;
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
