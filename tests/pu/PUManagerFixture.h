#pragma once
// The fixture of the PUManager tests: a thread manager, the scripted PU
// factory, an in-memory server definition and the manager under test, with
// operations to register job tasks and build PUs.

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "KovHostKit/KovMemServerDef.h"
#include "QDataType/Clock.h"
#include "QThread/KovThreadMgr.h"
#include "frame/KovResultCodes.h"
#include "pu/PUManager.h"
#include "support/KovScriptedPU.h"
#include "support/KovTestJobTask.h"
#include "support/LogCapture.h"

// A manual clock for fixtures derived from PUManagerFixture. Named as the
// first base, it is installed before the fixture's manager and thread manager
// are made and removed only after they are gone: their threads read the clock
// until they end, so the clock must outlive every one of them.
struct ManualClockFirst {
  QDataType::ScopedManualClock mClock;
};

class PUManagerFixture : public KovTest::LoggedTest {
 protected:
  PUManagerFixture() : mManager(std::make_unique<PUManager>(mThreadMgr)) {}

  // Registers job tasks (name, id) with fresh test tasks; returns their
  // shared counters in the same order.
  std::vector<std::shared_ptr<KovTestJobTask::Shared>> Register(
      std::initializer_list<std::pair<std::u16string, int>> tasks) {
    std::vector<std::shared_ptr<KovTestJobTask::Shared>> shared;
    for (const auto& [name, id] : tasks) {
      auto* task = new KovTestJobTask;
      shared.push_back(task->GetShared());
      EXPECT_EQ(mManager->AddJobTask(name, id, task), S_OK);
    }
    return shared;
  }

  // Sets the definition and builds the PUs it lists; the two prototypes are
  // kept for the test to script.
  HRESULT Build() {
    mManager->SetCZunServerDef(mDef.Get());
    auto* puTask = new KovTestJobTask;
    auto* checkTask = new KovTestJobTask;
    mPUTask = puTask->GetShared();
    mCheckTask = checkTask->GetShared();
    return mManager->InitPUs(puTask, checkTask);
  }

  // Registers job task "A" (id 1) and builds one PU serving it per name, in
  // that order; `*pPUs` receives them. Build's answer.
  HRESULT BuildPUsServingA(std::initializer_list<const char16_t*> names, std::vector<KovScriptedPU*>* pPUs) {
    Register({{u"A", 1}});
    for (const char16_t* name : names) mDef->AddProcessingUnit(name, {u"A"});
    const HRESULT hr = Build();
    pPUs->clear();
    for (const char16_t* name : names) pPUs->push_back(PU(name));
    return hr;
  }

  KovScriptedPU* PU(const std::u16string& name) {
    KovPU* pu = nullptr;
    EXPECT_EQ(mManager->GetPU(name, &pu), S_OK);
    return dynamic_cast<KovScriptedPU*>(pu);
  }

  KovThreadMgr mThreadMgr;
  KovScriptedPU::Scope mScope;
  KovComPtr<KovMemServerDef> mDef = KovMemServerDef::Create();
  std::unique_ptr<PUManager> mManager;
  std::shared_ptr<KovTestJobTask::Shared> mPUTask;
  std::shared_ptr<KovTestJobTask::Shared> mCheckTask;
};
