#pragma once
// The sample host's commands: administration requests and performance-counter
// reads that succeed, fail, throw, hold their worker for a while (a surge of
// slow administration requests), or hold it until the host opens a gate (so
// that the commands behind them wait and can be killed).
//
// Ownership follows the command PU's contract: once entered, a command that
// a worker runs is deleted by that worker; a command killed while waiting is
// back with the host, which deletes it. The reference count is kept for the
// queue's bookkeeping only and never deletes. The destructor tells the host.

#include <atomic>
#include <cstdint>
#include <string>

#include "command/IKovZunCommand.h"

namespace KovDemo {

class DemoHost;

enum class CommandKind { Ok, Fail, Throw, Gate, Slow, Busy };

class DemoCommand final : public IKovZunCommand {
 public:
  DemoCommand(DemoHost& host, int id, int type, CommandKind kind);
  HRESULT Execute() override;
  int GetId() override { return mId; }
  int GetType() override { return mType; }
  int GetInfo(KovZunCommandInfo* pInfo) override;
  void AddRef() override { mRefs.fetch_add(1, std::memory_order_relaxed); }
  void Release() override { mRefs.fetch_sub(1, std::memory_order_relaxed); }
  ~DemoCommand() override;
  int Runs() const { return mRuns.load(); }

  static int64_t LiveCount() { return sLive.load(); }

 private:
  DemoHost& mHost;
  const int mId;
  const int mType;
  const CommandKind mKind;
  std::atomic<int> mRefs{1};
  std::atomic<int> mRuns{0};
  static inline std::atomic<int64_t> sLive{0};
};

}  // namespace KovDemo
