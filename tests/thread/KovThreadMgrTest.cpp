/*
 * Checks the manager that lends threads up to a maximum, the threads themselves, and the record a
 * task can attach to its thread. A thread is checked out, given a task with an optional completion
 * call-back, started, waited for and checked in, and it can go through the middle steps many
 * times. Tasks are not owned by the thread, so each test keeps its task alive until the wait or
 * the call-back says it has ended. Several tests are about that moment, when a cancel, a check-in
 * or the manager's destruction meets a task that is ending.
 */
#include "QThread/KovThreadMgr.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <sstream>

#include "ThreadTestTasks.h"

namespace {

using KovThreadTest::Deletions;
using KovThreadTest::Eventually;
using KovThreadTest::FuncTask;

TEST(KovThreadMgrTest, MaximumRefusesCheckOutUntilAThreadComesBack) {
  KovThreadMgr mgr(2);
  KovThread* a = mgr.CheckOut();
  KovThread* b = mgr.CheckOut();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(mgr.CheckOut(), nullptr);
  EXPECT_EQ(mgr.GetThreadsOut(), 2u);

  mgr.CheckIn(a);
  EXPECT_EQ(mgr.GetThreadsOut(), 1u);
  KovThread* again = mgr.CheckOut();
  EXPECT_EQ(again, a);  // an idle thread is lent again, not a new one made
  EXPECT_EQ(mgr.GetThreadsMade(), 2u);
  mgr.CheckIn(again);
  mgr.CheckIn(b);
  EXPECT_EQ(mgr.GetThreadsOut(), 0u);
}

TEST(KovThreadMgrTest, CheckInOfAThreadNotLentIsIgnored) {
  KovThreadMgr mgr(4);
  KovThread* a = mgr.CheckOut();
  mgr.CheckIn(a);
  mgr.CheckIn(a);  // twice
  mgr.CheckIn(nullptr);
  KovThreadMgr other(4);
  KovThread* foreign = other.CheckOut();
  // Ignored, and the thread stays on loan from its own manager, which still counts 1.
  mgr.CheckIn(foreign);
  EXPECT_EQ(mgr.GetThreadsOut(), 0u);
  EXPECT_EQ(other.GetThreadsOut(), 1u);
  // The double check-in did not make the thread idle twice.
  KovThread* x = mgr.CheckOut();
  KovThread* y = mgr.CheckOut();
  // Had the second check-in put the thread on the idle list again, both calls would have returned
  // the same one.
  EXPECT_NE(x, y);
  other.CheckIn(foreign);
}

TEST(KovThreadMgrTest, SettingsAndTheirResults) {
  KovThreadMgr mgr(8);
  EXPECT_EQ(mgr.SetThreadBalanceMode(true), S_OK);
  EXPECT_TRUE(mgr.GetThreadBalanceMode());
  // Zero is refused and the old maximum of 8 stays.
  EXPECT_EQ(mgr.SetMaxThreads(0), E_INVALIDARG);
  EXPECT_EQ(mgr.GetMaxThreads(), 8u);

  KovThread* a = mgr.CheckOut();
  KovThread* b = mgr.CheckOut();
  // Accepted with 2 out. Lending starts again only when the number out is below 1, which takes
  // both check-ins.
  EXPECT_EQ(mgr.SetMaxThreads(1), S_OK);  // below the number lent out
  EXPECT_EQ(mgr.CheckOut(), nullptr);
  mgr.CheckIn(a);
  EXPECT_EQ(mgr.CheckOut(), nullptr);  // still one out, which is the maximum
  mgr.CheckIn(b);
  KovThread* c = mgr.CheckOut();
  EXPECT_NE(c, nullptr);
  mgr.CheckIn(c);
}

TEST(KovThreadMgrTest, ThreadRunsItsTaskAndReportsTheEnd) {
  KovThreadMgr mgr;
  KovThread* thread = mgr.CheckOut();
  QSynch::Event started(false);
  std::thread::id ranOn;
  KovThread* seen = nullptr;
  FuncTask task([&](FuncTask& self) {
    ranOn = std::this_thread::get_id();
    (void)self.GetThread(&seen);
    // Set after ranOn and seen are written, so the test may read both once its wait is over.
    started.Set();
    while (!self.IsCanceled()) self.Sleep(0xFFFFFFFFu);
    // A value no error path would give, to show that the result reaches the call-back unchanged.
    return static_cast<HRESULT>(42);
  });
  std::promise<HRESULT> result;
  ASSERT_TRUE(thread->SetTask(&task, [&](KovThread* t, HRESULT hr) {
    EXPECT_EQ(t, thread);
    result.set_value(hr);
  }));
  EXPECT_FALSE(thread->IsBusy());
  ASSERT_TRUE(thread->Start());
  EXPECT_TRUE(thread->IsBusy());
  EXPECT_FALSE(thread->Start());  // one task at a time
  started.Wait();
  EXPECT_EQ(ranOn, thread->GetSystemId());
  EXPECT_EQ(seen, thread);
  EXPECT_FALSE(thread->SetTask(nullptr));  // no replacing a running task

  thread->CancelTask();
  // The cancel also called the task's CancelLog, exactly once.
  EXPECT_EQ(task.CancelLogs(), 1);
  EXPECT_TRUE(thread->WaitForTaskCompletion(0xFFFFFFFFu));
  EXPECT_FALSE(thread->IsBusy());
  EXPECT_EQ(result.get_future().get(), 42);
  // The end of the task undoes the link on both sides: the thread has no task and the task no
  // thread.
  EXPECT_EQ(thread->GetTask(), nullptr);
  KovThread* after = nullptr;
  EXPECT_EQ(task.GetThread(&after), E_FAIL);
  mgr.CheckIn(thread);
}

TEST(KovThreadMgrTest, WaitForTaskCompletionTimesOutOnTheProcessClock) {
  KovThreadMgr mgr;
  KovThread* thread = mgr.CheckOut();
  QSynch::Event started(false), gate(false);
  std::unique_ptr<FuncTask> task(KovThreadTest::UntilGate(&started, &gate));
  ASSERT_TRUE(thread->SetTask(task.get()));
  ASSERT_TRUE(thread->Start());
  started.Wait();
  {
    // Installed after the start, and gone before the unlimited wait below. The task waits for the
    // gate, so the limit of 1000 must run out on the moved clock.
    QDataType::ScopedManualClock clock;
    EXPECT_FALSE(KovThreadTest::AdvanceUntilDone(*clock, [&] { return thread->WaitForTaskCompletion(1000); }));
  }
  gate.Set();
  EXPECT_TRUE(thread->WaitForTaskCompletion(0xFFFFFFFFu));
  EXPECT_TRUE(thread->WaitForTaskCompletion(0));  // idle: true at once
  mgr.CheckIn(thread);
}

TEST(KovThreadMgrTest, ThreadInfoHandleCarriesTheThreadNumberForTheTaskOnly) {
  KovThreadMgr mgr;
  KovThread* thread = mgr.CheckOut();
  KovThreadInfo info;
  QSynch::Event started(false);
  FuncTask task([&](FuncTask& self) {
    KovThread* me = nullptr;
    (void)self.GetThread(&me);
    // Registered by the task on its own thread; this is also what writes the thread's number into
    // the record.
    me->SetThreadInfoHandle(&info);
    started.Set();
    while (!self.IsCanceled()) self.Sleep(0xFFFFFFFFu);
    return S_OK;
  });
  ASSERT_TRUE(thread->SetTask(&task));
  ASSERT_TRUE(thread->Start());
  started.Wait();
  EXPECT_EQ(thread->GetThreadInfoHandle(), &info);
  EXPECT_EQ(info.GetThreadNumber(), static_cast<uint32_t>(thread->GetId()));
  thread->CancelTask();
  ASSERT_TRUE(thread->WaitForTaskCompletion(0xFFFFFFFFu));
  EXPECT_EQ(thread->GetThreadInfoHandle(), nullptr);  // the record ended with the task
  mgr.CheckIn(thread);
}

TEST(KovThreadMgrTest, ThreadIsNamedAfterItsIdAndThenAfterTheGivenName) {
  KovThreadMgr mgr;
  KovThread* thread = mgr.CheckOut();
  std::string names[2];
  // Needs no lock: each run is waited for before the next one starts.
  int run = 0;
  FuncTask task([&](FuncTask&) {
    char buffer[32] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    names[run++] = buffer;
    return S_OK;
  });
  // The empty name selects the default made from the id. Linux keeps 15 characters of a thread
  // name, so with the 11 of the prefix an id of up to four digits fits.
  for (const char* name : {"", "worker-x"}) {
    thread->SetName(name);
    ASSERT_TRUE(thread->SetTask(&task));
    ASSERT_TRUE(thread->Start());
    ASSERT_TRUE(thread->WaitForTaskCompletion(0xFFFFFFFFu));
  }
  EXPECT_EQ(names[0], "kov-thread-" + std::to_string(thread->GetId()));
  EXPECT_EQ(names[1], "worker-x");
  mgr.CheckIn(thread);
}

TEST(KovThreadMgrTest, ExceptionFromRunEndsTheTaskNotTheThread) {
  KovThreadMgr mgr;
  KovThread* thread = mgr.CheckOut();
  // Throws an int, so the thread has to catch more than the standard exception types. The
  // call-back then gets E_FAIL as the result.
  FuncTask thrower([](FuncTask&) -> HRESULT { throw 7; });
  std::promise<HRESULT> result;
  ASSERT_TRUE(thread->SetTask(&thrower, [&](KovThread*, HRESULT hr) { result.set_value(hr); }));
  ASSERT_TRUE(thread->Start());
  EXPECT_EQ(result.get_future().get(), E_FAIL);
  ASSERT_TRUE(thread->WaitForTaskCompletion(0xFFFFFFFFu));

  QSynch::Event ran(false);
  FuncTask next([&](FuncTask&) {
    ran.Set();
    return S_OK;
  });
  // The same thread takes another task, which shows that the exception did not end it.
  ASSERT_TRUE(thread->SetTask(&next));
  ASSERT_TRUE(thread->Start());
  EXPECT_EQ(ran.Wait(0xFFFFFFFFu), 1);
  ASSERT_TRUE(thread->WaitForTaskCompletion(0xFFFFFFFFu));
  mgr.CheckIn(thread);
}

TEST(KovThreadMgrTest, CheckInOfABusyThreadCancelsItsTaskAndTakesItBackWhenItEnds) {
  // With a maximum of 1, the later CheckOut can succeed only if the thread really came back.
  KovThreadMgr mgr(1);
  KovThread* thread = mgr.CheckOut();
  QSynch::Event started(false);
  std::unique_ptr<FuncTask> task(KovThreadTest::UntilCancelled(&started));
  ASSERT_TRUE(thread->SetTask(task.get()));
  ASSERT_TRUE(thread->Start());
  started.Wait();
  mgr.CheckIn(thread);
  EXPECT_TRUE(task->IsCanceled());
  ASSERT_TRUE(thread->WaitForTaskCompletion(0xFFFFFFFFu));
  // The thread counts as out until its cancelled task has ended, and the manager may learn of that
  // slightly after the wait above returns.
  EXPECT_TRUE(Eventually([&] { return mgr.GetThreadsOut() == 0; }));
  EXPECT_EQ(mgr.CheckOut(), thread);
  mgr.CheckIn(thread);
}

TEST(KovThreadMgrTest, DestructorCancelsRunningTasksAndJoinsEveryThread) {
  Deletions deletions;
  // The event, the task and the flag are declared outside the block because the thread uses them
  // until the manager's destructor has joined it.
  QSynch::Event started(false);
  std::unique_ptr<FuncTask> task(KovThreadTest::UntilCancelled(&started, &deletions));
  std::atomic<bool> finished{false};
  {
    KovThreadMgr mgr;
    KovThread* thread = mgr.CheckOut();
    (void)mgr.CheckOut();  // an idle one as well
    ASSERT_TRUE(thread->SetTask(task.get(), [&](KovThread*, HRESULT) { finished = true; }));
    ASSERT_TRUE(thread->Start());
    started.Wait();
  }
  EXPECT_TRUE(task->IsCanceled());
  EXPECT_TRUE(finished.load());  // joined: the call-back had run before
}

// A cancel racing with the task's own end: the owner deletes the task in the
// completion call-back, which must wait until the cancel is done with it.
TEST(KovThreadMgrTest, CancelRacingTheTasksEndNeverTouchesADeletedTask) {
  KovThreadMgr mgr;
  KovThread* thread = mgr.CheckOut();
  Deletions deletions;
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    auto* task = new FuncTask([](FuncTask&) { return S_OK; }, &deletions);
    std::promise<void> ended;
    ASSERT_TRUE(thread->SetTask(task, [task, &ended](KovThread*, HRESULT) {
      delete task;
      ended.set_value();
    }));
    ASSERT_TRUE(thread->Start());
    // The task returns at once, so over the 200 rounds this cancel may fall before, during or
    // after its end.
    std::thread canceller([thread] { thread->CancelTask(); });
    ended.get_future().wait();
    // Both the end and the canceller are awaited before the next round, so that a late cancel
    // cannot hit the next task on this thread.
    canceller.join();
    ASSERT_TRUE(thread->WaitForTaskCompletion(0xFFFFFFFFu));
  }
  EXPECT_EQ(deletions.count.load(), kRounds);
  mgr.CheckIn(thread);
}

// A task whose CancelLog stays inside the call until its Run has returned
// and then watches, for a bounded time, whether the task gets deleted
// meanwhile (what it sees is written outside the task).
class LingeringCancelTask : public KovTask {
 public:
  LingeringCancelTask(Deletions* deletions, std::atomic<bool>* deletedDuringCancel)
      : mpDeletions(deletions), mpDeletedDuringCancel(deletedDuringCancel) {}
  ~LingeringCancelTask() override { mpDeletions->count.fetch_add(1); }
  HRESULT Run() override {
    // Holds Run back until CancelLog has been entered, which forces the overlap instead of leaving
    // it to chance.
    mInCancelLog.Wait();
    mRunReturning.Set();
    return S_OK;
  }
  HRESULT Clone(KovTask**) override { return E_NOTIMPL; }
  void CancelLog() override {
    // Copied to locals before the wait: if the task were deleted meanwhile, its members could no
    // longer be read.
    Deletions* deletions = mpDeletions;
    std::atomic<bool>* seen = mpDeletedDuringCancel;
    mInCancelLog.Set();
    mRunReturning.Wait();
    // When the thread keeps the task alive, the deletion never shows during this loop, so it needs
    // a time limit.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    while (std::chrono::steady_clock::now() < end && deletions->count.load() == 0) std::this_thread::yield();
    seen->store(deletions->count.load() != 0);
  }

 private:
  Deletions* mpDeletions;
  std::atomic<bool>* mpDeletedDuringCancel;
  QSynch::Event mInCancelLog{false}, mRunReturning{false};
};

TEST(KovThreadMgrTest, TaskIsNotLetGoWhileCancelTaskIsCallingIntoIt) {
  KovThreadMgr mgr;
  KovThread* thread = mgr.CheckOut();
  Deletions deletions;
  std::atomic<bool> deletedDuringCancel{false};
  auto* task = new LingeringCancelTask(&deletions, &deletedDuringCancel);
  ASSERT_TRUE(thread->SetTask(task, [task](KovThread*, HRESULT) { delete task; }));
  ASSERT_TRUE(thread->Start());
  thread->CancelTask();  // returns only after CancelLog
  EXPECT_FALSE(deletedDuringCancel.load());
  ASSERT_TRUE(thread->WaitForTaskCompletion(0xFFFFFFFFu));
  // The deletion happens in the call-back on the other thread and may come a little after the wait
  // has returned.
  EXPECT_TRUE(Eventually([&] { return deletions.count.load() == 1; }));
  mgr.CheckIn(thread);
}

TEST(KovThreadInfoTest, BaseOperations) {
  KovThreadInfo info, other;
  other.SetThreadNumber(9);
  EXPECT_EQ(info.CopyThreadInfo(nullptr), E_POINTER);
  // Takes over the number 9, unlike the copy constructor checked two lines down, which starts at
  // 0.
  EXPECT_EQ(info.CopyThreadInfo(&other), S_OK);
  EXPECT_EQ(info.GetThreadNumber(), 9u);
  EXPECT_EQ(KovThreadInfo(other).GetThreadNumber(), 0u);  // a copy belongs to no thread

  KovThreadInfo* next = &info;
  EXPECT_EQ(info.NextThreadInfo(nullptr, 0), E_POINTER);
  // A single record has no successor: S_FALSE marks the end, and the pointer is cleared.
  EXPECT_EQ(info.NextThreadInfo(&next, 0), S_FALSE);
  EXPECT_EQ(next, nullptr);

  std::wostringstream out;
  EXPECT_EQ(info.Print(out), S_OK);
  EXPECT_EQ(out.str(), L"KovThreadInfo");
  EXPECT_EQ(info.RestartTiming(), S_OK);
}

}  // namespace
