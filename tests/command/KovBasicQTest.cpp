#include "command/KovBasicQ.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "QBase/CallStack.h"
#include "QDataType/Clock.h"
#include "QSynch/LockOrderChecker.h"
#include "command/FakeCommand.h"
#include "support/LogCapture.h"

namespace {

using KovTest::FakeCommand;
using Queue = KovBasicQ<IKovZunCommand, KovZunCommandInfo>;
using SubQ = KovSubQ<IKovZunCommand, KovZunCommandInfo>;

const std::string kPuTrace = "Processing Unit Trace";

class KovBasicQTest : public KovTest::LoggedTest {
 protected:
  // Takes the next command without waiting; null when none waits.
  IKovZunCommand* TakeNow() {
    IKovZunCommand* lp = nullptr;
    return mQ.GetNext(&lp, 0) == KovQ_Success ? lp : nullptr;
  }
  FakeCommand& Cmd(int id, int type = 0) { return mCommands.emplace_back(id, type); }
  std::deque<FakeCommand> mCommands;  // outlive the queue, which releases them
  Queue mQ{u"CommandPU", 2147483647, -1};
};

TEST_F(KovBasicQTest, HandsOutInOrderAndPutBackKeepsThePlace) {
  FakeCommand &a = Cmd(1), &b = Cmd(2), &c = Cmd(3);
  ASSERT_EQ(mQ.Enqueue(&a, -1), KovQ_Success);
  ASSERT_EQ(mQ.Enqueue(&b, -1), KovQ_Success);
  ASSERT_EQ(mQ.Enqueue(&c, -1), KovQ_Success);
  EXPECT_EQ(a.Refs(), 1);

  EXPECT_EQ(TakeNow(), &a);
  EXPECT_EQ(a.Refs(), 2);  // the entry's and the taker's
  EXPECT_EQ(TakeNow(), &b);
  EXPECT_EQ(mQ.GetSize(), 3);
  EXPECT_EQ(mQ.GetWaitingCount(), 1);

  ASSERT_EQ(mQ.PutBack(&a, -1), KovQ_Success);
  EXPECT_EQ(mQ.GetWaitingCount(), 2);
  EXPECT_EQ(TakeNow(), &a);  // ahead of c, enqueued after it
  EXPECT_EQ(TakeNow(), &c);
  EXPECT_EQ(TakeNow(), nullptr);

  for (FakeCommand* p : {&a, &b, &c}) EXPECT_EQ(mQ.Dequeue(p, -1), KovQ_Success);
  EXPECT_EQ(mQ.GetSize(), 0);
  EXPECT_EQ(b.Refs(), 1);  // the entry's reference is gone, the taker's stays
}

TEST_F(KovBasicQTest, PutBackOfAnEntryInTheMiddleKeepsListOrder) {
  FakeCommand &a = Cmd(1), &b = Cmd(2), &c = Cmd(3), &d = Cmd(4);
  for (FakeCommand* p : {&a, &b, &c, &d}) ASSERT_EQ(mQ.Enqueue(p, -1), KovQ_Success);
  ASSERT_EQ(TakeNow(), &a);
  ASSERT_EQ(TakeNow(), &b);
  ASSERT_EQ(TakeNow(), &c);
  ASSERT_EQ(mQ.PutBack(&c, -1), KovQ_Success);
  ASSERT_EQ(mQ.PutBack(&a, -1), KovQ_Success);
  EXPECT_EQ(TakeNow(), &a);
  EXPECT_EQ(TakeNow(), &c);
  EXPECT_EQ(TakeNow(), &d);
}

class KovBasicQDuplicateTest : public KovBasicQTest, public ::testing::WithParamInterface<bool> {};

TEST_P(KovBasicQDuplicateTest, SecondEnqueueChangesNothingAndLogsWithDump) {
  const bool lTaken = GetParam();
  FakeCommand &a = Cmd(42);
  ASSERT_EQ(mQ.Enqueue(&a, -1), KovQ_Success);
  if (lTaken) {
    ASSERT_EQ(TakeNow(), &a);
  }
  const int lRefs = a.Refs();
  const int lWaiting = mQ.GetWaitingCount();
  mLog.Sink().Clear();

  EXPECT_EQ(mQ.Enqueue(&a, -1), KovQ_Success);

  EXPECT_EQ(mQ.GetSize(), 1);
  EXPECT_EQ(mQ.GetWaitingCount(), lWaiting);
  EXPECT_EQ(a.Refs(), lRefs);
  EXPECT_EQ(mLog.Count("Kernel", "Error", "KovBasicQ::Enqueue: job:42 already waiting in Q: CommandPU."), 1u);
  EXPECT_EQ(mLog.Count("Kernel", "Error", "--------------------- Dump CallStack -- begin ---------------------"), 1u);
  EXPECT_EQ(mLog.Count("Kernel", "Error", "--------------------- Dump CallStack -- end   ---------------------"), 1u);
  // The semaphore holds exactly one count per waiting entry.
  if (lTaken) {
    EXPECT_EQ(TakeNow(), nullptr);
  } else {
    EXPECT_EQ(TakeNow(), &a);
    EXPECT_EQ(TakeNow(), nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(WaitingOrTaken, KovBasicQDuplicateTest, ::testing::Bool());

TEST_F(KovBasicQTest, DequeueWaitingOfATakenCommandLeavesItAlone) {
  FakeCommand &a = Cmd(5);
  ASSERT_EQ(mQ.Enqueue(&a, -1), KovQ_Success);
  ASSERT_EQ(TakeNow(), &a);
  mLog.Sink().Clear();

  EXPECT_EQ(mQ.DequeueWaiting(&a, -1), KovQ_NotFound);

  EXPECT_EQ(mLog.Count("Kernel", kPuTrace,
                       "KovBasicQ::Trace: Name: CommandPU: DequeueWaiting(): job being dequeued is not in the waiting "
                       "list!!"),
            1u);
  EXPECT_EQ(mQ.GetSize(), 1);
  EXPECT_EQ(mQ.GetWaitingCount(), 0);
  EXPECT_EQ(TakeNow(), nullptr);
  EXPECT_EQ(mQ.Dequeue(&a, -1), KovQ_Success);
}

TEST_F(KovBasicQTest, DequeueWaitingRemovesAWaitingCommandAndItsCount) {
  FakeCommand &a = Cmd(1), &b = Cmd(2);
  ASSERT_EQ(mQ.Enqueue(&a, -1), KovQ_Success);
  ASSERT_EQ(mQ.Enqueue(&b, -1), KovQ_Success);
  EXPECT_EQ(mQ.DequeueWaiting(&a, -1), KovQ_Success);
  EXPECT_EQ(a.Refs(), 0);
  EXPECT_EQ(mQ.GetSize(), 1);
  EXPECT_EQ(TakeNow(), &b);
  EXPECT_EQ(TakeNow(), nullptr);
}

TEST_F(KovBasicQTest, DequeueOfATakenCommandKeepsTheCounts) {
  FakeCommand &a = Cmd(1), &b = Cmd(2);
  ASSERT_EQ(mQ.Enqueue(&a, -1), KovQ_Success);
  ASSERT_EQ(mQ.Enqueue(&b, -1), KovQ_Success);
  ASSERT_EQ(TakeNow(), &a);
  EXPECT_EQ(mQ.Dequeue(&a, -1), KovQ_Success);
  EXPECT_EQ(mQ.GetSize(), 1);
  EXPECT_EQ(mQ.GetWaitingCount(), 1);
  EXPECT_EQ(TakeNow(), &b);
  EXPECT_EQ(TakeNow(), nullptr);
}

TEST_F(KovBasicQTest, DequeueOfAWaitingCommandAlsoTakesItsCount) {
  FakeCommand &a = Cmd(1);
  ASSERT_EQ(mQ.Enqueue(&a, -1), KovQ_Success);
  EXPECT_EQ(mQ.Dequeue(&a, -1), KovQ_Success);
  EXPECT_EQ(mQ.GetWaitingCount(), 0);
  EXPECT_EQ(TakeNow(), nullptr);
  // A later command is handed out normally.
  FakeCommand &b = Cmd(2);
  ASSERT_EQ(mQ.Enqueue(&b, -1), KovQ_Success);
  EXPECT_EQ(TakeNow(), &b);
}

TEST_F(KovBasicQTest, PutBackAndReleaseDropsTheTakersReferenceBeforeTheCommandWaitsAgain) {
  FakeCommand &a = Cmd(1), &b = Cmd(2);
  ASSERT_EQ(mQ.Enqueue(&a, -1), KovQ_Success);
  ASSERT_EQ(mQ.Enqueue(&b, -1), KovQ_Success);
  ASSERT_EQ(TakeNow(), &a);
  ASSERT_EQ(a.Refs(), 2);  // the entry's and the taker's
  // The next taker must find only the entry's reference beside its own.
  std::vector<int> lSeenByNextTaker;
  a.SetOnAddRef([&](int refs) { lSeenByNextTaker.push_back(refs); });

  ASSERT_EQ(mQ.PutBackAndRelease(&a), KovQ_Success);
  EXPECT_EQ(a.Refs(), 1);
  EXPECT_EQ(mQ.GetWaitingCount(), 2);
  EXPECT_EQ(TakeNow(), &a);  // in its old place, ahead of b
  EXPECT_EQ(lSeenByNextTaker, std::vector<int>{2});

  // An entry that already waits is not counted twice; the caller's
  // reference goes all the same.
  a.SetOnAddRef({});
  ASSERT_EQ(mQ.PutBack(&a, -1), KovQ_Success);
  a.AddRef();  // a caller holding a reference on the waiting command
  EXPECT_EQ(mQ.PutBackAndRelease(&a), KovQ_Success);
  EXPECT_EQ(a.Refs(), 2);  // the entry's and the one from TakeNow above
  EXPECT_EQ(mQ.GetWaitingCount(), 2);
  EXPECT_EQ(mQ.PutBackAndRelease(nullptr), KovQ_NullItem);
}

TEST_F(KovBasicQTest, PutBackOfAWaitingCommandDoesNotCountItTwice) {
  FakeCommand &a = Cmd(1);
  ASSERT_EQ(mQ.Enqueue(&a, -1), KovQ_Success);
  EXPECT_EQ(mQ.PutBack(&a, -1), KovQ_Success);
  EXPECT_EQ(mQ.GetWaitingCount(), 1);
  EXPECT_EQ(TakeNow(), &a);
  EXPECT_EQ(TakeNow(), nullptr);
}

struct FailureCase {
  const char* name;
  int (*op)(Queue&, IKovZunCommand*);
  const char* text;
};

TEST_F(KovBasicQTest, FailuresReturnNotFoundAndTraceTheirText) {
  const FailureCase lCases[] = {
      {"Dequeue", [](Queue& q, IKovZunCommand* c) { return q.Dequeue(c, -1); },
       "Dequeue(): job being dequeued is not in the running list!!"},
      {"DequeueWaiting", [](Queue& q, IKovZunCommand* c) { return q.DequeueWaiting(c, -1); },
       "DequeueWaiting(): job being dequeued is not in the waiting list!!"},
      {"PutBack", [](Queue& q, IKovZunCommand* c) { return q.PutBack(c, -1); },
       "PutBack(): job being put back is not in the queue!!"},
      {"PutBackAndRelease", [](Queue& q, IKovZunCommand* c) { return q.PutBackAndRelease(c); },
       "PutBack(): job being put back is not in the queue!!"},
  };
  FakeCommand &lQueued = Cmd(1), &lAbsent = Cmd(2);
  ASSERT_EQ(mQ.Enqueue(&lQueued, -1), KovQ_Success);
  for (const FailureCase& c : lCases) {
    SCOPED_TRACE(c.name);
    mLog.Sink().Clear();
    EXPECT_EQ(c.op(mQ, &lAbsent), KovQ_NotFound);
    EXPECT_EQ(lAbsent.Refs(), 0);  // a failure drops no reference
    auto r = mLog.Sink().Records();
    ASSERT_EQ(r.size(), 3u);  // name and text, the one entry, the counters
    EXPECT_EQ(r[0].text, std::string("KovBasicQ::Trace: Name: CommandPU: ") + c.text);
    EXPECT_NE(r[1].text.find("Job = 1w"), std::string::npos) << r[1].text;
    EXPECT_NE(r[2].text.find("mSize:1, mWaiting:1, mExecuting:0."), std::string::npos) << r[2].text;
    EXPECT_EQ(mQ.GetSize(), 1);
  }
}

TEST_F(KovBasicQTest, NullCommandIsRefusedEverywhereWithoutALine) {
  EXPECT_EQ(mQ.Enqueue(nullptr, -1), KovQ_NullItem);
  EXPECT_EQ(mQ.Dequeue(nullptr, -1), KovQ_NullItem);
  EXPECT_EQ(mQ.DequeueWaiting(nullptr, -1), KovQ_NullItem);
  EXPECT_EQ(mQ.PutBack(nullptr, -1), KovQ_NullItem);
  SubQ* lpFound = &mQ;
  EXPECT_EQ(mQ.Find(nullptr, &lpFound), 0);
  EXPECT_EQ(lpFound, nullptr);
  EXPECT_EQ(mQ.GetSize(), 0);
  EXPECT_TRUE(mLog.Sink().Records().empty());
}

TEST_F(KovBasicQTest, FullQueueRefusesWithTrace) {
  Queue lSmall(u"Small", 2, 7);
  FakeCommand &a = Cmd(1), &b = Cmd(2), &c = Cmd(3);
  ASSERT_EQ(lSmall.Enqueue(&a, -1), KovQ_Success);
  ASSERT_EQ(lSmall.Enqueue(&b, -1), KovQ_Success);
  EXPECT_EQ(lSmall.Enqueue(&c, -1), KovQ_Full);
  EXPECT_EQ(c.Refs(), 0);
  EXPECT_EQ(lSmall.GetSize(), 2);
  EXPECT_EQ(mLog.Count("Kernel", kPuTrace, "KovBasicQ::Trace: Name: Small: Enqueue(): Max Size exceeded"), 1u);
  EXPECT_EQ(lSmall.GetQParam(), 7);
  EXPECT_TRUE(lSmall.SetQParam(9));
  EXPECT_EQ(lSmall.GetQParam(), 9);
}

TEST_F(KovBasicQTest, TraceShowsATakenEntryAsC0) {
  FakeCommand &a = Cmd(17), &b = Cmd(18);
  ASSERT_EQ(mQ.Enqueue(&a, -1), KovQ_Success);
  ASSERT_EQ(mQ.Enqueue(&b, -1), KovQ_Success);
  ASSERT_EQ(TakeNow(), &a);
  mLog.Sink().Clear();
  mQ.Trace(u"look", true);
  auto r = mLog.Sink().Records();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].text, "KovBasicQ::Trace: Name: CommandPU: look");
  EXPECT_EQ(r[1].text.rfind("JobNode:0 = ", 0), 0u) << r[1].text;
  EXPECT_NE(r[1].text.find(", Job = 17c0, mNext = "), std::string::npos) << r[1].text;
  EXPECT_NE(r[2].text.find(", Job = 18w, mNext = "), std::string::npos) << r[2].text;
  EXPECT_NE(r[3].text.find("mSize:2, mWaiting:1, mExecuting:0."), std::string::npos) << r[3].text;
  for (auto& rec : r) EXPECT_EQ(rec.level, kPuTrace);
}

TEST_F(KovBasicQTest, FindAndGetByIdSeeWaitingAndTakenCommands) {
  FakeCommand &a = Cmd(1), &b = Cmd(2), &lAbsent = Cmd(3);
  ASSERT_EQ(mQ.Enqueue(&a, -1), KovQ_Success);
  ASSERT_EQ(mQ.Enqueue(&b, -1), KovQ_Success);
  ASSERT_EQ(TakeNow(), &a);
  SubQ* lpQ = nullptr;
  EXPECT_EQ(mQ.Find(&a, &lpQ), 1);
  EXPECT_EQ(lpQ, &mQ);
  EXPECT_EQ(mQ.Find(&b, &lpQ), 1);
  EXPECT_EQ(lpQ, &mQ);
  EXPECT_EQ(mQ.Find(&lAbsent, &lpQ), 0);
  EXPECT_EQ(lpQ, nullptr);
  EXPECT_EQ(mQ.FindById(2, nullptr), 1);

  const int lRefs = b.Refs();
  EXPECT_EQ(mQ.GetById(2, &lpQ), &b);
  EXPECT_EQ(lpQ, &mQ);
  EXPECT_EQ(b.Refs(), lRefs + 1);
  EXPECT_EQ(mQ.GetWaitingById(1, &lpQ), &a);
  EXPECT_EQ(mQ.GetById(3, &lpQ), nullptr);
  EXPECT_EQ(lpQ, nullptr);
}

TEST_F(KovBasicQTest, CollectInfoStopsAtTheCapacity) {
  FakeCommand &a = Cmd(1, 10), &b = Cmd(2, 20), &c = Cmd(3, 30);
  for (FakeCommand* p : {&a, &b, &c}) ASSERT_EQ(mQ.Enqueue(p, -1), KovQ_Success);
  KovZunCommandInfo lInfos[2];
  int lCount = -1;
  ASSERT_TRUE(mQ.CollectInfo(lInfos, 2, &lCount));
  EXPECT_EQ(lCount, 2);
  EXPECT_EQ(lInfos[0], KovZunCommandInfo(1, 10));
  EXPECT_EQ(lInfos[1], KovZunCommandInfo(2, 20));

  KovZunCommandInfo lAll[5];
  ASSERT_TRUE(mQ.CollectInfo(lAll, 5, &lCount));
  EXPECT_EQ(lCount, 3);
  EXPECT_EQ(lAll[2], KovZunCommandInfo(3, 30));

  b.SetInfoFails(true);
  lCount = -1;
  EXPECT_FALSE(mQ.CollectInfo(lAll, 5, &lCount));
  EXPECT_EQ(lCount, -1);
}

TEST_F(KovBasicQTest, InfoAssignmentCopiesBothWords) {
  KovZunCommandInfo lA(7, 9), lB;
  lB = lA;
  EXPECT_EQ(lB.GetWord0(), 7u);
  EXPECT_EQ(lB.GetWord1(), 9u);
}

TEST_F(KovBasicQTest, GetNextOnAnEmptyQueueWaitsItsTimeOnTheClock) {
  QDataType::ScopedManualClock lClock;
  const int64_t lStart = lClock->NowMs();
  IKovZunCommand* lpOut = reinterpret_cast<IKovZunCommand*>(0x1);
  auto lResult = std::async(std::launch::async, [&] { return mQ.GetNext(&lpOut, 10000); });
  while (lResult.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) lClock->Advance(500);
  EXPECT_EQ(lResult.get(), KovQ_Empty);
  EXPECT_GE(lClock->NowMs() - lStart, 10000);
  EXPECT_EQ(lpOut, reinterpret_cast<IKovZunCommand*>(0x1));
}

TEST_F(KovBasicQTest, GetNextWithoutLimitReturnsOnceACommandComes) {
  FakeCommand &a = Cmd(1);
  std::promise<void> lStarted;
  auto lResult = std::async(std::launch::async, [&] {
    lStarted.set_value();
    IKovZunCommand* lp = nullptr;
    const int r = mQ.GetNext(&lp, -1);
    return std::make_pair(r, lp);
  });
  lStarted.get_future().wait();
  ASSERT_EQ(mQ.Enqueue(&a, -1), KovQ_Success);
  auto [lCode, lpGot] = lResult.get();
  EXPECT_EQ(lCode, KovQ_Success);
  EXPECT_EQ(lpGot, &a);
}

TEST_F(KovBasicQTest, WithdrawWaitingReportsWhereTheCommandWas) {
  FakeCommand &a = Cmd(1), &b = Cmd(2), &lAbsent = Cmd(3);
  ASSERT_EQ(mQ.Enqueue(&a, -1), KovQ_Success);
  ASSERT_EQ(mQ.Enqueue(&b, -1), KovQ_Success);
  ASSERT_EQ(TakeNow(), &a);
  int lId = -7;
  EXPECT_EQ(mQ.WithdrawWaiting(&lAbsent, &lId), Queue::WithdrawResult::Absent);
  EXPECT_EQ(lId, -7);
  EXPECT_EQ(mQ.WithdrawWaiting(&a, &lId), Queue::WithdrawResult::Taken);
  EXPECT_EQ(lId, 1);
  EXPECT_EQ(mQ.WithdrawWaiting(&b, &lId), Queue::WithdrawResult::Withdrawn);
  EXPECT_EQ(lId, 2);
  EXPECT_EQ(mQ.GetSize(), 1);
  EXPECT_EQ(TakeNow(), nullptr);
}

TEST_F(KovBasicQTest, DestructionReleasesEveryEntryButDeletesNothing) {
  FakeCommand &a = Cmd(1), &b = Cmd(2);
  {
    Queue lQ(nullptr, 10, -1);
    EXPECT_EQ(lQ.GetName(), u"");
    ASSERT_EQ(lQ.Enqueue(&a, -1), KovQ_Success);
    ASSERT_EQ(lQ.Enqueue(&b, -1), KovQ_Success);
    IKovZunCommand* lp = nullptr;
    ASSERT_EQ(lQ.GetNext(&lp, 0), KovQ_Success);
  }
  EXPECT_EQ(a.Refs(), 1);  // the taker's reference only
  EXPECT_EQ(b.Refs(), 0);
  EXPECT_EQ(a.Trace()->deleted.load(), 0);
}

#if KOV_LOCK_ORDER_CHECK
// The reports of the lock-order check while the test below runs, in place
// of the default handler's abort.
std::vector<QSynch::LockOrderReport>& LockReports() {
  static std::vector<QSynch::LockOrderReport> sReports;
  return sReports;
}
void RecordLockReport(const QSynch::LockOrderReport& report) { LockReports().push_back(report); }

// Installs the recording handler for its scope, on an order learnt afresh.
class RecordedLockOrder {
 public:
  RecordedLockOrder() : mPrevious(QSynch::LockOrderChecker::SetReportHandler(&RecordLockReport)) {
    QSynch::LockOrderChecker::ForgetOrder();
    LockReports().clear();
  }
  ~RecordedLockOrder() { QSynch::LockOrderChecker::SetReportHandler(mPrevious); }
  RecordedLockOrder(const RecordedLockOrder&) = delete;
  RecordedLockOrder& operator=(const RecordedLockOrder&) = delete;

 private:
  QSynch::LockOrderChecker::ReportHandler mPrevious;
};

bool HasEdge(int32_t held, int32_t taken) {
  return QSynch::LockOrderChecker::HasEdge(QSynch::LockCategory(held), QSynch::LockCategory(taken));
}

// Every operation, the walks over all entries (which hold every stripe lock
// at once) and the destruction included, takes the queue's locks in an order
// the lock-order check accepts and learns: the wait list's lock before any
// stripe's, the stripes in stripe order, never two locks of one category.
TEST_F(KovBasicQTest, EveryOperationTakesItsLocksInAnOrderTheLockOrderCheckAccepts) {
  {
    RecordedLockOrder lRecorded;
    Queue lQ(u"Order", 1000, -1);
    // Enough commands that every stripe's lock is taken by the single-entry
    // operations too.
    std::vector<FakeCommand*> lCommands;
    for (int i = 0; i < 512; ++i) lCommands.push_back(&Cmd(i, i % 7));
    for (FakeCommand* p : lCommands) ASSERT_EQ(lQ.Enqueue(p, -1), KovQ_Success);
    ASSERT_EQ(lQ.Enqueue(lCommands[0], -1), KovQ_Success);  // a duplicate: logged under its stripe lock
    IKovZunCommand* lpTaken = nullptr;
    for (size_t i = 0; i < lCommands.size() / 2; ++i) {
      ASSERT_EQ(lQ.GetNext(&lpTaken, 0), KovQ_Success);
      if (i % 4 == 0) {
        ASSERT_EQ(lQ.PutBackAndRelease(lpTaken), KovQ_Success);
      } else if (i % 4 == 1) {
        ASSERT_EQ(lQ.PutBack(lpTaken, -1), KovQ_Success);
        lpTaken->Release();
      } else {
        ASSERT_EQ(lQ.Dequeue(lpTaken, -1), KovQ_Success);  // taken: its stripe lock alone
        lpTaken->Release();
      }
    }
    ASSERT_EQ(lQ.GetNext(&lpTaken, 0), KovQ_Success);  // stays taken into the walks
    lQ.Trace(u"order", true);
    std::vector<KovZunCommandInfo> lInfos(lCommands.size());
    int lCount = 0;
    ASSERT_TRUE(lQ.CollectInfo(lInfos.data(), static_cast<int>(lInfos.size()), &lCount));
    SubQ* lpSubQ = nullptr;
    EXPECT_EQ(lQ.Find(lpTaken, &lpSubQ), 1);
    EXPECT_EQ(lQ.FindById(lpTaken->GetId(), &lpSubQ), 1);
    IKovZunCommand* lpFound = lQ.GetById(lpTaken->GetId(), &lpSubQ);
    ASSERT_EQ(lpFound, lpTaken);
    lpFound->Release();
    IKovZunCommand* lpOldest = nullptr;
    ASSERT_EQ(lQ.GetNextTaken(&lpOldest), KovQ_Success);
    lpOldest->Release();
    int lRemoved = 0;
    for (FakeCommand* p : lCommands) {
      if (p == lpTaken) continue;
      int lId = -1;
      switch (lRemoved++ % 3) {
        case 0: static_cast<void>(lQ.Dequeue(p, -1)); break;  // waiting: both locks
        case 1: static_cast<void>(lQ.DequeueWaiting(p, -1)); break;
        default: static_cast<void>(lQ.WithdrawWaiting(p, &lId)); break;
      }
    }
    EXPECT_EQ(lQ.GetSize(), 1);
    EXPECT_EQ(lQ.GetWaitingCount(), 0);
    lQ.WakeWaiters(1);
    EXPECT_EQ(lQ.GetNext(&lpFound, 0), KovQ_Empty);
    lpTaken->Release();  // the entry's reference goes with the queue
  }
  for (const QSynch::LockOrderReport& lReport : LockReports()) ADD_FAILURE() << lReport.text;
  for (int i = 0; i < Queue::kStripes; ++i) {
    EXPECT_TRUE(HasEdge(Queue::kQLockCategory, Queue::kStripeLockCategory + i)) << "stripe " << i;
    EXPECT_FALSE(HasEdge(Queue::kStripeLockCategory + i, Queue::kQLockCategory)) << "stripe " << i;
  }
  for (int i = 0; i + 1 < Queue::kStripes; ++i) {
    EXPECT_TRUE(HasEdge(Queue::kStripeLockCategory + i, Queue::kStripeLockCategory + i + 1)) << "stripe " << i;
    EXPECT_FALSE(HasEdge(Queue::kStripeLockCategory + i + 1, Queue::kStripeLockCategory + i)) << "stripe " << i;
  }
}
#endif  // KOV_LOCK_ORDER_CHECK

}  // namespace

namespace {

// A wake-up count meant for one taker can be taken by another; an interrupt
// reaches exactly the taker whose flag is set, and takes no count from the
// others. The waits are long but finite, so that a fault fails the test
// rather than hanging it.
TEST_F(KovBasicQTest, InterruptEndsOnlyTheWaitWhoseFlagIsSet) {
  FakeCommand &a = Cmd(1), &b = Cmd(2);
  constexpr int kLongWaitMs = 60'000;
  std::atomic<bool> lCancelled{false}, lKept{false};
  std::promise<void> lCancelledStarted, lKeptStarted;
  auto lCancelledTaker = std::async(std::launch::async, [&] {
    lCancelledStarted.set_value();
    IKovZunCommand* lp = nullptr;
    return mQ.GetNext(&lp, kLongWaitMs, &lCancelled);
  });
  auto lKeptTaker = std::async(std::launch::async, [&] {
    lKeptStarted.set_value();
    IKovZunCommand* lp = nullptr;
    return mQ.GetNext(&lp, kLongWaitMs, &lKept) == KovQ_Success ? lp : nullptr;
  });
  lCancelledStarted.get_future().wait();
  lKeptStarted.get_future().wait();
  lCancelled = true;
  mQ.InterruptWaiters();
  ASSERT_EQ(lCancelledTaker.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(lCancelledTaker.get(), KovQ_Empty);
  ASSERT_EQ(mQ.Enqueue(&a, -1), KovQ_Success);
  EXPECT_EQ(lKeptTaker.get(), &a);  // still waiting, and its count was left for it

  // A taker whose flag is set before it calls does not wait and takes nothing.
  ASSERT_EQ(mQ.Enqueue(&b, -1), KovQ_Success);
  IKovZunCommand* lp = nullptr;
  EXPECT_EQ(mQ.GetNext(&lp, kLongWaitMs, &lCancelled), KovQ_Empty);
  EXPECT_EQ(TakeNow(), &b);
}

TEST_F(KovBasicQTest, WakeUpsReturnEmptyAtOnceAndDoNotPileUp) {
  FakeCommand &a = Cmd(1), &b = Cmd(2);
  for (int i = 0; i < 3; ++i) mQ.WakeWaiters(2);
  ASSERT_EQ(mQ.Enqueue(&a, -1), KovQ_Success);
  IKovZunCommand* lp = nullptr;
  EXPECT_EQ(mQ.GetNext(&lp, -1), KovQ_Success);  // a waiting entry goes first
  EXPECT_EQ(lp, &a);
  EXPECT_EQ(mQ.GetNext(&lp, -1), KovQ_Empty);  // the two wake-ups
  EXPECT_EQ(mQ.GetNext(&lp, -1), KovQ_Empty);
  auto lNext = std::async(std::launch::async, [&] {
    IKovZunCommand* lpGot = nullptr;
    return mQ.GetNext(&lpGot, -1) == KovQ_Success ? lpGot : nullptr;
  });
  ASSERT_EQ(mQ.Enqueue(&b, -1), KovQ_Success);
  EXPECT_EQ(lNext.get(), &b);  // no third wake-up was left
}

}  // namespace

namespace {

// Many entries (the identity index grows several times) removed every way
// the queue offers: what was removed is no longer found and may be queued
// again as a new entry; what stays is found and handed out in list order.
TEST_F(KovBasicQTest, EveryRemovalLeavesTheLookupsAndTheOrderRight) {
  constexpr int kCount = 600;
  std::vector<FakeCommand*> lAll;
  for (int i = 0; i < kCount; ++i) lAll.push_back(&Cmd(i + 1));
  for (FakeCommand* p : lAll) ASSERT_EQ(mQ.Enqueue(p, -1), KovQ_Success);
  for (FakeCommand* p : lAll) {
    SubQ* lpQ = nullptr;
    ASSERT_EQ(mQ.Find(p, &lpQ), 1) << p->GetId();
  }

  // Take the first 200: dequeue the even ones, put the odd ones back.
  for (int i = 0; i < 200; ++i) ASSERT_EQ(TakeNow(), lAll[i]);
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(i % 2 == 0 ? mQ.Dequeue(lAll[i], -1) : mQ.PutBack(lAll[i], -1), KovQ_Success) << i;
  }
  // Of the waiting ones, remove 200..299 with DequeueWaiting, 300..399 with WithdrawWaiting.
  for (int i = 200; i < 300; ++i) ASSERT_EQ(mQ.DequeueWaiting(lAll[i], -1), KovQ_Success) << i;
  int lId = 0;
  for (int i = 300; i < 400; ++i) ASSERT_EQ(mQ.WithdrawWaiting(lAll[i], &lId), Queue::WithdrawResult::Withdrawn) << i;

  auto lRemoved = [](int i) { return (i < 200 && i % 2 == 0) || (i >= 200 && i < 400); };
  for (int i = 0; i < kCount; ++i) {
    SubQ* lpQ = &mQ;
    EXPECT_EQ(mQ.Find(lAll[i], &lpQ), lRemoved(i) ? 0 : 1) << i;
    EXPECT_EQ(lpQ, lRemoved(i) ? nullptr : &mQ) << i;
    EXPECT_EQ(mQ.FindById(i + 1, nullptr), lRemoved(i) ? 0 : 1) << i;
  }
  EXPECT_EQ(mQ.GetSize(), kCount - 300);
  EXPECT_EQ(mQ.GetWaitingCount(), kCount - 300);

  // A removed command comes back as a new entry, at the end, without the
  // duplicate report.
  mLog.Sink().Clear();
  for (int i = 0; i < kCount; ++i) {
    if (lRemoved(i)) {
      ASSERT_EQ(mQ.Enqueue(lAll[i], -1), KovQ_Success) << i;
    }
  }
  EXPECT_EQ(mLog.CountContaining("Kernel", "Error", "already waiting"), 0u);
  EXPECT_EQ(mQ.GetSize(), kCount);

  // Hand-out order: the put-back odd ones of 0..199 in their places, then
  // 400..599, then the re-queued ones in the order they came back.
  std::vector<FakeCommand*> lExpected;
  for (int i = 1; i < 200; i += 2) lExpected.push_back(lAll[i]);
  for (int i = 400; i < kCount; ++i) lExpected.push_back(lAll[i]);
  for (int i = 0; i < kCount; ++i) {
    if (lRemoved(i)) lExpected.push_back(lAll[i]);
  }
  std::vector<FakeCommand*> lGot;
  while (IKovZunCommand* lp = TakeNow()) lGot.push_back(static_cast<FakeCommand*>(lp));
  EXPECT_EQ(lGot, lExpected);
  for (FakeCommand* p : lAll) ASSERT_EQ(mQ.Dequeue(p, -1), KovQ_Success);
  EXPECT_EQ(mQ.GetSize(), 0);
}

}  // namespace

namespace {

// Thousands of commands, so that each part of the identity index holds many
// of them and look-ups collide, wrap around and see removals move others;
// random operations checked after each step against a model: the entries in
// list order, each waiting or taken.
TEST_F(KovBasicQTest, RandomOperationsOnThousandsOfCommandsMatchAModel) {
  constexpr int kCommands = 2000;
  constexpr int kSteps = 25000;
  // Each failing look-up traces the whole queue on this router: thousands of
  // lines every time.
  mLog.Enable("Kernel", kPuTrace, false);
  struct Entry {
    FakeCommand* command;
    bool taken;
  };
  std::vector<FakeCommand*> lAll;
  for (int i = 0; i < kCommands; ++i) lAll.push_back(&Cmd(i + 1));
  std::vector<int> lHandedOut(kCommands, 0);
  std::vector<Entry> lModel;
  auto lFind = [&](FakeCommand* p) {
    return std::find_if(lModel.begin(), lModel.end(), [p](const Entry& e) { return e.command == p; });
  };
  std::mt19937 lRandom(7);
  // Enqueues outnumber removals, so that the queue fills up to the
  // thousands and then stays there.
  std::discrete_distribution<int> lOp({30, 25, 15, 8, 10, 8, 4});
  std::uniform_int_distribution<int> lWhich(0, kCommands - 1);
  for (int lStep = 0; lStep < kSteps; ++lStep) {
    const int c = lWhich(lRandom);
    FakeCommand* lpItem = lAll[c];
    const auto it = lFind(lpItem);
    switch (lOp(lRandom)) {
      case 0:  // Enqueue (duplicates, with their call-stack dumps, have their own test)
        if (it == lModel.end()) {
          ASSERT_EQ(mQ.Enqueue(lpItem, -1), KovQ_Success) << lStep;
          lModel.push_back({lpItem, false});
        }
        break;
      case 1: {  // the oldest waiting command is handed out
        const auto lFirst = std::find_if(lModel.begin(), lModel.end(), [](const Entry& e) { return !e.taken; });
        IKovZunCommand* lpGot = TakeNow();
        ASSERT_EQ(lpGot, lFirst == lModel.end() ? nullptr : lFirst->command) << lStep;
        if (lFirst != lModel.end()) {
          lFirst->taken = true;
          ++lHandedOut[lFirst->command->GetId() - 1];
        }
        break;
      }
      case 2:  // Dequeue, waiting or taken
        ASSERT_EQ(mQ.Dequeue(lpItem, -1), it == lModel.end() ? KovQ_NotFound : KovQ_Success) << lStep;
        if (it != lModel.end()) lModel.erase(it);
        break;
      case 3: {  // DequeueWaiting leaves a taken command alone
        const bool lWaiting = it != lModel.end() && !it->taken;
        ASSERT_EQ(mQ.DequeueWaiting(lpItem, -1), lWaiting ? KovQ_Success : KovQ_NotFound) << lStep;
        if (lWaiting) lModel.erase(it);
        break;
      }
      case 4:  // PutBack: waiting again, in its place
        ASSERT_EQ(mQ.PutBack(lpItem, -1), it == lModel.end() ? KovQ_NotFound : KovQ_Success) << lStep;
        if (it != lModel.end()) it->taken = false;
        break;
      case 5: {  // WithdrawWaiting
        int lId = -1;
        const Queue::WithdrawResult lResult = mQ.WithdrawWaiting(lpItem, &lId);
        if (it == lModel.end()) {
          ASSERT_EQ(lResult, Queue::WithdrawResult::Absent) << lStep;
        } else {
          ASSERT_EQ(lId, c + 1) << lStep;
          ASSERT_EQ(lResult, it->taken ? Queue::WithdrawResult::Taken : Queue::WithdrawResult::Withdrawn) << lStep;
          if (!it->taken) lModel.erase(it);
        }
        break;
      }
      default: {  // look-ups see waiting and taken commands alike
        SubQ* lpQ = nullptr;
        ASSERT_EQ(mQ.Find(lpItem, &lpQ), it == lModel.end() ? 0 : 1) << lStep;
        break;
      }
    }
    ASSERT_EQ(mQ.GetSize(), static_cast<int>(lModel.size())) << lStep;
    if (lStep % 97 == 0) {
      const auto lWaiting = std::count_if(lModel.begin(), lModel.end(), [](const Entry& e) { return !e.taken; });
      ASSERT_EQ(mQ.GetWaitingCount(), static_cast<int>(lWaiting)) << lStep;
    }
  }
  EXPECT_GT(lModel.size(), 1000u);  // the queue really held thousands

  // Every command holds one reference per entry and one per hand-out.
  for (int i = 0; i < kCommands; ++i) {
    EXPECT_EQ(lAll[i]->Refs(), (lFind(lAll[i]) != lModel.end() ? 1 : 0) + lHandedOut[i]) << i;
  }
  // The whole list in order, taken entries in their places (CollectInfo
  // writes each command's id into the first word).
  std::vector<KovZunCommandInfo> lInfos(lModel.size());
  int lCount = 0;
  ASSERT_TRUE(mQ.CollectInfo(lInfos.data(), static_cast<int>(lInfos.size()), &lCount));
  ASSERT_EQ(lCount, static_cast<int>(lModel.size()));
  for (size_t i = 0; i < lModel.size(); ++i) {
    EXPECT_EQ(static_cast<int>(lInfos[i].GetWord0()), lModel[i].command->GetId()) << i;
  }
  // What waits is handed out in list order.
  for (const Entry& e : lModel) {
    if (!e.taken) {
      ASSERT_EQ(TakeNow(), e.command);
    }
  }
  EXPECT_EQ(TakeNow(), nullptr);
}

// Hosts entering commands into a small queue on several threads while
// takers take and remove them: the size never passes the maximum, every
// refused Enqueue found the queue full and took no reference, and every
// accepted command is handed out once.
TEST_F(KovBasicQTest, ConcurrentEnqueuesNeverPassTheMaximumSize) {
  constexpr int kMaxSize = 16;
  constexpr int kHosts = 4;
  constexpr int kTakers = 2;
  constexpr int kPerHost = 500;  // each host enters its own, again once they are back
  constexpr auto kRunTime = std::chrono::seconds(1);
  mLog.Enable("Kernel", kPuTrace, false);  // a refused Enqueue traces the queue
  Queue lQ(u"Small", kMaxSize, -1);
  std::deque<FakeCommand> lCommands;
  for (int i = 0; i < kHosts * kPerHost; ++i) lCommands.emplace_back(i + 1);

  std::atomic<bool> lHostsDone{false};
  std::atomic<int> lAccepted{0}, lRefused{0}, lTaken{0}, lLargest{0};
  const auto lEnd = std::chrono::steady_clock::now() + kRunTime;
  std::vector<std::thread> lHosts;
  for (int h = 0; h < kHosts; ++h) {
    lHosts.emplace_back([&, h] {
      for (int i = 0; std::chrono::steady_clock::now() < lEnd; i = (i + 1) % kPerHost) {
        FakeCommand& lCommand = lCommands[h * kPerHost + i];
        // No reference left: out of the queue and given back by its taker.
        if (lCommand.Refs() != 0) continue;
        const int lResult = lQ.Enqueue(&lCommand, -1);
        if (lResult == KovQ_Success) {
          lAccepted.fetch_add(1);
        } else {
          EXPECT_EQ(lResult, KovQ_Full);
          EXPECT_EQ(lCommand.Refs(), 0);
          lRefused.fetch_add(1);
        }
        const int lSize = lQ.GetSize();
        EXPECT_LE(lSize, kMaxSize);
        int lSeen = lLargest.load();
        while (lSize > lSeen && !lLargest.compare_exchange_weak(lSeen, lSize)) {
        }
      }
    });
  }
  std::vector<std::thread> lTakers;
  for (int t = 0; t < kTakers; ++t) {
    lTakers.emplace_back([&] {
      for (;;) {
        IKovZunCommand* lp = nullptr;
        if (lQ.GetNext(&lp, 0) == KovQ_Success) {
          EXPECT_EQ(lQ.Dequeue(lp, -1), KovQ_Success);
          lTaken.fetch_add(1);
          lp->Release();  // the taker's reference: now the host may enter it again
        } else if (lHostsDone.load() && lQ.GetSize() == 0) {
          return;
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  for (auto& t : lHosts) t.join();
  lHostsDone.store(true);
  for (auto& t : lTakers) t.join();
  std::printf("[ max size ] accepted %d, refused %d, taken %d, largest size %d\n", lAccepted.load(), lRefused.load(),
              lTaken.load(), lLargest.load());
  EXPECT_EQ(lTaken.load(), lAccepted.load());
  EXPECT_GT(lRefused.load(), 0);  // the hosts did fill the queue
  EXPECT_LE(lLargest.load(), kMaxSize);
  for (FakeCommand& c : lCommands) ASSERT_EQ(c.Refs(), 0) << c.GetId();
}

// Hosts entering at once race one another on the inbox's end, a taker takes
// from its front and a looker moves what has come into the wait list and
// walks the list, over and over, so that the taker meets the inbox empty,
// with one entry, with appends half done, and the wait list in front of it.
// Each host's commands must come out once each, in that host's order, and
// every walk must show them in that order too.
TEST_F(KovBasicQTest, CommandsOfHostsEnteringAtOnceComeOutOnceEachInTheirHostsOrder) {
  constexpr int kHosts = 4;
  constexpr int kPerHost = 5000;
  constexpr int kTotal = kHosts * kPerHost;
  std::deque<FakeCommand> lCommands;
  for (int i = 0; i < kTotal; ++i) lCommands.emplace_back(i + 1);
  auto lHostOf = [](uint32_t id) { return static_cast<int>((id - 1) / kPerHost); };
  auto lPlaceOf = [](uint32_t id) { return static_cast<int>((id - 1) % kPerHost); };

  std::atomic<bool> lTakerDone{false};
  std::vector<std::thread> lHosts;
  for (int h = 0; h < kHosts; ++h) {
    lHosts.emplace_back([&, h] {
      for (int i = 0; i < kPerHost; ++i) EXPECT_EQ(mQ.Enqueue(&lCommands[h * kPerHost + i], -1), KovQ_Success);
    });
  }
  std::thread lLooker([&] {
    std::vector<KovZunCommandInfo> lInfos(kTotal);
    while (!lTakerDone.load()) {
      static_cast<void>(mQ.GetWaitingCount());
      int lCount = 0;
      ASSERT_TRUE(mQ.CollectInfo(lInfos.data(), kTotal, &lCount));
      std::vector<int> lLast(kHosts, -1);
      for (int i = 0; i < lCount; ++i) {
        const uint32_t lId = lInfos[i].GetWord0();
        ASSERT_GT(lPlaceOf(lId), lLast[lHostOf(lId)]) << "command " << lId << " out of its host's order";
        lLast[lHostOf(lId)] = lPlaceOf(lId);
      }
    }
  });
  std::vector<int> lNext(kHosts, 0);
  for (int lTaken = 0; lTaken < kTotal;) {
    IKovZunCommand* lp = nullptr;
    if (mQ.GetNext(&lp, 0) != KovQ_Success) {
      std::this_thread::yield();
      continue;
    }
    const uint32_t lId = static_cast<uint32_t>(lp->GetId());
    ASSERT_EQ(lPlaceOf(lId), lNext[lHostOf(lId)]) << "command " << lId << " handed out out of order";
    ++lNext[lHostOf(lId)];
    ASSERT_EQ(mQ.Dequeue(lp, -1), KovQ_Success);
    lp->Release();
    ++lTaken;
  }
  lTakerDone.store(true);
  lLooker.join();
  for (auto& t : lHosts) t.join();
  EXPECT_EQ(mQ.GetSize(), 0);
  EXPECT_EQ(mQ.GetWaitingCount(), 0);
  IKovZunCommand* lp = nullptr;
  EXPECT_EQ(mQ.GetNext(&lp, 0), KovQ_Empty);
  for (FakeCommand& c : lCommands) ASSERT_EQ(c.Refs(), 0) << c.GetId();
}

}  // namespace
