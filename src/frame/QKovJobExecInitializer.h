#pragma once
// QKovJobExec::Initializer: the host constructs one before its first use of
// any class of the system and destroys it after its last. Any number may live
// at once: the first construction builds the module's resources (logging,
// log routing, the module's routers, the performance monitor) and the last
// destruction tears them down; a later construction builds a fresh set.
//
// Thread safety: construction and destruction may run on any thread at any
// time; a spin lock serialises them, and the build and teardown run under it.

#include "frame/KovExport.h"

namespace QKovJobExec {

class KOV_API Initializer {
 public:
  // Builds the resources when no other Initializer lives. If the build
  // throws, nothing stays built, the count is unchanged and the exception
  // reaches the caller.
  Initializer();
  ~Initializer();
  Initializer(const Initializer&) : Initializer() {}
  // The object has no state: assignment changes nothing.
  Initializer& operator=(const Initializer&) { return *this; }
};

}  // namespace QKovJobExec
