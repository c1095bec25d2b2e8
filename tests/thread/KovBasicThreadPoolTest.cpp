/*
 * Drives a basic thread pool against a real thread manager and checks three views of the same
 * state: the pool's own size, the number of threads the manager has lent out, and the number of
 * tasks deleted. A pool takes its threads at construction, gets tasks through SetTask or
 * AddThread, and gives threads up by release, by a task's own end or by destruction. A released
 * thread leaves the size at once but goes back to the manager only when its task has ended, so the
 * tests wait for the released ones before they read the other two counts.
 */
#include "QThread/KovBasicThreadPool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <mutex>
#include <set>

#include "ThreadTestTasks.h"

namespace {

using KovThreadTest::Deletions;
using KovThreadTest::Eventually;
using KovThreadTest::FuncTask;
using KovThreadTest::UntilCancelled;
using KovThreadTest::UntilGate;

// Serves as the unlimited timeout of waits and sleeps, and also as the count given to SetTask,
// where it places as many tasks as the vector holds.
constexpr uint32_t kForever = 0xFFFFFFFFu;

// A pool built as the command PU builds its own: threads taken at
// construction, tasks set afterwards, not started.
struct PoolFixture : ::testing::Test {
  // Both members outlive the pools, which are locals of the test bodies: a pool being destroyed
  // still hands threads to mgr and still adds to deletions.
  KovThreadMgr mgr{64};
  Deletions deletions;

  // With the default bounds a pool can shrink to nothing and grow freely: a maximum of 0 means no
  // limit, as the tests that add threads to such a pool show.
  std::unique_ptr<KovBasicThreadPool> MakePool(int threads, int minThreads = 0, int maxThreads = 0) {
    return std::make_unique<KovBasicThreadPool>(u"TestPool", mgr, 7, threads, minThreads, maxThreads, nullptr, true,
                                                false);
  }
  // Gives every thread of `pool` a task that runs until cancelled.
  void SetCancellableTasks(KovBasicThreadPool& pool, QSynch::Event* started = nullptr) {
    // All the tasks share one event, so a wait on it proves only that at least one of them has
    // begun. A failed assertion leaves just this helper; the calling test goes on.
    std::vector<KovTask*> tasks;
    for (int i = 0; i < pool.Size(); ++i) tasks.push_back(UntilCancelled(started, &deletions));
    ASSERT_TRUE(pool.SetTask(tasks, kForever, true));
  }
};

TEST_F(PoolFixture, StartRunsOneTaskPerThreadAndReleaseAllEndsThem) {
  auto pool = MakePool(3);
  EXPECT_EQ(pool->Size(), 3);
  // The threads are on loan from construction on, before any task exists.
  EXPECT_EQ(mgr.GetThreadsOut(), 3u);

  // Guards both sets, which three pool threads fill at the same time.
  std::mutex m;
  std::set<std::thread::id> threadsSeen;
  std::set<std::string> names;
  std::atomic<int> started{0};
  std::vector<KovTask*> tasks;
  for (int i = 0; i < 3; ++i) {
    tasks.push_back(new FuncTask(
        [&](FuncTask& self) {
          char name[32] = {};
          pthread_getname_np(pthread_self(), name, sizeof name);
          {
            std::lock_guard<std::mutex> g(m);
            threadsSeen.insert(std::this_thread::get_id());
            names.insert(name);
          }
          // Counted only after the sets are filled, so that a count of 3 means all three
          // insertions are done.
          started.fetch_add(1);
          while (!self.IsCanceled()) self.Sleep(kForever);
          return S_OK;
        },
        &deletions));
  }
  ASSERT_TRUE(pool->SetTask(tasks, kForever, true));
  ASSERT_TRUE(pool->Start());
  ASSERT_TRUE(Eventually([&] { return started.load() == 3; }));
  {
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(threadsSeen.size(), 3u);
    // One entry for three threads: each carries the pool's name, a dash and the pool's id.
    EXPECT_EQ(names, std::set<std::string>{"TestPool-7"});
  }
  // A timeout of 0 turns the wait into a question; the answer is no while the three tasks sleep.
  EXPECT_FALSE(pool->WaitForThreadsCompletion(0));

  // Moves the threads from the pool's own to its released ones. The two waits below look at one
  // group each, so the own group is done at once while the released one may still be ending.
  ASSERT_TRUE(pool->ReleaseAll());
  EXPECT_EQ(pool->Size(), 0);
  EXPECT_TRUE(pool->WaitForThreadsCompletion(0));  // none of its own left
  // Has to come before the last three checks: the cancelled tasks end on their own threads, some
  // time after ReleaseAll has returned.
  EXPECT_TRUE(pool->WaitForReleasedCompletion(kForever));
  EXPECT_EQ(pool->GetReleasedCount(), 0);
  EXPECT_EQ(mgr.GetThreadsOut(), 0u);
  EXPECT_EQ(deletions.count.load(), 3);
}

TEST_F(PoolFixture, ManagerMaximumLimitsThePoolAndSetTaskReportsTheTaskItCouldNotPlace) {
  // Set before the pool is built, because the pool takes its threads in the constructor: it asks
  // for 5, gets 2 and is still usable.
  ASSERT_EQ(mgr.SetMaxThreads(2), S_OK);
  auto pool = MakePool(5);
  EXPECT_EQ(pool->Size(), 2);
  std::vector<KovTask*> tasks;
  for (int i = 0; i < 3; ++i) tasks.push_back(UntilCancelled(nullptr, &deletions));
  EXPECT_FALSE(pool->SetTask(tasks, kForever, true));
  EXPECT_EQ(deletions.count.load(), 1);  // the third, owned and refused
  EXPECT_EQ(pool->Size(), 2);
}

TEST_F(PoolFixture, SetTaskReturnsThreadsLeftWithoutATask) {
  auto pool = MakePool(4);
  std::vector<KovTask*> tasks{UntilCancelled(nullptr, &deletions), UntilCancelled(nullptr, &deletions),
                              UntilCancelled(nullptr, &deletions)};
  // Four threads, three tasks and a count of 2: two tasks are placed, and the two threads without
  // one go back to the manager, which leaves 2 lent out.
  ASSERT_TRUE(pool->SetTask(tasks, 2, true));  // only the first two
  EXPECT_EQ(pool->Size(), 2);
  EXPECT_EQ(mgr.GetThreadsOut(), 2u);
  delete tasks[2];  // not handed over
  EXPECT_EQ(deletions.count.load(), 1);
}

TEST_F(PoolFixture, AddThreadAndReleaseThreadChangeSizeWhileRunning) {
  auto pool = MakePool(1);
  QSynch::Event firstStarted(false);
  SetCancellableTasks(*pool, &firstStarted);
  ASSERT_TRUE(pool->Start());
  firstStarted.Wait();

  QSynch::Event addedStarted(false);
  FuncTask* added = UntilCancelled(&addedStarted, &deletions);
  ASSERT_TRUE(pool->AddThread(added, true));
  EXPECT_EQ(pool->Size(), 2);
  addedStarted.Wait();

  ASSERT_TRUE(pool->ReleaseThread());  // the most recently added goes
  EXPECT_EQ(pool->Size(), 1);
  EXPECT_TRUE(pool->WaitForReleasedCompletion(kForever));
  EXPECT_EQ(deletions.count.load(), 1);
  EXPECT_EQ(mgr.GetThreadsOut(), 1u);

  // The default minimum of 0 lets the last thread go as well.
  ASSERT_TRUE(pool->ReleaseThread());
  EXPECT_EQ(pool->Size(), 0);
  EXPECT_FALSE(pool->ReleaseThread());  // none left
  EXPECT_TRUE(pool->WaitForReleasedCompletion(kForever));
  EXPECT_EQ(mgr.GetThreadsOut(), 0u);
}

TEST_F(PoolFixture, BoundsOfAddThreadAndReleaseThread) {
  auto pool = MakePool(2, /*min*/ 2, /*max*/ 3);
  SetCancellableTasks(*pool);
  ASSERT_TRUE(pool->Start());
  EXPECT_EQ(pool->GetMinThreads(), 2);
  EXPECT_EQ(pool->GetMaxThreads(), 3);

  EXPECT_FALSE(pool->ReleaseThread());  // at the minimum
  // Size goes from 2 to 3, which is the maximum, so the next call has to be refused.
  ASSERT_TRUE(pool->AddThread(UntilCancelled(nullptr, &deletions), true));
  EXPECT_FALSE(pool->AddThread(UntilCancelled(nullptr, &deletions), true));  // at the maximum
  EXPECT_EQ(deletions.count.load(), 1);  // the refused task was deleted
  EXPECT_FALSE(pool->AddThread(nullptr, true));
  EXPECT_EQ(pool->Size(), 3);
  ASSERT_TRUE(pool->ReleaseThread());
  // The release before this one took the size from 3 to 2, the minimum again.
  EXPECT_FALSE(pool->ReleaseThread());

  // The bound can be changed while the pool runs; the same call that was just refused now takes
  // the size from 2 to 1.
  pool->SetMinThreads(0);
  EXPECT_TRUE(pool->ReleaseThread());
  EXPECT_EQ(pool->Size(), 1);
}

TEST_F(PoolFixture, AddThreadFailsWhenTheManagerHasNoThread) {
  ASSERT_EQ(mgr.SetMaxThreads(1), S_OK);
  auto pool = MakePool(1);
  SetCancellableTasks(*pool);
  // The pool itself has no maximum here. The refusal comes from the manager, whose single thread
  // the pool already holds, and the refused task is deleted all the same.
  EXPECT_FALSE(pool->AddThread(UntilCancelled(nullptr, &deletions), true));
  EXPECT_EQ(deletions.count.load(), 1);
  EXPECT_EQ(pool->Size(), 1);
}

TEST_F(PoolFixture, TaskReleasingItsOwnThreadEndsAndTheThreadGoesBack) {
  auto pool = MakePool(0);
  std::atomic<int> answer{-1};
  KovBasicThreadPool* raw = pool.get();
  // The last argument starts the added thread by itself; Start is never called on this pool.
  ASSERT_TRUE(pool->AddThread(new FuncTask(
                                  [&answer, raw](FuncTask& self) {
                                    KovThread* me = nullptr;
                                    if (FAILED(self.GetThread(&me))) return E_FAIL;
                                    // Called on the very thread being released, so it must return
                                    // without waiting for the task to end: the task gets to its
                                    // cancel check only after this call.
                                    answer = raw->ReleaseThread(me) ? 1 : 0;
                                    while (!self.IsCanceled()) self.Sleep(kForever);
                                    return S_OK;
                                  },
                                  &deletions),
                              true));
  EXPECT_TRUE(Eventually([&] { return pool->Size() == 0; }));
  EXPECT_TRUE(pool->WaitForReleasedCompletion(kForever));
  // Read after the released wait, not after the size check: the size may already be 0 before the
  // task has stored the answer.
  EXPECT_EQ(answer.load(), 1);
  EXPECT_EQ(deletions.count.load(), 1);
  EXPECT_EQ(mgr.GetThreadsOut(), 0u);
}

TEST_F(PoolFixture, ReleaseOfAThreadThePoolDoesNotHoldIsRefused) {
  auto pool = MakePool(1);
  SetCancellableTasks(*pool);
  // Lent by the same manager but straight to the test, so the pool has no record of it and must
  // leave it alone.
  KovThread* stranger = mgr.CheckOut();
  EXPECT_FALSE(pool->ReleaseThread(stranger));
  EXPECT_FALSE(pool->ReleaseThread(static_cast<KovThread*>(nullptr)));
  EXPECT_EQ(pool->Size(), 1);
  mgr.CheckIn(stranger);
}

TEST_F(PoolFixture, TaskThatReturnsLeavesThePoolAndItsThreadGoesBack) {
  auto pool = MakePool(2);
  std::vector<KovTask*> tasks{new FuncTask([](FuncTask&) { return S_OK; }, &deletions),
                              UntilCancelled(nullptr, &deletions)};
  ASSERT_TRUE(pool->SetTask(tasks, kForever, true));
  ASSERT_TRUE(pool->Start());
  // Nothing is released here: the first task's own return takes the size from 2 to 1. The checks
  // below do not wait, so they rely on the task being deleted and its thread returned by the time
  // the smaller size shows.
  EXPECT_TRUE(Eventually([&] { return pool->Size() == 1; }));
  EXPECT_EQ(deletions.count.load(), 1);
  EXPECT_EQ(mgr.GetThreadsOut(), 1u);
  EXPECT_FALSE(pool->WaitForThreadsCompletion(0));  // the other still runs
}

TEST_F(PoolFixture, WaitsThatTimeOutReturnFalseOnTheManualClock) {
  auto pool = MakePool(1);
  QSynch::Event started(false), gate(false);
  std::vector<KovTask*> tasks{UntilGate(&started, &gate, &deletions)};  // deaf to cancels
  ASSERT_TRUE(pool->SetTask(tasks, kForever, true));
  ASSERT_TRUE(pool->Start());
  started.Wait();
  {
    // Installed once the task runs. The limits of 2000 are then used up by moving the clock rather
    // than by real time.
    QDataType::ScopedManualClock clock;
    EXPECT_FALSE(KovThreadTest::AdvanceUntilDone(*clock, [&] { return pool->WaitForThreadsCompletion(2000); }));
    ASSERT_TRUE(pool->ReleaseAll());
    EXPECT_TRUE(pool->WaitForThreadsCompletion(2000));  // nothing of its own left: no wait
    // The task ignores the cancel and still waits for the gate, so its released thread cannot
    // finish and stays counted.
    EXPECT_FALSE(KovThreadTest::AdvanceUntilDone(*clock, [&] { return pool->WaitForReleasedCompletion(2000); }));
    EXPECT_EQ(pool->GetReleasedCount(), 1);
  }
  // Only the gate ends this task; without it the unlimited wait below would not return.
  gate.Set();
  EXPECT_TRUE(pool->WaitForReleasedCompletion(kForever));
  EXPECT_EQ(deletions.count.load(), 1);
}

TEST_F(PoolFixture, ReleaseAllBeforeStartGivesThreadsBackWithoutRunningTasks) {
  auto pool = MakePool(3);
  std::atomic<int> runs{0};
  std::vector<KovTask*> tasks;
  for (int i = 0; i < 3; ++i) tasks.push_back(new FuncTask([&](FuncTask&) { return ++runs, S_OK; }, &deletions));
  ASSERT_TRUE(pool->SetTask(tasks, kForever, true));
  ASSERT_TRUE(pool->ReleaseAll());
  // A timeout of 0 is enough, since threads that were never started have no running task to wait
  // for.
  EXPECT_TRUE(pool->WaitForReleasedCompletion(0));
  EXPECT_EQ(mgr.GetThreadsOut(), 0u);
  EXPECT_EQ(deletions.count.load(), 3);
  // Starting a pool that has been emptied succeeds and runs nothing.
  EXPECT_TRUE(pool->Start());
  EXPECT_EQ(runs.load(), 0);
}

TEST_F(PoolFixture, DestructionWithRunningTasksCancelsWaitsAndGivesEverythingBack) {
  QSynch::Event started(false);
  {
    auto pool = MakePool(3);
    SetCancellableTasks(*pool, &started);
    ASSERT_TRUE(pool->Start());
    ASSERT_TRUE(pool->AddThread(UntilCancelled(nullptr, &deletions), false));  // never started
    started.Wait();
    // Takes the most recently added thread, the one that was never started; the destructor has to
    // deal with the running ones.
    ASSERT_TRUE(pool->ReleaseThread());  // one released, one still its own
  }
  // Three tasks from the helper and the added one make 4. There is no wait before these checks,
  // because the destructor must be finished with tasks and threads when it returns.
  EXPECT_EQ(deletions.count.load(), 4);
  EXPECT_EQ(mgr.GetThreadsOut(), 0u);
}

TEST_F(PoolFixture, PoolThatDoesNotOwnItsTasksLeavesThemToTheCaller) {
  FuncTask* task = UntilCancelled(nullptr, &deletions);
  {
    KovBasicThreadPool pool(u"P", mgr, 1, 1, 0, 0, nullptr, false, false);
    std::vector<KovTask*> tasks{task};
    ASSERT_TRUE(pool.SetTask(tasks, kForever, false));
    ASSERT_TRUE(pool.Start());
  }
  EXPECT_EQ(deletions.count.load(), 0);
  // The destructor cancelled the task without deleting it, and no thread runs it any more, so the
  // test can delete it.
  EXPECT_TRUE(task->IsCanceled());
  delete task;
}

TEST_F(PoolFixture, PrototypeGivenAtConstructionRunsAsOneCopyPerThread) {
  std::atomic<int> runs{0};
  {
    // The last argument starts the pool inside the constructor, so neither SetTask nor Start is
    // called.
    KovBasicThreadPool pool(u"Proto", mgr, 2, 3, 0, 0,
                            new FuncTask(
                                [&runs](FuncTask& self) {
                                  ++runs;
                                  while (!self.IsCanceled()) self.Sleep(kForever);
                                  return S_OK;
                                },
                                &deletions),
                            false, true);
    EXPECT_EQ(pool.Size(), 3);
    EXPECT_TRUE(Eventually([&] { return runs.load() == 3; }));
  }
  // The copies share the prototype's deletion counter. All four are deleted although the pool was
  // told not to own its tasks.
  EXPECT_EQ(deletions.count.load(), 4);  // three copies and the prototype
}

TEST_F(PoolFixture, FrozenPoolHoldsTasksBackUntilDefreeze) {
  auto pool = MakePool(1);
  QSynch::Event started(false);
  SetCancellableTasks(*pool, &started);
  ASSERT_TRUE(pool->Freeze());
  ASSERT_TRUE(pool->Start());
  EXPECT_FALSE(started.IsSet());
  // The thread is held and has a task, yet a task kept back by the freeze does not count as
  // running.
  EXPECT_TRUE(pool->WaitForThreadsCompletion(0));  // nothing runs
  ASSERT_TRUE(pool->Defreeze());
  EXPECT_EQ(started.Wait(kForever), 1);
}

TEST_F(PoolFixture, LookupsAndTheIdFormsOfABasicPool) {
  auto pool = MakePool(2);
  QSynch::Event started(false);
  KovThreadInfo info;
  std::vector<KovTask*> tasks{new FuncTask(
                                  [&](FuncTask& self) {
                                    KovThread* me = nullptr;
                                    (void)self.GetThread(&me);
                                    // Only this task registers a record, which is why the list
                                    // below has one entry for two threads.
                                    me->SetThreadInfoHandle(&info);
                                    started.Set();
                                    while (!self.IsCanceled()) self.Sleep(kForever);
                                    return S_OK;
                                  },
                                  &deletions),
                              UntilCancelled(nullptr, &deletions)};
  ASSERT_TRUE(pool->SetTask(tasks, kForever, true));
  ASSERT_TRUE(pool->Start());
  started.Wait();

  std::vector<KovThreadInfo*> infos;
  EXPECT_EQ(pool->GetThreadInfo(infos), S_OK);
  EXPECT_EQ(infos, std::vector<KovThreadInfo*>{&info});
  // The number in the record is the id of the thread that ran the registering task, so it can be
  // used for the lookup.
  KovThread* found = pool->FindThreadById(static_cast<int>(info.GetThreadNumber()));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->GetThreadInfoHandle(), &info);
  EXPECT_EQ(pool->FindThreadById(-5), nullptr);
  EXPECT_TRUE(pool->IsBasicThreadPool());
  EXPECT_EQ(pool->GetName(), u"TestPool");
  EXPECT_EQ(pool->GetId(), 7);

  // The id is a valid one, yet a basic pool refuses both id forms; the task offered with it is
  // deleted as for other refusals.
  std::vector<int> ids{found->GetId()};
  EXPECT_FALSE(pool->ReleaseThread(ids));
  EXPECT_FALSE(pool->AddThread(ids, UntilCancelled(nullptr, &deletions), true));
  EXPECT_EQ(deletions.count.load(), 1);
  EXPECT_EQ(pool->Size(), 2);
}

// Tasks ending on their own while the pool releases them: every task is
// deleted once, every thread comes back, nothing is waited for twice.
TEST_F(PoolFixture, TasksEndingOnTheirOwnRaceWithReleaseAll) {
  for (int round = 0; round < 20; ++round) {
    auto pool = MakePool(4);
    std::vector<KovTask*> tasks;
    for (int i = 0; i < 4; ++i) tasks.push_back(new FuncTask([](FuncTask&) { return S_OK; }, &deletions));
    ASSERT_TRUE(pool->SetTask(tasks, kForever, true));
    ASSERT_TRUE(pool->Start());
    // The added thread may join the pool before or after the ReleaseAll on this thread. The second
    // ReleaseAll, after the join, catches it in the late case.
    std::thread adder([&] { (void)pool->AddThread(new FuncTask([](FuncTask&) { return S_OK; }, &deletions), true); });
    ASSERT_TRUE(pool->ReleaseAll());
    adder.join();
    ASSERT_TRUE(pool->ReleaseAll());
    ASSERT_TRUE(pool->WaitForReleasedCompletion(kForever));
    ASSERT_TRUE(pool->WaitForThreadsCompletion(kForever));
    pool.reset();
    // Four tasks and the added one make 5 a round, and the counter runs on over the rounds: 5
    // after the first, 100 after the twentieth.
    ASSERT_EQ(deletions.count.load(), 5 * (round + 1));
    ASSERT_EQ(mgr.GetThreadsOut(), 0u);
  }
}

}  // namespace
