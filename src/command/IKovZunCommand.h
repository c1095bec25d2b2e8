#pragma once
// IKovZunCommand: a single request that the host enters into a command PU.
// The host implements it; the system only calls the operations below.
//
// Ownership: a command entered into a command PU belongs to the command PU
// from then on. The worker that runs it deletes it (virtual destructor) once
// it has been removed from the queue; a command PU that is destroyed deletes
// the commands still queued. A command withdrawn with KovCommandPU::Kill goes
// back to the host.
//
// Reference counting: AddRef/Release count the holders of a command: one per
// queue entry and one for each caller that the queue hands the command to.
// The count does not decide the command's lifetime (see above).
//
// Thread safety: the queue calls GetId, GetInfo, AddRef and Release from any
// thread, often under its lock; they must be cheap and must not call back
// into the queue. Execute runs on a worker thread.

#include <cstdint>

#include "QCom/Com.h"
#include "command/KovZunCommandInfo.h"

class IKovZunCommand {
 public:
  // Virtual operations, in slot order.
  // Not used by the system; the default does nothing.
  virtual void Reserved() {}
  // Runs the request on a worker thread; 0 is success.
  virtual HRESULT Execute() = 0;
  // The request id, printed by every log line that names the command and
  // compared by the queue's look-ups by id.
  virtual int GetId() = 0;
  // The request type.
  virtual int GetType() = 0;
  // Fills the record; non-zero is failure.
  virtual int GetInfo(KovZunCommandInfo* pInfo) = 0;
  virtual void AddRef() = 0;
  virtual void Release() = 0;
  virtual ~IKovZunCommand() = default;
};
