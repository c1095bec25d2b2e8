// A whole running server whose host callbacks misbehave. Each callback the
// system runs (a job's step task, the PU task, the governor check, the
// executor's local and resume tasks, the time-out close task, a command's
// Execute) throws on one call per job, throws on every call, or returns a
// failure. Whatever it does, every job must end or come back to the host with
// a failure code (never left marked running where nobody sees it), every
// exception must be reported exactly once, the server's threads must go on,
// and nothing may leak or hang.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "KovHostKit/KovMemServerDef.h"
#include "KovJob.h"
#include "QBase/AppGlobalEvent.h"
#include "QBase/Message.h"
#include "QDataType/Clock.h"
#include "QDataType/DateTime.h"
#include "QDataType/TimeSpan.h"
#include "command/FakeCommand.h"
#include "command/KovCommandPU.h"
#include "frame/KovResultCodes.h"
#include "support/KovTestCounter.h"
#include "support/KovTestPUTask.h"
#include "support/KovTestServer.h"
#include "support/LogCapture.h"

namespace {

using KovTest::Server;

constexpr int kTaskA = Server::kTaskA;
constexpr int kTaskB = Server::kTaskB;
constexpr int kStepLocal = KovJobExec::kStepLocal;
constexpr int kJobs = 8;  // the first half is parked and resumed
constexpr int kCommands = 8;
constexpr int kProject = 1;
constexpr int64_t kTimeOutMs = 60 * 60 * 1000;
// What a callback that "returns a failure" answers.
constexpr HRESULT kInjected = static_cast<HRESULT>(0x8007F00Du);
constexpr char kFaultText[] = "injected fault";

enum class Callback { kJobTask, kPUTask, kGovernorCheck, kLocalTask, kResumeTask, kTimeOutTask, kCommand };
enum class Fault { kThrowsOnce, kThrowsAlways, kFails };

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
  return "?";
}
const char* NameOf(Fault f) {
  switch (f) {
    case Fault::kThrowsOnce: return "ThrowsOnce";
    case Fault::kThrowsAlways: return "ThrowsAlways";
    case Fault::kFails: return "Fails";
  }
  return "?";
}

// The code a job or command ends with when this fault stops it: a base-
// library exception (thrown once) and any other exception (thrown always)
// become the system's two exception codes.
HRESULT CodeOf(Fault f) {
  switch (f) {
    case Fault::kThrowsOnce: return E_KOV_BASE_EXCEPTION;
    case Fault::kThrowsAlways: return E_KOV_TASK_EXCEPTION;
    case Fault::kFails: return kInjected;
  }
  return S_OK;
}

// Makes the target callback misbehave and counts what it threw. Each call of
// a callback passes the job's (or command's) id; calls are counted per id.
// "Throws once" throws a QBase::Message on one call per id: the first, except
// for the governor check, whose first call is the job's entry and whose
// second is its re-entry after a step (or its resumption), the call that must
// not wedge the job. "Throws always" throws a std::runtime_error on every
// call; "fails" returns kInjected on every call.
class FaultInjector {
 public:
  FaultInjector(Callback target, Fault fault) : mTarget(target), mFault(fault) {}

  HRESULT Hit(Callback callback, int id) {
    if (callback != mTarget) return S_OK;
    int call = 0;
    {
      std::lock_guard lock(mMutex);
      call = ++mCalls[id];
    }
    switch (mFault) {
      case Fault::kThrowsOnce:
        if (call != (mTarget == Callback::kGovernorCheck ? 2 : 1)) return S_OK;
        ++mMessageThrows;
        throw QBase::Message(u"injected fault");
      case Fault::kThrowsAlways:
        ++mOtherThrows;
        throw std::runtime_error(kFaultText);
      case Fault::kFails:
        return kInjected;
    }
    return S_OK;
  }
  int MessageThrows() const { return mMessageThrows.load(); }
  int OtherThrows() const { return mOtherThrows.load(); }

 private:
  const Callback mTarget;
  const Fault mFault;
  std::mutex mMutex;
  std::map<int, int> mCalls;  // guarded by mMutex
  std::atomic<int> mMessageThrows{0};
  std::atomic<int> mOtherThrows{0};
};

// Where each job stands as the host sees it. In flight: entered and neither
// finished nor handed back; the test waits until no job is in flight.
class JobLedger {
 public:
  enum class State { kInFlight, kParked, kFinished, kRefused };

  void InFlight(int id) { Set(id, State::kInFlight, S_OK); }
  void Finished(int id) { Set(id, State::kFinished, S_OK); }
  // The host got `hr` for the job: from Enter, from ReEnter in its PU task,
  // or from the executor's resumption.
  void Answered(int id, HRESULT hr) {
    if (hr == S_KOV_JOB_PARKED) Set(id, State::kParked, hr);
    if (FAILED(hr)) Set(id, State::kRefused, hr);
  }
  // True once no job is in flight; false after 15 s (a failure bound).
  bool WaitSettled() {
    std::unique_lock lock(mMutex);
    return mCv.wait_for(lock, std::chrono::seconds(15), [&] {
      for (const auto& [id, entry] : mJobs) {
        if (entry.state == State::kInFlight) return false;
      }
      return true;
    });
  }
  State StateOf(int id) {
    std::lock_guard lock(mMutex);
    return mJobs[id].state;
  }
  HRESULT CodeOf(int id) {
    std::lock_guard lock(mMutex);
    return mJobs[id].code;
  }
  std::string InFlightIds() {
    std::lock_guard lock(mMutex);
    std::ostringstream out;
    for (const auto& [id, entry] : mJobs) {
      if (entry.state == State::kInFlight) out << id << ' ';
    }
    return out.str();
  }

 private:
  struct Entry {
    State state = State::kInFlight;
    HRESULT code = S_OK;
  };
  void Set(int id, State state, HRESULT code) {
    std::lock_guard lock(mMutex);
    mJobs[id] = {state, code};
    mCv.notify_all();
  }
  std::mutex mMutex;
  std::condition_variable mCv;
  std::map<int, Entry> mJobs;  // guarded by mMutex
};

// Counts the application events reported while it lives.
class EventCount {
 public:
  EventCount()
      : mToken(QBase::AppGlobalEventReporter::Subscribe([this](const QBase::AppGlobalEvent& e) {
          if (e.GetName() == u"KovAppEvent::AppUnknownException") ++mUnknown;
        })) {}
  ~EventCount() { QBase::AppGlobalEventReporter::Unsubscribe(mToken); }
  int Unknown() const { return mUnknown.load(); }

 private:
  std::atomic<int> mUnknown{0};
  const uint64_t mToken;
};

struct Row {
  Callback callback;
  Fault fault;
  // Whether every job ends (after one more try by the host for the jobs
  // handed back); otherwise every job ends refused with the fault's code.
  bool everyJobEnds;
};

std::string RowName(const ::testing::TestParamInfo<Row>& info) {
  return std::string(NameOf(info.param.callback)) + "_" + NameOf(info.param.fault);
}

class HostCallbackFaultTest : public KovTest::LoggedTest, public ::testing::WithParamInterface<Row> {
 protected:
  // Records whose text carries the fault, on one router.
  size_t Reports(const std::string& level, uint32_t messageId) {
    return mLog.Sink().CountIf([&](const QLog::LogRecord& r) {
      return r.level == level && r.messageId == messageId && r.text.find(kFaultText) != std::string::npos;
    });
  }
  // The jobs the executor could not re-enter when their project resumed,
  // with the code it logged.
  std::map<int, HRESULT> FailedResumes() {
    static const std::regex line(R"(KovJobExec::ResumeProject: Failed resume Job:(\d+): HR = ([0-9A-Fa-f]+)\.)");
    std::map<int, HRESULT> failed;
    for (const QLog::LogRecord& r : mLog.Sink().Records()) {
      std::smatch m;
      if (std::regex_match(r.text, m, line)) {
        failed[std::stoi(m[1])] = static_cast<HRESULT>(std::stoul(m[2], nullptr, 16));
      }
    }
    return failed;
  }

  // Declared before everything that runs threads, removed after them.
  QDataType::ScopedManualClock mClock;
  KovComPtr<KovMemServerDef> mDef = KovMemServerDef::Create();
};

TEST_P(HostCallbackFaultTest, EveryJobEndsOrIsRefusedWithACodeAndEveryExceptionIsReported) {
  const Row row = GetParam();
  const int64_t liveJobsBefore = KovJob::GetLiveCount();
  auto queue = KovMemQueue::Create(u"Q", 1, 4, 2);
  mDef->AddProcessingUnit(u"PU1", {u"A", u"B"}, queue.Get());
  mDef->AddProcessingUnit(u"PU2", {u"B"}, queue.Get());
  mDef->AddProcessingUnit(u"CommandPU", {}, queue.Get());

  FaultInjector faults(row.callback, row.fault);
  JobLedger ledger;
  EventCount events;
  std::atomic<bool> hold{true};
  KovTest::Counter closeRuns;
  std::vector<std::shared_ptr<KovTestJobTask::Shared>> hostTasks;
  std::vector<std::shared_ptr<KovTest::CommandTrace>> commands;
  {
    Server server(mDef.Get());
    KovJobExec& exec = server.mExec;
    // The host's PU task: hands the job back, notes what came of it, then
    // runs the host's own code (which may throw).
    auto* puTask = KovTest::MakeReEnteringPUTask(exec, [&](KovJob* job, int32_t step, HRESULT hr) {
      if (step == 0) ledger.Finished(job->GetId());
      else ledger.Answered(job->GetId(), hr);
      const HRESULT own = faults.Hit(Callback::kPUTask, job->GetId());
      return FAILED(own) ? own : hr;
    });
    server.Build([&](KovTestJobTask& t) { return faults.Hit(Callback::kJobTask, t.GetJob()->GetId()); }, puTask);
    server.mGovernorTask->run = [&](KovTestJobTask& t) {
      const HRESULT hr = faults.Hit(Callback::kGovernorCheck, t.GetJob()->GetId());
      t.SetOutcome(hold.load() ? 2 : 0);
      return hr;
    };
    // Step 2 runs in the executor's calling thread: the host's local task
    // does the step and hands the job on.
    server.mLocalTask->run = [&](KovTestJobTask& t) {
      KovJob* job = t.GetJob();
      const HRESULT hr = faults.Hit(Callback::kLocalTask, job->GetId());
      if (FAILED(hr)) return hr;
      EXPECT_EQ(job->CompleteStep(kStepLocal, S_OK), S_OK);
      return exec.ReEnter(job);
    };
    server.mResumeTask->run = [&](KovTestJobTask& t) { return faults.Hit(Callback::kResumeTask, t.GetJob()->GetId()); };
    server.mTimeOutTask->run = [&](KovTestJobTask& t) {
      closeRuns.Add();
      return faults.Hit(Callback::kTimeOutTask, t.GetJob()->GetId());
    };
    hostTasks = {server.mTimeOutTask, server.mLocalTask, server.mResumeTask, server.mGovernorTask,
                 server.mStepA,       server.mStepB,     server.mPUTask};

    // Jobs of a time-limited type: A, the local step, B; a failed step
    // moves a job to B.
    KovJobPlan plan;
    plan.steps = {kTaskA, kStepLocal, kTaskB};
    plan.errorStep = kTaskB;
    plan.type = 1;
    plan.projectId = kProject;
    plan.timeOutTime = QDataType::DateTime::NowUTC() + QDataType::TimeSpan(kTimeOutMs);
    auto enter = [&](KovJob* job) {
      ledger.InFlight(job->GetId());
      ledger.Answered(job->GetId(), exec.Enter(job));
    };

    // The first half arrives while the governors hold the project ...
    for (int i = 0; i < kJobs / 2; ++i) enter(server.AddJob(plan));
    for (KovJob* job : server.mJobs) {
      const JobLedger::State state = ledger.StateOf(job->GetId());
      EXPECT_TRUE(state == JobLedger::State::kParked || state == JobLedger::State::kRefused) << job->GetId();
    }
    // ... and is resumed; then the second half arrives, and the commands.
    hold = false;
    for (KovJob* job : server.mJobs) {
      if (ledger.StateOf(job->GetId()) == JobLedger::State::kParked) ledger.InFlight(job->GetId());
    }
    EXPECT_EQ(exec.ResumeProject(kProject), S_OK);
    for (const auto& [id, hr] : FailedResumes()) ledger.Answered(id, hr);
    for (int i = 0; i < kJobs / 2; ++i) enter(server.AddJob(plan));
    KovCommandPU* commandPU = nullptr;
    ASSERT_EQ(server.mManager->GetCommandPU(u"CommandPU", &commandPU), S_OK);
    ASSERT_NE(commandPU, nullptr);
    for (int i = 1; i <= kCommands; ++i) {
      auto* command = new KovTest::FakeCommand(i);
      command->SetExecute([&faults, i] { return faults.Hit(Callback::kCommand, i); });
      commands.push_back(command->Trace());
      ASSERT_EQ(commandPU->Enter(command), S_OK);
    }

    ASSERT_TRUE(ledger.WaitSettled()) << "in flight: " << ledger.InFlightIds();
    // The host tries once more each job that came back with a failure: it
    // must not be marked running any more, and must be routed again.
    for (KovJob* job : server.mJobs) {
      if (ledger.StateOf(job->GetId()) != JobLedger::State::kRefused) continue;
      EXPECT_FALSE(job->IsRunning()) << job->GetId();
      enter(job);
    }
    ASSERT_TRUE(ledger.WaitSettled()) << "in flight: " << ledger.InFlightIds();

    for (KovJob* job : server.mJobs) {
      SCOPED_TRACE(job->GetId());
      const JobLedger::State state = ledger.StateOf(job->GetId());
      if (row.everyJobEnds) {
        EXPECT_EQ(state, JobLedger::State::kFinished);
        EXPECT_TRUE(job->GetJobFinishTime(nullptr));
      } else {
        EXPECT_EQ(state, JobLedger::State::kRefused);
        EXPECT_EQ(ledger.CodeOf(job->GetId()), CodeOf(row.fault));
        EXPECT_FALSE(job->IsRunning());
      }
      if (row.callback == Callback::kJobTask) {
        // Step A failed: the failure is recorded on the job as its error.
        const auto errors = job->GetErrors();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].code, CodeOf(row.fault));
        EXPECT_EQ(job->GetStepsRun(), (std::vector<int32_t>{kTaskA, kTaskB}));
      }
    }
    EXPECT_EQ(mLog.CountContaining("Kernel", "Job Trace", "already running."), 0u);

    for (const auto& trace : commands) {
      EXPECT_TRUE(trace->WaitDeleted());
      EXPECT_EQ(trace->executed.load(), 1);
    }
    // Every job's time-out falls due; the timer's thread runs every close.
    mClock->Advance(2 * kTimeOutMs);
    EXPECT_TRUE(closeRuns.WaitFor(kJobs));
    server.ShutDown();
  }
  EXPECT_EQ(closeRuns.Get(), kJobs);
  if (row.callback == Callback::kTimeOutTask) {
    // Each job's close runs once, and fails.
    EXPECT_EQ(mLog.CountContaining("Kernel", "Warning", "Error timing out job"), static_cast<size_t>(kJobs));
  } else {
    EXPECT_EQ(mLog.CountContaining("Kernel", "Warning", "Job will be released."), static_cast<size_t>(kJobs));
  }

  // Each exception reported once: a base-library exception by the shared
  // numbered message (by a command worker: its own User Trace line), any
  // other by the fatal numbered message (a command worker: its Error line)
  // and an AppUnknownException event.
  EXPECT_EQ(Reports("Error", static_cast<uint32_t>(KOV_EXCEPTION_CAUGHT)) +
                mLog.CountContaining("Kernel", "User Trace", "QBase::BaseException injected fault"),
            static_cast<size_t>(faults.MessageThrows()));
  EXPECT_EQ(mLog.Sink().CountIf([](const QLog::LogRecord& r) {
              return r.level == "Fatal" && r.messageId == static_cast<uint32_t>(KOV_UNKNOWN_EXCEPTION_CAUGHT);
            }) + mLog.CountContaining("Kernel", "Error", "Unknown exception in QTask"),
            static_cast<size_t>(faults.OtherThrows()));
  EXPECT_EQ(events.Unknown(), faults.OtherThrows());
  if (row.fault == Fault::kThrowsOnce) {
    // Each job (only the parked ones meet the resume task) or command met
    // its fault once.
    const int met = row.callback == Callback::kCommand      ? kCommands
                    : row.callback == Callback::kResumeTask ? kJobs / 2
                                                            : kJobs;
    EXPECT_EQ(faults.MessageThrows(), met);
  } else if (row.fault == Fault::kThrowsAlways) {
    EXPECT_GT(faults.OtherThrows(), 0);
  }

  // Nothing leaked: every job, task copy and command is gone.
  EXPECT_EQ(KovJob::GetLiveCount(), liveJobsBefore);
  for (const auto& shared : hostTasks) EXPECT_EQ(shared->live.load(), 0);
  for (const auto& trace : commands) EXPECT_EQ(trace->deleted.load(), 1);
}

const Row kRows[] = {
    {Callback::kJobTask, Fault::kThrowsOnce, true},      {Callback::kJobTask, Fault::kThrowsAlways, true},
    {Callback::kJobTask, Fault::kFails, true},           {Callback::kPUTask, Fault::kThrowsOnce, true},
    {Callback::kPUTask, Fault::kThrowsAlways, true},     {Callback::kPUTask, Fault::kFails, true},
    {Callback::kGovernorCheck, Fault::kThrowsOnce, true}, {Callback::kGovernorCheck, Fault::kThrowsAlways, false},
    {Callback::kGovernorCheck, Fault::kFails, false},    {Callback::kLocalTask, Fault::kThrowsOnce, true},
    {Callback::kLocalTask, Fault::kThrowsAlways, false}, {Callback::kLocalTask, Fault::kFails, false},
    {Callback::kResumeTask, Fault::kThrowsOnce, true},   {Callback::kResumeTask, Fault::kThrowsAlways, true},
    {Callback::kResumeTask, Fault::kFails, true},        {Callback::kTimeOutTask, Fault::kThrowsOnce, true},
    {Callback::kTimeOutTask, Fault::kThrowsAlways, true}, {Callback::kTimeOutTask, Fault::kFails, true},
    {Callback::kCommand, Fault::kThrowsOnce, true},      {Callback::kCommand, Fault::kThrowsAlways, true},
    {Callback::kCommand, Fault::kFails, true},
};

INSTANTIATE_TEST_SUITE_P(EveryCallback, HostCallbackFaultTest, ::testing::ValuesIn(kRows), RowName);

}  // namespace
