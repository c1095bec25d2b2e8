#include "support/KernelThreadView.h"

#include <fstream>
#include <string>

#include "support/KovEventually.h"

namespace KovTest {

namespace {

std::string TaskFile(uint64_t tid, const char* name) {
  return "/proc/self/task/" + std::to_string(tid) + "/" + name;
}

}  // namespace

char KernelThreadView::State() const {
  std::ifstream stat(TaskFile(mTid, "stat"));
  std::string line;
  if (!std::getline(stat, line)) return 0;
  // "tid (name) S ...": the name may hold spaces and parentheses.
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

bool KernelThreadView::SleepsOn(const void* word) const {
  if (!IsAsleep()) return false;
  // "number arg1 arg2 ...", the arguments in hexadecimal; "running" or a
  // negative number when the thread is in no system call.
  std::ifstream call(TaskFile(mTid, "syscall"));
  long number = -1;
  std::string first;
  if (!(call >> number >> first) || number < 0) return false;
  return std::stoull(first, nullptr, 16) == reinterpret_cast<uintptr_t>(word);
}

bool KernelThreadView::WaitUntilAsleep(const void* word, const std::atomic<bool>* gone) const {
  const auto gaveUp = [&] { return gone && gone->load(); };
  bool asleep = false;
  (void)Eventually([&] { return gaveUp() || (asleep = word ? SleepsOn(word) : IsAsleep()); });
  return asleep;
}

}  // namespace KovTest
