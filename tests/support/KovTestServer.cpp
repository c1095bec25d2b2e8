#include "support/KovTestServer.h"

#include <gtest/gtest.h>

#include "KovJobPrioritySchemeObject.h"
#include "support/KovTestPUTask.h"

namespace KovTest {

Server::Server(KovMemServerDef* def) {
  mManager->SetCZunServerDef(def);
  mJobManager = std::make_unique<KovJobManager>(mManager.get(), 8, QSynch::AtomicLong(0));
  auto* timeOut = new KovTestJobTask;
  auto* local = new KovTestJobTask;
  auto* resume = new KovTestJobTask;
  mTimeOutTask = timeOut->GetShared();
  mLocalTask = local->GetShared();
  mResumeTask = resume->GetShared();
  mJobManager->Init(&mThreads, timeOut);
  mExec.Init(local, resume);
  EXPECT_EQ(mManager->SetJobManager(mJobManager.get()), S_OK);
  EXPECT_EQ(mManager->SetJobExec(&mExec), S_OK);
}

Server::~Server() {
  if (mManager) ShutDown();
}

void Server::Build(std::function<HRESULT(KovTestJobTask&)> stepA, KovTestJobTask* puTask) {
  auto* a = new KovTestJobTask(std::move(stepA));
  auto* b = new KovTestJobTask;
  mStepA = a->GetShared();
  mStepB = b->GetShared();
  EXPECT_EQ(mManager->AddJobTask(u"A", kTaskA, a), S_OK);
  EXPECT_EQ(mManager->AddJobTask(u"B", kTaskB, b), S_OK);
  EXPECT_EQ(mManager->SetJobPrioritySchemeObject(0, new KovJobScheme(1, u"default")), S_OK);
  if (!puTask) puTask = MakeReEnteringPUTask(mExec, mFinished);
  auto* governor = new KovTestJobTask;
  mPUTask = puTask->GetShared();
  mGovernorTask = governor->GetShared();
  EXPECT_EQ(mManager->InitPUs(puTask, governor), S_OK);
  EXPECT_EQ(mManager->InitCommandPUs(), S_OK);
  EXPECT_EQ(mManager->StartPUs(), S_OK);
  EXPECT_EQ(mManager->StartCommandPUs(), S_OK);
}

KovJob* Server::AddJob(std::vector<int32_t> steps) {
  KovJobPlan plan;
  plan.steps = std::move(steps);
  plan.projectId = 1;
  return AddJob(plan);
}

KovJob* Server::AddJob(const KovJobPlan& plan) {
  KovJob* job = KovJob::Create(mJobManager->GenerateNextJobId(), plan);
  EXPECT_TRUE(SUCCEEDED(mJobManager->Add(job)));
  mJobs.push_back(job);
  return job;
}

void Server::ShutDown() {
  EXPECT_EQ(mManager->StopPUs(), S_OK);
  EXPECT_EQ(mManager->StopCommandPUs(), S_OK);
  EXPECT_EQ(mManager->WaitForPUsCompletion(kWaitMs), S_OK);
  EXPECT_EQ(mManager->WaitForCommandPUsCompletion(kWaitMs), S_OK);
  for (KovJob* job : mJobs) {
    EXPECT_TRUE(mJobManager->Remove(job->GetJobId()));
    job->Release();
  }
  mJobs.clear();
  mJobManager->Destroy();
  mJobManager.reset();
  mExec.Destroy();
  mManager.reset();
}

KovPU* Server::PU(const std::u16string& name) {
  KovPU* pu = nullptr;
  EXPECT_EQ(mManager->GetPU(name, &pu), S_OK);
  return pu;
}

}  // namespace KovTest
