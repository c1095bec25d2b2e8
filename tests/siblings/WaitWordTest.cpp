#include "QSynch/WaitWord.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "QSynch/Thread.h"
#include "support/KernelThreadView.h"
#include "support/KovEventually.h"

namespace {

using KovTest::Eventually;
using QSynch::WaitWord;

// Lets every sleeper of the word go, whatever a failed check left behind,
// so that a test that failed still ends.
void Release(std::atomic<uint32_t>& word) {
  word.fetch_add(1000);
  WaitWord::WakeAll(word);
}

// A thread that calls Wait once on the word and records that it returned.
// Whether it sleeps is seen from outside, in the kernel's view of it.
class Sleeper {
 public:
  Sleeper(std::atomic<uint32_t>& word, uint32_t expected)
      : mWord(word), mThread([this, expected] {
          mTid.store(QSynch::CurrentThreadId());
          WaitWord::Wait(mWord, expected);
          mReturned.store(true);
        }) {
    while (mTid.load() == 0) std::this_thread::yield();
  }
  ~Sleeper() {
    if (!Returned()) Release(mWord);
    mThread.join();
  }
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;

  bool Returned() const { return mReturned.load(); }
  bool WaitUntilReturned() const { return Eventually([this] { return Returned(); }); }
  // True once the thread sleeps in Wait (false if it returned instead).
  bool WaitUntilAsleep() const { return View().WaitUntilSleepsOnAWord(&mReturned); }
  bool IsAsleep() const { return !Returned() && View().SleepsOnAWord(); }

 private:
  KovTest::KernelThreadView View() const { return KovTest::KernelThreadView(mTid.load()); }

  std::atomic<uint32_t>& mWord;
  std::atomic<uint64_t> mTid{0};
  std::atomic<bool> mReturned{false};
  std::thread mThread;
};

struct MovedCase {
  uint32_t held;
  uint32_t expected;
};

// A word that does not hold the expected value is no reason to sleep,
// whatever the two values (both ends of the range included).
TEST(WaitWordTest, WaitReturnsAtOnceWhenTheWordHoldsAnotherValue) {
  const MovedCase cases[] = {{6, 5}, {0, UINT32_MAX}, {UINT32_MAX, 0}, {0x80000000u, 0x7fffffffu}};
  for (const MovedCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "held " << c.held << ", expected " << c.expected);
    std::atomic<uint32_t> word{c.held};
    Sleeper sleeper(word, c.expected);
    EXPECT_TRUE(sleeper.WaitUntilReturned());
    }
}

// A sleep in progress ends with a wake sent after the word moved.
TEST(WaitWordTest, WakeOneAfterTheWordMovedEndsASleep) {
  std::atomic<uint32_t> word{5};
  Sleeper sleeper(word, 5);
  ASSERT_TRUE(sleeper.WaitUntilAsleep());
  word.store(6);
  WaitWord::WakeOne(word);
  EXPECT_TRUE(sleeper.WaitUntilReturned());
}

// A wake with nobody asleep is lost on purpose: it does not end the next
// sleep on the word (the word, not a stored token, says when to go on).
TEST(WaitWordTest, WakeWithNoSleeperDoesNotEndALaterSleep) {
  std::atomic<uint32_t> word{3};
  WaitWord::WakeOne(word);
  WaitWord::WakeAll(word);
  Sleeper sleeper(word, 3);
  EXPECT_TRUE(sleeper.WaitUntilAsleep());
  word.store(4);
  WaitWord::WakeOne(word);
  EXPECT_TRUE(sleeper.WaitUntilReturned());
}

// WakeOne lets one of several sleepers go and leaves the others asleep;
// WakeAll lets the rest go.
TEST(WaitWordTest, WakeOneEndsOneSleepAndWakeAllEndsTheRest) {
  constexpr int kSleepers = 3;
  std::atomic<uint32_t> word{7};
  std::vector<std::unique_ptr<Sleeper>> sleepers;
  for (int i = 0; i < kSleepers; ++i) sleepers.push_back(std::make_unique<Sleeper>(word, 7));
  for (auto& sleeper : sleepers) ASSERT_TRUE(sleeper->WaitUntilAsleep());
  auto returned = [&] {
    int n = 0;
    for (auto& sleeper : sleepers) n += sleeper->Returned() ? 1 : 0;
    return n;
  };

  word.store(8);
  WaitWord::WakeOne(word);
  EXPECT_TRUE(Eventually([&] { return returned() >= 1; }));
  EXPECT_EQ(returned(), 1);
  for (auto& sleeper : sleepers) {
    if (!sleeper->Returned()) {
      EXPECT_TRUE(sleeper->IsAsleep());
    }
  }

  WaitWord::WakeAll(word);
  EXPECT_TRUE(Eventually([&] { return returned() == kSleepers; }));
}

// Two threads hand a turn back and forth through one word, each sleeping
// until the other moves it. A wake that fell between a sleeper's look at
// the word and its sleep would be lost and stop both; the main thread sees
// that as a stall and fails the test.
TEST(WaitWordTest, NoWakeIsLostBetweenTheLookAndTheSleep) {
  std::atomic<uint32_t> turn{0};  // even: the first thread's turn
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> handed{0};
  auto player = [&](uint32_t parity) {
    for (;;) {
      uint32_t seen = turn.load();
      while ((seen & 1u) != parity && !stop.load()) {
        WaitWord::Wait(turn, seen);
        seen = turn.load();
      }
      if (stop.load()) return;
      turn.fetch_add(1);
      handed.fetch_add(1);
      WaitWord::WakeOne(turn);
    }
  };
  std::thread first(player, 0u);
  std::thread second(player, 1u);

  // One second of turns; past it, the loop goes on until the count moves
  // once more, so that a stall near the end is seen too.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  bool stalled = false;
  uint64_t last = 0;
  auto lastMove = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < end || handed.load() == last) {
    const uint64_t now = handed.load();
    if (now != last) {
      last = now;
      lastMove = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - lastMove > std::chrono::seconds(10)) {
      stalled = true;
      break;
    }
    std::this_thread::yield();
  }
  stop.store(true);
  Release(turn);
  first.join();
  second.join();
  std::printf("wait word ping-pong: handed=%llu stalled=%d\n", static_cast<unsigned long long>(handed.load()),
              stalled ? 1 : 0);
  EXPECT_FALSE(stalled);
  EXPECT_GT(handed.load(), 0u);
}

// The id is the kernel's: the main thread's is the process id, every thread
// has its own, and each is one of this process's threads.
TEST(CurrentThreadIdTest, IsTheKernelsIdOfTheCallingThread) {
  EXPECT_EQ(QSynch::CurrentThreadId(), static_cast<uint64_t>(getpid()));
  EXPECT_EQ(QSynch::CurrentThreadId(), QSynch::CurrentThreadId());
  constexpr int kThreads = 4;
  std::vector<uint64_t> ids(kThreads, 0);
  std::vector<char> states(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&ids, &states, i] {
      ids[i] = QSynch::CurrentThreadId();
      states[i] = KovTest::KernelThreadView(ids[i]).State();  // running: the kernel lists it
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<uint64_t> distinct(ids.begin(), ids.end());
  distinct.insert(static_cast<uint64_t>(getpid()));
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads + 1));
  for (char state : states) EXPECT_EQ(state, 'R');
}

}  // namespace
