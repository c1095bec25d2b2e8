#pragma once
// One log record as the sinks receive it.

#include <cstdint>
#include <string>

namespace QLog {

class Router;

struct LogRecord {
  const Router* router = nullptr;  // identity only; may be gone when read later
  std::string component;
  std::string level;
  uint32_t messageId = 0;  // 0 for a message given as text
  std::string text;        // rendered, UTF-8
  std::string source;      // the message argument as written at the call site
  std::string context;     // the thread's logging context (QLogRouter), UTF-8
  uint64_t threadId = 0;   // operating-system thread id
  int64_t timeMs = 0;      // process clock, milliseconds since 1970 UTC
};

}  // namespace QLog
