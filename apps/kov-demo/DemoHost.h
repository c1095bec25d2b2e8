#pragma once
// DemoHost: the sample host. It starts the system in its documented order,
// runs a seeded mixed load of jobs and commands, asks for balancing passes
// of the command PU while commands flow (so its workers come and go), reads
// browsing information and job lists while it runs, shuts the system down in
// order, and checks that every job ended as its plan said and that nothing
// leaked.
//
// Threads: the host thread (main) enters jobs and commands; a sampler thread
// reads thread counts, display information and job lists; with a metrics
// port, the metrics server's threads take snapshots of the system (from the
// start of the load until it has drained, before shut-down); the system's PU
// workers, command workers and timer thread call back into the host through
// the job tasks and commands. Per-job records are guarded by mRecordsMutex;
// the held-project set by mHeldMutex; counters are atomics (DemoStats).

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DemoConfig.h"
#include "DemoOptions.h"
#include "DemoStats.h"
#include "MetricsServer.h"
#include "KovHostKit/KovMemProcessContext.h"

class KovJob;
class KovTask;
class KovThreadMgr;
class KovJobManager;
class KovJobExec;
class PUManager;

namespace KovDemo {

class DemoHost {
 public:
  DemoHost(DemoOptions options, DemoConfig config);
  ~DemoHost();

  // Runs everything; returns the process exit code.
  int Run();

  // Call-backs from the job tasks and commands (any thread).
  void OnStepDone(KovJob* job);
  HRESULT Route(KovJob* job);
  bool IsHeld(int32_t project);
  void OnResumed(KovJob* job);
  void Close(int32_t jobId);
  void WaitUntilClosed(int32_t jobId, KovTask& task);
  uint32_t RandomMs(int32_t minMs, int32_t maxMs);
  void CountCommand(const std::string& result) { mStats.CountCommand(result); }
  void WaitAtCommandGate();
  void OnCommandDeleted(int id, int runs);

 private:
  // A job's record lives from its entry until it ends.
  struct JobRecord {
    const JobTypeSpec* type = nullptr;
    double lastMarkMs = 0;
    bool closed = false;
    bool parked = false;
  };

  bool StartUp();
  void RunLoad();
  void EnterOneJob(std::mt19937& rng);
  void EnterOneCommand(std::mt19937& rng);
  void SampleLoop();
  void SampleOnce(double seconds);
  void ReadBrowsingInfo();
  void ShowProgress(bool final);
  void FinishJob(KovJob* job);
  void WaitForJobsToEnd(double limitSeconds);
  void WaitForCommandsToDrain(double limitSeconds);
  void DeleteKilledCommands();
  void EnterKillBurst();
  void BalanceCommandPU(bool afterSurge);
  bool ShutDown();
  bool StartMetricsServer();
  bool WriteMetricsText(std::string& text);
  int Report();
  double NowMs() const;
  ICZunProcessContext* ContextOf(const std::u16string& user);
  int64_t LiveJobs() const;

  DemoOptions mOptions;
  DemoConfig mConfig;
  DemoStats mStats;
  std::vector<std::string> mProblems;  // guarded by mRecordsMutex

  // The system, in start-up order (torn down in reverse).
  std::unique_ptr<KovThreadMgr> mpThreadMgr;
  std::unique_ptr<PUManager> mpPUManager;
  std::unique_ptr<KovJobManager> mpJobManager;
  std::unique_ptr<KovJobExec> mpJobExec;

  std::chrono::steady_clock::time_point mStart;
  int64_t mStartUnixMs = 0;  // wall clock of mStart, for the balancing passes' times
  std::atomic<bool> mLoadDone{false};
  std::atomic<bool> mStopSampler{false};

  mutable std::mutex mRecordsMutex;  // guards mRecords, mProblems, mLiveCommands
  std::condition_variable mRecordsCv;
  std::map<int32_t, JobRecord> mRecords;
  std::map<int, class DemoCommand*> mLiveCommands;  // entered, not yet deleted
  std::atomic<int64_t> mCommandsKilled{0};
  std::atomic<int64_t> mCommandsDeleted{0};
  std::atomic<double> mLastJobEndMs{0};

  std::mutex mGateMutex;  // guards mGateOpen
  std::condition_variable mGateCv;
  bool mGateOpen = true;

  std::mutex mHeldMutex;  // guards mHeld
  std::set<int32_t> mHeld;

  std::mutex mContextsMutex;  // guards mContexts
  std::map<std::u16string, KovComPtr<class KovMemProcessContext>> mContexts;

  std::mutex mRandomMutex;  // guards mWorkRandom
  std::mt19937 mWorkRandom;

  MetricsServer mMetricsServer;  // serves while the system is up; stopped before shut-down

  std::atomic<int> mNextCommandId{1};
  std::atomic<bool> mIsTerminal{false};
  std::string mLastProgress;
};

}  // namespace KovDemo
