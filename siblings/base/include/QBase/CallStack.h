#pragma once
// Capture of the calling thread's stack.

#include <cstddef>
#include <string>

namespace QBase {

class CallStack {
 public:
  virtual size_t GetFrameCount() const = 0;
  // The text of frame `index` ("0x<address> <function> at <file>:<line>"),
  // or an empty text for an index out of range.
  virtual std::string GetFrameText(size_t index) const = 0;
  // Frees the object.
  virtual void Release() = 0;

 protected:
  virtual ~CallStack() = default;
};

// With a null context, captures the calling thread's stack. The caller
// releases the result with Release(). Null when no stack could be taken;
// callers check.
CallStack* CreateCallStack(const void* context);

// A test hook: while set, CreateCallStack returns stacks made by `factory`
// instead of real captures (a factory that returns null stands for a capture
// that failed). Null restores real captures.
using CallStackFactory = CallStack* (*)(const void* context);
void SetCallStackFactory(CallStackFactory factory);

}  // namespace QBase
