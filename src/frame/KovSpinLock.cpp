/*
 * Takes the spin lock by swapping in the held value until the old one was free.
 */
#include "frame/KovSpinLock.h"

#include "QBase/Base.h"

namespace QKovJobExec {

// Not recursive: a holder that calls this again spins forever.
void KovSpinLock::Acquire() {
  while (mWord.exchange(kHeld, std::memory_order_acquire) == kHeld) QBase::Sleep(0);
}

}  // namespace QKovJobExec
