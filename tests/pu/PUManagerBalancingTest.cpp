/*
 * Exercises DynamicPUThreadBalance() against scripted PUs whose load and pool size are set by the
 * test, so that the thread moves of a pass can be worked out by hand. BuildUnits() builds the PUs
 * through the manager and scripts them; a test then advances the manual clock, hands the balancer
 * one chosen PU and reads the call counters of the PUs, the log or the recorded passes. S_FALSE
 * means that the time check stopped the pass, while S_OK also comes back when balancing is off or
 * nobody moves. The manager must exist before the clock is advanced, because the interval runs
 * from its construction.
 */
#include <latch>
#include <thread>

#include "QDataType/Clock.h"
#include "metrics/KovMetricsSnapshot.h"
#include "pu/PUManagerFixture.h"

namespace {

constexpr int64_t kSecond = 1000;

// A PU as a balancing case describes it: its pool size (-1: the pool cannot
// be read) and its load.
struct Unit {
  int threads;
  int load;
};

// ManualClockFirst stands first in the base list because bases are constructed in that order: the
// manual clock has to be in place before the other base and this class build anything that reads
// the time.
class PUManagerBalancingTest : protected ManualClockFirst, public PUManagerFixture {
 protected:
  PUManagerBalancingTest() {
    // The balancing times start at construction: build on the manual clock.
    mManager = std::make_unique<PUManager>(mThreadMgr);
    mDef->SetNumericSetting(23, 100);
  }

  // Builds one PU per unit, named P1, P2, ...
  std::vector<KovScriptedPU*> BuildUnits(const std::vector<Unit>& units) {
    Register({{u"A", 1}});
    for (size_t i = 0; i < units.size(); ++i) mDef->AddProcessingUnit(u"P" + Num(i + 1), {u"A"});
    EXPECT_EQ(Build(), S_OK);
    // The PUs can be looked up only after Build(), so their pool sizes and loads are scripted here
    // and not while the units are defined.
    std::vector<KovScriptedPU*> pus;
    for (size_t i = 0; i < units.size(); ++i) {
      KovScriptedPU* pu = PU(u"P" + Num(i + 1));
      if (units[i].threads < 0) {
        pu->mPoolResult = E_FAIL;
      } else {
        pu->SetPoolSize(units[i].threads);
      }
      pu->mLoad = units[i].load;
      pus.push_back(pu);
    }
    return pus;
  }
  // Makes a single character, so n must stay within 0 to 9: Num(3) gives "3", but Num(10) would
  // give ":".
  static std::u16string Num(size_t n) { return std::u16string(1, static_cast<char16_t>(u'0' + n)); }

};

TEST_F(PUManagerBalancingTest, ThreadsMoveFromTheLeastToTheMostLoadedPUs) {
  struct Case {
    const char* what;
    std::vector<Unit> units;
    int tolerance;
    // Index of the PU handed to the balancer. It has at least two threads in each row: a chosen PU
    // that is down to one is topped up first, which would spoil the counts in `added`.
    size_t chosen;
    std::vector<int> released;
    std::vector<int> added;
  };
  // In the first row the ratios of load to threads average 2, and 25 percent tolerance gives a
  // band from 1.5 to 2.5. P1 at 0 is below it and gives up a thread, and P3 at 4 gains one. P2
  // gains one although it is inside the band, because a ratio of 2 is enough by itself. In the
  // last row the band shrinks to the point 0.5; its ends count as outside, so each PU both
  // releases and gains.
  const std::vector<Case> cases = {
      {"ratios 0, 2, 4", {{2, 0}, {2, 4}, {2, 8}}, 25, 2, {1, 0, 0}, {0, 1, 1}},
      {"ratios 1.5, 1.5", {{2, 3}, {2, 3}}, 25, 0, {0, 0}, {0, 0}},
      {"no thread, load 5", {{0, 5}, {2, 1}, {4, 2}}, 25, 2, {0, 1, 1}, {1, 0, 0}},
      {"unreadable pool", {{2, 4}, {-1, 9}, {2, 0}}, 25, 0, {0, 0, 1}, {1, 0, 0}},
      {"tolerance 0", {{2, 1}, {2, 1}}, 0, 0, {1, 1}, {1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row needs its own manager, or the interval and the PUs of the row before would carry
    // over. The new definition has none of the constructor's settings, so setting 23 is made
    // again.
    mManager = std::make_unique<PUManager>(mThreadMgr);
    mDef = KovMemServerDef::Create();
    mDef->SetNumericSetting(23, 100);
    mDef->SetNumericSetting(27, c.tolerance);
    auto pus = BuildUnits(c.units);
    mClock->Advance(30 * kSecond);
    EXPECT_EQ(mManager->DynamicPUThreadBalance(pus[c.chosen]), S_OK);
    // Calls and threads are compared with the same number because a move is one call for one
    // thread. In the unreadable row P2 is left out of the average, which is (2 + 0) / 2 = 1, and
    // is not moved either.
    for (size_t i = 0; i < pus.size(); ++i) {
      EXPECT_EQ(pus[i]->mReleaseThreadCalls.load(), c.released[i]) << "P" << i + 1;
      EXPECT_EQ(pus[i]->mThreadsReleased.load(), c.released[i]) << "P" << i + 1;
      EXPECT_EQ(pus[i]->mAddThreadCalls.load(), c.added[i]) << "P" << i + 1;
      EXPECT_EQ(pus[i]->mThreadsAdded.load(), c.added[i]) << "P" << i + 1;
    }
  }
}

TEST_F(PUManagerBalancingTest, MovesAreLoggedOnConfigTraceAndFailuresOnError) {
  auto pus = BuildUnits({{2, 0}, {2, 4}, {2, 8}});
  // P2 is in the middle of the walk, so its failure shows whether the unit after it is still
  // reached.
  pus[1]->mAddThreadResult = E_FAIL;
  mClock->Advance(30 * kSecond);
  EXPECT_EQ(mManager->DynamicPUThreadBalance(pus[2]), S_OK);
  EXPECT_EQ(mLog.Count("Kernel", "Config Trace",
                       "PUManager::DynamicPUThreadBalance(): ReleaseThreadFromLeastLoadedQ() for PU <P1>"),
            1u);
  EXPECT_EQ(mLog.Count("Kernel", "Error",
                       "PUManager::DynamicPUThreadBalance(): AddThreadToMostLoadedQ() for PU <P2> failed: HResult = "
                       "80004005."),
            1u);
  // The failure did not stop the pass.
  EXPECT_EQ(mLog.Count("Kernel", "Config Trace",
                       "PUManager::DynamicPUThreadBalance(): AddThreadToMostLoadedQ() for PU <P3>"),
            1u);
}

TEST_F(PUManagerBalancingTest, LevelZeroOrAFailedLevelLookupTurnsBalancingOff) {
  auto pus = BuildUnits({{0, 5}, {2, 0}});
  // Long past the interval, so it is the level and not the time check that holds the balancer
  // back. P1 has no thread at all, yet even the top-up is left out.
  mClock->Advance(60 * kSecond);
  mDef->SetNumericSetting(23, 0);
  EXPECT_EQ(mManager->DynamicPUThreadBalance(pus[0]), S_OK);
  mDef->SetNumericSetting(23, 100);
  // The error is armed for setting 23 alone. It is not passed on: the call answers S_OK, just as
  // for level 0.
  mDef->FailNumericSetting().Arm(E_FAIL, 23);
  EXPECT_EQ(mManager->DynamicPUThreadBalance(pus[0]), S_OK);
  for (KovScriptedPU* pu : pus) {
    EXPECT_EQ(pu->mAddThreadCalls.load(), 0);
    EXPECT_EQ(pu->mReleaseThreadCalls.load(), 0);
    EXPECT_EQ(pu->mLoadReads.load(), 0);
  }
}

TEST_F(PUManagerBalancingTest, PassesRunAtMostOncePerIntervalWhileTheTopUpAlwaysRuns) {
  auto pus = BuildUnits({{1, 6}, {2, 0}});
  // Within the first 30 seconds after construction: the chosen PU, down to
  // one thread, is topped up by two; nothing else happens.
  mClock->Advance(29 * kSecond);
  EXPECT_EQ(mManager->DynamicPUThreadBalance(pus[0]), S_FALSE);
  EXPECT_EQ(pus[0]->mThreadsAdded.load(), 2);
  EXPECT_EQ(pus[1]->mReleaseThreadCalls.load(), 0);

  mClock->Advance(1 * kSecond);
  // P2 with its two threads is the chosen PU now, so no top-up mixes into the counts and P1 goes
  // from 2 to 3 by the pass alone.
  EXPECT_EQ(mManager->DynamicPUThreadBalance(pus[1]), S_OK);
  EXPECT_EQ(pus[0]->mThreadsAdded.load(), 3);   // ratio 6 gains one
  EXPECT_EQ(pus[1]->mThreadsReleased.load(), 1);  // ratio 0 gives one up

  // The next 30 seconds: the time check stops every pass.
  mClock->Advance(29 * kSecond);
  // The interval is counted from the last pass, which ran at second 30: second 59 is too early,
  // second 60 is not.
  EXPECT_EQ(mManager->DynamicPUThreadBalance(pus[1]), S_FALSE);
  EXPECT_EQ(pus[1]->mThreadsReleased.load(), 1);
  mClock->Advance(1 * kSecond);
  EXPECT_EQ(mManager->DynamicPUThreadBalance(pus[1]), S_OK);
  EXPECT_EQ(pus[1]->mThreadsReleased.load(), 2);
}

TEST_F(PUManagerBalancingTest, AnIdleServerLeavesTheTimeSoTheNextCallWalksAgain) {
  auto pus = BuildUnits({{2, 0}, {2, 0}});
  mClock->Advance(30 * kSecond);
  EXPECT_EQ(mManager->DynamicPUThreadBalance(pus[0]), S_OK);
  // S_OK alone would not tell an idle pass from balancing turned off; the one load read shows that
  // the PUs were walked.
  EXPECT_EQ(pus[0]->mLoadReads.load(), 1);
  EXPECT_EQ(pus[0]->mReleaseThreadCalls.load(), 0);
  // Still at the same moment: the idle pass did not move the time, so a
  // pass runs again at once once there is load.
  pus[1]->mLoad = 6;
  // The ratios are 0 and 6 / 2 = 3 now, with an average of 1.5, so P1 gives up a thread and P2
  // gains one.
  EXPECT_EQ(mManager->DynamicPUThreadBalance(pus[0]), S_OK);
  EXPECT_EQ(pus[0]->mReleaseThreadCalls.load(), 1);
  EXPECT_EQ(pus[1]->mAddThreadCalls.load(), 1);
}

TEST_F(PUManagerBalancingTest, ConcurrentPassesNeverRaceOnTheBalancingTime) {
  auto pus = BuildUnits({{2, 0}, {2, 8}});
  mDef->SetNumericSetting(26, 0);  // every call may pass the time check
  constexpr int kThreads = 8;
  constexpr int kCalls = 200;
  // Holds the workers until all eight have arrived, so that their calls really overlap.
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  std::atomic<int> ran{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < kCalls; ++i) {
        // S_OK counts real passes here: balancing is on and P2 keeps a load of 8, so neither the
        // switched-off nor the idle answer can be mistaken for one.
        if (mManager->DynamicPUThreadBalance(pus[1]) == S_OK) ++ran;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Each pass that ran moved exactly one thread each way.
  EXPECT_GT(ran.load(), 0);
  EXPECT_EQ(pus[0]->mReleaseThreadCalls.load(), ran.load());
  EXPECT_EQ(pus[1]->mAddThreadCalls.load(), ran.load());
}

TEST_F(PUManagerBalancingTest, ThreadManagerSettingsAreForwarded) {
  EXPECT_EQ(mManager->SetThreadBalanceMode(true), S_OK);
  EXPECT_TRUE(mThreadMgr.GetThreadBalanceMode());
  EXPECT_EQ(mManager->SetTotalThreadCount(64), S_OK);
  EXPECT_EQ(mThreadMgr.GetMaxThreads(), 64u);
  // A negative count is refused before it reaches the thread manager, which keeps the 64 set
  // above.
  EXPECT_EQ(mManager->SetTotalThreadCount(-1), E_INVALIDARG);
  EXPECT_EQ(mThreadMgr.GetMaxThreads(), 64u);
}

TEST_F(PUManagerBalancingTest, APassThatMovesThreadsRecordsEachUnitAsReadAndWhyItMoved) {
  using Move = KovBalanceUnitReading::Move;
  using Reason = KovBalanceUnitReading::Reason;
  // What the record must hold for one unit. An unreadable pool is recorded as -1 for load, threads
  // and ratio, even though the PU itself is scripted with a load of 7.
  struct Expected {
    int load;
    int threads;
    double ratio;
    Move move;
    Reason reason;
  };
  struct Case {
    const char* what;
    std::vector<Unit> units;
    double average;
    std::vector<Expected> expected;
  };
  const std::vector<Case> cases = {
      {"ratios 0, 2, 4",
       {{2, 0}, {2, 4}, {2, 8}},
       2.0,
       {{0, 2, 0.0, Move::Released, Reason::BelowBand},
        {4, 2, 2.0, Move::Added, Reason::TwoPerThread},
        {8, 2, 4.0, Move::Added, Reason::TwoPerThread}}},
      {"ratios 0.5, 1.5, unreadable",
       {{2, 1}, {2, 3}, {-1, 7}},
       1.0,
       {{1, 2, 0.5, Move::Released, Reason::BelowBand},
        {3, 2, 1.5, Move::Added, Reason::AboveBand},
        {-1, -1, -1.0, Move::None, Reason::Unreadable}}},
  };
  // The log is not cleared between the cases, so these hold how many matching lines earlier cases
  // left behind.
  size_t debugP1 = 0;
  size_t debugFailed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mManager = std::make_unique<PUManager>(mThreadMgr);
    mDef = KovMemServerDef::Create();
    mDef->SetNumericSetting(23, 100);
    mDef->SetNumericSetting(27, 25);
    auto pus = BuildUnits(c.units);
    pus[1]->mAddThreadResult = E_FAIL;  // a failed move is recorded with its code
    mClock->Advance(30 * kSecond);
    ASSERT_EQ(mManager->DynamicPUThreadBalance(pus[0]), S_OK);

    std::vector<KovBalancePass> passes;
    ASSERT_EQ(mManager->GetBalancePasses(&passes), S_OK);
    ASSERT_EQ(passes.size(), 1u);
    const KovBalancePass& pass = passes[0];
    EXPECT_EQ(pass.sequence, 1u);
    EXPECT_FALSE(pass.commandPU);
    EXPECT_DOUBLE_EQ(pass.average, c.average);
    EXPECT_DOUBLE_EQ(pass.tolerancePercent, 25.0);
    // The manual clock has not moved since the pass, so the current time is still the time of the
    // pass.
    EXPECT_EQ(pass.timeUnixMs, QDataType::DateTime::NowUTC().GetUnixMs());
    ASSERT_EQ(pass.units.size(), c.expected.size());
    for (size_t i = 0; i < c.expected.size(); ++i) {
      SCOPED_TRACE(i);
      const KovBalanceUnitReading& u = pass.units[i];
      EXPECT_EQ(u.name, u"P" + Num(i + 1));
      EXPECT_EQ(u.load, c.expected[i].load);
      EXPECT_EQ(u.threads, c.expected[i].threads);
      EXPECT_DOUBLE_EQ(u.ratio, c.expected[i].ratio);
      EXPECT_EQ(u.move, c.expected[i].move);
      EXPECT_EQ(u.reason, c.expected[i].reason);
      // Only P2 was armed to fail. A unit that was not moved at all, such as the unreadable P3,
      // keeps S_OK as its result.
      EXPECT_EQ(u.moveResult, i == 1 ? E_FAIL : S_OK);
    }
    // One line per unit of the pass, after the pass's own line.
    const std::string p1 = "P1: load " + std::to_string(c.expected[0].load) + ", threads 2, ratio ";
    // No subtraction is needed here, because P1's load differs between the cases (0 and 1) and
    // makes the text unique.
    EXPECT_EQ(mLog.CountContaining("Kernel", "Balance Debug", p1), 1u);
    EXPECT_EQ(mLog.CountContaining("Kernel", "Balance Debug", "P1: load ") - debugP1, 1u);
    EXPECT_EQ(mLog.CountContaining("Kernel", "Balance Debug", "failed: 0x80004005") - debugFailed, 1u);
    debugP1 += 1;
    debugFailed += 1;

    KovMetricsSnapshot s;
    ASSERT_EQ(mManager->GetMetrics(&s), S_OK);
    EXPECT_EQ(s.balancing.passes, 1u);
    EXPECT_EQ(s.balancing.threadsReleased, 1u);
    EXPECT_EQ(s.balancing.movesFailed, 1u);
    // P2's failed move counts as failed and not as added, so only the third unit can contribute an
    // added thread.
    EXPECT_EQ(s.balancing.threadsAdded, c.expected[2].move == Move::Added ? 1u : 0u);
  }
}

TEST_F(PUManagerBalancingTest, PassesWithoutMovesAreCountedButNotKeptAndTheRingKeepsTheLast64) {
  auto pus = BuildUnits({{2, 3}, {2, 3}});  // ratios 1.5 and 1.5: nobody moves
  mClock->Advance(30 * kSecond);
  ASSERT_EQ(mManager->DynamicPUThreadBalance(pus[0]), S_OK);
  std::vector<KovBalancePass> passes;
  ASSERT_EQ(mManager->GetBalancePasses(&passes), S_OK);
  EXPECT_TRUE(passes.empty());
  pus[0]->mLoad = 0;  // ratios 0 and 1.5: P1 gives up a thread on every pass
  for (int i = 0; i < 70; ++i) {
    mClock->Advance(30 * kSecond);
    ASSERT_EQ(mManager->DynamicPUThreadBalance(pus[1]), S_OK);
  }
  ASSERT_EQ(mManager->GetBalancePasses(&passes), S_OK);
  ASSERT_EQ(passes.size(), 64u);
  // Sequence numbers are given to kept passes only: the 70 passes with moves are 1 to 70, and the
  // last 64 of them start at 70 - 64 + 1 = 7. The metrics below count the pass without moves as
  // well, hence 71.
  EXPECT_EQ(passes.front().sequence, 7u);
  EXPECT_EQ(passes.back().sequence, 70u);
  KovMetricsSnapshot s;
  ASSERT_EQ(mManager->GetMetrics(&s), S_OK);
  EXPECT_EQ(s.balancing.passes, 71u);
  EXPECT_EQ(mManager->GetBalancePasses(nullptr), E_POINTER);
}

}  // namespace
