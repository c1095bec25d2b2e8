/*
 * Sets KovCmdPUThreadInfo against a hand-advanced clock, so that life, wait and busy times can be
 * compared as exact milliseconds. The fixture tests move the clock between calls, and most read
 * the figures back through one helper. Life is split in two: wait gathers while the request id is
 * -1, busy is the rest. Copying, stepping through an array and the printed text are checked as
 * well, and the duration table calls the static formatter directly, without a clock.
 */
#include "command/KovCmdPUThreadInfo.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "QDataType/Clock.h"

namespace {

using QDataType::DateTime;
using QDataType::TimeSpan;

int64_t Ms(TimeSpan s) { return s.GetTotalMilliseconds(); }

struct Figures {
  int64_t life, wait, busy;
};

// The three getters are called one after the other, and their results fit together only because
// the manual clock stands still in between.
Figures Read(KovCmdPUThreadInfo& info) {
  TimeSpan lLife, lWait, lBusy;
  EXPECT_EQ(info.GetLifeTime(lLife), S_OK);
  EXPECT_EQ(info.GetWaitTime(lWait), S_OK);
  EXPECT_EQ(info.GetProcessingTime(lBusy), S_OK);
  return {Ms(lLife), Ms(lWait), Ms(lBusy)};
}

class KovCmdPUThreadInfoTest : public ::testing::Test {
 protected:
  // A member of the fixture, so the manual clock is in place before the test body makes its first
  // object.
  QDataType::ScopedManualClock mClock;
};

TEST_F(KovCmdPUThreadInfoTest, NewObjectIsIdleAndItsWaitGrowsWithItsLife) {
  KovCmdPUThreadInfo lInfo;
  EXPECT_EQ(lInfo.GetRequestId(), -1);
  EXPECT_EQ(lInfo.GetRequestType(), -1);
  DateTime lStart, lLast;
  lInfo.GetStartTime(lStart);
  lInfo.GetLastUpdateTime(lLast);
  EXPECT_EQ(lStart.GetUnixMs(), mClock->NowMs());
  EXPECT_EQ(lLast.GetUnixMs(), mClock->NowMs());
  mClock->Advance(1500);
  Figures f = Read(lInfo);
  EXPECT_EQ(f.life, 1500);
  // No setter has run since construction, so the getter itself has to add the idle stretch that is
  // still open.
  EXPECT_EQ(f.wait, 1500);
  EXPECT_EQ(f.busy, 0);
}

TEST_F(KovCmdPUThreadInfoTest, TransitionsMoveTheTimingOnlyOnAChange) {
  KovCmdPUThreadInfo lInfo;
  mClock->Advance(2000);
  lInfo.SetRequestId(5);  // idle -> busy: the two idle seconds become wait
  mClock->Advance(3000);
  Figures f = Read(lInfo);
  EXPECT_EQ(f.wait, 2000);
  EXPECT_EQ(f.busy, 3000);

  lInfo.SetRequestId(7);  // busy -> busy: only the id changes
  DateTime lLast;
  lInfo.GetLastUpdateTime(lLast);
  // The last update is still the change from idle to busy, 3000 ms ago; swapping one id for
  // another must not restart the busy stretch.
  EXPECT_EQ(lLast.GetUnixMs(), mClock->NowMs() - 3000);
  EXPECT_EQ(lInfo.GetRequestId(), 7);

  lInfo.SetRequestId(-1);  // busy -> idle from now
  mClock->Advance(1000);
  lInfo.SetRequestId(-1);  // idle -> idle: nothing moves
  mClock->Advance(500);
  f = Read(lInfo);
  // Life is 2000 + 3000 + 1000 + 500 = 6500. The second -1 must not drop the 1000 ms already
  // waited, so wait is 2000 + 1500 = 3500.
  EXPECT_EQ(f.life, 6500);
  EXPECT_EQ(f.wait, 3500);
  EXPECT_EQ(f.busy, 3000);
  EXPECT_EQ(f.busy, f.life - f.wait);
}

TEST_F(KovCmdPUThreadInfoTest, ConstructedWithAnIdStartsBusyAndRestartKeepsTheState) {
  KovCmdPUThreadInfo lInfo(9, 3);
  mClock->Advance(400);
  EXPECT_EQ(Read(lInfo).busy, 400);
  // The restart discards the 400 ms so far but not the request, so the next 100 ms count as busy
  // again.
  EXPECT_EQ(lInfo.RestartTiming(), S_OK);
  EXPECT_EQ(lInfo.GetRequestId(), 9);
  EXPECT_EQ(lInfo.GetRequestType(), 3);
  mClock->Advance(100);
  Figures f = Read(lInfo);
  EXPECT_EQ(f.life, 100);
  EXPECT_EQ(f.busy, 100);
  EXPECT_EQ(f.wait, 0);
}

TEST_F(KovCmdPUThreadInfoTest, CopiesTakeTheValuesButNotTheBase) {
  KovCmdPUThreadInfo lSource;
  lSource.SetThreadNumber(12);
  mClock->Advance(1000);
  lSource.SetRequestIdAndType(4, 44);

  KovCmdPUThreadInfo lCopy(lSource);
  // The thread number belongs to the object and not to its state: a copy starts at 0, and an
  // assigned object keeps its own 3.
  EXPECT_EQ(lCopy.GetThreadNumber(), 0u);
  EXPECT_EQ(lCopy.GetRequestId(), 4);
  EXPECT_EQ(lCopy.GetRequestType(), 44);
  EXPECT_EQ(Read(lCopy).wait, 1000);

  KovCmdPUThreadInfo lAssigned;
  lAssigned.SetThreadNumber(3);
  lAssigned = lSource;
  EXPECT_EQ(lAssigned.GetThreadNumber(), 3u);
  EXPECT_EQ(lAssigned.GetRequestType(), 44);

  KovCmdPUThreadInfo lCopied;
  EXPECT_EQ(lCopied.CopyThreadInfo(&lSource), S_OK);
  EXPECT_EQ(lCopied.GetRequestId(), 4);
  EXPECT_EQ(lCopied.CopyThreadInfo(nullptr), E_POINTER);
}

TEST_F(KovCmdPUThreadInfoTest, NextThreadInfoIndexesAnArray) {
  KovCmdPUThreadInfo lInfos[3];
  KovThreadInfo* lp = nullptr;
  // The index counts from the object the call is made on, so that object must be an array element
  // with enough elements after it.
  EXPECT_EQ(lInfos[0].NextThreadInfo(&lp, 0), S_OK);
  EXPECT_EQ(lp, &lInfos[0]);
  EXPECT_EQ(lInfos[0].NextThreadInfo(&lp, 2), S_OK);
  EXPECT_EQ(lp, &lInfos[2]);
  EXPECT_EQ(lInfos[0].NextThreadInfo(nullptr, 0), E_POINTER);
}

TEST_F(KovCmdPUThreadInfoTest, PrintWithoutTimesWritesOneLine) {
  KovCmdPUThreadInfo lInfo;
  lInfo.SetThreadNumber(7);
  std::wostringstream lIdle;
  lInfo.Print(lIdle, false);
  EXPECT_EQ(lIdle.str(), L"7\n");

  lInfo.SetRequestIdAndType(31, 2);
  std::wostringstream lBusy;
  lInfo.Print(lBusy, false);
  EXPECT_EQ(lBusy.str(), L"7: RequestId = 31: CommandId = 2\n");
}

TEST_F(KovCmdPUThreadInfoTest, PrintWithTimesTruncatesThePercentages) {
  KovCmdPUThreadInfo lInfo;
  lInfo.SetThreadNumber(1);
  // Life is 66667 + 33333 = 100000 ms, so wait is 66.667% and is cut to 66.66; rounding would give
  // 66.67. The printed shares may therefore add up to less than 100.
  mClock->Advance(66667);
  lInfo.SetRequestIdAndType(8, 3);
  mClock->Advance(33333);
  std::wostringstream lOut;
  lInfo.Print(lOut, true);
  EXPECT_EQ(lOut.str(),
            L"1: RequestId = 8: CommandId = 3\n"
            L"\tUsage: Life=0h:1m:40.0s: Busy=0h:0m:33.333s: Wait=0h:1m:6.667s\n"
            L"\tPercentages: Busy= 33.33%: Wait= 66.66%\n");
}

TEST_F(KovCmdPUThreadInfoTest, PrintWithTimesAtZeroLifeDoesNotDivideByZero) {
  KovCmdPUThreadInfo lInfo;
  std::wostringstream lOut;
  // The clock has not moved, so life is 0 and both shares must come out as a plain 0.
  lInfo.Print(lOut, true);
  EXPECT_EQ(lOut.str(),
            L"0\n"
            L"\tUsage: Life=0h:0m:0.0s: Busy=0h:0m:0.0s: Wait=0h:0m:0.0s\n"
            L"\tPercentages: Busy= 0%: Wait= 0%\n");
}

// Hours are not carried into days, and the digits after the point are the plain millisecond count
// without leading zeros: 61001 ms is 1m, 1 s and 1 ms, written 1.1s.
TEST(KovCmdPUThreadInfoDurationTest, DurationsAreHoursMinutesSecondsAndMilliseconds) {
  const struct {
    int64_t ms;
    const wchar_t* text;
  } lCases[] = {
      {0, L"0h:0m:0.0s"},
      {1, L"0h:0m:0.1s"},
      {1000, L"0h:0m:1.0s"},
      {61001, L"0h:1m:1.1s"},
      {90061001, L"25h:1m:1.1s"},  // one day, one hour, one minute, one second, one millisecond
      {3600000 * 100LL, L"100h:0m:0.0s"},
  };
  for (const auto& c : lCases) {
    std::wostringstream lOut;
    KovCmdPUThreadInfo::WriteDuration(lOut, c.ms);
    EXPECT_EQ(lOut.str(), c.text) << c.ms;
  }
}

}  // namespace
