#pragma once
// The two numbered exception messages shared by the guarded blocks:
// KOV_EXCEPTION_CAUGHT on Kernel / Error (class, operation, message text) and
// KOV_UNKNOWN_EXCEPTION_CAUGHT on Kernel / Fatal
// ("FATAL ERROR::UNKNOWN EXCEPTION::<class>", operation); and the one report
// used wherever the system calls the host's code (its tasks and callbacks)
// and must turn whatever that throws into a result code.
//
// Thread safety: any thread; a report touches only the routers (read-only
// while an Initializer lives) and the base library's event reporter.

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

// Reports the exception being handled and returns the code it becomes. Call
// it only inside a catch block (it rethrows the exception in flight to tell
// its kind):
// - a QBase::Message: KOV_EXCEPTION_CAUGHT with its text; E_KOV_BASE_EXCEPTION;
// - an unsigned int (a structured exception's code): KOV_UNKNOWN_EXCEPTION_CAUGHT
//   and a KovServerAppEvent::AppServerSEException with the code;
//   E_KOV_TASK_EXCEPTION;
// - anything else: KOV_UNKNOWN_EXCEPTION_CAUGHT and a
//   KovAppEvent::AppUnknownException; E_KOV_TASK_EXCEPTION.
// The event is reported whether or not the router is enabled. Nothing
// escapes it but an exception of the logging itself.
HRESULT ReportCaughtException(const std::u16string& className, const char16_t* operation);

}  // namespace QKovJobExec
