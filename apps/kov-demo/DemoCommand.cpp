/*
 * Carries out one simulated command: it counts the run, reports an outcome to the host under a
 * text chosen by the command's kind, and then returns or throws to match. Construction and
 * destruction keep a process-wide live count, and the destructor reports the id and run count to
 * the host, so the host must outlive its commands.
 */
#include "DemoCommand.h"

#include <chrono>
#include <thread>

#include "DemoHost.h"
#include "QBase/Message.h"

namespace KovDemo {

DemoCommand::DemoCommand(DemoHost& host, int id, int type, CommandKind kind)
    : mHost(host), mId(id), mType(type), mKind(kind) {
  sLive.fetch_add(1);
}

DemoCommand::~DemoCommand() {
  mHost.OnCommandDeleted(mId, mRuns.load());
  sLive.fetch_sub(1);
}

HRESULT DemoCommand::Execute() {
  // Counted before the switch, so that a run that ends in a throw still counts as a run.
  mRuns.fetch_add(1);
  switch (mKind) {
    case CommandKind::Ok:
      mHost.CountCommand("succeeded");
      return S_OK;
    case CommandKind::Fail:
      mHost.CountCommand("failed");
      return E_FAIL;
    case CommandKind::Throw:
      mHost.CountCommand("threw");
      throw QBase::Message(u"DemoCommand: the administration request could not be parsed");
    case CommandKind::Gate:
      mHost.WaitAtCommandGate();
      mHost.CountCommand("succeeded (held at the gate)");
      return S_OK;
    case CommandKind::Slow:
      mHost.CountCommand("succeeded (behind the gate)");
      return S_OK;
    case CommandKind::Busy:
      // The simulated work of a slow administration request.
      std::this_thread::sleep_for(std::chrono::milliseconds(mHost.RandomMs(40, 60)));
      mHost.CountCommand("succeeded (admin surge)");
      return S_OK;
  }
  return E_FAIL;
}

int DemoCommand::GetInfo(KovZunCommandInfo* pInfo) {
  if (!pInfo) return -1;
  return 0;
}


}  // namespace KovDemo
