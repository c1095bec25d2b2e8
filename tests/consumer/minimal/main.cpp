// Builds the module's resources, makes a PU manager over a thread manager and
// tears everything down again: the installed library is found, linked and
// loaded, and its boundary classes work from outside the tree.

#include <KovJobExec/KovJobExec.h>

#include <iostream>

int main() {
  {
    QKovJobExec::Initializer init;
    KovThreadMgr threads(8);
    PUManager puManager(threads);
    KovCommandPU* commandPU = nullptr;
    // No command PU exists before InitCommandPUs.
    if (SUCCEEDED(puManager.GetCommandPU(PUManager::kCommandPUName, &commandPU)) && commandPU) {
      std::cerr << "kov-minimal-host: a command PU exists before any was built\n";
      return 1;
    }
    std::cout << "kov-minimal-host: module initialised, PU manager made\n";
  }
  std::cout << "kov-minimal-host: module torn down\n";
  return 0;
}
