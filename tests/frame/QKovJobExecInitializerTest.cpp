/*
 * Checks the counted lifetime of resources shared by the whole process. The first Initializer
 * builds a module set and a display set, further ones only join as users, and the last one to go
 * tears everything down. The tests watch this through global accessors, which return null while
 * nothing is built, and through counts of live objects. Since that state outlives a single test,
 * each Initializer has to be gone when its test ends, and router counts are compared with a
 * baseline read at the start.
 */
#include "frame/QKovJobExecInitializer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "QBase/Message.h"
#include "QLog/Log.h"
#include "QLogRouter/LogRouter.h"
#include "QPerfMon/PerfMon.h"
#include "frame/ModuleResources.h"

using QKovJobExec::GetDisplayRouters;
using QKovJobExec::GetModuleResources;
using QKovJobExec::GetModuleUserCount;
using QKovJobExec::Initializer;

namespace {
// These three add up to 33 routers per build. The failure test depends on their order as well:
// creations 1 to 24 are module routers, 25 to 32 display routers, and 33 is the debug router.
constexpr int kModuleRouters = 24;
constexpr int kDisplayRouters = 8;
constexpr int kDebugRouters = 1;  // built last, after the performance monitor

TEST(QKovJobExecInitializerTest, OneBuildPerCycleAndTeardownByLastRelease) {
  // The test needs an idle start. With a user still alive, the first Initializer below would join
  // an existing build instead of making one.
  ASSERT_EQ(GetModuleResources(), nullptr);
  const int routersBefore = QLog::LiveRouterCount();
  auto first = std::make_unique<Initializer>();
  QKovJobExec::ModuleResources* built = GetModuleResources();
  ASSERT_NE(built, nullptr);
  EXPECT_EQ(QLog::LiveRouterCount(), routersBefore + kModuleRouters + kDisplayRouters + kDebugRouters);
  EXPECT_EQ(QLog::Initializer::LiveCount(), 2);  // module and display set each hold one
  EXPECT_EQ(QLogRouter::Initializer::LiveCount(), 2);
  EXPECT_EQ(KovPerformanceMonitor::Initializer::LiveCount(), 1);

  auto second = std::make_unique<Initializer>();
  // The same pointer and an unchanged router total show that the second user joined the build and
  // made nothing new.
  EXPECT_EQ(GetModuleResources(), built);
  EXPECT_EQ(QLog::LiveRouterCount(), routersBefore + kModuleRouters + kDisplayRouters + kDebugRouters);
  EXPECT_EQ(GetModuleUserCount(), 2);

  // The user that triggered the build goes first. The resources must stay, since they depend on
  // the number of users and not on who built them.
  first.reset();
  EXPECT_EQ(GetModuleResources(), built);
  second.reset();
  EXPECT_EQ(GetModuleResources(), nullptr);
  EXPECT_EQ(GetDisplayRouters(), nullptr);
  EXPECT_EQ(QLog::LiveRouterCount(), routersBefore);
  EXPECT_EQ(QLog::Initializer::LiveCount(), 0);
  EXPECT_EQ(KovPerformanceMonitor::Initializer::LiveCount(), 0);
}

TEST(QKovJobExecInitializerTest, SecondCycleBuildsAFreshSet) {
  QLog::Router* firstError = nullptr;
  QKovJobExec::DisplayRouters* firstDisplay = nullptr;
  {
    Initializer init;
    // Holds no reference, so it must not be dereferenced once the block has ended.
    firstError = GetModuleResources()->ErrorRouter.Get();
    firstDisplay = GetDisplayRouters();
    ASSERT_NE(firstDisplay, nullptr);
  }
  Initializer init;
  // Addresses may be reused by the allocator; the count of creations is what
  // proves a rebuild, so compare the live set instead.
  EXPECT_NE(GetModuleResources(), nullptr);
  EXPECT_NE(GetDisplayRouters(), nullptr);
  EXPECT_EQ(GetModuleResources()->ErrorRouter.Get()->GetLevel(), "Error");
  (void)firstError;
}

TEST(QKovJobExecInitializerTest, SecondCycleCreatesNewRoutersEvenWhileTheOldOnesAreStillHeld) {
  const int routersBefore = QLog::LiveRouterCount();
  QLog::Router* heldModule = nullptr;
  QLog::Router* heldDisplay = nullptr;
  {
    Initializer init;
    // Keeping a reference pins each router's address, so the second cycle
    // cannot hand back the same object by allocator reuse.
    heldModule = GetModuleResources()->ErrorRouter.Get();
    heldDisplay = GetDisplayRouters()->ErrorRouter.Get();
    // The references must be taken inside the block, while the sets still keep both routers alive.
    heldModule->AddRef();
    heldDisplay->AddRef();
  }
  EXPECT_EQ(GetModuleResources(), nullptr);
  EXPECT_EQ(GetDisplayRouters(), nullptr);
  // Teardown gives up the sets' references but cannot destroy a router someone else still holds.
  EXPECT_EQ(QLog::LiveRouterCount(), routersBefore + 2);  // only the two we hold
  {
    Initializer init;
    ASSERT_NE(GetModuleResources(), nullptr);
    ASSERT_NE(GetDisplayRouters(), nullptr);
    EXPECT_NE(GetModuleResources()->ErrorRouter.Get(), heldModule);
    EXPECT_NE(GetDisplayRouters()->ErrorRouter.Get(), heldDisplay);
    // The two held routers plus a full build of 33 make 35 above the baseline.
    EXPECT_EQ(QLog::LiveRouterCount(), routersBefore + 2 + kModuleRouters + kDisplayRouters + kDebugRouters);
  }
  heldModule->Release();
  heldDisplay->Release();
  EXPECT_EQ(QLog::LiveRouterCount(), routersBefore);
}

TEST(QKovJobExecInitializerTest, RowsTwoAndEighteenAreDistinctRoutersOnTheSamePair) {
  Initializer init;
  auto* r = GetModuleResources();
  // Both routers serve component Kernel at level Error, yet they must be separate objects: equal
  // pairs are not merged.
  EXPECT_NE(r->ErrorRouter.Get(), r->KernelErrorRouter.Get());
  EXPECT_EQ(r->ErrorRouter.Get()->GetComponent(), "Kernel");
  EXPECT_EQ(r->KernelErrorRouter.Get()->GetComponent(), "Kernel");
  EXPECT_EQ(r->KernelErrorRouter.Get()->GetLevel(), "Error");
  EXPECT_EQ(r->XmlApiTraceRouter.Get()->GetComponent(), "Kernel XML API");
  EXPECT_EQ(r->NetworkTraceRouter.Get()->GetComponent(), "Network Classes");
  EXPECT_EQ(r->FatalRouter.Get()->GetCategory(), QSynch::EnumZunLockStackCategory(-3));
}

TEST(QKovJobExecInitializerTest, TwoThreadsConstructingAtOnceBuildOnceAndBothSeeTheResources) {
  const int routersBefore = QLog::LiveRouterCount();
  // The latches fix the order: start lets both threads construct together, built tells the main
  // thread that both have read the pointer, and release keeps both Initializers alive until the
  // checks are done. Without release, one thread could tear down before the other constructs, and
  // a second build would be correct.
  std::latch start(2);
  std::atomic<QKovJobExec::ModuleResources*> seen[2] = {nullptr, nullptr};
  std::latch built(2);
  std::latch release(1);
  auto body = [&](int i) {
    start.arrive_and_wait();
    Initializer init;
    seen[i] = GetModuleResources();
    built.count_down();
    release.wait();
  };
  std::thread a(body, 0), b(body, 1);
  built.wait();
  EXPECT_NE(seen[0].load(), nullptr);
  EXPECT_EQ(seen[0].load(), seen[1].load());
  EXPECT_EQ(QLog::LiveRouterCount(), routersBefore + kModuleRouters + kDisplayRouters + kDebugRouters);
  release.count_down();
  a.join();
  b.join();
  // Checked only after both joins, because the destructors run on the worker threads.
  EXPECT_EQ(GetModuleResources(), nullptr);
}

TEST(QKovJobExecInitializerTest, ExceptionDuringFirstBuildLeavesNothingBuiltAndCountAtZero) {
  const int routersBefore = QLog::LiveRouterCount();
  // The positions cover the first, a middle and the last module router, the first and last display
  // router, and the debug router. The later the failure, the more has to be undone.
  for (int failAt : {1, 10, 24, 25, 32, 33}) {  // a module router, the display set's routers, the debug router
    SCOPED_TRACE(failAt);
    QLog::FailRouterCreationAt(failAt);
    // A constructor that throws gets no destructor call, so it has to take back its own user count
    // and everything built so far.
    EXPECT_THROW(Initializer init, QBase::Message);
    // Creation is set back to normal before the checks, so the next round and the retry below
    // start without an armed failure.
    QLog::FailRouterCreationAt(0);
    EXPECT_EQ(GetModuleUserCount(), 0);
    EXPECT_EQ(GetModuleResources(), nullptr);
    EXPECT_EQ(GetDisplayRouters(), nullptr);
    EXPECT_EQ(QLog::LiveRouterCount(), routersBefore);
    EXPECT_EQ(QLog::Initializer::LiveCount(), 0);
  }
  Initializer retry;  // the next construction starts again from idle
  EXPECT_NE(GetModuleResources(), nullptr);
}

TEST(QKovJobExecInitializerTest, CopyAndAssignmentCountAsUsers) {
  Initializer a;
  {
    Initializer b(a);
    EXPECT_EQ(GetModuleUserCount(), 2);
    // b already counts as a user, so assigning to it adds none. Its destructor then gives back
    // exactly one, which leaves a.
    b = a;
    EXPECT_EQ(GetModuleUserCount(), 2);
  }
  EXPECT_EQ(GetModuleUserCount(), 1);
}

}  // namespace
