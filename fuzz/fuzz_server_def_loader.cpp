// Any input to the server-definition loader ends in a result code: S_OK with
// a definition, or E_INVALIDARG with a message and no definition. An
// exception, a crash or a sanitizer report is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "KovHostKit/KovServerDefLoader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  KovMemServerDef* lpDef = nullptr;
  std::string lError;
  const HRESULT lHr = KovServerDefLoader::FromJson(text, &lpDef, &lError);
  if (lHr == S_OK) {
    if (lpDef == nullptr) std::abort();  // success must hand out a definition
    lpDef->Release();
  } else if (lHr != E_INVALIDARG || lpDef != nullptr || lError.empty()) {
    std::abort();  // a refusal is E_INVALIDARG, names the place, hands out nothing
  }
  return 0;
}
