/*
 * Runs the whole demo: it builds the job and command systems from the configuration, feeds them
 * random jobs and commands at a set pace, then drains them, tears them down and reports. Run
 * drives this on its own thread while a sampler thread records thread counts and browsing data,
 * and the running work reports back through the call-backs. These sides meet in the job records
 * and live commands, guarded by mRecordsMutex, and in atomic counters. A job that ends is compared
 * with its plan, and the exit code tells whether problems were noted.
 */
#include "DemoHost.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "DemoCommand.h"
#include "DemoJobTasks.h"
#include "DemoReport.h"
#include "KovHostKit/KovMemProcessContext.h"
#include "QBase/Base.h"
#include "QBase/WideText.h"
#include "QJob/KovJob.h"
#include "QJob/KovJobPrioritySchemeObject.h"
#include "QLog/Log.h"
#include "QPU/KovPU.h"
#include "QThread/KovThreadMgr.h"
#include "QThread/KovThreadPool.h"
#include "command/KovCommandPU.h"
#include "frame/KovResultCodes.h"
#include "jobs/KovJobExec.h"
#include "jobs/KovJobManager.h"
#include "metrics/KovMetricsSnapshot.h"
#include "pu/PUManager.h"

namespace KovDemo {

namespace {
constexpr int kAdminCommandType = 10;
constexpr int kPerfCounterCommandType = 92;
constexpr uint32_t kWaitForUnitsMs = 30'000;
// How often the host asks for a balancing pass of the command PU: longer
// than the embedded definition's balancing interval (2 s, counted in whole
// seconds), so that every ask runs a pass.
constexpr double kCommandPUBalanceSeconds = 2.5;
// Slow administration requests per worker in a surge.
constexpr int kSurgePerWorker = 3;

// The demo's jobs carry no data object, so the factory reports success and hands back null.
HRESULT DemoJobDataFactory(const KovJob*, int, KovJobData** ppData) {
  if (ppData) *ppData = nullptr;
  return S_OK;
}

std::string Narrow(const std::u16string& s) { return QBase::ToUtf8(s); }
}  // namespace

// Work times have a generator of their own, seeded differently from the one in RunLoad. Threads
// that ask for times in a varying order therefore do not disturb the sequence of job types,
// projects and users drawn from the same seed.
DemoHost::DemoHost(DemoOptions options, DemoConfig config)
    : mOptions(std::move(options)), mConfig(std::move(config)), mWorkRandom(mOptions.seed ^ 0x9e3779b9u) {
  mIsTerminal = isatty(STDOUT_FILENO) != 0;
}

DemoHost::~DemoHost() = default;

ICZunProcessContext* DemoHost::ContextOf(const std::u16string& user) {
  // One process context per user, made on first use; the jobs take their
  // own references.
  std::lock_guard<std::mutex> g(mContextsMutex);
  // The index operator inserts an empty entry for a new user and the next line fills it under the
  // same lock, so two callers cannot make two contexts for one user. The pointer returned borrows
  // the map's reference.
  auto& c = mContexts[user];
  if (!c) c = KovMemProcessContext::Create(u"session of " + user);
  return c.Get();
}

// Milliseconds since mStart, which Run must set before anything asks. The steady clock keeps the
// figure free of changes to the system time.
double DemoHost::NowMs() const {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - mStart).count();
}

// Parked jobs count as live too, so those of a held project use up part of maxLiveJobs. The two
// counters are read one after the other, which makes this a momentary figure.
int64_t DemoHost::LiveJobs() const { return mStats.jobsEntered.load() - mStats.jobsDone.load(); }

// Commands call this from their workers, and the generator must not be used by two threads at
// once, hence the lock. Both ends are included, so 40 and 60 can both come out of RandomMs(40,
// 60). Needs 0 <= minMs <= maxMs.
uint32_t DemoHost::RandomMs(int32_t minMs, int32_t maxMs) {
  std::lock_guard<std::mutex> g(mRandomMutex);
  return static_cast<uint32_t>(std::uniform_int_distribution<int32_t>(minMs, maxMs)(mWorkRandom));
}

// ---------------------------------------------------------------- start-up

bool DemoHost::StartUp() {
  // The thread manager belongs to the host; the PUs and command PUs borrow
  // its threads.
  mpThreadMgr = std::make_unique<KovThreadMgr>(512);

  // 2. The PU manager over the thread manager, given the server definition.
  mpPUManager = std::make_unique<PUManager>(*mpThreadMgr);
  mpPUManager->SetCZunServerDef(mConfig.serverDef.Get());

  // 3. The job manager (2^12 buckets, ids after 1000) and the executor.
  mpJobManager = std::make_unique<KovJobManager>(mpPUManager.get(), 12, QSynch::AtomicLong(1000));
  mpJobManager->Init(mpThreadMgr.get(), new DemoTimeOutJobTask(*this));
  mpJobExec = std::make_unique<KovJobExec>(mpPUManager.get());
  mpJobExec->Init(new DemoLocalTask(*this), new DemoResumeTask(*this));
  // The job manager and the executor were built with a pointer to the PU manager, which now gets
  // pointers back to them. This mutual link is one reason why ShutDown takes them down in a fixed
  // order.
  mpPUManager->SetJobManager(mpJobManager.get());
  mpPUManager->SetJobExec(mpJobExec.get());
  mpPUManager->SetDependencyManager(nullptr);
  mpPUManager->SetJobDataFactory(&DemoJobDataFactory);

  // 4. Job tasks and priority schemes; the per-project limit of each user's
  //    running jobs.
  for (const JobTaskSpec& spec : mConfig.load.jobTasks) {
    auto* task = new DemoWorkTask(*this, spec);
    if (FAILED(mpPUManager->AddJobTask(QBase::FromUtf8(spec.name), spec.id, task))) {
      delete task;  // a refused registration leaves the task with us
      std::cerr << "kov-demo: job task " << spec.name << " could not be registered\n";
      return false;
    }
  }
  for (int index : {0, 4}) {
    if (FAILED(mpPUManager->SetJobPrioritySchemeObject(index, new KovJobScheme(index, u"FIFO")))) {
      std::cerr << "kov-demo: priority scheme " << index << " was refused\n";
      return false;
    }
  }
  for (int32_t projectId : mConfig.serverDef->GetProjectIds()) {
    // Unlike a refused job task or priority scheme, unreadable project settings are only reported
    // and start-up goes on.
    if (FAILED(mpPUManager->UpdatePUSettings(projectId, mConfig.serverDef->GetProject(projectId))))
      std::cerr << "kov-demo: settings of project " << projectId << " could not be read\n";
  }

  // 5. PUs and command PUs, started; warehouse queues for the database roles.
  if (FAILED(mpPUManager->InitPUs(new DemoPUTask(*this), new DemoGovernorTask(*this)))) {
    std::cerr << "kov-demo: the processing units could not be built (see " << mOptions.logPath << ")\n";
    return false;
  }
  (void)mpPUManager->InitCommandPUs();
  (void)mpPUManager->StartPUs();
  (void)mpPUManager->StartCommandPUs();
  for (KovMemDBRole* role : mConfig.serverDef->GetDBRoles()) (void)mpPUManager->AddDBWarehouseQs(role);
  (void)mpPUManager->SetThreadBalanceMode(true);

  // The results of the calls just above are discarded, so the two queries from here on decide
  // whether start-up worked: at least one job PU and the command PU must exist. The vector is the
  // caller's to delete, the units in it are not.
  std::vector<KovPU*>* units = nullptr;
  if (FAILED(mpPUManager->GetPUList(&units)) || !units || units->empty()) {
    delete units;
    std::cerr << "kov-demo: no processing unit was built (see " << mOptions.logPath << ")\n";
    return false;
  }
  delete units;
  KovCommandPU* commandPU = nullptr;
  if (FAILED(mpPUManager->GetCommandPU(PUManager::kCommandPUName, &commandPU)) || !commandPU) {
    std::cerr << "kov-demo: the command PU was not built\n";
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- the load

void DemoHost::EnterOneJob(std::mt19937& rng) {
  // Draws a type, a project and a user, then registers the job in a fixed order: the record first,
  // the job manager second, the executor last. Once the executor has the job it may run and end at
  // any moment, and FinishJob ignores a job without a record, so it would never be counted as
  // done.
  const DemoLoad& load = mConfig.load;
  std::vector<int32_t> weights;
  for (const auto& t : load.jobTypes) weights.push_back(t.weight);
  // An index comes up in proportion to its weight: with the embedded weights 5, 3, 2, 2 and 1,
  // which add up to 13, a query is drawn about 5 times in 13 and an overrun job once.
  std::discrete_distribution<size_t> pickType(weights.begin(), weights.end());
  const JobTypeSpec& type = load.jobTypes[pickType(rng)];
  const int32_t project = load.projects[std::uniform_int_distribution<size_t>(0, load.projects.size() - 1)(rng)];
  const std::u16string& user = load.users[std::uniform_int_distribution<size_t>(0, load.users.size() - 1)(rng)];

  const QSynch::AtomicLong id = mpJobManager->GenerateNextJobId();
  KovJobPlan plan;
  plan.steps = type.steps;
  plan.errorStep = 10;
  plan.type = type.type;
  plan.projectId = project;
  plan.user = user;
  plan.context = ContextOf(user);
  // The limit runs from entry, not from the first step. A type with timeoutMs 250 is due a quarter
  // of a second from now; one without a limit gets an hour.
  plan.timeOutTime = QDataType::DateTime::NowUTC() + QDataType::TimeSpan(type.timeoutMs > 0 ? type.timeoutMs : 3'600'000);
  KovJob* job = KovJob::Create(id, plan);
  {
    std::lock_guard<std::mutex> g(mRecordsMutex);
    JobRecord& r = mRecords[id];
    // Points into mConfig's list of job types, so that list must not change while records exist.
    r.type = &type;
    r.lastMarkMs = NowMs();
  }
  const HRESULT added = mpJobManager->Add(job, id);
  if (FAILED(added)) {
    {
      std::lock_guard<std::mutex> g(mRecordsMutex);
      // Takes back the record made above. The entered counter has not been raised yet, so the
      // final wait does not expect this job to end.
      mRecords.erase(id);
      mProblems.push_back("job " + std::to_string(id) + " refused by the job manager");
    }
    job->Release();
    return;
  }
  // Counted before Enter, because the job may end before Enter returns and jobsDone must not run
  // ahead of jobsEntered.
  mStats.jobsEntered.fetch_add(1);
  const HRESULT hr = mpJobExec->Enter(job);
  if (hr == S_KOV_JOB_PARKED) {
    std::lock_guard<std::mutex> g(mRecordsMutex);
    auto it = mRecords.find(id);  // gone when the job has ended meanwhile
    if (it != mRecords.end()) it->second.parked = true;
    mStats.jobsParked.fetch_add(1);
  } else if (FAILED(hr)) {
    std::lock_guard<std::mutex> g(mRecordsMutex);
    mProblems.push_back("job " + std::to_string(id) + " could not enter the executor");
  }
  job->Release();  // the job manager and the PUs hold their own references
}

void DemoHost::EnterOneCommand(std::mt19937& rng) {
  const int n = mNextCommandId.fetch_add(1);
  // Bursts and surges draw ids from the same counter, so not every id passes through here. A burst
  // starts when this method itself draws a multiple of 40, such as 80, but not when a surge has
  // used that id.
  if (n % 40 == 0) {
    EnterKillBurst();
    return;
  }
  // One roll settles two things: below 40 it is a counter read, and a last digit of 9 makes it
  // fail. So 39 is a failing counter read and 50 a succeeding administration request. Both groups
  // fail one time in ten, 4 of 40 and 6 of 60.
  const int roll = std::uniform_int_distribution<int>(0, 99)(rng);
  const bool perf = roll < 40;
  KovCommandPU* pu = nullptr;
  HRESULT hr = perf ? mpPUManager->GetCommandPUbyType(kPerfCounterCommandType, -1, &pu)
                    : mpPUManager->GetCommandPU(PUManager::kCommandPUName, &pu);
  if (FAILED(hr) || !pu) return;
  CommandKind kind = roll % 10 == 9 ? CommandKind::Fail : CommandKind::Ok;
  if (n == 25) kind = CommandKind::Throw;  // one request that throws
  auto* c = new DemoCommand(*this, n, perf ? kPerfCounterCommandType : kAdminCommandType, kind);
  {
    std::lock_guard<std::mutex> g(mRecordsMutex);
    // Recorded before Enter, because a worker may run and delete the command before Enter returns.
    // Its destructor erases this entry; recorded afterwards, a dangling pointer would stay in the
    // map.
    mLiveCommands[n] = c;
  }
  mStats.commandsEntered.fetch_add(1);
  // From here on the command PU owns the command: a worker runs and deletes it.
  if (FAILED(pu->Enter(c))) mStats.CountCommand("refused");
}

// Holds every worker of the performance-counter command PU (a fixed pool) at
// a gate, queues requests behind them, kills some of those while they surely
// wait, then opens the gate.
void DemoHost::EnterKillBurst() {
  KovCommandPU* pu = nullptr;
  KovThreadPool* pool = nullptr;
  if (FAILED(mpPUManager->GetCommandPUbyType(kPerfCounterCommandType, -1, &pu)) || !pu ||
      FAILED(pu->GetThreadPool(&pool)) || !pool)
    return;
  auto make = [&](CommandKind kind) {
    const int id = mNextCommandId.fetch_add(1);
    auto* c = new DemoCommand(*this, id, kPerfCounterCommandType, kind);
    {
      std::lock_guard<std::mutex> g(mRecordsMutex);
      mLiveCommands[id] = c;
    }
    mStats.commandsEntered.fetch_add(1);
    if (FAILED(pu->Enter(c))) mStats.CountCommand("refused");
    return c;
  };
  {
    std::lock_guard<std::mutex> g(mGateMutex);
    // Closed before the first gate command enters. Otherwise the workers would walk through the
    // gate that the previous burst left open.
    mGateOpen = false;
  }
  const int workers = pool->Size();
  for (int k = 0; k < workers; ++k) make(CommandKind::Gate);
  std::vector<DemoCommand*> behind;
  // Six requests queue up and the last three are to be withdrawn, which leaves three to run once
  // the gate opens.
  for (int k = 0; k < 6; ++k) behind.push_back(make(CommandKind::Slow));
  // Every worker is held (or about to be) by a gate command, and the queue
  // is first in, first out: the last requests cannot have been taken.
  for (size_t k = behind.size() - 3; k < behind.size(); ++k) (void)pu->Kill(behind[k]);
  {
    std::lock_guard<std::mutex> g(mGateMutex);
    // Changed under the mutex, so that a worker between testing the flag and falling asleep cannot
    // miss the wake-up below.
    mGateOpen = true;
  }
  mGateCv.notify_all();
}

// Asks the system to balance the command PU's threads against the job PUs'
// load. Every other ask, the first included, follows a surge of slow
// administration requests (three per worker, so that two per worker still
// wait when the pass reads the load): the pass then adds a thread; in
// between, the command PU is mostly idle and the pass gives one up. So the
// command PU's workers keep coming and going while commands flow.
void DemoHost::BalanceCommandPU(bool afterSurge) {
  KovCommandPU* pu = nullptr;
  KovThreadPool* pool = nullptr;
  if (FAILED(mpPUManager->GetCommandPU(PUManager::kCommandPUName, &pu)) || !pu || FAILED(pu->GetThreadPool(&pool)) ||
      !pool)
    return;
  if (afterSurge) {
    // With 4 workers this makes 12 requests of 40 to 60 ms each, so about 8 are still waiting when
    // the pass is asked for straight after the loop.
    const int count = kSurgePerWorker * pool->Size();
    for (int k = 0; k < count; ++k) {
      const int id = mNextCommandId.fetch_add(1);
      auto* c = new DemoCommand(*this, id, kAdminCommandType, CommandKind::Busy);
      {
        std::lock_guard<std::mutex> g(mRecordsMutex);
        mLiveCommands[id] = c;
      }
      mStats.commandsEntered.fetch_add(1);
      if (FAILED(pu->Enter(c))) mStats.CountCommand("refused");
    }
  }
  (void)mpPUManager->DynamicCmdPUThreadBalance(pu);
}

// Paces the load by totals, not by intervals: each round works out how much should have been
// entered by now and makes up the difference, so a slow round is caught up by the next. The same
// loop ends the hold on a project and asks for the balancing passes.
void DemoHost::RunLoad() {
  const DemoLoad& load = mConfig.load;
  std::mt19937 rng(mOptions.seed);
  // The hold is set before the first job enters, so that no job of that project can slip through
  // ahead of it.
  if (load.heldProject >= 0) {
    std::lock_guard<std::mutex> g(mHeldMutex);
    mHeld.insert(load.heldProject);
  }
  bool released = load.heldProject < 0;
  int64_t commands = 0;
  int balanceAsks = 0;
  while (true) {
    const double elapsed = NowMs() / 1000.0;
    if (!released && elapsed >= load.holdSeconds) {
      {
        std::lock_guard<std::mutex> g(mHeldMutex);
        // Taken out of the set before ResumeProject, so that IsHeld already answers no for the
        // jobs this sets going again.
        mHeld.erase(load.heldProject);
      }
      (void)mpJobExec->ResumeProject(load.heldProject);
      released = true;
    }
    // A jobCount of 0 or less means no limit by number, and the run then ends by its duration
    // alone.
    const bool countReached = mOptions.jobCount > 0 && mStats.jobsEntered.load() >= mOptions.jobCount;
    if (elapsed >= mOptions.durationSeconds || countReached) break;
    // At 300 jobs per second, 150 are due after 0.5 s; if 140 have entered, this round enters 10.
    // When the limit on live jobs stops it sooner, the rest stays due and follows as jobs end.
    const auto dueJobs = static_cast<int64_t>(elapsed * load.jobsPerSecond);
    while (mStats.jobsEntered.load() < dueJobs && LiveJobs() < load.maxLiveJobs &&
           !(mOptions.jobCount > 0 && mStats.jobsEntered.load() >= mOptions.jobCount))
      EnterOneJob(rng);
    // Measured by calls, not by commands entered: a kill burst enters several commands but uses up
    // one call.
    const auto dueCommands = static_cast<int64_t>(elapsed * load.commandsPerSecond);
    while (commands < dueCommands) {
      EnterOneCommand(rng);
      ++commands;
    }
    // The asks fall at 2.5 s, 5 s, 7.5 s and so on. Being multiples of the interval, they do not
    // drift when a round comes late. The even-numbered asks, counted from 0, follow a surge.
    if (elapsed >= (balanceAsks + 1) * kCommandPUBalanceSeconds) {
      BalanceCommandPU(balanceAsks % 2 == 0);
      ++balanceAsks;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // pacing of the load, not synchronisation
  }
  // A run of 2 s with a hold of 3 s leaves the loop with the project still held. Without this
  // release its parked jobs could not go on, and the wait for the jobs' end would run to its
  // limit.
  if (!released) {
    {
      std::lock_guard<std::mutex> g(mHeldMutex);
      mHeld.erase(load.heldProject);
    }
    (void)mpJobExec->ResumeProject(load.heldProject);
  }
  mLoadDone = true;
}

// ---------------------------------------------------------------- call-backs

void DemoHost::OnStepDone(KovJob* job) {
  mStats.stepsRun.fetch_add(1);
  const double now = NowMs();
  std::string type;
  double latency = 0;
  {
    std::lock_guard<std::mutex> g(mRecordsMutex);
    auto it = mRecords.find(job->GetId());
    if (it == mRecords.end()) return;
    // The mark is the job's entry, its previous step's end or its last resumption, so the latency
    // covers waiting in queues as well as work. A mark of 1200 ms and a call at 1212 ms give 12
    // ms, and the mark moves to 1212.
    latency = now - it->second.lastMarkMs;
    it->second.lastMarkMs = now;
    // Copied, because the record may be erased by another thread once the lock is released.
    type = it->second.type->name;
  }
  mStats.AddStepLatency(type, latency);
}

// Hands a job back to the executor for its next step, then looks for a finish time, which is how
// the host learns that a job has ended. The job is read again after ReEnter has passed it on, so
// the caller must hold a reference throughout.
HRESULT DemoHost::Route(KovJob* job) {
  const HRESULT hr = mpJobExec->ReEnter(job);
  if (hr == S_KOV_JOB_PARKED) {
    std::lock_guard<std::mutex> g(mRecordsMutex);
    auto it = mRecords.find(job->GetId());
    // Only the change to parked is counted, so a job whose record already says parked is not
    // counted again.
    if (it != mRecords.end() && !it->second.parked) {
      it->second.parked = true;
      mStats.jobsParked.fetch_add(1);
    }
  } else if (FAILED(hr)) {
    std::lock_guard<std::mutex> g(mRecordsMutex);
    mProblems.push_back("job " + std::to_string(job->GetId()) + " could not be routed");
  }
  QDataType::DateTime finished;
  if (job->GetJobFinishTime(&finished)) FinishJob(job);
  return hr;
}

void DemoHost::FinishJob(KovJob* job) {
  const int32_t id = job->GetId();
  bool timedOut = false;
  bool otherError = false;
  for (const KovJobErrorRecord& e : job->GetErrors()) {
    // A step that found no PU is not held against the job; any code other than that and the
    // time-out is.
    if (e.code == E_KOV_JOB_TIMED_OUT) timedOut = true;
    else if (e.code != E_KOV_NO_PU_FOR_STEP) otherError = true;
  }
  {
    std::lock_guard<std::mutex> g(mRecordsMutex);
    auto it = mRecords.find(id);
    if (it == mRecords.end()) return;  // finished once only: the record goes below
    const JobTypeSpec& type = *it->second.type;
    // The check works both ways: an overrun job that ends normally is as much a problem as a query
    // that times out. Another error fails either kind, though a job with both is worded as timed
    // out.
    if (otherError || timedOut != type.expectTimeout) {
      mStats.jobsFailed.fetch_add(1);
      mProblems.push_back("job " + std::to_string(id) + " of type " + type.name + " ended " +
                          (timedOut ? "timed out" : otherError ? "with an error" : "normally") + ", its plan said " +
                          (type.expectTimeout ? "timed out" : "normally"));
    }
    // An ended job's record goes, so that the host's memory stays bounded
    // over a long run; a late call-back for it finds no record and stops.
    mRecords.erase(it);
  }
  mpJobManager->Remove(QSynch::AtomicLong(id));
  // The end time is stored and the job has left the manager before jobsDone rises, because that
  // counter releases the final wait, after which Run reads the time and goes on towards shut-down.
  mLastJobEndMs.store(NowMs());
  mStats.jobsDone.fetch_add(1);
  mRecordsCv.notify_all();
}

bool DemoHost::IsHeld(int32_t project) {
  std::lock_guard<std::mutex> g(mHeldMutex);
  return mHeld.count(project) != 0;
}

void DemoHost::OnResumed(KovJob* job) {
  mStats.jobsResumed.fetch_add(1);
  std::lock_guard<std::mutex> g(mRecordsMutex);
  auto it = mRecords.find(job->GetId());
  if (it == mRecords.end()) return;
  it->second.parked = false;
  it->second.lastMarkMs = NowMs();  // the time held back is not step latency
}

void DemoHost::Close(int32_t jobId) {
  {
    std::lock_guard<std::mutex> g(mRecordsMutex);
    auto it = mRecords.find(jobId);
    // A second close of the same job stops here, so the time-out is counted once. The record
    // itself stays until FinishJob erases it.
    if (it == mRecords.end() || it->second.closed) return;
    it->second.closed = true;
  }
  mStats.jobsTimedOut.fetch_add(1);
  mRecordsCv.notify_all();
}

void DemoHost::WaitUntilClosed(int32_t jobId, KovTask& task) {
  std::unique_lock<std::mutex> l(mRecordsMutex);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Waits for the job's close, but a cancel or the 30 seconds also end it, so a time-out that does
  // not come cannot hold the worker for good.
  while (!task.IsCanceled() && std::chrono::steady_clock::now() < deadline) {
    // Looked up anew in each round, because the wait below releases the lock and the record may be
    // erased meanwhile, which would invalidate an iterator kept from before.
    auto it = mRecords.find(jobId);
    if (it == mRecords.end() || it->second.closed) return;
    mRecordsCv.wait_for(l, std::chrono::milliseconds(20));  // also notices a cancel
  }
}

void DemoHost::WaitAtCommandGate() {
  std::unique_lock<std::mutex> l(mGateMutex);
  // The flag is tested before sleeping, so a gate that is already open costs no wait. After 5
  // seconds the worker goes on regardless, and the command still counts as succeeded.
  mGateCv.wait_for(l, std::chrono::seconds(5), [this] { return mGateOpen; });
}

void DemoHost::OnCommandDeleted(int id, int runs) {
  mCommandsDeleted.fetch_add(1);
  // No run means the command was withdrawn before a worker took it: it counts as deleted but not
  // as done. More than one run breaks the rule that a command runs once and is noted as a problem
  // below.
  if (runs > 0) mStats.commandsDone.fetch_add(1);
  std::lock_guard<std::mutex> g(mRecordsMutex);
  mLiveCommands.erase(id);
  if (runs > 1) mProblems.push_back("command " + std::to_string(id) + " ran " + std::to_string(runs) + " times");
  mRecordsCv.notify_all();
}

// ---------------------------------------------------------------- sampling

void DemoHost::SampleOnce(double seconds) {
  // Gathers the thread counts of job PUs and command PUs in one map under their names. A unit that
  // cannot be read is missing from the sample rather than shown as 0.
  ThreadSample sample{seconds, {}};
  std::vector<KovPU*>* units = nullptr;
  if (SUCCEEDED(mpPUManager->GetPUList(&units)) && units) {
    for (KovPU* pu : *units) sample.threads[Narrow(pu->GetName())] = pu->GetThreadCount();
  }
  delete units;
  for (const char16_t* name : {PUManager::kCommandPUName, PUManager::kPerfCountersCommandPUName}) {
    KovCommandPU* cpu = nullptr;
    KovThreadPool* pool = nullptr;
    if (SUCCEEDED(mpPUManager->GetCommandPU(name, &cpu)) && cpu && SUCCEEDED(cpu->GetThreadPool(&pool)) && pool)
      sample.threads[Narrow(name)] = pool->Size();
  }
  mStats.AddThreadSample(std::move(sample));
}

void DemoHost::ReadBrowsingInfo() {
  KovJobBrowsingInfo* info = nullptr;
  int count = 0;
  QDataType::DateTime last;
  if (SUCCEEDED(mpJobManager->GetDisplayInfo(&info, QDataType::TimeSpan(200), &count, &last, -1))) {
    mStats.displayReads.fetch_add(1);
    for (int i = 0; i < count; ++i) {
      if (info[i].mJobId.Get() <= 0) {
        std::lock_guard<std::mutex> g(mRecordsMutex);
        mProblems.push_back("browsing information held a record without a job id");
        break;
      }
    }
  }
  // The array is the caller's to free. It is also reached after a failed read, where a null
  // pointer does no harm.
  delete[] info;
  const auto& users = mConfig.load.users;
  // Steps through the users from one read to the next: with four of them the calls ask for 0, 1,
  // 2, 3 and then 0 again. The index has no lock, so this method belongs to the sampler thread
  // alone.
  static size_t next = 0;
  std::list<KovJob*>* jobs = mpJobManager->GetJobListByUser(users[next++ % users.size()].c_str());
  if (jobs) {
    mStats.userListReads.fetch_add(1);
    // Jobs in the list come with a reference for the caller. Without these releases they would
    // appear as leaked in the report.
    for (KovJob* j : *jobs) j->Release();
    delete jobs;
  }
}

void DemoHost::SampleLoop() {
  // Ticks are about 100 ms apart: thread counts are taken every 300 ms and browsing data every 500
  // ms. Progress is shown on each tick at a terminal and about every 2 s elsewhere.
  int tick = 0;
  while (!mStopSampler.load()) {
    const double seconds = NowMs() / 1000.0;
    if (tick % 3 == 0) SampleOnce(seconds);
    if (tick % 5 == 0) ReadBrowsingInfo();
    if (mIsTerminal ? true : tick % 20 == 0) ShowProgress(false);
    ++tick;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // sampling period
  }
}

void DemoHost::ShowProgress(bool final) {
  // Quiet mode drops the running progress but still prints the final line.
  if (mOptions.quiet && !final) return;
  int64_t parked = 0;
  {
    std::lock_guard<std::mutex> g(mRecordsMutex);
    for (const auto& [id, r] : mRecords) parked += r.parked ? 1 : 0;
  }
  std::ostringstream line;
  const int64_t killed = mCommandsKilled.load();
  char t[16];
  std::snprintf(t, sizeof t, "%6.1fs", NowMs() / 1000.0);
  // Parked jobs are part of LiveJobs, so they are taken off to give the running ones.
  line << t << " jobs done " << mStats.jobsDone.load() << ", running " << LiveJobs() - parked << ", parked " << parked
       << ", timed out " << mStats.jobsTimedOut.load() << " | commands done " << mStats.commandsDone.load()
       << (killed ? ", killed " + std::to_string(killed) : std::string()) << " | threads";
  for (const auto& [name, n] : mStats.LatestThreadSample().threads) line << ' ' << name << ':' << n;
  if (mIsTerminal) {
    std::string s = line.str();
    // Covers the tail of a longer line before it: after 90 characters, a line of 84 is padded with
    // 6 blanks. The remembered line needs no lock, as the final call comes after the sampler has
    // been joined.
    const size_t pad = mLastProgress.size() > s.size() ? mLastProgress.size() - s.size() : 0;
    std::cout << '\r' << s << std::string(pad, ' ') << (final ? "\n" : "") << std::flush;
    mLastProgress = s;
  } else {
    std::cout << line.str() << '\n' << std::flush;
  }
}

// ---------------------------------------------------------------- shut-down

void DemoHost::WaitForJobsToEnd(double limitSeconds) {
  std::unique_lock<std::mutex> l(mRecordsMutex);
  // Called once the load is over, so jobsEntered no longer grows. Reaching the limit is not
  // reported here; Run finds the jobs left over through LiveJobs.
  mRecordsCv.wait_for(l, std::chrono::duration<double>(limitSeconds),
                      [this] { return mStats.jobsDone.load() >= mStats.jobsEntered.load(); });
}

void DemoHost::WaitForCommandsToDrain(double limitSeconds) {
  // Commands leave no completion behind for the host but their deletion;
  // the command PUs' loads (waiting and running) tell when all are through.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(limitSeconds);
  while (std::chrono::steady_clock::now() < deadline) {
    // Both command PUs must show no load in the same round. One that cannot be read adds nothing.
    // Running into the limit returns just like success, and Run later compares the commands
    // entered with those deleted.
    int total = 0;
    for (const char16_t* name : {PUManager::kCommandPUName, PUManager::kPerfCountersCommandPUName}) {
      KovCommandPU* pu = nullptr;
      int load = 0;
      if (SUCCEEDED(mpPUManager->GetCommandPU(name, &pu)) && pu && SUCCEEDED(pu->GetLoad(&load))) total += load;
    }
    if (total == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling the host's own condition
  }
}

// Must follow WaitForCommandsToDrain: before that, a command with no runs may still be waiting in
// a queue instead of having been withdrawn.
void DemoHost::DeleteKilledCommands() {
  // What is left was withdrawn by Kill before any worker took it: it is the
  // host's again.
  std::map<int, DemoCommand*> left;
  {
    std::lock_guard<std::mutex> g(mRecordsMutex);
    // A copy, because deleting a command calls OnCommandDeleted, which locks mRecordsMutex and
    // erases from this map. Deleting while holding the lock and walking the map itself would
    // deadlock.
    left = mLiveCommands;
  }
  for (auto& [id, c] : left) {
    // A command that has run belongs to its worker, which may still be using it, so it is reported
    // and left alone.
    if (c->Runs() != 0) {
      std::lock_guard<std::mutex> g(mRecordsMutex);
      mProblems.push_back("command " + std::to_string(id) + " ran but was not deleted");
      continue;
    }
    mCommandsKilled.fetch_add(1);
    delete c;
  }
}

// Tells both groups of units to stop before waiting for either, so that they wind down side by
// side. A failed wait is noted and the tear-down goes on.
bool DemoHost::ShutDown() {
  bool ok = true;
  auto check = [&](HRESULT hr, const char* what) {
    if (FAILED(hr)) {
      ok = false;
      std::lock_guard<std::mutex> g(mRecordsMutex);
      mProblems.push_back(std::string(what) + " failed");
    }
  };
  (void)mpPUManager->StopPUs();
  (void)mpPUManager->StopCommandPUs();
  check(mpPUManager->WaitForPUsCompletion(kWaitForUnitsMs), "waiting for the PUs");
  check(mpPUManager->WaitForCommandPUsCompletion(kWaitForUnitsMs), "waiting for the command PUs");
  // The job manager and the executor point to the PU manager, so they go before it; the thread
  // manager goes last, as the units run on its threads.
  mpJobManager->Destroy();
  mpJobManager.reset();
  mpJobExec->Destroy();
  mpJobExec.reset();
  mpPUManager.reset();
  mpThreadMgr.reset();
  return ok;
}

// ---------------------------------------------------------------- metrics

bool DemoHost::WriteMetricsText(std::string& text) {
  KovMetricsSnapshot snapshot;
  return SUCCEEDED(mpPUManager->GetMetrics(&snapshot)) && SUCCEEDED(snapshot.WritePrometheusText(&text));
}

bool DemoHost::StartMetricsServer() {
  // A port of 0 or less means that no endpoint is wanted, which counts as success.
  if (mOptions.metricsPort <= 0) return true;
  std::string error;
  if (!mMetricsServer.Start(mOptions.metricsPort, [this](std::string& text) { return WriteMetricsText(text); }, error)) {
    std::cerr << "kov-demo: " << error << "\n";
    return false;
  }
  if (!mOptions.quiet)
    std::cout << "metrics on http://127.0.0.1:" << mOptions.metricsPort << "/metrics\n" << std::flush;
  return true;
}

// ---------------------------------------------------------------- run

int DemoHost::Run() {
  // Set before StartUp, because the times used from here on are measured from it. The wall-clock
  // reading beside it is for the report.
  mStart = std::chrono::steady_clock::now();
  mStartUnixMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch()).count();
  if (!StartUp()) {
    // Start-up may stop halfway, but it has no early return between creating the PU manager and
    // the executor. If the first exists, ShutDown therefore finds the others too.
    if (mpPUManager) ShutDown();
    return 3;
  }
  if (!StartMetricsServer()) {
    ShutDown();
    return 2;
  }
  std::thread sampler([this] { SampleLoop(); });
  RunLoad();
  WaitForJobsToEnd(60.0);
  WaitForCommandsToDrain(30.0);
  DeleteKilledCommands();
  // The sampler reads the PU manager and the job manager, so it must be joined before ShutDown
  // resets them. The final sample then has no rival.
  mStopSampler = true;
  sampler.join();
  SampleOnce(NowMs() / 1000.0);
  ShowProgress(true);
  // The longer of the planned duration and the time of the last job's end: 10 s planned and a last
  // end at 10400 ms give 10.4 s.
  const double loadSeconds = std::max(mLastJobEndMs.load(), mOptions.durationSeconds * 1000.0) / 1000.0;
  // Taken before ShutDown, so that anything the tear-down itself ends or deletes cannot hide work
  // that did not finish by its own means.
  const int64_t unfinished = LiveJobs();
  const int64_t commandsMissing = mStats.commandsEntered.load() - mCommandsDeleted.load();
  ReportInput in;
  // The system's own figures, read while it is still up: the final ones
  // the endpoint would serve, and the balancing passes with their reasons.
  in.haveMetrics = SUCCEEDED(mpPUManager->GetMetrics(&in.metrics)) &&
                   SUCCEEDED(mpPUManager->GetBalancePasses(&in.balancePasses));
  in.runStartUnixMs = mStartUnixMs;
  // The endpoint's handler reads the PU manager, which ShutDown resets, so the server has to stop
  // first.
  mMetricsServer.Stop();
  in.metricsScrapes = mMetricsServer.Scrapes();
  const bool shutDownOk = ShutDown();

  in.stats = &mStats;
  in.seconds = loadSeconds;
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(mOptions.logPath, ec);
  in.logPath = ec ? mOptions.logPath : absolute.string();
  in.commandsKilled = mCommandsKilled.load();
  in.commandsEntered = mStats.commandsEntered.load();
  {
    // Copied after ShutDown, so that failures noted there are included.
    std::lock_guard<std::mutex> g(mRecordsMutex);
    in.problems = mProblems;
  }
  if (!in.haveMetrics) in.problems.push_back("the system's metrics could not be read");
  if (unfinished > 0) in.problems.push_back(std::to_string(unfinished) + " jobs did not end");
  if (commandsMissing > 0) in.problems.push_back(std::to_string(commandsMissing) + " commands were neither run nor killed");
  // What is alive once the system is torn down is a leak.
  in.leaks.jobs = KovJob::GetLiveCount();
  in.leaks.commands = DemoCommand::LiveCount();
  in.leaks.jobTasks = DemoCountedTask::LiveCount();
  {
    std::lock_guard<std::mutex> g(mContextsMutex);
    // The map holds one reference to each context, which is taken off: a count of 1 adds nothing,
    // a count of 3 adds 2.
    for (const auto& [user, context] : mContexts) in.leaks.contextRefs += context->RefCount() - 1;
  }
  if (in.leaks.jobs != 0) in.problems.push_back(std::to_string(in.leaks.jobs) + " jobs leaked after shut-down");
  if (in.leaks.commands != 0)
    in.problems.push_back(std::to_string(in.leaks.commands) + " commands leaked after shut-down");
  if (in.leaks.jobTasks != 0)
    in.problems.push_back(std::to_string(in.leaks.jobTasks) + " job tasks leaked after shut-down");
  if (in.leaks.contextRefs != 0)
    in.problems.push_back(std::to_string(in.leaks.contextRefs) + " process-context references leaked after shut-down");
  if (!shutDownOk) in.problems.push_back("shut-down reported failures");
  PrintReport(in, std::cout);
  if (!mOptions.csvPath.empty() && !WriteCsv(in, mOptions.csvPath)) {
    std::cerr << "kov-demo: cannot write " << mOptions.csvPath << "\n";
    // Goes before the verdict below, so a file that cannot be written gives 4 even when problems
    // were noted.
    return 4;
  }
  // The exit code is 0 when no problem was noted and 1 otherwise; 2 and 3 are returned above when
  // the metrics server or the start-up fails.
  return in.problems.empty() ? 0 : 1;
}

}  // namespace KovDemo
