#include "KovJobTask.h"

#include <map>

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
