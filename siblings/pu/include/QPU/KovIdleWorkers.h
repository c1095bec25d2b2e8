#pragma once
// KovIdleWorkers: the idle workers of one queue of a PU's station, and the
// wake-ups they are sent. An idle worker first watches its queue for a
// while (Watch), then sleeps on the queue's wake-up count (PrepareSleep,
// one more look at the queue, then Sleep or CancelSleep). Whoever queues a
// job asks for one sleeper to be woken (WakeOneFor); whoever changes what
// the workers wait for wakes them all (WakeAll).
//
// One sleeper is woken for a new job only when it is needed: when the
// sleepers outnumber the wake-ups already on their way, and the waiting
// jobs outnumber the workers watching plus those wake-ups (an awake worker
// looks at the queue again before it sleeps, so it takes the job without a
// wake-up).
//
// No lost wake-up: a worker reads the wake-up count, then counts itself a
// sleeper, then looks at its queue once more, and sleeps only while the
// count has not moved; a job's enterer counts the job, then looks at the
// sleepers. Either the worker sees the job or the enterer sees the sleeper,
// and then moves the count after the worker read it.
//
// The sleepers and the wake-ups on their way are one word, changed together
// by compare-and-swap. Every sleeper that leaves, woken or not, takes one of
// the wake-ups on their way (if any) with it: a wake-up is sent only while
// the sleepers outnumber them, and each goes either to a sleeper asleep at
// that moment or, when none is, to a sleeper counted before it was sent,
// which will leave without sleeping. So the count never stays above zero
// with every worker asleep, which would keep later jobs from waking
// anybody. (A wake-up may so be counted off twice, by the sleeper it woke
// and by one that left at the same time: that costs at most one wake-up
// more than needed.)
//
// Thread safety: every operation may be called from any thread, without a
// lock; a worker's PrepareSleep is followed on the same thread by its Sleep
// or CancelSleep.

#include <atomic>
#include <cstdint>

class KovIdleWorkers {
 public:
  KovIdleWorkers() = default;
  KovIdleWorkers(const KovIdleWorkers&) = delete;
  KovIdleWorkers& operator=(const KovIdleWorkers&) = delete;

  // A worker watching its queue before it sleeps, from Begin to End.
  void BeginWatch() { mWatching.fetch_add(1, std::memory_order_seq_cst); }
  void EndWatch() { mWatching.fetch_sub(1, std::memory_order_seq_cst); }

  // Counts the calling worker a sleeper; the value to give Sleep. The
  // worker then looks at its queue once more before it sleeps.
  uint32_t PrepareSleep();
  // The last look found work: the worker no longer counts as a sleeper.
  void CancelSleep();
  // Sleeps until the wake-up count moves from `seen` (at once when it has
  // moved already); the worker then no longer counts as a sleeper.
  void Sleep(uint32_t seen);

  // Whether some worker sleeps or is about to: one load, for an
  // enterer's test before it asks for a wake-up.
  bool HasSleepers() const { return Sleepers(mIdle.load(std::memory_order_seq_cst)) != 0; }
  // A job came and `waiting` jobs wait now: wakes one sleeper if needed.
  void WakeOneFor(int64_t waiting);
  // Wakes every sleeper (the workers look again at what they wait for).
  void WakeAll();

  int SleepersForTest() const { return static_cast<int>(Sleepers(mIdle.load())); }

 private:
  static uint32_t Sleepers(uint64_t idle) { return static_cast<uint32_t>(idle); }
  static uint32_t Waking(uint64_t idle) { return static_cast<uint32_t>(idle >> 32); }
  static uint64_t Idle(uint32_t sleepers, uint32_t waking) { return uint64_t{waking} << 32 | sleepers; }
  // One sleeper less, and one of the wake-ups on their way.
  void LeaveSleep();

  // The enterers' line: they read it for every job while workers sleep.
  alignas(64) std::atomic<uint64_t> mIdle{0};  // sleepers (low half), wake-ups on their way (high half)
  std::atomic<int> mWatching{0};
  // The sleepers' word: moved by every wake-up.
  alignas(64) std::atomic<uint32_t> mWakeups{0};
};
