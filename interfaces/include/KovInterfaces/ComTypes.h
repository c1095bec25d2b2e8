#pragma once
// The COM-style vocabulary that every interface between the host and the
// libraries is written in: result codes, GUIDs, BSTR text and the IUnknown
// reference-counting base. Only types and constants live here, so that the
// contracts need no library: the runtime around them (allocating and freeing
// BSTRs, ready reference counting, smart pointers, apartments) is the COM
// support library's (QCom/Com.h), and the text form of a GUID the base
// library's (QBase::Guid2String).
//
// Thread safety: nothing here has state.

#include <array>
#include <cstdint>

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

// A 128-bit identifier, laid out as its model (QBase::Guid is this type).
struct GUID {
  uint32_t Data1 = 0;
  uint16_t Data2 = 0;
  uint16_t Data3 = 0;
  std::array<uint8_t, 8> Data4{};
  bool operator==(const GUID&) const = default;
};

// A wide string that its reader frees with SysFreeString (QCom/Com.h);
// null is the empty string.
using BSTR = char16_t*;

// The reference-counting base of every COM-style interface.
class IUnknown {
 public:
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

 protected:
  virtual ~IUnknown() = default;
};
