// Job PUs under load while threads move between them. Host threads enter
// jobs with multi-step plans; four PUs serve overlapping sets of the three
// job tasks; the host's PU task hands each job back to the executor after
// every step (KovJobExec::ReEnter) and removes it from the job manager once
// it has ended; the governors hold some routings until a resumer thread
// resumes the project; a balancing pass runs on every routing (balancing
// level on, interval 0); and a mover thread forces thread moves of its own
// on the PUs. A model of every job's plan checks that each step ran exactly
// once, in plan order, never two at a time; that every job entered ended,
// once; and that no job, reference or task copy is left at the end.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <semaphore>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KovHostKit/KovMemServerDef.h"
#include "QJob/KovJob.h"
#include "QPU/KovPU.h"
#include "QThread/KovThreadMgr.h"
#include "frame/KovResultCodes.h"
#include "frame/QKovJobExecInitializer.h"
#include "jobs/JobsTestSupport.h"
#include "jobs/KovJobExec.h"
#include "jobs/KovJobManager.h"
#include "pu/PUManager.h"
#include "stress/StressSupport.h"
#include "support/KovTestJobTask.h"

namespace {

constexpr int32_t kTaskA = 21;
constexpr int32_t kTaskB = 22;
constexpr int32_t kTaskC = 23;
constexpr int32_t kTasks[] = {kTaskA, kTaskB, kTaskC};
constexpr int kHosts = 3;
constexpr int kInFlightPerHost = 16;  // jobs a host has entered and not seen end
constexpr int kProjects = 3;
constexpr size_t kMaxPlan = 6;
constexpr int kMaxQueueThreads = 6;
constexpr uint64_t kStepsPerForcedMove = 8;
constexpr int32_t kInitialId = 1000;
constexpr uint32_t kWaitMs = 30000;
constexpr auto kDrainBound = std::chrono::seconds(60);

// What the model knows of one job, and what the system did with it.
struct JobModel {
  JobModel(int32_t jobId, std::vector<int32_t> jobPlan, int jobHost)
      : id(jobId), plan(std::move(jobPlan)), host(jobHost) {}

  const int32_t id;
  const std::vector<int32_t> plan;
  const int host;
  std::mutex mutex;               // guards ran
  std::vector<int32_t> ran;       // the steps, as the step tasks ran them
  std::atomic<int> inStep{0};     // step tasks running the job now
  std::atomic<int> overlaps{0};   // a step began while another ran
  std::atomic<int> wrongStep{0};  // a step task ran while the job reported another step
  std::atomic<int> holds{0};
  std::atomic<int> ends{0};
  // Set last by whoever settles the job (its end, or its refusal); the slot
  // may then be reused.
  std::atomic<bool> settled{false};
};

// The models of the jobs by id, in a ring of slots (id modulo the ring
// size): far more slots than jobs in flight, so that a slot comes round
// again only long after its job ended. Published by the host thread before
// the job is entered, read by the tasks without a lock.
class ModelRing {
 public:
  static constexpr uint32_t kSlots = 1u << 16;

  ModelRing() : mSlots(new std::atomic<JobModel*>[kSlots]()) {}
  ~ModelRing() {
    for (uint32_t i = 0; i < kSlots; ++i) delete mSlots[i].load();
  }
  ModelRing(const ModelRing&) = delete;
  ModelRing& operator=(const ModelRing&) = delete;

  // Takes the model over. The slot's previous model goes if its job was
  // settled; one whose job never was stays, as a loss, until the end.
  JobModel* Publish(std::unique_ptr<JobModel> model) {
    JobModel* fresh = model.release();
    JobModel* previous = Slot(fresh->id).exchange(fresh, std::memory_order_acq_rel);
    if (previous != nullptr) {
      if (previous->settled.load(std::memory_order_acquire)) {
        delete previous;
      } else {
        std::lock_guard lock(mMutex);
        mUnsettled.emplace_back(previous);
      }
    }
    return fresh;
  }
  JobModel* Find(int32_t id) {
    JobModel* model = Slot(id).load(std::memory_order_acquire);
    return model != nullptr && model->id == id ? model : nullptr;
  }
  // Jobs published and never settled.
  uint64_t Unsettled() {
    uint64_t count = 0;
    for (uint32_t i = 0; i < kSlots; ++i) {
      JobModel* model = mSlots[i].load();
      if (model != nullptr && !model->settled.load()) ++count;
    }
    std::lock_guard lock(mMutex);
    return count + mUnsettled.size();
  }

 private:
  std::atomic<JobModel*>& Slot(int32_t id) { return mSlots[static_cast<uint32_t>(id) % kSlots]; }

  std::unique_ptr<std::atomic<JobModel*>[]> mSlots;
  std::mutex mMutex;  // guards mUnsettled
  std::vector<std::unique_ptr<JobModel>> mUnsettled;
};

// Mixes a job id and a step count into a repeatable choice.
uint32_t Mix(int32_t id, size_t steps) {
  uint64_t x = (static_cast<uint64_t>(static_cast<uint32_t>(id)) << 8) ^ steps;
  x *= 0x9E3779B97F4A7C15ULL;
  return static_cast<uint32_t>(x >> 40);
}

class KovJobPUStressTest : public ::testing::Test {
 protected:
  enum Pattern : size_t { kBalanceAdd, kBalanceRelease };

  KovJobPUStressTest() {
    QLog::SetRouterEnabled("Kernel", "Config Trace", true);  // the balancing moves
  }
  ~KovJobPUStressTest() override { QLog::ResetRouterConfiguration(); }

  void BuildServer() {
    auto queue = KovMemQueue::Create(u"Q", 1, kMaxQueueThreads, 2);
    mDef->AddProcessingUnit(u"P1", {u"A", u"B"}, queue.Get());
    mDef->AddProcessingUnit(u"P2", {u"B", u"C"}, queue.Get());
    mDef->AddProcessingUnit(u"P3", {u"A", u"C"}, queue.Get());
    mDef->AddProcessingUnit(u"P4", {u"A", u"B", u"C"}, queue.Get());
    mDef->SetNumericSetting(ZunServerSettings::kThreadBalanceLevel, 100);
    mDef->SetNumericSetting(ZunServerSettings::kThreadBalanceInterval, 0);  // a pass on every routing
    mDef->SetNumericSetting(ZunServerSettings::kThreadBalanceTolerance, 25);
    mManager->SetCZunServerDef(mDef.Get());

    mJobManager = std::make_unique<KovJobManager>(mManager.get(), 12, QSynch::AtomicLong(kInitialId));
    auto* timeOutTask = new KovTestJobTask;
    mTimeOutTask = timeOutTask->GetShared();
    mJobManager->Init(&mThreads, timeOutTask);
    auto* localTask = new KovTestJobTask;
    auto* resumeTask = new KovTestJobTask;
    mLocalTask = localTask->GetShared();
    mResumeTask = resumeTask->GetShared();
    mExec.Init(localTask, resumeTask);
    ASSERT_EQ(mManager->SetJobManager(mJobManager.get()), S_OK);
    ASSERT_EQ(mManager->SetJobExec(&mExec), S_OK);

    ASSERT_EQ(mManager->AddJobTask(u"A", kTaskA, StepTask(kTaskA)), S_OK);
    ASSERT_EQ(mManager->AddJobTask(u"B", kTaskB, StepTask(kTaskB)), S_OK);
    ASSERT_EQ(mManager->AddJobTask(u"C", kTaskC, StepTask(kTaskC)), S_OK);
    ASSERT_EQ(mManager->SetJobPrioritySchemeObject(0, new KovJobScheme(1, u"default")), S_OK);
    auto* puTask = PUTask();
    auto* governors = GovernorTask();
    mPUTask = puTask->GetShared();
    mGovernors = governors->GetShared();
    ASSERT_EQ(mManager->InitPUs(puTask, governors), S_OK);
    ASSERT_EQ(mManager->StartPUs(), S_OK);
    for (const char16_t* name : {u"P1", u"P2", u"P3", u"P4"}) {
      KovPU* pu = nullptr;
      ASSERT_EQ(mManager->GetPU(name, &pu), S_OK);
      ASSERT_NE(pu, nullptr);
      mPUs.push_back(pu);
    }
    mMinThreads.assign(mPUs.size(), INT32_MAX);
    mMaxThreads.assign(mPUs.size(), 0);
  }

  // The shut-down of the host, in its order.
  void ShutDown() {
    EXPECT_EQ(mManager->StopPUs(), S_OK);
    EXPECT_EQ(mManager->WaitForPUsCompletion(kWaitMs), S_OK);
    mJobManager->Destroy();
    mJobManager.reset();
    mExec.Destroy();
    mManager.reset();
  }

  // A step task: records the step in the job's model.
  KovJobTask* StepTask(int32_t step) {
    auto* task = new KovTestJobTask([this, step](KovTestJobTask& t) {
      KovJob* job = t.GetJob();
      mStepsRun.fetch_add(1, std::memory_order_relaxed);
      JobModel* model = mModels.Find(job->GetId());
      if (model == nullptr) {
        mUnknownSteps.fetch_add(1);
        return S_OK;
      }
      if (model->inStep.fetch_add(1) != 0) model->overlaps.fetch_add(1);
      int32_t current = -1;
      if (job->GetCurrentStepIdToRun(&current, nullptr) != S_OK || current != step) model->wrongStep.fetch_add(1);
      size_t done;
      {
        std::lock_guard lock(model->mutex);
        model->ran.push_back(step);
        done = model->ran.size();
      }
      // Now and then a step takes a little longer, so that queues build up
      // unevenly and the balancing has something to move.
      if (Mix(model->id, done) % 4 == 0) std::this_thread::yield();
      model->inStep.fetch_sub(1);
      mProgress.fetch_add(1);
      mProgress.notify_one();
      return S_OK;
    });
    mStepTasks.push_back(task->GetShared());
    return task;
  }

  // The host's PU task: hands the job back to the executor; once that
  // routing ended the job, the job is checked against its model and removed
  // from the job manager.
  KovTestJobTask* PUTask() {
    return new KovTestJobTask([this](KovTestJobTask& t) {
      KovJob* job = t.GetJob();
      // Read before the job is handed on: once ReEnter has entered it into
      // another PU, another worker may own it.
      int32_t step = -1;
      (void)job->GetCurrentStepIdToRun(&step, nullptr);
      const HRESULT hr = mExec.ReEnter(job);
      if (step == 0) {
        Ended(job, hr);
      } else if (FAILED(hr)) {
        NoteFailure("ReEnter", hr);
      }
      return hr;
    });
  }

  // The governors hold about one routing in twelve, at most twice per job;
  // the routing that ends a job is never held.
  KovTestJobTask* GovernorTask() {
    return new KovTestJobTask([this](KovTestJobTask& t) {
      KovJob* job = t.GetJob();
      int32_t step = 0;
      if (job->GetCurrentStepIdToRun(&step, nullptr) != S_OK || step == 0 || !mHolding.load()) return S_OK;
      JobModel* model = mModels.Find(job->GetId());
      if (model == nullptr) return S_OK;
      size_t done;
      {
        std::lock_guard lock(model->mutex);
        done = model->ran.size();
      }
      const int holds = model->holds.load();
      if (holds >= 2 || Mix(model->id, 1000 + done * 4 + static_cast<size_t>(holds)) % 12 != 0) return S_OK;
      model->holds.fetch_add(1);
      mHolds.fetch_add(1);
      t.SetOutcome(2);
      mResumeSignal.release();
      return S_OK;
    });
  }

  void Ended(KovJob* job, HRESULT hr) {
    JobModel* model = mModels.Find(job->GetId());
    if (model == nullptr) {
      mUnknownEnds.fetch_add(1);
      return;
    }
    if (model->ends.fetch_add(1) != 0) {
      mDuplicateEnds.fetch_add(1);
      return;
    }
    if (hr != S_OK || !job->GetJobFinishTime(nullptr)) NoteFailure("ending routing", hr);
    std::vector<int32_t> ran;
    {
      std::lock_guard lock(model->mutex);
      ran = model->ran;
    }
    if (ran != model->plan) {
      mBadJobs.fetch_add(1);
      if (ran.size() < model->plan.size()) mLostSteps.fetch_add(model->plan.size() - ran.size());
      if (ran.size() > model->plan.size()) mExtraSteps.fetch_add(ran.size() - model->plan.size());
      RememberBadJob(*model, ran);
    }
    if (job->GetStepsRun() != model->plan) mLibraryMismatches.fetch_add(1);
    if (!job->GetErrors().empty()) mErrorsOnJobs.fetch_add(1);
    mOverlaps.fetch_add(model->overlaps.load());
    mWrongSteps.fetch_add(model->wrongStep.load());
    if (!mJobManager->Remove(job->GetJobId())) mNotRegistered.fetch_add(1);
    const int host = model->host;
    model->settled.store(true, std::memory_order_release);  // the model may go from here on
    mHostSlots[host]->release();
    {
      std::lock_guard lock(mEndMutex);
      ++mEnded;
    }
    mEndCv.notify_all();
  }

  void NoteFailure(const char* what, HRESULT hr) {
    mFailures.fetch_add(1);
    std::lock_guard lock(mNoteMutex);
    if (mNotes.size() < 8) {
      std::ostringstream text;
      text << what << " failed: 0x" << std::hex << static_cast<uint32_t>(hr);
      mNotes.push_back(text.str());
    }
  }
  void RememberBadJob(const JobModel& model, const std::vector<int32_t>& ran) {
    std::lock_guard lock(mNoteMutex);
    if (mNotes.size() >= 8) return;
    std::ostringstream text;
    text << "job " << model.id << " plan";
    for (int32_t s : model.plan) text << ' ' << s;
    text << " ran";
    for (int32_t s : ran) text << ' ' << s;
    mNotes.push_back(text.str());
  }

  void Host(int host, uint64_t seed, const KovStress::Deadline& deadline) {
    KovStress::Random random(seed);
    while (!deadline.Passed()) {
      // A bound on the jobs in flight, not a pause: the wait ends as soon as
      // one of this host's jobs ends, or to look at the deadline again.
      if (!mHostSlots[host]->try_acquire_for(std::chrono::milliseconds(50))) continue;
      std::vector<int32_t> plan(1 + random.Below(kMaxPlan));
      for (int32_t& step : plan) step = kTasks[random.Below(3)];
      const QSynch::AtomicLong id = mJobManager->GenerateNextJobId();
      KovJobPlan jobPlan;
      jobPlan.steps = plan;
      jobPlan.projectId = 1 + static_cast<int32_t>(random.Below(kProjects));
      jobPlan.user = random.OneIn(2) ? u"alice" : u"bob";
      // One job in four is of a time-limited type, with a time-out that
      // never falls due here: the manager schedules and cancels it.
      jobPlan.type = random.OneIn(4) ? 1 : 2;
      jobPlan.timeOutTime = KovJobsTest::FarFuture();
      JobModel* model = mModels.Publish(std::make_unique<JobModel>(id.Get(), std::move(plan), host));
      KovJob* job = KovJob::Create(id.Get(), jobPlan);
      HRESULT hr = mJobManager->Add(job);
      if (hr != S_OK) {
        NoteFailure("Add", hr);
        Refused(job, model, host, false);
        continue;
      }
      mEntered.fetch_add(1);
      hr = mExec.Enter(job);
      if (hr != S_OK && hr != S_KOV_JOB_PARKED) {
        NoteFailure("Enter", hr);
        mEntered.fetch_sub(1);
        Refused(job, model, host, true);
        continue;
      }
      job->Release();  // the manager and the PU hold their own references
    }
  }
  void Refused(KovJob* job, JobModel* model, int host, bool registered) {
    if (registered) (void)mJobManager->Remove(job->GetJobId());
    job->Release();
    model->settled.store(true, std::memory_order_release);
    mHostSlots[host]->release();
  }

  // Resumes every project each time the governors have held a job, until
  // no job is parked any more.
  void Resumer() {
    for (;;) {
      mResumeSignal.acquire();
      if (mStop.load()) return;
      for (int project = 1; project <= kProjects; ++project) (void)mExec.ResumeProject(project);
      mResumes.fetch_add(1);
      // A held job is parked just after the governors answer: if it was not
      // parked yet, look again.
      if (!mExec.GetParkedJobIds().empty()) mResumeSignal.release();
    }
  }

  // Forces a thread move on a PU every few steps: more threads for the
  // most loaded queue, fewer for the least loaded, or a new thread target,
  // through the PU or through the manager.
  void Mover(uint64_t seed) {
    KovStress::Random random(seed);
    uint64_t next = 0;
    while (!mStop.load()) {
      const uint64_t seen = mProgress.load();
      if (seen < next) {
        mProgress.wait(seen);
        continue;
      }
      next = seen + kStepsPerForcedMove;
      const size_t index = random.Below(static_cast<uint32_t>(mPUs.size()));
      KovPU* pu = mPUs[index];
      HRESULT hr = S_OK;
      switch (random.Below(4)) {
        case 0:
          hr = pu->AddThreadToMostLoadedQ(1 + static_cast<int32_t>(random.Below(2)));
          break;
        case 1:
          hr = pu->ReleaseThreadFromLeastLoadedQ(1 + static_cast<int32_t>(random.Below(2)));
          break;
        case 2:
          hr = pu->SetThreads(1 + static_cast<int32_t>(random.Below(kMaxQueueThreads)));
          break;
        default:
          hr = mManager->SetThreads(pu->GetId(), 1 + static_cast<int>(random.Below(kMaxQueueThreads)));
          break;
      }
      if (FAILED(hr)) NoteFailure("forced thread move", hr);
      mForcedMoves.fetch_add(1);
      for (size_t i = 0; i < mPUs.size(); ++i) {
        const int threads = mPUs[i]->GetThreadCount();
        mMinThreads[i] = std::min(mMinThreads[i], threads);
        mMaxThreads[i] = std::max(mMaxThreads[i], threads);
      }
    }
  }

  // Waits until every job entered has ended, resuming the projects while
  // it waits; false after the bound.
  bool Drain() {
    const auto end = KovStress::SteadyClock::now() + kDrainBound;
    std::unique_lock lock(mEndMutex);
    while (mEnded != mEntered.load()) {
      if (KovStress::SteadyClock::now() > end) return false;
      lock.unlock();
      for (int project = 1; project <= kProjects; ++project) (void)mExec.ResumeProject(project);
      lock.lock();
      const uint64_t before = mEnded;
      mEndCv.wait_for(lock, std::chrono::milliseconds(20), [&] { return mEnded != before; });
    }
    return true;
  }

  QKovJobExec::Initializer mInit;
  std::shared_ptr<KovStress::LogTally> mTally = std::make_shared<KovStress::LogTally>(
      std::vector<KovStress::LogTally::Pattern>{{"Config Trace", "AddThreadToMostLoadedQ() for PU <"},
                                                {"Config Trace", "ReleaseThreadFromLeastLoadedQ() for PU <"}});
  KovStress::ScopedSink mSink{mTally};
  const int64_t mLiveJobsBefore = KovJob::GetLiveCount();

  KovThreadMgr mThreads;
  KovComPtr<KovMemServerDef> mDef = KovMemServerDef::Create();
  std::unique_ptr<PUManager> mManager = std::make_unique<PUManager>(mThreads);
  std::unique_ptr<KovJobManager> mJobManager;
  KovJobExec mExec{mManager.get()};
  std::vector<KovPU*> mPUs;
  std::vector<std::shared_ptr<KovTestJobTask::Shared>> mStepTasks;
  std::shared_ptr<KovTestJobTask::Shared> mPUTask, mGovernors, mLocalTask, mResumeTask, mTimeOutTask;

  ModelRing mModels;
  std::vector<std::unique_ptr<std::counting_semaphore<kInFlightPerHost>>> mHostSlots;
  std::counting_semaphore<1 << 30> mResumeSignal{0};
  std::atomic<bool> mHolding{true};
  std::atomic<bool> mStop{false};
  std::atomic<uint64_t> mProgress{0};  // steps run, for the mover

  std::atomic<uint64_t> mEntered{0};
  std::mutex mEndMutex;  // guards mEnded
  std::condition_variable mEndCv;
  uint64_t mEnded = 0;

  std::atomic<uint64_t> mStepsRun{0}, mUnknownSteps{0}, mUnknownEnds{0}, mDuplicateEnds{0}, mBadJobs{0};
  std::atomic<uint64_t> mLostSteps{0}, mExtraSteps{0}, mLibraryMismatches{0}, mErrorsOnJobs{0};
  std::atomic<uint64_t> mOverlaps{0}, mWrongSteps{0}, mNotRegistered{0}, mFailures{0};
  std::atomic<uint64_t> mHolds{0}, mResumes{0}, mForcedMoves{0};
  std::vector<int> mMinThreads, mMaxThreads;  // written by the mover only
  std::mutex mNoteMutex;                      // guards mNotes
  std::vector<std::string> mNotes;
};

TEST_F(KovJobPUStressTest, EveryStepRunsOnceInPlanOrderWhileThreadsMoveBetweenPUs) {
  for (int h = 0; h < kHosts; ++h)
    mHostSlots.push_back(std::make_unique<std::counting_semaphore<kInFlightPerHost>>(kInFlightPerHost));
  ASSERT_NO_FATAL_FAILURE(BuildServer());
  const uint64_t seed = KovStress::Seed();
  const KovStress::Deadline deadline(KovStress::RunTime());

  std::thread resumer([this] { Resumer(); });
  std::thread mover([this, seed] { Mover(seed ^ 0xABCDEF); });
  std::vector<std::thread> hosts;
  for (int h = 0; h < kHosts; ++h) hosts.emplace_back([this, h, seed, &deadline] { Host(h, seed + h, deadline); });
  for (auto& t : hosts) t.join();

  // No more holds: every job left runs to its end.
  mHolding = false;
  const bool drained = Drain();
  mStop = true;
  mResumeSignal.release();
  mProgress.fetch_add(1);
  mProgress.notify_all();
  resumer.join();
  mover.join();

  const uint64_t entered = mEntered.load();
  const uint64_t unsettled = mModels.Unsettled();
  const uint32_t registeredAtEnd = mJobManager->GetJobsTotal();
  const size_t parkedAtEnd = mExec.GetParkedJobIds().size();
  ShutDown();
  const int64_t liveJobs = KovJob::GetLiveCount() - mLiveJobsBefore;
  int liveTasks = mPUTask->live + mGovernors->live + mLocalTask->live + mResumeTask->live + mTimeOutTask->live;
  for (auto& shared : mStepTasks) liveTasks += shared->live;

  KovStress::Counts counts;
  counts.operations = entered + mStepsRun.load() + mForcedMoves.load() + mHolds.load() + mResumes.load();
  counts.lost = unsettled + mLostSteps.load();
  counts.duplicated =
      mExtraSteps.load() + mDuplicateEnds.load() + mUnknownSteps.load() + mUnknownEnds.load() + mOverlaps.load();
  counts.leaked = static_cast<uint64_t>(std::max<int64_t>(liveJobs, 0)) +
                  static_cast<uint64_t>(std::max(liveTasks, 0)) + registeredAtEnd + parkedAtEnd;
  std::ostringstream extra;
  extra << "jobs=" << entered << " steps=" << mStepsRun.load() << " held=" << mHolds.load()
        << " resumes=" << mResumes.load() << " forcedMoves=" << mForcedMoves.load()
        << " balanceMoves=" << mTally->Count(kBalanceAdd) + mTally->Count(kBalanceRelease) << " threads=";
  for (size_t i = 0; i < mPUs.size(); ++i) extra << (i ? "," : "") << mMinThreads[i] << ".." << mMaxThreads[i];
  extra << " seed=" << seed;
  KovStress::PrintSummary("jobpu", counts, extra.str());
  for (const std::string& note : mNotes) ADD_FAILURE() << note;
  for (const std::string& line : mTally->FirstFailures()) ADD_FAILURE() << "logged: " << line;

  EXPECT_TRUE(drained) << mEnded << " of " << entered << " jobs ended";
  EXPECT_EQ(counts.lost, 0u);
  EXPECT_EQ(counts.duplicated, 0u);
  EXPECT_EQ(counts.leaked, 0u) << "jobs " << liveJobs << ", task copies " << liveTasks << ", registered "
                               << registeredAtEnd << ", parked " << parkedAtEnd;
  EXPECT_EQ(mBadJobs.load(), 0u);
  EXPECT_EQ(mWrongSteps.load(), 0u);
  EXPECT_EQ(mLibraryMismatches.load(), 0u);
  EXPECT_EQ(mErrorsOnJobs.load(), 0u);
  EXPECT_EQ(mNotRegistered.load(), 0u);
  EXPECT_EQ(mFailures.load(), 0u);
  EXPECT_EQ(mTally->Failures(), 0u);
  // The load did what it is for: jobs ran, some were held and resumed, and
  // threads moved both ways, by the balancing and by force.
  EXPECT_GT(entered, 0u);
  EXPECT_GT(mHolds.load(), 0u);
  EXPECT_GT(mForcedMoves.load(), 0u);
  EXPECT_GT(mTally->Count(kBalanceAdd), 0u);
  EXPECT_GT(mTally->Count(kBalanceRelease), 0u);
}

}  // namespace
