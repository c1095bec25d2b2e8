#pragma once
// The consumer's command: tells the host when it runs and when it is
// deleted. Once entered, it belongs to the command PU, whose worker deletes
// it after running it; the reference count is the queue's bookkeeping only.

#include <KovJobExec/KovJobExec.h>

#include <atomic>

class ConsumerHost;

class ConsumerCommand final : public IKovZunCommand {
 public:
  ConsumerCommand(ConsumerHost& host, int id, int type) : mHost(host), mId(id), mType(type) {}
  ~ConsumerCommand() override;
  HRESULT Execute() override;
  int GetId() override { return mId; }
  int GetType() override { return mType; }
  int GetInfo(KovZunCommandInfo* pInfo) override { return pInfo ? 0 : -1; }
  void AddRef() override { mRefs.fetch_add(1, std::memory_order_relaxed); }
  void Release() override { mRefs.fetch_sub(1, std::memory_order_relaxed); }

 private:
  ConsumerHost& mHost;
  const int mId;
  const int mType;
  std::atomic<int> mRefs{1};
};
