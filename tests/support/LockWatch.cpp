#include "support/LockWatch.h"

#include "QSynch/LockObserver.h"

namespace KovTest {

namespace {

// Trivially destructible, so that locks taken while a thread's other
// thread-local objects go are still safe to report.
struct HeldStack {
  static constexpr int kCapacity = 64;
  const void* locks[kCapacity];
  int32_t categories[kCapacity];
  int size;
  int overflow;  // acquisitions beyond the capacity, not recorded
};
thread_local HeldStack tHeld{};

void Observe(const void* lock, QSynch::EnumZunLockStackCategory category, QSynch::LockEvent event) {
  HeldStack& held = tHeld;
  if (event != QSynch::LockEvent::kReleased) {
    if (held.size == HeldStack::kCapacity) {
      ++held.overflow;
      return;
    }
    held.locks[held.size] = lock;
    held.categories[held.size] = static_cast<int32_t>(category);
    ++held.size;
    return;
  }
  // The latest acquisition of this lock goes (locks are usually released in
  // reverse order, but need not be). A lock taken before the watch began is
  // not known and is ignored.
  for (int i = held.size - 1; i >= 0; --i) {
    if (held.locks[i] != lock) continue;
    for (int j = i + 1; j < held.size; ++j) {
      held.locks[j - 1] = held.locks[j];
      held.categories[j - 1] = held.categories[j];
    }
    --held.size;
    return;
  }
  if (held.overflow > 0) --held.overflow;
}

}  // namespace

LockWatch::LockWatch() { QSynch::SetLockObserver(&Observe); }

LockWatch::~LockWatch() { QSynch::SetLockObserver(nullptr); }

std::vector<int32_t> LockWatch::HeldByThisThread() {
  const HeldStack& held = tHeld;
  return std::vector<int32_t>(held.categories, held.categories + held.size);
}

std::string LockWatch::Describe(const std::vector<int32_t>& categories) {
  std::string text;
  for (int32_t category : categories) {
    if (!text.empty()) text += ' ';
    text += std::to_string(category);
  }
  return text.empty() ? "none" : text;
}

}  // namespace KovTest
