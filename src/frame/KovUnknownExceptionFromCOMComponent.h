#pragma once
// A type offered to the host for exceptions of unknown origin that arrive
// from a COM component. The system never creates, throws or catches it.

#include "frame/KovExport.h"

class KOV_API KovUnknownExceptionFromCOMComponent {
 public:
  KovUnknownExceptionFromCOMComponent();
  ~KovUnknownExceptionFromCOMComponent();
  KovUnknownExceptionFromCOMComponent(const KovUnknownExceptionFromCOMComponent&);
  KovUnknownExceptionFromCOMComponent& operator=(const KovUnknownExceptionFromCOMComponent&);
};
