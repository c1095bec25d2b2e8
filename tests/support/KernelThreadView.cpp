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

bool KernelThreadView::SleepsOnAWord() const {
  if (State() != 'S') return false;
  // The kernel function the thread sleeps in ("futex_wait_queue",
  // "__futex_wait" and the like, by kernel version); "0" or nothing where
  // the kernel hides it.
  std::ifstream wchan(TaskFile(mTid, "wchan"));
  std::string where;
  std::getline(wchan, where);
  return where.empty() || where == "0" || where.find("futex") != std::string::npos;
}

bool KernelThreadView::WaitUntilSleepsOnAWord(const std::atomic<bool>* gone) const {
  bool asleep = false;
  (void)Eventually([&] { return (gone && gone->load()) || (asleep = SleepsOnAWord()); });
  return asleep;
}

}  // namespace KovTest
