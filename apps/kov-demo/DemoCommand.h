#pragma once
// The sample host's commands: administration requests and performance-counter
// reads that succeed, fail, throw, or wait long enough to be killed while
// queued. Reference counted; the last Release deletes the command and tells
// the host whether it ran.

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

 private:
  ~DemoCommand() override;
  DemoHost& mHost;
  const int mId;
  const int mType;
  const CommandKind mKind;
  std::atomic<int> mRefs{1};
  std::atomic<int> mRuns{0};
  static inline std::atomic<int64_t> sLive{0};
};

}  // namespace KovDemo
