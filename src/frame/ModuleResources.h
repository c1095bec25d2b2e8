#pragma once
// What the first Initializer builds: the logging and log-routing libraries'
// initializers, the module's 24 routers, a reference on the display router
// set, the performance monitor's initializer and the debug routers, in that
// order; once the
// routers are published it installs the PU library's task-fault handler
// (the system's exception report), which its destructor removes first.
// Teardown runs in reverse order. Internal to the library.
//
// Thread safety: the resources are built and torn down under the module spin
// lock; between those moments they are read without locking from every thread
// (the host keeps an Initializer alive while the system runs).

#include <atomic>
#include <memory>

#include "QLog/Log.h"
#include "QLogRouter/LogRouter.h"
#include "QPerfMon/PerfMon.h"

namespace QKovJobExec {

// One reference on a router, dropped on destruction.
class RouterRef {
 public:
  RouterRef(const char* component, const char* level);
  ~RouterRef();
  RouterRef(const RouterRef&) = delete;
  RouterRef& operator=(const RouterRef&) = delete;
  QLog::Router* Get() const { return mRouter; }

 private:
  QLog::Router* mRouter;
};

// The router set of the display controllers, shared by reference count.
struct DisplayRouters {
  DisplayRouters();
  QLog::Initializer LogInit;
  QLogRouter::Initializer LogRouterInit;
  RouterRef FatalRouter;
  RouterRef ErrorRouter;
  RouterRef WarningRouter;
  RouterRef InfoRouter;
  RouterRef TraceRouter;
  RouterRef ScopeTraceRouter;
  RouterRef DisplayTraceRouter;
  RouterRef PerfTraceRouter;
};

// Holds one reference on the display router set; the set is built when the
// first reference is taken and torn down with the last.
class DisplayRoutersRef {
 public:
  DisplayRoutersRef();
  ~DisplayRoutersRef();
  DisplayRoutersRef(const DisplayRoutersRef&) = delete;
  DisplayRoutersRef& operator=(const DisplayRoutersRef&) = delete;
};

// The module's routers, in construction order: member, component, level.
// "Kernel" / "Error" appears twice (ErrorRouter and KernelErrorRouter): two
// distinct routers on one pair; all error reports use ErrorRouter.
#define KOV_MODULE_ROUTERS(X)                                   \
  X(FatalRouter, "Kernel", "Fatal")                             \
  X(ErrorRouter, "Kernel", "Error")                             \
  X(WarningRouter, "Kernel", "Warning")                         \
  X(InfoRouter, "Kernel", "Info")                               \
  X(TraceRouter, "Kernel", "Trace")                             \
  X(JobTraceRouter, "Kernel", "Job Trace")                      \
  X(JobServicingTraceRouter, "Kernel", "Job Servicing Trace")   \
  X(FileOperationTraceRouter, "Kernel", "File Operation Trace") \
  X(UserTraceRouter, "Kernel", "User Trace")                    \
  X(ScopeTraceRouter, "Kernel", "Scope Trace")                  \
  X(DisplayTraceRouter, "Kernel", "Display Trace")              \
  X(XmlApiTraceRouter, "Kernel XML API", "Trace")               \
  X(TestTraceRouter, "Kernel", "Test Trace")                    \
  X(ProcessingUnitTraceRouter, "Kernel", "Processing Unit Trace") \
  X(PerfTraceRouter, "Kernel", "Perf Trace")                    \
  X(ConfigTraceRouter, "Kernel", "Config Trace")                \
  X(StatisticsTraceRouter, "Kernel", "Statistics Trace")        \
  X(KernelErrorRouter, "Kernel", "Error")                       \
  X(MemoryTraceRouter, "Kernel", "Memory Trace")                \
  X(ServerAdminErrorRouter, "Server Admin", "Error")            \
  X(ReportServerTraceRouter, "Report Server", "Trace")          \
  X(NetworkErrorRouter, "Network Classes", "Error")             \
  X(NetworkWarningRouter, "Network Classes", "Warning")         \
  X(NetworkTraceRouter, "Network Classes", "Trace")

// Debug routers beside the module's 24, built after them (and after the
// performance monitor's initializer), in the same form: member, component,
// level. BalanceDebugRouter explains each balancing pass that moves threads.
#define KOV_DEBUG_ROUTERS(X)                                    \
  X(BalanceDebugRouter, "Kernel", "Balance Debug")

struct ModuleResources {
  ModuleResources();
  ~ModuleResources();
  QLog::Initializer LogInit;
  QLogRouter::Initializer LogRouterInit;
#define KOV_DECLARE_ROUTER(member, component, level) RouterRef member;
  KOV_MODULE_ROUTERS(KOV_DECLARE_ROUTER)
#undef KOV_DECLARE_ROUTER
  DisplayRoutersRef DisplayRouterSet;
  KovPerformanceMonitor::Initializer PerfMonInit;
#define KOV_DECLARE_ROUTER(member, component, level) RouterRef member;
  KOV_DEBUG_ROUTERS(KOV_DECLARE_ROUTER)
#undef KOV_DECLARE_ROUTER
};

// Plain pointers to the live routers, one per member of ModuleResources,
// for the guarded log call: reading a router costs one load from a fixed
// address. Filled when the resources are built, cleared when they go.
struct ModuleRouterTable {
#define KOV_DECLARE_ROUTER_PTR(member, component, level) QLog::Router* member;
  KOV_MODULE_ROUTERS(KOV_DECLARE_ROUTER_PTR)
  KOV_DEBUG_ROUTERS(KOV_DECLARE_ROUTER_PTR)
#undef KOV_DECLARE_ROUTER_PTR
};

namespace detail {
// Set and cleared under the module spin lock; read without a lock. A reader
// runs between its own Initializer's construction and destruction, which take
// the same spin lock, so each read is ordered after the write it sees. A plain
// pointer lets the compiler keep it in a register on hot paths.
extern ModuleResources* gModuleResources;
extern ModuleRouterTable gRouters;
}  // namespace detail

// The current resources, or null while no Initializer lives.
inline ModuleResources* GetModuleResources() { return detail::gModuleResources; }
// The current display router set, or null while none is built.
DisplayRouters* GetDisplayRouters();
// Number of live Initializer objects (for tests and diagnostics).
int GetModuleUserCount();

}  // namespace QKovJobExec
