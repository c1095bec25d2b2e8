#pragma once
// Tasks and helpers shared by the thread library's tests.

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>

#include "QDataType/Clock.h"
#include "QSynch/Event.h"
#include "QThread/KovTask.h"
#include "support/KovEventually.h"

namespace KovThreadTest {

// Counts the tasks deleted, to check who deletes what.
struct Deletions {
  std::atomic<int> count{0};
};

// A task whose Run is a function of the task itself; copies share the body
// and the deletion counter.
class FuncTask : public KovTask {
 public:
  using Body = std::function<HRESULT(FuncTask&)>;
  explicit FuncTask(Body body, Deletions* deletions = nullptr)
      : mBody(std::make_shared<Body>(std::move(body))), mpDeletions(deletions) {}
  FuncTask(const FuncTask& other) : KovTask(other), mBody(other.mBody), mpDeletions(other.mpDeletions) {}
  ~FuncTask() override {
    if (mpDeletions != nullptr) mpDeletions->count.fetch_add(1);
  }
  HRESULT Run() override { return (*mBody)(*this); }
  HRESULT Clone(KovTask** ppTask) override {
    if (ppTask == nullptr) return E_POINTER;
    *ppTask = new FuncTask(*this);
    return S_OK;
  }
  void CancelLog() override { mCancelLogs.fetch_add(1); }
  int CancelLogs() const { return mCancelLogs.load(); }

 private:
  std::shared_ptr<Body> mBody;
  Deletions* mpDeletions;
  std::atomic<int> mCancelLogs{0};
};

// Signals `started`, then sleeps until cancelled.
inline FuncTask* UntilCancelled(QSynch::Event* started, Deletions* deletions = nullptr) {
  return new FuncTask(
      [started](FuncTask& self) {
        if (started != nullptr) started->Set();
        while (!self.IsCanceled()) self.Sleep(0xFFFFFFFFu);
        return S_OK;
      },
      deletions);
}

// Signals `started`, then waits for `gate` whatever cancels say.
inline FuncTask* UntilGate(QSynch::Event* started, QSynch::Event* gate, Deletions* deletions = nullptr) {
  return new FuncTask(
      [started, gate](FuncTask&) {
        if (started != nullptr) started->Set();
        gate->Wait();
        return S_OK;
      },
      deletions);
}

// Bounded poll of a condition (real time): true once `ready` holds.
using KovTest::Eventually;

// Runs `wait` on another thread and moves the manual clock in steps of
// `stepMs` until it returns; gives its result.
template <class Wait>
bool AdvanceUntilDone(QDataType::ManualClock& clock, Wait wait, int64_t stepMs = 50) {
  auto done = std::async(std::launch::async, wait);
  while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) clock.Advance(stepMs);
  return done.get();
}

}  // namespace KovThreadTest
