// PUManager: the warehouse queues, one top-level queue per database role in
// every PU, named by the role's GUID.

#include "QBase/Base.h"
#include "QPU/KovPU.h"
#include "frame/KovLog.h"
#include "frame/KovResultCodes.h"
#include "pu/PUManager.h"

namespace {

// The PUs read the queue's thread counts and fall back to their defaults,
// without a word, when that read fails; the failure is logged here, as for
// the queues of the processing units. Read a second time for this only
// while the report can be seen.
void ReportUnreadableQueue(const std::u16string& name, ICZunQueue* queue) {
  if (!KOV_LOG_ENABLED(ErrorRouter)) return;
  int minThreads = 0, maxThreads = 0, threads = 0;
  if (FAILED(KovPU::GetThreadParameters(name, queue, nullptr, KovPU::kDefaultMinThreads, KovPU::kDefaultMaxThreads,
                                        KovPU::kDefaultThreads, minThreads, maxThreads, threads))) {
    KOV_LOG_MESSAGE(ErrorRouter, KOVQ_QSTRUCTURE_ERROR, << name);
  }
}

// Reads the role's queue name (its GUID as text) and queue configuration,
// and reports a queue whose thread counts cannot be read. S_OK with a null
// queue when the role has none.
HRESULT ReadRole(ICZunDBRole* role, std::u16string& name, KovComPtr<ICZunQueue>& queue) {
  if (!role) return E_POINTER;
  KovComPtr<ICZunObjectInfo> info;
  HRESULT hr = role->QueryObjectInfo(&info);
  if (FAILED(hr)) return hr;
  if (!info) return E_NOINTERFACE;
  GUID guid{};
  hr = info->get_Guid(&guid);
  if (FAILED(hr)) return hr;
  // The name is held as a COM wide string while in use, as the host's
  // strings are.
  KovBStr text(QBase::Guid2String(guid));
  name = text.Str();
  hr = role->get_Queue(&queue);
  if (SUCCEEDED(hr) && queue) ReportUnreadableQueue(name, queue.Get());
  return hr;
}

void LogRefused(KovPU* pu, HRESULT hr) {
  KOV_LOG_MESSAGE(ErrorRouter,
                  _T("PUManager::AddDBWarehouseQs(): AddTopLevelQ() failed for PU: %1, HR = 0x%2, continuing with other PUs."),
                  << pu->GetName() << KovFormat::WideHex << hr);
}

}  // namespace

HRESULT PUManager::AddDBWarehouseQs(ICZunDBRole* role) {
  std::u16string name;
  KovComPtr<ICZunQueue> queue;
  HRESULT hr = ReadRole(role, name, queue);
  if (FAILED(hr)) return hr;
  if (!queue) return S_OK;
  QSynch::SmartReadLock lock(*mpLock);
  HRESULT last = S_OK;
  for (KovPU* pu : mPUs) {
    hr = pu->AddTopLevelQ(name, queue.Get());
    if (FAILED(hr)) {
      LogRefused(pu, hr);
      last = S_OK;
      continue;
    }
    last = hr;
  }
  return last;
}

HRESULT PUManager::UpdateDBWarehouseQs(ICZunDBRole* role) {
  std::u16string name;
  KovComPtr<ICZunQueue> queue;
  HRESULT hr = ReadRole(role, name, queue);
  if (FAILED(hr)) return hr;
  if (!queue) return S_OK;
  QSynch::SmartReadLock lock(*mpLock);
  HRESULT last = S_OK;
  for (KovPU* pu : mPUs) {
    last = S_OK;
    hr = pu->UpdateTopLevelQ(name, queue.Get());
    if (FAILED(hr)) {
      LogRefused(pu, hr);
      continue;
    }
    if (hr == S_FALSE) {
      // The PU has no such queue yet: it is added instead.
      hr = pu->AddTopLevelQ(name, queue.Get());
      if (FAILED(hr)) {
        LogRefused(pu, hr);
        continue;
      }
    }
    last = hr;
  }
  return last;
}
