#pragma once
// CommandPUMaintenanceTask: the task a command PU's recurrent maintenance
// task repeats. It has no state and nothing to do: Run succeeds at once.
//
// Thread safety: none needed (no state). Ownership: Clone hands the caller a
// new task it owns.

#include "QThread/KovTask.h"

class CommandPUMaintenanceTask : public KovTask {
 public:
  CommandPUMaintenanceTask() = default;
  CommandPUMaintenanceTask(const CommandPUMaintenanceTask& other) : KovTask(other) {}

  HRESULT Run() override;
  // E_POINTER for a null output; otherwise a new task.
  HRESULT Clone(KovTask** ppTask) override;
};
