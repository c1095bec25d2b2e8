/*
 * Carries log statements from routers to the registered sinks. The LogString and LogMessage
 * overloads produce UTF-8 text, from the catalogue or a formatter's inserts where needed, and pass
 * it to Dispatch, which adds the thread's context, thread id and time and writes the record to the
 * sinks in the order they were added. Router settings, sinks and catalogue share one State but
 * have separate locks. The enabled flags are set here, but Dispatch does not consult them.
 */
#include "QLog/Log.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include "QBase/Message.h"
#include "QBase/WideText.h"
#include "QDataType/DateTime.h"
#include "QLog/LineEscape.h"
#include "QSynch/Mutex.h"
#include "QSynch/SharedMutex.h"
#include "QSynch/Thread.h"

namespace QLog {
namespace {

// The defaulted comparison orders by component, then level, which is what std::map needs of a key.
struct PairKey {
  std::string component, level;
  auto operator<=>(const PairKey&) const = default;
};

// Process-wide state of the library. Leaked on purpose: records may be
// written from static destructors of other modules.
struct State {
  QSynch::Mutex routerMutex;
  std::vector<Router*> routers KOV_GUARDED_BY(routerMutex);
  // Explicit settings by pair. They are kept even when no such router exists, so a router created
  // later starts with the right flag.
  std::map<PairKey, bool> configured KOV_GUARDED_BY(routerMutex);
  int defaultAll KOV_GUARDED_BY(routerMutex) = -1;  // -1: per-level default; 0/1: every pair off/on

  QSynch::SharedMutex sinkMutex;
  std::vector<std::shared_ptr<Sink>> sinks KOV_GUARDED_BY(sinkMutex);

  QSynch::SharedMutex catalogueMutex;
  std::unordered_map<uint32_t, std::string> catalogue KOV_GUARDED_BY(catalogueMutex);

  std::atomic<int> initializers{0};
};
State& S() {
  static State* s = new State();
  return *s;
}

bool DefaultForNoLock(const State& s, const std::string& level) KOV_REQUIRES(s.routerMutex) {
  // A process-wide setting hides the per-level default: with defaultAll at 0 even "Fatal" is off,
  // with -1 "Info" is on and "Debug" is off.
  if (s.defaultAll >= 0) return s.defaultAll == 1;
  return level == "Fatal" || level == "Error" || level == "Warning" || level == "Info";
}

bool EnabledForNoLock(const State& s, const std::string& component, const std::string& level)
    KOV_REQUIRES(s.routerMutex) {
  // An explicit setting for the pair beats both defaults.
  auto it = s.configured.find(PairKey{component, level});
  return it != s.configured.end() ? it->second : DefaultForNoLock(s, level);
}

thread_local std::string tContext;
// A scope's context that stands in for tContext while set (trivial and in
// the static TLS block: setting it on every job step is two plain stores).
#if defined(__GNUC__)
__attribute__((tls_model("initial-exec")))
#endif
thread_local const std::string* tContextOverride = nullptr;
// A context set while a scope's change is in force.
thread_local std::string tScopedContext;

// The reference is to a string that can change with the next context call on this thread, so copy
// it to keep it.
const std::string& CurrentContext() { return tContextOverride ? *tContextOverride : tContext; }

uint64_t OsThreadId() {
  thread_local uint64_t id = QSynch::CurrentThreadId();
  return id;
}

void Dispatch(Router* router, uint32_t id, std::string text, const char* source) {
  // A null router drops the record without an error.
  if (!router) return;
  LogRecord r;
  r.router = router;
  r.component = router->GetComponent();
  r.level = router->GetLevel();
  r.messageId = id;
  r.text = std::move(text);
  r.source = source ? source : "";
  r.context = CurrentContext();
  r.threadId = OsThreadId();
  r.timeMs = QDataType::DateTime::NowUTC().GetUnixMs();
  State& s = S();
  // A read lock lets several threads write at once, so each sink must guard its own state. A sink
  // must not call AddSink or RemoveSink from Write, as they need the same mutex exclusively.
  QSynch::SharedMutexReadLock g(s.sinkMutex);
  for (auto& sink : s.sinks) sink->Write(r);
}

// Builds the text for a message id. An id without a catalogue entry still gives a usable line:
// 0x1F with the inserts "a" and "b" becomes "Message 0x0000001F: a, b".
std::string CatalogueText(uint32_t id, const QResource::MessageFormatter* f) {
  State& s = S();
  {
    QSynch::SharedMutexReadLock g(s.catalogueMutex);
    auto it = s.catalogue.find(id);
    // Formatting happens under the lock because it reads the catalogue's own string, which
    // SetMessageText could replace.
    if (it != s.catalogue.end()) return f ? f->Format(it->second.c_str()) : it->second;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "Message 0x%08X", id);
  std::string out = buf;
  if (f) {
    for (size_t i = 0; i < f->InsertCount(); ++i) out += (i == 0 ? ": " : ", ") + f->Insert(i);
  }
  return out;
}

}  // namespace

Initializer::Initializer() { S().initializers.fetch_add(1); }
Initializer::~Initializer() {
  // fetch_sub returns the count before the subtraction, so 1 means this was the last live
  // initializer. The sinks are flushed but stay registered.
  if (S().initializers.fetch_sub(1) == 1) FlushSinks();
}
int Initializer::LiveCount() { return S().initializers.load(); }

Router::Router(std::string component, std::string level, QSynch::EnumZunLockStackCategory category, bool enabled)
    : mEnabled(enabled), mComponent(std::move(component)), mLevel(std::move(level)), mCategory(category) {}

Router::~Router() = default;

void Router::Release() {
  // The acquire-release order makes what other threads did to the router before their release
  // visible to the thread that deletes it.
  if (mRefs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  State& s = S();
  {
    QSynch::MutexLock g(s.routerMutex);
    // The router leaves the list before it is deleted, so the functions that walk the list under
    // routerMutex cannot meet a freed one.
    std::erase(s.routers, this);
  }
  delete this;
}

namespace {
std::atomic<int> gFailCreateAt{0};
}

void FailRouterCreationAt(int n) { gFailCreateAt.store(n); }

Router* CreateRouter(const char* component, const char* level, QSynch::EnumZunLockStackCategory category) {
  State& s = S();
  // Counts down to the failing call: after FailRouterCreationAt(3) two creations succeed, the
  // third throws, and the counter rests at 0, which turns the hook off. The throw comes before
  // anything is allocated or listed.
  if (gFailCreateAt.load() > 0 && gFailCreateAt.fetch_sub(1) == 1) {
    throw QBase::Message(u"QLog::CreateRouter: router creation failed (test hook)");
  }
  std::string c = component ? component : "";
  std::string l = level ? level : "";
  // One lock covers both the flag lookup and the registration. Otherwise a settings change between
  // the two would miss the new router.
  QSynch::MutexLock g(s.routerMutex);
  auto* r = new Router(c, l, category, EnabledForNoLock(s, c, l));
  s.routers.push_back(r);
  return r;
}

void SetRouterEnabled(std::string_view component, std::string_view level, bool enabled) {
  State& s = S();
  QSynch::MutexLock g(s.routerMutex);
  s.configured[PairKey{std::string(component), std::string(level)}] = enabled;
  for (Router* r : s.routers) {
    if (r->mComponent == component && r->mLevel == level) r->mEnabled.store(enabled, std::memory_order_relaxed);
  }
}

void SetAllRoutersEnabled(bool enabled) {
  State& s = S();
  QSynch::MutexLock g(s.routerMutex);
  // Individual settings are dropped, since they would otherwise still beat the new default for
  // routers created later.
  s.configured.clear();
  s.defaultAll = enabled ? 1 : 0;
  for (Router* r : s.routers) r->mEnabled.store(enabled, std::memory_order_relaxed);
}

void ResetRouterConfiguration() {
  State& s = S();
  QSynch::MutexLock g(s.routerMutex);
  s.configured.clear();
  s.defaultAll = -1;
  // Live routers are recomputed as well, each from its own level, so they agree with routers
  // created from now on.
  for (Router* r : s.routers) r->mEnabled.store(DefaultForNoLock(s, r->mLevel), std::memory_order_relaxed);
}

int LiveRouterCount() {
  State& s = S();
  QSynch::MutexLock g(s.routerMutex);
  return static_cast<int>(s.routers.size());
}

void LogString(Router* router, uint32_t messageId, const char* source) {
  // Without a formatter the catalogue text is used as it stands, placeholders included.
  Dispatch(router, messageId, CatalogueText(messageId, nullptr), source);
}
void LogString(Router* router, const char* text, const char* source) {
  // Id 0 marks a text that has no message id, and RenderLine then leaves the id out.
  Dispatch(router, 0, text ? text : "(null)", source);
}
void LogString(Router* router, const char16_t* text, const char* source) {
  Dispatch(router, 0, text ? QBase::ToUtf8(std::u16string_view(text)) : "(null)", source);
}
void LogString(Router* router, const std::u16string& text, const char* source) {
  Dispatch(router, 0, QBase::ToUtf8(text), source);
}
void LogString(Router* router, const wchar_t* text, const char* source) {
  Dispatch(router, 0, text ? QBase::ToUtf8(std::wstring_view(text)) : "(null)", source);
}
void LogMessage(Router* router, uint32_t messageId, const QResource::MessageFormatter& f, const char* source) {
  Dispatch(router, messageId, CatalogueText(messageId, &f), source);
}
void LogMessage(Router* router, const char* text, const QResource::MessageFormatter& f, const char* source) {
  // Format turns a null text into "(null)" itself. The wide overloads test first, because a string
  // view must not be built from a null pointer.
  Dispatch(router, 0, f.Format(text), source);
}
void LogMessage(Router* router, const char16_t* text, const QResource::MessageFormatter& f, const char* source) {
  if (!text) return Dispatch(router, 0, "(null)", source);
  Dispatch(router, 0, f.Format(QBase::ToUtf8(std::u16string_view(text)).c_str()), source);
}
void LogMessage(Router* router, const std::u16string& text, const QResource::MessageFormatter& f, const char* source) {
  Dispatch(router, 0, f.Format(QBase::ToUtf8(text).c_str()), source);
}
void LogMessage(Router* router, const wchar_t* text, const QResource::MessageFormatter& f, const char* source) {
  if (!text) return Dispatch(router, 0, "(null)", source);
  Dispatch(router, 0, f.Format(QBase::ToUtf8(std::wstring_view(text)).c_str()), source);
}

void SetMessageText(uint32_t messageId, std::string text) {
  State& s = S();
  QSynch::SharedMutexWriteLock g(s.catalogueMutex);
  s.catalogue[messageId] = std::move(text);
}

void SetThreadContext(std::string context) {
  if (tContextOverride) {
    // Within a scope's change: the context lasts until the scope ends, as
    // the one it replaced comes back then.
    tScopedContext = std::move(context);
    tContextOverride = &tScopedContext;
    return;
  }
  tContext = std::move(context);
}
const std::string& GetThreadContext() { return CurrentContext(); }
// Returns the override that was in force, so the caller can put it back later. Only the pointer is
// kept: the string must outlive the override. Null makes tContext visible again.
const std::string* OverrideThreadContext(const std::string* context) {
  return std::exchange(tContextOverride, context);
}

void AddSink(std::shared_ptr<Sink> sink) {
  // Null sinks are refused here, so Dispatch and FlushSinks can call through the list without a
  // test.
  if (!sink) return;
  State& s = S();
  QSynch::SharedMutexWriteLock g(s.sinkMutex);
  s.sinks.push_back(std::move(sink));
}

void RemoveSink(const std::shared_ptr<Sink>& sink) {
  State& s = S();
  // The write lock waits for running Dispatch calls, so once this returns none of them is still
  // writing to the sink through the list.
  QSynch::SharedMutexWriteLock g(s.sinkMutex);
  std::erase(s.sinks, sink);
}

void FlushSinks() {
  State& s = S();
  QSynch::SharedMutexReadLock g(s.sinkMutex);
  for (auto& sink : s.sinks) sink->Flush();
}

// Context and text are escaped so that a line break inside them cannot split the record. After the
// time, a record might read: [Net/Error] [tid 7] [job1] [0x0000001F] disk full.
std::string RenderLine(const LogRecord& r) {
  std::string line = QDataType::DateTime::FromUnixMs(r.timeMs).ToString();
  line += " [" + r.component + "/" + r.level + "] [tid " + std::to_string(r.threadId) + "]";
  if (!r.context.empty()) {
    line += " [";
    AppendEscaped(line, r.context);
    line += ']';
  }
  if (r.messageId != 0) {
    // The id part takes 13 characters and the terminator, so 16 bytes are enough.
    char buf[16];
    std::snprintf(buf, sizeof buf, " [0x%08X]", r.messageId);
    line += buf;
  }
  line += ' ';
  AppendEscaped(line, r.text);
  return line;
}

}  // namespace QLog
