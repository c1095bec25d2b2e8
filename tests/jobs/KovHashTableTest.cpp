#include "jobs/KovHashTable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "frame/KovResultCodes.h"
#include "jobs/JobsTestSupport.h"
#include "support/LogCapture.h"

namespace {

using KovJobsTest::JobPtr;
using KovJobsTest::MakeJob;

class KovHashTableTest : public KovTest::LoggedTest {
 protected:
  // The ids of bucket `index`, head first.
  static std::vector<int32_t> Chain(KovHashTable& table, uint32_t index) {
    std::vector<int32_t> ids;
    table.VisitBucket(index, [&](KovJob* job) {
      ids.push_back(job->GetId());
      return true;
    });
    return ids;
  }
};

TEST_F(KovHashTableTest, GeometryFollowsTheIndexBitCount) {
  struct Case {
    uint32_t mask, bits;
    uint32_t buckets, loggedBits, expectedMask;
    const char* line;
  } cases[] = {
      {0xFFFFF, 25, 1u << 20, 20, 0xFFFFF,
       "KovHashTable::KovHashTable: Creating a new hash table with IndexBitCount:20, and 1048576 HashBuckets."},
      {0, 0, 1, 0, 0, "KovHashTable::KovHashTable: Creating a new hash table with IndexBitCount:0, and 1 HashBuckets."},
      {0x3FF, 10, 1024, 10, 0x3FF,
       "KovHashTable::KovHashTable: Creating a new hash table with IndexBitCount:10, and 1024 HashBuckets."},
      // A mask wider than the table is narrowed: an index never leaves the array.
      {0xFFFFFFFF, 2, 4, 2, 3, "KovHashTable::KovHashTable: Creating a new hash table with IndexBitCount:2, and 4 HashBuckets."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    mLog.Sink().Clear();
    KovHashTable table(c.mask, c.bits, 7);
    EXPECT_EQ(table.GetBucketCount(), c.buckets);
    EXPECT_EQ(table.GetIndexBitCount(), c.loggedBits);
    EXPECT_EQ(table.GetIndexMask(), c.expectedMask);
    EXPECT_EQ(table.GetIndexMask() + 1, table.GetBucketCount());
    EXPECT_EQ(table.GetNextJobId().Get(), 7);
    EXPECT_EQ(mLog.Count("Kernel", "Job Trace", c.line), 1u);
  }
}

TEST_F(KovHashTableTest, IdsSharingTheLowBitsShareABucketNewestFirst) {
  KovHashTable table(0xF, 4, 0);
  JobPtr a = MakeJob(3), b = MakeJob(19), c = MakeJob(-13);  // -13 is ...0011 in its low bits
  ASSERT_TRUE(table.Add(a.get(), 3));
  ASSERT_TRUE(table.Add(b.get(), 19));
  ASSERT_TRUE(table.Add(c.get(), -13));
  EXPECT_EQ(table.GetItemCount(), 3);
  EXPECT_EQ(Chain(table, 3), (std::vector<int32_t>{-13, 19, 3}));
  for (int32_t id : {3, 19, -13}) {
    JobPtr found(table.Find(id));
    ASSERT_NE(found, nullptr) << id;
    EXPECT_EQ(found->GetId(), id);
  }
}

TEST_F(KovHashTableTest, ReferencesAfterAddDuplicateAddFindAndReset) {
  KovHashTable table(0x7, 3, 0);
  JobPtr first = MakeJob(5), second = MakeJob(5);
  ASSERT_TRUE(table.Add(first.get(), 5));
  EXPECT_EQ(first->GetRefCount(), 2u);  // the test's and the table's

  EXPECT_FALSE(table.Add(second.get(), 5));
  EXPECT_EQ(second->GetRefCount(), 1u);  // back where it was
  EXPECT_EQ(table.GetItemCount(), 1);

  KovJob* found = table.Find(5);
  ASSERT_EQ(found, first.get());  // the first job stays
  EXPECT_EQ(first->GetRefCount(), 3u);
  found->Release();
  EXPECT_EQ(table.Find(6), nullptr);

  JobPtr other = MakeJob(2);
  ASSERT_TRUE(table.Add(other.get(), 2));
  EXPECT_TRUE(table.Reset());
  EXPECT_EQ(table.GetItemCount(), 0);
  EXPECT_EQ(first->GetRefCount(), 1u);
  EXPECT_EQ(other->GetRefCount(), 1u);
  EXPECT_EQ(table.Find(5), nullptr);
  // The logged count is the number of buckets, whatever the number of jobs.
  EXPECT_EQ(mLog.Count("Kernel", "Job Trace", "KovHashTable::Reset: Resetting hash table. 8 items being reset."), 1u);
  EXPECT_EQ(mLog.CountContaining("Kernel", "Job Trace", "KovHashItem::FreeList: Deleting all items in bucket:"), 2u);
}

TEST_F(KovHashTableTest, RemoveRelinksHeadMiddleAndLastOfAChain) {
  struct Case {
    int32_t removed;
    std::vector<int32_t> left;
  } cases[] = {
      {17, {9, 1}},  // the head (newest)
      {9, {17, 1}},  // the middle
      {1, {17, 9}},  // the last (oldest)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.removed);
    KovHashTable table(0x7, 3, 0);
    std::vector<JobPtr> jobs;
    for (int32_t id : {1, 9, 17}) {  // all in bucket 1
      jobs.push_back(MakeJob(id));
      ASSERT_TRUE(table.Add(jobs.back().get(), id));
    }
    ASSERT_EQ(Chain(table, 1), (std::vector<int32_t>{17, 9, 1}));
    EXPECT_EQ(table.Remove(c.removed), S_OK);
    EXPECT_EQ(Chain(table, 1), c.left);
    EXPECT_EQ(table.GetItemCount(), 2);
    for (auto& job : jobs) EXPECT_EQ(job->GetRefCount(), job->GetId() == c.removed ? 1u : 2u);

    EXPECT_EQ(table.Remove(c.removed), S_FALSE);  // absent now
    EXPECT_EQ(table.Remove(25), S_FALSE);         // never there, same bucket
    EXPECT_EQ(table.GetItemCount(), 2);
  }
}

// A bucket keeps one element of its chain in its own room and the others
// on the heap; the room is taken by whichever element is made while it is
// free. Removing and adding in any order keeps the chain newest first and
// every reference where it belongs.
TEST_F(KovHashTableTest, ChainsStayNewestFirstWhileTheBucketsOwnRoomIsFreedAndRetaken) {
  KovHashTable table(0x7, 3, 0);
  std::vector<JobPtr> jobs;
  auto job = [&](int32_t id) -> KovJob* {
    for (auto& j : jobs) {
      if (j->GetId() == id) return j.get();
    }
    jobs.push_back(MakeJob(id));
    return jobs.back().get();
  };
  struct Step {
    bool add;
    int32_t id;
    std::vector<int32_t> chain;  // bucket 1 afterwards, head first
  } steps[] = {
      {true, 1, {1}},            // into the room
      {true, 9, {9, 1}},         // the heap
      {true, 17, {17, 9, 1}},
      {false, 1, {17, 9}},       // the last element leaves the room
      {true, 25, {25, 17, 9}},   // the room again, now at the head
      {false, 17, {25, 9}},      // a heap element from the middle
      {true, 33, {33, 25, 9}},
      {false, 25, {33, 9}},      // the room from the middle
      {false, 33, {9}},
      {true, 41, {41, 9}},       // the room
      {false, 9, {41}},
      {false, 41, {}},
      {true, 49, {49}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE((step.add ? "add " : "remove ") + std::to_string(step.id));
    if (step.add) {
      ASSERT_TRUE(table.Add(job(step.id), step.id));
    } else {
      ASSERT_EQ(table.Remove(step.id), S_OK);
    }
    EXPECT_EQ(Chain(table, 1), step.chain);
    EXPECT_EQ(table.GetItemCount(), static_cast<int32_t>(step.chain.size()));
    for (auto& j : jobs) {
      const bool inChain = std::find(step.chain.begin(), step.chain.end(), j->GetId()) != step.chain.end();
      EXPECT_EQ(j->GetRefCount(), inChain ? 2u : 1u) << j->GetId();
      JobPtr found(table.Find(j->GetId()));
      EXPECT_EQ(found.get(), inChain ? j.get() : nullptr) << j->GetId();
    }
  }
  ASSERT_TRUE(table.Add(job(57), 57));
  EXPECT_TRUE(table.Reset());  // the room is freed with the chain
  ASSERT_TRUE(table.Add(job(65), 65));
  EXPECT_EQ(Chain(table, 1), std::vector<int32_t>{65});
}

// An add whose reference on the job throws leaves nothing behind: no
// element, no place in the count, the bucket free for the next add.
TEST_F(KovHashTableTest, AnAddWhoseJobReferenceThrowsLeavesNothingBehind) {
  for (KovJob::ReferenceFault fault : {KovJob::ReferenceFault::kThrowMessage, KovJob::ReferenceFault::kThrowInteger}) {
    KovHashTable table(0x7, 3, 0);
    JobPtr faulty = MakeJob(3), other = MakeJob(11), held = MakeJob(19);
    ASSERT_TRUE(table.Add(held.get(), 19));
    for (bool intoTheRoom : {false, true}) {  // the room holds 19 at first: the heap, then the room
      SCOPED_TRACE(intoTheRoom ? "room" : "heap");
      if (intoTheRoom) {
        ASSERT_EQ(table.Remove(19), S_OK);
      }
      faulty->SetReferenceFault(fault);
      EXPECT_ANY_THROW((void)table.Add(faulty.get(), 3));
      EXPECT_ANY_THROW((void)table.AddWithinLimit(faulty.get(), 3, 10));
      faulty->SetReferenceFault(KovJob::ReferenceFault::kNone);
      EXPECT_EQ(faulty->GetRefCount(), 1u);
      EXPECT_EQ(table.GetItemCount(), intoTheRoom ? 0 : 1);
      EXPECT_EQ(table.Find(3), nullptr);
      // The lock was let go and the room, if it was free, is free again.
      std::thread t([&] {
        EXPECT_TRUE(table.Add(other.get(), 11));
        EXPECT_TRUE(table.Add(faulty.get(), 3));
      });
      t.join();
      EXPECT_EQ(Chain(table, 3), intoTheRoom ? (std::vector<int32_t>{3, 11}) : (std::vector<int32_t>{3, 11, 19}));
      ASSERT_EQ(table.Remove(3), S_OK);
      ASSERT_EQ(table.Remove(11), S_OK);
    }
  }
}

// A lookup that finds a key absent comes after whatever removed it is done:
// the table's reference on the job is given back by then, even though a
// lookup of a key in an empty bucket need not take the bucket's lock. Here
// the lookup runs while a Remove's step holds the lock with the bucket
// already empty; it must wait for the Remove to finish.
TEST_F(KovHashTableTest, AKeySeenAbsentHasGivenBackTheTablesReference) {
  KovHashTable table(0x7, 3, 0);
  JobPtr job = MakeJob(2);
  ASSERT_TRUE(table.Add(job.get(), 2));
  std::atomic<bool> answered{false};
  std::thread lookup;
  EXPECT_EQ(table.Remove(2, [&](KovJob*) {
    std::latch started(1);
    lookup = std::thread([&] {
      started.count_down();
      for (int32_t key : {2, 10}) {  // the key, and another of the same bucket
        EXPECT_EQ(table.Find(key), nullptr);
        EXPECT_EQ(job->GetRefCount(), 1u) << key;  // the test's own only
      }
      EXPECT_EQ(table.Remove(10), S_FALSE);
      EXPECT_TRUE(Chain(table, 2).empty());
      EXPECT_EQ(job->GetRefCount(), 1u);
      answered = true;
    });
    started.wait();
    // A bounded look: a lookup that answered while this step runs would
    // have seen the table's reference still held.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (!answered.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    EXPECT_FALSE(answered.load());
  }), S_OK);
  lookup.join();
  EXPECT_TRUE(answered.load());
  EXPECT_EQ(table.GetItemCount(), 0);
}

// A job library that throws while the table works on a bucket.
TEST_F(KovHashTableTest, ExceptionsFromTheJobLibraryAreLoggedAndHandledPerOperation) {
  enum class Op { kFind, kRemove, kReset };
  struct Case {
    Op op;
    KovJob::ReferenceFault fault;
    const char* name;
  } cases[] = {
      {Op::kFind, KovJob::ReferenceFault::kThrowMessage, "Find"},
      {Op::kFind, KovJob::ReferenceFault::kThrowInteger, "Find"},
      {Op::kRemove, KovJob::ReferenceFault::kThrowMessage, "Remove"},
      {Op::kRemove, KovJob::ReferenceFault::kThrowInteger, "Remove"},
      {Op::kReset, KovJob::ReferenceFault::kThrowMessage, "Reset"},
      {Op::kReset, KovJob::ReferenceFault::kThrowInteger, "Reset"},
  };
  for (const Case& c : cases) {
    const bool message = c.fault == KovJob::ReferenceFault::kThrowMessage;
    SCOPED_TRACE(std::string(c.name) + (message ? " / message" : " / integer"));
    mLog.Sink().Clear();
    KovHashTable table(0x7, 3, 0);
    JobPtr faulty = MakeJob(3), healthy = MakeJob(4);
    ASSERT_TRUE(table.Add(faulty.get(), 3));
    ASSERT_TRUE(table.Add(healthy.get(), 4));
    faulty->SetReferenceFault(c.fault);

    bool thrown = false;
    try {
      switch (c.op) {
        case Op::kFind:
          EXPECT_EQ(table.Find(3), nullptr);  // no pointer without its reference
          break;
        case Op::kRemove:
          // The element was unlinked before its job was released.
          EXPECT_EQ(table.Remove(3), S_OK);
          break;
        case Op::kReset:
          EXPECT_TRUE(table.Reset());
          break;
      }
    } catch (unsigned) {
      thrown = true;
    }
    faulty->SetReferenceFault(KovJob::ReferenceFault::kNone);
    EXPECT_EQ(thrown, !message);

    if (message) {
      EXPECT_EQ(mLog.Sink().CountIf([&](const QLog::LogRecord& r) {
        return r.messageId == static_cast<uint32_t>(KOV_EXCEPTION_CAUGHT) && r.level == "Error" &&
               r.text.find(std::string("KovHashTable, ") + c.name + ", KovJob: reference fault") != std::string::npos;
      }), 1u);
    } else {
      EXPECT_EQ(mLog.Sink().CountIf([&](const QLog::LogRecord& r) {
        return r.messageId == static_cast<uint32_t>(KOV_UNKNOWN_EXCEPTION_CAUGHT) && r.level == "Fatal" &&
               r.text.find(std::string("FATAL ERROR::UNKNOWN EXCEPTION::KovHashTable, ") + c.name) != std::string::npos;
      }), 1u);
    }

    // The bucket lock was released: another thread can work on the bucket.
    std::thread other([&] {
      JobPtr late = MakeJob(11);  // bucket 3
      EXPECT_TRUE(table.Add(late.get(), 11));
      EXPECT_EQ(table.Remove(11), S_OK);
    });
    other.join();

    switch (c.op) {
      case Op::kFind:
        EXPECT_EQ(faulty->GetRefCount(), 2u);
        break;
      case Op::kRemove:
      case Op::kReset:
        // Unlinked and counted out; the failed release left the table's
        // reference with the job, given back here.
        EXPECT_EQ(table.Find(3), nullptr);
        EXPECT_EQ(faulty->GetRefCount(), 2u);
        faulty->Release();
        break;
    }
    // A message lets Reset go on with the next bucket; any other exception
    // ends it after its bucket.
    const bool healthyKept = c.op != Op::kReset || !message;
    EXPECT_EQ(healthy->GetRefCount(), healthyKept ? 2u : 1u);
    EXPECT_EQ(table.GetItemCount(), (c.op == Op::kFind ? 1 : 0) + (healthyKept ? 1 : 0));
  }
}

// Far from the limit the adds take their places in batches; they must still
// stop exactly at it, whatever the threads hold aside.
TEST_F(KovHashTableTest, AddWithinLimitFarFromTheLimitStopsExactlyAtIt) {
  mLog.Enable("Kernel", "Job Trace", false);
  KovHashTable table(0xFFF, 12, 0);
  constexpr int kThreads = 8, kPerThread = 1000, kLimit = 5000;
  std::vector<JobPtr> jobs;
  for (int i = 0; i < kThreads * kPerThread; ++i) jobs.push_back(MakeJob(i));
  std::atomic<int> added{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t * kPerThread; i < (t + 1) * kPerThread; ++i) {
        // Every fourth key is added twice: the second add is refused and
        // gives its place back.
        for (int n = 0; n < (i % 4 == 0 ? 2 : 1); ++n) {
          const KovHashTable::AddOutcome outcome = table.AddWithinLimit(jobs[i].get(), i, kLimit);
          if (outcome == KovHashTable::AddOutcome::kAdded) ++added;
          EXPECT_TRUE(outcome != KovHashTable::AddOutcome::kNoElement) << i;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(added.load(), kLimit);
  EXPECT_EQ(table.GetItemCount(), kLimit);
  EXPECT_TRUE(table.Reset());
  EXPECT_EQ(table.GetItemCount(), 0);
  for (auto& job : jobs) EXPECT_EQ(job->GetRefCount(), 1u);
}

TEST_F(KovHashTableTest, AddWithinLimitNeverPassesTheLimitUnderConcurrentAdds) {
  mLog.Enable("Kernel", "Job Trace", false);
  KovHashTable table(0xFF, 8, 0);
  constexpr int kThreads = 8, kPerThread = 200, kLimit = 100;
  std::vector<JobPtr> jobs;
  for (int i = 0; i < kThreads * kPerThread; ++i) jobs.push_back(MakeJob(i));
  std::atomic<int> added{0}, refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t * kPerThread; i < (t + 1) * kPerThread; ++i) {
        switch (table.AddWithinLimit(jobs[i].get(), i, kLimit)) {
          case KovHashTable::AddOutcome::kAdded: ++added; break;
          case KovHashTable::AddOutcome::kLimitReached: ++refused; break;
          default: ADD_FAILURE() << "unexpected outcome for " << i;
        }
        EXPECT_LE(table.GetItemCount(), kLimit);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(added.load(), kLimit);
  EXPECT_EQ(refused.load(), kThreads * kPerThread - kLimit);
  EXPECT_EQ(table.GetItemCount(), kLimit);

  // A present key is refused without keeping its reservation.
  std::vector<int32_t> present;
  for (int i = 0; i < kThreads * kPerThread && present.size() < 2; ++i) {
    if (JobPtr j{table.Find(i)}) present.push_back(i);
  }
  ASSERT_EQ(present.size(), 2u);
  JobPtr dup = MakeJob(5000);
  EXPECT_EQ(table.AddWithinLimit(dup.get(), present[0], kLimit), KovHashTable::AddOutcome::kLimitReached);
  ASSERT_EQ(table.Remove(present[1]), S_OK);
  EXPECT_EQ(table.AddWithinLimit(dup.get(), present[0], kLimit), KovHashTable::AddOutcome::kKeyPresent);
  EXPECT_EQ(table.GetItemCount(), kLimit - 1);
  EXPECT_EQ(table.AddWithinLimit(dup.get(), 5000, kLimit), KovHashTable::AddOutcome::kAdded);
  EXPECT_EQ(table.AddWithinLimit(dup.get(), 5001, kLimit), KovHashTable::AddOutcome::kLimitReached);
  EXPECT_EQ(table.AddWithinLimit(dup.get(), 5002, -1), KovHashTable::AddOutcome::kAdded);  // no limit
  EXPECT_EQ(table.GetItemCount(), kLimit + 1);
}

// The steps a caller runs with a link or an unlink see the job concerned;
// a step that throws on the link undoes the add, with or without a limit.
TEST_F(KovHashTableTest, LockedStepsSeeTheJobAndAThrowingLinkStepUndoesTheAdd) {
  KovHashTable table(0x3, 2, 0);
  JobPtr kept = MakeJob(6), job = MakeJob(2);
  ASSERT_TRUE(table.Add(kept.get(), 6));  // same bucket as 2
  for (int32_t limit : {-1, 10}) {
    SCOPED_TRACE(limit);
    KovJob* seen = nullptr;
    EXPECT_EQ(table.AddWithinLimit(job.get(), 2, limit, [&](KovJob* j) { seen = j; }),
              KovHashTable::AddOutcome::kAdded);
    EXPECT_EQ(seen, job.get());
    seen = nullptr;
    EXPECT_EQ(table.Remove(2, [&](KovJob* j) {
      seen = j;
      EXPECT_EQ(j->GetRefCount(), 2u);  // still holding the table's reference
    }), S_OK);
    EXPECT_EQ(seen, job.get());
    EXPECT_EQ(job->GetRefCount(), 1u);

    EXPECT_THROW((void)table.AddWithinLimit(job.get(), 2, limit, [](KovJob*) { throw std::runtime_error("step"); }),
                 std::runtime_error);
    EXPECT_EQ(table.Find(2), nullptr);
    EXPECT_EQ(job->GetRefCount(), 1u);
    EXPECT_EQ(table.GetItemCount(), 1);
    EXPECT_EQ(Chain(table, 2), std::vector<int32_t>{6});
  }
}

TEST_F(KovHashTableTest, ConcurrentAddFindRemoveKeepTheCountAndTheReferences) {
  mLog.Enable("Kernel", "Job Trace", false);
  KovHashTable table(0xF, 4, 0);  // few buckets: threads meet on the same chains
  constexpr int kThreads = 8, kPerThread = 300;
  std::vector<JobPtr> jobs;
  for (int i = 0; i < kThreads * kPerThread; ++i) jobs.push_back(MakeJob(i));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        for (int i = t * kPerThread; i < (t + 1) * kPerThread; ++i) {
          EXPECT_TRUE(table.Add(jobs[i].get(), i));
          KovJob* found = table.Find(i);
          EXPECT_EQ(found, jobs[i].get());
          if (found) found->Release();
          if (i % 2 == 0) {
            EXPECT_EQ(table.Remove(i), S_OK);
          }
        }
        for (int i = t * kPerThread + 1; i < (t + 1) * kPerThread; i += 2) EXPECT_EQ(table.Remove(i), S_OK);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(table.GetItemCount(), 0);
  for (auto& job : jobs) EXPECT_EQ(job->GetRefCount(), 1u);
}

}  // namespace
