// An outside host of the installed KovJobExec: starts the system, runs a job
// and a command, reads browsing information and shuts down. Exit code 0 when
// every stage went as it should.

#include <KovJobExec/KovJobExec.h>

#include "ConsumerHost.h"

int main() {
  // Before anything else of the system, destroyed last.
  QKovJobExec::Initializer init;
  bool ok = false;
  {
    ConsumerHost host;
    ok = host.StartUp() && host.RunJob() && host.RunCommand();
    ok = host.ShutDown() && ok;
  }
  return ok ? 0 : 1;
}
