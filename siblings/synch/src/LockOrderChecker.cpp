#include "QSynch/LockOrderChecker.h"

#if KOV_LOCK_ORDER_CHECK

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/stacktrace.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "QSynch/Thread.h"

namespace QSynch {

namespace {

constexpr int kMaxCategories = 256;
constexpr int kMaxHeld = 64;
constexpr size_t kStackDepth = 48;

// Marks of a pair of categories (held, taken), so that a pair already dealt
// with costs one relaxed read.
constexpr uint8_t kEdgeMark = 1;       // the edge is in the graph
constexpr uint8_t kSameMark = 2;       // two locks of one category reported
constexpr uint8_t kLeafMark = 4;       // a lock under a leaf reported
constexpr uint8_t kRecursiveMark = 8;  // a non-re-entrant lock taken again reported

struct Held {
  const void* lock;
  int32_t category;
  int16_t index;
  uint16_t depth;
  LockMode mode;
  bool reentrant;
};

// Trivially destructible, so that locks taken and released while the thread
// ends (or while statics are destroyed) still find their list.
thread_local Held tHeld[kMaxHeld];
thread_local int tHeldCount = 0;
thread_local int tThreadNumber = 0;

std::atomic<int> gNextThreadNumber{1};
std::atomic<LockOrderChecker::ReportHandler> gHandler{nullptr};

// Category -> dense index. A slot holds the category tagged with bit 32, so
// that an empty slot (0) differs from category 0. Slots are only appended,
// under the graph mutex; readers scan them with relaxed loads and fall back
// to the mutex when they miss.
std::array<std::atomic<int64_t>, kMaxCategories> gCategorySlots{};
std::atomic<int> gCategoryCount{0};
std::array<std::atomic<uint8_t>, kMaxCategories * kMaxCategories> gMarks{};

int64_t Tag(int32_t category) { return (int64_t{1} << 32) | static_cast<uint32_t>(category); }

struct Edge {
  int32_t heldCategory;
  int32_t takenCategory;
  LockMode heldMode;
  LockMode takenMode;
  std::string thread;
  boost::stacktrace::stacktrace stack;
};

struct Graph {
  std::mutex mutex;
  std::vector<int> successors[kMaxCategories];
  std::map<std::pair<int, int>, Edge> edges;
};

Graph& GetGraph() {
  static Graph* graph = new Graph();  // lives until exit: locks are taken in static destructors too
  return *graph;
}

std::atomic<uint8_t>& Marks(int held, int taken) { return gMarks[static_cast<size_t>(held) * kMaxCategories + taken]; }

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "lock-order checker: %s\n", what);
  std::abort();
}

int IndexOf(int32_t category) {
  const int64_t tag = Tag(category);
  int count = gCategoryCount.load(std::memory_order_relaxed);
  for (int i = 0; i < count; ++i) {
    if (gCategorySlots[i].load(std::memory_order_relaxed) == tag) return i;
  }
  Graph& graph = GetGraph();
  std::lock_guard<std::mutex> g(graph.mutex);
  count = gCategoryCount.load(std::memory_order_relaxed);
  for (int i = 0; i < count; ++i) {
    if (gCategorySlots[i].load(std::memory_order_relaxed) == tag) return i;
  }
  if (count == kMaxCategories) Fail("more lock categories than the checker can track");
  gCategorySlots[count].store(tag, std::memory_order_relaxed);
  gCategoryCount.store(count + 1, std::memory_order_relaxed);
  return count;
}

std::string ThreadLabel() {
  if (tThreadNumber == 0) tThreadNumber = gNextThreadNumber.fetch_add(1);
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  std::ostringstream os;
  os << "thread " << tThreadNumber << " (tid " << CurrentThreadId() << ", \"" << name << "\")";
  return os.str();
}

const char* ModeName(LockMode mode) { return mode == LockMode::kShared ? "read" : "exclusive"; }

// Called from ReportLocal or AddEdge, called from Acquire; none of the three
// is inlined, so skipping them starts the stack at the checker's entry point
// whatever the optimisation.
[[gnu::noinline]] boost::stacktrace::stacktrace CaptureStack() { return boost::stacktrace::stacktrace(3, kStackDepth); }

// One frame as text: "#n 0x<address> <function> at <file>:<line> (<module>)",
// then a line for each function inlined at that place, innermost first.
struct FrameText {
  uintptr_t address = 0;
  std::string module;
  uintptr_t moduleAddress = 0;  // what addr2line wants for the module
  std::vector<std::pair<std::string, std::string>> places;  // function, file:line
};

// Symbolises the frames with one addr2line run per module (each address is
// echoed before its places, which delimits them). Return addresses are
// looked up one byte back, inside the call. Without addr2line, or for a frame
// it cannot place, the module and offset are shown.
std::string StackText(const boost::stacktrace::stacktrace& stack) {
  std::vector<FrameText> frames;
  for (const boost::stacktrace::frame& f : stack) {
    FrameText t;
    t.address = reinterpret_cast<uintptr_t>(f.address());
    Dl_info info{};
    if (t.address != 0 && dladdr(reinterpret_cast<void*>(t.address - 1), &info) != 0 && info.dli_fname != nullptr) {
      const auto base = reinterpret_cast<uintptr_t>(info.dli_fbase);
      const auto* header = static_cast<const ElfW(Ehdr)*>(info.dli_fbase);
      // Position-independent objects are looked up by offset, others by address.
      t.moduleAddress = header != nullptr && header->e_type == ET_EXEC ? t.address - 1 : t.address - 1 - base;
      t.module = info.dli_fname;
      if (t.module.empty() || access(t.module.c_str(), R_OK) != 0) t.module = "/proc/self/exe";
    }
    frames.push_back(std::move(t));
  }
  std::map<std::string, std::vector<size_t>> byModule;
  for (size_t i = 0; i < frames.size(); ++i)
    if (!frames[i].module.empty()) byModule[frames[i].module].push_back(i);
  for (const auto& [module, indexes] : byModule) {
    if (module.find('\'') != std::string::npos) continue;
    std::ostringstream cmd;
    cmd << "addr2line -a -i -f -C -e '" << module << "'" << std::hex;
    for (size_t i : indexes) cmd << " 0x" << frames[i].moduleAddress;
    cmd << " 2>/dev/null";
    FILE* pipe = popen(cmd.str().c_str(), "r");
    if (pipe == nullptr) continue;
    char line[4096];
    size_t next = 0;  // the index in `indexes` of the next address echoed
    FrameText* current = nullptr;
    std::string function;
    bool haveFunction = false;
    while (fgets(line, sizeof line, pipe) != nullptr) {
      const std::string text(line, strcspn(line, "\n"));
      if (!haveFunction && text.rfind("0x", 0) == 0) {  // function names never start so
        current = next < indexes.size() ? &frames[indexes[next++]] : nullptr;
      } else if (!haveFunction) {
        function = text;
        haveFunction = true;
      } else {
        if (current != nullptr) current->places.emplace_back(function, text);
        haveFunction = false;
      }
    }
    pclose(pipe);
  }
  std::ostringstream os;
  for (size_t i = 0; i < frames.size(); ++i) {
    const FrameText& t = frames[i];
    const auto place = [&os](const std::pair<std::string, std::string>& p) {
      if (p.first != "??") os << ' ' << p.first;
      if (p.second.rfind("??", 0) != 0) os << " at " << p.second;
    };
    // addr2line lists the innermost inlined function first and the function
    // the address belongs to last.
    os << "  #" << i << " 0x" << std::hex << t.address << std::dec;
    if (!t.places.empty()) place(t.places.back());
    if (!t.module.empty()) os << " (" << t.module << "+0x" << std::hex << t.moduleAddress << std::dec << ')';
    os << '\n';
    for (size_t k = t.places.size(); k-- > 1;) {
      os << "      inlined:";
      place(t.places[k - 1]);
      os << '\n';
    }
  }
  return os.str();
}

std::string HeldText() {
  std::ostringstream os;
  for (int i = 0; i < tHeldCount; ++i) {
    const Held& h = tHeld[i];
    os << "  category " << h.category << " (" << (h.reentrant ? "critical section" : "read/write lock") << ' '
       << h.lock << ", " << ModeName(h.mode) << (h.depth > 1 ? ", re-entered" : "") << ")\n";
  }
  return os.str();
}

void Deliver(const LockOrderReport& report) {
  if (LockOrderChecker::ReportHandler handler = gHandler.load()) {
    handler(report);
    return;
  }
  std::fputs(report.text.c_str(), stderr);
  std::fflush(stderr);
  std::abort();
}

// Reports a problem that involves the locks of this thread only, once per
// pair of categories.
[[gnu::noinline]] void ReportLocal(LockOrderProblem problem, uint8_t mark, const Held& held, int takenIndex,
                                   int32_t takenCategory, LockMode takenMode, bool reentrant) {
  if ((Marks(held.index, takenIndex).fetch_or(mark, std::memory_order_relaxed) & mark) != 0) return;
  const boost::stacktrace::stacktrace stack = CaptureStack();
  std::ostringstream os;
  os << "Lock-order problem: " << ThreadLabel() << " takes category " << takenCategory << " ("
     << (reentrant ? "critical section" : "read/write lock") << ", " << ModeName(takenMode) << ") while holding ";
  switch (problem) {
    case LockOrderProblem::kSameCategory:
      os << "another lock of the same category " << held.category << " (" << held.lock
         << "). A category gives no order between its own locks, so two threads can take two of them in "
            "opposite orders.\n";
      break;
    case LockOrderProblem::kUnderLeaf:
      os << "a lock of the leaf category " << held.category << " (" << held.lock
         << "). Nothing may be taken under a leaf lock.\n";
      break;
    default:
      os << "the same lock " << held.lock << " (" << ModeName(held.mode)
         << "). A read/write lock is not re-entrant: the second take waits for ever behind a writer.\n";
      break;
  }
  os << "Locks held, oldest first:\n" << HeldText() << "Call stack here:\n" << StackText(stack);
  LockOrderReport report;
  report.problem = problem;
  report.heldCategory = held.category;
  report.takenCategory = takenCategory;
  report.cycle = {held.category, takenCategory};
  report.text = os.str();
  Deliver(report);
}

// Adds the edge held -> taken, which this thread has not seen in the graph;
// reports an inversion when the graph already leads from taken to held,
// unless `quiet`. True when it reported.
[[gnu::noinline]] bool AddEdge(const Held& held, int takenIndex, int32_t takenCategory, LockMode takenMode,
                               bool quiet) {
  boost::stacktrace::stacktrace stack = CaptureStack();
  std::vector<Edge> path;  // the earlier order, taken -> ... -> held
  Graph& graph = GetGraph();
  {
    std::lock_guard<std::mutex> g(graph.mutex);
    const auto key = std::make_pair(static_cast<int>(held.index), takenIndex);
    if (graph.edges.count(key) != 0) {
      Marks(held.index, takenIndex).fetch_or(kEdgeMark, std::memory_order_relaxed);
      return false;
    }
    // Breadth-first from the taken category; parents give the path back.
    std::vector<int> parent(kMaxCategories, -1);
    std::vector<int> queue{takenIndex};
    parent[takenIndex] = takenIndex;
    for (size_t q = 0; q < queue.size() && parent[held.index] < 0; ++q) {
      for (int next : graph.successors[queue[q]]) {
        if (parent[next] >= 0) continue;
        parent[next] = queue[q];
        queue.push_back(next);
      }
    }
    if (parent[held.index] >= 0 && !quiet) {
      for (int at = held.index; at != takenIndex; at = parent[at]) path.push_back(graph.edges.at({parent[at], at}));
      std::reverse(path.begin(), path.end());
    }
    // Recorded even when it closes a cycle, so that each inversion is
    // reported once.
    graph.successors[held.index].push_back(takenIndex);
    graph.edges.emplace(key, Edge{held.category, takenCategory, held.mode, takenMode, ThreadLabel(), stack});
    Marks(held.index, takenIndex).fetch_or(kEdgeMark, std::memory_order_relaxed);
  }
  if (path.empty()) return false;

  LockOrderReport report;
  report.problem = LockOrderProblem::kInversion;
  report.heldCategory = held.category;
  report.takenCategory = takenCategory;
  report.cycle.push_back(takenCategory);
  for (const Edge& e : path) report.cycle.push_back(e.takenCategory);
  std::ostringstream os;
  os << "Lock-order inversion: " << ThreadLabel() << " takes category " << takenCategory << " ("
     << ModeName(takenMode) << ") while holding category " << held.category << " (" << ModeName(held.mode)
     << "), but the run has already taken them in the opposite order:";
  for (size_t i = 0; i < report.cycle.size(); ++i) os << (i == 0 ? " " : " -> ") << report.cycle[i];
  os << ". Threads on these paths can deadlock.\n"
     << "Locks held, oldest first:\n"
     << HeldText() << "Call stack here (" << held.category << " -> " << takenCategory << "):\n"
     << StackText(stack);
  for (const Edge& e : path) {
    os << "Call stack where " << e.heldCategory << " (" << ModeName(e.heldMode) << ") -> " << e.takenCategory << " ("
       << ModeName(e.takenMode) << ") was first seen, " << e.thread << ":\n"
       << StackText(e.stack);
  }
  report.text = os.str();
  Deliver(report);
  return true;
}

Held* FindHeld(const void* lock) {
  for (int i = tHeldCount - 1; i >= 0; --i) {
    if (tHeld[i].lock == lock) return &tHeld[i];
  }
  return nullptr;
}

[[gnu::noinline]] void Acquire(const void* lock, EnumZunLockStackCategory category, LockMode mode, bool reentrant,
                               bool checkOrder) {
  if (Held* again = FindHeld(lock)) {
    // Copied: a handler that takes locks may move the list.
    const Held held = *again;
    ++again->depth;
    if (!reentrant && checkOrder) ReportLocal(LockOrderProblem::kRecursive, kRecursiveMark, held, held.index, category,
                                              mode, reentrant);
    return;
  }
  const int index = IndexOf(category);
  if (checkOrder) {
    // One take reports one inversion; the further edges it closes a cycle
    // with are recorded without a report of their own.
    bool reported = false;
    const int count = tHeldCount;
    for (int i = 0; i < count; ++i) {
      const Held held = tHeld[i];
      const uint8_t marks = Marks(held.index, index).load(std::memory_order_relaxed);
      if (held.category == eLockCategoryLeaf) {
        if ((marks & kLeafMark) == 0)
          ReportLocal(LockOrderProblem::kUnderLeaf, kLeafMark, held, index, category, mode, reentrant);
      } else if (held.index == index) {
        if ((marks & kSameMark) == 0)
          ReportLocal(LockOrderProblem::kSameCategory, kSameMark, held, index, category, mode, reentrant);
      } else if ((marks & kEdgeMark) == 0) {
        reported = AddEdge(held, index, category, mode, reported) || reported;
      }
    }
  }
  if (tHeldCount == kMaxHeld) Fail("a thread holds more locks than the checker can track");
  tHeld[tHeldCount++] = Held{lock, category, static_cast<int16_t>(index), 1, mode, reentrant};
}

}  // namespace

void LockOrderChecker::OnLock(const void* lock, EnumZunLockStackCategory category, LockMode mode, bool reentrant) {
  Acquire(lock, category, mode, reentrant, true);
}

void LockOrderChecker::OnTryLocked(const void* lock, EnumZunLockStackCategory category, LockMode mode,
                                   bool reentrant, bool checkOrder) {
  Acquire(lock, category, mode, reentrant, checkOrder);
}

void LockOrderChecker::OnUnlock(const void* lock) {
  Held* held = FindHeld(lock);
  if (held == nullptr) return;
  if (--held->depth > 0) return;
  // Locks need not be released in reverse order; keep the rest in order.
  for (Held* next = held + 1; next < tHeld + tHeldCount; ++next) next[-1] = *next;
  --tHeldCount;
}

LockOrderChecker::ReportHandler LockOrderChecker::SetReportHandler(ReportHandler handler) {
  return gHandler.exchange(handler);
}

void LockOrderChecker::ForgetOrder() {
  Graph& graph = GetGraph();
  std::lock_guard<std::mutex> g(graph.mutex);
  for (std::vector<int>& s : graph.successors) s.clear();
  graph.edges.clear();
  for (std::atomic<uint8_t>& m : gMarks) m.store(0, std::memory_order_relaxed);
}

bool LockOrderChecker::HasEdge(EnumZunLockStackCategory held, EnumZunLockStackCategory taken) {
  Graph& graph = GetGraph();
  std::lock_guard<std::mutex> g(graph.mutex);
  const int count = gCategoryCount.load(std::memory_order_relaxed);
  int from = -1;
  int to = -1;
  for (int i = 0; i < count; ++i) {
    const int64_t slot = gCategorySlots[i].load(std::memory_order_relaxed);
    if (slot == Tag(held)) from = i;
    if (slot == Tag(taken)) to = i;
  }
  return from >= 0 && to >= 0 && graph.edges.count({from, to}) != 0;
}

int LockOrderChecker::HeldCount() { return tHeldCount; }

}  // namespace QSynch

#endif  // KOV_LOCK_ORDER_CHECK
