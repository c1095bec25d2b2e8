#pragma once
// ConsumerHost: the host side of a small server, built from the installed
// package the way a host application builds it: a server definition made
// with the host kit, the PU manager, the job manager and the executor,
// started in that order; one job of two steps, one command, browsing
// information; then everything stopped and destroyed in the host's order.
//
// Calling order: StartUp, RunJob, RunCommand, ShutDown, on one thread (the
// module's Initializer lives around all of them). Each stage prints what it
// did and answers false, after printing why, when something is not as it
// should be. ShutDown tears down whatever StartUp built.
//
// Thread safety: the On... calls and WaitAtFetchGate come from worker threads;
// mMutex guards the state they share with the stages.

#include <KovHostKit/KovMemServerDef.h>
#include <KovJobExec/KovJobExec.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class ConsumerHost {
 public:
  static constexpr int kFetchTask = 21;
  static constexpr int kRenderTask = 22;
  static constexpr int kCommandId = 7;
  static constexpr int kCommandType = 10;

  ConsumerHost() = default;
  ~ConsumerHost();
  ConsumerHost(const ConsumerHost&) = delete;
  ConsumerHost& operator=(const ConsumerHost&) = delete;

  bool StartUp();
  // Enters a job of the steps Fetch and Render; while Fetch runs, reads the
  // browsing information (the job, at its first step), then lets the job
  // finish, removes it and reads again (no job).
  bool RunJob();
  // Enters a command on the command PU and waits until a worker has run
  // and deleted it.
  bool RunCommand();
  bool ShutDown();

  // For the tasks and the command, on worker threads.
  KovJobExec& Executor() { return *mJobExec; }
  // Holds the Fetch step until RunJob has read the browsing information.
  void WaitAtFetchGate();
  void OnStepRun(int taskId);
  // The PU task routed the job's last step; `lastReEnter` is what ReEnter answered.
  void OnJobFinished(HRESULT lastReEnter);
  void OnCommandRun(int id);
  void OnCommandDeleted(int id);
  // A resume or time-out task ran, which this host never asks for.
  void OnUnexpectedNotice();

 private:
  static bool Fail(const std::string& what);
  // Waits, at most 30 seconds, until `done` holds; `done` runs under mMutex.
  bool WaitUntil(const std::function<bool()>& done, const std::string& what);
  // Reads browsing information no older than now: exactly the job `jobId`
  // at step `step`, or with jobId -1, no job at all.
  bool CheckBrowsingInfo(int jobId, int step, const std::string& when);

  KovComPtr<KovMemServerDef> mServerDef;
  std::unique_ptr<KovThreadMgr> mThreads;
  std::unique_ptr<PUManager> mPUManager;
  std::unique_ptr<KovJobManager> mJobManager;
  std::unique_ptr<KovJobExec> mJobExec;

  std::mutex mMutex;
  std::condition_variable mChanged;
  // Guarded by mMutex.
  bool mAtGate = false;
  bool mGateOpen = false;
  std::vector<int> mStepsRun;
  bool mJobFinished = false;
  HRESULT mLastReEnter = S_OK;
  bool mCommandRun = false;
  bool mCommandDeleted = false;
  int mUnexpectedNotices = 0;
};
