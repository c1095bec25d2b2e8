#pragma once
// FaultRun: one whole server's life with faults injected into it, shared by
// the fault tables (HostCallbackFaultTest: the host's callbacks misbehave;
// HostCallFaultTest: the host's configuration objects and the siblings'
// calls fail). Run builds a server from the world's definition (processing
// units PU1 {A, B}, PU2 {B} and CommandPU, all on queue Q), starts it, gives
// it the host's warehouse role, project settings and a new priority scheme,
// enters jobs (the first half while the governors hold their project, then
// resumed), runs commands, reads browsing information and job lists, waits
// until every job has settled, enters the refused ones once more, lets
// every time-out fall due on the manual clock, and shuts the server down.
// What the host saw on the way is kept for the test's checks
// (CheckNothingLost holds the checks every fault case shares).
//
// Jobs run steps A, then 2 (the executor's local step), then B; a failed step
// moves a job to B. Each job is of a time-limited type, in project 1, of user
// "alice", with the world's process context.
//
// Thread safety: Run and the results are used on the test's thread; the
// hooks run where the comments say.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "KovHostKit/KovMemDBRole.h"
#include "KovHostKit/KovMemProcessContext.h"
#include "KovHostKit/KovMemServerDef.h"
#include "QDataType/Clock.h"
#include "QJob/KovJob.h"
#include "command/FakeCommand.h"
#include "command/KovCommandPU.h"
#include "integration/JobLedger.h"
#include "support/KovTestCounter.h"
#include "support/KovTestServer.h"
#include "support/LockWatch.h"
#include "support/LogCapture.h"

namespace KovTest {

// The host callbacks a run lets a test script.
enum class Callback { kJobTask, kPUTask, kGovernorCheck, kLocalTask, kResumeTask, kTimeOutTask, kCommand };
const char* NameOf(Callback callback);

// The host's configuration objects a run's server is built from; a test arms
// their failure hooks before Run.
struct FaultWorld {
  FaultWorld();
  KovComPtr<KovMemServerDef> def = KovMemServerDef::Create();
  KovComPtr<KovMemQueue> queue = KovMemQueue::Create(u"Q", 1, 4, 2);
  KovMemProcessingUnit* pu1 = nullptr;
  KovMemProcessingUnit* pu2 = nullptr;
  KovMemProcessingUnit* commandPU = nullptr;
  KovComPtr<KovMemQueue> roleQueue = KovMemQueue::Create(u"W", 1, 2, 1);
  KovMemDBRole* role = nullptr;
  KovMemProjectReference* project = nullptr;
  KovComPtr<KovMemProcessContext> context = KovMemProcessContext::Create(u"fault-run");
};

class FaultRun {
 public:
  static constexpr int kJobs = 8;  // the first half is parked and resumed
  static constexpr int kCommands = 8;
  static constexpr int kProject = 1;
  static constexpr int kUserLimitSetting = 56;
  static constexpr int64_t kTimeOutMs = 60 * 60 * 1000;
  static constexpr int kStepLocal = 2;

  // What a test injects, and where.
  struct Hooks {
    // A host callback's own code for the job's (or command's) id, on the
    // thread that runs the callback: its result, or it throws. Empty: S_OK.
    std::function<HRESULT(Callback, int id)> callback;
    // Each job the host made, before the host adds it (the test's thread).
    std::function<void(KovJob&)> onJob;
    // Once every job has settled, with the server running (the test's
    // thread): a phase of the test's own.
    std::function<void(FaultRun&)> afterSettled;
    // Right after the time-outs fell due, before the run waits for them.
    std::function<void(FaultRun&)> atTimeOuts;
    // False when no command worker can take a command: the host then kills
    // every command it entered instead of waiting for them to run.
    bool commandsRun = true;
  };

  // Each job as the host saw it once everything had settled.
  struct JobOutcome {
    int id = 0;
    JobLedger::State state = JobLedger::State::kInFlight;
    HRESULT code = S_OK;
    bool running = false;
    bool finished = false;
    bool parked = false;  // in the executor's parked list
    std::vector<KovJobErrorRecord> errors;
    std::vector<int32_t> stepsRun;
  };

  FaultRun(FaultWorld& world, LogCapture& log, QDataType::ManualClock& clock);
  FaultRun(const FaultRun&) = delete;
  FaultRun& operator=(const FaultRun&) = delete;

  // The whole life of one server.
  void Run(Hooks hooks);

  // For the hooks' phases, while Run runs.
  Server& GetServer() { return *mpServer; }
  // A new job of the run's kind (the steps may differ), added and entered by
  // the host; null when the manager refused it.
  KovJob* EnterJob(const std::vector<int32_t>& steps);
  // Makes job `id`'s step A wait until OpenStep(id); ids of later jobs are
  // NextJobId(), NextJobId() + 1, ...
  void HoldStep(int id);
  void OpenStep(int id);
  // Makes the governors hold job `id` at its `call`-th check (1: its
  // entry) only.
  void HoldAtGovernorCheck(int id, int call);
  int NextJobId();
  // Enters one command and waits until it has run and is gone.
  bool RunOneCommand();
  // Removes a job from the manager and drops the run's reference. With
  // `timeOutWithdrawn` its time-out had not fallen due and now never will;
  // otherwise the run still waits for it to end.
  bool RemoveJob(KovJob* job, bool timeOutWithdrawn);
  JobLedger& Ledger() { return mLedger; }
  QDataType::ManualClock& Clock() { return mClock; }
  // Records a result the host got from one of its calls.
  void Saw(HRESULT hr);

  // Results, after Run.
  const Server::StartResults& StartResults() const { return mStart; }
  const std::vector<JobOutcome>& Jobs() const { return mOutcomes; }
  // Jobs the host made but the manager refused, with Add's answer.
  const std::vector<std::pair<int, HRESULT>>& RefusedAtAdd() const { return mRefusedAtAdd; }
  int JobsNotMade() const { return mJobsNotMade; }
  int Accepted() const { return static_cast<int>(mOutcomes.size()); }
  const std::vector<std::shared_ptr<CommandTrace>>& Commands() const { return mCommands; }
  int CommandsKilled() const { return mCommandsKilled; }
  int CloseRuns() { return mCloseRuns.Get(); }
  // Whether the host got `hr` from any of its calls, or in its PU task.
  bool HostSaw(HRESULT hr) const;
  // What the host's reads while jobs ran gave, and how many jobs the
  // manager held then.
  int AcceptedWhenRead() const { return mAcceptedAtRead; }
  int DisplayCount() const { return mDisplayCount; }
  int UserListCount() const { return mUserListCount; }
  int JobListCount() const { return mJobListCount; }
  // Lock categories a host thread held when one of its calls had returned
  // (none expected); empty when every call released every lock.
  const std::vector<std::string>& LocksLeftHeld() const { return mLocksLeftHeld; }

  // The checks every fault case shares: no job left in flight (each
  // accepted job finished, refused with a failure code, or, where
  // `parkedMayStay`, still parked), none marked running after it came back,
  // every command run or killed and deleted exactly once, every host task
  // copy gone, every job freed, no lock left held, every time-out handled,
  // and the host's browsing records and job list covering every job.
  void CheckNothingLost(bool parkedMayStay) const;

 private:
  HRESULT Hit(Callback callback, int id);
  void PassStepGate(int id);
  bool GovernorHolds(int id);
  KovJob* MakeAndAdd(const KovJobPlan& plan);
  void Enter(KovJob* job);
  void AfterHostCall(const char* call);
  void EnterCommands(int count);
  void ReadAsHost();
  void ResumeParked();
  void Settle();
  void FinishCommands();
  void TimeOut();
  void Snapshot();
  std::map<int, HRESULT> FailedResumes() const;

  FaultWorld& mWorld;
  LogCapture& mLog;
  QDataType::ManualClock& mClock;
  Hooks mHooks;
  Server* mpServer = nullptr;
  KovJobPlan mPlan;
  std::atomic<bool> mHold{true};
  int64_t mLiveJobsBefore = 0;
  Server::StartResults mStart;
  JobLedger mLedger;
  Counter mCloseRuns;

  mutable std::mutex mMutex;  // guards the members below
  std::condition_variable mCv;
  std::set<int> mHeldSteps;
  std::map<int, int> mGovernorHoldAt;
  std::map<int, int> mGovernorCalls;
  std::vector<HRESULT> mSeen;

  // The test's thread only.
  std::vector<KovJob*> mEntered;
  std::vector<std::pair<int, HRESULT>> mRefusedAtAdd;
  int mJobsNotMade = 0;
  std::vector<JobOutcome> mOutcomes;
  std::vector<std::shared_ptr<KovTestJobTask::Shared>> mHostTasks;
  std::vector<std::shared_ptr<CommandTrace>> mCommands;
  std::vector<std::pair<KovCommandPU*, FakeCommand*>> mEnteredCommands;
  int mCommandsKilled = 0;
  int mNextCommandId = 1;
  int mAcceptedAtRead = -1;
  int mDisplayCount = -1;
  int mUserListCount = -1;
  int mJobListCount = -1;
  int mTimeOutsDue = 0;
  int mTimeOutsOfRemovedJobs = 0;
  bool mTimeOutsHandled = false;
  std::vector<std::string> mLocksLeftHeld;
};

// The fixture of the fault tables: the log capture, the lock watch, the
// manual clock and the world, each made before any thread runs and gone
// after every thread has ended.
class FaultTableTest : public LoggedTest {
 protected:
  LockWatch mLocks;
  QDataType::ScopedManualClock mClock;
  FaultWorld mWorld;
};

}  // namespace KovTest
