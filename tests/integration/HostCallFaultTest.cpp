// A whole running server whose host calls and sibling calls fail. Each row
// makes one call fail: a call into the host's configuration objects (the
// server definition, its processing units, task lists, tasks and queues, the
// database role, the project, a job's process context), a call into the job
// library (a job's status, project, user, step, process context, time-out,
// finish time or browsing record), the thread library's cancel check, or an
// allocation (of a PU, of a command PU's pool, of a job, of a host text); or
// it makes a job's AddRef wait while the system calls it. The call answers a
// failure code, or a success that yields nothing, once or every time.
//
// Whatever fails, the server starts, runs its jobs and commands and shuts
// down: every accepted job ends or comes back to the host with a failure
// code, every command is run or killed, nothing leaks, no lock stays held,
// and a failure that is not a tolerated "nothing" reaches the host, either
// as the answer of one of its calls or as a log line.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KovHostKit/KovAllocationFailure.h"
#include "QDataType/TimeSpan.h"
#include "QJob/KovJobBrowsingInfo.h"
#include "QPU/KovPU.h"
#include "QThread/KovSubThreadPool.h"
#include "QThread/KovTask.h"
#include "QThread/KovThread.h"
#include "command/KovCmdPUThreadInfo.h"
#include "frame/KovResultCodes.h"
#include "integration/FaultRun.h"
#include "integration/FaultyPU.h"
#include "integration/FaultyPool.h"
#include "support/LockWatch.h"

namespace {

using KovTest::FaultRun;
using KovTest::FaultWorld;
using KovTest::JobLedger;
using KovTest::LockWatch;
using KovTest::Server;
using Op = KovJob::Operation;

// What a failing host call answers, and a failing sibling call.
constexpr HRESULT kHostFailure = static_cast<HRESULT>(0x8007F00Eu);
constexpr HRESULT kSiblingFailure = static_cast<HRESULT>(0x8007F00Fu);

// What a row arms its fault with.
struct Arming {
  FaultWorld& world;
  FaultRun::Hooks& hooks;
  // Restores what the row changed process-wide, after the run.
  std::vector<std::function<void()>>& undo;
};

struct Row {
  const char* name;
  void (*arm)(Arming&);
  // A record whose text contains this is logged (null: none is required: a
  // tolerated "nothing", or a failure the host's own call is answered with).
  const char* logged;
  // The injected code is the answer of one of the host's calls (or of
  // ReEnter in its PU task).
  bool hostSeesCode;
  // Every accepted job finishes (after the host's one retry).
  bool everyJobEnds;
  // A job may stay parked: its resumption failed, or it was parked under
  // another project.
  bool parkedMayStay;
  // The row's own checks of what came of the run, if any.
  void (*check)(const FaultRun&) = nullptr;
};

std::string RowName(const ::testing::TestParamInfo<Row>& info) { return info.param.name; }

// ---- Job-library faults ----------------------------------------------------

// Every job made from now answers `result` to `op`, `calls` times.
void FailJobs(Arming& s, Op op, HRESULT result, int calls) {
  s.hooks.onJob = [op, result, calls](KovJob& job) { job.SetOperationFault(op, result, calls); };
}

// Every job answers `result` to `op` once the jobs have settled (its
// time-out is then still to come).
void FailJobsAtTimeOut(Arming& s, Op op, HRESULT result) {
  s.hooks.afterSettled = [op, result](FaultRun& run) {
    for (KovJob* job : run.GetServer().mJobs) job->SetOperationFault(op, result);
  };
}

// ---- The cancel check of the thread library -------------------------------

std::atomic<int> gCancelCheckMode{0};  // see CancelCheck
std::atomic<int> gCancelChecksFailed{0};

// The command worker's thread information says whether it holds a command.
bool HoldsCommand(KovTask& task) {
  KovThread* thread = nullptr;
  if (task.GetThread(&thread) != S_OK || !thread) return false;
  auto* info = dynamic_cast<KovCmdPUThreadInfo*>(thread->GetThreadInfoHandle());
  return info && info->GetRequestId() != -1;
}

// Mode 1: the first check of the process fails; 2: the first check made
// while a worker holds a command fails; 3: every check fails.
HRESULT CancelCheck(KovTask& task) {
  switch (gCancelCheckMode.load()) {
    case 1: {
      int expected = 0;
      return gCancelChecksFailed.compare_exchange_strong(expected, 1) ? kSiblingFailure : S_OK;
    }
    case 2: {
      if (!HoldsCommand(task)) return S_OK;
      int expected = 0;
      return gCancelChecksFailed.compare_exchange_strong(expected, 1) ? kSiblingFailure : S_OK;
    }
    case 3:
      gCancelChecksFailed.fetch_add(1);
      return kSiblingFailure;
  }
  return S_OK;
}

void FailCancelChecks(Arming& s, int mode) {
  gCancelChecksFailed = 0;
  gCancelCheckMode = mode;
  KovTask::SetCancelCheckFault(&CancelCheck);
  s.undo.push_back([] {
    KovTask::SetCancelCheckFault(nullptr);
    gCancelCheckMode = 0;
  });
  s.hooks.commandsRun = mode != 3;
}

// ---- AddRef waits ------------------------------------------------------------

// While `job`'s AddRef waits, on the system's thread: the categories of the
// locks that thread holds.
struct WaitProbe {
  std::mutex mutex;
  std::vector<std::vector<int32_t>> held;  // guarded by mutex, one per wait
  std::string FirstHeld() {
    std::lock_guard lock(mutex);
    return held.empty() ? "no wait" : LockWatch::Describe(held.front());
  }
};

// Makes `job`'s next AddRef wait, recording what its thread holds.
std::shared_ptr<WaitProbe> HoldAddRef(KovJob* job) {
  auto probe = std::make_shared<WaitProbe>();
  job->SetReferenceWaitHook([probe] {
    std::lock_guard lock(probe->mutex);
    probe->held.push_back(LockWatch::HeldByThisThread());
  });
  job->SetReferenceFault(KovJob::ReferenceFault::kWaitAddRef);
  return probe;
}

// While a system thread waits in a job's AddRef, the host goes on: a
// command runs, a new job runs to its end. Then the AddRef is let go.
void GoOnWhileWaiting(FaultRun& run, KovJob* waiting, const std::shared_ptr<WaitProbe>& probe,
                      const char* expectedHeld) {
  ASSERT_TRUE(waiting->WaitForReferenceWaits(1));
  EXPECT_EQ(probe->FirstHeld(), expectedHeld);
  EXPECT_TRUE(run.RunOneCommand());
  KovJob* other = run.EnterJob({Server::kTaskA, FaultRun::kStepLocal, Server::kTaskB});
  ASSERT_NE(other, nullptr);
  EXPECT_TRUE(run.Ledger().WaitSettled(other->GetId()));
  EXPECT_EQ(run.Ledger().StateOf(other->GetId()), JobLedger::State::kFinished);
}

// A job whose step A waits at a gate until its AddRef is armed to wait.
KovJob* EnterHeldJob(FaultRun& run) {
  const int id = run.NextJobId();
  run.HoldStep(id);
  KovJob* job = run.EnterJob({Server::kTaskA, FaultRun::kStepLocal, Server::kTaskB});
  if (!job) run.OpenStep(id);
  return job;
}

// The time-out's lookup on the timer's thread takes the job's reference
// under the bucket lock, and only that lock.
void WaitInTimeOutLookup(Arming& s) {
  auto probe = std::make_shared<std::shared_ptr<WaitProbe>>();
  s.hooks.afterSettled = [probe](FaultRun& run) { *probe = HoldAddRef(run.GetServer().mJobs.front()); };
  s.hooks.atTimeOuts = [probe](FaultRun& run) {
    KovJob* waiting = run.GetServer().mJobs.front();
    // The timer's locks are free: the host removes another job, whose
    // time-out is then withdrawn.
    EXPECT_TRUE(waiting->WaitForReferenceWaits(1));
    EXPECT_TRUE(run.RemoveJob(run.GetServer().mJobs.back(), true));
    GoOnWhileWaiting(run, waiting, *probe, "456");
    waiting->SetReferenceFault(KovJob::ReferenceFault::kNone);
  };
}

// The host's collection of browsing records takes each reference under the
// bucket lock, not under the display controller's.
void WaitInDisplayCollection(Arming& s) {
  s.hooks.afterSettled = [](FaultRun& run) {
    KovJob* waiting = run.GetServer().mJobs.front();
    const int expected = static_cast<int>(run.GetServer().mJobs.size());
    auto probe = HoldAddRef(waiting);
    // The records read before are now older than the reader accepts.
    run.Clock().Advance(1);
    int count = -1;
    std::thread reader([&run, &count] {
      KovJobBrowsingInfo* info = nullptr;
      QDataType::DateTime lastUpdate;
      EXPECT_EQ(run.GetServer().mJobManager->GetDisplayInfo(&info, QDataType::TimeSpan(0), &count, &lastUpdate, -1),
                S_OK);
      delete[] info;
    });
    GoOnWhileWaiting(run, waiting, probe, "456");
    waiting->SetReferenceFault(KovJob::ReferenceFault::kNone);
    reader.join();
    EXPECT_EQ(count, expected);
  };
}

// Parking after a step takes the job's reference under the executor's lock.
void WaitWhileParking(Arming& s) {
  s.hooks.afterSettled = [](FaultRun& run) {
    const int id = run.NextJobId();
    run.HoldAtGovernorCheck(id, 2);  // its re-entry after step A
    KovJob* waiting = EnterHeldJob(run);
    ASSERT_NE(waiting, nullptr);
    auto probe = HoldAddRef(waiting);
    run.OpenStep(id);
    GoOnWhileWaiting(run, waiting, probe, "5");
    waiting->SetReferenceFault(KovJob::ReferenceFault::kNone);
    EXPECT_TRUE(run.Ledger().WaitSettled());
    EXPECT_EQ(run.Ledger().StateOf(id), JobLedger::State::kParked);
    // Resumed, it runs to its end.
    run.Ledger().InFlight(id);
    EXPECT_EQ(run.GetServer().mExec.ResumeProject(FaultRun::kProject), S_OK);
    EXPECT_TRUE(run.Ledger().WaitSettled());
    EXPECT_EQ(run.Ledger().StateOf(id), JobLedger::State::kFinished);
  };
}

// Routing on a PU's worker enters the next PU holding none of the system's
// locks.
void WaitEnteringAPU(Arming& s) {
  s.hooks.afterSettled = [](FaultRun& run) {
    const int id = run.NextJobId();
    KovJob* waiting = EnterHeldJob(run);
    ASSERT_NE(waiting, nullptr);
    auto probe = HoldAddRef(waiting);
    run.OpenStep(id);
    GoOnWhileWaiting(run, waiting, probe, "none");
    waiting->SetReferenceFault(KovJob::ReferenceFault::kNone);
    EXPECT_TRUE(run.Ledger().WaitSettled());
    EXPECT_EQ(run.Ledger().StateOf(id), JobLedger::State::kFinished);
  };
}

// ---- The PU library and the thread library's pools ---------------------------

void FailPUs(Arming& s, FaultyPU::Operation op) {
  FaultyPU::Arm(op, kSiblingFailure);
  s.undo.push_back([] { FaultyPU::Disarm(); });
}

void FailPools(Arming& s, FaultyPool::Operation op) {
  FaultyPool::Arm(op);
  s.undo.push_back([] { FaultyPool::Disarm(); });
  s.hooks.commandsRun = op != FaultyPool::Operation::kStart;
}

// ---- The table ---------------------------------------------------------------

// clang-format off
const Row kRows[] = {
    // The server definition and its processing units, at start-up.
    {"ServerDef_GetProcessingUnits_Fails", [](Arming& s) { s.world.def->FailGetProcessingUnits().Arm(kHostFailure); },
     "get_ProcessingUnits from ICZunServerDef failed: 8007F00E", false, false, false},
    {"ServerDef_GetProcessingUnits_Empty", [](Arming& s) { s.world.def->FailGetProcessingUnits().ArmEmpty(); },
     "get_ProcessingUnits from ICZunServerDef failed: 80004005", false, false, false},
    {"ServerDef_GetNumericSetting_Fails", [](Arming& s) { s.world.def->FailNumericSetting().Arm(kHostFailure); },
     "get_NumericSetting() of ICZunServerDef for SettingId 0 returned error: 8007F00E", false, true, false},
    {"ServerDef_GetNumericSetting_Empty", [](Arming& s) { s.world.def->FailNumericSetting().ArmEmpty(); },
     nullptr, false, true, false,
     [](const FaultRun& run) {
       // The caller's own 0 stands as the job limit: every job of a
       // time-limited type is refused, with the limit's code.
       ASSERT_EQ(run.RefusedAtAdd().size(), static_cast<size_t>(FaultRun::kJobs));
       for (const auto& [id, hr] : run.RefusedAtAdd()) EXPECT_EQ(hr, E_KOV_MAXJOBS_PER_SERVER_EXCEEDED) << id;
     }},
    {"ProcessingUnits_Count_Fails", [](Arming& s) { s.world.def->GetProcessingUnits()->FailCount().Arm(kHostFailure); },
     "Count from ICZunProcessingUnits failed: 8007F00E", false, false, false},
    {"ProcessingUnits_Count_Empty", [](Arming& s) { s.world.def->GetProcessingUnits()->FailCount().ArmEmpty(); },
     nullptr, false, false, false},
    {"ProcessingUnits_ItemByIndex_Fails", [](Arming& s) { s.world.def->GetProcessingUnits()->FailItemByIndex().Arm(kHostFailure); },
     "ItemByIndex from ICZunProcessingUnits failed: index = 1, RC=8007F00E", false, false, false},
    {"ProcessingUnits_ItemByIndex_Empty", [](Arming& s) { s.world.def->GetProcessingUnits()->FailItemByIndex().ArmEmpty(); },
     "ItemByIndex from ICZunProcessingUnits failed: index = 1, RC=80004005", false, false, false},
    {"ProcessingUnit_GetName_Fails", [](Arming& s) { s.world.pu1->FailGetName().Arm(kHostFailure); },
     "Name from ICZunProcessingUnit failed: index = 1, RC=8007F00E", false, false, false},
    {"ProcessingUnit_GetName_Empty", [](Arming& s) { s.world.pu1->FailGetName().ArmEmpty(); },
     nullptr, false, true, false},
    {"ProcessingUnit_GetTasks_Fails", [](Arming& s) { s.world.pu1->FailGetTasks().Arm(kHostFailure); },
     "ICZunProcessingUnit::get_Tasks failed!, PUName:PU1.", false, true, false},
    {"ProcessingUnit_GetTasks_Empty", [](Arming& s) { s.world.pu1->FailGetTasks().ArmEmpty(); },
     "ICZunProcessingUnit::get_Tasks failed!, PUName:PU1.", false, true, false},
    {"ProcessingUnit_GetQueue_Fails", [](Arming& s) {
       for (auto* unit : {s.world.pu1, s.world.pu2, s.world.commandPU}) unit->FailGetQueue().Arm(kHostFailure);
     }, "Message 0x800436DC: CommandPU", false, true, false},
    {"ProcessingUnit_GetQueue_Empty", [](Arming& s) {
       for (auto* unit : {s.world.pu1, s.world.pu2, s.world.commandPU}) unit->FailGetQueue().ArmEmpty();
     }, nullptr, false, true, false},
    {"TaskList_Count_Fails", [](Arming& s) { s.world.pu1->GetTaskList()->FailCount().Arm(kHostFailure); },
     "ICZunTaskList::Count failed!, PUName:PU1.", false, true, false},
    {"TaskList_Count_Empty", [](Arming& s) { s.world.pu1->GetTaskList()->FailCount().ArmEmpty(); },
     "returned a tasklist size of 0, PUName:PU1.", false, true, false},
    {"TaskList_ItemByIndex_Fails", [](Arming& s) { s.world.pu1->GetTaskList()->FailItemByIndex().Arm(kHostFailure); },
     "ICZunTaskList::ItemByIndex failed, index =  0, PUName:PU1.", false, true, false},
    {"TaskList_ItemByIndex_Empty", [](Arming& s) { s.world.pu1->GetTaskList()->FailItemByIndex().ArmEmpty(); },
     "ICZunTaskList::ItemByIndex failed, index =  0, PUName:PU1.", false, true, false},
    {"Task_GetName_Fails", [](Arming& s) { s.world.pu1->GetTaskList()->GetTask(1)->FailGetName().Arm(kHostFailure); },
     "ICZunTask::get_Name failed, index =  0, PUName:PU1.", false, true, false},
    {"Task_GetName_Empty", [](Arming& s) { s.world.pu1->GetTaskList()->GetTask(1)->FailGetName().ArmEmpty(); },
     "ICZunTask::get_Name failed, index =  0, PUName:PU1.", false, true, false},
    {"Queue_Getters_Fail", [](Arming& s) { s.world.queue->FailAll().Arm(kHostFailure); },
     "Message 0x800436DC: CommandPU", false, true, false},
    {"Queue_Getters_Empty", [](Arming& s) { s.world.queue->FailAll().ArmEmpty(); },
     nullptr, false, true, false},
    // The warehouse role and the project, handed over by the host.
    {"DBRole_QueryObjectInfo_Fails", [](Arming& s) { s.world.role->FailQueryObjectInfo().Arm(kHostFailure); },
     nullptr, true, true, false},
    {"DBRole_QueryObjectInfo_Empty", [](Arming& s) { s.world.role->FailQueryObjectInfo().ArmEmpty(); },
     nullptr, false, true, false},
    {"ObjectInfo_GetGuid_Fails", [](Arming& s) { s.world.role->GetObjectInfo()->FailGetGuid().Arm(kHostFailure); },
     nullptr, true, true, false},
    {"ObjectInfo_GetGuid_Empty", [](Arming& s) { s.world.role->GetObjectInfo()->FailGetGuid().ArmEmpty(); },
     nullptr, false, true, false},
    {"DBRole_GetQueue_Fails", [](Arming& s) { s.world.role->FailGetQueue().Arm(kHostFailure); },
     nullptr, true, true, false},
    {"DBRole_GetQueue_Empty", [](Arming& s) { s.world.role->FailGetQueue().ArmEmpty(); },
     nullptr, false, true, false},
    {"RoleQueue_Getters_Fail", [](Arming& s) { s.world.roleQueue->FailAll().Arm(kHostFailure); },
     "Message 0x800436DC: {00005EED-", false, true, false},
    {"RoleQueue_Getters_Empty", [](Arming& s) { s.world.roleQueue->FailAll().ArmEmpty(); },
     nullptr, false, true, false},
    {"Project_GetNumericProjectSetting_Fails", [](Arming& s) { s.world.project->FailSetting().Arm(kHostFailure); },
     nullptr, true, true, false},
    {"Project_GetNumericProjectSetting_Empty", [](Arming& s) { s.world.project->FailSetting().ArmEmpty(); },
     nullptr, false, true, false},
    {"ProcessContext_GetName_Fails", [](Arming& s) { s.world.context->FailGetName().Arm(kHostFailure); },
     nullptr, false, true, false},
    {"ProcessContext_GetName_Empty", [](Arming& s) { s.world.context->FailGetName().ArmEmpty(); },
     nullptr, false, true, false},

    // The job library.
    {"Job_GetStatus_Fails", [](Arming& s) { FailJobs(s, Op::kGetStatus, kSiblingFailure, -1); },
     "Failed to get job status: Job:1: HR = 8007F00F.", false, false, true},
    {"Job_GetStatus_Empty", [](Arming& s) { FailJobs(s, Op::kGetStatus, S_OK, -1); },
     nullptr, false, true, false},
    {"Job_SetStatus_Fails", [](Arming& s) { FailJobs(s, Op::kSetStatus, kSiblingFailure, -1); },
     "Job:1 is parked, but its status could not be set: HR = 8007F00F.", false, true, false},
    {"Job_SetRunning_FailsOnce", [](Arming& s) { FailJobs(s, Op::kSetRunning, kSiblingFailure, 1); },
     "SetRunning for Job:1 failed.", true, true, false},
    {"Job_SetRunning_Fails", [](Arming& s) { FailJobs(s, Op::kSetRunning, kSiblingFailure, -1); },
     "SetRunning for Job:1 failed.", true, false, false},
    {"Job_GetCurrentStepIdToRun_FailsOnce", [](Arming& s) { FailJobs(s, Op::kGetCurrentStepIdToRun, kSiblingFailure, 1); },
     nullptr, true, true, false},
    {"Job_GetCurrentStepIdToRun_Fails", [](Arming& s) { FailJobs(s, Op::kGetCurrentStepIdToRun, kSiblingFailure, -1); },
     nullptr, true, false, false},
    {"Job_GetCurrentStepIdToRun_Empty", [](Arming& s) { FailJobs(s, Op::kGetCurrentStepIdToRun, S_OK, -1); },
     nullptr, false, true, false},
    {"Job_GetProjectId_FailsOnce", [](Arming& s) { FailJobs(s, Op::kGetProjectId, kSiblingFailure, 1); },
     nullptr, true, true, false},
    {"Job_GetProjectId_Fails", [](Arming& s) { FailJobs(s, Op::kGetProjectId, kSiblingFailure, -1); },
     nullptr, true, false, false},
    {"Job_GetProjectId_Empty", [](Arming& s) { FailJobs(s, Op::kGetProjectId, S_OK, -1); },
     nullptr, false, false, true},
    {"Job_GetUser_Fails", [](Arming& s) { FailJobs(s, Op::kGetUser, kSiblingFailure, -1); },
     "Cannot read the user of Job:1: HR = 8007F00F.", false, true, false,
     [](const FaultRun& run) { EXPECT_EQ(run.UserListCount(), 0); }},
    {"Job_GetUser_Empty", [](Arming& s) { FailJobs(s, Op::kGetUser, S_OK, -1); },
     nullptr, false, true, false,
     [](const FaultRun& run) { EXPECT_EQ(run.UserListCount(), 0); }},
    {"Job_GetProcessContext_FailsOnce", [](Arming& s) { FailJobs(s, Op::kGetProcessContext, kSiblingFailure, 1); },
     nullptr, false, true, false},
    {"Job_GetProcessContext_Fails", [](Arming& s) { FailJobs(s, Op::kGetProcessContext, kSiblingFailure, -1); },
     nullptr, true, false, false},
    {"Job_GetProcessContext_Empty", [](Arming& s) { FailJobs(s, Op::kGetProcessContext, S_OK, -1); },
     nullptr, false, true, false},
    {"Job_GetTimeOutTime_FailsAtAdd", [](Arming& s) { FailJobs(s, Op::kGetTimeOutTime, kSiblingFailure, -1); },
     "Error getting job timeout for job 1, HR = 8007F00F", true, true, false},
    {"Job_GetTimeOutTime_FailsAtTimeOut", [](Arming& s) { FailJobsAtTimeOut(s, Op::kGetTimeOutTime, kSiblingFailure); },
     "Cannot read the time-out of job 1: HR = 8007F00F", false, true, false},
    {"Job_GetTimeOutTime_EmptyAtTimeOut", [](Arming& s) { FailJobsAtTimeOut(s, Op::kGetTimeOutTime, S_OK); },
     nullptr, false, true, false},
    {"Job_GetTimeoutExtended_Fails", [](Arming& s) { FailJobs(s, Op::kGetTimeoutExtended, kSiblingFailure, -1); },
     "Cannot read the time-out of job 1: HR = 8007F00F", false, true, false},
    {"Job_GetTimeoutExtended_Empty", [](Arming& s) { FailJobs(s, Op::kGetTimeoutExtended, S_OK, -1); },
     nullptr, false, true, false},
    {"Job_SetJobFinishTime_FailsOnce", [](Arming& s) { FailJobs(s, Op::kSetJobFinishTime, kSiblingFailure, 1); },
     nullptr, true, true, false},
    {"Job_SetJobFinishTime_Fails", [](Arming& s) { FailJobs(s, Op::kSetJobFinishTime, kSiblingFailure, -1); },
     nullptr, true, false, false},
    {"Job_GetJobBrowsingInfo_Fails", [](Arming& s) { FailJobs(s, Op::kGetJobBrowsingInfo, kSiblingFailure, -1); },
     "No browsing information for Job:1: HR = 8007F00F.", false, true, false,
     [](const FaultRun& run) { EXPECT_EQ(run.UserListCount(), run.AcceptedWhenRead()); }},
    {"Job_GetJobBrowsingInfo_Empty", [](Arming& s) { FailJobs(s, Op::kGetJobBrowsingInfo, S_OK, -1); },
     nullptr, false, true, false},
    {"Job_AddRef_WaitsInTheTimeOutLookup", WaitInTimeOutLookup, nullptr, false, true, false},
    {"Job_AddRef_WaitsInTheDisplayCollection", WaitInDisplayCollection, nullptr, false, true, false},
    {"Job_AddRef_WaitsWhileParking", WaitWhileParking, nullptr, false, true, false},
    {"Job_AddRef_WaitsEnteringAPU", WaitEnteringAPU, nullptr, false, true, false},

    // The thread library's cancel check, in the command workers.
    {"Task_IsCanceled_FailsOnceAtAWorkersStart", [](Arming& s) { FailCancelChecks(s, 1); },
     "ends on a failure: HR = 8007F00F.", false, true, false},
    {"Task_IsCanceled_FailsOnceWhileACommandIsTaken", [](Arming& s) { FailCancelChecks(s, 2); },
     "but found error checking task cancellation, will put back command", false, true, false},
    {"Task_IsCanceled_Fails", [](Arming& s) { FailCancelChecks(s, 3); },
     "ends on a failure: HR = 8007F00F.", false, true, false,
     [](const FaultRun& run) { EXPECT_EQ(run.CommandsKilled(), FaultRun::kCommands); }},

    // The PU library, every PU.
    {"PU_Enter_Fails", [](Arming& s) { FailPUs(s, FaultyPU::Operation::kEnter); },
     nullptr, true, false, false},
    {"PU_GetLoad_Fails", [](Arming& s) { FailPUs(s, FaultyPU::Operation::kGetLoad); },
     "got no PU: HR = 8007F00F to execute step:22.", false, false, false},
    {"PU_StartThreads_Fails", [](Arming& s) { FailPUs(s, FaultyPU::Operation::kStartThreads); },
     "StartThreads() failed for PU: PU1, HR = 8007F00F, continuing with other PUs.", false, true, false},
    {"PU_StopThreads_Fails", [](Arming& s) { FailPUs(s, FaultyPU::Operation::kStopThreads); },
     "StopThreads() failed for PU: PU1, HR = 8007F00F, continuing with other PUs.", false, true, false},
    {"PU_WaitForPUCompletion_Fails", [](Arming& s) { FailPUs(s, FaultyPU::Operation::kWaitForPUCompletion); },
     "WaitForPUCompletion() failed for PU: PU1, HR = 8007F00F, continuing with other PUs.", false, true, false},
    {"PU_AddTopLevelQ_Fails", [](Arming& s) { FailPUs(s, FaultyPU::Operation::kAddTopLevelQ); },
     "AddTopLevelQ() failed for PU: PU1, HR = 0x8007F00F, continuing with other PUs.", false, true, false},
    {"PU_UpdateTopLevelQ_Fails", [](Arming& s) { FailPUs(s, FaultyPU::Operation::kUpdateTopLevelQ); },
     "AddTopLevelQ() failed for PU: PU1, HR = 0x8007F00F, continuing with other PUs.", false, true, false},
    {"PU_UpdateConfiguration_Fails", [](Arming& s) { FailPUs(s, FaultyPU::Operation::kUpdateConfiguration); },
     "UpdateConfiguration() failed for PU: PU1, HR = 8007F00F, continuing with other PUs.", false, true, false},
    {"PU_SetMaxUserExecutingJobs_Fails", [](Arming& s) { FailPUs(s, FaultyPU::Operation::kSetMaxUserExecutingJobs); },
     "SetMaxUserExecutingJobs() failed for PU: PU1, HR = 8007F00F, continuing with other PUs.", false, true, false},
    // The command PUs' pools.
    {"Pool_Start_Fails", [](Arming& s) { FailPools(s, FaultyPool::Operation::kStart); },
     "StartThreads() failed for PU: CommandPU", false, true, false,
     [](const FaultRun& run) { EXPECT_EQ(run.CommandsKilled(), FaultRun::kCommands); }},
    {"Pool_ReleaseAll_Fails", [](Arming& s) { FailPools(s, FaultyPool::Operation::kReleaseAll); },
     "StopThreads() failed for CommandPU: CommandPU", false, true, false},
    {"Pool_WaitForThreadsCompletion_Fails", [](Arming& s) { FailPools(s, FaultyPool::Operation::kWaitForThreadsCompletion); },
     "WaitForPUCompletion() failed for PU: CommandPU", false, true, false},

    // Allocations on the host's paths.
    {"Alloc_HostText_First", [](Arming& s) {
       KovAllocationFailure::Arm(1);
       s.undo.push_back([] { KovAllocationFailure::Disarm(); });
     }, "RC=8007000E", false, false, false},
    {"Alloc_HostText_Every", [](Arming& s) {
       KovAllocationFailure::Arm(1, -1);
       s.undo.push_back([] { KovAllocationFailure::Disarm(); });
     }, "RC=8007000E", false, false, false},
    {"Alloc_KovPU_First", [](Arming& s) {
       FailKovPUCreationAt(1);
       s.undo.push_back([] { FailKovPUCreationAt(0); });
     }, "CreatePU() failed for PU: PU1, will be ignored.", false, true, false},
    {"Alloc_KovPU_Every", [](Arming& s) {
       FailKovPUCreationAt(1, -1);
       s.undo.push_back([] { FailKovPUCreationAt(0); });
     }, "CreatePU() failed for PU: PU2, will be ignored.", false, false, false},
    {"Alloc_CommandPUPool_First", [](Arming& s) {
       FailKovSubThreadPoolCreationAt(1);
       s.undo.push_back([] { FailKovSubThreadPoolCreationAt(0); });
     }, "Out of memory building command PU:CommandPU.", false, true, false},
    {"Alloc_CommandPUPool_Every", [](Arming& s) {
       FailKovSubThreadPoolCreationAt(1, -1);
       s.undo.push_back([] { FailKovSubThreadPoolCreationAt(0); });
     }, "Out of memory building command PU:PerfCountersCommandPU.", false, true, false},
    {"Alloc_Job_First", [](Arming& s) {
       KovJob::FailCreationAt(1);
       s.undo.push_back([] { KovJob::FailCreationAt(0); });
     }, nullptr, false, true, false,
     [](const FaultRun& run) { EXPECT_EQ(run.JobsNotMade(), 1); }},
    {"Alloc_Job_Every", [](Arming& s) {
       KovJob::FailCreationAt(1, -1);
       s.undo.push_back([] { KovJob::FailCreationAt(0); });
     }, nullptr, false, true, false,
     [](const FaultRun& run) { EXPECT_EQ(run.JobsNotMade(), FaultRun::kJobs); }},
};
// clang-format on

class HostCallFaultTest : public KovTest::FaultTableTest, public ::testing::WithParamInterface<Row> {
 protected:
  ~HostCallFaultTest() override {
    for (auto& undo : mUndo) undo();
  }
  std::vector<std::function<void()>> mUndo;
};

TEST_P(HostCallFaultTest, TheServerRunsAndShutsDownAndEveryFailureReachesTheHost) {
  const Row& row = GetParam();
  FaultRun::Hooks hooks;
  Arming arming{mWorld, hooks, mUndo};
  row.arm(arming);
  FaultRun run(mWorld, mLog, *mClock);
  run.Run(hooks);

  run.CheckNothingLost(row.parkedMayStay);
  if (row.everyJobEnds) {
    for (const FaultRun::JobOutcome& job : run.Jobs()) {
      EXPECT_EQ(job.state, JobLedger::State::kFinished) << "job " << job.id << ": " << KovTest::NameOf(job.state);
    }
  }
  if (row.logged) {
    EXPECT_GT(mLog.Sink().CountText(row.logged), 0u) << "no record containing: " << row.logged;
  }
  if (row.hostSeesCode) {
    EXPECT_TRUE(run.HostSaw(kSiblingFailure) || run.HostSaw(kHostFailure));
  }
  if (row.check) row.check(run);
}

INSTANTIATE_TEST_SUITE_P(EveryCall, HostCallFaultTest, ::testing::ValuesIn(kRows), RowName);

}  // namespace
