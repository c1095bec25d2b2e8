/*
 * Assigns both words one by one; self-assignment changes nothing.
 */
#include "command/KovZunCommandInfo.h"

KovZunCommandInfo& KovZunCommandInfo::operator=(const KovZunCommandInfo& other) {
  mWord0 = other.mWord0;
  mWord1 = other.mWord1;
  return *this;
}
