#include "frame/KovUnknownExceptionFromCOMComponent.h"

// Defined out of line so that the class has exported symbols.
KovUnknownExceptionFromCOMComponent::KovUnknownExceptionFromCOMComponent() = default;
KovUnknownExceptionFromCOMComponent::~KovUnknownExceptionFromCOMComponent() = default;
KovUnknownExceptionFromCOMComponent::KovUnknownExceptionFromCOMComponent(const KovUnknownExceptionFromCOMComponent&) =
    default;
KovUnknownExceptionFromCOMComponent& KovUnknownExceptionFromCOMComponent::operator=(
    const KovUnknownExceptionFromCOMComponent&) = default;
