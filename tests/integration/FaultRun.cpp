/*
 * Drives a server from construction to shutdown while test hooks make the host's callbacks and
 * calls fail, and records what became of the jobs and commands. A job is marked in flight before
 * the executor gets it; the returned code or the PU task then moves it on, so Settle can wait on
 * the ledger alone. Callbacks on the server's threads share the ledger, the hold flag and the
 * members under mMutex with the test's thread. Run fixes the order: enter, resume, read, settle,
 * snapshot, time out, shut down, count. CheckNothingLost judges the kept results and comes after
 * Run.
 */
#include "integration/FaultRun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <list>
#include <new>
#include <regex>

#include "QBase/CallCountdown.h"
#include "QDataType/DateTime.h"
#include "QDataType/TimeSpan.h"
#include "QJob/KovJobBrowsingInfo.h"
#include "QJob/KovJobPrioritySchemeObject.h"
#include "command/KovCommandPU.h"
#include "frame/KovResultCodes.h"
#include "support/KovTestPUTask.h"
#include "support/LockWatch.h"

namespace KovTest {

namespace {

// How a time-out run ends, one Kernel / Warning line each.
bool IsTimeOutEnd(const QLog::LogRecord& r) {
  if (r.component != "Kernel" || r.level != "Warning") return false;
  // The fragments are searched for inside the text, so what surrounds them may vary. A record
  // counts once even if it holds two of them, which TimeOut relies on when it counts records.
  for (const char* end : {"Job will be released.", "will timeout later again.", "Error timing out job",
                          "Cannot read the time-out of job"}) {
    if (r.text.find(end) != std::string::npos) return true;
  }
  return false;
}

// What every run of this program injected and ran, printed when the
// program ends: the figures of a fault-table run.
struct Tally {
  int cases = 0;
  uint64_t faults = 0;
  int jobs = 0;
  int commands = 0;
  // Signed, because it adds up differences: 3 live jobs before a run and 2 after it give -1.
  int64_t leaked = 0;
};
Tally gTally;

// Registered by a static initializer, so it is in place before any test runs; googletest owns and
// deletes the object.
class TallyPrinter : public ::testing::Environment {
 public:
  void TearDown() override {
    if (gTally.cases == 0) return;
    std::cout << "[ FAULTS   ] cases " << gTally.cases << ", faults injected " << gTally.faults << ", jobs "
              << gTally.jobs << ", commands " << gTally.commands << ", leaked " << gTally.leaked << "\n";
  }
};
::testing::Environment* const gTallyPrinter = ::testing::AddGlobalTestEnvironment(new TallyPrinter);

}  // namespace

const char* NameOf(Callback c) {
  switch (c) {
    case Callback::kJobTask: return "JobTask";
    case Callback::kPUTask: return "PUTask";
    case Callback::kGovernorCheck: return "GovernorCheck";
    case Callback::kLocalTask: return "LocalTask";
    case Callback::kResumeTask: return "ResumeTask";
    case Callback::kTimeOutTask: return "TimeOutTask";
    case Callback::kCommand: return "CommandExecute";
  }
  // Reached only by a value outside the enumerators, since every case returns.
  return "?";
}

FaultWorld::FaultWorld() {
  // B is listed under both PU1 and PU2, A under PU1 alone.
  pu1 = def->AddProcessingUnit(u"PU1", {u"A", u"B"}, queue.Get());
  pu2 = def->AddProcessingUnit(u"PU2", {u"B"}, queue.Get());
  commandPU = def->AddProcessingUnit(u"CommandPU", {}, queue.Get());
  // The braces zero the members not set below, so the role gets the same GUID in each run.
  GUID guid{};
  guid.Data1 = 0x5EED;
  role = def->AddDBRole(7, guid, roleQueue.Get());
  project = def->AddProject(FaultRun::kProject);
  // Each half of a run enters kJobs / 2 = 4 jobs for one user, one more than the 3 set here.
  project->SetNumericProjectSetting(FaultRun::kUserLimitSetting, 3);
}

// World, log and clock are kept by reference and must outlive the run. mPlan is the template
// EnterJob copies; its time-out time is filled in by Run, which needs the clock.
FaultRun::FaultRun(FaultWorld& world, LogCapture& log, QDataType::ManualClock& clock)
    : mWorld(world), mLog(log), mClock(clock) {
  mPlan.steps = {Server::kTaskA, kStepLocal, Server::kTaskB};
  mPlan.errorStep = Server::kTaskB;
  mPlan.type = 1;
  mPlan.projectId = kProject;
  mPlan.user = u"alice";
  mPlan.context = mWorld.context.Get();
}

// A throw from the hook passes straight through to whoever called the callback.
HRESULT FaultRun::Hit(Callback callback, int id) { return mHooks.callback ? mHooks.callback(callback, id) : S_OK; }

void FaultRun::Saw(HRESULT hr) {
  std::lock_guard lock(mMutex);
  mSeen.push_back(hr);
}

bool FaultRun::HostSaw(HRESULT hr) const {
  std::lock_guard lock(mMutex);
  return std::find(mSeen.begin(), mSeen.end(), hr) != mSeen.end();
}

// Reads the locks of the calling thread, so it must follow the host's call on that same thread.
// The findings are kept without a lock, so only the test's thread may call it.
void FaultRun::AfterHostCall(const char* call) {
  const std::vector<int32_t> held = LockWatch::HeldByThisThread();
  if (!held.empty()) mLocksLeftHeld.push_back(std::string(call) + " left held: " + LockWatch::Describe(held));
}

void FaultRun::HoldStep(int id) {
  std::lock_guard lock(mMutex);
  mHeldSteps.insert(id);
}

void FaultRun::OpenStep(int id) {
  std::lock_guard lock(mMutex);
  mHeldSteps.erase(id);
  // Steps of different jobs wait on the one condition variable, so all are woken and each checks
  // its own id.
  mCv.notify_all();
}

void FaultRun::PassStepGate(int id) {
  std::unique_lock lock(mMutex);
  // The wait gives up mMutex while asleep, so other steps and the hooks go on. A step opened
  // before its job arrives passes at once.
  mCv.wait(lock, [&] { return mHeldSteps.count(id) == 0; });
}

void FaultRun::HoldAtGovernorCheck(int id, int call) {
  std::lock_guard lock(mMutex);
  mGovernorHoldAt[id] = call;
}

bool FaultRun::GovernorHolds(int id) {
  std::lock_guard lock(mMutex);
  // A new entry starts at 0, so a job's first check is call 1. After HoldAtGovernorCheck(12, 2),
  // job 12 passes call 1, is held at call 2 and passes call 3, provided mHold is off. Calls made
  // while mHold is on count too.
  const int call = ++mGovernorCalls[id];
  const auto from = mGovernorHoldAt.find(id);
  return mHold.load() || (from != mGovernorHoldAt.end() && call == from->second);
}

// The manager's counter is one short of the id the next job gets: 12 there gives 13 here. The
// answer holds only until another job is made.
int FaultRun::NextJobId() { return mpServer->mJobManager->GetNextJobId().Get() + 1; }

KovJob* FaultRun::MakeAndAdd(const KovJobPlan& plan) {
  KovJob* job = nullptr;
  try {
    job = KovJob::Create(mpServer->mJobManager->GenerateNextJobId(), plan);
  } catch (const std::bad_alloc&) {
    // The host could not make the job: nothing was handed to the system.
    ++mJobsNotMade;
    return nullptr;
  }
  if (mHooks.onJob) mHooks.onJob(*job);
  // Read before the add, because a refused job comes back as null and its id is still needed for
  // mRefusedAtAdd.
  const int id = job->GetId();
  HRESULT added = S_OK;
  KovJob* kept = mpServer->TryAddJob(job, &added);
  AfterHostCall("KovJobManager::Add");
  Saw(added);
  if (!kept) mRefusedAtAdd.emplace_back(id, added);
  return kept;
}

void FaultRun::Enter(KovJob* job) {
  const int id = job->GetId();
  // Must come before the executor's Enter: another thread may finish the job before that call
  // returns, and marking it afterwards would overwrite the end and leave Settle waiting.
  mLedger.InFlight(id);
  const HRESULT hr = mpServer->mExec.Enter(job);
  AfterHostCall("KovJobExec::Enter");
  Saw(hr);
  // A job with no step left ends in Enter itself.
  if (SUCCEEDED(hr) && job->GetJobFinishTime(nullptr)) {
    mLedger.Finished(id);
  } else {
    mLedger.Answered(id, hr);
  }
}

KovJob* FaultRun::EnterJob(const std::vector<int32_t>& steps) {
  KovJobPlan plan = mPlan;
  plan.steps = steps;
  KovJob* job = MakeAndAdd(plan);
  if (job) {
    // Recorded before Enter, so that a job the executor refuses is still found by Settle and tried
    // again. A non-null result therefore means only that the manager took the job.
    mEntered.push_back(job);
    Enter(job);
  }
  return job;
}

std::map<int, HRESULT> FaultRun::FailedResumes() const {
  // The whole text must match, so this pattern has to follow the executor's wording; otherwise a
  // failed resumption goes unnoticed and its job stays in flight in the ledger.
  static const std::regex line(R"(KovJobExec::ResumeProject: Failed resume Job:(\d+): HR = ([0-9A-Fa-f]+)\.)");
  std::map<int, HRESULT> failed;
  for (const QLog::LogRecord& r : mLog.Sink().Records()) {
    std::smatch m;
    if (std::regex_match(r.text, m, line)) {
      // The code is parsed as unsigned because failure codes exceed the int range: 80004005 reads
      // as 2147500037 and casts to -2147467259, which is E_FAIL. A later record for the same job
      // replaces an earlier one.
      failed[std::stoi(m[1])] = static_cast<HRESULT>(std::stoul(m[2], nullptr, 16));
    }
  }
  return failed;
}

void FaultRun::ResumeParked() {
  KovJobExec& exec = mpServer->mExec;
  // Cleared before the resumption, or the governors would hold the same jobs again.
  mHold = false;
  for (KovJob* job : mEntered) {
    // Only parked jobs go back in flight, and before the call, since worker threads may end them
    // while it runs. Refused ones wait for Settle.
    if (mLedger.StateOf(job->GetId()) == JobLedger::State::kParked) mLedger.InFlight(job->GetId());
  }
  const HRESULT resumed = exec.ResumeProject(kProject);
  AfterHostCall("KovJobExec::ResumeProject");
  EXPECT_EQ(resumed, S_OK);
  // The call is expected to return S_OK even when single jobs fail to resume, so their codes come
  // from the log.
  for (const auto& [id, hr] : FailedResumes()) mLedger.Answered(id, hr);
  // A job with no step left ends in the executor's own Enter.
  for (KovJob* job : mEntered) {
    if (job->GetJobFinishTime(nullptr)) mLedger.Finished(job->GetId());
  }
  // A job whose resumption the executor could not even begin stays parked,
  // reported in the log.
  for (int id : exec.GetParkedJobIds()) mLedger.Parked(id);
}

void FaultRun::EnterCommands(int count) {
  PUManager& manager = *mpServer->mManager;
  KovCommandPU* commandPU = nullptr;
  if (FAILED(manager.GetCommandPU(u"CommandPU", &commandPU)) || !commandPU) {
    // Without the general command PU the host uses the other one.
    commandPU = nullptr;
    (void)manager.GetCommandPU(u"PerfCountersCommandPU", &commandPU);
  }
  AfterHostCall("PUManager::GetCommandPU");
  for (int i = 0; i < count; ++i) {
    const int id = mNextCommandId++;
    auto* command = new FakeCommand(id);
    command->SetExecute([this, id] { return Hit(Callback::kCommand, id); });
    // The shared trace is taken before Enter, since a worker may run and delete the command before
    // that call returns.
    mCommands.push_back(command->Trace());
    // With no command PU at all, the command takes the same path as a refused one and is deleted
    // below.
    const HRESULT hr = commandPU ? commandPU->Enter(command) : E_KOV_PU_NOT_FOUND;
    AfterHostCall("KovCommandPU::Enter");
    Saw(hr);
    if (FAILED(hr)) {
      delete command;  // refused: still the host's
      continue;
    }
    mEnteredCommands.emplace_back(commandPU, command);
  }
}

bool FaultRun::RunOneCommand() {
  const size_t entered = mEnteredCommands.size();
  EnterCommands(1);
  // An unchanged size means the command was refused, so there is no run to wait for.
  if (mEnteredCommands.size() == entered) return false;
  const std::shared_ptr<CommandTrace>& trace = mCommands.back();
  return trace->WaitDeleted() && trace->executed.load() == 1;
}

bool FaultRun::RemoveJob(KovJob* job, bool timeOutWithdrawn) {
  const bool removed = mpServer->mJobManager->Remove(job->GetJobId());
  AfterHostCall("KovJobManager::Remove");
  auto& jobs = mpServer->mJobs;
  // Taken off the server's list before the release, so Snapshot and TimeOut do not meet the job.
  // mEntered keeps its pointer, so removal belongs in the afterSettled hook or later, when the
  // loops over mEntered are done.
  jobs.erase(std::remove(jobs.begin(), jobs.end(), job), jobs.end());
  // A job removed after its time-out fell due still has that run to end.
  if (!timeOutWithdrawn) ++mTimeOutsOfRemovedJobs;
  job->Release();
  return removed;
}

void FaultRun::ReadAsHost() {
  KovJobManager& jobs = *mpServer->mJobManager;
  mAcceptedAtRead = static_cast<int>(mpServer->mJobs.size());
  KovJobBrowsingInfo* info = nullptr;
  int count = 0;
  QDataType::DateTime lastUpdate;
  const HRESULT hr = jobs.GetDisplayInfo(&info, QDataType::TimeSpan(0), &count, &lastUpdate, -1);
  AfterHostCall("KovJobManager::GetDisplayInfo");
  Saw(hr);
  mDisplayCount = count;
  // Deleting a null array does nothing, so this also holds when the call failed and left info
  // untouched.
  delete[] info;

  std::list<KovJob*>* mine = jobs.GetJobListByUser(u"alice");
  AfterHostCall("KovJobManager::GetJobListByUser");
  mUserListCount = static_cast<int>(mine->size());
  // The list carries one reference per job for the caller to drop, and the list itself is the
  // caller's to delete.
  for (KovJob* job : *mine) job->Release();
  delete mine;

  std::list<KovJob*>* all = jobs.GetJobList();
  AfterHostCall("KovJobManager::GetJobList");
  mJobListCount = static_cast<int>(all->size());
  for (KovJob* job : *all) job->Release();
  delete all;
}

void FaultRun::Settle() {
  EXPECT_TRUE(mLedger.WaitSettled()) << "in flight: " << mLedger.InFlightIds();
  // The host tries once more each job that came back with a failure: it
  // must not be marked running any more, and must be routed again.
  for (KovJob* job : mEntered) {
    if (mLedger.StateOf(job->GetId()) != JobLedger::State::kRefused) continue;
    EXPECT_FALSE(job->IsRunning()) << job->GetId();
    Enter(job);
  }
  // The retry put jobs in flight again, hence the second wait. A job refused twice stays refused;
  // there is no third attempt.
  EXPECT_TRUE(mLedger.WaitSettled()) << "in flight: " << mLedger.InFlightIds();
}

void FaultRun::FinishCommands() {
  if (mHooks.commandsRun) {
    for (const auto& trace : mCommands) EXPECT_TRUE(trace->WaitDeleted());
    return;
  }
  // No worker takes commands: the host withdraws what it entered; once the
  // command PUs hold nothing, each withdrawn command is the host's again.
  for (const auto& [pu, command] : mEnteredCommands) {
    const HRESULT hr = pu->Kill(command);
    AfterHostCall("KovCommandPU::Kill");
    EXPECT_EQ(hr, S_OK);
  }
  // A separate pass, because the load covers the whole PU and is 0 only once every command has
  // been killed. Starting at -1 exposes a call that leaves the value unset.
  for (const auto& [pu, command] : mEnteredCommands) {
    int load = -1;
    EXPECT_EQ(pu->GetLoad(&load), S_OK);
    EXPECT_EQ(load, 0);
  }
  for (const auto& [pu, command] : mEnteredCommands) {
    if (command->Trace()->deleted.load() != 0) continue;
    delete command;
    ++mCommandsKilled;
  }
}

void FaultRun::TimeOut() {
  // Every job's time-out falls due; the timer's thread handles each.
  mClock.Advance(2 * kTimeOutMs);
  if (mHooks.atTimeOuts) mHooks.atTimeOuts(*this);
  // Counted after the hook, so jobs it removes are seen. Of 8 jobs, one removed with its time-out
  // already due gives 7 + 1 = 8; one whose time-out was withdrawn gives 7.
  mTimeOutsDue = static_cast<int>(mpServer->mJobs.size()) + mTimeOutsOfRemovedJobs;
  mTimeOutsHandled = mLog.Sink().WaitForCount(IsTimeOutEnd, static_cast<size_t>(mTimeOutsDue));
}

void FaultRun::Snapshot() {
  // Everything is copied while the server lives, because the checks run after its jobs are gone.
  // The parked list is fetched once, so all outcomes are compared with the same state.
  const std::vector<int> parked = mpServer->mExec.GetParkedJobIds();
  for (KovJob* job : mpServer->mJobs) {
    JobOutcome outcome;
    outcome.id = job->GetId();
    outcome.state = mLedger.StateOf(outcome.id);
    outcome.code = mLedger.CodeOf(outcome.id);
    outcome.running = job->IsRunning();
    outcome.finished = job->GetJobFinishTime(nullptr);
    outcome.parked = std::find(parked.begin(), parked.end(), outcome.id) != parked.end();
    outcome.errors = job->GetErrors();
    outcome.stepsRun = job->GetStepsRun();
    mOutcomes.push_back(std::move(outcome));
  }
}

void FaultRun::Run(Hooks hooks) {
  // Stored before the server exists, because its threads read the hooks without a lock.
  mHooks = std::move(hooks);
  // A baseline, so that jobs left alive by an earlier case are not charged to this one.
  mLiveJobsBefore = KovJob::GetLiveCount();
  const uint64_t faultsBefore = QBase::InjectedFaultCount();
  {
    Server server(mWorld.def.Get());
    mpServer = &server;
    KovJobExec& exec = server.mExec;
    // The host's PU task: hands the job back, notes what came of it, then
    // runs the host's own code (which may throw). A job is finished once its
    // finish time is set, as the host reads it.
    auto* puTask = MakeReEnteringPUTask(exec, [this](KovJob* job, int32_t step, HRESULT hr) {
      // Step 0 alone is not enough: the finish time must be set as well, or the result is recorded
      // as an answer.
      if (step == 0 && SUCCEEDED(hr) && job->GetJobFinishTime(nullptr)) {
        mLedger.Finished(job->GetId());
      } else {
        Saw(hr);
        mLedger.Answered(job->GetId(), hr);
      }
      // Comes after the ledger is updated, because the hook may throw and the job would then stay
      // in flight. If hr is S_OK and the hook returns E_FAIL, the PU gets E_FAIL while the ledger
      // keeps the job's real state.
      const HRESULT own = Hit(Callback::kPUTask, job->GetId());
      return FAILED(own) ? own : hr;
    });
    mStart = server.Build(
        [this](KovTestJobTask& t) {
          const int id = t.GetJob()->GetId();
          // The gate comes first, so an injected failure also waits until the step is opened.
          PassStepGate(id);
          return Hit(Callback::kJobTask, id);
        },
        puTask, false);
    server.mGovernorTask->run = [this](KovTestJobTask& t) {
      const int id = t.GetJob()->GetId();
      const HRESULT hr = Hit(Callback::kGovernorCheck, id);
      // 2 makes the governor hold the job, 0 lets it pass. If the hook throws, no outcome is set
      // and the check is not counted.
      t.SetOutcome(GovernorHolds(id) ? 2 : 0);
      return hr;
    };
    // Step 2 runs in the executor's calling thread: the host's local task
    // does the step and hands the job on.
    server.mLocalTask->run = [this, &exec](KovTestJobTask& t) {
      KovJob* job = t.GetJob();
      const HRESULT hr = Hit(Callback::kLocalTask, job->GetId());
      // Leaves before CompleteStep, so a failed local step is not recorded as done with S_OK.
      if (FAILED(hr)) return hr;
      EXPECT_EQ(job->CompleteStep(kStepLocal, S_OK), S_OK);
      return exec.ReEnter(job);
    };
    server.mResumeTask->run = [this](KovTestJobTask& t) { return Hit(Callback::kResumeTask, t.GetJob()->GetId()); };
    server.mTimeOutTask->run = [this](KovTestJobTask& t) {
      // Counted before the hook, so a run that throws is counted too.
      mCloseRuns.Add();
      return Hit(Callback::kTimeOutTask, t.GetJob()->GetId());
    };
    // These shared counters outlive the tasks, so the live copies can be read once the server is
    // gone.
    mHostTasks = {server.mTimeOutTask, server.mLocalTask, server.mResumeTask, server.mGovernorTask,
                  server.mStepA,       server.mStepB,     server.mPUTask};

    // The host's configuration after start-up: its warehouse role and the
    // project's user limit.
    PUManager& manager = *server.mManager;
    // Results of these calls are recorded, not asserted, since a test may have armed them to fail.
    Saw(manager.AddDBWarehouseQs(mWorld.role));
    AfterHostCall("PUManager::AddDBWarehouseQs");
    Saw(manager.UpdateDBWarehouseQs(mWorld.role));
    AfterHostCall("PUManager::UpdateDBWarehouseQs");
    Saw(manager.UpdatePUSettings(kProject, mWorld.project));
    AfterHostCall("PUManager::UpdatePUSettings");
    // A priority scheme the host adds while the PUs run: every PU gets the
    // new table.
    Saw(manager.SetJobPrioritySchemeObject(1, new KovJobScheme(2, u"second")));
    AfterHostCall("PUManager::SetJobPrioritySchemeObject");

    mPlan.timeOutTime = QDataType::DateTime::NowUTC() + QDataType::TimeSpan(kTimeOutMs);
    // The first half arrives while the governors hold the project ...
    for (int i = 0; i < kJobs / 2; ++i) EnterJob(mPlan.steps);
    for (KovJob* job : mEntered) {
      const JobLedger::State state = mLedger.StateOf(job->GetId());
      EXPECT_TRUE(state == JobLedger::State::kParked || state == JobLedger::State::kRefused)
          << job->GetId() << " " << NameOf(state);
    }
    // ... and is resumed; then the second half arrives, and the commands,
    // and the host reads what runs.
    ResumeParked();
    for (int i = 0; i < kJobs / 2; ++i) EnterJob(mPlan.steps);
    EnterCommands(kCommands);
    ReadAsHost();
    Settle();

    if (mHooks.afterSettled) mHooks.afterSettled(*this);

    // Taken after the hook, so jobs it entered are included and jobs it removed are not.
    Snapshot();
    EXPECT_EQ(mLog.CountContaining("Kernel", "Job Trace", "already running."), 0u);

    FinishCommands();
    TimeOut();
    // A hook that stopped early must not leave a thread of the server
    // waiting at a step gate or in a job's AddRef.
    {
      std::lock_guard lock(mMutex);
      mHeldSteps.clear();
      mCv.notify_all();
    }
    for (KovJob* job : server.mJobs) job->SetReferenceFault(KovJob::ReferenceFault::kNone);
    server.ShutDown(false);
    // GetServer dereferences this pointer, so it is usable only from the hooks.
    mpServer = nullptr;
  }
  Tally run;
  run.faults = QBase::InjectedFaultCount() - faultsBefore;
  // For example, 6 accepted, 1 refused at Add and 1 not made give 8. Jobs a hook removed are not
  // included.
  run.jobs = static_cast<int>(mOutcomes.size() + mRefusedAtAdd.size()) + mJobsNotMade;
  run.commands = static_cast<int>(mCommands.size());
  run.leaked = KovJob::GetLiveCount() - mLiveJobsBefore;
  for (const auto& shared : mHostTasks) run.leaked += shared->live.load();
  // A command deleted twice counts as one leak, just like one never deleted.
  for (const auto& trace : mCommands) run.leaked += trace->deleted.load() == 1 ? 0 : 1;
  ++gTally.cases;
  gTally.faults += run.faults;
  gTally.jobs += run.jobs;
  gTally.commands += run.commands;
  gTally.leaked += run.leaked;
  std::cout << "[ FAULT    ] faults injected " << run.faults << ", jobs " << run.jobs << " (accepted "
            << mOutcomes.size() << ", refused at Add " << mRefusedAtAdd.size() << ", not made " << mJobsNotMade
            << "), commands " << run.commands << " (killed " << mCommandsKilled << "), leaked " << run.leaked
            << "\n";
}

void FaultRun::CheckNothingLost(bool parkedMayStay) const {
  for (const JobOutcome& job : mOutcomes) {
    SCOPED_TRACE("job " + std::to_string(job.id));
    switch (job.state) {
      case JobLedger::State::kInFlight:
        ADD_FAILURE() << "left in flight";
        break;
      case JobLedger::State::kFinished:
        EXPECT_TRUE(job.finished);
        break;
      case JobLedger::State::kRefused:
        EXPECT_TRUE(FAILED(job.code));
        EXPECT_FALSE(job.running);
        break;
      case JobLedger::State::kParked:
        EXPECT_TRUE(parkedMayStay) << "left parked";
        // The ledger's view must agree with the executor's own parked list.
        EXPECT_TRUE(job.parked);
        break;
    }
  }
  for (const auto& trace : mCommands) {
    EXPECT_EQ(trace->deleted.load(), 1);
    // A killed or refused command has run 0 times, so only an upper bound holds for all.
    EXPECT_LE(trace->executed.load(), 1);
  }
  if (mHooks.commandsRun) {
    EXPECT_EQ(mCommandsKilled, 0);
  }
  for (const auto& shared : mHostTasks) EXPECT_EQ(shared->live.load(), 0);
  EXPECT_EQ(KovJob::GetLiveCount(), mLiveJobsBefore);
  for (const std::string& held : mLocksLeftHeld) ADD_FAILURE() << held;
  EXPECT_EQ(mDisplayCount, mAcceptedAtRead);
  EXPECT_EQ(mJobListCount, mAcceptedAtRead);
  EXPECT_TRUE(mTimeOutsHandled) << "time-outs due: " << mTimeOutsDue;
}

}  // namespace KovTest
