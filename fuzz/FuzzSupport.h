#pragma once
// What the model-checking fuzz targets share: a check that names the broken
// expectation and ends the run as a finding, and the module kept initialised
// with every router off (the targets check results, not log lines, and a
// router on would spend the run formatting).

#include <cstdio>
#include <cstdlib>

#include "QLog/Log.h"
#include "frame/QKovJobExecInitializer.h"

#define KOV_FUZZ_CHECK(ok)                                                   \
  do {                                                                       \
    if (!(ok)) {                                                             \
      std::fprintf(stderr, "%s:%d: expected %s\n", __FILE__, __LINE__, #ok); \
      std::abort();                                                          \
    }                                                                        \
  } while (0)

namespace KovFuzz {

// Call at the start of every input; the first call initialises the module.
inline void QuietModule() {
  static QKovJobExec::Initializer sInit;
  static const bool sQuiet = (QLog::SetAllRoutersEnabled(false), true);
  static_cast<void>(sQuiet);
}

}  // namespace KovFuzz
