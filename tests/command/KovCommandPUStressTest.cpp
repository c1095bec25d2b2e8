// Host threads entering and killing commands while sixteen workers run them:
// every command is run exactly once or killed, never both, never lost.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "KovThreadMgr.h"
#include "command/FakeCommand.h"
#include "command/KovCommandPU.h"
#include "frame/QKovJobExecInitializer.h"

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

}  // namespace
