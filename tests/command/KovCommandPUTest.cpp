/*
 * Follows commands through KovCommandPU: they are queued, taken by a worker once the threads run,
 * and then deleted, or withdrawn by Kill. The fixture installs a pool factory that records its
 * arguments and returns a pool whose answers can be made to fail, and the helper Make builds the
 * command PU on top of it. Tests that leave the threads unstarted keep their commands waiting,
 * which makes load and reference counts exact. Tests with running workers synchronise through
 * promises and through traces that outlive the commands. The log is checked too, since several
 * outcomes differ only in the line written.
 */
#include "command/KovCommandPU.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "KovHostKit/KovMemProcessingUnit.h"
#include "KovHostKit/KovMemQueue.h"
#include "QThread/KovRecurrentTask.h"
#include "QThread/KovThreadMgr.h"
#include "command/FakeCommand.h"
#include "frame/KovResultCodes.h"
#include "support/LogCapture.h"

namespace {

using KovTest::CommandTrace;
using KovTest::FakeCommand;

const std::string kPuTrace = "Processing Unit Trace";

// The arguments the command PU built its pool with.
struct PoolArgs {
  std::u16string name;
  // The three flags start at the opposite of what the construction test expects, so a flag that
  // was not recorded makes that test fail.
  int id = 0, threads = 0, minThreads = 0, maxThreads = 0;
  bool taskGiven = true, ownsTasks = false, startNow = true;
};
// Holds the arguments of the latest pool only. It is emptied before each construction case, so a
// value proves that this case built a pool.
std::optional<PoolArgs> gPoolArgs;

// Scripted pool answers for the lifecycle failures.
bool gPoolFails = false;
class FailingPool : public KovSubThreadPool {
 public:
  using KovSubThreadPool::KovSubThreadPool;
  // A scripted failure does not reach the base class, so no thread is started.
  bool Start() override { return gPoolFails ? false : KovSubThreadPool::Start(); }
  // The base call comes first on purpose: the threads are released even when the answer is then
  // turned into a failure.
  bool ReleaseAll() override { return KovSubThreadPool::ReleaseAll() && !gPoolFails; }
  bool WaitForThreadsCompletion(uint32_t ms) override {
    // A scripted failure answers at once, without waiting for the given time.
    return gPoolFails ? false : KovSubThreadPool::WaitForThreadsCompletion(ms);
  }
};

KovSubThreadPool* RecordingFactory(std::u16string name, KovThreadMgr& mgr, int id, int threadCount, int minThreads,
                                   int maxThreads, KovTask* task, bool ownsTasks, bool startNow) {
  // Recorded before the pool is made, because the next statement moves the name away.
  gPoolArgs = PoolArgs{name, id, threadCount, minThreads, maxThreads, task != nullptr, ownsTasks, startNow};
  return new FailingPool(std::move(name), mgr, id, threadCount, minThreads, maxThreads, task, ownsTasks, startNow);
}

class KovCommandPUTest : public KovTest::LoggedTest {
 protected:
  // The globals and the installed factory outlive a single test, so each test starts by putting
  // them into a known state.
  void SetUp() override {
    gPoolArgs.reset();
    gPoolFails = false;
    SetKovSubThreadPoolFactory(&RecordingFactory);
  }
  // Runs after the test body's locals are gone, so no command PU of the test is left when the
  // factory is taken out.
  void TearDown() override { SetKovSubThreadPoolFactory(nullptr); }

  // The last three parameters are minimum, maximum and thread count, in that order, while the pool
  // factory takes the thread count first. The recurrent task is new for each command PU and the
  // fixture keeps no pointer to it. The result must not outlive the fixture, whose thread manager
  // it was built with.
  std::unique_ptr<KovCommandPU> Make(ICZunProcessingUnit* config, int p1, int p2, int p3,
                                     const char16_t* name = u"CommandPU") {
    return std::make_unique<KovCommandPU>(name, mMgr, 102, new KovRecurrentTask(102, nullptr, 300000), 4000u,
                                          nullptr, true, config, p1, p2, p3);
  }
  static KovComPtr<KovMemProcessingUnit> Config(std::optional<int32_t> minThreads, std::optional<int32_t> maxThreads,
                                                std::optional<int32_t> threads) {
    auto lQueue = KovMemQueue::Create(u"CommandPU", minThreads, maxThreads, threads);
    return KovMemProcessingUnit::Create(u"CommandPU", {}, lQueue.Get());
  }
  // The trace is shared with the test, so it can still be read after the command has been deleted.
  // The raw pointer is not owned here: once entered, the command is deleted by the command PU or
  // handed back by Kill.
  FakeCommand* NewCommand(int id, std::shared_ptr<CommandTrace>& trace) {
    trace = std::make_shared<CommandTrace>();
    return new FakeCommand(id, 0, trace);
  }
  int Load(KovCommandPU& pu) {
    // Starts at -1 so that a failed call that leaves the value alone is not taken for an empty
    // queue.
    int lLoad = -1;
    EXPECT_EQ(pu.GetLoad(&lLoad), S_OK);
    return lLoad;
  }

  KovThreadMgr mMgr;
};

// One row of the construction table. The inputs p1 to p3 stand in the constructor's order
// (minimum, maximum, threads), the expected values in the pool's order (threads, minimum,
// maximum).
struct ConstructionCase {
  const char* name;
  // FailingQueue is a configuration that has a queue but answers the request for it with an error.
  enum class Config { None, Queue, FailingQueue } config;
  int p1, p2, p3;
  int threads, minThreads, maxThreads;  // expected for the pool
  bool structureError;
  bool refusedLine;
};

// Three values above 0 are used as they are. Three zeros mean the configured queue decides, or 40
// threads, minimum 0 and maximum 2000 if there is none or it cannot be read. A mixture is logged
// and then treated like three zeros: 0, 2, 0 with a queue of 1, 3, 2 gives 2 threads, minimum 1
// and maximum 3.
TEST_F(KovCommandPUTest, PoolIsMadeWithTheThreadParametersInTheOrderThreadsMinMax) {
  const ConstructionCase lCases[] = {
      {"configured queue", ConstructionCase::Config::Queue, 0, 0, 0, 2, 1, 3, false, false},
      {"no configuration", ConstructionCase::Config::None, 0, 0, 0, 40, 0, 2000, false, false},
      {"fixed, configuration not read", ConstructionCase::Config::FailingQueue, 5, 5, 5, 5, 5, 5, false, false},
      {"queue cannot be read", ConstructionCase::Config::FailingQueue, 0, 0, 0, 40, 0, 2000, true, false},
      {"mixed parameters refused", ConstructionCase::Config::Queue, 0, 2, 0, 2, 1, 3, false, true},
  };
  for (const ConstructionCase& c : lCases) {
    SCOPED_TRACE(c.name);
    mLog.Sink().Clear();
    gPoolArgs.reset();
    KovComPtr<KovMemProcessingUnit> lConfig;
    if (c.config != ConstructionCase::Config::None) lConfig = Config(1, 3, 2);
    // The armed failure makes a read of the queue visible. The fixed case expects no structure
    // error, which shows that the configuration is left alone there.
    if (c.config == ConstructionCase::Config::FailingQueue) lConfig->FailGetQueue().Arm(E_FAIL);
    const uint32_t lRefsBefore = lConfig ? lConfig->RefCount() : 0;
    {
      // Lives in a block of its own, so that it is destroyed before the reference count is
      // compared for the last time.
      auto lpPU = Make(lConfig.Get(), c.p1, c.p2, c.p3);
      ASSERT_TRUE(gPoolArgs.has_value());
      EXPECT_EQ(gPoolArgs->name, u"CommandPUQ");
      EXPECT_EQ(gPoolArgs->id, 102);
      EXPECT_EQ(gPoolArgs->threads, c.threads);
      EXPECT_EQ(gPoolArgs->minThreads, c.minThreads);
      EXPECT_EQ(gPoolArgs->maxThreads, c.maxThreads);
      EXPECT_FALSE(gPoolArgs->taskGiven);
      EXPECT_TRUE(gPoolArgs->ownsTasks);
      EXPECT_FALSE(gPoolArgs->startNow);
      KovThreadPool* lpPool = nullptr;
      ASSERT_EQ(lpPU->GetThreadPool(&lpPool), S_OK);
      // The pool already counts its threads here, although StartThreads has not been called.
      EXPECT_EQ(lpPool->Size(), c.threads);
      if (lConfig) {
        // Exactly one reference is held while the command PU lives, also when the configuration
        // was not needed for the thread counts.
        EXPECT_EQ(lConfig->RefCount(), lRefsBefore + 1);
      }

      size_t lStructureErrors = mLog.Sink().CountIf([](const QLog::LogRecord& r) {
        return r.level == "Error" && r.messageId == static_cast<uint32_t>(KOVQ_QSTRUCTURE_ERROR);
      });
      EXPECT_EQ(lStructureErrors, c.structureError ? 1u : 0u);
      EXPECT_EQ(mLog.CountContaining("Kernel", "Error", "are neither all above 0 nor all 0"), c.refusedLine ? 1u : 0u);
      if (c.structureError) {
        auto r = mLog.Find("Message 0x800436DC");
        ASSERT_TRUE(r.has_value());
        EXPECT_NE(r->text.find("CommandPU"), std::string::npos) << r->text;
      }
    }
    if (lConfig) {
      EXPECT_EQ(lConfig->RefCount(), lRefsBefore);  // released with the command PU
    }
  }
}

TEST_F(KovCommandPUTest, EveryThreadOfThePoolGetsAWorker) {
  auto lConfig = Config(1, 3, 3);
  auto lpPU = Make(lConfig.Get(), 0, 0, 0);
  ASSERT_EQ(lpPU->StartThreads(), S_OK);
  EXPECT_EQ(mLog.Count("Kernel", kPuTrace, "KovCommandPU::Freeze: Starting threads."), 1u);
  std::vector<std::shared_ptr<CommandTrace>> lTraces(3);
  // Three commands that each wait for all three to be running at once: only
  // three workers can do that.
  std::atomic<int> lRunning{0};
  std::promise<void> lAllRunning;
  std::shared_future<void> lGo = lAllRunning.get_future().share();
  for (int i = 0; i < 3; ++i) {
    FakeCommand* lp = NewCommand(i + 1, lTraces[i]);
    lp->SetExecute([&, lGo] {
      // fetch_add returns the old value, so only the third command sees 2 + 1 == 3 and sets the
      // promise; setting it twice would throw. With fewer than three workers nobody would get that
      // far and the commands would wait for ever.
      if (lRunning.fetch_add(1) + 1 == 3) lAllRunning.set_value();
      lGo.wait();
      return S_OK;
    });
    ASSERT_EQ(lpPU->Enter(lp), S_OK);
  }
  for (auto& t : lTraces) ASSERT_TRUE(t->WaitDeleted());
  // Read right after the deletions were seen, so a worker has to take its command out of the load
  // before deleting it.
  EXPECT_EQ(Load(*lpPU), 0);
  ASSERT_EQ(lpPU->StopThreads(), S_OK);
  ASSERT_EQ(lpPU->WaitForPUCompletion(10000), S_OK);
  EXPECT_EQ(mLog.Count("Kernel", kPuTrace, "KovCommandPU::StopThreads: Stopping all threads."), 1u);
  const auto lStopLine = mLog.Find("KovCommandPU::StopThreads: Stopping all threads.");
  ASSERT_TRUE(lStopLine.has_value());
  // The source field holds the logged expression as written in the code, with macro and quotes,
  // not the resulting message.
  EXPECT_EQ(lStopLine->source, "_TEXT(\"KovCommandPU::StopThreads: Stopping all threads.\")");
  EXPECT_EQ(mLog.Count("Kernel", kPuTrace, "KovCommandPU::WaitForPUCompletion: Waiting for threads to complete first."),
            1u);
  EXPECT_EQ(mLog.Count("Kernel", kPuTrace, "KovPU::WaitForPUCompletion: Waiting for any released threads to complete."),
            1u);
  // Each worker writes this line as it ends, so it can be counted only after the wait for
  // completion.
  EXPECT_EQ(mLog.Count("Kernel", kPuTrace, "KovCommandQTask::Run: Finished Qtask in QName CommandPU."), 3u);
}

TEST_F(KovCommandPUTest, EnteringTheSameCommandTwiceQueuesItOnce) {
  // The name differs from the usual one to keep two names apart in the log: the station is called
  // Commands, while the queue still calls itself CommandPU. The threads are never started, so the
  // command stays queued.
  auto lpPU = Make(nullptr, 1, 1, 1, u"Commands");
  std::shared_ptr<CommandTrace> lTrace;
  FakeCommand* lpCommand = NewCommand(77, lTrace);
  EXPECT_EQ(lpPU->Enter(lpCommand), S_OK);
  // The caller gets S_OK for the duplicate as well; only the queue's error line tells the
  // difference. The reference count of 1 below shows that the refused entry kept no reference.
  EXPECT_EQ(lpPU->Enter(lpCommand), S_OK);
  EXPECT_EQ(Load(*lpPU), 1);
  EXPECT_EQ(lTrace->refs.load(), 1);
  EXPECT_EQ(mLog.Count("Kernel", kPuTrace, "KovCommandPU::Enter: Entering command:77 into station:Commands (id: 102)."),
            2u);
  EXPECT_EQ(mLog.Count("Kernel", "Error", "KovBasicQ::Enqueue: job:77 already waiting in Q: CommandPU."), 1u);
  lpPU.reset();
  EXPECT_EQ(lTrace->deleted.load(), 1);
}

TEST_F(KovCommandPUTest, NullCommandsAreRefused) {
  auto lpPU = Make(nullptr, 1, 1, 1);
  // A null command has no id to log, so the line shows -1. Enter answers E_FAIL and Kill
  // E_INVALIDARG, while a null result pointer gives E_POINTER.
  EXPECT_EQ(lpPU->Enter(nullptr), E_FAIL);
  EXPECT_EQ(mLog.Count("Kernel", kPuTrace, "KovCommandPU::Enter: Entering command:-1 into station:CommandPU failed."),
            1u);
  EXPECT_EQ(lpPU->Kill(nullptr), E_INVALIDARG);
  EXPECT_EQ(lpPU->GetLoad(nullptr), E_POINTER);
  EXPECT_EQ(lpPU->GetId(nullptr), E_POINTER);
  EXPECT_EQ(lpPU->GetThreadPool(nullptr), E_POINTER);
  int lId = 0;
  EXPECT_EQ(lpPU->GetId(&lId), S_OK);
  EXPECT_EQ(lId, 102);
  EXPECT_EQ(lpPU->GetName(), u"CommandPU");
}

TEST_F(KovCommandPUTest, KillWithdrawsAWaitingCommandAndRefusesAnUnknownOne) {
  auto lpPU = Make(nullptr, 1, 1, 1);
  FakeCommand lNeverEntered(5);
  EXPECT_EQ(lpPU->Kill(&lNeverEntered), E_INVALIDARG);

  // A command on the stack works here only because Kill gives it back. If it were still queued at
  // the end, the command PU would delete an object that was never allocated with new.
  FakeCommand lWaiting(6);
  ASSERT_EQ(lpPU->Enter(&lWaiting), S_OK);
  EXPECT_EQ(Load(*lpPU), 1);
  EXPECT_EQ(lpPU->Kill(&lWaiting), S_OK);
  EXPECT_EQ(Load(*lpPU), 0);
  EXPECT_EQ(lWaiting.Refs(), 0);
  EXPECT_EQ(lWaiting.Trace()->deleted.load(), 0);  // back to the caller, not deleted
  EXPECT_EQ(mLog.Count("Kernel", kPuTrace,
                       "KovCommandPU::Kill: PU:CommandPU:Dequeue succeeded for job:6, releasing and setting to not "
                       "running."),
            1u);
  EXPECT_EQ(lpPU->Kill(&lWaiting), E_INVALIDARG);  // gone now
}

TEST_F(KovCommandPUTest, KillOfARunningCommandLeavesItToItsWorker) {
  auto lpPU = Make(nullptr, 1, 1, 1);
  ASSERT_EQ(lpPU->StartThreads(), S_OK);
  std::promise<void> lStarted, lFinish;
  std::shared_future<void> lFinishFuture = lFinish.get_future().share();
  std::shared_ptr<CommandTrace> lTrace;
  FakeCommand* lpCommand = NewCommand(8, lTrace);
  lpCommand->SetExecute([&, lFinishFuture] {
    lStarted.set_value();
    lFinishFuture.wait();
    return S_OK;
  });
  ASSERT_EQ(lpPU->Enter(lpCommand), S_OK);
  // Waits until the worker is inside Execute; otherwise Kill could find the command still waiting
  // and withdraw it.
  lStarted.get_future().wait();
  EXPECT_EQ(Load(*lpPU), 1);  // counted while it runs
  // S_OK does not mean the command was stopped: the entry is known but already taken, so the
  // worker goes on to finish and delete it.
  EXPECT_EQ(lpPU->Kill(lpCommand), S_OK);
  EXPECT_EQ(mLog.Count("Kernel", kPuTrace,
                       "KovCommandPU::Kill: PU:CommandPU:Dequeue failed (may be job moved out of the PU already) for "
                       "job:8."),
            1u);
  // Let go only after the checks on Kill, so that the command is sure to be running during all of
  // them.
  lFinish.set_value();
  ASSERT_TRUE(lTrace->WaitDeleted());
  EXPECT_EQ(lTrace->executed.load(), 1);
  EXPECT_EQ(Load(*lpPU), 0);
  // Killing it again after its worker deleted it: not in the queue, and the
  // command PU does not touch the object.
  EXPECT_EQ(lpPU->Kill(lpCommand), E_INVALIDARG);
  ASSERT_EQ(lpPU->StopThreads(), S_OK);
  ASSERT_EQ(lpPU->WaitForPUCompletion(10000), S_OK);
}

// A command that checks, when it is deleted, that its "tp release" line came first.
class DrainedCommand : public FakeCommand {
 public:
  DrainedCommand(int id, KovTest::LogCapture& log, std::vector<bool>& seen)
      : FakeCommand(id), mLog(log), mSeen(seen) {}
  // Each command has its own id, so exactly one matching line must be in the log at this moment.
  // The log and the vector are held by reference and must outlive the command.
  ~DrainedCommand() override {
    const std::string lLine = "KovCommandPU::~KovCommandPU: Got next command " + std::to_string(GetId()) +
                              " (tp release) in command Q CommandPU.";
    mSeen.push_back(mLog.Count("Kernel", "Job Servicing Trace", lLine) == 1);
  }

 private:
  KovTest::LogCapture& mLog;
  std::vector<bool>& mSeen;
};

TEST_F(KovCommandPUTest, DestructionDeletesEachWaitingCommandAfterItsReleaseLine) {
  // Declared before the command PU, since the commands write into it while they are being deleted.
  std::vector<bool> lSeen;
  auto lpPU = Make(nullptr, 1, 1, 1);
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(lpPU->Enter(new DrainedCommand(i, mLog, lSeen)), S_OK);
  lpPU.reset();
  // Each destructor call adds one entry, so three entries also show that no command was deleted
  // twice or left out.
  EXPECT_EQ(lSeen, (std::vector<bool>{true, true, true}));
  auto lDestroying = mLog.Find("KovCommandPU::~KovCommandPU: Destroying threadpool.");
  ASSERT_TRUE(lDestroying.has_value());
  EXPECT_EQ(lDestroying->level, kPuTrace);
}

// A command whose taker's reference cannot be taken: its AddRef throws
// once the queue has marked the entry taken, the exception leaves the
// worker's Run, and the entry stays taken with no worker left.
TEST_F(KovCommandPUTest, DestructionEndsAlsoWithAnEntryWhoseWorkerIsGone) {
  auto lTrace = std::make_shared<CommandTrace>();
  auto lpPU = Make(nullptr, 1, 1, 1);
  auto* lpCommand = new FakeCommand(9, 0, lTrace);
  lpCommand->SetOnAddRef([](int refs) {
    // The queue entry takes the first reference, so Enter succeeds; the throw hits only the second
    // one, which the worker asks for.
    if (refs == 2) throw std::runtime_error("no reference for the taker");
  });
  ASSERT_EQ(lpPU->Enter(lpCommand), S_OK);
  ASSERT_EQ(lpPU->StartThreads(), S_OK);
  KovThreadPool* lpPool = nullptr;
  ASSERT_EQ(lpPU->GetThreadPool(&lpPool), S_OK);
  // The worker's thread leaves the pool once its Run has ended.
  ASSERT_TRUE(lpPool->WaitForThreadsCompletion(10000));
  // A taken entry still counts towards the load, even with its worker gone.
  EXPECT_EQ(Load(*lpPU), 1);
  // Nobody will ever finish the taken entry, so the destructor must remove it itself instead of
  // waiting for a worker.
  lpPU.reset();
  EXPECT_EQ(lTrace->deleted.load(), 1);
  EXPECT_EQ(mLog.Count("Kernel", "Error",
                       "KovCommandPU::~KovCommandPU: Command 9 is still marked as taken in command Q CommandPU but no "
                       "worker is left; removing and deleting it."),
            1u);
}

TEST_F(KovCommandPUTest, AddAndReleaseThreadFollowThePool) {
  auto lpPU = Make(nullptr, 1, 2, 1);  // min 1, max 2, one thread
  ASSERT_EQ(lpPU->StartThreads(), S_OK);
  KovThreadPool* lpPool = nullptr;
  ASSERT_EQ(lpPU->GetThreadPool(&lpPool), S_OK);
  EXPECT_EQ(lpPU->AddThread(), S_OK);
  EXPECT_EQ(lpPool->Size(), 2);
  // S_FALSE is a success code, so SUCCEEDED would not tell a refusal at the limit from a thread
  // that was added; compare the exact value.
  EXPECT_EQ(lpPU->AddThread(), S_FALSE);  // at the maximum
  EXPECT_EQ(lpPool->Size(), 2);
  EXPECT_EQ(lpPU->ReleaseThread(), S_OK);
  EXPECT_EQ(lpPool->Size(), 1);
  EXPECT_EQ(lpPU->ReleaseThread(), S_FALSE);  // at the minimum
  // The released worker ends promptly, not after its wait for a command.
  EXPECT_TRUE(lpPool->WaitForReleasedCompletion(10000));
  // The remaining worker still serves the queue.
  std::shared_ptr<CommandTrace> lTrace;
  ASSERT_EQ(lpPU->Enter(NewCommand(1, lTrace)), S_OK);
  ASSERT_TRUE(lTrace->WaitDeleted());
  ASSERT_EQ(lpPU->StopThreads(), S_OK);
  ASSERT_EQ(lpPU->WaitForPUCompletion(10000), S_OK);
}

TEST_F(KovCommandPUTest, PoolFailuresBecomeTheLifecycleCodes) {
  auto lpPU = Make(nullptr, 1, 1, 1);
  gPoolFails = true;
  // The pool's plain false is turned into a different code for each step, so a caller can tell
  // which one failed.
  EXPECT_EQ(lpPU->StartThreads(), E_KOV_START_THREADS_FAILED);
  EXPECT_EQ(lpPU->StopThreads(), E_KOV_STOP_THREADS_FAILED);
  EXPECT_EQ(lpPU->WaitForPUCompletion(0), E_KOV_WAIT_FOR_THREADS_FAILED);
  // Reset before the command PU is destroyed at the end of the body, so whatever its destructor
  // asks of the pool gets real answers.
  gPoolFails = false;
}

}  // namespace
