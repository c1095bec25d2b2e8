/*
 * Reports each command's run and deletion to mHost by id.
 */
#include "ConsumerCommand.h"

#include "ConsumerHost.h"

ConsumerCommand::~ConsumerCommand() { mHost.OnCommandDeleted(mId); }

HRESULT ConsumerCommand::Execute() {
  mHost.OnCommandRun(mId);
  return S_OK;
}
