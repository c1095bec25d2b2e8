#include "QSynch/PlainCriticalSection.h"

namespace QSynch {

namespace {

// Spin rounds before a waiter sleeps: enough to outlast a holder that is
// running (its section is a few dozen instructions), short beside a sleep
// and its wake-up when the holder was preempted.
constexpr int kSpinRounds = 64;

}  // namespace

void PlainCriticalSection::LockSlow() { mWord.LockContended(kSpinRounds); }

std::unique_ptr<PlainCriticalSection> CreatePlainCriticalSection(EnumZunLockStackCategory category) {
  return std::make_unique<PlainCriticalSection>(category);
}

}  // namespace QSynch
