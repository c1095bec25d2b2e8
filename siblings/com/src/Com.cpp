/*
 * Implements length-prefixed strings and per-thread apartment counting. A string pointer refers to
 * its characters, so freeing and measuring step back four bytes to the start of the block. The
 * apartment functions share two thread-local variables, and tApartment is None exactly while
 * tInitCount is 0.
 */
#include <cstring>
#include <new>

#include "QCom/Com.h"

namespace {
thread_local KovApartment tApartment = KovApartment::None;
thread_local int tInitCount = 0;
}  // namespace

BSTR SysAllocString(std::u16string_view text) {
  // Layout: a 32-bit length, then the characters and a terminating zero.
  auto* block = static_cast<char*>(::operator new(sizeof(uint32_t) + (text.size() + 1) * sizeof(char16_t)));
  auto len = static_cast<uint32_t>(text.size());
  std::memcpy(block, &len, sizeof len);
  auto* chars = reinterpret_cast<char16_t*>(block + sizeof(uint32_t));
  // An empty view may hold a null data pointer, which memcpy must not receive even for zero bytes.
  if (!text.empty()) std::memcpy(chars, text.data(), text.size() * sizeof(char16_t));
  chars[text.size()] = 0;
  return chars;
}

void SysFreeString(BSTR text) {
  if (text) ::operator delete(reinterpret_cast<char*>(text) - sizeof(uint32_t));
}

uint32_t SysStringLen(BSTR text) {
  if (!text) return 0;
  uint32_t len;
  std::memcpy(&len, reinterpret_cast<char*>(text) - sizeof(uint32_t), sizeof len);
  return len;
}

HRESULT CoInitializeEx(void* reserved, uint32_t coInit) {
  if (reserved) return E_INVALIDARG;
  const KovApartment wanted =
      (coInit & COINIT_APARTMENTTHREADED) ? KovApartment::SingleThreaded : KovApartment::Multithreaded;
  if (tInitCount > 0) {
    if (tApartment != wanted) return RPC_E_CHANGED_MODE;
    ++tInitCount;
    return S_FALSE;
  }
  tApartment = wanted;
  tInitCount = 1;
  return S_OK;
}

void CoUninitialize() {
  // Surplus calls leave the count at 0. After two successful initialisations the first call keeps
  // the apartment and the second clears it.
  if (tInitCount > 0 && --tInitCount == 0) tApartment = KovApartment::None;
}

KovApartment CoGetCurrentApartment() { return tApartment; }
