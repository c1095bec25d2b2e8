#pragma once
// What the first Initializer builds: the logging and log-routing libraries'
// initializers, the module's 24 routers, a reference on the display router
// set, and the performance monitor's initializer, in that order. Teardown runs
// in reverse order. Internal to the library.
//
// Thread safety: the resources are built and torn down under the module spin
// lock; between those moments they are read without locking from every thread
// (the host keeps an Initializer alive while the system runs).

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

struct ModuleResources {
  ModuleResources();
  QLog::Initializer LogInit;
  QLogRouter::Initializer LogRouterInit;
  RouterRef FatalRouter;
  RouterRef ErrorRouter;
  RouterRef WarningRouter;
  RouterRef InfoRouter;
  RouterRef TraceRouter;
  RouterRef JobTraceRouter;
  RouterRef JobServicingTraceRouter;
  RouterRef FileOperationTraceRouter;
  RouterRef UserTraceRouter;
  RouterRef ScopeTraceRouter;
  RouterRef DisplayTraceRouter;
  RouterRef XmlApiTraceRouter;
  RouterRef TestTraceRouter;
  RouterRef ProcessingUnitTraceRouter;
  RouterRef PerfTraceRouter;
  RouterRef ConfigTraceRouter;
  RouterRef StatisticsTraceRouter;
  RouterRef KernelErrorRouter;
  RouterRef MemoryTraceRouter;
  RouterRef ServerAdminErrorRouter;
  RouterRef ReportServerTraceRouter;
  RouterRef NetworkErrorRouter;
  RouterRef NetworkWarningRouter;
  RouterRef NetworkTraceRouter;
  DisplayRoutersRef DisplayRouterSet;
  KovPerformanceMonitor::Initializer PerfMonInit;
};

// The current resources, or null while no Initializer lives.
ModuleResources* GetModuleResources();
// The current display router set, or null while none is built.
DisplayRouters* GetDisplayRouters();
// Number of live Initializer objects (for tests and diagnostics).
int GetModuleUserCount();

}  // namespace QKovJobExec
