// Operation sequences on the command queue, one thread, checked after every
// step against a model: a list of entries in entering order, each waiting or
// taken, and the references each command should hold (one per entry, one per
// hand-out not yet given back). GetNext never waits here (0 ms), so the
// sequence runs at full speed.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

#include "FuzzSupport.h"
#include "command/IKovZunCommand.h"
#include "command/KovBasicQ.h"
#include "command/KovQReturnStatus.h"

namespace {

using Queue = KovBasicQ<IKovZunCommand, KovZunCommandInfo>;
constexpr int kCommands = 8;

class ModelCommand : public IKovZunCommand {
 public:
  explicit ModelCommand(int id) : mId(id) {}
  HRESULT Execute() override { return S_OK; }
  int GetId() override { return mId; }
  int GetType() override { return 0; }
  int GetInfo(KovZunCommandInfo* pInfo) override {
    pInfo->SetWords(static_cast<uint32_t>(mId), 0);
    return 0;
  }
  void AddRef() override { ++mRefs; }
  void Release() override {
    if (--mRefs < 0) std::abort();  // released once too often
  }
  int mRefs = 0;

 private:
  const int mId;
};

struct Entry {
  int command;
  bool taken;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  KovFuzz::QuietModule();

  FuzzedDataProvider in(data, size);
  std::vector<ModelCommand> commands;
  commands.reserve(kCommands);
  for (int i = 0; i < kCommands; ++i) commands.emplace_back(100 + i);
  std::array<int, kCommands> handedOut{};  // references held by this "taker"
  std::vector<Entry> model;
  const int maxSize = in.ConsumeIntegralInRange<int>(1, kCommands + 1);
  {
    Queue q(u"FuzzQ", maxSize, -1);
    auto find = [&](int c) {
      return std::find_if(model.begin(), model.end(), [c](const Entry& e) { return e.command == c; });
    };
    while (in.remaining_bytes() > 0) {
      const int op = in.ConsumeIntegralInRange<int>(0, 7);
      const int c = in.ConsumeIntegralInRange<int>(0, kCommands - 1);
      IKovZunCommand* item = &commands[c];
      const auto it = find(c);
      switch (op) {
        case 0: {  // Enqueue
          const int r = q.Enqueue(item, -1);
          // A full queue refuses before it looks for a duplicate.
          if (static_cast<int>(model.size()) >= maxSize) {
            KOV_FUZZ_CHECK(r == KovQ_Full);
          } else if (it != model.end()) {
            KOV_FUZZ_CHECK(r == KovQ_Success);  // a duplicate changes nothing
          } else {
            KOV_FUZZ_CHECK(r == KovQ_Success);
            model.push_back({c, false});
          }
          break;
        }
        case 1: {  // GetNext, without waiting
          IKovZunCommand* got = nullptr;
          const int r = q.GetNext(&got, 0);
          const auto first = std::find_if(model.begin(), model.end(), [](const Entry& e) { return !e.taken; });
          if (first == model.end()) {
            KOV_FUZZ_CHECK(r == KovQ_Empty);
          } else {
            KOV_FUZZ_CHECK(r == KovQ_Success && got == &commands[first->command]);
            first->taken = true;
            ++handedOut[first->command];
          }
          break;
        }
        case 2: {  // Dequeue
          const int r = q.Dequeue(item, -1);
          KOV_FUZZ_CHECK(r == (it == model.end() ? KovQ_NotFound : KovQ_Success));
          if (it != model.end()) model.erase(it);
          break;
        }
        case 3: {  // DequeueWaiting
          const bool waiting = it != model.end() && !it->taken;
          KOV_FUZZ_CHECK(q.DequeueWaiting(item, -1) == (waiting ? KovQ_Success : KovQ_NotFound));
          if (waiting) model.erase(it);
          break;
        }
        case 4: {  // PutBack
          const int r = q.PutBack(item, -1);
          KOV_FUZZ_CHECK(r == (it == model.end() ? KovQ_NotFound : KovQ_Success));
          if (it != model.end()) it->taken = false;
          break;
        }
        case 5: {  // WithdrawWaiting
          int id = -1;
          const Queue::WithdrawResult r = q.WithdrawWaiting(item, &id);
          if (it == model.end()) {
            KOV_FUZZ_CHECK(r == Queue::WithdrawResult::Absent && id == -1);
          } else {
            KOV_FUZZ_CHECK(id == 100 + c);
            KOV_FUZZ_CHECK(r == (it->taken ? Queue::WithdrawResult::Taken : Queue::WithdrawResult::Withdrawn));
            if (!it->taken) model.erase(it);
          }
          break;
        }
        case 6:  // the taker gives a reference back
          if (handedOut[c] > 0) {
            item->Release();
            --handedOut[c];
          }
          break;
        default:  // wake-ups without entries: later takers find nothing extra
          q.WakeWaiters(in.ConsumeIntegralInRange<int>(1, 3));
          break;
      }
      const auto waiting = std::count_if(model.begin(), model.end(), [](const Entry& e) { return !e.taken; });
      KOV_FUZZ_CHECK(q.GetSize() == static_cast<int>(model.size()));
      KOV_FUZZ_CHECK(q.GetWaitingCount() == static_cast<int>(waiting));
      for (int i = 0; i < kCommands; ++i) {
        KOV_FUZZ_CHECK(commands[i].mRefs == (find(i) != model.end() ? 1 : 0) + handedOut[i]);
      }
    }
  }
  // The queue's entries released their references when it went.
  for (int i = 0; i < kCommands; ++i) KOV_FUZZ_CHECK(commands[i].mRefs == handedOut[i]);
  return 0;
}
