#pragma once
// A host command for the tests of command processing: it counts its
// references, its runs and its deletion, and runs a scripted Execute.

#include <atomic>
#include <functional>
#include <memory>

#include "command/IKovZunCommand.h"

namespace KovTest {

// What a deleted command leaves behind, shared with the test.
struct CommandTrace {
  std::atomic<int> executed{0};
  std::atomic<int> deleted{0};
  std::atomic<int> refs{0};
};

class FakeCommand : public IKovZunCommand {
 public:
  FakeCommand(int id, int type = 0, std::shared_ptr<CommandTrace> trace = std::make_shared<CommandTrace>())
      : mId(id), mType(type), mTrace(std::move(trace)) {}
  ~FakeCommand() override { mTrace->deleted.fetch_add(1); }

  HRESULT Execute() override {
    mTrace->executed.fetch_add(1);
    return mExecute ? mExecute() : S_OK;
  }
  int GetId() override { return mId; }
  int GetType() override { return mType; }
  int GetInfo(KovZunCommandInfo* pInfo) override {
    if (mInfoFails) return 1;
    pInfo->SetWords(static_cast<uint32_t>(mId), static_cast<uint32_t>(mType));
    return 0;
  }
  void AddRef() override { mTrace->refs.fetch_add(1); }
  void Release() override { mTrace->refs.fetch_sub(1); }

  int Refs() const { return mTrace->refs.load(); }
  const std::shared_ptr<CommandTrace>& Trace() const { return mTrace; }
  void SetExecute(std::function<HRESULT()> f) { mExecute = std::move(f); }
  void SetInfoFails(bool fails) { mInfoFails = fails; }

 private:
  const int mId;
  const int mType;
  std::shared_ptr<CommandTrace> mTrace;
  std::function<HRESULT()> mExecute;
  bool mInfoFails = false;
};

}  // namespace KovTest
