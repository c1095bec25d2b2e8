#include "frame/QKovJobExecInitializer.h"

#include "frame/KovSpinLock.h"
#include "frame/ModuleResources.h"

namespace QKovJobExec {
namespace {

// The two static records: spin word, user count, resources. Constant-
// initialised, never destroyed, so Initializers in other static objects work.
struct ModuleState {
  KovSpinLock spin;
  int32_t userCount = 0;
  std::atomic<ModuleResources*> resources{nullptr};
};
struct DisplayRouterState {
  KovSpinLock spin;
  int32_t userCount = 0;
  std::atomic<DisplayRouters*> routers{nullptr};
};
constinit ModuleState gModule;
constinit DisplayRouterState gDisplay;

}  // namespace

RouterRef::RouterRef(const char* component, const char* level)
    : mRouter(QLog::CreateRouter(component, level, QSynch::eLockCategoryLeaf)) {}

RouterRef::~RouterRef() { mRouter->Release(); }

DisplayRouters::DisplayRouters()
    : FatalRouter("Kernel", "Fatal"),
      ErrorRouter("Kernel", "Error"),
      WarningRouter("Kernel", "Warning"),
      InfoRouter("Kernel", "Info"),
      TraceRouter("Kernel", "Trace"),
      ScopeTraceRouter("Kernel", "Scope Trace"),
      DisplayTraceRouter("Kernel", "Display Trace"),
      PerfTraceRouter("Kernel", "Perf Trace") {}

DisplayRoutersRef::DisplayRoutersRef() {
  KovSpinGuard g(gDisplay.spin);
  if (++gDisplay.userCount == 1) {
    try {
      gDisplay.routers.store(new DisplayRouters(), std::memory_order_release);
    } catch (...) {
      --gDisplay.userCount;
      throw;
    }
  }
}

DisplayRoutersRef::~DisplayRoutersRef() {
  KovSpinGuard g(gDisplay.spin);
  if (--gDisplay.userCount == 0) {
    // Members are destroyed in reverse order: the eight routers from the
    // last to the first, then the two library initializers.
    delete gDisplay.routers.exchange(nullptr, std::memory_order_acq_rel);
  }
}

// Members are constructed in declaration order; if one throws, the ones
// already built are destroyed in reverse order by the language.
ModuleResources::ModuleResources()
    : FatalRouter("Kernel", "Fatal"),
      ErrorRouter("Kernel", "Error"),
      WarningRouter("Kernel", "Warning"),
      InfoRouter("Kernel", "Info"),
      TraceRouter("Kernel", "Trace"),
      JobTraceRouter("Kernel", "Job Trace"),
      JobServicingTraceRouter("Kernel", "Job Servicing Trace"),
      FileOperationTraceRouter("Kernel", "File Operation Trace"),
      UserTraceRouter("Kernel", "User Trace"),
      ScopeTraceRouter("Kernel", "Scope Trace"),
      DisplayTraceRouter("Kernel", "Display Trace"),
      XmlApiTraceRouter("Kernel XML API", "Trace"),
      TestTraceRouter("Kernel", "Test Trace"),
      ProcessingUnitTraceRouter("Kernel", "Processing Unit Trace"),
      PerfTraceRouter("Kernel", "Perf Trace"),
      ConfigTraceRouter("Kernel", "Config Trace"),
      StatisticsTraceRouter("Kernel", "Statistics Trace"),
      KernelErrorRouter("Kernel", "Error"),
      MemoryTraceRouter("Kernel", "Memory Trace"),
      ServerAdminErrorRouter("Server Admin", "Error"),
      ReportServerTraceRouter("Report Server", "Trace"),
      NetworkErrorRouter("Network Classes", "Error"),
      NetworkWarningRouter("Network Classes", "Warning"),
      NetworkTraceRouter("Network Classes", "Trace") {}

Initializer::Initializer() {
  KovSpinGuard g(gModule.spin);
  if (++gModule.userCount == 1) {
    try {
      gModule.resources.store(new ModuleResources(), std::memory_order_release);
    } catch (...) {
      --gModule.userCount;
      throw;
    }
  }
}

Initializer::~Initializer() {
  KovSpinGuard g(gModule.spin);
  if (--gModule.userCount == 0) {
    delete gModule.resources.exchange(nullptr, std::memory_order_acq_rel);
  }
}

ModuleResources* GetModuleResources() { return gModule.resources.load(std::memory_order_relaxed); }

DisplayRouters* GetDisplayRouters() { return gDisplay.routers.load(std::memory_order_relaxed); }

int GetModuleUserCount() {
  KovSpinGuard g(gModule.spin);
  return gModule.userCount;
}

}  // namespace QKovJobExec
