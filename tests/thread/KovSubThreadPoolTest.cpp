/*
 * Checks the pool that can add and release threads by id, and the replaceable factory function
 * that builds it. The id form of AddThread appends the new thread's id to the caller's vector, and
 * the id form of ReleaseThread takes such ids back. The factory is process-wide state, so the test
 * that replaces it must restore it before it ends.
 */
#include "QThread/KovSubThreadPool.h"

#include <gtest/gtest.h>

#include "ThreadTestTasks.h"

namespace {

using KovThreadTest::Deletions;
using KovThreadTest::UntilCancelled;

constexpr uint32_t kForever = 0xFFFFFFFFu;

TEST(KovSubThreadPoolTest, ThreadsAddedAndReleasedById) {
  KovThreadMgr mgr(16);
  Deletions deletions;
  KovSubThreadPool pool(u"Sub", mgr, 3, 0, 0, 0, nullptr, true, false);
  std::vector<int> ids;
  QSynch::Event started(false);
  ASSERT_TRUE(pool.AddThread(ids, UntilCancelled(&started, &deletions), true));
  ASSERT_TRUE(pool.AddThread(ids, UntilCancelled(nullptr, &deletions), true));
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[0], ids[1]);
  ASSERT_NE(pool.FindThreadById(ids[0]), nullptr);
  EXPECT_EQ(pool.FindThreadById(ids[0])->GetId(), ids[0]);
  EXPECT_EQ(pool.Size(), 2);
  started.Wait();

  std::vector<int> unknown{-1, 12345};
  // Refused when none of the ids belongs to the pool; the size checked further down shows that
  // nothing was released.
  EXPECT_FALSE(pool.ReleaseThread(unknown));
  std::vector<int> first{ids[0]};
  ASSERT_TRUE(pool.ReleaseThread(first));
  EXPECT_EQ(pool.Size(), 1);
  EXPECT_EQ(pool.FindThreadById(ids[0]), nullptr);
  EXPECT_FALSE(pool.ReleaseThread(first));  // already released
  EXPECT_TRUE(pool.WaitForReleasedCompletion(kForever));
  EXPECT_EQ(deletions.count.load(), 1);
}

TEST(KovSubThreadPoolTest, IdFormRespectsTheMaximum) {
  KovThreadMgr mgr(16);
  Deletions deletions;
  // The maximum is 1, so the second add fails: its task is deleted and no id is appended.
  KovSubThreadPool pool(u"Sub", mgr, 3, 0, 0, 1, nullptr, true, false);
  std::vector<int> ids;
  ASSERT_TRUE(pool.AddThread(ids, UntilCancelled(nullptr, &deletions), false));
  EXPECT_FALSE(pool.AddThread(ids, UntilCancelled(nullptr, &deletions), false));
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(deletions.count.load(), 1);
}

// The factory is installed as a plain function pointer and cannot capture anything, so what it
// sees goes into globals.
KovThreadMgr* gSeenMgr = nullptr;
int gSeenArgs[4];

KovSubThreadPool* RecordingFactory(std::u16string name, KovThreadMgr& mgr, int id, int threadCount, int minThreads,
                                   int maxThreads, KovTask* task, bool ownsTasks, bool startNow) {
  gSeenMgr = &mgr;
  gSeenArgs[0] = id;
  gSeenArgs[1] = threadCount;
  gSeenArgs[2] = minThreads;
  gSeenArgs[3] = maxThreads;
  // Passes 0 in place of threadCount: the request for 40 is recorded without taking 40 threads
  // from a manager that lends 16.
  return new KovSubThreadPool(name + u"-scripted", mgr, id, 0, minThreads, maxThreads, task, ownsTasks, startNow);
}

TEST(KovSubThreadPoolTest, FactoryBuildsTheRealPoolUnlessReplaced) {
  KovThreadMgr mgr(16);
  std::unique_ptr<KovSubThreadPool> real(CreateKovSubThreadPool(u"CommandPUQ", mgr, 100, 2, 0, 2000, nullptr, true,
                                                                false));
  ASSERT_NE(real, nullptr);
  EXPECT_EQ(real->Size(), 2);
  EXPECT_EQ(real->GetName(), u"CommandPUQ");
  EXPECT_EQ(real->GetMaxThreads(), 2000);

  SetKovSubThreadPoolFactory(&RecordingFactory);
  std::unique_ptr<KovSubThreadPool> scripted(CreateKovSubThreadPool(u"CommandPUQ", mgr, 101, 40, 0, 2000, nullptr,
                                                                    true, false));
  // A null factory brings the built-in one back. It is done ahead of the checks, so that a failure
  // there cannot leave the replacement installed for later tests.
  SetKovSubThreadPoolFactory(nullptr);
  EXPECT_EQ(scripted->GetName(), u"CommandPUQ-scripted");
  EXPECT_EQ(gSeenMgr, &mgr);
  EXPECT_EQ((std::vector<int>(gSeenArgs, gSeenArgs + 4)), (std::vector<int>{101, 40, 0, 2000}));

  std::unique_ptr<KovSubThreadPool> restored(CreateKovSubThreadPool(u"Again", mgr, 102, 1, 0, 0, nullptr, true,
                                                                    false));
  EXPECT_EQ(restored->GetName(), u"Again");
}

}  // namespace
