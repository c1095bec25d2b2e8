/*
 * Assembles a running server from real managers and scripted tasks, and takes it apart again. The
 * constructor wires the managers and the executor together, Build registers the job tasks and
 * starts the units, and AddJob and TryAddJob put jobs into the job manager and remember them in
 * mJobs. ShutDown stops the units, waits for them and then releases those jobs.
 */
#include "support/KovTestServer.h"

#include <gtest/gtest.h>

#include "QJob/KovJobPrioritySchemeObject.h"
#include "support/KovTestPUTask.h"

namespace KovTest {

Server::Server(KovMemServerDef* def) {
  mManager->SetCZunServerDef(def);
  mJobManager = std::make_unique<KovJobManager>(mManager.get(), 8, QSynch::AtomicLong(0));
  auto* timeOut = new KovTestJobTask;
  auto* local = new KovTestJobTask;
  auto* resume = new KovTestJobTask;
  // The shared blocks are fetched before the tasks are handed over, so the test can read the
  // counters even after a task is deleted.
  mTimeOutTask = timeOut->GetShared();
  mLocalTask = local->GetShared();
  mResumeTask = resume->GetShared();
  mJobManager->Init(&mThreads, timeOut);
  mExec.Init(local, resume);
  EXPECT_EQ(mManager->SetJobManager(mJobManager.get()), S_OK);
  EXPECT_EQ(mManager->SetJobExec(&mExec), S_OK);
}

Server::~Server() {
  // ShutDown ends by resetting mManager, so a null pointer means it already ran.
  if (mManager) ShutDown();
}

Server::StartResults Server::Build(std::function<HRESULT(KovTestJobTask&)> stepA, KovTestJobTask* puTask,
                                   bool checked) {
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
  StartResults results;
  results.initPUs = mManager->InitPUs(puTask, governor);
  results.initCommandPUs = mManager->InitCommandPUs();
  results.startPUs = mManager->StartPUs();
  results.startCommandPUs = mManager->StartCommandPUs();
  if (checked) {
    EXPECT_EQ(results.initPUs, S_OK);
    EXPECT_EQ(results.initCommandPUs, S_OK);
    EXPECT_EQ(results.startPUs, S_OK);
    EXPECT_EQ(results.startCommandPUs, S_OK);
  }
  return results;
}

KovJob* Server::AddJob(std::vector<int32_t> steps) {
  KovJobPlan plan;
  plan.steps = std::move(steps);
  plan.projectId = 1;
  return AddJob(plan);
}

KovJob* Server::AddJob(const KovJobPlan& plan) {
  KovJob* job = KovJob::Create(mJobManager->GenerateNextJobId(), plan);
  // Accepts S_FALSE as well, which Add may also give for a job that it did add.
  EXPECT_TRUE(SUCCEEDED(mJobManager->Add(job)));
  mJobs.push_back(job);
  return job;
}

KovJob* Server::TryAddJob(KovJob* job, HRESULT* pAdded) {
  *pAdded = mJobManager->Add(job);
  // Add answers S_FALSE both for a refused job and for one added whose
  // time-out read said S_FALSE: the table tells.
  if (KovJob* held = mJobManager->Find(job->GetJobId())) {
    // Gives back the reference that Find took; the one kept in mJobs is the caller's own.
    held->Release();
    mJobs.push_back(job);
    return job;
  }
  job->Release();
  return nullptr;
}

void Server::ShutDown(bool checked) {
  const HRESULT stopped = mManager->StopPUs();
  const HRESULT commandsStopped = mManager->StopCommandPUs();
  const HRESULT waited = mManager->WaitForPUsCompletion(kWaitMs);
  const HRESULT commandsWaited = mManager->WaitForCommandPUsCompletion(kWaitMs);
  if (checked) {
    EXPECT_EQ(stopped, S_OK);
    EXPECT_EQ(commandsStopped, S_OK);
    EXPECT_EQ(waited, S_OK);
    EXPECT_EQ(commandsWaited, S_OK);
  }
  // Follows the waits because workers may still be using a job until then. Remove comes before
  // Release because it needs the id from a live job.
  for (KovJob* job : mJobs) {
    EXPECT_TRUE(mJobManager->Remove(job->GetJobId()));
    job->Release();
  }
  mJobs.clear();
  mJobManager->Destroy();
  mJobManager.reset();
  mExec.Destroy();
  // Goes last, since the job manager and the executor were built with a raw pointer to it.
  mManager.reset();
}

KovPU* Server::PU(const std::u16string& name) {
  KovPU* pu = nullptr;
  EXPECT_EQ(mManager->GetPU(name, &pu), S_OK);
  return pu;
}

}  // namespace KovTest
