#include "frame/KovCallStackDump.h"

#include "QBase/CallStack.h"
#include "frame/KovLog.h"

namespace QKovJobExec {

void DumpCallStack() {
  KOV_LOG_STRING(ErrorRouter, "--------------------- Dump CallStack -- begin ---------------------");
  QBase::CallStack* lpStack = QBase::CreateCallStack(nullptr);
  if (lpStack == nullptr) {
    // The base library could not take the stack: say so inside the dump's
    // frame and let the caller go on.
    KOV_LOG_STRING(ErrorRouter, "\tNo call stack could be taken.\n");
  } else {
    KOV_LOG_STRING(ErrorRouter, "\tAddress    Frame      Description\n");
    for (size_t i = 0; i < lpStack->GetFrameCount(); ++i) {
      KOV_LOG_MESSAGE(ErrorRouter, "\t%1\n", << lpStack->GetFrameText(i));
    }
  }
  KOV_LOG_STRING(ErrorRouter, "--------------------- Dump CallStack -- end   ---------------------");
  if (lpStack != nullptr) lpStack->Release();
}

}  // namespace QKovJobExec
