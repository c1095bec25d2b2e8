/*
 * Takes a small server through its whole life and checks it at each stage. The stages run on the
 * caller's thread and sleep on mChanged, while the tasks and the command report from worker
 * threads by changing fields under mMutex. The job's first step is held at a gate, so that its
 * state can be read at a known point. A failed check prints its reason through Fail, and tear-down
 * still covers whatever was built.
 */
#include "ConsumerHost.h"

#include <chrono>
#include <iostream>

#include "ConsumerCommand.h"
#include "ConsumerTasks.h"

namespace {
constexpr uint32_t kWaitForUnitsMs = 30'000;
constexpr int kProjectId = 1;
const std::u16string kUser = u"consumer";

// Puts the separator before each id but the first: 21 and 22 give "21, 22", and an empty list
// gives an empty text.
std::string StepsText(const std::vector<int>& steps) {
  std::string s;
  for (int id : steps) s += (s.empty() ? "" : ", ") + std::to_string(id);
  return s;
}
}  // namespace

// A null mPUManager means that StartUp never got that far or that ShutDown has already run, so
// nothing is torn down twice.
ConsumerHost::~ConsumerHost() {
  if (mPUManager) (void)ShutDown();
}

bool ConsumerHost::Fail(const std::string& what) {
  std::cerr << "kov-consumer-host: " << what << "\n";
  return false;
}

// The condition is tested before the first sleep, so a change made before the call is not missed.
// The lock is dropped before Fail, so that printing does not hold up workers that need mMutex.
bool ConsumerHost::WaitUntil(const std::function<bool()>& done, const std::string& what) {
  std::unique_lock<std::mutex> lock(mMutex);
  if (mChanged.wait_for(lock, std::chrono::seconds(30), done)) return true;
  lock.unlock();
  return Fail("gave up waiting until " + what);
}

// ---------------------------------------------------------------- start-up

bool ConsumerHost::StartUp() {
  // The server definition, made with the host kit: one PU that serves both
  // job tasks, and the command PU (a unit named CommandPU, without tasks).
  mServerDef = KovMemServerDef::Create();
  auto queue = KovMemQueue::Create(u"Main", 1, 2, 1);
  mServerDef->AddProcessingUnit(u"Steps", {u"Fetch", u"Render"}, queue.Get());
  mServerDef->AddProcessingUnit(PUManager::kCommandPUName, {}, queue.Get());

  mThreads = std::make_unique<KovThreadMgr>(64);
  mPUManager = std::make_unique<PUManager>(*mThreads);
  if (FAILED(mPUManager->SetCZunServerDef(mServerDef.Get()))) return Fail("the server definition was refused");

  mJobManager = std::make_unique<KovJobManager>(mPUManager.get(), 8, QSynch::AtomicLong(1000));
  mJobManager->Init(mThreads.get(), new NoticeTask(*this));
  mJobExec = std::make_unique<KovJobExec>(mPUManager.get());
  mJobExec->Init(new LocalTask(*this), new NoticeTask(*this));
  if (FAILED(mPUManager->SetJobManager(mJobManager.get())) || FAILED(mPUManager->SetJobExec(mJobExec.get())))
    return Fail("the job manager or the executor was refused");

  for (const auto& [name, id] : {std::pair{u"Fetch", kFetchTask}, std::pair{u"Render", kRenderTask}}) {
    auto* task = new StepTask(*this, id);
    if (FAILED(mPUManager->AddJobTask(name, id, task))) {
      delete task;  // a refused registration leaves the task with us
      return Fail("job task " + std::to_string(id) + " was refused");
    }
  }
  if (FAILED(mPUManager->SetJobPrioritySchemeObject(0, new KovJobScheme(0, u"FIFO"))))
    return Fail("the priority scheme was refused");

  // The calls run left to right and stop at the first failure, so no unit is started unless both
  // kinds were built.
  if (FAILED(mPUManager->InitPUs(new ReEnterTask(*this), new GovernorTask(*this))) ||
      FAILED(mPUManager->InitCommandPUs()) || FAILED(mPUManager->StartPUs()) ||
      FAILED(mPUManager->StartCommandPUs()))
    return Fail("the PUs or the command PUs could not be built and started");

  std::vector<KovPU*>* units = nullptr;
  const HRESULT listed = mPUManager->GetPUList(&units);
  const size_t unitCount = units ? units->size() : 0;
  delete units;
  KovCommandPU* commandPU = nullptr;
  // The definition names two units, but the command PU is not expected in this list; it is fetched
  // by name below.
  if (FAILED(listed) || unitCount != 1) return Fail("expected 1 PU, found " + std::to_string(unitCount));
  if (FAILED(mPUManager->GetCommandPU(PUManager::kCommandPUName, &commandPU)) || !commandPU)
    return Fail("the command PU was not built");
  std::cout << "kov-consumer-host: started 1 PU and the command PU from a host-kit server definition\n";
  return true;
}

// ---------------------------------------------------------------- a job

bool ConsumerHost::RunJob() {
  const QSynch::AtomicLong id = mJobManager->GenerateNextJobId();
  KovJobPlan plan;
  plan.steps = {kFetchTask, kRenderTask};
  plan.projectId = kProjectId;
  plan.user = kUser;
  KovJob* job = KovJob::Create(id, plan);  // our reference, kept to check the job at its end
  if (FAILED(mJobManager->Add(job, id))) {
    job->Release();
    return Fail("the job manager refused job " + std::to_string(id));
  }
  // Any answer but S_OK, even another success code, counts as not taken; the registration is then
  // undone and our reference released.
  const HRESULT entered = mJobExec->Enter(job);
  if (entered != S_OK) {
    mJobManager->Remove(id);
    job->Release();
    return Fail("the executor did not take job " + std::to_string(id));
  }
  std::cout << "kov-consumer-host: job " << id.Get() << " entered with the steps " << kFetchTask << " (Fetch) and "
            << kRenderTask << " (Render)\n";

  // While Fetch is held at the gate no step is complete, which is why CheckBrowsingInfo can demand
  // 0 steps done.
  bool ok = WaitUntil([this] { return mAtGate; }, "the first step started") &&
            CheckBrowsingInfo(id, kFetchTask, "while the first step runs");
  {
    // The flag changes under the mutex, so the worker cannot test it, miss the notify and then
    // fall asleep.
    std::lock_guard<std::mutex> lock(mMutex);
    mGateOpen = true;  // open even after a failure, so that shut-down is not held up
  }
  mChanged.notify_all();
  ok = ok && WaitUntil([this] { return mJobFinished; }, "the job finished");

  if (ok) {
    std::lock_guard<std::mutex> lock(mMutex);
    const std::vector<int> expected{kFetchTask, kRenderTask};
    const std::vector<int32_t> recorded = job->GetStepsRun();
    // Two separate records must agree: the ids the tasks reported through OnStepRun and the job's
    // own list.
    if (mStepsRun != expected || std::vector<int>(recorded.begin(), recorded.end()) != expected)
      ok = Fail("the job ran the steps " + StepsText(mStepsRun) + " (the job recorded " +
                StepsText(std::vector<int>(recorded.begin(), recorded.end())) + "), not " + StepsText(expected));
    else if (!job->GetErrors().empty())
      ok = Fail("the job ended with " + std::to_string(job->GetErrors().size()) + " errors");
    else if (!job->GetJobFinishTime(nullptr) || FAILED(mLastReEnter))
      ok = Fail("the job did not end cleanly");
  }
  if (ok)
    std::cout << "kov-consumer-host: job " << id.Get() << " finished after the steps " << StepsText(mStepsRun) << "\n";
  // Remove stands first so that it also runs after a failure; testing ok next keeps a second
  // message from following the first.
  if (!mJobManager->Remove(id) && ok) ok = Fail("job " + std::to_string(id) + " was not registered at its end");
  job->Release();
  return ok && CheckBrowsingInfo(-1, 0, "after the job was removed");
}

bool ConsumerHost::CheckBrowsingInfo(int jobId, int step, const std::string& when) {
  KovJobBrowsingInfo* info = nullptr;
  int count = 0;
  QDataType::DateTime lastUpdate;
  // A negative age: the stored list is always too old, so this thread
  // collects a fresh one.
  const HRESULT hr = mJobManager->GetDisplayInfo(&info, QDataType::TimeSpan(-1), &count, &lastUpdate, -1);
  // Takes the array before any return, so every path below frees it; a null pointer does no harm.
  const std::unique_ptr<KovJobBrowsingInfo[]> owned(info);
  if (FAILED(hr)) return Fail("browsing information could not be read " + when);
  if (jobId < 0) {
    if (count != 0) return Fail("browsing information " + when + " lists " + std::to_string(count) + " jobs");
    std::cout << "kov-consumer-host: browsing information " << when << ": no job\n";
    return true;
  }
  if (count != 1 || !info) return Fail("browsing information " + when + " lists " + std::to_string(count) + " jobs");
  const KovJobBrowsingInfo& r = info[0];
  if (r.mJobId.Get() != jobId || std::u16string(r.mUser) != kUser || r.mProjectId != kProjectId ||
      r.mCurrentStep != step || r.mStepsDone != 0)
    return Fail("browsing information " + when + " shows job " + std::to_string(r.mJobId.Get()) + " at step " +
                std::to_string(r.mCurrentStep) + " with " + std::to_string(r.mStepsDone) + " steps done");
  std::cout << "kov-consumer-host: browsing information " << when << ": job " << r.mJobId.Get()
            << " of user consumer, project " << r.mProjectId << ", at step " << r.mCurrentStep << "\n";
  return true;
}

// The wait releases mMutex, which lets RunJob see mAtGate and open the gate. If the gate is
// already open this returns at once, and after 30 seconds the step goes on regardless, so the
// worker is not held for good.
void ConsumerHost::WaitAtFetchGate() {
  std::unique_lock<std::mutex> lock(mMutex);
  mAtGate = true;
  mChanged.notify_all();
  mChanged.wait_for(lock, std::chrono::seconds(30), [this] { return mGateOpen; });
}

// Does not notify, because RunJob waits for mJobFinished and compares the list, order included,
// only after that.
void ConsumerHost::OnStepRun(int taskId) {
  std::lock_guard<std::mutex> lock(mMutex);
  mStepsRun.push_back(taskId);
}

// Flag and result change under one lock, so a RunJob that sees the job finished also sees what
// ReEnter answered.
void ConsumerHost::OnJobFinished(HRESULT lastReEnter) {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mJobFinished = true;
    mLastReEnter = lastReEnter;
  }
  mChanged.notify_all();
}

// ---------------------------------------------------------------- a command

bool ConsumerHost::RunCommand() {
  KovCommandPU* pu = nullptr;
  if (FAILED(mPUManager->GetCommandPU(PUManager::kCommandPUName, &pu)) || !pu) return Fail("no command PU");
  // From here on the command PU owns the command: a worker runs and deletes it.
  if (FAILED(pu->Enter(new ConsumerCommand(*this, kCommandId, kCommandType))))
    return Fail("the command PU refused the command");
  if (!WaitUntil([this] { return mCommandRun && mCommandDeleted; }, "the command ran and was deleted")) return false;
  std::cout << "kov-consumer-host: command " << kCommandId << " ran on the command PU and was deleted by its worker\n";
  return true;
}

// Does not notify: RunCommand needs both flags, and the deletion that follows the run wakes it.
void ConsumerHost::OnCommandRun(int id) {
  std::lock_guard<std::mutex> lock(mMutex);
  if (id == kCommandId) mCommandRun = true;
}

void ConsumerHost::OnCommandDeleted(int id) {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (id == kCommandId) mCommandDeleted = true;
  }
  mChanged.notify_all();
}

// Only counts; ShutDown turns a count above 0 into a failure.
void ConsumerHost::OnUnexpectedNotice() {
  std::lock_guard<std::mutex> lock(mMutex);
  ++mUnexpectedNotices;
}

// ---------------------------------------------------------------- shut-down

bool ConsumerHost::ShutDown() {
  bool ok = true;
  if (mPUManager) {
    (void)mPUManager->StopPUs();
    (void)mPUManager->StopCommandPUs();
    // The workers have to be finished before the resets below, because ReEnterTask reaches
    // mJobExec through Executor().
    if (FAILED(mPUManager->WaitForPUsCompletion(kWaitForUnitsMs))) ok = Fail("the PUs did not stop");
    if (FAILED(mPUManager->WaitForCommandPUsCompletion(kWaitForUnitsMs))) ok = Fail("the command PUs did not stop");
  }
  // The job manager and the executor were built with a pointer to mPUManager, so they go before
  // it; the PU manager was built over *mThreads, so the thread manager goes after it.
  if (mJobManager) {
    mJobManager->Destroy();  // stops the timer thread
    mJobManager.reset();
  }
  if (mJobExec) {
    mJobExec->Destroy();  // releases parked jobs
    mJobExec.reset();
  }
  mPUManager.reset();  // deletes every PU, command PU, prototype and scheme
  mThreads.reset();
  mServerDef.Reset();
  // RunJob has released its own reference and the managers are gone by now, so no job should be
  // left.
  if (KovJob::GetLiveCount() != 0) ok = Fail(std::to_string(KovJob::GetLiveCount()) + " jobs outlived shut-down");
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mUnexpectedNotices != 0) ok = Fail("a resume or time-out task ran though no job asked for one");
  }
  if (ok) std::cout << "kov-consumer-host: shut down cleanly\n";
  return ok;
}
