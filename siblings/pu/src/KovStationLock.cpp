#include "QPU/KovStationLock.h"

namespace {

// Spin rounds before a waiter sleeps: long enough to outlast a holder's
// critical section, short beside a sleep and its wake-up.
constexpr int kSpinRounds = 200;

}  // namespace

void KovStationLock::LockSlow() { mWord.LockContended(kSpinRounds); }
