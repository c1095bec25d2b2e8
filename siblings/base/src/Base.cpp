/*
 * Implements the message exception, process-clock sleeping, GUID formatting, stack capture and
 * application event reporting. The state shared between threads is the replaceable stack factory,
 * held in an atomic, and the subscriber list, which Report, Subscribe and Unsubscribe reach under
 * one mutex.
 */
#include "QBase/Base.h"

#include <boost/stacktrace.hpp>
#include <cstdio>
#include <sstream>
#include <thread>
#include <vector>

#include "QBase/AppGlobalEvent.h"
#include "QBase/CallStack.h"
#include "QBase/Message.h"
#include "QBase/WideText.h"
#include "QDataType/Clock.h"
#include "QSynch/Mutex.h"

namespace QBase {

// mUtf8 is converted from mText, not from the moved-from parameter, so mText must stay declared
// before mUtf8.
Message::Message(std::u16string text) : mText(std::move(text)), mUtf8(ToUtf8(mText)) {}

void Sleep(uint32_t ms) {
  const QDataType::Clock& clock = QDataType::GetClock();
  if (ms == 0) {
    std::this_thread::yield();
    return;
  }
  if (!clock.IsManual()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return;
  }
  // A manual clock does not advance with real time, so this polls it every real millisecond and
  // returns once it has been moved on by `ms`; if nobody moves it, the wait does not end.
  const int64_t deadline = clock.NowMs() + ms;
  while (clock.NowMs() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::u16string Guid2String(const Guid& g) {
  // The text takes 38 characters plus the terminator, which fits in 40.
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return FromUtf8(buf);
}

namespace {
class BoostCallStack final : public CallStack {
 public:
  // 256 is the most frames kept.
  BoostCallStack() : mTrace(2, 256) {}  // skip this constructor and CreateCallStack
  size_t GetFrameCount() const override { return mTrace.size(); }
  std::string GetFrameText(size_t index) const override {
    if (index >= mTrace.size()) return {};
    const auto& f = mTrace[index];
    std::ostringstream os;
    os << f.address() << ' ' << (f.name().empty() ? std::string("??") : f.name());
    if (!f.source_file().empty()) os << " at " << f.source_file() << ':' << f.source_line();
    return os.str();
  }
  void Release() override { delete this; }

 private:
  boost::stacktrace::stacktrace mTrace;
};

std::atomic<CallStackFactory> gCallStackFactory{nullptr};

struct Subscribers {
  QSynch::Mutex mutex;
  uint64_t next KOV_GUARDED_BY(mutex) = 1;
  std::vector<std::pair<uint64_t, AppGlobalEventReporter::Subscriber>> list KOV_GUARDED_BY(mutex);
};
// Created on first use and never deleted, so the mutex and list stay valid during shut-down.
Subscribers& GetSubscribers() {
  static Subscribers* s = new Subscribers();  // lives until exit; reports may come from static destructors
  return *s;
}
}  // namespace

CallStack* CreateCallStack(const void* context) {
  // Loaded once into a local, so a concurrent reset to null cannot fall between the test and the
  // call.
  if (auto factory = gCallStackFactory.load()) return factory(context);
  return new BoostCallStack();
}

void SetCallStackFactory(CallStackFactory factory) { gCallStackFactory.store(factory); }

void AppGlobalEventReporter::Report(const AppGlobalEvent& event) {
  auto& s = GetSubscribers();
  // Held while the subscribers run, so once Unsubscribe returns on another thread, the removed
  // subscriber is no longer running. A slow subscriber also delays other reports.
  QSynch::MutexLock g(s.mutex);
  for (auto& [token, fn] : s.list) fn(event);
}

uint64_t AppGlobalEventReporter::Subscribe(Subscriber subscriber) {
  auto& s = GetSubscribers();
  QSynch::MutexLock g(s.mutex);
  // Tokens count up from 1 and are not reused after Unsubscribe.
  uint64_t token = s.next++;
  s.list.emplace_back(token, std::move(subscriber));
  return token;
}

void AppGlobalEventReporter::Unsubscribe(uint64_t token) {
  auto& s = GetSubscribers();
  QSynch::MutexLock g(s.mutex);
  // An unknown token matches nothing and is ignored.
  std::erase_if(s.list, [token](const auto& e) { return e.first == token; });
}

}  // namespace QBase
