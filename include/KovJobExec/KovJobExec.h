#pragma once
// The header a host starts from: everything it needs to start the system,
// enter jobs and commands, read browsing information and metrics, and shut
// down.
//
//   #include <KovJobExec/KovJobExec.h>
//
// It only gathers headers and declares nothing itself. The job executor
// keeps its own header, jobs/KovJobExec.h; like every header listed here it
// can also be included on its own, by the path shown. The installed package
// puts both include/ and include/KovJobExec/ on the host's include path, so
// <KovJobExec/KovJobExec.h> names this file and "jobs/KovJobExec.h" (or
// <KovJobExec/jobs/KovJobExec.h>) the executor, as they do inside the tree.
//
// The host kit (in-memory server definitions, KovHostKit/...) is a package
// component of its own and is not included here.

// Module resources: one Initializer lives before any other use of the system
// and is destroyed after the last.
#include "frame/QKovJobExecInitializer.h"

// Result codes (S_KOV_JOB_PARKED, E_KOV_MAXJOBS_PER_SERVER_EXCEEDED, ...).
#include "frame/KovResultCodes.h"

// The host's threads, which the PUs and command PUs borrow.
#include "QThread/KovThreadMgr.h"
#include "QThread/KovThreadPool.h"

// Start-up and shut-down: the PU manager, its PUs, the job manager (the
// registry of live jobs) and the job executor.
#include "QPU/KovPU.h"
#include "jobs/KovJobExec.h"
#include "jobs/KovJobManager.h"
#include "metrics/KovMetricsSnapshot.h"
#include "pu/PUManager.h"

// Jobs: plans, job tasks (the host's step, PU, governor, local, resume and
// time-out tasks derive from KovJobTask), priority schemes.
#include "QJob/KovJob.h"
#include "QJob/KovJobPrioritySchemeObject.h"
#include "QJob/KovJobTask.h"

// Commands, entered on command PUs.
#include "command/IKovZunCommand.h"
#include "command/KovCommandPU.h"

// Browsing information (KovJobManager::GetDisplayInfo).
#include "QJob/KovJobBrowsingInfo.h"

// Logging: enabled component/level pairs and sinks.
#include "QLog/Log.h"
#include "QLog/SpdlogSinks.h"

// The value types the calls above take: wide text, time, messages thrown by
// tasks and commands.
#include "QBase/Message.h"
#include "QBase/WideText.h"
#include "QDataType/DateTime.h"
#include "QDataType/TimeSpan.h"
