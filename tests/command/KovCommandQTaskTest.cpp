/*
 * Runs command-queue workers through a pool, on one checked-out thread or by calling Run directly,
 * and judges them by the log lines, application events and command traces they leave. The fixture
 * owns the thread manager and the queue. A typical test starts a pool, enqueues a fake command,
 * waits until its trace reports deletion, checks the log and stops the pool. Tests about time
 * install a manual clock before the pool starts and move it on themselves. Commands living on a
 * test's stack are dequeued by hand before the test returns.
 */
#include "command/KovCommandQTask.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "QBase/AppGlobalEvent.h"
#include "QBase/Message.h"
#include "QDataType/Clock.h"
#include "QThread/KovBasicThreadPool.h"
#include "QThread/KovThreadMgr.h"
#include "command/FakeCommand.h"
#include "command/ScopedServerDef.h"
#include "frame/KovAppEvents.h"
#include "support/LogCapture.h"

namespace {

using KovTest::CommandTrace;
using KovTest::FakeCommand;
using Queue = KovCommandQTask::CommandQueue;

const std::string kPuTrace = "Processing Unit Trace";

// Collects the application events reported while it lives.
class EventLog {
 public:
  // mToken is declared last, so the mutex and both vectors already exist when Subscribe makes the
  // callback reachable.
  EventLog()
      : mToken(QBase::AppGlobalEventReporter::Subscribe([this](const QBase::AppGlobalEvent& e) {
          // Events are reported from worker threads while the test reads from its own, hence the
          // lock.
          std::lock_guard<std::mutex> g(mMutex);
          mNames.push_back(e.GetName());
          // Only structured exception events carry a code, so mCodes can be shorter than mNames
          // and the two do not pair up by index.
          if (auto* se = dynamic_cast<const KovServerAppEvent::AppServerSEException*>(&e)) mCodes.push_back(se->GetCode());
        })) {}
  // The callback captures this, so it is withdrawn before the members it writes to are destroyed.
  ~EventLog() { QBase::AppGlobalEventReporter::Unsubscribe(mToken); }
  // Hands out a copy made under the lock, so the caller can examine it while further events
  // arrive.
  std::vector<std::u16string> Names() {
    std::lock_guard<std::mutex> g(mMutex);
    return mNames;
  }
  std::vector<uint32_t> Codes() {
    std::lock_guard<std::mutex> g(mMutex);
    return mCodes;
  }

 private:
  std::mutex mMutex;
  std::vector<std::u16string> mNames;
  std::vector<uint32_t> mCodes;
  uint64_t mToken;
};

// The queue and the thread manager are fixture members and so outlive the pools, which are locals
// of the test bodies. Workers hold a plain pointer to mQueue and depend on that order.
class KovCommandQTaskTest : public KovTest::LoggedTest {
 protected:
  // A pool of `workers` command workers on mQueue, started.
  std::unique_ptr<KovBasicThreadPool> StartPool(int workers) {
    auto lpPool = std::make_unique<KovBasicThreadPool>(u"CommandPUQ", mMgr, 1, workers, 0, 0, nullptr, true, false);
    std::vector<KovTask*> lTasks;
    // The tasks go to the pool as raw pointers and no test deletes them afterwards.
    for (int i = 0; i < workers; ++i) lTasks.push_back(new KovCommandQTask(1, &mQueue, lpPool.get()));
    // EXPECT rather than ASSERT, because the fatal form returns without a value and does not
    // compile in a function that returns one.
    EXPECT_TRUE(lpPool->SetTask(lTasks, 0xFFFFFFFFu, true));
    EXPECT_TRUE(lpPool->Start());
    return lpPool;
  }
  // Cancels the workers, wakes them and waits for them to end.
  void StopPool(KovBasicThreadPool& pool) {
    // Cancelling comes before waking: a worker woken first could find itself not yet cancelled and
    // go back to waiting.
    EXPECT_TRUE(pool.ReleaseAll());
    // With a manual clock installed nobody moves time on here, so a worker in its timed wait has
    // to be woken explicitly.
    mQueue.InterruptWaiters();
    EXPECT_TRUE(pool.WaitForReleasedCompletion(10000));
  }
  // Moves the manual clock on in steps until a record satisfies `seen` (a
  // worker may not have begun its timed wait when the clock first moves).
  // Bounded; the predicate must not call back into the sink.
  bool AdvanceUntil(QDataType::ManualClock& clock, int64_t stepMs,
                    const std::function<bool(const QLog::LogRecord&)>& seen) {
    // Each try looks at the log before it moves the clock, so the clock stops once the record is
    // there. 2000 tries of up to 5 ms bound the real time to about ten seconds, while a step of
    // 1000 can move the clock on by 2,000,000 ms.
    for (int i = 0; i < 2000; ++i) {
      if (mLog.Sink().WaitFor(seen, std::chrono::milliseconds(5))) return true;
      clock.Advance(stepMs);
    }
    return false;
  }
  static bool IsTimedOut(const QLog::LogRecord& r) {
    // The text is compared whole and contains the name given to mQueue, so the two must change
    // together.
    return r.text == "KovQTask::GetNextJob: Timed out for next job in basic Q CommandPU.";
  }
  bool WaitForLine(const std::string& level, const std::string& text) {
    return mLog.Sink().WaitFor([&](const QLog::LogRecord& r) { return r.level == level && r.text == text; });
  }
  FakeCommand* NewCommand(int id, int type, std::shared_ptr<CommandTrace>& trace) {
    // The trace is shared with the command, so a test can still read it after the command has been
    // deleted.
    trace = std::make_shared<CommandTrace>();
    return new FakeCommand(id, type, trace);
  }

  KovThreadMgr mMgr;
  Queue mQueue{u"CommandPU", 2147483647, -1};
};

// One way for a command's Execute to end and what the worker must make of it. An empty level means
// that no handler line is checked, and an empty event means that none may be reported.
struct ExecuteCase {
  const char* name;
  std::function<HRESULT()> execute;
  bool userTraceOn;
  std::string resultLine;  // on Processing Unit Trace
  std::string level;       // of the handler's line, empty when none
  std::string handlerLine;
  std::u16string event;  // empty when none
};

// All cases run one after another on the same worker, so the test also shows that a throwing
// command does not end its thread. A returned code appears unchanged in the result line, while an
// exception is first turned into a code: 8004300B for a QBase::Message, 80043097 for the other two
// kinds.
TEST_F(KovCommandQTaskTest, ExecuteResultsAndExceptionsBecomeCodesLinesAndEvents) {
  // The structured exception is imitated by throwing a plain unsigned 0xC0000005, which the
  // handler's line prints in decimal as 3221225477. Switching User Trace off removes the handler's
  // line but leaves the result line as it was.
  const ExecuteCase lCases[] = {
      {"success", [] { return S_OK; }, true,
       "KovCommandQTask::Run: Task execution for command:1 completed, dequeueing from Q:CommandPU.", "", "", u""},
      {"failure", [] { return E_FAIL; }, true,
       "KovCommandQTask::Run: Processing command:1 returned error 80004005 in Q: CommandPU.", "", "", u""},
      {"base exception", []() -> HRESULT { throw QBase::Message(u"disk gone"); }, true,
       "KovCommandQTask::Run: Processing command:1 returned error 8004300B in Q: CommandPU.", "User Trace",
       "KovCommandQTask::Run: QBase::BaseException disk gone in QTask while task execution of command 1 with type 7",
       u""},
      {"base exception, User Trace off", []() -> HRESULT { throw QBase::Message(u"disk gone"); }, false,
       "KovCommandQTask::Run: Processing command:1 returned error 8004300B in Q: CommandPU.", "", "", u""},
      {"structured exception", []() -> HRESULT { throw 0xC0000005u; }, true,
       "KovCommandQTask::Run: Processing command:1 returned error 80043097 in Q: CommandPU.", "Error",
       "KovCommandQTask::Run: Structured exception in QTask while task execution of command 1, with SE code = "
       "3221225477 and with type 7",
       u"KovServerAppEvent::AppServerSEException"},
      {"unknown exception", []() -> HRESULT { throw std::runtime_error("x"); }, true,
       "KovCommandQTask::Run: Processing command:1 returned error 80043097 in Q: CommandPU.", "Error",
       "KovCommandQTask::Run: Unknown exception in QTask while task execution of command 1 with type 7",
       u"KovAppEvent::AppUnknownException"},
  };
  auto lpPool = StartPool(1);
  for (const ExecuteCase& c : lCases) {
    SCOPED_TRACE(c.name);
    mLog.Enable("Kernel", "User Trace", c.userTraceOn);
    // Clearing the sink and creating a new EventLog for each case keep earlier cases out of the
    // exact counts below.
    mLog.Sink().Clear();
    EventLog lEvents;
    std::shared_ptr<CommandTrace> lTrace;
    FakeCommand* lpCommand = NewCommand(1, 7, lTrace);
    lpCommand->SetExecute(c.execute);
    // From here on the worker may run and delete the command at any moment, so it is set up
    // beforehand and lpCommand is not used again.
    ASSERT_EQ(mQueue.Enqueue(lpCommand, -1), KovQ_Success);
    // The checks below count lines and events without waiting, so they rely on the worker having
    // written them before it lets go of the command.
    ASSERT_TRUE(lTrace->WaitDeleted());

    EXPECT_EQ(lTrace->executed.load(), 1);
    EXPECT_EQ(mLog.Count("Kernel", kPuTrace, c.resultLine), 1u);
    if (!c.level.empty()) {
      EXPECT_EQ(mLog.Count("Kernel", c.level, c.handlerLine), 1u);
    }
    // Also demands zero for the cases without a User Trace line, which is what proves that the
    // switched-off case stays silent.
    EXPECT_EQ(mLog.CountContaining("Kernel", "User Trace", "BaseException"), c.level == "User Trace" ? 1u : 0u);
    const auto lNames = lEvents.Names();
    if (c.event.empty()) {
      EXPECT_TRUE(lNames.empty());
    } else {
      // Fatal, because the next line indexes the first element.
      ASSERT_EQ(lNames.size(), 1u);
      EXPECT_EQ(lNames[0], c.event);
    }
    if (c.event == u"KovServerAppEvent::AppServerSEException") {
      // The event carries the code that was thrown, not the 80043097 the worker reports as the
      // result.
      EXPECT_EQ(lEvents.Codes(), std::vector<uint32_t>{0xC0000005u});
    }
    EXPECT_EQ(mQueue.GetSize(), 0);
  }
  StopPool(*lpPool);
}

// A failed identity read may cost only the value being read: the command still executes, is
// deleted and leaves the queue.
TEST_F(KovCommandQTaskTest, ACommandWhoseIdentityThrowsIsStillRunDeletedAndReported) {
  auto lpPool = StartPool(1);
  EventLog lEvents;
  std::shared_ptr<CommandTrace> lBrokenTrace, lNextTrace;
  FakeCommand* lpBroken = NewCommand(1, 7, lBrokenTrace);
  lpBroken->SetIdentityThrows(true);
  ASSERT_EQ(mQueue.Enqueue(lpBroken, -1), KovQ_Success);
  ASSERT_TRUE(lBrokenTrace->WaitDeleted());
  EXPECT_EQ(lBrokenTrace->executed.load(), 1);
  // The worker goes on with the next command.
  ASSERT_EQ(mQueue.Enqueue(NewCommand(2, 7, lNextTrace), -1), KovQ_Success);
  ASSERT_TRUE(lNextTrace->WaitDeleted());
  EXPECT_EQ(lNextTrace->executed.load(), 1);
  EXPECT_EQ(mQueue.GetSize(), 0);
  // Each read that threw is reported: the trace line's id, then id and type.
  EXPECT_EQ(mLog.CountContaining("Kernel", "Fatal", "FATAL ERROR::UNKNOWN EXCEPTION::KovCommandQTask"), 3u);
  // Still three after the second command, so a command with a working identity adds no event.
  EXPECT_EQ(lEvents.Names().size(), 3u);
  // With the id unreadable, -1 takes its place in the result line.
  EXPECT_EQ(mLog.Count("Kernel", kPuTrace,
                       "KovCommandQTask::Run: Task execution for command:-1 completed, dequeueing from Q:CommandPU."),
            1u);
  StopPool(*lpPool);
}

// The apartment and the thread information belong to the worker's thread, so they are sampled
// inside Execute and compared on the test's thread afterwards.
TEST_F(KovCommandQTaskTest, WorkerRunsInTheMultithreadedApartmentWithItsInformationSet) {
  auto lpPool = StartPool(1);
  std::shared_ptr<CommandTrace> lTrace;
  FakeCommand* lpCommand = NewCommand(12, 3, lTrace);
  KovApartment lApartment = KovApartment::None;
  int lSeenId = 0, lSeenType = 0;
  bool lHandleIsTheTasks = false;
  // The lambda writes to the test's locals by reference. They are read only after WaitDeleted,
  // when the command has finished.
  lpCommand->SetExecute([&] {
    lApartment = CoGetCurrentApartment();
    std::vector<KovThreadInfo*> lInfos;
    lpPool->GetThreadInfo(lInfos);
    // One worker means one entry. With another number the locals keep their initial values and the
    // expectations below fail.
    if (lInfos.size() == 1) {
      auto* lpInfo = dynamic_cast<KovCmdPUThreadInfo*>(lInfos[0]);
      lHandleIsTheTasks = lpInfo != nullptr;
      if (lpInfo) {
        lSeenId = lpInfo->GetRequestId();
        lSeenType = lpInfo->GetRequestType();
      }
    }
    return S_OK;
  });
  ASSERT_EQ(mQueue.Enqueue(lpCommand, -1), KovQ_Success);
  ASSERT_TRUE(lTrace->WaitDeleted());
  EXPECT_EQ(lApartment, KovApartment::Multithreaded);
  EXPECT_TRUE(lHandleIsTheTasks);
  EXPECT_EQ(lSeenId, 12);
  EXPECT_EQ(lSeenType, 3);
  EXPECT_EQ(CoGetCurrentApartment(), KovApartment::None);  // this thread is untouched
  StopPool(*lpPool);
}

// Cancels before the thread starts, so Run has to notice it before its first attempt to get a
// command.
TEST_F(KovCommandQTaskTest, TaskCancelledBeforeItsFirstPassEndsWithoutTakingACommand) {
  FakeCommand lCommand(1);
  ASSERT_EQ(mQueue.Enqueue(&lCommand, -1), KovQ_Success);
  KovCommandQTask lTask(1, &mQueue, nullptr);
  lTask.Cancel();
  KovThread* lpThread = mMgr.CheckOut();
  ASSERT_NE(lpThread, nullptr);
  std::promise<HRESULT> lResult;
  // The promise carries Run's result from the completion callback to the test's thread.
  lpThread->SetTask(&lTask, [&](KovThread*, HRESULT hr) { lResult.set_value(hr); });
  ASSERT_TRUE(lpThread->Start());
  EXPECT_EQ(lResult.get_future().get(), S_OK);
  // The result arrives from within the callback, when the thread may still be busy with lTask.
  // Completion is awaited before the thread is checked in and the task goes out of scope.
  ASSERT_TRUE(lpThread->WaitForTaskCompletion(10000));
  mMgr.CheckIn(lpThread);

  EXPECT_EQ(mLog.Count("Kernel", kPuTrace, "KovCommandQTask::Run: Started Qtask."), 1u);
  EXPECT_EQ(mLog.Count("Kernel", kPuTrace, "KovCommandQTask::Run: Finished Qtask in QName CommandPU."), 1u);
  EXPECT_EQ(mLog.CountContaining("Kernel", "Perf Trace", "Waiting for job"), 0u);
  EXPECT_EQ(mQueue.GetWaitingCount(), 1);
  EXPECT_EQ(lCommand.Trace()->executed.load(), 0);
  // The queue outlives this test body, so the command on the stack must leave it first.
  EXPECT_EQ(mQueue.Dequeue(&lCommand, -1), KovQ_Success);
}

// Compares the thread's information handle during Execute with the one after Run has returned.
TEST_F(KovCommandQTaskTest, ThreadInformationIsOnlyReachableWhileRunRuns) {
  KovCommandQTask lTask(1, &mQueue, nullptr);
  KovThread* lpThread = mMgr.CheckOut();
  ASSERT_NE(lpThread, nullptr);
  std::shared_ptr<CommandTrace> lTrace;
  FakeCommand* lpCommand = NewCommand(21, 4, lTrace);
  int lSeenId = 0;
  bool lSeenInfo = false;
  lpCommand->SetExecute([&] {
    auto* lpInfo = dynamic_cast<KovCmdPUThreadInfo*>(lpThread->GetThreadInfoHandle());
    lSeenInfo = lpInfo != nullptr;
    if (lpInfo) lSeenId = lpInfo->GetRequestId();
    // Without this the worker would wait for another command and the future below would never be
    // fulfilled.
    lTask.Cancel();  // the worker ends after this command
    return S_OK;
  });
  ASSERT_EQ(mQueue.Enqueue(lpCommand, -1), KovQ_Success);
  std::promise<HRESULT> lResult;
  lpThread->SetTask(&lTask, [&](KovThread*, HRESULT hr) { lResult.set_value(hr); });
  ASSERT_TRUE(lpThread->Start());
  EXPECT_EQ(lResult.get_future().get(), S_OK);
  ASSERT_TRUE(lpThread->WaitForTaskCompletion(10000));
  EXPECT_TRUE(lSeenInfo);
  EXPECT_EQ(lSeenId, 21);
  EXPECT_EQ(lTrace->deleted.load(), 1);
  // Run has returned: the thread no longer hands out the task's information.
  EXPECT_EQ(lpThread->GetThreadInfoHandle(), nullptr);
  mMgr.CheckIn(lpThread);
}

// Forces the narrow case in which cancellation arrives between taking a command and running it.
// The command must go back unexecuted and keep its place ahead of the later one.
TEST_F(KovCommandQTaskTest, CancelledWorkerPutsItsCommandBackAndAnotherRunsItFirst) {
  std::vector<int> lOrder;
  std::mutex lOrderMutex;
  // The id is captured by value because the outer lambda's parameter is gone by the time the
  // command runs.
  auto lRecord = [&](int id) {
    return [&, id] {
      std::lock_guard<std::mutex> g(lOrderMutex);
      lOrder.push_back(id);
      return S_OK;
    };
  };
  // Built by hand instead of through StartPool, because the hook needs the worker's pointer before
  // the pool starts.
  auto lpPool = std::make_unique<KovBasicThreadPool>(u"CommandPUQ", mMgr, 1, 1, 0, 0, nullptr, true, false);
  auto* lpFirstWorker = new KovCommandQTask(1, &mQueue, lpPool.get());
  std::vector<KovTask*> lTasks{lpFirstWorker};
  ASSERT_TRUE(lpPool->SetTask(lTasks, 0xFFFFFFFFu, true));

  std::shared_ptr<CommandTrace> lTraceX, lTraceY;
  FakeCommand* lpX = NewCommand(10, 0, lTraceX);
  FakeCommand* lpY = NewCommand(11, 0, lTraceY);
  lpX->SetExecute(lRecord(10));
  lpY->SetExecute(lRecord(11));
  // The taker's reference is the second one: cancel the first worker right
  // after it has taken X, before it checks its cancellation.
  lpX->SetOnAddRef([lpFirstWorker](int refs) {
    if (refs == 2) lpFirstWorker->Cancel();
  });
  // Both commands are queued before the pool starts, so the first worker is certain to meet X
  // first.
  ASSERT_EQ(mQueue.Enqueue(lpX, -1), KovQ_Success);
  ASSERT_EQ(mQueue.Enqueue(lpY, -1), KovQ_Success);
  ASSERT_TRUE(lpPool->Start());
  // By the time this line appears the worker has put X back, so the counts below are settled.
  ASSERT_TRUE(WaitForLine(kPuTrace, "KovCommandQTask::Run: Finished Qtask in QName CommandPU."));
  EXPECT_EQ(mLog.Count("Kernel", kPuTrace,
                       "KovQTask::Run: Got command:10, but found that qtask is cancelled, will put back command in "
                       "q:CommandPU."),
            1u);
  EXPECT_EQ(lTraceX->executed.load(), 0);
  EXPECT_EQ(lTraceX->refs.load(), 1);  // the entry's; the worker dropped its own
  EXPECT_EQ(mQueue.GetWaitingCount(), 2);

  // The second worker's reference would bring the count to 2 again and make the hook call Cancel
  // on the first worker, which has already finished.
  lpX->SetOnAddRef({});
  ASSERT_TRUE(lpPool->AddThread(new KovCommandQTask(1, &mQueue, lpPool.get()), true));
  ASSERT_TRUE(lTraceX->WaitDeleted());
  ASSERT_TRUE(lTraceY->WaitDeleted());
  EXPECT_EQ(lTraceX->executed.load(), 1);
  std::lock_guard<std::mutex> g(lOrderMutex);
  // Had X been put back at the end of the queue, the order would be 11, 10.
  EXPECT_EQ(lOrder, (std::vector<int>{10, 11}));
  StopPool(*lpPool);
}

struct IdleCase {
  int level;
  int minutes;
  bool released;
};

// The idle time of 61 seconds is past a limit of one minute (60,000 ms) but short of two (120,000
// ms). Level 199 is the last one that keeps the thread, 200 the first that releases it.
TEST_F(KovCommandQTaskTest, IdleCheckReleasesTheThreadOnlyFromLevel200AfterTheLimit) {
  const IdleCase lCases[] = {{0, 1, false}, {199, 1, false}, {200, 1, true}, {250, 1, true}, {200, 2, false}};
  for (const IdleCase& c : lCases) {
    SCOPED_TRACE(testing::Message() << "level " << c.level << ", minutes " << c.minutes);
    KovTest::ScopedServerDef lDef;
    lDef->SetNumericSetting(23, c.level);
    lDef->SetNumericSetting(24, c.minutes);
    // The definition and the clock are in place before the pool starts and, being declared
    // earlier, are destroyed after it.
    QDataType::ScopedManualClock lClock;
    mLog.Sink().Clear();
    auto lpPool = StartPool(1);
    // Idle for 61 seconds: the worker's wait for a command times out once.
    ASSERT_TRUE(mLog.Sink().WaitFor([](const QLog::LogRecord& r) { return r.text.find("Waiting for job") != std::string::npos; }));
    // The worker has announced its wait by now, so its idle stretch began before this jump. It may
    // not have entered the timed wait yet, which is why smaller steps follow.
    lClock->Advance(61000);
    ASSERT_TRUE(AdvanceUntil(*lClock, 1000, IsTimedOut));
    const std::string lTooLong = "KovCommandQTask::Run: WaitTime too long (more than " + std::to_string(c.minutes) +
                                 " minutes), finishing CommandQtask.";
    if (c.released) {
      ASSERT_TRUE(WaitForLine(kPuTrace, "KovCommandQTask::Run: Finished Qtask in QName CommandPU."));
      EXPECT_EQ(mLog.Count("Kernel", kPuTrace, lTooLong), 1u);
      // Nobody has called ReleaseAll at this point: the worker ended by itself and the pool is
      // left empty.
      EXPECT_TRUE(lpPool->WaitForReleasedCompletion(10000));
      EXPECT_EQ(lpPool->Size(), 0);
    } else {
      // The next pass has done its check once it runs a command.
      std::shared_ptr<CommandTrace> lTrace;
      ASSERT_EQ(mQueue.Enqueue(NewCommand(1, 0, lTrace), -1), KovQ_Success);
      ASSERT_TRUE(lTrace->WaitDeleted());
      // A missing line proves something only once the worker has passed its idle check, which the
      // completed command guarantees.
      EXPECT_EQ(mLog.CountContaining("Kernel", kPuTrace, "WaitTime too long"), 0u);
      EXPECT_EQ(lpPool->Size(), 1);
    }
    StopPool(*lpPool);
  }
}

TEST_F(KovCommandQTaskTest, IdleWorkerAnnouncesItsWaitOncePerIdleStretch) {
  QDataType::ScopedManualClock lClock;
  auto lpPool = StartPool(1);
  auto lIsWaiting = [](const QLog::LogRecord& r) { return r.text.find("Waiting for job.") != std::string::npos; };
  ASSERT_TRUE(AdvanceUntil(*lClock, 1000, IsTimedOut));
  EXPECT_EQ(mLog.CountContaining("Kernel", "Perf Trace", "Waiting for job."), 1u);
  // Without clearing, the first timeout's record would satisfy the next wait at once and the first
  // announcement would be counted again.
  mLog.Sink().Clear();
  ASSERT_TRUE(AdvanceUntil(*lClock, 1000, IsTimedOut));
  EXPECT_EQ(mLog.CountContaining("Kernel", "Perf Trace", "Waiting for job."), 0u);  // same idle stretch

  std::shared_ptr<CommandTrace> lTrace;
  ASSERT_EQ(mQueue.Enqueue(NewCommand(3, 0, lTrace), -1), KovQ_Success);
  ASSERT_TRUE(lTrace->WaitDeleted());
  // The sink was cleared above, so a match can only be a new announcement.
  ASSERT_TRUE(mLog.Sink().WaitFor(lIsWaiting));  // a new idle stretch is announced again
  EXPECT_EQ(mLog.CountContaining("Kernel", "Perf Trace", "KovCommandQTask::Run: Command:3. Queue:"), 1u);
  StopPool(*lpPool);
}

// Measures the waits by the time stamps of the log records, which follow the manual clock.
TEST_F(KovCommandQTaskTest, AnIdleWorkerWaitsTenSecondsOnTheClockForEachCommand) {
  QDataType::ScopedManualClock lClock;
  auto lpPool = StartPool(1);
  ASSERT_TRUE(AdvanceUntil(*lClock, 1000, IsTimedOut));
  auto lWaiting = mLog.Find("Waiting for job.");
  auto lFirst = mLog.Find("Timed out for next job");
  ASSERT_TRUE(lWaiting.has_value());
  ASSERT_TRUE(lFirst.has_value());
  EXPECT_EQ(lFirst->level, "Job Servicing Trace");
  const int64_t lFirstMs = lFirst->timeMs;
  // The first timeout is still in the log, so only a record with a later time counts as the
  // second.
  ASSERT_TRUE(AdvanceUntil(*lClock, 1000, [lFirstMs](const QLog::LogRecord& r) {
    return IsTimedOut(r) && r.timeMs > lFirstMs;
  }));
  auto lRecords = mLog.Sink().Records();
  std::vector<int64_t> lTimedOut;
  for (const auto& r : lRecords) {
    if (IsTimedOut(r)) lTimedOut.push_back(r.timeMs);
  }
  ASSERT_GE(lTimedOut.size(), 2u);
  // Each wait lasts its full ten seconds of the clock; none ends early.
  EXPECT_GE(lTimedOut[0] - lWaiting->timeMs, 10000);
  EXPECT_GE(lTimedOut[1] - lTimedOut[0], 10000);
  StopPool(*lpPool);
}

// Covers two ways for Run to fail before its loop. In both the waiting command must stay in the
// queue, untouched.
TEST_F(KovCommandQTaskTest, StartFailuresEndRunAtOnceWithoutTakingACommand) {
  FakeCommand lCommand(1);
  ASSERT_EQ(mQueue.Enqueue(&lCommand, -1), KovQ_Success);
  struct Outcome {
    HRESULT result = S_OK;
    KovApartment after = KovApartment::None;
  };
  // A thread already in the single-threaded apartment: COM refuses the
  // worker, which returns that answer and leaves the thread's COM alone.
  Outcome lSta;
  // COM apartments belong to a thread, so each case gets its own and the test's thread stays out
  // of it. The join makes the outcome ready to read.
  std::thread([&] {
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    KovCommandQTask lTask(1, &mQueue, nullptr);
    lSta.result = lTask.Run();
    lSta.after = CoGetCurrentApartment();
    // Balances this thread's own CoInitializeEx. The refused call inside Run must not be balanced,
    // or the apartment would already be gone when it is sampled.
    CoUninitialize();
  }).join();
  EXPECT_EQ(lSta.result, RPC_E_CHANGED_MODE);
  EXPECT_EQ(lSta.after, KovApartment::SingleThreaded);
  EXPECT_EQ(mLog.Count("Kernel", kPuTrace,
                       "KovCommandQTask::Run: Failed to CoInitializeEx(0,COINIT_MULTITHREADED), HR=80010106."),
            1u);
  // A task run outside a thread of the thread library has no thread: it
  // returns that failure and leaves the apartment it entered.
  Outcome lNoThread;
  // This thread starts without an apartment, so None afterwards shows that Run undid its own
  // initialization on the failure path.
  std::thread([&] {
    KovCommandQTask lTask(1, &mQueue, nullptr);
    lNoThread.result = lTask.Run();
    lNoThread.after = CoGetCurrentApartment();
  }).join();
  EXPECT_TRUE(FAILED(lNoThread.result));
  EXPECT_EQ(lNoThread.after, KovApartment::None);
  EXPECT_EQ(mLog.CountContaining("Kernel", "Perf Trace", "Waiting for job"), 0u);
  EXPECT_EQ(mQueue.GetWaitingCount(), 1);
  EXPECT_EQ(lCommand.Trace()->executed.load(), 0);
  EXPECT_EQ(mQueue.Dequeue(&lCommand, -1), KovQ_Success);
}

// Calls the task's methods directly on the test's thread, without ever running it.
TEST_F(KovCommandQTaskTest, SmallOperationsCheckTheirArguments) {
  KovCommandQTask lTask(1, &mQueue, nullptr);
  KovQReturnStatus lStatus = KovQ_Success;
  IKovZunCommand* lpCommand = nullptr;
  EXPECT_EQ(lTask.GetNextCommand(&lpCommand, nullptr), E_POINTER);
  EXPECT_EQ(lTask.Clone(nullptr), E_POINTER);
  KovTask* lpClone = nullptr;
  ASSERT_EQ(lTask.Clone(&lpClone), S_OK);
  // The caller owns the clone, so it is deleted here.
  std::unique_ptr<KovTask> lOwned(lpClone);
  EXPECT_NE(dynamic_cast<KovCommandQTask*>(lpClone), nullptr);

  bool lStarted = false;
  EXPECT_EQ(lTask.IsStarted(nullptr), E_POINTER);
  EXPECT_EQ(lTask.IsStarted(&lStarted), S_OK);
  EXPECT_TRUE(lStarted);  // no gate: always started
  auto lGate = std::shared_ptr<QSynch::Event>(QSynch::CreateEvent(0));
  lTask.SetStartGate(lGate);
  // Copied after the gate was set, so both tasks refer to the same event and starting one starts
  // the other.
  KovCommandQTask lCopy(lTask);
  EXPECT_EQ(lCopy.IsStarted(&lStarted), S_OK);
  EXPECT_FALSE(lStarted);
  EXPECT_EQ(lTask.Start(), S_OK);
  EXPECT_EQ(lCopy.IsStarted(&lStarted), S_OK);
  EXPECT_TRUE(lStarted);  // the copy shares the gate

  // A command waiting is handed out at once.
  FakeCommand lCmd(4);
  ASSERT_EQ(mQueue.Enqueue(&lCmd, -1), KovQ_Success);
  EXPECT_EQ(lTask.GetNextCommand(&lpCommand, &lStatus), S_OK);
  EXPECT_EQ(lStatus, KovQ_Success);
  EXPECT_EQ(lpCommand, &lCmd);
  EXPECT_EQ(mLog.Count("Kernel", "Job Servicing Trace", "KovQTask::GetNextJob: Got next job 4 in basic Q CommandPU."), 1u);
  // Getting a command does not take its entry out of the queue, so it is removed here before lCmd
  // goes out of scope.
  EXPECT_EQ(mQueue.Dequeue(&lCmd, -1), KovQ_Success);
}

}  // namespace
