/*
 * Anchors the owner interface's vtable here through its out-of-line destructor.
 */
#include "display/DisplayControllerOwner.h"

DisplayControllerOwner::~DisplayControllerOwner() = default;
