/*
 * Supplies a task that does no work but can be cloned for repetition.
 */
#include "pu/CommandPUMaintenanceTask.h"

HRESULT CommandPUMaintenanceTask::Run() { return S_OK; }

HRESULT CommandPUMaintenanceTask::Clone(KovTask** ppTask) {
  if (!ppTask) return E_POINTER;
  *ppTask = new CommandPUMaintenanceTask(*this);
  return S_OK;
}
