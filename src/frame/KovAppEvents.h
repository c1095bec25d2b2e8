#pragma once
// The application events the system reports to the base library
// (QBase::AppGlobalEventReporter): built on the stack, reported, discarded.

#include <cstdint>
#include <string>

#include "QBase/AppGlobalEvent.h"

namespace KovAppEvent {

// An exception of unknown type was caught.
class AppUnknownException final : public QBase::AppGlobalEvent {
 public:
  std::u16string GetName() const override { return u"KovAppEvent::AppUnknownException"; }
};

}  // namespace KovAppEvent

namespace KovServerAppEvent {

// A structured exception (an operating-system exception code) was caught.
class AppServerSEException final : public QBase::AppGlobalEvent {
 public:
  explicit AppServerSEException(uint32_t code) : mCode(code) {}
  std::u16string GetName() const override { return u"KovServerAppEvent::AppServerSEException"; }
  uint32_t GetCode() const { return mCode; }

 private:
  uint32_t mCode;
};

}  // namespace KovServerAppEvent
