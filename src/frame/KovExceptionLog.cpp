/*
 * Turns the exception a catch block is handling into log output and a result code, by rethrowing
 * it and sorting it by type.
 */
#include "frame/KovExceptionLog.h"

#include <cstdint>

#include "QBase/AppGlobalEvent.h"
#include "frame/KovAppEvents.h"

namespace QKovJobExec {

HRESULT ReportCaughtException(const std::u16string& className, const char16_t* operation) {
  try {
    // With no exception in flight, this bare throw would call std::terminate.
    throw;
  } catch (const QBase::Message& e) {
    LogExceptionCaught(className, operation, e);
    return E_KOV_BASE_EXCEPTION;
  } catch (const unsigned int& code) {
    // A structured exception, translated into its code outside the system.
    LogUnknownExceptionCaught(className, operation);
    // The log message leaves the code out; only this event carries it.
    QBase::AppGlobalEventReporter::Report(KovServerAppEvent::AppServerSEException(static_cast<uint32_t>(code)));
    return E_KOV_TASK_EXCEPTION;
  } catch (...) {
    LogUnknownExceptionCaught(className, operation);
    QBase::AppGlobalEventReporter::Report(KovAppEvent::AppUnknownException());
    return E_KOV_TASK_EXCEPTION;
  }
}

}  // namespace QKovJobExec
