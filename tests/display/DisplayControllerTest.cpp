/*
 * Tests the display controller through a working job manager. A read asks for the job list with a
 * maximum age; the controller either copies the list it holds or has the manager collect a new one
 * into its other buffer, and then switches to that. The fixture tests run on a manual clock, so a
 * list ages only when a test moves the time, and a subclass of the manager counts the collections.
 * The last test instead sets reader and writer threads against one manager on the real clock.
 */
#include "display/DisplayController.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "QDataType/Clock.h"
#include "QJob/KovJob.h"
#include "QJob/KovJobBrowsingInfo.h"
#include "frame/KovResultCodes.h"
#include "jobs/KovJobManager.h"
#include "support/LogCapture.h"

namespace {

using QDataType::DateTime;
using QDataType::TimeSpan;

// Gives back the test's reference instead of deleting the job, because a manager may still hold
// one of its own.
struct JobReleaser {
  void operator()(KovJob* job) const { job->Release(); }
};
using JobPtr = std::unique_ptr<KovJob, JobReleaser>;

// The returned pointer owns one reference. Adding the job to a manager brings the count to 2, the
// number the reference checks below expect.
JobPtr MakeJob(int32_t id, std::u16string user = u"user") {
  KovJobPlan plan;
  plan.type = 2;
  plan.user = std::move(user);
  return JobPtr(KovJob::Create(id, plan));
}

// The job manager as owner, watching its own collections: how many ran,
// whether two ever overlapped, and an optional hook at the start of each.
class WatchedJobManager : public KovJobManager {
 public:
  using KovJobManager::KovJobManager;
  // fetch_add returns the count before this call, so anything but 0 means another collection is
  // still inside. mCollections goes up before the hook runs, so a test can see that a collection
  // has begun while the hook still holds it.
  HRESULT CollectDisplayInfo(int* pCount) override {
    if (mInCollection.fetch_add(1) != 0) mOverlapped = true;
    ++mCollections;
    if (mOnCollect) mOnCollect();
    HRESULT hr = E_FAIL;
    // An exception goes on to the caller, but the counter has to come down first; left raised, it
    // would mark the next collection as an overlap.
    try {
      hr = KovJobManager::CollectDisplayInfo(pCount);
    } catch (...) {
      --mInCollection;
      throw;
    }
    --mInCollection;
    return hr;
  }
  std::atomic<int> mInCollection{0};
  std::atomic<int> mCollections{0};
  std::atomic<bool> mOverlapped{false};
  // Called on the collecting thread with no lock around it, so it must be set while no collection
  // can run.
  std::function<void()> mOnCollect;
};

// A reader's result, its array owned.
struct Info {
  HRESULT hr = E_FAIL;
  std::unique_ptr<KovJobBrowsingInfo[]> records;
  int count = -1;
  DateTime lastUpdate;
  std::vector<int32_t> Ids() const {
    std::vector<int32_t> ids;
    for (int i = 0; i < count; ++i) ids.push_back(records[i].mJobId.Get());
    return ids;
  }
};

Info Read(KovJobManager& manager, int64_t maxAgeMs) {
  Info info;
  KovJobBrowsingInfo* records = reinterpret_cast<KovJobBrowsingInfo*>(0x1);  // must be overwritten
  info.hr = manager.GetDisplayInfo(&records, TimeSpan(maxAgeMs), &info.count, &info.lastUpdate, 12345);
  // Ownership is taken only on success. After a failure the pointer may still be the 0x1 marker,
  // which must never reach delete[].
  if (info.hr == S_OK) info.records.reset(records);
  return info;
}

using Controller = DisplayController<KovJobBrowsingInfo>;

class DisplayControllerTest : public KovTest::LoggedTest {
 protected:
  DisplayControllerTest() : mManager(nullptr, 3, 0) { mManager.Init(nullptr, nullptr); }
  Controller& GetController() { return static_cast<Controller&>(*mManager.GetDisplayController()); }
  void AddJobs(std::initializer_list<int32_t> ids) {
    for (int32_t id : ids) {
      mJobs.push_back(MakeJob(id));
      // A failed ASSERT_EQ leaves only this function, not the test that called it.
      ASSERT_EQ(mManager.Add(mJobs.back().get()), S_OK);
    }
  }
  // The number of items is part of the text looked for, so collections of another size are not
  // counted.
  size_t CollectionLines(int items) const {
    return mLog.Count("Kernel", "Job Trace",
                      "KovJobManager::CollectDisplayInfo: Collecting display information for " + std::to_string(items) +
                          " items.");
  }

  // Members are built from top to bottom and destroyed in reverse: the manual clock is in place
  // before the manager exists, and the manager goes before the jobs and the clock.
  QDataType::ScopedManualClock mClock;
  std::vector<JobPtr> mJobs;
  WatchedJobManager mManager;
};

TEST_F(DisplayControllerTest, InitMakesTheControllerWithItsSettings) {
  ASSERT_NE(mManager.GetDisplayController(), nullptr);
  EXPECT_EQ(mManager.GetDisplayPeriodicity(), 60000u);
  EXPECT_FALSE(GetController().OwnsCollectionEvent());
  EXPECT_EQ(mLog.CountContaining("Kernel", "Scope Trace", "Periodicity:60000, Owner:50."), 1u);
  mManager.SetDisplayPeriodicity(250);
  EXPECT_EQ(mManager.GetDisplayPeriodicity(), 250u);
}

// An empty job table is still collected once and gives success. Read starts the pointer at 0x1, so
// the null seen here was written by the call.
TEST_F(DisplayControllerTest, NoJobsGiveAnEmptyListAndANullArray) {
  Info info = Read(mManager, 3'600'000);
  EXPECT_EQ(info.hr, S_OK);
  EXPECT_EQ(info.count, 0);
  EXPECT_EQ(info.records, nullptr);
  EXPECT_EQ(CollectionLines(0), 1u);
  EXPECT_EQ(GetController().GetActualInfoSize(1), 0);
}

TEST_F(DisplayControllerTest, AListStillValidIsCopiedWithoutCollecting) {
  AddJobs({5, 2, 10, 3, 11});  // buckets 5, 2, 2, 3, 3
  Info first = Read(mManager, 3'600'000);
  ASSERT_EQ(first.hr, S_OK);
  // Buckets come in rising order, and within a bucket the job added last comes first: 10 before 2,
  // and 11 before 3.
  EXPECT_EQ(first.Ids(), (std::vector<int32_t>{10, 2, 11, 3, 5}));
  EXPECT_EQ(CollectionLines(5), 1u);
  EXPECT_EQ(first.records[0].mType, 2);
  EXPECT_EQ(std::u16string(first.records[0].mUser), u"user");

  mClock->Advance(1000);
  // The list is 1 second old against a maximum age of one hour, so the count of collections must
  // stay at 1.
  Info second = Read(mManager, 3'600'000);
  ASSERT_EQ(second.hr, S_OK);
  EXPECT_EQ(second.Ids(), first.Ids());
  EXPECT_NE(second.records.get(), first.records.get());  // each reader owns a copy
  EXPECT_EQ(mManager.mCollections.load(), 1);
  EXPECT_EQ(mLog.Count("Kernel", "Display Trace", "DisplayControllerBase::InfoNeedsRefresh: Information still valid, no need to refresh."), 1u);
  // mJobs holds one reference to each job and the manager the other, which makes 2.
  for (auto& job : mJobs) EXPECT_EQ(job->GetRefCount(), 2u);  // the collection gave its references back
}

// A reader's array is written by the copy alone (no default records first):
// every field of every record must be the job's own, up to a user name cut
// at the record's limit.
TEST_F(DisplayControllerTest, ReadersArrayHoldsEveryFieldOfEveryRecord) {
  const std::u16string longUser(KovJobBrowsingInfo::kUserChars + 10, u'x');
  for (int32_t id = 1; id <= 40; ++id) {
    // Ids 7, 14, 21, 28 and 35 get the name that is too long. The others get "user " and id % 5
    // letters, so id 8 has "user uuu", and neighbouring records differ.
    mJobs.push_back(MakeJob(id, id % 7 == 0 ? longUser : u"user " + std::u16string(static_cast<size_t>(id % 5), u'u')));
    ASSERT_EQ(mManager.Add(mJobs.back().get()), S_OK);
  }
  Info info = Read(mManager, 0);
  ASSERT_EQ(info.hr, S_OK);
  ASSERT_EQ(info.count, 40);
  std::vector<bool> seen(41, false);
  for (int i = 0; i < info.count; ++i) {
    const KovJobBrowsingInfo& got = info.records[i];
    const int32_t id = got.mJobId.Get();
    // These two checks must end the test on failure, because the id is used below as an index into
    // seen, which has slots 0 to 40, and as id - 1 into mJobs.
    ASSERT_GE(id, 1);
    ASSERT_LE(id, 40);
    EXPECT_FALSE(seen[id]);
    seen[id] = true;
    KovJobBrowsingInfo want;
    ASSERT_EQ(mJobs[id - 1]->GetJobBrowsingInfo(&want), S_OK);
    EXPECT_EQ(got.mType, want.mType);
    EXPECT_EQ(got.mStatus, want.mStatus);
    EXPECT_EQ(got.mProjectId, want.mProjectId);
    EXPECT_EQ(got.mCurrentStep, want.mCurrentStep);
    EXPECT_EQ(got.mStepsDone, want.mStepsDone);
    EXPECT_EQ(got.mRunning, want.mRunning);
    EXPECT_EQ(got.mCreateTimeMs, want.mCreateTimeMs);
    EXPECT_EQ(got.mTimeOutTimeMs, want.mTimeOutTimeMs);
    EXPECT_EQ(std::u16string(got.mUser), std::u16string(want.mUser));
    if (id % 7 == 0) {
      // One of the kUserChars places is kept for the terminating null.
      EXPECT_EQ(std::u16string(got.mUser), longUser.substr(0, KovJobBrowsingInfo::kUserChars - 1));
    }
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 40);
}

TEST_F(DisplayControllerTest, BuffersAlternateAndAreReusedWhenLargeEnough) {
  AddJobs({1, 2, 3, 4, 5});
  ASSERT_EQ(Read(mManager, 0).count, 5);
  EXPECT_EQ(GetController().GetCurrentBuffer(), 1);
  const KovJobBrowsingInfo* bufferOne = GetController().GetBuffer(1);

  // One millisecond makes the list older than the maximum age of 0, so the next read collects
  // again and fills the other buffer.
  mClock->Advance(1);
  ASSERT_EQ(Read(mManager, 0).count, 5);
  EXPECT_EQ(GetController().GetCurrentBuffer(), 0);

  for (int32_t id : {4, 5}) ASSERT_TRUE(mManager.Remove(id));
  mClock->Advance(1);
  Info third = Read(mManager, 0);
  EXPECT_EQ(GetController().GetCurrentBuffer(), 1);
  EXPECT_EQ(GetController().GetBuffer(1), bufferOne);  // reused, not reallocated
  // The allocated size stays at 5 while the actual size falls to 3. Copying by the allocated size
  // would hand out two records left from the earlier list.
  EXPECT_EQ(GetController().GetAllocatedBufferSize(1), 5);
  EXPECT_EQ(GetController().GetActualInfoSize(1), 3);
  EXPECT_EQ(third.Ids(), (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(mManager.mCollections.load(), 3);
}

// A list keeps the time it was made: a read 5 seconds later with a maximum age of 60 seconds
// returns the old time, not the time of the read.
TEST_F(DisplayControllerTest, LastUpdateIsTheTimeOfTheSwitch) {
  AddJobs({1});
  const DateTime switchTime = DateTime::FromParts(2026, 12, 18, 12, 0, 0, 250);
  mClock->Set(switchTime.GetUnixMs());
  Info info = Read(mManager, 0);
  EXPECT_EQ(info.lastUpdate, switchTime);
  EXPECT_EQ(GetController().GetLastUpdate(GetController().GetCurrentBuffer()), switchTime);
  mClock->Advance(5000);
  EXPECT_EQ(Read(mManager, 60'000).lastUpdate, switchTime);  // still valid: the same list
}

TEST_F(DisplayControllerTest, TwoReadersOfAnExpiredListShareOneCollection) {
  AddJobs({1, 2});
  ASSERT_EQ(Read(mManager, 0).count, 2);
  AddJobs({3});
  mClock->Advance(10);

  // The first reader's collection waits until the second reader has asked.
  std::mutex m;
  std::condition_variable cv;
  bool secondAsked = false;
  // Set after the first read, which would otherwise wait here as well. The limit of 10 seconds
  // keeps the test from hanging if the second reader never asks.
  mManager.mOnCollect = [&] {
    std::unique_lock<std::mutex> l(m);
    cv.wait_for(l, std::chrono::seconds(10), [&] { return secondAsked; });
  };
  Info a, b;
  std::thread first([&] { a = Read(mManager, 5); });
  while (mManager.mCollections.load() < 2) std::this_thread::yield();  // the first reader is collecting
  // The flag is set just before the read, so the second reader may arrive during the collection or
  // after it. Both ways lead to the same result: it shares the running collection, or finds a list
  // of age 0, since the manual clock stands still.
  std::thread second([&] {
    {
      std::lock_guard<std::mutex> g(m);
      secondAsked = true;
    }
    cv.notify_all();
    b = Read(mManager, 5);
  });
  // The threads write a and b, so these may be read only after both joins.
  first.join();
  second.join();
  EXPECT_EQ(mManager.mCollections.load(), 2);  // one for the first list, one for both readers
  EXPECT_EQ(a.Ids(), (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(b.Ids(), (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(a.lastUpdate, b.lastUpdate);
}

TEST_F(DisplayControllerTest, JobLibraryFaultDuringACollectionFailsThatReadOnly) {
  AddJobs({1, 2, 3});
  // mJobs[1] is job 2, so the fault strikes between two healthy jobs.
  mJobs[1]->SetReferenceFault(KovJob::ReferenceFault::kThrowMessage);
  Info failed = Read(mManager, 0);
  EXPECT_EQ(failed.hr, E_KOV_BASE_EXCEPTION);
  EXPECT_FALSE(GetController().IsCollectingNow());
  mJobs[1]->SetReferenceFault(KovJob::ReferenceFault::kNone);
  for (auto& job : mJobs) EXPECT_EQ(job->GetRefCount(), 2u);  // no reference kept by the failed walk

  mClock->Advance(1);
  Info next = Read(mManager, 0);
  EXPECT_EQ(next.hr, S_OK);
  EXPECT_EQ(next.count, 3);
}

TEST_F(DisplayControllerTest, NullOutputIsRefusedBeforeAnythingHappens) {
  EXPECT_EQ(mManager.GetDisplayInfo(nullptr, TimeSpan(0), nullptr, nullptr, 0), E_POINTER);
  EXPECT_EQ(mManager.mCollections.load(), 0);
  // With a null output a request for 3 records is refused, while one for 0 records succeeds
  // because there is nothing to hand out.
  EXPECT_EQ(GetController().AllocateBufferSpace(3, nullptr), E_POINTER);
  EXPECT_EQ(GetController().AllocateBufferSpace(0, nullptr), S_OK);
}

TEST_F(DisplayControllerTest, ElementLimitCutsTheCopy) {
  AddJobs({1, 2, 3, 4});
  KovJobBrowsingInfo* records = nullptr;
  int count = 0;
  // The limit of 2 cuts the list of 4 after its first two jobs, and the count returned is that of
  // the copy. The array belongs to the caller, who holds it here as a raw pointer and must delete
  // it.
  ASSERT_EQ(GetController().GetLatestInfo(&records, TimeSpan(0), &count, nullptr, 2), S_OK);
  EXPECT_EQ(count, 2);
  ASSERT_NE(records, nullptr);
  EXPECT_EQ(records[0].mJobId.Get(), 1);
  EXPECT_EQ(records[1].mJobId.Get(), 2);
  delete[] records;
}

// Many readers with different maximum ages while jobs come and go: every
// list is a whole, consistent copy, collections never overlap, nobody waits
// for ever. Runs on the real clock for about a second.
TEST(DisplayControllerStressTest, ReadersAndWritersAtOnce) {
  KovTest::LogCapture log(false);
  WatchedJobManager manager(nullptr, 6, 0);
  manager.Init(nullptr, nullptr);
  constexpr int kReaders = 16, kWriters = 2, kIdsPerWriter = 500;
  // Filled before the threads start and not changed while they run, so the writers can read it
  // without a lock.
  std::vector<JobPtr> jobs;
  for (int i = 0; i < kWriters * kIdsPerWriter; ++i) jobs.push_back(MakeJob(i + 1));

  std::atomic<bool> stop{false};
  std::atomic<int> readersDone{0};
  std::atomic<int64_t> reads{0};
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      int round = 0;
      while (!stop.load()) {
        // Each writer keeps to its own ids: 1 to 500 for the first, 501 to 1000 for the second.
        for (int i = w * kIdsPerWriter; i < (w + 1) * kIdsPerWriter; ++i) {
          // The pattern shifts by one each round: index 0 is added in round 0, removed in round 1,
          // and removed again in round 2 when it is already gone. Such calls are expected, so the
          // results are ignored.
          if ((i + round) % 3 == 0) {
            (void)manager.Add(jobs[i].get());
          } else {
            (void)manager.Remove(i + 1);
          }
        }
        ++round;
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      // Integer division: reader 0 gets 0, reader 1 gets 3 and reader 15 gets 50.
      const int64_t maxAge = (r * 50) / (kReaders - 1);  // 0 to 50 ms
      DateTime previous;
      while (!stop.load()) {
        Info info = Read(manager, maxAge);
        EXPECT_EQ(info.hr, S_OK);
        EXPECT_GE(info.count, 0);
        EXPECT_LE(info.count, kWriters * kIdsPerWriter);
        EXPECT_EQ(info.records == nullptr, info.count == 0);
        // insert reports false for an id already in the set, which catches a job listed twice in
        // one copy.
        std::set<int32_t> seen;
        for (int i = 0; i < info.count; ++i) {
          const int32_t id = info.records[i].mJobId.Get();
          EXPECT_TRUE(id >= 1 && id <= kWriters * kIdsPerWriter) << id;
          EXPECT_TRUE(seen.insert(id).second) << "twice: " << id;
        }
        EXPECT_GE(info.lastUpdate, previous);  // lists never go back in time
        previous = info.lastUpdate;
        ++reads;
      }
      // Counted and notified under the mutex: a count made between the main
      // thread's check and its wait would otherwise go unnoticed.
      std::lock_guard<std::mutex> g(m);
      ++readersDone;
      cv.notify_all();
    });
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
  while (std::chrono::steady_clock::now() < end) std::this_thread::yield();
  // Readers look at stop only between reads, so one stuck inside a read never adds itself to
  // readersDone.
  stop = true;
  {
    std::unique_lock<std::mutex> l(m);
    const bool allDone = cv.wait_for(l, std::chrono::seconds(30), [&] { return readersDone.load() == kReaders; });
    if (!allDone) {
      ADD_FAILURE() << "a reader is waiting for ever";
      // Joining a stuck thread would block for ever, so the program ends here once the failure is
      // recorded.
      std::abort();
    }
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(manager.mOverlapped.load());
  EXPECT_GT(manager.mCollections.load(), 1);
  EXPECT_GT(reads.load(), kReaders);
  manager.Reset();
}

}  // namespace
