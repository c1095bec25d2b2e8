/*
 * Exercises KovJobManager: its id counter, its hash table of jobs, the time-out timer kept in step
 * with that table, the job lists and the display calls. Tests create jobs whose plans fix the
 * type, user and time-out, add them, and then compare results, log lines, the timer's entries and
 * reference counts. The counts read the same way throughout: 1 is the test's own reference, 2 adds
 * the table's and 3 adds a returned list's. Of the job types used, 1, 5 and 7 are time-limited and
 * subject to the per-server limit, while 2 is not. Where a limit matters, it is in place before
 * the manager is made.
 */
#include "jobs/KovJobManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <list>
#include <sstream>
#include <thread>
#include <vector>

#include "QBase/Message.h"
#include "frame/KovResultCodes.h"
#include "jobs/JobsTestSupport.h"
#include "support/LogCapture.h"

namespace {

using namespace KovJobsTest;

class KovJobManagerTest : public KovTest::LoggedTest {
 protected:
  std::unique_ptr<KovJobManager> MakeManager(uint32_t bits = 10, int32_t initialId = 1000) {
    auto manager = std::make_unique<KovJobManager>(nullptr, bits, initialId);
    // The close task is the prototype that is copied for each time-out. It shares mScript with the
    // test, which can hook the copying and still read the live counter after the manager is gone.
    manager->Init(nullptr, new ScriptedCloseTask(mScript));
    return manager;
  }
  static std::vector<int32_t> Ids(const std::list<KovJob*>& jobs) {
    std::vector<int32_t> ids;
    for (KovJob* job : jobs) ids.push_back(job->GetId());
    return ids;
  }
  // For lists from GetJobList and GetJobListByUser, which hold a reference per job and are
  // allocated for the caller. A list filled by Restore holds no references and must not come here.
  static void ReleaseAll(std::list<KovJob*>* jobs) {
    for (KovJob* job : *jobs) job->Release();
    delete jobs;
  }
  std::shared_ptr<CloseScript> mScript = std::make_shared<CloseScript>();
};

TEST_F(KovJobManagerTest, JobIdsComeFromTheTableCounter) {
  auto manager = MakeManager(10, 1000);
  EXPECT_EQ(mLog.Count("Kernel", "Scope Trace", "Initializing JobManager, InitialJobId:1000."), 1u);
  EXPECT_EQ(mLog.Count("Kernel", "Scope Trace", "Initializing JobManager with HashIndexBitCount:10, InitialJobId:1000"), 1u);
  EXPECT_EQ(mLog.Count("Kernel", "Job Trace",
                       "KovHashTable::KovHashTable: Creating a new hash table with IndexBitCount:10, and 1024 HashBuckets."),
            1u);
  EXPECT_EQ(manager->GetNextJobId().Get(), 1000);
  // The counter is raised first and then returned, so the initial id 1000 is not handed out.
  // GetNextJobId just reads the counter, and therefore shows the id generated last.
  EXPECT_EQ(manager->GenerateNextJobId().Get(), 1001);
  EXPECT_EQ(manager->GenerateNextJobId().Get(), 1002);
  EXPECT_EQ(manager->GetNextJobId().Get(), 1002);
  EXPECT_EQ(manager->UpdateNextJobId(500).Get(), 500);  // downwards too
  EXPECT_EQ(mLog.Count("Kernel", "Job Trace", "KovJobManager::UpdateNextJobId: Updating the NextJobId to 500."), 1u);
  EXPECT_EQ(manager->GetNextJobId().Get(), 500);
  // Generation goes on from the new value: 500 becomes 501.
  EXPECT_EQ(manager->GenerateNextJobId().Get(), 501);
}

TEST_F(KovJobManagerTest, OversizedBitCountIsCappedWithTheWideMask) {
  auto manager = MakeManager(25, 0);
  EXPECT_EQ(mLog.Count("Kernel", "Scope Trace", "Initializing JobManager with HashIndexBitCount:25, InitialJobId:0"), 1u);
  // The manager's line repeats the requested 25 bits; the table's line shows the 20 it really
  // uses, and 2^20 is 1048576 buckets.
  EXPECT_EQ(mLog.CountContaining("Kernel", "Job Trace", "IndexBitCount:20, and 1048576 HashBuckets."), 1u);
  // Ids 2^20 apart share a bucket: the newer one is listed first.
  JobPtr a = MakeJob(5), b = MakeJob(5 + (1 << 20));
  ASSERT_EQ(manager->Add(a.get()), S_OK);
  ASSERT_EQ(manager->Add(b.get()), S_OK);
  auto* jobs = manager->GetJobList();
  // 5 + 2^20 is 1048581, whose low 20 bits are 5 again. If a higher bit told the two apart, job 5
  // would lie in the lower bucket and be listed first.
  EXPECT_EQ(Ids(*jobs), (std::vector<int32_t>{5 + (1 << 20), 5}));
  ReleaseAll(jobs);
}

TEST_F(KovJobManagerTest, JobOfAnUnlimitedTypeSkipsTheTimeOutAndTheLimit) {
  // A limit of 0 refuses every time-limited job, so the S_OK below shows that type 2 is not
  // measured against it.
  ScopedJobLimit limit(0);
  auto manager = MakeManager();
  JobPtr job = MakeTimedJob(7, 2, FarFuture());
  EXPECT_EQ(manager->Add(job.get(), 7), S_OK);
  EXPECT_EQ(manager->GetJobsTotal(), 1u);
  // The plan does carry a time-out time, but for this type it is not scheduled.
  EXPECT_FALSE(manager->GetTimer().IsScheduled(7));
  EXPECT_EQ(job->GetRefCount(), 2u);
}

TEST_F(KovJobManagerTest, PerServerLimitAppliesToTimeLimitedTypes) {
  // With a limit of 3 the fourth job is refused, and with 0 already the first. A negative limit
  // means no limit, and a limit that cannot be read has the same effect, even though its value
  // here is 3.
  struct Case {
    const char* name;
    int32_t limit;
    bool unreadable;
    std::vector<HRESULT> expected;  // for types 1, 5, 7, 1 in turn
  } cases[] = {
      {"limit 3", 3, false, {S_OK, S_OK, S_OK, E_KOV_MAXJOBS_PER_SERVER_EXCEEDED}},
      {"limit 0", 0, false, {E_KOV_MAXJOBS_PER_SERVER_EXCEEDED, E_KOV_MAXJOBS_PER_SERVER_EXCEEDED,
                             E_KOV_MAXJOBS_PER_SERVER_EXCEEDED, E_KOV_MAXJOBS_PER_SERVER_EXCEEDED}},
      {"negative", -1, false, {S_OK, S_OK, S_OK, S_OK}},
      {"unreadable", 3, true, {S_OK, S_OK, S_OK, S_OK}},
  };
  const int32_t types[] = {1, 5, 7, 1};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mLog.Sink().Clear();
    ScopedJobLimit limit(c.limit);
    limit.Def().mFails = c.unreadable;
    auto manager = MakeManager();
    uint32_t added = 0, refused = 0;
    for (int i = 0; i < 4; ++i) {
      JobPtr job = MakeTimedJob(100 + i, types[i], FarFuture());
      // Even jobs use the own-id form of Add and odd ones the form with a key, so both are held to
      // the same limit.
      const HRESULT hr = i % 2 == 0 ? manager->Add(job.get()) : manager->Add(job.get(), 100 + i);
      EXPECT_EQ(hr, c.expected[i]) << "job " << i;
      if (hr == S_OK) {
        ++added;
        EXPECT_TRUE(manager->GetTimer().IsScheduled(100 + i));
      } else {
        ++refused;
        // A refused job keeps no reference and no time-out behind.
        EXPECT_EQ(job->GetRefCount(), 1u);
        EXPECT_FALSE(manager->GetTimer().IsScheduled(100 + i));
      }
    }
    EXPECT_EQ(manager->GetJobsTotal(), added);
    // Every refusal writes one Error record whose message id is the result code itself.
    EXPECT_EQ(mLog.Sink().CountIf([](const QLog::LogRecord& r) {
      return r.messageId == static_cast<uint32_t>(E_KOV_MAXJOBS_PER_SERVER_EXCEEDED) && r.level == "Error" &&
             r.source == "E_KOV_MAXJOBS_PER_SERVER_EXCEEDED";
    }), refused);
  }
}

TEST_F(KovJobManagerTest, ConcurrentAddsNeverPassTheLimit) {
  // Muted because the 320 adds, 270 of them refused, would each leave records in the sink.
  mLog.Enable("Kernel", "Scope Trace", false);
  mLog.Enable("Kernel", "Job Trace", false);
  mLog.Enable("Kernel", "Error", false);
  constexpr int kThreads = 8, kPerThread = 40, kLimit = 50;
  ScopedJobLimit limit(kLimit);
  auto manager = MakeManager();
  std::vector<JobPtr> jobs;
  // All jobs exist before the threads start, and each thread works on its own 40, so the manager
  // is the only thing they compete for.
  for (int i = 0; i < kThreads * kPerThread; ++i) jobs.push_back(MakeTimedJob(i + 1, 1, FarFuture()));
  std::atomic<int> added{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t * kPerThread; i < (t + 1) * kPerThread; ++i) {
        const HRESULT hr = manager->Add(jobs[i].get());
        if (hr == S_OK) {
          ++added;
        } else {
          EXPECT_EQ(hr, E_KOV_MAXJOBS_PER_SERVER_EXCEEDED);
        }
        // Checking the limit and inserting must be one step. If two threads could both see 49 jobs
        // and go on, the total would reach 51.
        EXPECT_LE(manager->GetJobsTotal(), static_cast<uint32_t>(kLimit));
      }
    });
  }
  for (auto& t : threads) t.join();
  // Exactly 50, not merely at most 50: no add may be refused while there is still room.
  EXPECT_EQ(added.load(), kLimit);
  EXPECT_EQ(manager->GetJobsTotal(), static_cast<uint32_t>(kLimit));
  // The refused adds have left no timer entry behind.
  EXPECT_EQ(manager->GetTimer().GetScheduledCount(), static_cast<size_t>(kLimit));
}

TEST_F(KovJobManagerTest, AddResultsOfTheTwoForms) {
  auto manager = MakeManager();
  EXPECT_EQ(manager->Add(nullptr), S_FALSE);
  EXPECT_EQ(manager->Add(nullptr, 3), S_FALSE);

  JobPtr present = MakeJob(1);
  ASSERT_EQ(manager->Add(present.get(), 1), S_OK);
  JobPtr duplicate = MakeJob(1);
  // The job already in the table stays, and the newcomer gets no reference. S_FALSE passes
  // SUCCEEDED, so a caller that needs to know must compare with S_OK.
  EXPECT_EQ(manager->Add(duplicate.get(), 1), S_FALSE);
  EXPECT_EQ(manager->Add(duplicate.get()), S_FALSE);
  EXPECT_EQ(duplicate->GetRefCount(), 1u);

  // The own-id form passes the time-out read's S_FALSE on; the job is added.
  KovJobPlan readsOne;
  readsOne.type = 1;
  readsOne.timeOutTime = FarFuture();
  readsOne.timeOutTimeResult = S_FALSE;
  JobPtr one = MakeJob(2, readsOne);
  // In the own-id form S_FALSE is therefore ambiguous: above it meant a duplicate that was not
  // added, here the job is in the table. Find settles it.
  EXPECT_EQ(manager->Add(one.get()), S_FALSE);
  // Find returns a reference that the caller has to release; JobPtr takes it over.
  EXPECT_EQ(JobPtr(manager->Find(2)).get(), one.get());

  // A failed time-out read: not added; each form has its own result and line.
  KovJobPlan failing;
  failing.type = 5;
  failing.timeOutTimeResult = E_FAIL;
  JobPtr bad = MakeJob(8, failing);
  EXPECT_EQ(manager->Add(bad.get()), E_FAIL);
  EXPECT_EQ(mLog.Count("Kernel", "Error", "KovJobManager::Add(): Error getting job timeout for job 8, HR = 80004005"), 1u);
  // The form with a key turns the failed read into S_FALSE, so E_FAIL shows only in the log.
  EXPECT_EQ(manager->Add(bad.get(), 8), S_FALSE);
  // The same code as in the line above, printed as a signed decimal: 0x80004005 is -2147467259.
  EXPECT_EQ(mLog.Count("Kernel", "Error", "KovJobManager::Add(): Error getting job timeout for job 8, HR=-2147467259"), 1u);
  EXPECT_EQ(manager->Find(8), nullptr);
  EXPECT_EQ(bad->GetRefCount(), 1u);
  EXPECT_EQ(manager->GetJobsTotal(), 2u);

  // Only the form with a key writes this line. Id 1 went through it twice and through the own-id
  // form once; id 8 went once through each.
  EXPECT_EQ(mLog.Count("Kernel", "Scope Trace", "KovJobManager::Add: Adding Job with JobId:1 and job Type:Type2"), 2u);
  EXPECT_EQ(mLog.Count("Kernel", "Scope Trace", "KovJobManager::Add: Adding Job with JobId:8 and job Type:Document"), 1u);
}

TEST_F(KovJobManagerTest, RemoveCancelsTheTimeOutOfTimeLimitedJobs) {
  auto manager = MakeManager();
  EXPECT_FALSE(manager->Remove(12));
  // An unknown id is answered before anything is logged.
  EXPECT_EQ(mLog.CountContaining("Kernel", "Scope Trace", "KovJobManager::Remove"), 0u);

  KovJobPlan plan;
  plan.type = 5;
  plan.projectId = 4;
  plan.timeOutTime = FarFuture();
  JobPtr timed = MakeJob(12, plan);
  JobPtr plain = MakeJob(13);
  ASSERT_EQ(manager->Add(timed.get()), S_OK);
  ASSERT_EQ(manager->Add(plain.get()), S_OK);
  ASSERT_TRUE(manager->GetTimer().IsScheduled(12));

  EXPECT_TRUE(manager->Remove(12));
  EXPECT_FALSE(manager->GetTimer().IsScheduled(12));
  EXPECT_EQ(timed->GetRefCount(), 1u);
  // The project number comes from the job's plan. This line belongs to time-limited jobs; removing
  // job 13, which is of type 2, does not write it.
  EXPECT_EQ(mLog.Count("Kernel", "Job Trace", "KovJobManager::Remove: Job = 12, decrementing job count for project 4."), 1u);
  EXPECT_EQ(mLog.Count("Kernel", "Scope Trace", "KovJobManager::Remove: Removing Job:12."), 1u);

  EXPECT_TRUE(manager->Remove(13));
  EXPECT_EQ(mLog.CountContaining("Kernel", "Job Trace", "Job = 13"), 0u);
  EXPECT_FALSE(manager->Remove(13));
  EXPECT_EQ(manager->GetJobsTotal(), 0u);
}

// Another thread's Remove of a key can fall in the middle of an Add of that
// key; the time-out job task's copy, made during the Add, stands in for it
// here. Whichever way it falls, a time-out is left scheduled only for a job
// that is in the table.
TEST_F(KovJobManagerTest, ARemoveDuringAnAddLeavesNoTimeOutWithoutItsJob) {
  auto manager = MakeManager();
  JobPtr job = MakeTimedJob(21, 1, FarFuture());
  int removes = 0;
  mScript->onClone = [&] {
    // Only the first copy triggers the Remove. It runs on the adding thread itself, so an Add that
    // held a non-recursive lock needed by Remove while copying the task would hang here.
    if (removes++ == 0) (void)manager->Remove(21);
  };
  // SUCCEEDED rather than S_OK, because the result is left open when the job is removed halfway.
  ASSERT_TRUE(SUCCEEDED(manager->Add(job.get())));
  // Unhooked before the rest, since the lambda refers to local variables of this test.
  mScript->onClone = nullptr;
  KovJob* found = manager->Find(21);
  // Compares the two states instead of expecting one of them: job and time-out may both be there
  // or both be gone, but a time-out may not outlive its job.
  EXPECT_EQ(manager->GetTimer().IsScheduled(21), found != nullptr);
  if (found != nullptr) found->Release();
  // Once removed for good, nothing is left of the job.
  (void)manager->Remove(21);
  EXPECT_FALSE(manager->GetTimer().IsScheduled(21));
  EXPECT_EQ(job->GetRefCount(), 1u);
}

TEST_F(KovJobManagerTest, ResetEmptiesTheTableAndLeavesTheTimeOuts) {
  auto manager = MakeManager();
  JobPtr timed = MakeTimedJob(3, 1, FarFuture()), plain = MakeJob(4);
  ASSERT_EQ(manager->Add(timed.get()), S_OK);
  ASSERT_EQ(manager->Add(plain.get()), S_OK);
  EXPECT_TRUE(manager->Reset());
  EXPECT_EQ(manager->GetJobsTotal(), 0u);
  EXPECT_EQ(timed->GetRefCount(), 1u);
  EXPECT_EQ(plain->GetRefCount(), 1u);
  // Unlike Remove, Reset touches the table alone. An entry that should not fire afterwards has to
  // be cancelled by id, as below.
  EXPECT_TRUE(manager->GetTimer().IsScheduled(3));
  manager->CancelTimerEntry(3);
  EXPECT_FALSE(manager->GetTimer().IsScheduled(3));
  manager->CancelTimerEntry(3);  // nothing scheduled: nothing changes
  EXPECT_EQ(manager->GetTimer().GetScheduledCount(), 0u);
}

TEST_F(KovJobManagerTest, JobListComesInBucketOrderNewestFirst) {
  // Three bits give eight buckets, so a job's bucket is its id modulo 8.
  auto manager = MakeManager(3);
  auto* empty = manager->GetJobList();
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(mLog.Count("Kernel", "Job Trace", "KovJobManager::GetJobList: Found 0 jobs."), 1u);
  // An empty list is allocated as well and has to be deleted by the caller.
  ReleaseAll(empty);

  JobPtr first = MakeJob(5), second = MakeJob(2), third = MakeJob(10);  // buckets 5, 2, 2
  for (KovJob* job : {first.get(), second.get(), third.get()}) ASSERT_EQ(manager->Add(job), S_OK);
  auto* jobs = manager->GetJobList();
  // Bucket 2 comes before bucket 5, and within bucket 2 job 10, added later, precedes job 2.
  EXPECT_EQ(Ids(*jobs), (std::vector<int32_t>{10, 2, 5}));
  EXPECT_EQ(first->GetRefCount(), 3u);  // test, table, list
  // Two, because the log still holds the line from the call on the empty table.
  EXPECT_EQ(mLog.Count("Kernel", "Job Trace", "KovJobManager::GetJobList: Getting all jobs."), 2u);
  EXPECT_EQ(mLog.Count("Kernel", "Job Trace", "KovJobManager::GetJobList: Found 3 jobs."), 1u);
  ReleaseAll(jobs);
  EXPECT_EQ(first->GetRefCount(), 2u);
}

TEST_F(KovJobManagerTest, JobListByUserMatchesExactlyAndKeepsOtherCountsUnchanged) {
  auto manager = MakeManager(3);
  KovJobPlan unreadable;
  unreadable.user = u"alice";
  // The name would match, but reading it fails, so this job must be left out of alice's list
  // without failing the call.
  unreadable.userResult = E_FAIL;
  JobPtr alice1 = MakeJob(1, 2, u"alice"), bigAlice = MakeJob(2, 2, u"Alice"), bob = MakeJob(3, 2, u"bob"),
         alice2 = MakeJob(9, 2, u"alice"), broken = MakeJob(4, unreadable);
  for (KovJob* job : {alice1.get(), bigAlice.get(), bob.get(), alice2.get(), broken.get()}) {
    ASSERT_EQ(manager->Add(job), S_OK);
  }
  auto* jobs = manager->GetJobListByUser(u"alice");
  // Ids 9 and 1 share bucket 1, and 9 was added later. The comparison is case-sensitive, so Alice
  // is not listed.
  EXPECT_EQ(Ids(*jobs), (std::vector<int32_t>{9, 1}));
  EXPECT_EQ(mLog.Count("Kernel", "Scope Trace", "KovJobManager::GetJobListByUser: Getting jobs for user:alice."), 1u);
  EXPECT_EQ(alice1->GetRefCount(), 3u);
  EXPECT_EQ(alice2->GetRefCount(), 3u);
  // A job that does not match ends with the test's and the table's references only, whatever the
  // walk took in between.
  for (KovJob* job : {bigAlice.get(), bob.get(), broken.get()}) EXPECT_EQ(job->GetRefCount(), 2u);
  ReleaseAll(jobs);

  // A null user matches no job, but the result is still a list that has to be deleted.
  auto* none = manager->GetJobListByUser(nullptr);
  EXPECT_TRUE(none->empty());
  ReleaseAll(none);
}

TEST_F(KovJobManagerTest, JobListsGiveTheirReferencesBackWhenTheJobLibraryThrows) {
  auto manager = MakeManager(3);
  JobPtr a = MakeJob(1), b = MakeJob(2), c = MakeJob(3);
  for (KovJob* job : {a.get(), b.get(), c.get()}) ASSERT_EQ(manager->Add(job), S_OK);
  // Job 2 lies in the bucket after job 1, so the walk already has a reference on job 1 when this
  // fault throws. That reference must be given back although the caller never receives a list.
  b->SetReferenceFault(KovJob::ReferenceFault::kThrowMessage);
  // The delete is reached only if nothing is thrown, and then keeps the failing test from leaking
  // the list.
  EXPECT_THROW(delete manager->GetJobList(), QBase::Message);
  EXPECT_THROW(delete manager->GetJobListByUser(u"user"), QBase::Message);
  b->SetReferenceFault(KovJob::ReferenceFault::kNone);
  for (KovJob* job : {a.get(), b.get(), c.get()}) EXPECT_EQ(job->GetRefCount(), 2u);
}

TEST_F(KovJobManagerTest, BackupWritesNothingAndRestoreAppendsWithoutReferences) {
  auto manager = MakeManager(3);
  std::ostringstream out("existing");
  // A string stream made from text starts writing at position 0. Moving to the end means that any
  // output would be appended and push tellp beyond 8, the length of the text.
  out.seekp(0, std::ios::end);
  EXPECT_TRUE(manager->Backup(out));
  EXPECT_EQ(out.str(), "existing");
  EXPECT_EQ(out.tellp(), std::streampos(8));
  EXPECT_EQ(mLog.Count("Kernel", "Scope Trace", "KovJobManager::Backup: Backing up JobManager."), 1u);

  JobPtr a = MakeJob(1), b = MakeJob(2), c = MakeJob(3), outsiderA = MakeJob(70), outsiderB = MakeJob(71);
  for (KovJob* job : {a.get(), b.get(), c.get()}) ASSERT_EQ(manager->Add(job), S_OK);
  // Plain pointers without references of their own; the test's JobPtr variables keep the jobs
  // alive.
  std::list<KovJob*> jobs{outsiderA.get(), outsiderB.get()};
  std::istringstream in("unread");
  bool flag1 = true, flag2 = false;
  manager->Restore(in, flag1, flag2, jobs);
  // Jobs already in the list stay in front, and the table's jobs follow in bucket order.
  EXPECT_EQ(Ids(jobs), (std::vector<int32_t>{70, 71, 1, 2, 3}));
  // Still just the test and the table: the pointers that Restore appends are valid only while
  // someone else holds the jobs.
  for (KovJob* job : {a.get(), b.get(), c.get()}) EXPECT_EQ(job->GetRefCount(), 2u);
  EXPECT_TRUE(flag1);
  EXPECT_FALSE(flag2);
  EXPECT_EQ(in.tellg(), std::streampos(0));
  EXPECT_EQ(mLog.Count("Kernel", "Scope Trace", "KovJobManager::Restore: Restoring JobManager."), 1u);
  // Counts the whole list, the two that were passed in and the three appended, not only the
  // latter.
  EXPECT_EQ(mLog.Count("Kernel", "Scope Trace", "KovJobManager::Restore: Restored 5 jobs."), 1u);
}

TEST_F(KovJobManagerTest, WithoutInitTheDisplayOperationsAnswerAsForAMissingController) {
  // Built directly, because MakeManager would call Init.
  KovJobManager manager(nullptr, 4, 0);
  EXPECT_EQ(manager.GetDisplayController(), nullptr);
  EXPECT_EQ(manager.GetDisplayPeriodicity(), 0xFFFFFFFFu);
  // Has no effect without a controller: the value read afterwards is the same as before.
  manager.SetDisplayPeriodicity(250);
  EXPECT_EQ(manager.GetDisplayPeriodicity(), 0xFFFFFFFFu);
  KovJobBrowsingInfo* info = nullptr;
  int count = -1;
  EXPECT_EQ(manager.GetDisplayInfo(&info, QDataType::TimeSpan(0), &count, nullptr, 0), E_HANDLE);
  EXPECT_EQ(manager.CollectDisplayInfo(&count), E_HANDLE);
}

TEST_F(KovJobManagerTest, DestroyStopsTheTimerAndLeavesTheTimeOutsUnfired) {
  auto manager = MakeManager();
  JobPtr job = MakeTimedJob(6, 7, FarFuture());
  ASSERT_EQ(manager->Add(job.get()), S_OK);
  EXPECT_TRUE(manager->GetTimer().IsStarted());
  manager->Destroy();
  EXPECT_FALSE(manager->GetTimer().IsStarted());
  // Stopping the timer does not clear its entries, so the job's time-out is still listed but is
  // not fired.
  EXPECT_TRUE(manager->GetTimer().IsScheduled(6));
  manager.reset();
  EXPECT_EQ(mLog.Count("Kernel", "Scope Trace", "JobManager is being destructed"), 1u);
  // The destructor has given back the table's reference, and only the test's is left.
  EXPECT_EQ(job->GetRefCount(), 1u);
}

TEST_F(KovJobManagerTest, DestroyingAManagerWithThousandsOfJobsAndTimeOutsReleasesThemAll) {
  mLog.Enable("Kernel", "Scope Trace", false);
  mLog.Enable("Kernel", "Job Trace", false);
  // Eight bits make 256 buckets, so 4001 jobs give chains of about 16 each.
  auto manager = MakeManager(8);
  constexpr int kJobs = 4000;
  // Uses the id after the loop's last one, so it clashes with none, and its remaining reference
  // lets the test see what the destructor released.
  JobPtr kept = MakeTimedJob(kJobs + 1, 1, FarFuture());
  ASSERT_EQ(manager->Add(kept.get()), S_OK);
  for (int i = 1; i <= kJobs; ++i) {
    // Handed over: the table's reference is the only one left.
    JobPtr job = MakeTimedJob(i, i % 2 ? 1 : 2, FarFuture());
    ASSERT_EQ(manager->Add(job.get()), S_OK);
  }
  // The odd ids from 1 to 3999 are of type 1, which makes 2000 time-outs, and the kept job adds
  // one: 2001.
  EXPECT_EQ(manager->GetTimer().GetScheduledCount(), static_cast<size_t>(kJobs / 2 + 1));
  EXPECT_EQ(mScript->live.load(), kJobs / 2 + 2);  // the prototype and one clone per time-out
  // Destroy is not called first, so the destructor alone has to deal with the running timer, its
  // entries and the jobs.
  manager.reset();
  // Zero includes the prototype, which goes with the manager just as the copies do.
  EXPECT_EQ(mScript->live.load(), 0);
  EXPECT_EQ(kept->GetRefCount(), 1u);
}

}  // namespace
