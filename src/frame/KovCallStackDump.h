#pragma once
// Writes the calling thread's call stack to Kernel / Error, one guarded log
// call per line: a begin line, a header, one line per frame, an end line.
// The stack is captured even when the router is off.

namespace QKovJobExec {

void DumpCallStack();

}  // namespace QKovJobExec
