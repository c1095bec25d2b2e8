// The timer on the manual clock, against a model of its firing order. Host
// threads schedule, cancel and schedule again while the timer's thread
// fires; tasks re-arm themselves (Reschedule), cancel a sibling, or cancel
// their own id and then try to re-arm (which must be dropped). The driver
// moves the clock forward in steps; before each step the model works out
// which tasks fire and in which order (due time, then insertion order), and
// the fired tasks must match it exactly.
//
// So that the race of the hosts with the firing thread cannot change the
// expected order, the model keeps the hosts out of what the step decides:
// while the clock moves, a host only touches ids that play no part in the
// step's firings, only schedules due times after the step, and never a due
// time that a re-arm of the step takes. Each host's due times lie on its
// own residue modulo the number of hosts, so ties are only ever among one
// host's entries, whose insertion order the model knows.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

#include "QDataType/Clock.h"
#include "jobs/KovTimer.h"
#include "stress/StressSupport.h"

namespace {

constexpr int kHosts = 4;  // also the modulus of the hosts' due-time residues
constexpr int32_t kIdsPerHost = 48;
constexpr int kMaxOpsPerStep = 6;           // per host
constexpr int64_t kMaxAhead = 12;           // how far ahead a host schedules, in residue periods
constexpr uint64_t kChildUid = 1ull << 50;  // added to a task's uid for its re-arm
constexpr auto kFireBound = std::chrono::seconds(20);

int32_t IdOf(int host, int32_t i) { return (host + 1) * 1000 + i; }

// What a task does when it fires. Its re-arm is derived from it, so that
// the task and the model agree on it without talking.
struct TaskPlan {
  enum class Kind { kPlain, kRearm, kCancelSelfThenRearm, kCancelSibling };
  uint64_t uid = 0;
  int32_t id = 0;
  int64_t dueMs = 0;
  Kind kind = Kind::kPlain;
  int32_t sibling = 0;  // kCancelSibling
  int depth = 0;        // re-arms left in the chain
};

uint64_t Hash(uint64_t x) {
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDULL;
  x ^= x >> 33;
  return x;
}

// The follow-up entry of a re-arming task: same id, a due time on the same
// residue, at once or a few periods later (so that it may fire within the
// same step, tied with its parent's due time or after it).
TaskPlan ChildOf(const TaskPlan& parent) {
  TaskPlan child;
  child.uid = parent.uid + kChildUid;
  child.id = parent.id;
  const uint64_t h = Hash(parent.uid);
  child.dueMs = parent.dueMs + static_cast<int64_t>(h % 4) * kHosts;
  child.depth = parent.depth - 1;
  child.kind = child.depth > 0 && (h >> 8) % 2 == 0 ? TaskPlan::Kind::kRearm : TaskPlan::Kind::kPlain;
  return child;
}

// One firing as the task saw it: its uid and, for a re-arming task, what
// Reschedule answered (-1: no re-arm tried).
struct Fire {
  uint64_t uid;
  int rearmed;
  bool operator==(const Fire&) const = default;
};

class FireLog {
 public:
  void Add(Fire fire) {
    {
      std::lock_guard lock(mMutex);
      mFires.push_back(fire);
    }
    mCv.notify_all();
  }
  // Waits (real time, bounded) until `count` fires are in; false after the
  // bound.
  bool WaitFor(size_t count) {
    std::unique_lock lock(mMutex);
    return mCv.wait_for(lock, kFireBound, [&] { return mFires.size() >= count; });
  }
  std::vector<Fire> Slice(size_t from) {
    std::lock_guard lock(mMutex);
    return std::vector<Fire>(mFires.begin() + static_cast<ptrdiff_t>(std::min(from, mFires.size())), mFires.end());
  }
  size_t Size() {
    std::lock_guard lock(mMutex);
    return mFires.size();
  }

 private:
  std::mutex mMutex;  // guards mFires
  std::condition_variable mCv;
  std::vector<Fire> mFires;
};

class StressTask final : public KovTimerTask {
 public:
  StressTask(const TaskPlan& plan, KovTimer& timer, FireLog& log, std::atomic<int>& live)
      : mPlan(plan), mTimer(timer), mLog(log), mLive(live) {
    ++mLive;
  }
  void Run() override {
    int rearmed = -1;
    switch (mPlan.kind) {
      case TaskPlan::Kind::kPlain:
        break;
      case TaskPlan::Kind::kRearm:
        rearmed = Rearm() ? 1 : 0;
        break;
      case TaskPlan::Kind::kCancelSelfThenRearm:
        mTimer.CancelById(QSynch::AtomicLong(mPlan.id));
        rearmed = Rearm() ? 1 : 0;
        break;
      case TaskPlan::Kind::kCancelSibling:
        mTimer.CancelById(QSynch::AtomicLong(mPlan.sibling));
        break;
    }
    mLog.Add({mPlan.uid, rearmed});
  }
  KovTimerTask* Clone() override { return new StressTask(mPlan, mTimer, mLog, mLive); }
  void IncrementReference() override { ++mRefs; }
  void DecrementReference() override {
    if (--mRefs == 0) delete this;
  }

  static KovTimerEntry* MakeEntry(const TaskPlan& plan, KovTimer& timer, FireLog& log, std::atomic<int>& live) {
    return new KovTimerEntry(QDataType::DateTime::FromUnixMs(plan.dueMs), new StressTask(plan, timer, log, live),
                             QSynch::AtomicLong(plan.id));
  }

 private:
  ~StressTask() override { --mLive; }
  bool Rearm() { return mTimer.Reschedule(MakeEntry(ChildOf(mPlan), mTimer, mLog, mLive)); }

  const TaskPlan mPlan;
  KovTimer& mTimer;
  FireLog& mLog;
  std::atomic<int>& mLive;
  std::atomic<int> mRefs{0};
};

// The timer as the model sees it: the scheduled entries, each with the
// insertion number that orders equal due times.
class TimerModel {
 public:
  bool Insert(const TaskPlan& plan) {
    if (mById.count(plan.id) != 0) return false;
    const uint64_t seq = mNextSeq++;
    mById.emplace(plan.id, std::make_pair(plan, seq));
    mOrder.emplace(plan.dueMs, seq, plan.id);
    return true;
  }
  void Cancel(int32_t id) {
    auto it = mById.find(id);
    if (it == mById.end()) return;
    mOrder.erase({it->second.first.dueMs, it->second.second, id});
    mById.erase(it);
  }
  bool Scheduled(int32_t id) const { return mById.count(id) != 0; }
  size_t Size() const { return mById.size(); }
  int64_t LatestDue() const { return mOrder.empty() ? 0 : std::get<0>(*mOrder.rbegin()); }
  // Fires so far that share their due time with the fire before them.
  uint64_t Ties() const { return mTies; }

  // Fires, in order, every entry due at or before `nowMs`, with the effects
  // of each task; returns the fires expected, and the ids and re-arm due
  // times the step involves.
  std::vector<Fire> Advance(int64_t nowMs, std::set<int32_t>& hotIds, std::set<int64_t>& rearmDues) {
    std::vector<Fire> fires;
    int64_t lastDue = INT64_MIN;
    while (!mOrder.empty() && std::get<0>(*mOrder.begin()) <= nowMs) {
      const int64_t due = std::get<0>(*mOrder.begin());
      if (due == lastDue) ++mTies;
      lastDue = due;
      const int32_t id = std::get<2>(*mOrder.begin());
      const TaskPlan plan = mById.at(id).first;
      Cancel(id);  // out of the schedule while it fires
      hotIds.insert(id);
      int rearmed = -1;
      switch (plan.kind) {
        case TaskPlan::Kind::kPlain:
          break;
        case TaskPlan::Kind::kRearm: {
          const TaskPlan child = ChildOf(plan);
          rearmed = Insert(child) ? 1 : 0;
          rearmDues.insert(child.dueMs);
          break;
        }
        case TaskPlan::Kind::kCancelSelfThenRearm:
          rearmed = 0;  // its own cancel drops the re-arm
          break;
        case TaskPlan::Kind::kCancelSibling:
          hotIds.insert(plan.sibling);
          Cancel(plan.sibling);
          break;
      }
      fires.push_back({plan.uid, rearmed});
    }
    return fires;
  }

 private:
  std::map<int32_t, std::pair<TaskPlan, uint64_t>> mById;
  std::set<std::tuple<int64_t, uint64_t, int32_t>> mOrder;  // due, insertion number, id
  uint64_t mNextSeq = 0;
  uint64_t mTies = 0;
};

// One host operation, as the model replays it.
struct Op {
  bool insert;    // else a cancel
  TaskPlan plan;  // the entry inserted, or the id cancelled
  bool accepted;  // what Insert answered
};

TEST(KovTimerStressTest, FiringOrderMatchesTheModelWhileHostsScheduleCancelAndRearm) {
  QDataType::ScopedManualClock clock;
  FireLog log;
  std::atomic<int> live{0};
  auto timer = std::make_unique<KovTimer>(true);
  TimerModel model;
  const uint64_t seed = KovStress::Seed();
  const KovStress::Deadline deadline(KovStress::RunTime());
  const int64_t startMs = clock->NowMs();

  // What the driver decides for a step, read by the hosts between the
  // meetings that frame it.
  int64_t stepNowMs = startMs;
  std::set<int32_t> hotIds;
  std::set<int64_t> rearmDues;
  bool finish = false;
  std::vector<std::vector<Op>> ops(kHosts);
  std::barrier meeting(kHosts + 1);

  std::vector<std::thread> hosts;
  for (int h = 0; h < kHosts; ++h) {
    hosts.emplace_back([&, h] {
      KovStress::Random random(seed + static_cast<uint64_t>(h));
      uint64_t nextUid = static_cast<uint64_t>(h + 1) << 40;
      for (;;) {
        meeting.arrive_and_wait();  // the step begins
        if (finish) return;
        std::vector<Op>& mine = ops[static_cast<size_t>(h)];
        mine.clear();
        std::map<int32_t, bool> scheduled;  // this step's changes over the model
        auto isScheduled = [&](int32_t id) {
          auto it = scheduled.find(id);
          return it != scheduled.end() ? it->second : model.Scheduled(id);
        };
        const int count = static_cast<int>(random.Below(kMaxOpsPerStep + 1));
        for (int n = 0; n < count; ++n) {
          const int32_t id = IdOf(h, static_cast<int32_t>(random.Below(kIdsPerHost)));
          if (hotIds.count(id) != 0) continue;
          if (random.Below(10) < 3) {
            timer->CancelById(QSynch::AtomicLong(id));
            scheduled[id] = false;
            mine.push_back({false, TaskPlan{0, id}, true});
            continue;
          }
          TaskPlan plan;
          plan.uid = nextUid++;
          plan.id = id;
          // The first due time after the step on this host's residue, a few
          // periods on; never one a re-arm of the step takes.
          const int64_t base = stepNowMs + 1 + ((h - (stepNowMs + 1 - startMs)) % kHosts + kHosts) % kHosts;
          plan.dueMs = base + static_cast<int64_t>(random.Below(kMaxAhead)) * kHosts;
          while (rearmDues.count(plan.dueMs) != 0) plan.dueMs += kHosts;
          const uint32_t kind = random.Below(10);
          plan.kind = kind < 4   ? TaskPlan::Kind::kPlain
                      : kind < 7 ? TaskPlan::Kind::kRearm
                      : kind < 8 ? TaskPlan::Kind::kCancelSelfThenRearm
                                 : TaskPlan::Kind::kCancelSibling;
          plan.sibling = IdOf(h, static_cast<int32_t>(random.Below(kIdsPerHost)));
          plan.depth = 1 + static_cast<int>(random.Below(3));
          const bool accepted = timer->Insert(StressTask::MakeEntry(plan, *timer, log, live));
          // What the model says must happen is checked when the operations
          // are replayed; the host's own view only has to follow the timer.
          if (accepted || !isScheduled(id)) scheduled[id] = accepted;
          mine.push_back({true, plan, accepted});
        }
        meeting.arrive_and_wait();  // the step ends
      }
    });
  }

  KovStress::Counts counts;
  uint64_t steps = 0, expectedFires = 0, stopStarts = 0, refusedInserts = 0, droppedRearms = 0;
  uint64_t misordered = 0, wrongAnswers = 0, wrongSchedule = 0;
  std::vector<std::string> notes;
  auto note = [&](std::string text) {
    if (notes.size() < 8) notes.push_back(std::move(text));
  };
  KovStress::Random random(seed ^ 0x5EED);
  int64_t nowMs = startMs;
  // Runs one step to `targetMs`: the model's expectation, the hosts'
  // operations (when `withHosts`), the clock, and the comparison.
  auto step = [&](int64_t targetMs, bool withHosts) -> bool {
    hotIds.clear();
    rearmDues.clear();
    const std::vector<Fire> expected = model.Advance(targetMs, hotIds, rearmDues);
    stepNowMs = targetMs;
    const size_t before = log.Size();
    if (withHosts) meeting.arrive_and_wait();
    clock->Set(targetMs);
    nowMs = targetMs;
    const bool arrived = log.WaitFor(before + expected.size());
    if (withHosts) meeting.arrive_and_wait();
    ++steps;
    expectedFires += expected.size();
    for (const Fire& f : expected) {
      if (f.rearmed == 0) ++droppedRearms;
    }
    const std::vector<Fire> fired = log.Slice(before);
    bool good = arrived;
    if (!arrived) {
      counts.lost += expected.size() - fired.size();
      note("step to +" + std::to_string(targetMs - startMs) + " ms: " + std::to_string(fired.size()) + " of " +
           std::to_string(expected.size()) + " tasks fired");
    }
    const size_t common = std::min(fired.size(), expected.size());
    for (size_t i = 0; i < common; ++i) {
      if (fired[i] == expected[i]) continue;
      good = false;
      if (fired[i].uid == expected[i].uid) {
        ++wrongAnswers;  // fired in its place, but its re-arm was answered wrongly
      } else {
        ++misordered;
      }
      std::ostringstream text;
      text << "step to +" << targetMs - startMs << " ms, fire " << i << ": task " << fired[i].uid << " (re-arm "
           << fired[i].rearmed << ") where the model expects " << expected[i].uid << " (re-arm " << expected[i].rearmed
           << ")";
      note(text.str());
    }
    if (fired.size() > expected.size()) {
      counts.duplicated += fired.size() - expected.size();
      good = false;
      note("step to +" + std::to_string(targetMs - startMs) + " ms: " + std::to_string(fired.size() - expected.size()) +
           " tasks fired that the model does not expect");
    }
    // The hosts' operations, in each host's order (no two hosts share an id).
    if (withHosts) {
      for (const std::vector<Op>& mine : ops) {
        for (const Op& op : mine) {
          ++counts.operations;
          if (!op.insert) {
            model.Cancel(op.plan.id);
            continue;
          }
          const bool modelled = model.Insert(op.plan);
          if (!modelled) ++refusedInserts;
          if (modelled != op.accepted) {
            ++wrongAnswers;
            good = false;
            note("Insert of id " + std::to_string(op.plan.id) + " answered " + (op.accepted ? "true" : "false") +
                 " where the model expects the opposite");
          }
        }
      }
    }
    // The schedule itself.
    if (timer->GetScheduledCount() != model.Size()) {
      ++wrongSchedule;
      good = false;
      note("after the step to +" + std::to_string(targetMs - startMs) + " ms the timer holds " +
           std::to_string(timer->GetScheduledCount()) + " entries, the model " + std::to_string(model.Size()));
    }
    for (int h = 0; h < kHosts; ++h) {
      for (int32_t i = 0; i < kIdsPerHost; ++i) {
        const int32_t id = IdOf(h, i);
        if (timer->IsScheduled(id) != model.Scheduled(id)) {
          ++wrongSchedule;
          good = false;
          note("id " + std::to_string(id) +
               (model.Scheduled(id) ? " should be scheduled" : " should not be scheduled"));
        }
      }
    }
    return good;
  };

  bool good = true;
  while (good && !deadline.Passed()) {
    good = step(nowMs + 1 + random.Below(3 * kHosts), true);
    // Now and then the timer is stopped and started again between steps:
    // the schedule must come through unchanged.
    if (good && random.OneIn(64)) {
      timer->Stop();
      timer->Start();
      ++stopStarts;
    }
  }
  finish = true;
  meeting.arrive_and_wait();
  for (auto& t : hosts) t.join();
  // Last, everything still scheduled falls due (re-arms may leave a few
  // entries further on).
  if (good) good = step(model.LatestDue() + 1, false);
  const size_t leftScheduled = timer->GetScheduledCount();
  timer.reset();  // stops the thread and releases what is still scheduled
  if (live.load() != 0) counts.leaked += static_cast<uint64_t>(std::abs(live.load()));
  counts.operations += log.Size();

  std::ostringstream extra;
  extra << "steps=" << steps << " fired=" << log.Size() << " expected=" << expectedFires << " ties=" << model.Ties()
        << " refusedInserts=" << refusedInserts << " droppedRearms=" << droppedRearms << " stopStarts=" << stopStarts
        << " misordered=" << misordered << " wrongAnswers=" << wrongAnswers << " wrongSchedule=" << wrongSchedule
        << " leftScheduled=" << leftScheduled << " seed=" << seed;
  KovStress::PrintSummary("timer", counts, extra.str());
  for (const std::string& text : notes) ADD_FAILURE() << text;
  EXPECT_TRUE(good);
  EXPECT_EQ(counts.lost, 0u);
  EXPECT_EQ(counts.duplicated, 0u);
  EXPECT_EQ(counts.leaked, 0u) << "timer tasks alive after the timer went";
  EXPECT_EQ(misordered + wrongAnswers + wrongSchedule, 0u);
  // The load did what it is for.
  EXPECT_GT(expectedFires, 0u);
  EXPECT_GT(model.Ties(), 0u);
  EXPECT_GT(refusedInserts, 0u);
  EXPECT_GT(droppedRearms, 0u);
}

}  // namespace
