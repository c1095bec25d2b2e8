#include "QPU/KovHierarchicalQ.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "support/KovEventually.h"

namespace {

class IdleTask : public KovTask {
 public:
  HRESULT Run() override { return S_OK; }
  HRESULT Clone(KovTask** ppTask) override {
    *ppTask = new IdleTask;
    return S_OK;
  }
};

// One thread per ticket, each taking jobs until the station tells it to
// leave and handing each job it took to `take` (which owns the job's
// reference from then on).
std::vector<std::thread> StartTakers(KovJobStation& station, const std::vector<KovJobStation::WorkerTicket>& tickets,
                                     const KovTask& task, std::function<void(size_t worker, KovJobInfo&)> take) {
  std::vector<std::thread> takers;
  for (size_t w = 0; w < tickets.size(); ++w) {
    takers.emplace_back([&station, &tickets, &task, take, w] {
      KovJobInfo info;
      while (station.Take(tickets[w], task, &info) == KovJobStation::TakeResult::Job) {
        take(w, info);
        info = KovJobInfo{};
      }
    });
  }
  return takers;
}

// `enterers` threads at once, each entering its own `each` jobs in order:
// jobs[e * each] to jobs[e * each + each - 1], through `enter(id)`; returns
// once all have been entered.
void EnterFromThreads(int enterers, int each, const std::function<void(int id)>& enter) {
  std::vector<std::thread> threads;
  for (int e = 0; e < enterers; ++e) {
    threads.emplace_back([&enter, e, each] {
      for (int i = 0; i < each; ++i) enter(e * each + i);
    });
  }
  for (auto& thread : threads) thread.join();
}

// Every job is back to the test's own reference: released.
void ExpectOnlyTheTestsReferencesAndRelease(const std::vector<KovJob*>& jobs) {
  for (KovJob* job : jobs) {
    EXPECT_EQ(job->GetRefCount(), 1u) << "job " << job->GetId();
    job->Release();
  }
}

class ProjectScheme : public KovJobScheme {
 public:
  int32_t PriorityOf(const KovJob& job) const override {
    int32_t project = 0;
    (void)const_cast<KovJob&>(job).GetProjectId(&project);
    return project;
  }
};

// A station with its default queue "Q" (limits 0..4, 2 threads), started,
// and the tickets of its two workers.
class KovHierarchicalQTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mStation.Start());
    mTickets = mStation.PlanWorkers();
    ASSERT_EQ(mTickets.size(), 2u);
  }
  void TearDown() override {
    for (KovJob* job : mJobs) job->Release();
  }
  // A job held by the test; `enter` hands the station a reference of its own.
  KovJob* Enter(int32_t id, int32_t project = 0, std::u16string user = u"u", const std::u16string& queue = u"Q") {
    KovJobPlan plan;
    plan.projectId = project;
    plan.user = std::move(user);
    KovJob* job = KovJob::Create(id, plan);
    mJobs.push_back(job);
    job->AddRef();
    EXPECT_EQ(mStation.Enter(job, queue), S_OK);
    return job;
  }
  // Takes a job that must be there; its id.
  int32_t TakeId(size_t worker = 0) {
    KovJobInfo info;
    EXPECT_EQ(mStation.Take(mTickets[worker], mWorker, &info), KovJobStation::TakeResult::Job);
    mTaken.push_back(info);
    return info.mpJob ? info.mpJob->GetId() : -1;
  }
  void Finish(int32_t id) {
    for (auto it = mTaken.begin(); it != mTaken.end(); ++it) {
      if (it->mpJob->GetId() != id) continue;
      mStation.StepDone(*it);
      mStation.WorkDone(*it);
      it->mpJob->Release();
      mTaken.erase(it);
      return;
    }
    ADD_FAILURE() << "job " << id << " was not taken";
  }
  void FinishAll() {
    while (!mTaken.empty()) Finish(mTaken.front().mpJob->GetId());
  }

  KovJobStation mStation{u"Q", {0, 4, 2}};
  std::vector<KovJobStation::WorkerTicket> mTickets;
  IdleTask mWorker;
  std::vector<KovJob*> mJobs;
  std::vector<KovJobInfo> mTaken;
};

TEST_F(KovHierarchicalQTest, TakesInArrivalOrderAndCountsLoad) {
  Enter(1);
  Enter(2);
  Enter(3);
  EXPECT_EQ(mStation.GetLoad(), 3);
  EXPECT_EQ(TakeId(), 1);
  EXPECT_EQ(TakeId(1), 2);
  EXPECT_EQ(mStation.GetQueuedCount(), 1);
  EXPECT_EQ(mStation.GetRunningCount(), 2);
  EXPECT_EQ(mStation.GetLoad(), 3);
  Finish(1);
  EXPECT_EQ(mStation.GetLoad(), 2);
  EXPECT_EQ(TakeId(), 3);
  FinishAll();
  EXPECT_EQ(mStation.GetLoad(), 0);
}

TEST_F(KovHierarchicalQTest, SchemeOrdersByPriorityWithTiesByArrivalAndReordersWaitingJobs) {
  Enter(1, 2);
  Enter(2, 7);
  Enter(3, 2);
  Enter(4, 5);
  ProjectScheme scheme;
  mStation.SetSchemes(&scheme, nullptr);
  Enter(5, 7);
  std::vector<int32_t> order;
  for (int i = 0; i < 5; ++i) {
    order.push_back(TakeId());
    Finish(order.back());
  }
  EXPECT_EQ(order, (std::vector<int32_t>{2, 5, 4, 1, 3}));
}

TEST_F(KovHierarchicalQTest, UserAtTheLimitIsPassedOverUntilTheirStepEnds) {
  mStation.SetMaxUserExecutingJobs(7, 1);
  Enter(1, 7, u"alice");
  Enter(2, 7, u"alice");
  Enter(3, 7, u"bob");
  EXPECT_EQ(TakeId(), 1);
  EXPECT_EQ(TakeId(1), 3);  // alice's second job waits
  Finish(3);
  // Only alice's job is left and she is at her limit: a worker would wait.
  // Her first job ending its step lets the second one go.
  KovJobInfo info = mTaken.front();
  mStation.StepDone(info);
  EXPECT_EQ(TakeId(1), 2);
  mStation.WorkDone(info);
  info.mpJob->Release();
  mTaken.erase(mTaken.begin());
  FinishAll();
}

TEST_F(KovHierarchicalQTest, WaitingWorkerWakesWhenAJobArrives) {
  KovJobInfo info;
  std::thread worker([&] { EXPECT_EQ(mStation.Take(mTickets[0], mWorker, &info), KovJobStation::TakeResult::Job); });
  Enter(9);
  worker.join();
  ASSERT_NE(info.mpJob, nullptr);
  EXPECT_EQ(info.mpJob->GetId(), 9);
  mTaken.push_back(info);
  FinishAll();
}

TEST_F(KovHierarchicalQTest, WorkersLeaveWhenStoppedCancelledOrSurplus) {
  // Surplus: a target of 1 lets one of the two workers go.
  ASSERT_TRUE(mStation.SetThreadTarget(u"Q", 1));
  KovJobInfo info;
  EXPECT_EQ(mStation.Take(mTickets[0], mWorker, &info), KovJobStation::TakeResult::Leave);
  // The other stays: it finds the job.
  Enter(1);
  EXPECT_EQ(TakeId(1), 1);
  FinishAll();
  // Cancelled.
  IdleTask cancelled;
  cancelled.Cancel();
  Enter(2);
  EXPECT_EQ(mStation.Take(mTickets[1], cancelled, &info), KovJobStation::TakeResult::Leave);
  // Stopped: the run's workers leave; a new run plans new workers and the
  // old tickets stay dead.
  mStation.Stop();
  EXPECT_FALSE(mStation.IsStarted());
  EXPECT_EQ(mStation.Take(mTickets[1], mWorker, &info), KovJobStation::TakeResult::Leave);
  EXPECT_TRUE(mStation.Start());
  EXPECT_FALSE(mStation.Start());
  auto fresh = mStation.PlanWorkers();
  EXPECT_EQ(fresh.size(), 1u);  // the target is 1 now
  EXPECT_EQ(mStation.Take(mTickets[1], mWorker, &info), KovJobStation::TakeResult::Leave);
  mTickets = fresh;
  EXPECT_EQ(TakeId(), 2);
  FinishAll();
}

TEST_F(KovHierarchicalQTest, PlanCountsWorkersAndForgetsThoseNotMade) {
  EXPECT_TRUE(mStation.PlanWorkers().empty());  // both made already
  ASSERT_TRUE(mStation.SetThreadTarget(u"Q", 3));
  auto plan = mStation.PlanWorkers();
  ASSERT_EQ(plan.size(), 1u);
  mStation.WorkerNotMade(plan[0]);
  EXPECT_EQ(mStation.PlanWorkers().size(), 1u);  // wanted again
}

TEST_F(KovHierarchicalQTest, ThreadsGoToTheBusiestQueueAndComeFromTheIdlest) {
  ASSERT_TRUE(mStation.AddQueue(u"W", {1, 3, 1}, true));
  EXPECT_FALSE(mStation.AddQueue(u"W", {0, 9, 9}, true));
  Enter(1, 0, u"u", u"W");
  Enter(2, 0, u"u", u"W");
  int moved = 0;
  EXPECT_EQ(mStation.GrowMostLoaded(5, &moved), u"W");  // 2 jobs per thread against 0
  EXPECT_EQ(moved, 2);                                  // up to its maximum of 3
  EXPECT_EQ(mStation.GrowMostLoaded(1, &moved), u"Q");  // W is full
  EXPECT_EQ(moved, 1);
  EXPECT_EQ(mStation.GetTotalThreadTarget(), 6);
  EXPECT_EQ(mStation.ShrinkLeastLoaded(10, &moved), u"Q");  // idle, down to its minimum 0
  EXPECT_EQ(moved, 3);
  EXPECT_EQ(mStation.ShrinkLeastLoaded(10, &moved), u"W");
  EXPECT_EQ(moved, 2);  // down to its minimum 1
  EXPECT_EQ(mStation.ShrinkLeastLoaded(1, &moved), u"");
  EXPECT_EQ(moved, 0);
  EXPECT_EQ(mStation.Enter(mJobs[0], u"Nope"), E_INVALIDARG);
}

TEST(KovHierarchicalQLifetimeTest, DestructorReleasesQueuedJobs) {
  KovJob* job = KovJob::Create(1, KovJobPlan{});
  {
    KovJobStation station(u"Q", {0, 1, 1});
    job->AddRef();
    ASSERT_EQ(station.Enter(job, u"Q"), S_OK);
    EXPECT_EQ(job->GetRefCount(), 2u);
  }
  EXPECT_EQ(job->GetRefCount(), 1u);
  job->Release();
}

TEST(KovHierarchicalQLimitsTest, LimitsAreMadeConsistent) {
  KovJobStation station(u"Q", {5, 2, 9});  // min above max, threads above both
  int threads = 0;
  ASSERT_TRUE(station.GetThreadTarget(u"Q", &threads));
  EXPECT_EQ(threads, 5);
  EXPECT_FALSE(station.GetThreadTarget(u"Nope", &threads));
  EXPECT_FALSE(station.UpdateQueue(u"Nope", {0, 1, 1}));
  ASSERT_TRUE(station.UpdateQueue(u"Q", {-3, 4, 2}));
  ASSERT_TRUE(station.GetThreadTarget(u"Q", &threads));
  EXPECT_EQ(threads, 2);
}

// Enterers and workers at full speed on one station. The load is counted
// without the lock: it must never be seen below zero or above the jobs
// entered so far, must equal the jobs in the station whenever nobody moves,
// and must come back to zero. Every job is taken exactly once, so no
// wake-up to a sleeping worker was lost (a lost one would hang the test).
TEST(KovHierarchicalQConcurrencyTest, LoadStaysExactAndEveryJobIsTakenOnceUnderContention) {
  constexpr int kWorkers = 6;
  constexpr int kEnterers = 3;
  constexpr int kJobsEach = 1500;
  constexpr int kTotal = kEnterers * kJobsEach;
  KovJobStation station(u"Q", {0, kWorkers, kWorkers});
  ASSERT_TRUE(station.Start());
  auto tickets = station.PlanWorkers();
  ASSERT_EQ(tickets.size(), static_cast<size_t>(kWorkers));

  std::vector<KovJob*> jobs;
  for (int i = 0; i < kTotal; ++i) jobs.push_back(KovJob::Create(i + 1, KovJobPlan{}));
  std::vector<std::atomic<int>> takenCount(kTotal);
  std::atomic<int> entered{0};
  std::atomic<int> finished{0};
  std::atomic<int> badLoads{0};

  IdleTask workerTask;
  std::vector<std::thread> workers = StartTakers(station, tickets, workerTask, [&](size_t, KovJobInfo& info) {
    const int32_t load = station.GetLoad();
    if (load < 1 || load > entered.load()) badLoads.fetch_add(1);
    takenCount[info.mpJob->GetId() - 1].fetch_add(1);
    station.StepDone(info);
    station.WorkDone(info);
    info.mpJob->Release();
    finished.fetch_add(1);
  });
  EnterFromThreads(kEnterers, kJobsEach, [&](int id) {
    jobs[id]->AddRef();
    entered.fetch_add(1);  // before the job can be seen by a worker
    EXPECT_EQ(station.Enter(jobs[id], u"Q"), S_OK);
  });
  ASSERT_TRUE(KovTest::Eventually([&] { return finished.load() == kTotal; }))
      << "jobs left in the station: a wake-up was lost";
  EXPECT_EQ(station.GetLoad(), 0);
  EXPECT_EQ(station.GetQueuedCount(), 0);
  EXPECT_EQ(station.GetRunningCount(), 0);
  station.Stop();  // wakes the sleeping workers, which leave
  for (auto& thread : workers) thread.join();
  EXPECT_EQ(badLoads.load(), 0);
  for (int i = 0; i < kTotal; ++i) EXPECT_EQ(takenCount[i].load(), 1) << "job " << i + 1;
  ExpectOnlyTheTestsReferencesAndRelease(jobs);
}

// Many workers taking from one lane at once, each handing the job it took
// straight back (as a step's end enters the job into the next PU), so that
// the lane's records are unlinked, retired and made anew all the time: no
// job is ever taken while it is not queued, none is lost, and every worker
// takes each enterer's first jobs in the order they were entered.
TEST(KovHierarchicalQConcurrencyTest, ManyTakersOfOneLaneTakeEachQueuedJobOnceAndInEachEnterersOrder) {
  constexpr int kWorkers = 16;
  constexpr int kEnterers = 4;
  constexpr int kJobsEach = 1000;
  constexpr int kTotal = kEnterers * kJobsEach;
  constexpr int kRounds = 8;  // times each job is queued
  KovJobStation station(u"Q", {0, kWorkers, kWorkers});
  ASSERT_TRUE(station.Start());
  auto tickets = station.PlanWorkers();
  ASSERT_EQ(tickets.size(), static_cast<size_t>(kWorkers));

  std::vector<KovJob*> jobs;
  for (int i = 0; i < kTotal; ++i) jobs.push_back(KovJob::Create(i, KovJobPlan{}));
  std::vector<std::atomic<bool>> queued(kTotal);  // set before each Enter, cleared by the taker
  std::vector<std::atomic<int>> rounds(kTotal);
  std::atomic<int> finished{0};
  std::atomic<int> takenUnqueued{0};
  std::atomic<int> outOfOrder{0};

  IdleTask workerTask;
  // Per worker and enterer: the index of the last first-round job taken.
  std::vector<std::vector<int>> lastFirstRound(kWorkers, std::vector<int>(kEnterers, -1));
  std::vector<std::thread> workers = StartTakers(station, tickets, workerTask, [&](size_t w, KovJobInfo& info) {
    const int id = info.mpJob->GetId();
    if (!queued[id].exchange(false)) takenUnqueued.fetch_add(1);
    const int round = rounds[id].fetch_add(1);
    if (round == 0) {
      const int enterer = id / kJobsEach;
      if (id % kJobsEach <= lastFirstRound[w][enterer]) outOfOrder.fetch_add(1);
      lastFirstRound[w][enterer] = id % kJobsEach;
    }
    station.StepDone(info);
    station.WorkDone(info);
    if (round + 1 < kRounds) {
      queued[id].store(true);
      EXPECT_EQ(station.Enter(info.mpJob, u"Q"), S_OK);  // the worker's reference goes with it
    } else {
      info.mpJob->Release();
      finished.fetch_add(1);
    }
  });
  EnterFromThreads(kEnterers, kJobsEach, [&](int id) {
    jobs[id]->AddRef();
    queued[id].store(true);
    EXPECT_EQ(station.Enter(jobs[id], u"Q"), S_OK);
  });
  ASSERT_TRUE(KovTest::Eventually([&] { return finished.load() == kTotal; }, std::chrono::seconds(60)))
      << "jobs left in the station";
  station.Stop();
  for (auto& thread : workers) thread.join();
  EXPECT_EQ(takenUnqueued.load(), 0);
  EXPECT_EQ(outOfOrder.load(), 0);
  EXPECT_EQ(station.GetLoad(), 0);
  for (int i = 0; i < kTotal; ++i) EXPECT_EQ(rounds[i].load(), kRounds) << "job " << i;
  ExpectOnlyTheTestsReferencesAndRelease(jobs);
}

// Jobs entered while no worker runs are all counted; each Take moves one
// from queued to running without changing the load, and the load follows
// WorkDone down.
TEST(KovHierarchicalQConcurrencyTest, LoadCountsQueuedAndRunningAcrossQueues) {
  KovJobStation station(u"Q", {0, 2, 1});
  ASSERT_TRUE(station.AddQueue(u"W", {0, 2, 1}, true));
  ASSERT_TRUE(station.Start());
  auto tickets = station.PlanWorkers();
  ASSERT_EQ(tickets.size(), 2u);
  std::vector<KovJob*> jobs;
  for (int i = 0; i < 4; ++i) {
    jobs.push_back(KovJob::Create(i + 1, KovJobPlan{}));
    jobs.back()->AddRef();
    ASSERT_EQ(station.Enter(jobs.back(), i % 2 ? u"W" : u"Q"), S_OK);
  }
  KovJob* refused = KovJob::Create(9, KovJobPlan{});
  EXPECT_EQ(station.Enter(refused, u"Nope"), E_INVALIDARG);
  EXPECT_EQ(station.GetLoad(), 4);  // the refused job does not count
  IdleTask workerTask;
  std::vector<KovJobInfo> taken(2);
  for (size_t w = 0; w < 2; ++w)
    ASSERT_EQ(station.Take(tickets[w], workerTask, &taken[w]), KovJobStation::TakeResult::Job);
  EXPECT_EQ(station.GetLoad(), 4);
  EXPECT_EQ(station.GetQueuedCount(), 2);
  EXPECT_EQ(station.GetRunningCount(), 2);
  for (auto& info : taken) {
    station.StepDone(info);
    station.WorkDone(info);
    info.mpJob->Release();
  }
  EXPECT_EQ(station.GetLoad(), 2);
  station.Stop();
  refused->Release();
  for (KovJob* job : jobs) job->Release();
}

// A scheme that gives every job the same priority: with it the queues are
// ordered (not lanes), yet the order stays the order of arrival.
class FlatScheme : public KovJobScheme {
 public:
  int32_t PriorityOf(const KovJob&) const override { return 0; }
};

// Enterers, workers and a thread that keeps switching the queue between a
// lane and an ordered queue (a scheme and a per-user limit come and go; the
// scheme is flat and the limit never reached, so arrival order must hold
// throughout). Every job is taken exactly once and the counts come back to
// zero; with one worker the take order respects arrival: a job whose Enter
// returned before another's Enter began is taken first.
class KovHierarchicalQWaysTest : public ::testing::TestWithParam<int> {};

TEST_P(KovHierarchicalQWaysTest, SwitchingWaysWhileJobsFlowKeepsArrivalOrderAndTakesEachJobOnce) {
  const int kWorkers = GetParam();
  constexpr int kEnterers = 3;
  constexpr int kMaxJobs = 60000;
  KovJobStation station(u"Q", {0, kWorkers, kWorkers});
  ASSERT_TRUE(station.Start());
  auto tickets = station.PlanWorkers();
  ASSERT_EQ(tickets.size(), static_cast<size_t>(kWorkers));

  std::vector<KovJob*> jobs;
  for (int i = 0; i < kMaxJobs; ++i) {
    KovJobPlan plan;
    plan.projectId = 7;
    plan.user = u"u";
    jobs.push_back(KovJob::Create(i + 1, plan));
  }
  // Per job: the clock before its Enter began and after it returned, and
  // the position it was taken at.
  std::vector<int64_t> before(kMaxJobs, -1), after(kMaxJobs, -1), takenAt(kMaxJobs, -1);
  std::vector<std::atomic<int>> takes(kMaxJobs);
  std::atomic<int64_t> clock{0};
  std::atomic<int64_t> takeClock{0};
  std::atomic<int> nextJob{0};
  std::atomic<int> entered{0};
  std::atomic<int> finished{0};
  std::atomic<bool> stopEntering{false};
  std::atomic<int> switches{0};

  IdleTask workerTask;
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      KovJobInfo info;
      while (station.Take(tickets[w], workerTask, &info) == KovJobStation::TakeResult::Job) {
        const int index = info.mpJob->GetId() - 1;
        takenAt[index] = takeClock.fetch_add(1);
        takes[index].fetch_add(1);
        station.StepDone(info);
        station.WorkDone(info);
        info.mpJob->Release();
        finished.fetch_add(1);
        info = KovJobInfo{};
      }
    });
  }
  std::vector<std::thread> enterers;
  for (int e = 0; e < kEnterers; ++e) {
    enterers.emplace_back([&] {
      while (!stopEntering.load()) {
        const int index = nextJob.fetch_add(1);
        if (index >= kMaxJobs) return;
        jobs[index]->AddRef();
        before[index] = clock.fetch_add(1);
        EXPECT_EQ(station.Enter(jobs[index], u"Q"), S_OK);
        after[index] = clock.fetch_add(1);
        entered.fetch_add(1);
      }
    });
  }
  FlatScheme scheme;
  std::thread switcher([&] {
    for (int round = 0; !stopEntering.load(); ++round) {
      switch (round % 4) {
        case 0: station.SetSchemes(&scheme, nullptr); break;
        case 1: station.SetSchemes(nullptr, nullptr); break;
        case 2: station.SetMaxUserExecutingJobs(7, 1000000); break;
        default: station.SetMaxUserExecutingJobs(7, 0); break;
      }
      switches.fetch_add(1);
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (std::chrono::steady_clock::now() < deadline && nextJob.load() < kMaxJobs) std::this_thread::yield();
  stopEntering = true;
  for (auto& thread : enterers) thread.join();
  switcher.join();
  const int total = entered.load();
  // Bounded poll of a condition: the workers drain the station.
  const auto drainDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (finished.load() < total && std::chrono::steady_clock::now() < drainDeadline) std::this_thread::yield();
  std::printf("[ %d worker(s) ] %d jobs entered and taken, %d switches of way\n", kWorkers, finished.load(),
              switches.load());
  ASSERT_EQ(finished.load(), total) << "jobs left in the station: lost or a wake-up missed";
  EXPECT_EQ(station.GetLoad(), 0);
  EXPECT_EQ(station.GetQueuedCount(), 0);
  EXPECT_EQ(station.GetRunningCount(), 0);
  station.Stop();
  for (auto& thread : workers) thread.join();
  int once = 0;
  for (int i = 0; i < total; ++i) once += takes[i].load() == 1;
  EXPECT_EQ(once, total);
  if (kWorkers == 1) {
    // In take order, no job taken earlier began its Enter after this job's
    // Enter had returned.
    std::vector<int> order(static_cast<size_t>(total));
    for (int i = 0; i < total; ++i) order[static_cast<size_t>(takenAt[i])] = i;
    int64_t latestBefore = -1;
    int overtaken = 0;
    for (int index : order) {
      if (latestBefore > after[index]) ++overtaken;
      latestBefore = std::max(latestBefore, before[index]);
    }
    EXPECT_EQ(overtaken, 0);
  }
  for (KovJob* job : jobs) {
    EXPECT_EQ(job->GetRefCount(), 1u);
    job->Release();
  }
}

INSTANTIATE_TEST_SUITE_P(Workers, KovHierarchicalQWaysTest, ::testing::Values(1, 4));

}  // namespace
