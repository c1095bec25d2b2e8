/*
 * Checks what a log statement delivers to the capture sink: the rendered text, the source spelling
 * of its first text argument, the message id, and the component and level of its router.
 * Statements go through the logging macros, and the tests then read the records back in order with
 * Records() or count matches with Count(). Inserts are ordinary streamed expressions, so some
 * tests pass functions with side effects to see whether and when they run. Record order matters,
 * because a statement nested in another's insert is recorded before the one around it.
 */
#include "frame/KovLog.h"

#include <gtest/gtest.h>

#include "frame/KovResultCodes.h"
#include "support/LogCapture.h"

namespace {

class KovLogTest : public KovTest::LoggedTest {};

// Lives outside the test because the insert is a plain function call inside the macro argument.
// The test sets it to zero first, so its checks do not depend on earlier calls.
int gInsertEvaluations = 0;
int CountedInsert() {
  ++gInsertEvaluations;
  return 7;
}

TEST_F(KovLogTest, DisabledRouterTakesNoFormatterAndEvaluatesNoInsert) {
  mLog.Enable("Kernel", "Error", false);
  gInsertEvaluations = 0;
  // Serves as a baseline: the checks compare differences, so formatters taken before this point do
  // not matter.
  const uint64_t takesBefore = QLog::FormatterTakeCount();
  KOV_LOG_MESSAGE(ErrorRouter, _T("PUManager::X: failed %1"), << CountedInsert());
  EXPECT_EQ(gInsertEvaluations, 0);
  EXPECT_EQ(QLog::FormatterTakeCount(), takesBefore);
  EXPECT_EQ(mLog.Sink().Records().size(), 0u);

  // The same statement on an enabled router is the counterpart: one evaluation, one formatter
  // taken, and the 7 rendered for %1. It shows that the zeros above come from the router being
  // off.
  mLog.Enable("Kernel", "Error", true);
  KOV_LOG_MESSAGE(ErrorRouter, _T("PUManager::X: failed %1"), << CountedInsert());
  EXPECT_EQ(gInsertEvaluations, 1);
  EXPECT_EQ(QLog::FormatterTakeCount(), takesBefore + 1);
  EXPECT_EQ(mLog.Count("Kernel", "Error", "PUManager::X: failed 7"), 1u);
}

TEST_F(KovLogTest, NumberedMessageCarriesItsIdAndConstantNameAsSource) {
  KOV_LOG_STRING(ErrorRouter, E_KOV_MAXJOBS_PER_SERVER_EXCEEDED);
  auto records = mLog.Sink().Records();
  ASSERT_EQ(records.size(), 1u);
  // The code has its top bit set, so it is compared as an unsigned value.
  EXPECT_EQ(records[0].messageId, 0x80043546u);
  EXPECT_EQ(records[0].source, "E_KOV_MAXJOBS_PER_SERVER_EXCEEDED");
  EXPECT_EQ(records[0].component, "Kernel");
  EXPECT_EQ(records[0].level, "Error");
}

TEST_F(KovLogTest, SourceFormIsTheArgumentAsWritten) {
  // A variable has no literal to show, so its source form is the name lMemString while the text is
  // what it holds.
  const std::u16string lMemString = u"held in a variable";
  KOV_LOG_STRING(InfoRouter, _T("KovJobManager::GetJobList: Getting all jobs."));
  KOV_LOG_STRING(InfoRouter, _TEXT("KovCommandPU::StopThreads: Stopping all threads."));
  KOV_LOG_STRING(InfoRouter, L"Before Creating new KovPU");
  KOV_LOG_STRING(InfoRouter, "PUManager::CreatePU: No valid tasks for any PU.");
  KOV_LOG_STRING(InfoRouter, lMemString);
  auto r = mLog.Sink().Records();
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0].source, "_T(\"KovJobManager::GetJobList: Getting all jobs.\")");
  EXPECT_EQ(r[0].text, "KovJobManager::GetJobList: Getting all jobs.");
  EXPECT_EQ(r[1].source, "_TEXT(\"KovCommandPU::StopThreads: Stopping all threads.\")");
  EXPECT_EQ(r[2].source, "L\"Before Creating new KovPU\"");
  EXPECT_EQ(r[2].text, "Before Creating new KovPU");
  EXPECT_EQ(r[3].source, "\"PUManager::CreatePU: No valid tasks for any PU.\"");
  EXPECT_EQ(r[4].source, "lMemString");
  EXPECT_EQ(r[4].text, "held in a variable");
}

TEST_F(KovLogTest, ManipulatorsSetTheBaseOfTheIntegersThatFollow) {
  // E_FAIL is negative as a signed 32-bit number, yet it must print as the eight digits 80004005.
  // The 0x in the result comes from the message text, not from the manipulator.
  const HRESULT hr = E_FAIL;
  KOV_LOG_MESSAGE(ErrorRouter, _T("X: id %1 failed: 0x%2, count %3"),
                  << KovFormat::Dec << 42 << KovFormat::WideHex << hr << KovFormat::Dec << 3u);
  EXPECT_EQ(mLog.Count("Kernel", "Error", "X: id 42 failed: 0x80004005, count 3"), 1u);
}

TEST_F(KovLogTest, BadInputThroughTheGuardedCallGivesAClearTextAndLeavesTheNextCallClean) {
  const char* lNullNarrow = nullptr;
  const char16_t* lNullWide = nullptr;
  const wchar_t* lNullSystem = nullptr;
  KOV_LOG_STRING(InfoRouter, lNullNarrow);
  KOV_LOG_STRING(InfoRouter, lNullWide);
  KOV_LOG_STRING(InfoRouter, lNullSystem);
  // A null message text with an insert still renders as "(null)": there is no placeholder for the
  // 1 to fill.
  KOV_LOG_MESSAGE(InfoRouter, lNullNarrow, << 1);
  KOV_LOG_MESSAGE(InfoRouter, lNullWide, << 1);
  KOV_LOG_MESSAGE(InfoRouter, lNullSystem, << 1);
  // Inserts of one call never fill the placeholders of the next. A literal
  // with too few inserts does not build, so texts known only at run time
  // (as a message id's are) show how a short insert list renders.
  const char16_t* const lSecond = u"second %1 %2";
  const char16_t* const lRate = u"rate 100%";
  // With the single insert 1, %23 stays because it is above the highest placeholder, 22. %22 stays
  // because no insert reaches it, and %1 becomes 1.
  const char16_t* const lHigh = u"high %23 %22 %1";
  KOV_LOG_MESSAGE(InfoRouter, _T("first %1 %2"), << 11 << 22);
  KOV_LOG_MESSAGE(InfoRouter, lSecond, << 33);
  KOV_LOG_MESSAGE(InfoRouter, lRate, << 1);
  KOV_LOG_MESSAGE(InfoRouter, lHigh, << 1);
  auto r = mLog.Sink().Records();
  // Six records from null texts, then the four messages with a real text.
  ASSERT_EQ(r.size(), 10u);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(r[i].text, "(null)") << i;
  EXPECT_EQ(r[0].source, "lNullNarrow");
  EXPECT_EQ(r[6].text, "first 11 22");
  EXPECT_EQ(r[7].text, "second 33 %2");
  EXPECT_EQ(r[8].text, "rate 100%");
  EXPECT_EQ(r[9].text, "high %23 %22 1");
}

// An insert computed by a function that logs on its own, as a name lookup
// or a conversion with a trace line does.
int InsertThatLogs() {
  // The values 5 and 7 differ from those of the calling statements, so an insert that strayed
  // between inner and outer would show in the text.
  KOV_LOG_MESSAGE(InfoRouter, _T("inner c=%1 d=%2"), << 5 << 7);
  return 2;
}

// Logs `depth` statements nested inside each other's inserts.
int NestedInserts(int depth) {
  // Ends the recursion without logging, so a call with depth n leaves n records.
  if (depth == 0) return 0;
  // The recursive call sits between two other inserts, so both the one already streamed and the
  // one still to come are exercised. Depth 2 logs "depth 1 inner 0 after 10" first, then "depth 2
  // inner 1 after 20".
  KOV_LOG_MESSAGE(InfoRouter, _T("depth %1 inner %2 after %3"),
                  << KovFormat::Dec << depth << NestedInserts(depth - 1) << depth * 10);
  return depth;
}

TEST_F(KovLogTest, AnInsertThatLogsLeavesTheOuterStatementsInsertsAlone) {
  KOV_LOG_MESSAGE(InfoRouter, _T("outer a=%1 b=%2"), << 1 << InsertThatLogs());
  // The manipulator state of the outer statement survives the inner one too.
  KOV_LOG_MESSAGE(InfoRouter, _T("hex %1 %2 %3"), << KovFormat::WideHex << 255 << InsertThatLogs() << 4096);
  auto r = mLog.Sink().Records();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].text, "inner c=5 d=7");
  EXPECT_EQ(r[1].text, "outer a=1 b=2");
  EXPECT_EQ(r[2].text, "inner c=5 d=7");
  // 255 gives FF before the inner statement runs and 4096 gives 1000 after it, so the hexadecimal
  // base was kept across the call.
  EXPECT_EQ(r[3].text, "hex FF 2 1000");
}

TEST_F(KovLogTest, DeeplyNestedStatementsEachKeepTheirOwnInserts) {
  // At the deepest point forty statements are begun and unfinished at the same time.
  constexpr int kDepth = 40;
  NestedInserts(kDepth);
  auto r = mLog.Sink().Records();
  ASSERT_EQ(r.size(), static_cast<size_t>(kDepth));
  // The innermost statement completes first.
  for (int d = 1; d <= kDepth; ++d) {
    // Depth d is the d-th to finish, hence index d - 1. For d = 3 the text is "depth 3 inner 2
    // after 30".
    EXPECT_EQ(r[d - 1].text, "depth " + std::to_string(d) + " inner " + std::to_string(d - 1) + " after " +
                                 std::to_string(d * 10));
  }
  // Afterwards a plain statement starts from an empty formatter.
  const char16_t* const lPlain = u"plain %1 %2";
  KOV_LOG_MESSAGE(InfoRouter, lPlain, << 9);
  // An unfilled %2 shows that no insert from the nested run was left behind.
  EXPECT_EQ(mLog.Sink().Records().back().text, "plain 9 %2");
}

}  // namespace
