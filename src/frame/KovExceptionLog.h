#pragma once
// The two numbered exception messages shared by the guarded blocks:
// KOV_EXCEPTION_CAUGHT on Kernel / Error (class, operation, message text) and
// KOV_UNKNOWN_EXCEPTION_CAUGHT on Kernel / Fatal
// ("FATAL ERROR::UNKNOWN EXCEPTION::<class>", operation).

#include <string>

#include "QBase/Message.h"
#include "frame/KovLog.h"
#include "frame/KovResultCodes.h"

namespace QKovJobExec {

// Class and operation are given as the caller holds them (8-bit or wide).
template <class ClassName, class OpName>
void LogExceptionCaught(const ClassName& className, const OpName& operation, const QBase::Message& e) {
  KOV_LOG_MESSAGE(ErrorRouter, KOV_EXCEPTION_CAUGHT, << className << operation << e.GetMessage());
}

inline void LogUnknownExceptionCaught(const std::u16string& className, const char16_t* operation) {
  KOV_LOG_MESSAGE(FatalRouter, KOV_UNKNOWN_EXCEPTION_CAUGHT,
                  << (u"FATAL ERROR::UNKNOWN EXCEPTION::" + className) << operation);
}

}  // namespace QKovJobExec
