#pragma once
// KovMemTask: an in-memory task entry (ICZunTask) naming a job task.
//
// Thread safety: the name is set at construction; the failure hook is
// thread-safe. Reference counted; Create hands out the creator's reference.

#include <string>

#include "KovInterfaces/HostInterfaces.h"
#include "KovHostKit/KovInjectedFailure.h"

class KovMemTask : public KovComObject<ICZunTask> {
 public:
  static KovComPtr<KovMemTask> Create(std::u16string name);

  HRESULT get_Name(BSTR* pName) override;
  const std::u16string& GetName() const { return mName; }
  KovInjectedFailure& FailGetName() { return mFailGetName; }

 private:
  explicit KovMemTask(std::u16string name) : mName(std::move(name)) {}

  const std::u16string mName;
  KovInjectedFailure mFailGetName;
};
