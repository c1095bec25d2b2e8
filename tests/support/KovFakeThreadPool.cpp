/*
 * Deletes each task it is handed without running it and returns false.
 */
#include "support/KovFakeThreadPool.h"

bool KovFakeThreadPool::AddThread(std::vector<int>&, KovTask* task, bool) {
  delete task;  // taken over, never run
  return false;
}

bool KovFakeThreadPool::AddThread(KovTask* task, bool) {
  delete task;
  return false;
}
