#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <latch>
#include <memory>
#include <ostream>
#include <thread>
#include <vector>

#include "QDataType/Clock.h"
#include "QSynch/AtomicLong.h"
#include "QSynch/CriticalSection.h"
#include "QSynch/Event.h"
#include "QSynch/PlainCriticalSection.h"
#include "QSynch/RWLock.h"
#include "QSynch/ReadEpoch.h"
#include "QSynch/Semaphore.h"
#include "QSynch/Thread.h"
#include "support/KovSleepingWaiters.h"
#include "support/LockWatch.h"

namespace {

TEST(AtomicLongTest, PrefixReturnsNewPostfixOld) {
  QSynch::AtomicLong v(5);
  EXPECT_EQ(++v, 6);
  EXPECT_EQ(v++, 6);
  EXPECT_EQ(--v, 6);
  EXPECT_EQ(v.Exchange(100), 6);
  EXPECT_EQ(v.CompareExchange(7, 99), 100);  // no swap
  EXPECT_EQ(v.CompareExchange(7, 100), 100);
  EXPECT_EQ(static_cast<int32_t>(v), 7);
}

TEST(LockObserverTest, ReportsEveryAcquisitionAndReleaseOnItsThread) {
  KovTest::LockWatch watch;
  auto cs = QSynch::CreateCriticalSection(QSynch::LockCategory(36));
  auto rw = QSynch::CreateRWLock(QSynch::LockCategory(9));
  {
    QSynch::SmartReadLock read(*rw);
    QSynch::SmartCSLock outer(*cs);
    QSynch::SmartCSLock inner(*cs);  // re-entrant: reported again
    EXPECT_EQ(KovTest::LockWatch::HeldByThisThread(), (std::vector<int32_t>{9, 36, 36}));
    std::vector<int32_t> elsewhere{-1};
    std::thread other([&] {
      elsewhere = KovTest::LockWatch::HeldByThisThread();
      EXPECT_FALSE(cs->TryLock());  // a failed try reports nothing
    });
    other.join();
    EXPECT_TRUE(elsewhere.empty());
  }
  EXPECT_TRUE(KovTest::LockWatch::HeldByThisThread().empty());
  {
    QSynch::SmartWriteLock write(*rw);
    EXPECT_EQ(KovTest::LockWatch::HeldByThisThread(), (std::vector<int32_t>{9}));
  }
  EXPECT_TRUE(KovTest::LockWatch::HeldByThisThread().empty());
}

TEST(CriticalSectionTest, IsReentrantAndExcludesOtherThreads) {
  auto cs = QSynch::CreateCriticalSection(QSynch::LockCategory(456));
  EXPECT_EQ(cs->GetCategory(), 456);
  int counter = 0;
  {
    QSynch::SmartCSLock outer(*cs);
    QSynch::SmartCSLock inner(*cs);  // same thread: no deadlock
    std::thread t([&] { EXPECT_FALSE(cs->TryLock()); });
    t.join();
  }
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      for (int k = 0; k < 10000; ++k) {
        QSynch::SmartCSLock l(*cs);
        ++counter;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(counter, 40000);
}

TEST(PlainCriticalSectionTest, IsNotReentrantAndExcludesOtherThreads) {
  auto cs = QSynch::CreatePlainCriticalSection(QSynch::LockCategory(456));
  EXPECT_EQ(cs->GetCategory(), 456);
  {
    QSynch::SmartPlainCSLock held(*cs);
    EXPECT_FALSE(cs->TryLock());  // not even for its holder
    std::thread t([&] { EXPECT_FALSE(cs->TryLock()); });
    t.join();
  }
  ASSERT_TRUE(cs->TryLock());
  cs->Unlock();
}

// Waiters that find the lock held spin and then sleep on it; each Unlock
// that sees sleepers wakes one. A plain counter shows the exclusion (and,
// under ThreadSanitizer, that each holder sees the last one's writes).
TEST(PlainCriticalSectionTest, WaitersPiledUpBehindAHolderAllGetInOneAtATime) {
  QSynch::PlainCriticalSection cs(QSynch::LockCategory(456));
  constexpr int kThreads = 8, kRounds = 20000;
  int counter = 0;
  std::atomic<int> inside{0};
  std::latch ready(kThreads + 1);
  std::vector<std::thread> ts;
  cs.Lock();
  for (int i = 0; i < kThreads; ++i) {
    ts.emplace_back([&] {
      ready.arrive_and_wait();
      for (int k = 0; k < kRounds; ++k) {
        QSynch::SmartPlainCSLock l(cs);
        EXPECT_EQ(inside.fetch_add(1), 0);
        ++counter;
        inside.fetch_sub(1);
      }
    });
  }
  ready.arrive_and_wait();
  EXPECT_EQ(counter, 0);  // nobody got past the holder
  cs.Unlock();
  for (auto& t : ts) t.join();
  EXPECT_EQ(counter, kThreads * kRounds);
  EXPECT_TRUE(cs.TryLock());  // left free
  cs.Unlock();
}

// Waiters that have gone to sleep on the held lock (not only spun) are woken
// one after another: the first Unlock wakes one, and each waiter that got
// in from its sleep keeps the lock marked as slept on, so its own Unlock
// wakes the next. A waiter left asleep shows as one that never gets in.
TEST(PlainCriticalSectionTest, WaitersAsleepBehindAHolderAreWokenOneByOne) {
  QSynch::PlainCriticalSection cs(QSynch::LockCategory(456));
  cs.Lock();
  KovTest::KovSleepingWaiters waiters(3, [&] { QSynch::SmartPlainCSLock l(cs); });
  EXPECT_TRUE(waiters.WaitUntilAllAsleep());
  EXPECT_EQ(waiters.GotThrough(), 0);
  cs.Unlock();
  EXPECT_TRUE(waiters.WaitUntilAllGotThrough());
  EXPECT_TRUE(cs.TryLock());  // left free
  cs.Unlock();
}

TEST(RWLockTest, ReadersShareWritersExclude) {
  auto lock = QSynch::CreateRWLock(QSynch::LockCategory(9));
  EXPECT_EQ(lock->GetCategory(), 9);
  std::latch bothReading(2);
  std::thread a([&] { QSynch::SmartReadLock r(*lock); bothReading.arrive_and_wait(); });
  std::thread b([&] { QSynch::SmartReadLock r(*lock); bothReading.arrive_and_wait(); });
  a.join();
  b.join();  // would hang if readers excluded each other
  int value = 0;
  std::vector<std::thread> ws;
  for (int i = 0; i < 4; ++i)
    ws.emplace_back([&] {
      for (int k = 0; k < 5000; ++k) {
        QSynch::SmartWriteLock w(*lock);
        ++value;
      }
    });
  for (auto& t : ws) t.join();
  EXPECT_EQ(value, 20000);
}

// Both kinds of read/write lock keep one contract.
struct RWLockKind {
  const char* name;
  std::unique_ptr<QSynch::RWLock> (*make)(QSynch::EnumZunLockStackCategory);
  friend void PrintTo(const RWLockKind& kind, std::ostream* os) { *os << kind.name; }
};

class RWLockContractTest : public ::testing::TestWithParam<RWLockKind> {};

TEST_P(RWLockContractTest, ReadersShareAndKeepTheirCategory) {
  auto lock = GetParam().make(QSynch::LockCategory(9));
  EXPECT_EQ(lock->GetCategory(), 9);
  EXPECT_EQ(lock->IsReadMostly(), std::string(GetParam().name) == "ReadMostly");
  std::latch allReading(3);
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      QSynch::SmartReadLock r(*lock);
      allReading.arrive_and_wait();  // would hang if readers excluded each other
    });
  }
  for (auto& t : readers) t.join();
}

// Writers change two values that readers must always see equal; readers
// and writers run flat out for a bounded time. A reader inside a writer's
// section (or two writers at once) shows as unequal values, and to
// ThreadSanitizer as a race on the plain ints.
TEST_P(RWLockContractTest, WritersExcludeReadersAndEachOtherUnderContention) {
  auto lock = GetParam().make(QSynch::LockCategory(9));
  int first = 0;
  int second = 0;
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0};
  std::atomic<long> writes{0};
  std::atomic<long> torn{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < 6; ++r) {
    threads.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        QSynch::SmartReadLock read(*lock);
        if (first != second) torn.fetch_add(1);
        reads.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        QSynch::SmartWriteLock write(*lock);
        ++first;
        ++second;
        writes.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  stop = true;
  for (auto& t : threads) t.join();
  std::printf("[ %s ] %ld reads, %ld writes\n", GetParam().name, reads.load(), writes.load());
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(first, writes.load());
  EXPECT_EQ(second, writes.load());
  EXPECT_GT(writes.load(), 0);  // writers get the lock among busy readers
}

INSTANTIATE_TEST_SUITE_P(Kinds, RWLockContractTest,
                         ::testing::Values(RWLockKind{"Plain", &QSynch::CreateRWLock},
                                           RWLockKind{"ReadMostly", &QSynch::CreateReadMostlyRWLock}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReadEpochTest, AWriterWithoutReadersDoesNotWaitAndSectionsNest) {
  QSynch::ReadEpoch epoch;
  epoch.WaitForReaders();
  {
    QSynch::ReadEpoch::ReadSection outer(epoch);
    QSynch::ReadEpoch::ReadSection inner(epoch);
  }
  epoch.WaitForReaders();  // both sections ended: returns at once
}

// Readers borrow the object a shared pointer names, inside a read section;
// a writer replaces it, waits for the readers and then scrubs and frees the
// old one. A reader that still saw the old object after the wait reads the
// scrubbed mark (or, under AddressSanitizer, freed memory). Readers run
// without pause for a bounded time, so the writer also shows that sections
// begun after its replacement do not hold it up.
TEST(ReadEpochTest, NoReaderSeesAnObjectOnceTheWriterHasWaitedForThem) {
  struct Object {
    std::atomic<uint32_t> mark{0x600D};
  };
  QSynch::ReadEpoch epoch;
  std::atomic<Object*> current{new Object};
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0};
  std::atomic<long> stale{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 6; ++r) {
    readers.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        QSynch::ReadEpoch::ReadSection section(epoch);
        const Object* object = current.load(std::memory_order_seq_cst);
        if (object->mark.load(std::memory_order_relaxed) != 0x600D) stale.fetch_add(1);
        reads.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  long replaced = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (std::chrono::steady_clock::now() < deadline) {
    Object* old = current.exchange(new Object, std::memory_order_seq_cst);
    epoch.WaitForReaders();
    old->mark.store(0xDEAD, std::memory_order_relaxed);
    delete old;
    ++replaced;
  }
  stop = true;
  for (auto& t : readers) t.join();
  delete current.load();
  std::printf("[ ReadEpoch ] %ld reads, %ld replacements\n", reads.load(), replaced);
  EXPECT_EQ(stale.load(), 0);
  EXPECT_GT(replaced, 0);
}

TEST(EventTest, ManualResetStaysSignalledForEveryWaiter) {
  auto e = QSynch::CreateEvent(0);
  EXPECT_FALSE(e->IsSet());
  std::atomic<int> passed{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; ++i) ts.emplace_back([&] { if (e->Wait() == 1) ++passed; });
  e->Set();
  for (auto& t : ts) t.join();
  EXPECT_EQ(passed.load(), 3);
  EXPECT_EQ(e->Wait(0), 1);
  e->Reset();
  EXPECT_EQ(e->Wait(0), 0);
  EXPECT_TRUE(QSynch::CreateEvent(1)->IsSet());
}

TEST(EventTest, TimedWaitFollowsTheManualClock) {
  QDataType::ScopedManualClock clock;
  auto e = QSynch::CreateEvent(0);
  std::atomic<int> result{-1};
  const int64_t start = clock->NowMs();
  std::thread waiter([&] { result = e->Wait(60'000); });
  // The waiter's deadline is a minute after it began to wait; keep moving the
  // clock until it gives up. It must give up on clock time alone.
  while (result.load() == -1) clock->Advance(1'000);
  waiter.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_GE(clock->NowMs() - start, 60'000);
}

// A deadline read from the clock once stays where it was put: a wait that
// starts after the clock has already reached it ends at once, and one that
// starts before ends when the clock is moved onto it, not a step later.
TEST(EventTest, WaitUntilEndsAtTheDeadlineItWasGiven) {
  QDataType::ScopedManualClock clock;
  auto e = QSynch::CreateEvent(0);
  const int64_t deadline = clock->NowMs() + 10;
  clock->Advance(10);  // the clock moves between reading it and waiting
  EXPECT_EQ(e->WaitUntil(deadline), 0);
  EXPECT_EQ(e->WaitUntil(deadline - 5), 0);

  std::atomic<int> result{-1};
  std::atomic<bool> waiting{false};
  const int64_t later = clock->NowMs() + 20;
  std::thread waiter([&] {
    waiting = true;
    result = e->WaitUntil(later);
  });
  while (!waiting.load()) std::this_thread::yield();
  clock->Advance(20);  // exactly onto the deadline, and no further
  waiter.join();
  EXPECT_EQ(result.load(), 0);

  e->Set();
  EXPECT_EQ(e->WaitUntil(clock->NowMs() + 1'000), 1);
}

TEST(SemaphoreTest, CountsUpToTheMaximum) {
  auto s = QSynch::CreateSemaphore(0, 2);
  EXPECT_EQ(s->Wait(0), 0);
  EXPECT_TRUE(s->Release());
  EXPECT_TRUE(s->Release());
  EXPECT_FALSE(s->Release());  // would pass the maximum
  EXPECT_FALSE(s->Release(0));
  EXPECT_EQ(s->GetCount(), 2);
  EXPECT_EQ(s->Wait(0), 1);
  EXPECT_TRUE(s->TryWait());
  EXPECT_FALSE(s->TryWait());
}

// The deadline is read once by the caller: a clock moved before the wait
// starts does not move it. An abandoned wait takes no count.
TEST(SemaphoreTest, WaitUntilKeepsItsDeadlineAndAnAbandonedWaitTakesNothing) {
  QDataType::ScopedManualClock clock;
  QSynch::Semaphore sem(0, 10);
  const int64_t deadline = clock->NowMs() + 10;
  clock->Advance(10);
  EXPECT_EQ(sem.WaitUntil(deadline, nullptr), 0);

  std::atomic<bool> abandon{false};
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = sem.WaitUntil(clock->NowMs() + 60'000, &abandon); });
  abandon = true;
  sem.WakeAll();
  waiter.join();
  EXPECT_EQ(result.load(), 0);

  ASSERT_TRUE(sem.Release(1));
  EXPECT_EQ(sem.WaitUntil(clock->NowMs() + 1'000, &abandon), 0);  // abandoned: the count stays
  EXPECT_EQ(sem.GetCount(), 1);
  abandon = false;
  EXPECT_EQ(sem.WaitUntil(clock->NowMs() + 1'000, &abandon), 1);
  EXPECT_EQ(sem.GetCount(), 0);
}

TEST(SemaphoreTest, WakesABlockedWaiter) {
  auto s = QSynch::CreateSemaphore(0, 10);
  std::thread t([&] { EXPECT_EQ(s->Wait(QSynch::kInfinite), 1); });
  s->Release();
  t.join();
  EXPECT_EQ(s->GetCount(), 0);
}

class CountingRunnable final : public QSynch::Runnable {
 public:
  void IncrementReference() override { ++mRefs; }
  void DecrementReference() override { --mRefs; }
  void Run() override { mRan = true; }
  std::atomic<int> mRefs{1};
  std::atomic<bool> mRan{false};
};

TEST(SpawnThreadTest, RunsOnANewThreadHoldingAReferenceUntilRunReturns) {
  CountingRunnable r;
  auto t = QSynch::SpawnThread(&r, "kov-test");
  t.reset();  // joins
  EXPECT_TRUE(r.mRan.load());
  EXPECT_EQ(r.mRefs.load(), 1);
}

}  // namespace
