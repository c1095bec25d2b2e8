// The job manager with Add, Find, Remove, the per-server job limit and Reset
// racing on many threads, against a model.
//
// Each worker owns a range of private keys: no other thread adds, finds or
// removes them, so the model of those keys says exactly what each operation
// must answer, which job a Find returns, how many references each job
// holds and whether its time-out is scheduled. While a Reset may be under
// way, the answer for a private key is open (the reset may or may not have
// reached its bucket yet); the worker then accepts either answer and settles
// the key with its next Find or Remove, after which the model is exact again.
// Beside them all workers share a few keys, where the outcome depends on the
// interleaving: there the checks are invariants (a Find hit is the job of
// that key and carries a reference; an add succeeds for a key only while it
// is free; adds, removes and what is left balance; no job keeps a reference
// it should not).
//
// Every few hundred operations the workers meet, and while they wait the
// whole model is compared with the table, key by key: which job is under
// it, the job count, and (in runs without resets) that a time-out is
// scheduled exactly for the keys that hold a job of a time-limited type.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <list>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "QJob/KovJob.h"
#include "frame/KovResultCodes.h"
#include "frame/QKovJobExecInitializer.h"
#include "jobs/JobsTestSupport.h"
#include "jobs/KovJobManager.h"
#include "stress/StressSupport.h"

namespace {

using KovJobsTest::CloseScript;
using KovJobsTest::ScriptedCloseTask;

constexpr int kWorkers = 6;
constexpr int32_t kSharedKeys = 24;       // keys 1 to 24
constexpr int32_t kPrivateBase = 100000;  // worker w owns kPrivateBase + w * 1000 + i
constexpr uint32_t kIndexBits = 4;        // 16 buckets: private and shared keys share chains
constexpr int kOpsBetweenChecks = 400;    // per worker

bool IsTimeLimited(int32_t type) { return type == 1 || type == 5 || type == 7; }

// Tells a worker whether a Reset may have touched the table since a point
// in time. A worker that resets counts the reset as begun before it calls
// Reset and as finished after Reset returns.
class ResetWatch {
 public:
  struct Mark {
    uint64_t begun = 0;
    bool quiet = true;  // no reset was under way when the mark was taken
  };
  // Finished is read before begun: equal values then mean that no reset
  // was under way at the moment begun was read.
  Mark Now() const {
    const uint64_t finished = mFinished.load();
    const uint64_t begun = mBegun.load();
    return {begun, begun == finished};
  }
  // True when no reset was under way at `mark` and none has begun since.
  bool Untouched(const Mark& mark) const { return mark.quiet && mBegun.load() == mark.begun; }
  void Begin() { mBegun.fetch_add(1); }
  void End() { mFinished.fetch_add(1); }
  uint64_t Resets() const { return mFinished.load(); }

 private:
  std::atomic<uint64_t> mBegun{0};
  std::atomic<uint64_t> mFinished{0};
};

// What one run asks of the manager.
struct Load {
  const char* name;
  bool resets;           // workers empty the table now and then
  int32_t limit;         // the per-server job limit; -1: the host default
  bool onlyTimeLimited;  // every job of a type the limit applies to
  int32_t privateKeys;   // per worker
  uint32_t opsPerReset;  // per worker, on average
};

// The figures of a run; every field is a count of one kind of fault except
// the first four.
struct Tally {
  std::atomic<uint64_t> operations{0}, refusedByLimit{0}, sharedAdds{0}, sharedHits{0};
  std::atomic<uint64_t> lost{0}, duplicated{0}, leaked{0}, wrongJob{0}, wrongResult{0}, limitPassed{0};
  std::atomic<uint64_t> timeOutMissing{0}, timeOutLeft{0};
  std::atomic<int32_t> mostJobs{0};
};

class KovJobManagerStressTest : public ::testing::Test {
 protected:
  // A private key's model: the job this worker added under it (the worker
  // holds a reference of its own) or none, and the moment of the add.
  struct PrivateKey {
    KovJob* job = nullptr;
    ResetWatch::Mark mark;
  };
  // A worker's view: its private keys and the jobs it got into the table
  // under shared keys (each with the worker's reference).
  struct Worker {
    std::vector<PrivateKey> keys;
    std::vector<KovJob*> sharedAccepted;
    std::vector<uint64_t> sharedAdds;     // by shared key
    std::vector<uint64_t> sharedRemoves;  // by shared key
  };

  void Run(const Load& load);

  KovJob* NewJob(KovStress::Random& random, int32_t id, const Load& load) {
    static constexpr int32_t kLimitedTypes[] = {1, 5, 7};
    static constexpr int32_t kAnyTypes[] = {0, 1, 2, 5, 7};
    const int32_t type = load.onlyTimeLimited ? kLimitedTypes[random.Below(3)] : kAnyTypes[random.Below(5)];
    return KovJobsTest::MakeTimedJob(id, type, KovJobsTest::FarFuture()).release();
  }
  HRESULT AddJob(KovStress::Random& random, KovJob* job) {
    // Both forms; for the jobs made here they answer alike.
    return random.OneIn(2) ? mManager->Add(job) : mManager->Add(job, QSynch::AtomicLong(job->GetId()));
  }
  // A job this worker holds the only reference on: anything else is a
  // reference the table (or someone) kept.
  void ReleaseLast(KovJob* job) {
    if (job->GetRefCount() != 1) mTally.leaked.fetch_add(1);
    job->Release();
  }
  void Wrong(const char* what) {
    mTally.wrongResult.fetch_add(1);
    Note(what);
  }
  void Note(std::string text) {
    std::lock_guard lock(mNoteMutex);
    if (mNotes.size() < 8) mNotes.push_back(std::move(text));
  }
  void CheckLimit(const Load& load) {
    const int32_t total = static_cast<int32_t>(mManager->GetJobsTotal());
    int32_t most = mTally.mostJobs.load();
    while (total > most && !mTally.mostJobs.compare_exchange_weak(most, total)) {
    }
    if (load.limit >= 0 && total > load.limit) mTally.limitPassed.fetch_add(1);
  }

  void PrivateOperation(KovStress::Random& random, Worker& worker, int w, const Load& load);
  void SharedOperation(KovStress::Random& random, Worker& worker, const Load& load);
  // With every worker waiting: the model of every key against the table.
  // Returns the number of jobs in the table.
  uint32_t CheckQuiet(std::vector<Worker>& workers, const Load& load);

  int32_t PrivateId(int w, int32_t i) const { return kPrivateBase + w * 1000 + i; }

  QKovJobExec::Initializer mInit;
  // Pattern 0: the refusal of a job over the limit, the one failure the
  // load provokes on purpose.
  std::shared_ptr<KovStress::LogTally> mLogTally =
      std::make_shared<KovStress::LogTally>(std::vector<KovStress::LogTally::Pattern>{{"Error", "0x80043546"}});
  KovStress::ScopedSink mSink{mLogTally};
  const int64_t mLiveJobsBefore = KovJob::GetLiveCount();
  std::shared_ptr<CloseScript> mScript = std::make_shared<CloseScript>();
  std::unique_ptr<KovJobManager> mManager;
  ResetWatch mWatch;
  Tally mTally;
  std::atomic<uint64_t> mQuietChecks{0};
  // Written by the quiet checks only.
  std::vector<int64_t> mSharedBalance;              // by shared key
  std::unordered_map<int32_t, bool> mStrayTimeOut;  // by key
  std::mutex mNoteMutex;                            // guards mNotes
  std::vector<std::string> mNotes;
};

void KovJobManagerStressTest::PrivateOperation(KovStress::Random& random, Worker& worker, int w, const Load& load) {
  const int32_t i = static_cast<int32_t>(random.Below(static_cast<uint32_t>(load.privateKeys)));
  PrivateKey& key = worker.keys[static_cast<size_t>(i)];
  const QSynch::AtomicLong id(PrivateId(w, i));
  const uint32_t op = random.Below(100);

  if (key.job == nullptr) {
    // Absent, and nobody else adds this key: that is certain.
    if (op < 45) {
      KovJob* job = NewJob(random, id.Get(), load);
      const ResetWatch::Mark mark = mWatch.Now();
      const HRESULT hr = AddJob(random, job);
      if (hr == S_OK) {
        key = {job, mark};
        // Read before the watch: a reset from here on may drop the table's.
        const uint32_t refs = job->GetRefCount();
        if (mWatch.Untouched(mark) && refs != 2) Wrong("an added job does not hold the table's reference");
        if (IsTimeLimited(job->GetType()) && !mManager->GetTimer().IsScheduled(id.Get()))
          mTally.timeOutMissing.fetch_add(1);
      } else {
        if (hr == E_KOV_MAXJOBS_PER_SERVER_EXCEEDED && IsTimeLimited(job->GetType()) && load.limit >= 0) {
          mTally.refusedByLimit.fetch_add(1);
        } else {
          Wrong("an add of a free key was refused");
        }
        ReleaseLast(job);
      }
    } else if (op < 80) {
      if (KovJob* found = mManager->Find(id)) {
        mTally.duplicated.fetch_add(1);
        found->Release();
      }
    } else {
      if (mManager->Remove(id)) mTally.duplicated.fetch_add(1);
    }
    return;
  }

  // Present, unless a reset has run since the add.
  if (op < 25) {
    KovJob* job = NewJob(random, id.Get(), load);
    const ResetWatch::Mark mark = mWatch.Now();
    const HRESULT hr = AddJob(random, job);
    const bool untouched = mWatch.Untouched(key.mark);
    if (hr == S_OK) {
      // Only a reset can have freed the key.
      if (untouched) mTally.duplicated.fetch_add(1);
      ReleaseLast(key.job);
      key = {job, mark};
      return;
    }
    // The limit is checked before the key; either refusal is right.
    if (hr == E_KOV_MAXJOBS_PER_SERVER_EXCEEDED && load.limit >= 0) {
      mTally.refusedByLimit.fetch_add(1);
    } else if (hr != S_FALSE) {
      Wrong("an add of a present key answered neither S_FALSE nor the limit");
    }
    ReleaseLast(job);
  } else if (op < 70) {
    KovJob* found = mManager->Find(id);
    const uint32_t refs = found != nullptr ? found->GetRefCount() : 0;
    const bool untouched = mWatch.Untouched(key.mark);
    if (found == key.job) {
      // The table's, the worker's and the caller's references.
      if (untouched && refs != 3) Wrong("a found job does not carry the caller's reference");
      found->Release();
    } else if (found != nullptr) {
      mTally.wrongJob.fetch_add(1);
      found->Release();
    } else {
      if (untouched) mTally.lost.fetch_add(1);
      ReleaseLast(key.job);  // gone with a reset: back to this worker alone
      key = {};
    }
  } else {
    const bool removed = mManager->Remove(id);
    if (!removed && mWatch.Untouched(key.mark)) mTally.lost.fetch_add(1);
    if (IsTimeLimited(key.job->GetType()) && removed && mManager->GetTimer().IsScheduled(id.Get()))
      mTally.timeOutLeft.fetch_add(1);
    ReleaseLast(key.job);
    key = {};
  }
}

void KovJobManagerStressTest::SharedOperation(KovStress::Random& random, Worker& worker, const Load& load) {
  const int32_t k = 1 + static_cast<int32_t>(random.Below(kSharedKeys));
  const QSynch::AtomicLong id(k);
  const uint32_t op = random.Below(100);
  if (op < 40) {
    KovJob* job = NewJob(random, k, load);
    const HRESULT hr = AddJob(random, job);
    if (hr == S_OK) {
      mTally.sharedAdds.fetch_add(1);
      ++worker.sharedAdds[static_cast<size_t>(k)];
      worker.sharedAccepted.push_back(job);
      return;
    }
    const bool refused = hr == S_FALSE || (hr == E_KOV_MAXJOBS_PER_SERVER_EXCEEDED && load.limit >= 0);
    if (!refused) Wrong("an add of a shared key answered neither success nor a refusal");
    if (hr == E_KOV_MAXJOBS_PER_SERVER_EXCEEDED) mTally.refusedByLimit.fetch_add(1);
    // Nobody but this worker ever saw a refused job.
    ReleaseLast(job);
  } else if (op < 75) {
    if (KovJob* found = mManager->Find(id)) {
      mTally.sharedHits.fetch_add(1);
      if (found->GetId() != k) mTally.wrongJob.fetch_add(1);
      // The hit must stay valid on its own reference while others remove
      // and re-add the key.
      std::this_thread::yield();
      if (found->GetId() != k || found->GetRefCount() == 0) mTally.wrongJob.fetch_add(1);
      found->Release();
    }
  } else {
    if (mManager->Remove(id)) ++worker.sharedRemoves[static_cast<size_t>(k)];
  }
}

uint32_t KovJobManagerStressTest::CheckQuiet(std::vector<Worker>& workers, const Load& load) {
  uint32_t present = 0;
  // An entry scheduled for a key with no job of a time-limited type under
  // it, counted once each time a key comes to be in that state. After a
  // reset an entry of a job it took stays scheduled by design, so this is
  // looked at only in runs without resets.
  auto timeOut = [&](int32_t id, KovJob* found) {
    const bool scheduled = mManager->GetTimer().IsScheduled(id);
    if (found != nullptr && IsTimeLimited(found->GetType()) && !scheduled) mTally.timeOutMissing.fetch_add(1);
    const bool stray = scheduled && (found == nullptr || !IsTimeLimited(found->GetType()));
    bool& before = mStrayTimeOut[id];
    if (stray && !before && !load.resets) {
      mTally.timeOutLeft.fetch_add(1);
      std::ostringstream text;
      text << "a time-out is scheduled for key " << id << ", under which "
           << (found == nullptr ? std::string("no job is")
                                : "a job of type " + std::to_string(found->GetType()) + " is");
      Note(text.str());
    }
    before = stray;
  };
  for (int w = 0; w < kWorkers; ++w) {
    Worker& worker = workers[static_cast<size_t>(w)];
    for (int32_t i = 0; i < load.privateKeys; ++i) {
      PrivateKey& key = worker.keys[static_cast<size_t>(i)];
      const int32_t id = PrivateId(w, i);
      KovJob* found = mManager->Find(QSynch::AtomicLong(id));
      if (key.job == nullptr) {
        if (found != nullptr) mTally.duplicated.fetch_add(1);
      } else if (found == nullptr) {
        if (mWatch.Untouched(key.mark)) mTally.lost.fetch_add(1);
        ReleaseLast(key.job);  // a reset took it
        key = {};
      } else if (found != key.job) {
        mTally.wrongJob.fetch_add(1);
      }
      timeOut(id, found);
      if (found != nullptr) {
        ++present;
        found->Release();
      }
    }
  }
  for (int32_t k = 1; k <= kSharedKeys; ++k) {
    int64_t adds = 0, removes = 0;
    for (const Worker& worker : workers) {
      adds += static_cast<int64_t>(worker.sharedAdds[static_cast<size_t>(k)]);
      removes += static_cast<int64_t>(worker.sharedRemoves[static_cast<size_t>(k)]);
    }
    KovJob* found = mManager->Find(QSynch::AtomicLong(k));
    const int64_t left = found != nullptr ? 1 : 0;
    // Without resets every job added is removed or left; a reset takes jobs
    // away uncounted, so then only fewer adds than removes and leftovers is
    // a fault. A change of the balance is counted once.
    const int64_t balance = load.resets ? std::min<int64_t>(adds - removes - left, 0) : adds - removes - left;
    int64_t& before = mSharedBalance[static_cast<size_t>(k)];
    if (balance > before) mTally.lost.fetch_add(static_cast<uint64_t>(balance - before));
    if (balance < before) mTally.duplicated.fetch_add(static_cast<uint64_t>(before - balance));
    before = balance;
    timeOut(k, found);
    if (found != nullptr) {
      ++present;
      if (found->GetId() != k) mTally.wrongJob.fetch_add(1);
      // The job left must be one of those whose add succeeded.
      bool accepted = false;
      for (const Worker& worker : workers)
        accepted = accepted || std::find(worker.sharedAccepted.begin(), worker.sharedAccepted.end(), found) !=
                                   worker.sharedAccepted.end();
      if (!accepted) mTally.wrongJob.fetch_add(1);
      found->Release();
    }
  }
  if (mManager->GetJobsTotal() != present) Wrong("the job count differs from the jobs in the table");
  CheckLimit(load);
  mQuietChecks.fetch_add(1);
  return present;
}

void KovJobManagerStressTest::Run(const Load& load) {
  mManager = std::make_unique<KovJobManager>(nullptr, kIndexBits, QSynch::AtomicLong(0));
  mManager->Init(nullptr, new ScriptedCloseTask(mScript));
  mSharedBalance.assign(kSharedKeys + 1, 0);
  const uint64_t seed = KovStress::Seed();
  const KovStress::Deadline deadline(KovStress::RunTime());

  std::vector<Worker> workers(kWorkers);
  for (Worker& worker : workers) {
    worker.keys.resize(static_cast<size_t>(load.privateKeys));
    worker.sharedAdds.assign(kSharedKeys + 1, 0);
    worker.sharedRemoves.assign(kSharedKeys + 1, 0);
  }
  // The workers meet every few hundred operations; while they wait, the
  // last to arrive checks the whole model against the table, and decides
  // for all whether the run goes on.
  bool stop = false;
  auto quiet = [&]() noexcept {
    (void)CheckQuiet(workers, load);
    stop = deadline.Passed();
  };
  std::barrier meeting(kWorkers, quiet);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWorkers; ++w) {
    threads.emplace_back([&, w] {
      KovStress::Random random(seed + static_cast<uint64_t>(w));
      Worker& worker = workers[static_cast<size_t>(w)];
      for (;;) {
        for (int n = 0; n < kOpsBetweenChecks; ++n) {
          if (random.Below(3) == 0) {
            SharedOperation(random, worker, load);
          } else {
            PrivateOperation(random, worker, w, load);
          }
          CheckLimit(load);
          // A reset now and then, racing the other workers' operations.
          if (load.resets && random.OneIn(load.opsPerReset)) {
            mWatch.Begin();
            if (!mManager->Reset()) Wrong("Reset answered false");
            mWatch.End();
          }
        }
        mTally.operations.fetch_add(kOpsBetweenChecks);
        meeting.arrive_and_wait();
        if (stop) return;
      }
    });
  }
  for (auto& t : threads) t.join();

  // The last check ran at the last meeting; the lists agree with it.
  const uint32_t present = CheckQuiet(workers, load);
  if (std::list<KovJob*>* jobs = mManager->GetJobList()) {
    if (jobs->size() != present) Wrong("the job list differs from the jobs in the table");
    for (KovJob* job : *jobs) job->Release();
    delete jobs;
  }
  CheckLimit(load);
  const uint32_t jobsAtEnd = present;

  // What the table still holds goes with the manager; then every job made
  // here must be back to the worker's reference alone.
  mManager->Destroy();
  mManager.reset();
  for (Worker& worker : workers) {
    for (PrivateKey& key : worker.keys) {
      if (key.job != nullptr) ReleaseLast(key.job);
    }
    for (KovJob* job : worker.sharedAccepted) ReleaseLast(job);
  }
  const int64_t liveJobs = KovJob::GetLiveCount() - mLiveJobsBefore;
  if (liveJobs > 0) mTally.leaked.fetch_add(static_cast<uint64_t>(liveJobs));
  if (mScript->live.load() != 0) mTally.leaked.fetch_add(static_cast<uint64_t>(std::max(mScript->live.load(), 0)));

  KovStress::Counts counts;
  counts.operations = mTally.operations.load() + mWatch.Resets();
  counts.lost = mTally.lost.load() + mTally.timeOutMissing.load();
  counts.duplicated = mTally.duplicated.load();
  counts.leaked = mTally.leaked.load() + mTally.timeOutLeft.load();
  std::ostringstream extra;
  extra << "quietChecks=" << mQuietChecks.load() << " resets=" << mWatch.Resets()
        << " refusedByLimit=" << mTally.refusedByLimit.load() << " mostJobs=" << mTally.mostJobs.load()
        << " limit=" << load.limit << " jobsAtEnd=" << jobsAtEnd << " sharedAdds=" << mTally.sharedAdds.load()
        << " sharedHits=" << mTally.sharedHits.load() << " timeOutsMissing=" << mTally.timeOutMissing.load()
        << " timeOutsLeft=" << mTally.timeOutLeft.load() << " seed=" << seed;
  KovStress::PrintSummary(load.name, counts, extra.str());
  const uint64_t unexpectedLogged = mLogTally->Failures() - mLogTally->Count(0);
  if (unexpectedLogged != 0) {
    for (const std::string& line : mLogTally->FirstFailures()) ADD_FAILURE() << "logged: " << line;
  }

  for (const std::string& note : mNotes) ADD_FAILURE() << note;
  EXPECT_EQ(counts.lost, 0u);
  EXPECT_EQ(counts.duplicated, 0u);
  EXPECT_EQ(counts.leaked, 0u) << "time-outs left without their job: " << mTally.timeOutLeft.load();
  EXPECT_EQ(mTally.wrongJob.load(), 0u);
  EXPECT_EQ(mTally.wrongResult.load(), 0u);
  EXPECT_EQ(mTally.limitPassed.load(), 0u) << "the job count passed the limit " << load.limit;
  EXPECT_EQ(unexpectedLogged, 0u);
  EXPECT_EQ(mLogTally->Count(0), mTally.refusedByLimit.load()) << "each refusal over the limit is logged once";
  EXPECT_GT(mTally.sharedHits.load(), 0u);
  if (load.resets) {
    EXPECT_GT(mWatch.Resets(), 0u);
  }
  if (load.limit >= 0) {
    // The limit was reached, and held.
    EXPECT_GT(mTally.refusedByLimit.load(), 0u);
    EXPECT_EQ(mTally.mostJobs.load(), load.limit);
  }
}

TEST_F(KovJobManagerStressTest, AddsFindsAndRemovesOnManyThreadsMatchTheModel) {
  Run({"jobmanager", false, -1, false, 48, 0});
}

TEST_F(KovJobManagerStressTest, ResetsAndTheJobLimitRaceAddsFindsAndRemoves) {
  constexpr int32_t kLimit = 40;
  KovJobsTest::ScopedJobLimit limit(kLimit);
  Run({"jobmanager-reset-limit", true, kLimit, true, 24, 300});
}

}  // namespace
