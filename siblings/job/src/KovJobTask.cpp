#include "QJob/KovJobTask.h"

#include <map>
#include <typeinfo>

#include "QSynch/Mutex.h"

namespace {

// The job library's table of job-task names by id.
struct NameTable {
  QSynch::Mutex mutex;
  std::map<int32_t, std::u16string> names KOV_GUARDED_BY(mutex);
};

NameTable& Names() {
  static NameTable sTable;
  return sTable;
}

}  // namespace

HRESULT KovJobTask::InitTask(KovJobDataFactory factory) {
  mFactory = factory;
  return S_OK;
}

HRESULT KovJobTask::CloneJobTask(KovJobTask** ppTask) {
  if (!ppTask) return E_POINTER;
  *ppTask = nullptr;
  KovTask* copy = nullptr;
  const HRESULT hr = Clone(&copy);
  if (FAILED(hr)) return hr;
  if (!copy) return E_FAIL;
  // Nearly always the copy is of the prototype's own type (a task's Clone
  // copies itself), with its KovTask base where the prototype's is: it is
  // then a job task at that base, found without searching the type's bases
  // (copies are made on every job step, for the governor check).
  const KovTask* base = this;
  if (typeid(*copy) == typeid(*this) &&
      static_cast<const char*>(dynamic_cast<const void*>(copy)) - reinterpret_cast<const char*>(copy) ==
          static_cast<const char*>(dynamic_cast<const void*>(base)) - reinterpret_cast<const char*>(base)) {
    *ppTask = static_cast<KovJobTask*>(copy);
    return S_OK;
  }
  auto* jobTask = dynamic_cast<KovJobTask*>(copy);
  if (!jobTask) {
    delete copy;
    return E_NOINTERFACE;
  }
  *ppTask = jobTask;
  return S_OK;
}

HRESULT KovJobTask::AddName(const std::u16string& name, int32_t id) {
  if (name.empty()) return E_INVALIDARG;
  NameTable& table = Names();
  QSynch::MutexLock lock(table.mutex);
  auto [it, added] = table.names.try_emplace(id, name);
  if (added) return S_OK;
  if (it->second == name) return S_FALSE;
  it->second = name;  // the latest registration names the id
  return S_OK;
}

std::u16string KovJobTask::NameOf(int32_t id) {
  NameTable& table = Names();
  QSynch::MutexLock lock(table.mutex);
  auto it = table.names.find(id);
  return it == table.names.end() ? std::u16string() : it->second;
}
