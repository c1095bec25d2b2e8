#include "frame/QKovJobExecInitializer.h"

#include <utility>

#include "QPU/KovPU.h"
#include "frame/KovExceptionLog.h"
#include "frame/KovSpinLock.h"
#include "frame/ModuleResources.h"

namespace QKovJobExec {
namespace detail {
constinit ModuleResources* gModuleResources = nullptr;
constinit ModuleRouterTable gRouters{};
}  // namespace detail

namespace {

// The two static records: spin word, user count, resources. Constant-
// initialised, never destroyed, so Initializers in other static objects work.
struct ModuleState {
  KovSpinLock spin;
  int32_t userCount KOV_GUARDED_BY(spin) = 0;
};
struct DisplayRouterState {
  KovSpinLock spin;
  int32_t userCount KOV_GUARDED_BY(spin) = 0;
  std::atomic<DisplayRouters*> routers{nullptr};
};
constinit ModuleState gModule;
constinit DisplayRouterState gDisplay;

// What the PU library's workers do with an exception of the host's job task
// or PU task: the system's own report, under the PU's class name.
HRESULT ReportPUTaskFault(const char16_t* operation) { return ReportCaughtException(u"KovPU", operation); }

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
#define KOV_INIT_ROUTER(member, component, level) member(component, level),
#define KOV_INIT_DEBUG_ROUTER(member, component, level) , member(component, level)
ModuleResources::ModuleResources()
    : KOV_MODULE_ROUTERS(KOV_INIT_ROUTER) DisplayRouterSet(), PerfMonInit() KOV_DEBUG_ROUTERS(KOV_INIT_DEBUG_ROUTER) {
#undef KOV_INIT_DEBUG_ROUTER
#undef KOV_INIT_ROUTER
#define KOV_PUBLISH_ROUTER(member, component, level) detail::gRouters.member = member.Get();
  KOV_MODULE_ROUTERS(KOV_PUBLISH_ROUTER)
  KOV_DEBUG_ROUTERS(KOV_PUBLISH_ROUTER)
#undef KOV_PUBLISH_ROUTER
  // Reports need the routers: installed once they are published, removed
  // before they go.
  SetKovPUTaskFaultHandler(&ReportPUTaskFault);
}

ModuleResources::~ModuleResources() {
  SetKovPUTaskFaultHandler(nullptr);
  detail::gRouters = ModuleRouterTable{};
}

Initializer::Initializer() {
  KovSpinGuard g(gModule.spin);
  if (++gModule.userCount == 1) {
    try {
      detail::gModuleResources = new ModuleResources();
    } catch (...) {
      --gModule.userCount;
      throw;
    }
  }
}

Initializer::~Initializer() {
  KovSpinGuard g(gModule.spin);
  if (--gModule.userCount == 0) {
    delete std::exchange(detail::gModuleResources, nullptr);
  }
}

DisplayRouters* GetDisplayRouters() { return gDisplay.routers.load(std::memory_order_relaxed); }

int GetModuleUserCount() {
  KovSpinGuard g(gModule.spin);
  return gModule.userCount;
}

}  // namespace QKovJobExec
