/*
 * Runs a test's script and counts what happens in a block shared by a prototype and its copies.
 * Each constructor raises the live count and the destructor lowers it, so a prototype with two
 * clones reads 3.
 */
#include "support/KovTestJobTask.h"

KovTestJobTask::KovTestJobTask(std::function<HRESULT(KovTestJobTask&)> run) : mpShared(std::make_shared<Shared>()) {
  mpShared->run = std::move(run);
  ++mpShared->live;
}

KovTestJobTask::KovTestJobTask(std::shared_ptr<Shared> shared) : mpShared(std::move(shared)) { ++mpShared->live; }

KovTestJobTask::KovTestJobTask(const KovTestJobTask& other) : KovJobTask(other), mpShared(other.mpShared) {
  ++mpShared->live;
}

KovTestJobTask::~KovTestJobTask() { --mpShared->live; }

HRESULT KovTestJobTask::Run() {
  ++mpShared->runs;
  return mpShared->run ? mpShared->run(*this) : S_OK;
}

HRESULT KovTestJobTask::Clone(KovTask** ppTask) {
  if (!ppTask) return E_POINTER;
  *ppTask = nullptr;
  // Runs before the scripted result is read, so the hook can change the answer of this same call.
  if (mpShared->onClone) mpShared->onClone();
  const HRESULT hr = mpShared->cloneResult.load();
  if (FAILED(hr) || mpShared->cloneEmpty.load()) return hr;
  *ppTask = new KovTestJobTask(*this);
  ++mpShared->clones;
  return S_OK;
}

HRESULT KovTestJobTask::InitTask(KovJobDataFactory factory) {
  ++mpShared->inits;
  mpShared->lastFactory.store(factory);
  mFactory = factory;
  return mpShared->initResult.load();
}
