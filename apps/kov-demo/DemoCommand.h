#pragma once
// The sample host's commands: administration requests and performance-counter
// reads that succeed, fail, throw, or wait long enough to be killed while
// queued. Once entered, a command belongs to the command PU: the worker that
// runs it deletes it. The count of references starts at 0 and counts the
// command queue's holders only; when it falls back to 0 no queue entry and no
// worker holds the command any more (it was withdrawn by a kill), and Release
// deletes it. Deleting a command tells the host whether it ran.

#include <atomic>
#include <cstdint>
#include <string>

#include "command/IKovZunCommand.h"

namespace KovDemo {

class DemoHost;

enum class CommandKind { Ok, Fail, Throw, Slow };

class DemoCommand final : public IKovZunCommand {
 public:
  DemoCommand(DemoHost& host, int id, int type, CommandKind kind);
  HRESULT Execute() override;
  int GetId() override { return mId; }
  int GetType() override { return mType; }
  int GetInfo(KovZunCommandInfo* pInfo) override;
  void AddRef() override { mRefs.fetch_add(1, std::memory_order_relaxed); }
  void Release() override;

  static int64_t LiveCount() { return sLive.load(); }
  // Deletes a command that was never entered (its entry was refused).
  void Discard() { delete this; }

 private:
  ~DemoCommand() override;
  DemoHost& mHost;
  const int mId;
  const int mType;
  const CommandKind mKind;
  std::atomic<int> mRefs{0};
  std::atomic<int> mRuns{0};
  static inline std::atomic<int64_t> sLive{0};
};

}  // namespace KovDemo
