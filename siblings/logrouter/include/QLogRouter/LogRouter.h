#pragma once
// The log-router library: its initializer, and the scoped change of the
// calling thread's logging context to a job's process context.
//
// Thread safety: SmartZunProcessContextChanger acts on the calling thread
// only; it must be destroyed on the thread that made it.

#include <string>

class ICZunProcessContext;

namespace QLogRouter {

class Initializer {
 public:
  Initializer();
  ~Initializer();
  Initializer(const Initializer&) = delete;
  Initializer& operator=(const Initializer&) = delete;
  static int LiveCount();
};

// While it lives, the calling thread's log records carry the context's name
// (or "<no context>" for a null context); the previous context comes back
// when it is destroyed.
class SmartZunProcessContextChanger {
 public:
  explicit SmartZunProcessContextChanger(ICZunProcessContext* context);
  ~SmartZunProcessContextChanger();
  SmartZunProcessContextChanger(const SmartZunProcessContextChanger&) = delete;
  SmartZunProcessContextChanger& operator=(const SmartZunProcessContextChanger&) = delete;

 private:
  std::string mName;                        // the context's name while it lives
  const std::string* mpPrevious = nullptr;  // the override to put back
};

}  // namespace QLogRouter
