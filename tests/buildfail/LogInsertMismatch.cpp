// Must not compile: the message names two placeholders, the statement passes
// one insert. Built only by the test that expects the build to fail.
#include "frame/KovLog.h"

void LogWithAMissingInsert(int jobId) { KOV_LOG_MESSAGE(InfoRouter, _T("job %1 on PU %2"), << jobId); }
