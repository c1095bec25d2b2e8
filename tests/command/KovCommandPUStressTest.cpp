// Host threads entering and killing commands while the workers run them, on
// a fixed pool and on a pool whose thread count moves all the while: every
// command is run exactly once or killed, never both, never lost.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "QBase/Message.h"
#include "QThread/KovThreadMgr.h"
#include "command/FakeCommand.h"
#include "command/KovCommandPU.h"
#include "frame/QKovJobExecInitializer.h"
#include "stress/StressSupport.h"

namespace {

using KovTest::CommandTrace;
using KovTest::FakeCommand;

TEST(KovCommandPUStressTest, EveryCommandRunsOnceOrIsKilledNeverBoth) {
  constexpr int kHosts = 4;
  constexpr int kCommandsPerHost = 5000;
  constexpr int kWorkers = 16;

  QKovJobExec::Initializer lInit;  // routers at their defaults: trace levels off
  KovThreadMgr lMgr;
  auto lpPU = std::make_unique<KovCommandPU>(u"CommandPU", lMgr, 200, nullptr, 0u, nullptr, true, nullptr, kWorkers,
                                             kWorkers, kWorkers);
  ASSERT_EQ(lpPU->StartThreads(), S_OK);

  struct Entered {
    FakeCommand* command;
    std::shared_ptr<CommandTrace> trace;
  };
  std::vector<std::vector<Entered>> lEntered(kHosts);
  std::atomic<int> lEnterFailures{0};
  std::vector<std::thread> lHosts;
  for (int h = 0; h < kHosts; ++h) {
    lHosts.emplace_back([&, h] {
      std::vector<Entered>& lMine = lEntered[h];
      lMine.reserve(kCommandsPerHost);
      for (int i = 0; i < kCommandsPerHost; ++i) {
        auto lTrace = std::make_shared<CommandTrace>();
        auto* lpCommand = new FakeCommand(h * kCommandsPerHost + i, h, lTrace);
        lMine.push_back({lpCommand, lTrace});
        if (lpPU->Enter(lpCommand) != S_OK) lEnterFailures.fetch_add(1);
        // Kill the command just entered (mostly still waiting) every third
        // time, and an older one (waiting, running or long gone) every fifth.
        // A command already run and deleted is only compared by identity.
        if (i % 3 == 0) static_cast<void>(lpPU->Kill(lpCommand));
        if (i % 5 == 0 && i >= 4) static_cast<void>(lpPU->Kill(lMine[i - 4].command));
      }
    });
  }
  for (auto& t : lHosts) t.join();
  EXPECT_EQ(lEnterFailures.load(), 0);

  // Every command still queued is taken and run by the workers.
  const auto lDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int lLoad = -1;
  while (std::chrono::steady_clock::now() < lDeadline) {
    ASSERT_EQ(lpPU->GetLoad(&lLoad), S_OK);
    if (lLoad == 0) break;
    std::this_thread::yield();
  }
  ASSERT_EQ(lLoad, 0);
  ASSERT_EQ(lpPU->StopThreads(), S_OK);
  ASSERT_EQ(lpPU->WaitForPUCompletion(30000), S_OK);
  lpPU.reset();

  int lRun = 0, lKilled = 0;
  for (auto& lMine : lEntered) {
    for (Entered& e : lMine) {
      const int lExecuted = e.trace->executed.load();
      const int lDeleted = e.trace->deleted.load();
      ASSERT_LE(lExecuted, 1);
      if (lDeleted == 1) {
        EXPECT_EQ(lExecuted, 1) << "deleted without being run";
        ++lRun;
      } else {
        ASSERT_EQ(lDeleted, 0);
        EXPECT_EQ(lExecuted, 0) << "run but not deleted";
        EXPECT_EQ(e.trace->refs.load(), 0) << "killed but its entry kept a reference";
        ++lKilled;
        delete e.command;  // a killed command is back with its host
      }
    }
  }
  EXPECT_EQ(lRun + lKilled, kHosts * kCommandsPerHost);
  EXPECT_GT(lRun, 0);
  EXPECT_GT(lKilled, 0);
}

// A command that counts the commands alive, so that one neither deleted by a
// worker nor handed back to its host shows up at the end.
class CountedCommand : public FakeCommand {
 public:
  CountedCommand(int id, std::shared_ptr<CommandTrace> trace, std::atomic<int>& live)
      : FakeCommand(id, id % 7, std::move(trace)), mLive(live) {
    mLive.fetch_add(1);
  }
  ~CountedCommand() override { mLive.fetch_sub(1); }

 private:
  std::atomic<int>& mLive;
};

// What one command does when run: the cases a worker must survive.
void Script(FakeCommand& command, int n) {
  switch (n % 8) {
    case 1:
      command.SetExecute([]() -> HRESULT { throw QBase::Message(u"churn: base exception"); });
      break;
    case 3:
      command.SetExecute([]() -> HRESULT { throw std::runtime_error("churn: unknown exception"); });
      break;
    case 5:
      command.SetExecute([]() -> HRESULT { throw 0xC0000005u; });  // a structured exception's code
      break;
    case 6:
      command.SetExecute([]() -> HRESULT { return E_FAIL; });
      break;
    default:
      break;  // succeeds
  }
}

// Releasing a worker cancels it at any point of its loop, also just after it
// has taken a command; it then puts the command back for another worker.
// Workers keep being added and released (between 1 and 32 of them) while
// host threads enter and kill commands, some of which throw from Execute.
TEST(KovCommandPUStressTest, WorkerChurnLosesRunsTwiceOrFreesNoCommand) {
  constexpr int kHosts = 4;
  constexpr int kMinWorkers = 1;
  constexpr int kMaxWorkers = 32;
  // Three seconds, or as long as KOV_STRESS_SECONDS says for a soak.
  const std::chrono::milliseconds lLoadTime =
      std::getenv("KOV_STRESS_SECONDS") != nullptr ? KovStress::RunTime() : std::chrono::milliseconds(3000);
  // Keeps the memory of a run on a fast machine in bounds.
  constexpr int kMostCommandsPerHost = 200000;

  QKovJobExec::Initializer lInit;  // routers at their defaults: trace levels off
  KovThreadMgr lMgr;
  auto lpPU = std::make_unique<KovCommandPU>(u"CommandPU", lMgr, 201, nullptr, 0u, nullptr, true, nullptr, kMinWorkers,
                                             kMaxWorkers, 8);
  ASSERT_EQ(lpPU->StartThreads(), S_OK);
  KovThreadPool* lpPool = nullptr;
  ASSERT_EQ(lpPU->GetThreadPool(&lpPool), S_OK);

  // The churn: the worker count walks to one random target after another,
  // one thread at a time, until the commands have drained.
  std::atomic<bool> lStopChurn{false};
  std::atomic<int> lAdded{0}, lReleased{0}, lSmallest{kMaxWorkers}, lLargest{0};
  std::thread lChurn([&] {
    std::mt19937 lRandom(11);
    std::uniform_int_distribution<int> lTarget(kMinWorkers, kMaxWorkers);
    while (!lStopChurn.load()) {
      const int lWanted = lTarget(lRandom);
      int lSize = lpPool->Size();
      while (lSize != lWanted && !lStopChurn.load()) {
        if (lSize < lWanted) {
          if (lpPU->AddThread() != S_OK) break;
          lAdded.fetch_add(1);
        } else {
          if (lpPU->ReleaseThread() != S_OK) break;
          lReleased.fetch_add(1);
        }
        lSize = lpPool->Size();
        if (lSize < lSmallest.load()) lSmallest.store(lSize);
        if (lSize > lLargest.load()) lLargest.store(lSize);
      }
    }
  });

  struct Entered {
    FakeCommand* command;
    std::shared_ptr<CommandTrace> trace;
  };
  std::atomic<int> lLive{0};
  std::vector<std::vector<Entered>> lEntered(kHosts);
  std::atomic<int> lEnterFailures{0}, lKillCalls{0}, lTakes{0};
  const auto lLoadEnd = std::chrono::steady_clock::now() + lLoadTime;
  std::vector<std::thread> lHosts;
  for (int h = 0; h < kHosts; ++h) {
    lHosts.emplace_back([&, h] {
      std::vector<Entered>& lMine = lEntered[h];
      for (int i = 0; i < kMostCommandsPerHost && std::chrono::steady_clock::now() < lLoadEnd; ++i) {
        auto lTrace = std::make_shared<CommandTrace>();
        auto* lpCommand = new CountedCommand(h * kMostCommandsPerHost + i, lTrace, lLive);
        Script(*lpCommand, i);
        // The entry holds the first reference, a worker that takes the
        // command the second.
        lpCommand->SetOnAddRef([&lTakes](int refs) {
          if (refs >= 2) lTakes.fetch_add(1);
        });
        lMine.push_back({lpCommand, lTrace});
        if (lpPU->Enter(lpCommand) != S_OK) lEnterFailures.fetch_add(1);
        // Kill the command just entered every third time and an older one
        // (waiting, taken, put back or long gone) every fifth. Kill looks a
        // command up by identity and touches it only while it is queued.
        if (i % 3 == 0) {
          static_cast<void>(lpPU->Kill(lpCommand));
          lKillCalls.fetch_add(1);
        }
        if (i % 5 == 0 && i >= 4) {
          static_cast<void>(lpPU->Kill(lMine[i - 4].command));
          lKillCalls.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : lHosts) t.join();

  // The commands still queued drain while the churn goes on (a bounded poll
  // of the load; what is left when it gives up counts as lost).
  const auto lDrainEnd = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int lLoad = -1;
  while (std::chrono::steady_clock::now() < lDrainEnd) {
    ASSERT_EQ(lpPU->GetLoad(&lLoad), S_OK);
    if (lLoad == 0) break;
    std::this_thread::yield();
  }
  lStopChurn.store(true);
  lChurn.join();
  ASSERT_EQ(lpPU->StopThreads(), S_OK);
  ASSERT_EQ(lpPU->WaitForPUCompletion(30000), S_OK);
  lpPU.reset();  // deletes whatever is still queued

  // Run: run once and deleted by its worker. Killed: never run, handed back
  // with no reference left. Duplicated: run or deleted more than once, or
  // run and handed back as well. Lost: deleted without being run (only the
  // destructor's drain does that), or handed back still referenced.
  int lCommands = 0, lRun = 0, lKilled = 0, lLost = 0, lDuplicated = 0;
  for (auto& lMine : lEntered) {
    for (Entered& e : lMine) {
      ++lCommands;
      const int lExecuted = e.trace->executed.load();
      const int lDeleted = e.trace->deleted.load();
      if (lExecuted > 1 || lDeleted > 1 || (lExecuted == 1 && lDeleted == 0)) {
        ++lDuplicated;
      } else if (lExecuted == 1) {
        ++lRun;
      } else if (lDeleted == 1 || e.trace->refs.load() != 0) {
        ++lLost;
      } else {
        ++lKilled;
      }
      if (lDeleted == 0) delete e.command;  // back with its host
    }
  }
  const int lLeaked = lLive.load();
  std::printf("[ churn    ] commands %d, run %d, killed %d, lost %d, duplicated %d, leaked %d; "
              "kill calls %d, put back %d; workers %d..%d, %d added, %d released; load left %d\n",
              lCommands, lRun, lKilled, lLost, lDuplicated, lLeaked, lKillCalls.load(), lTakes.load() - lRun,
              lSmallest.load(), lLargest.load(), lAdded.load(), lReleased.load(), lLoad);

  EXPECT_EQ(lEnterFailures.load(), 0);
  EXPECT_EQ(lLoad, 0);
  EXPECT_EQ(lLost, 0);
  EXPECT_EQ(lDuplicated, 0);
  EXPECT_EQ(lLeaked, 0);
  EXPECT_EQ(lRun + lKilled, lCommands);
  EXPECT_LE(lKilled, lKillCalls.load());
  EXPECT_GT(lRun, 0);
  EXPECT_GT(lKilled, 0);
  // The churn really moved the workers across the whole range.
  EXPECT_EQ(lSmallest.load(), kMinWorkers);
  EXPECT_EQ(lLargest.load(), kMaxWorkers);
  EXPECT_GT(lReleased.load(), 0);
  EXPECT_GE(lTakes.load(), lRun);
}

}  // namespace
