/*
 * Keeps the process-wide count of fired test faults; relaxed atomics suffice, as it orders no
 * other data.
 */
#include <atomic>

#include "QBase/CallCountdown.h"

namespace QBase {

namespace {
std::atomic<uint64_t> gInjectedFaults{0};
}  // namespace

void CountInjectedFault() { gInjectedFaults.fetch_add(1, std::memory_order_relaxed); }

uint64_t InjectedFaultCount() { return gInjectedFaults.load(std::memory_order_relaxed); }

}  // namespace QBase
