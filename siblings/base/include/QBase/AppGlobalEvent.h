#pragma once
// Application events: the system reports notable conditions (an unknown
// exception, a structured exception) to the base library, which hands each one
// to every subscriber on the reporting thread, then discards it.
//
// Thread safety: Report, Subscribe and Unsubscribe may be called from any
// thread. A subscriber runs on the reporting thread and must not call
// Subscribe or Unsubscribe itself.

#include <cstdint>
#include <functional>
#include <string>

namespace QBase {

class AppGlobalEvent {
 public:
  virtual ~AppGlobalEvent() = default;
  virtual std::u16string GetName() const = 0;
};

class AppGlobalEventReporter {
 public:
  using Subscriber = std::function<void(const AppGlobalEvent&)>;
  static void Report(const AppGlobalEvent& event);
  // Returns a token for Unsubscribe.
  static uint64_t Subscribe(Subscriber subscriber);
  static void Unsubscribe(uint64_t token);
};

}  // namespace QBase
