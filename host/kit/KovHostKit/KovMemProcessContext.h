#pragma once
// KovMemProcessContext: an in-memory process context (ICZunProcessContext)
// carrying a name.
//
// Thread safety: immutable after construction; the failure hook is
// thread-safe. Reference counted; Create hands out the creator's reference.

#include <string>

#include "KovInterfaces/HostInterfaces.h"
#include "KovHostKit/KovInjectedFailure.h"

class KovMemProcessContext : public KovComObject<ICZunProcessContext> {
 public:
  static KovComPtr<KovMemProcessContext> Create(std::u16string name);

  HRESULT get_Name(BSTR* pName) override;
  const std::u16string& GetName() const { return mName; }
  KovInjectedFailure& FailGetName() { return mFailGetName; }

 private:
  explicit KovMemProcessContext(std::u16string name) : mName(std::move(name)) {}

  const std::u16string mName;
  KovInjectedFailure mFailGetName;
};
