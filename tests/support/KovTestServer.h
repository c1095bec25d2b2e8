#pragma once
// KovTest::Server: the host's side of a whole server with real threads, built
// in the host's order: a PUManager over a thread manager and a server
// definition, a job manager with its time-out job task, an executor with its
// local and resume tasks, the job tasks "A" (kTaskA) and "B" (kTaskB), the
// PUs and command PUs the definition lists, all started.
//
// Every host task is a KovTestJobTask whose shared script and counters the
// test reaches through the members below; a script is set before the first
// job that would run it is entered (scripts are read concurrently by the
// server's threads and must be safe for that).
//
// Thread safety: the operations are called from the test's thread only.
// Lifetime: ShutDown stops, waits for and tears down everything, in the
// host's order; the definition and the clock (when a manual one is used)
// must outlive the server.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "KovHostKit/KovMemServerDef.h"
#include "QJob/KovJob.h"
#include "QPU/KovPU.h"
#include "QThread/KovThreadMgr.h"
#include "jobs/KovJobExec.h"
#include "jobs/KovJobManager.h"
#include "pu/PUManager.h"
#include "support/KovTestCounter.h"
#include "support/KovTestJobTask.h"

namespace KovTest {

class Server {
 public:
  static constexpr int kTaskA = 21;
  static constexpr int kTaskB = 22;
  static constexpr uint32_t kWaitMs = 10000;

  // Gives the definition to the manager, makes the job manager (2^8
  // buckets, ids from 1) and the executor and registers both.
  explicit Server(KovMemServerDef* def);
  // Shuts down unless ShutDown ran (a test that stopped early).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // What the start-up calls of Build answered.
  struct StartResults {
    HRESULT initPUs = S_OK;
    HRESULT initCommandPUs = S_OK;
    HRESULT startPUs = S_OK;
    HRESULT startCommandPUs = S_OK;
  };

  // Registers the job tasks, sets the default priority scheme, and builds
  // and starts every unit. `stepA` scripts task A. `puTask` is the PU task
  // (taken over); without one, the PU task hands each job back to the
  // executor and counts in mFinished the jobs that end (MakeReEnteringPUTask).
  // Each start-up call is expected to succeed unless `checked` is false (a
  // test that makes them fail); their answers are returned.
  StartResults Build(std::function<HRESULT(KovTestJobTask&)> stepA = {}, KovTestJobTask* puTask = nullptr,
                     bool checked = true);

  // A new job under the next id, added to the job manager; the server keeps
  // the test's reference until ShutDown. The plan's other fields are kept;
  // the plan given by steps alone has project 1.
  KovJob* AddJob(std::vector<int32_t> steps);
  KovJob* AddJob(const KovJobPlan& plan);
  // The same for a job the manager may refuse: `*pAdded` is Add's answer.
  // A job the manager holds afterwards is kept as above and returned; a
  // refused one is released and null returned.
  KovJob* TryAddJob(KovJob* job, HRESULT* pAdded);

  // Stops, waits for and tears down everything, in the host's order; removes
  // every job from the job manager and drops the server's references. Each
  // stop and wait is expected to succeed unless `checked` is false.
  void ShutDown(bool checked = true);

  KovPU* PU(const std::u16string& name);

  KovThreadMgr mThreads;
  std::unique_ptr<PUManager> mManager = std::make_unique<PUManager>(mThreads);
  std::unique_ptr<KovJobManager> mJobManager;
  KovJobExec mExec{mManager.get()};
  Counter mFinished;
  std::vector<KovJob*> mJobs;

  // The host's tasks, by their shared scripts and counters.
  std::shared_ptr<KovTestJobTask::Shared> mTimeOutTask;
  std::shared_ptr<KovTestJobTask::Shared> mLocalTask;
  std::shared_ptr<KovTestJobTask::Shared> mResumeTask;
  std::shared_ptr<KovTestJobTask::Shared> mGovernorTask;
  std::shared_ptr<KovTestJobTask::Shared> mStepA;
  std::shared_ptr<KovTestJobTask::Shared> mStepB;
  std::shared_ptr<KovTestJobTask::Shared> mPUTask;
};

}  // namespace KovTest
