#include "jobs/KovTimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "QDataType/Clock.h"
#include "QSynch/Event.h"

namespace {

using QDataType::DateTime;
using QDataType::TimeSpan;

// A timer task running a function; counts the live tasks when asked to.
class FnTask final : public KovTimerTask {
 public:
  explicit FnTask(std::function<void()> body, std::atomic<int>* live = nullptr) : mBody(std::move(body)), mpLive(live) {
    if (mpLive) ++*mpLive;
  }
  void Run() override { mBody(); }
  KovTimerTask* Clone() override { return new FnTask(mBody, mpLive); }
  void IncrementReference() override { ++mRefs; }
  void DecrementReference() override {
    if (--mRefs == 0) delete this;
  }

 private:
  ~FnTask() override {
    if (mpLive) --*mpLive;
  }
  std::function<void()> mBody;
  std::atomic<int>* mpLive;
  std::atomic<int> mRefs{0};
};

DateTime Now() { return DateTime::NowUTC(); }
DateTime In(int64_t ms) { return Now() + TimeSpan(ms); }

bool Schedule(KovTimer& timer, DateTime due, int32_t id, std::function<void()> body, std::atomic<int>* live = nullptr) {
  return timer.Insert(new KovTimerEntry(due, new FnTask(std::move(body), live), id));
}

// Bounded poll of a condition, in real time.
bool Eventually(const std::function<bool()>& cond) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// Bounded in real time: a timed wait on the event would follow the manual
// clock, which stands still, and so never end when the event stays unset.
bool Signalled(QSynch::Event& e) { return Eventually([&] { return e.IsSet(); }); }

// Records the order in which tasks run.
struct Recorder {
  std::mutex mutex;
  std::vector<int> order;
  std::function<void()> Note(int id) {
    return [this, id] {
      std::lock_guard<std::mutex> g(mutex);
      order.push_back(id);
    };
  }
};

TEST(KovTimerTest, FiresInDueOrderWithEqualDueTimesInInsertionOrder) {
  QDataType::ScopedManualClock clock;
  Recorder rec;
  QSynch::Event last(false);
  KovTimer timer(false);
  ASSERT_TRUE(Schedule(timer, In(30), 1, [&] { rec.Note(1)(); last.Set(); }));
  ASSERT_TRUE(Schedule(timer, In(10), 2, rec.Note(2)));
  ASSERT_TRUE(Schedule(timer, In(20), 3, rec.Note(3)));
  ASSERT_TRUE(Schedule(timer, In(10), 4, rec.Note(4)));
  ASSERT_TRUE(Schedule(timer, In(10), 5, rec.Note(5)));
  timer.Start();
  clock->Advance(30);
  ASSERT_TRUE(Signalled(last));
  timer.Stop();
  EXPECT_EQ(rec.order, (std::vector<int>{2, 4, 5, 3, 1}));
  EXPECT_EQ(timer.GetScheduledCount(), 0u);
}

TEST(KovTimerTest, PastDueTimeFiresAtOnce) {
  QDataType::ScopedManualClock clock;
  QSynch::Event fired(false);
  KovTimer timer(true);  // last, so that it stops before the events go
  ASSERT_TRUE(Schedule(timer, In(-5000), 9, [&] { fired.Set(); }));
  EXPECT_TRUE(Signalled(fired));
}

TEST(KovTimerTest, SecondEntryForAScheduledIdIsRefusedAndReleased) {
  std::atomic<int> live{0};
  KovTimer timer(false);
  EXPECT_TRUE(Schedule(timer, In(1000), 7, [] {}, &live));
  EXPECT_FALSE(Schedule(timer, In(10), 7, [] {}, &live));
  EXPECT_EQ(live.load(), 1);  // the refused entry and its task are gone
  EXPECT_EQ(timer.GetScheduledCount(), 1u);
  EXPECT_TRUE(Schedule(timer, In(10), 8, [] {}, &live));
  EXPECT_EQ(timer.GetScheduledCount(), 2u);
}

// While a task runs, the thread does not touch the wake event, so its state
// shows exactly which schedule changes woke the thread.
struct BlockingTask {
  QSynch::Event started{false};
  QSynch::Event go{false};
  std::function<void()> Body() {
    return [this] {
      started.Set();
      go.Wait();
    };
  }
};

TEST(KovTimerTest, WakesOnlyWhenTheEarliestEntryChanges) {
  QDataType::ScopedManualClock clock;
  BlockingTask blocker;
  KovTimer timer(true);  // last, so that it stops before the events go
  ASSERT_TRUE(Schedule(timer, In(100), 1, [] {}));
  ASSERT_TRUE(Schedule(timer, In(-1), 2, blocker.Body()));
  ASSERT_TRUE(Signalled(blocker.started));
  ASSERT_FALSE(timer.IsWakeSignalled());

  ASSERT_TRUE(Schedule(timer, In(200), 3, [] {}));  // later than the first: no wake
  EXPECT_FALSE(timer.IsWakeSignalled());
  timer.CancelById(3);  // not the first: no wake
  timer.CancelById(42);  // nothing scheduled: no wake, nothing changes
  EXPECT_FALSE(timer.IsWakeSignalled());
  EXPECT_EQ(timer.GetScheduledCount(), 1u);

  ASSERT_TRUE(Schedule(timer, In(50), 4, [] {}));  // earlier than the first: wake
  EXPECT_TRUE(timer.IsWakeSignalled());
  blocker.go.Set();
  timer.Stop();
}

TEST(KovTimerTest, CancellingTheFirstEntryWakesAndItNeverFires) {
  QDataType::ScopedManualClock clock;
  BlockingTask blocker;
  std::atomic<bool> cancelledRan{false};
  QSynch::Event secondFired(false);
  KovTimer timer(true);  // last, so that it stops before the events go
  ASSERT_TRUE(Schedule(timer, In(100), 1, [&] { cancelledRan = true; }));
  ASSERT_TRUE(Schedule(timer, In(200), 2, [&] { secondFired.Set(); }));
  ASSERT_TRUE(Schedule(timer, In(-1), 3, blocker.Body()));
  ASSERT_TRUE(Signalled(blocker.started));
  ASSERT_FALSE(timer.IsWakeSignalled());

  timer.CancelById(1);
  EXPECT_TRUE(timer.IsWakeSignalled());
  EXPECT_FALSE(timer.IsScheduled(1));
  blocker.go.Set();
  clock->Advance(200);
  ASSERT_TRUE(Signalled(secondFired));
  EXPECT_FALSE(cancelledRan.load());
}

TEST(KovTimerTest, EarlierInsertShortensTheWait) {
  QDataType::ScopedManualClock clock;
  std::atomic<bool> laterRan{false};
  QSynch::Event earlierFired(false);
  KovTimer timer(true);  // last, so that it stops before the events go
  ASSERT_TRUE(Schedule(timer, In(1000), 1, [&] { laterRan = true; }));
  // The thread is waiting for the first entry once it has taken the wake.
  ASSERT_TRUE(Eventually([&] { return !timer.IsWakeSignalled(); }));
  ASSERT_TRUE(Schedule(timer, In(10), 2, [&] { earlierFired.Set(); }));
  clock->Advance(10);  // without a wake the thread would still wait for 1000
  ASSERT_TRUE(Signalled(earlierFired));
  EXPECT_FALSE(laterRan.load());
  EXPECT_TRUE(timer.IsScheduled(1));
}

TEST(KovTimerTest, DueTimeBeyondTheLongestWaitIsWaitedForInPieces) {
  QDataType::ScopedManualClock clock;
  const int64_t far = 2 * KovTimer::kLongestWaitMs + 10;
  QSynch::Event farFired(false), marker(false);
  std::atomic<bool> farRan{false};
  KovTimer timer(true);  // last, so that it stops before the events go
  ASSERT_TRUE(Schedule(timer, In(far), 1, [&] { farRan = true; farFired.Set(); }));

  clock->Advance(KovTimer::kLongestWaitMs + 5);  // past the first piece, not yet due
  ASSERT_TRUE(Schedule(timer, In(0), 2, [&] { marker.Set(); }));
  ASSERT_TRUE(Signalled(marker));
  EXPECT_FALSE(farRan.load());

  // No insert now: the thread must come out of its piece by itself.
  clock->Advance(far - (KovTimer::kLongestWaitMs + 5));
  EXPECT_TRUE(Signalled(farFired));
}

TEST(KovTimerTest, FollowUpFromARunningTaskIsScheduledUnlessItsIdWasCancelled) {
  for (bool cancelWhileRunning : {false, true}) {
    SCOPED_TRACE(cancelWhileRunning ? "cancelled while running" : "not cancelled");
    QDataType::ScopedManualClock clock;
    BlockingTask blocker;
    QSynch::Event done(false);
    std::atomic<bool> rescheduled{false};
    KovTimer timer(true);  // last, so that it stops before the events go
    ASSERT_TRUE(Schedule(timer, In(-1), 5, [&] {
      blocker.Body()();
      rescheduled = timer.Reschedule(new KovTimerEntry(In(60000), new FnTask([] {}), 5));
      done.Set();
    }));
    ASSERT_TRUE(Signalled(blocker.started));
    if (cancelWhileRunning) timer.CancelById(5);
    blocker.go.Set();
    ASSERT_TRUE(Signalled(done));
    EXPECT_EQ(rescheduled.load(), !cancelWhileRunning);
    EXPECT_EQ(timer.IsScheduled(5), !cancelWhileRunning);
  }
}

TEST(KovTimerTest, RescheduleOutsideARunningTaskIsDropped) {
  std::atomic<int> live{0};
  KovTimer timer(false);
  EXPECT_FALSE(timer.Reschedule(new KovTimerEntry(In(10), new FnTask([] {}, &live), 3)));
  EXPECT_EQ(live.load(), 0);
  EXPECT_EQ(timer.GetScheduledCount(), 0u);
}

TEST(KovTimerTest, StopWaitsForTheRunningTaskAndKeepsTheSchedule) {
  QDataType::ScopedManualClock clock;
  std::atomic<int> live{0};
  BlockingTask blocker;
  QSynch::Event fired(false);
  auto timer = std::make_unique<KovTimer>(true);
  std::atomic<bool> finished{false};
  ASSERT_TRUE(Schedule(*timer, In(-1), 1, [&] { blocker.Body()(); finished = true; }, &live));
  for (int id = 2; id <= 4; ++id) ASSERT_TRUE(Schedule(*timer, In(1000 * id), id, [] {}, &live));
  ASSERT_TRUE(Signalled(blocker.started));

  std::atomic<bool> finishedSeenByStop{false};
  std::thread stopper([&] {
    timer->Stop();
    finishedSeenByStop = finished.load();
  });
  blocker.go.Set();
  stopper.join();
  EXPECT_TRUE(finishedSeenByStop.load());
  EXPECT_FALSE(timer->IsStarted());
  EXPECT_EQ(timer->GetScheduledCount(), 3u);

  // Entries inserted while stopped wait; a new start fires them.
  ASSERT_TRUE(Schedule(*timer, In(-1), 9, [&] { fired.Set(); }, &live));
  timer->Start();
  ASSERT_TRUE(Signalled(fired));
  timer->Stop();
  EXPECT_EQ(timer->GetScheduledCount(), 3u);
  timer.reset();
  EXPECT_EQ(live.load(), 0);  // the destructor released every entry and task
}

TEST(KovTimerTest, ThrowingTaskDoesNotEndTheThread) {
  QDataType::ScopedManualClock clock;
  QSynch::Event fired(false);
  KovTimer timer(true);  // last, so that it stops before the events go
  ASSERT_TRUE(Schedule(timer, In(-2), 1, [] { throw std::runtime_error("task failed"); }));
  ASSERT_TRUE(Schedule(timer, In(-1), 2, [&] { fired.Set(); }));
  EXPECT_TRUE(Signalled(fired));
}

}  // namespace
