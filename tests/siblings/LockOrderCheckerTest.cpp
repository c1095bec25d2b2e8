// The lock-order check of test builds: what it reports, what it lets pass.
#include "QSynch/LockOrderChecker.h"

#if KOV_LOCK_ORDER_CHECK

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "QSynch/CriticalSection.h"
#include "QSynch/RWLock.h"

namespace {

using QSynch::LockOrderChecker;
using QSynch::LockOrderProblem;
using QSynch::LockOrderReport;

// Reports go here while a test of the checker runs.
struct Recorded {
  std::mutex mutex;
  std::vector<LockOrderReport> reports;
};
Recorded& GetRecorded() {
  static Recorded r;
  return r;
}
void Record(const LockOrderReport& report) {
  std::lock_guard<std::mutex> g(GetRecorded().mutex);
  GetRecorded().reports.push_back(report);
}

// The categories of the scripts, clear of the system's. Each test starts
// from an empty order (LockOrderChecker::ForgetOrder).
constexpr int32_t kBase = 70'000;

// The category a script letter stands for: critical sections A, B, C are
// base+0..2, `a` is a second critical section of A's category, read/write
// locks X and Y are base+3 and base+4, L is a critical section of the leaf
// category.
int32_t CategoryOf(int32_t base, char name) {
  if (name == 'L') return QSynch::eLockCategoryLeaf;
  if (name == 'a') return base;
  if (name == 'X' || name == 'Y') return base + 3 + (name - 'X');
  return base + (name - 'A');
}
QSynch::EnumZunLockStackCategory Cat(int32_t base, char name) { return QSynch::LockCategory(CategoryOf(base, name)); }

// The locks a script names (see CategoryOf).
class LockSet {
 public:
  explicit LockSet(int32_t base) {
    for (char c : std::string("ABC")) mCs[c] = QSynch::CreateCriticalSection(QSynch::LockCategory(base + (c - 'A')));
    mCs['a'] = QSynch::CreateCriticalSection(QSynch::LockCategory(base));
    mCs['L'] = QSynch::CreateCriticalSection(QSynch::eLockCategoryLeaf);
    mRw['X'] = QSynch::CreateRWLock(QSynch::LockCategory(base + 3));
    mRw['Y'] = QSynch::CreateRWLock(QSynch::LockCategory(base + 4));
  }
  // Runs one phase of a script on the calling thread. Tokens, separated by
  // spaces: `A` lock (a read/write lock for writing), `rX` read, `tA`
  // standalone try, `sA` spinning try, `-A` release (the last hold). The
  // locks are taken as the script says, which static analysis cannot follow.
  void RunPhase(const std::string& phase) KOV_NO_THREAD_SAFETY_ANALYSIS {
    std::istringstream in(phase);
    std::string token;
    std::map<char, std::vector<bool>> shared;  // per read/write lock, the modes held
    while (in >> token) {
      const char op = token.size() == 2 ? token[0] : 'l';
      const char name = token.back();
      if (mRw.count(name) != 0) {
        QSynch::RWLock& rw = *mRw[name];
        if (op == '-') {
          ASSERT_FALSE(shared[name].empty()) << token;
          if (shared[name].back()) rw.UnlockRead(); else rw.UnlockWrite();
          shared[name].pop_back();
        } else if (op == 'r') {
          rw.LockRead();
          shared[name].push_back(true);
        } else {
          rw.LockWrite();
          shared[name].push_back(false);
        }
        continue;
      }
      ASSERT_EQ(mCs.count(name), 1u) << token;
      QSynch::CriticalSection& cs = *mCs[name];
      switch (op) {
        case '-': cs.Unlock(); break;
        case 't': ASSERT_TRUE(cs.TryLock()) << token; break;
        case 's': ASSERT_TRUE(cs.TryLock(QSynch::TryKind::kSpinBeforeLock)) << token; break;
        default: cs.Lock(); break;
      }
    }
  }


 private:
  std::map<char, std::unique_ptr<QSynch::CriticalSection>> mCs;
  std::map<char, std::unique_ptr<QSynch::RWLock>> mRw;
};

// Runs each phase of `script` ("|" between them) on a thread of its own, one
// after the other, each on locks of its own of the same categories: the
// order is one of categories, joined across threads and lock objects. (The
// race detector's own check, which follows lock objects, sees no inversion
// and stays quiet.)
void RunScript(int32_t base, const std::string& script) {
  std::istringstream in(script);
  std::string phase;
  while (std::getline(in, phase, '|')) {
    std::thread t([&] {
      LockSet locks(base);
      locks.RunPhase(phase);
      EXPECT_EQ(LockOrderChecker::HeldCount(), 0) << "phase leaves locks held: " << phase;
    });
    t.join();
  }
}

class LockOrderCheckerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LockOrderChecker::ForgetOrder();
    mPrevious = LockOrderChecker::SetReportHandler(&Record);
    std::lock_guard<std::mutex> g(GetRecorded().mutex);
    GetRecorded().reports.clear();
  }
  void TearDown() override {
    LockOrderChecker::SetReportHandler(mPrevious);
    LockOrderChecker::ForgetOrder();
  }
  static std::vector<LockOrderReport> Reports() {
    std::lock_guard<std::mutex> g(GetRecorded().mutex);
    return GetRecorded().reports;
  }

  LockOrderChecker::ReportHandler mPrevious = nullptr;
};

struct ScriptCase {
  const char* name;
  const char* script;
  // The one report expected (none when empty): its problem and its cycle as
  // script letters (for an inversion, taken -> ... -> held).
  std::optional<LockOrderProblem> problem;
  std::string cycle;
  // Edges "XY" (X held when Y was taken) the graph must have, and must not.
  std::vector<std::string> edges;
  std::vector<std::string> noEdges;
};

void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.name << ": " << c.script; }

const ScriptCase kScriptCases[] = {
    {"OppositeOrderOfTwo", "A B -B -A | B A -A -B", LockOrderProblem::kInversion, "AB", {"AB", "BA"}, {}},
    {"CycleThroughThree", "A B -B -A | B C -C -B | C A -A -C", LockOrderProblem::kInversion, "ABC",
     {"AB", "BC", "CA"}, {"AC"}},
    {"CycleFromHeldLocksDeeperInTheStack", "A B -B -A | B C -C -B | C X A -A -X -C", LockOrderProblem::kInversion,
     "ABC", {"CX", "XA"}, {}},
    {"SameOrderTwiceOnTwoThreads", "A B -B -A | A B -B -A | A -A", std::nullopt, "", {"AB"}, {"BA"}},
    {"ReentryUnderAnotherLockIsNoOrder", "A B A -A -B -A | A A B -B -A -A", std::nullopt, "", {"AB"}, {"BA"}},
    {"ReleasedLocksAreNotHeld", "A -A B -B | B -B A -A", std::nullopt, "", {}, {"AB", "BA"}},
    {"ReleaseOutOfOrderKeepsTheRest", "A B -A C -C -B", std::nullopt, "", {"AB", "BC"}, {"AC"}},
    {"ReadThenWriteInvertsWriteThenRead", "rX Y -Y -X | Y X -X -Y", LockOrderProblem::kInversion, "XY", {}, {}},
    {"ReadersInOppositeOrdersInvert", "rX rY -Y -X | rY rX -X -Y", LockOrderProblem::kInversion, "XY", {}, {}},
    {"ReadAndWriteOfOneLockShareTheOrder", "rX A -A -X | X A -A -X", std::nullopt, "", {"XA"}, {"AX"}},
    {"TwoLocksOfOneCategory", "A a -a -A", LockOrderProblem::kSameCategory, "AA", {}, {"AA"}},
    {"LockUnderALeaf", "L A -A -L", LockOrderProblem::kUnderLeaf, "LA", {}, {}},
    {"LeafTakenLastAndReentered", "A L L -L -L -A", std::nullopt, "", {"AL"}, {}},
    {"StandaloneTryRecordsNoOrderInto", "B tA -A -B | A B -B -A", std::nullopt, "", {"AB"}, {"BA"}},
    {"LockTakenByTryOrdersWhatFollows", "tA B -B -A | B A -A -B", LockOrderProblem::kInversion, "AB", {}, {}},
    {"SpinningTryIsCheckedAsLock", "B sA -A -B | A B -B -A", LockOrderProblem::kInversion, "BA", {}, {}},
};

class LockOrderScriptTest : public LockOrderCheckerTest, public ::testing::WithParamInterface<ScriptCase> {};

TEST_P(LockOrderScriptTest, ReportsExactlyTheProblemOfTheScript) {
  const ScriptCase& c = GetParam();
  const int32_t base = kBase;
  RunScript(base, c.script);

  const std::vector<LockOrderReport> reports = Reports();
  if (!c.problem) {
    EXPECT_TRUE(reports.empty()) << reports.front().text;
  } else {
    ASSERT_EQ(reports.size(), 1u);
    const LockOrderReport& r = reports.front();
    EXPECT_EQ(r.problem, *c.problem) << r.text;
    std::vector<int32_t> cycle;
    for (char name : c.cycle) cycle.push_back(CategoryOf(base, name));
    EXPECT_EQ(r.cycle, cycle) << r.text;
    if (*c.problem == LockOrderProblem::kInversion) {
      EXPECT_EQ(r.takenCategory, cycle.front());
      EXPECT_EQ(r.heldCategory, cycle.back());
    } else {
      EXPECT_EQ(r.heldCategory, cycle[0]);
      EXPECT_EQ(r.takenCategory, cycle[1]);
    }
    EXPECT_NE(r.text.find("Call stack here"), std::string::npos) << r.text;
  }
  for (const std::string& e : c.edges)
    EXPECT_TRUE(LockOrderChecker::HasEdge(Cat(base, e[0]), Cat(base, e[1]))) << "edge " << e;
  for (const std::string& e : c.noEdges)
    EXPECT_FALSE(LockOrderChecker::HasEdge(Cat(base, e[0]), Cat(base, e[1]))) << "edge " << e;
}

INSTANTIATE_TEST_SUITE_P(Scripts, LockOrderScriptTest, ::testing::ValuesIn(kScriptCases),
                         [](const ::testing::TestParamInfo<ScriptCase>& info) { return std::string(info.param.name); });

// Functions of their own, so that each shows in the stacks of the report.
[[gnu::noinline]] void TakeBUnderA(int32_t base) { LockSet(base).RunPhase("A B -B -A"); }
[[gnu::noinline]] void TakeAUnderB(int32_t base) { LockSet(base).RunPhase("B A -A -B"); }

// The report of an inversion names both categories and carries the stack of
// each path: where the new edge is taken and where the old one was first seen.
TEST_F(LockOrderCheckerTest, InversionReportCarriesBothCallStacks) {
  const int32_t base = kBase;
  std::thread([&] { TakeBUnderA(base); }).join();
  std::thread([&] { TakeAUnderB(base); }).join();
  const std::vector<LockOrderReport> reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  const std::string& text = reports.front().text;
  EXPECT_EQ(reports.front().heldCategory, CategoryOf(base, 'B'));
  EXPECT_EQ(reports.front().takenCategory, CategoryOf(base, 'A'));
  const size_t here = text.find("Call stack here");
  const size_t before = text.find("was first seen");
  ASSERT_NE(here, std::string::npos) << text;
  ASSERT_NE(before, std::string::npos) << text;
  ASSERT_LT(here, before) << text;
  EXPECT_NE(text.find("TakeAUnderB", here), std::string::npos) << text;
  EXPECT_LT(text.find("TakeAUnderB", here), before) << text;
  EXPECT_NE(text.find("TakeBUnderA", before), std::string::npos) << text;
}

// Each pair is reported once; the run goes on with the handler that records.
TEST_F(LockOrderCheckerTest, AnInversionSeenAgainIsNotReportedAgain) {
  RunScript(kBase, "A B -B -A | B A -A -B | B A -A -B | A B -B -A");
  EXPECT_EQ(Reports().size(), 1u);
}

// A read/write lock is not re-entrant: a second read by the thread that
// holds it is reported, as it waits for ever once a writer waits between the
// two. The checker's own entry points stand in for the lock here, as a real
// second take could hang the test.
TEST_F(LockOrderCheckerTest, ReadWriteLockTakenAgainByItsHolderIsReported) {
  const int32_t base = kBase;
  int rwLock = 0;
  int other = 0;
  LockOrderChecker::OnLock(&rwLock, QSynch::LockCategory(base), QSynch::LockMode::kShared, false);
  LockOrderChecker::OnLock(&other, QSynch::LockCategory(base + 1), QSynch::LockMode::kExclusive, true);
  LockOrderChecker::OnLock(&rwLock, QSynch::LockCategory(base), QSynch::LockMode::kShared, false);
  EXPECT_EQ(LockOrderChecker::HeldCount(), 2);
  LockOrderChecker::OnUnlock(&rwLock);
  LockOrderChecker::OnUnlock(&other);
  EXPECT_EQ(LockOrderChecker::HeldCount(), 1);
  LockOrderChecker::OnUnlock(&rwLock);
  EXPECT_EQ(LockOrderChecker::HeldCount(), 0);

  const std::vector<LockOrderReport> reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports.front().problem, LockOrderProblem::kRecursive);
  EXPECT_EQ(reports.front().heldCategory, base);
  // The re-entry added no edge from the other lock back to the held one.
  EXPECT_FALSE(LockOrderChecker::HasEdge(QSynch::LockCategory(base + 1), QSynch::LockCategory(base)));
}

// Without a handler of its own, a test program stops at the first inversion
// with the report on stderr, which fails the test.
TEST(LockOrderCheckerDeathTest, DefaultHandlerAbortsWithTheReport) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int32_t base = kBase;
  const std::string expected = "Lock-order inversion: .* takes category " + std::to_string(base) +
                               " .* while holding category " + std::to_string(base + 1);
  EXPECT_DEATH(
      {
        LockOrderChecker::SetReportHandler(nullptr);
        LockOrderChecker::ForgetOrder();
        RunScript(base, "A B -B -A | B A -A -B");
      },
      expected);
}

}  // namespace

#endif  // KOV_LOCK_ORDER_CHECK
