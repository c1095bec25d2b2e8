#pragma once
// A host command for the tests of command processing: it counts its
// references, its runs and its deletion, and runs a scripted Execute.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "command/IKovZunCommand.h"

namespace KovTest {

// What a deleted command leaves behind, shared with the test.
struct CommandTrace {
  std::atomic<int> executed{0};
  std::atomic<int> deleted{0};
  std::atomic<int> refs{0};

  void MarkDeleted() {
    std::lock_guard<std::mutex> g(mutex);
    deleted.fetch_add(1);
    cv.notify_all();
  }
  // Waits (real time, bounded) until the command has been deleted.
  bool WaitDeleted(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> l(mutex);
    return cv.wait_for(l, limit, [this] { return deleted.load() > 0; });
  }
  std::mutex mutex;
  std::condition_variable cv;
};

class FakeCommand : public IKovZunCommand {
 public:
  FakeCommand(int id, int type = 0, std::shared_ptr<CommandTrace> trace = std::make_shared<CommandTrace>())
      : mId(id), mType(type), mTrace(std::move(trace)) {}
  ~FakeCommand() override { mTrace->MarkDeleted(); }

  HRESULT Execute() override {
    mTrace->executed.fetch_add(1);
    return mExecute ? mExecute() : S_OK;
  }
  int GetId() override {
    if (mIdentityThrows) throw std::runtime_error("no id");
    return mId;
  }
  int GetType() override {
    if (mIdentityThrows) throw std::runtime_error("no type");
    return mType;
  }
  int GetInfo(KovZunCommandInfo* pInfo) override {
    if (mInfoFails) return 1;
    pInfo->SetWords(static_cast<uint32_t>(mId), static_cast<uint32_t>(mType));
    return 0;
  }
  void AddRef() override {
    const int lRefs = mTrace->refs.fetch_add(1) + 1;
    if (mOnAddRef) mOnAddRef(lRefs);
  }
  void Release() override { mTrace->refs.fetch_sub(1); }

  int Refs() const { return mTrace->refs.load(); }
  const std::shared_ptr<CommandTrace>& Trace() const { return mTrace; }
  void SetExecute(std::function<HRESULT()> f) { mExecute = std::move(f); }
  void SetInfoFails(bool fails) { mInfoFails = fails; }
  // GetId and GetType throw (as a host's broken command may).
  void SetIdentityThrows(bool throws) { mIdentityThrows = throws; }
  // Called after each AddRef with the new count (set before entering).
  void SetOnAddRef(std::function<void(int)> f) { mOnAddRef = std::move(f); }

 private:
  const int mId;
  const int mType;
  std::shared_ptr<CommandTrace> mTrace;
  std::function<HRESULT()> mExecute;
  std::function<void(int)> mOnAddRef;
  bool mInfoFails = false;
  bool mIdentityThrows = false;
};

}  // namespace KovTest
