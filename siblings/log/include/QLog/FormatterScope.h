#pragma once
// The formatter of one log statement, taken when the statement begins to
// compute its inserts and given back when it ends.
//
// Each thread keeps a stack of formatters. A scope takes the one at the
// thread's current depth (through GetMessageFormatter, emptied) and moves the
// depth one down for its lifetime, so a statement that runs while another is
// still computing its inserts (an insert whose computation logs, a sink that
// logs) fills a formatter of its own and leaves the outer statement's inserts
// and number base as they were. The formatters are kept for the thread's
// life and reused: after a thread's first statements, taking one allocates
// nothing.
//
// Thread safety: a scope belongs to the thread that made it and is destroyed
// on that thread, scopes of one thread in reverse order of construction (as
// local objects are).

#include <cstddef>

#include "QResource/MessageFormatter.h"

namespace QLog {

class FormatterScope {
 public:
  FormatterScope();
  ~FormatterScope() { --*mpDepth; }
  FormatterScope(const FormatterScope&) = delete;
  FormatterScope& operator=(const FormatterScope&) = delete;

  // The scope's formatter, empty when the scope began.
  QResource::MessageFormatter& Get() const { return *mpFormatter; }

 private:
  QResource::MessageFormatter* mpFormatter;
  size_t* mpDepth;  // the owning thread's depth
};

}  // namespace QLog
