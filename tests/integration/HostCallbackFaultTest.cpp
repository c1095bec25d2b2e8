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
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include "QBase/AppGlobalEvent.h"
#include "QBase/CallCountdown.h"
#include "QBase/Message.h"
#include "frame/KovResultCodes.h"
#include "integration/FaultRun.h"

namespace {

using KovTest::Callback;
using KovTest::FaultRun;
using KovTest::JobLedger;
using KovTest::Server;

constexpr int kTaskA = Server::kTaskA;
constexpr int kTaskB = Server::kTaskB;
constexpr int kJobs = FaultRun::kJobs;
constexpr int kCommands = FaultRun::kCommands;
// What a callback that "returns a failure" answers.
constexpr HRESULT kInjected = static_cast<HRESULT>(0x8007F00Du);
constexpr char kFaultText[] = "injected fault";

enum class Fault { kThrowsOnce, kThrowsAlways, kFails };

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
    if (mFault != Fault::kThrowsOnce || call == (mTarget == Callback::kGovernorCheck ? 2 : 1)) {
      QBase::CountInjectedFault();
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
  return std::string(KovTest::NameOf(info.param.callback)) + "_" + NameOf(info.param.fault);
}

class HostCallbackFaultTest : public KovTest::FaultTableTest, public ::testing::WithParamInterface<Row> {
 protected:
  // Records whose text carries the fault, on one router.
  size_t Reports(const std::string& level, uint32_t messageId) {
    return mLog.Sink().CountIf([&](const QLog::LogRecord& r) {
      return r.level == level && r.messageId == messageId && r.text.find(kFaultText) != std::string::npos;
    });
  }
};

TEST_P(HostCallbackFaultTest, EveryJobEndsOrIsRefusedWithACodeAndEveryExceptionIsReported) {
  const Row row = GetParam();
  FaultInjector faults(row.callback, row.fault);
  EventCount events;
  FaultRun run(mWorld, mLog, *mClock);
  FaultRun::Hooks hooks;
  hooks.callback = [&faults](Callback callback, int id) { return faults.Hit(callback, id); };
  run.Run(hooks);

  ASSERT_EQ(run.Accepted(), kJobs);
  for (const FaultRun::JobOutcome& job : run.Jobs()) {
    SCOPED_TRACE(job.id);
    if (row.everyJobEnds) {
      EXPECT_EQ(job.state, JobLedger::State::kFinished);
      EXPECT_TRUE(job.finished);
    } else {
      EXPECT_EQ(job.state, JobLedger::State::kRefused);
      EXPECT_EQ(job.code, CodeOf(row.fault));
      EXPECT_FALSE(job.running);
    }
    if (row.callback == Callback::kJobTask) {
      // Step A failed: the failure is recorded on the job as its error.
      ASSERT_EQ(job.errors.size(), 1u);
      EXPECT_EQ(job.errors[0].code, CodeOf(row.fault));
      EXPECT_EQ(job.stepsRun, (std::vector<int32_t>{kTaskA, kTaskB}));
    }
  }
  ASSERT_EQ(run.Commands().size(), static_cast<size_t>(kCommands));
  for (const auto& trace : run.Commands()) EXPECT_EQ(trace->executed.load(), 1);

  // Every job's time-out fell due; the timer's thread ran every close.
  EXPECT_EQ(run.CloseRuns(), kJobs);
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

  // Nothing leaked and nothing lost: every job, task copy and command is
  // gone, every lock released.
  run.CheckNothingLost(false);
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
