#pragma once
// The logging library: routers, the log calls, the per-thread message
// formatter and the sinks that receive the records.
//
// A router is one component/level pair ("Kernel" / "Error"). Whether it passes
// messages on is configuration of this library, set by the host with
// SetRouterEnabled; changing it updates every live router of that pair and
// the routers created later. Reading the flag is one relaxed atomic load.
//
// Thread safety: every function may be called from any thread. Sinks are
// called on the logging thread, one record at a time per sink call; a sink
// must be thread-safe itself.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "QLog/LogRecord.h"
#include "QResource/MessageFormatter.h"
#include "QSynch/LockCategory.h"

namespace QLog {

// Keeps the library set up while it lives; any number may live at once.
class Initializer {
 public:
  Initializer();
  ~Initializer();
  Initializer(const Initializer&) = delete;
  Initializer& operator=(const Initializer&) = delete;
  // Number of live Initializer objects.
  static int LiveCount();
};

class Router {
 public:
  bool IsEnabled() const { return mEnabled.load(std::memory_order_relaxed); }
  const std::string& GetComponent() const { return mComponent; }
  const std::string& GetLevel() const { return mLevel; }
  QSynch::EnumZunLockStackCategory GetCategory() const { return mCategory; }
  void AddRef() { mRefs.fetch_add(1, std::memory_order_relaxed); }
  // Drops one reference; the router is freed with the last one.
  void Release();

 private:
  friend Router* CreateRouter(const char*, const char*, QSynch::EnumZunLockStackCategory);
  friend void SetRouterEnabled(std::string_view, std::string_view, bool);
  friend void SetAllRoutersEnabled(bool);
  friend void ResetRouterConfiguration();
  Router(std::string component, std::string level, QSynch::EnumZunLockStackCategory category, bool enabled);
  ~Router();

  std::atomic<bool> mEnabled;
  std::atomic<int32_t> mRefs{1};
  const std::string mComponent;
  const std::string mLevel;
  const QSynch::EnumZunLockStackCategory mCategory;
};

// A new router with one reference for the caller.
Router* CreateRouter(const char* component, const char* level, QSynch::EnumZunLockStackCategory category);

// Router configuration. A pair never configured follows the default: the
// levels "Fatal", "Error", "Warning" and "Info" on, every other level off.
void SetRouterEnabled(std::string_view component, std::string_view level, bool enabled);
// Sets every pair, configured or not, and the default for new pairs.
void SetAllRoutersEnabled(bool enabled);
// Forgets all configuration and returns to the default.
void ResetRouterConfiguration();
// Number of routers alive now (for tests of router lifetime).
int LiveRouterCount();
// Test hook: the `n`-th CreateRouter call from now (1 = the next) throws a
// QBase::Message; 0 turns the hook off.
void FailRouterCreationAt(int n);

// The calling thread's formatter for its current nesting depth of log
// statements, emptied. While a FormatterScope (QLog/FormatterScope.h) lives,
// this is another formatter than the scope's, so it cannot overwrite the
// inserts of the statement that holds the scope. A caller that fills it
// directly must not call anything that logs before its log call; a
// statement whose inserts may log takes a FormatterScope instead. Each call
// counts towards FormatterTakeCount of the calling thread.
QResource::MessageFormatter& GetMessageFormatter();
uint64_t FormatterTakeCount();

// The log calls. They log whatever the router's flag; callers test the flag
// first. A null router drops the message.
void LogString(Router* router, uint32_t messageId, const char* source);
void LogString(Router* router, const char* text, const char* source);
void LogString(Router* router, const char16_t* text, const char* source);
void LogString(Router* router, const std::u16string& text, const char* source);
void LogString(Router* router, const wchar_t* text, const char* source);
void LogMessage(Router* router, uint32_t messageId, const QResource::MessageFormatter& f, const char* source);
void LogMessage(Router* router, const char* text, const QResource::MessageFormatter& f, const char* source);
void LogMessage(Router* router, const char16_t* text, const QResource::MessageFormatter& f, const char* source);
void LogMessage(Router* router, const std::u16string& text, const QResource::MessageFormatter& f, const char* source);
void LogMessage(Router* router, const wchar_t* text, const QResource::MessageFormatter& f, const char* source);

// The message catalogue: the wording of numbered messages. An id without
// wording renders as "Message 0x<id>" followed by its inserts.
void SetMessageText(uint32_t messageId, std::string text);

// The calling thread's logging context, carried by each record.
void SetThreadContext(std::string context);
const std::string& GetThreadContext();
// A scoped change of the calling thread's context without copying text:
// while an override is set, records carry `*context` (and GetThreadContext
// answers it) instead of the context set above. Returns the override it
// replaces (null: none), for the scope to put back at its end; `context`
// must stay alive while it is set. SetThreadContext while an override is
// set lasts until that override is replaced (the scope's end puts back
// what it replaced), as a context set within a scoped change always did.
const std::string* OverrideThreadContext(const std::string* context);

// Sinks.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(const LogRecord& record) = 0;
  virtual void Flush() {}
};
void AddSink(std::shared_ptr<Sink> sink);
void RemoveSink(const std::shared_ptr<Sink>& sink);
void FlushSinks();

// One line of text for a record:
// "2026-12-18 10:04:05.007 [Kernel/Error] [tid 1234] [ctx] text".
// The context and the text come in the escaped form of QLog/LineEscape.h
// (line feed as \n, ESC as \x1b, a backslash doubled, ...), so the line holds
// no line break or other control character whatever the record's inserts
// held; the record itself keeps its text as it was.
std::string RenderLine(const LogRecord& record);

}  // namespace QLog
