#pragma once
// Writes the calling thread's call stack to Kernel / Error, one guarded log
// call per line: a begin line, a header, one line per frame, an end line.
// The stack is captured even when the router is off. When the base library
// hands back no stack, the header and frame lines give way to one line saying
// so ("\tNo call stack could be taken.\n"), between the same begin and end.

namespace QKovJobExec {

void DumpCallStack();

}  // namespace QKovJobExec
