#pragma once
// KovFakeThreadPool: a thread pool double that only reports a size the test
// sets; it runs nothing. Used with KovScriptedPU to give PUs thread counts.
//
// Thread safety: Size and SetSize may be used from any thread.

#include <atomic>

#include "QThread/KovThreadPool.h"

class KovFakeThreadPool : public KovThreadPool {
 public:
  explicit KovFakeThreadPool(int size = 0) : mSize(size) {}
  void SetSize(int size) { mSize.store(size); }

  bool AddThread(std::vector<int>&, KovTask* task, bool) override;
  bool AddThread(KovTask* task, bool) override;
  bool ReleaseThread(std::vector<int>&) override { return false; }
  bool ReleaseThread() override { return false; }
  bool Freeze() override { return true; }
  bool Defreeze() override { return true; }
  bool Start() override { return true; }
  int Size() override { return mSize.load(); }
  HRESULT GetThreadInfo(std::vector<KovThreadInfo*>& infos) override {
    infos.clear();
    return S_OK;
  }
  bool ReleaseAll() override { return true; }
  bool WaitForThreadsCompletion(uint32_t) override { return true; }
  bool WaitForReleasedCompletion(uint32_t) override { return true; }
  std::u16string GetName() override { return u"FakePool"; }
  int GetMinThreads() override { return 0; }
  int GetMaxThreads() override { return 0; }
  bool IsBasicThreadPool() override { return false; }
  KovThread* FindThreadById(int) override { return nullptr; }
  void SetMinThreads(int) override {}
  void SetMaxThreads(int) override {}

 private:
  std::atomic<int> mSize;
};
