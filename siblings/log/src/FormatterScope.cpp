#include "QLog/FormatterScope.h"

#include <deque>

#include "QLog/Log.h"

namespace QLog {
namespace {

// The calling thread's formatters, one per nesting depth of log statements.
struct ThreadFormatters {
  std::deque<QResource::MessageFormatter> stack;  // a deque: elements stay put as it grows
  size_t depth = 0;
  uint64_t takes = 0;
};
thread_local ThreadFormatters tFormatters;

// The formatter at the thread's current depth, emptied.
QResource::MessageFormatter& Take(ThreadFormatters& t) {
  ++t.takes;
  while (t.stack.size() <= t.depth) t.stack.emplace_back();
  QResource::MessageFormatter& f = t.stack[t.depth];
  f.Clear();
  return f;
}

}  // namespace

QResource::MessageFormatter& GetMessageFormatter() { return Take(tFormatters); }

uint64_t FormatterTakeCount() { return tFormatters.takes; }

FormatterScope::FormatterScope() {
  ThreadFormatters& t = tFormatters;
  mpFormatter = &Take(t);
  mpDepth = &t.depth;
  ++t.depth;
}

}  // namespace QLog
