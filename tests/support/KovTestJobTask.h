#pragma once
// KovTestJobTask: a job task whose Run a test scripts. Copies share the
// script and the counters of their prototype, so a test can see what the
// copies a PU, the executor or the governor check made of it did.
//
// Thread safety: copies may run on any thread; the counters are atomic and
// the script is called concurrently (it must be safe for that).

#include <atomic>
#include <functional>
#include <memory>

#include "QJob/KovJobTask.h"

class KovTestJobTask : public KovJobTask {
 public:
  struct Shared {
    std::function<HRESULT(KovTestJobTask&)> run;  // empty: Run succeeds
    std::function<void()> onClone;                 // called first by each Clone; may throw
    std::atomic<HRESULT> cloneResult{S_OK};
    std::atomic<bool> cloneEmpty{false};  // Clone answers success without a copy
    std::atomic<HRESULT> initResult{S_OK};
    std::atomic<int> runs{0};
    std::atomic<int> clones{0};
    std::atomic<int> inits{0};
    std::atomic<int> live{0};  // prototype and copies alive now
    std::atomic<KovJobDataFactory> lastFactory{nullptr};
  };

  explicit KovTestJobTask(std::function<HRESULT(KovTestJobTask&)> run = {});
  // A task sharing `shared` (for a second prototype with the same counters).
  explicit KovTestJobTask(std::shared_ptr<Shared> shared);
  KovTestJobTask(const KovTestJobTask& other);
  ~KovTestJobTask() override;

  HRESULT Run() override;
  HRESULT Clone(KovTask** ppTask) override;
  HRESULT InitTask(KovJobDataFactory factory) override;

  const std::shared_ptr<Shared>& GetShared() const { return mpShared; }

 private:
  std::shared_ptr<Shared> mpShared;
};
