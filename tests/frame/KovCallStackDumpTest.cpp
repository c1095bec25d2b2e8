/*
 * Tests the call stack dump by replacing the factory that supplies the stack and reading back the
 * log records. A fake stack of five frames fixes the exact lines and counts its releases, a
 * factory returning null covers a failed capture, and the last test sets no factory and checks
 * only the shape of the output. The factory is global, so the fixture resets it after each test.
 */
#include "frame/KovCallStackDump.h"

#include <gtest/gtest.h>

#include "QBase/CallStack.h"
#include "support/LogCapture.h"

namespace {

// Deletes itself on release, so it must be made with new and not used afterwards. The count is
// static in order to outlive the object, and for the same reason the tests that check it set it to
// 0 first.
class FiveFrames final : public QBase::CallStack {
 public:
  static inline int sReleased = 0;
  size_t GetFrameCount() const override { return 5; }
  std::string GetFrameText(size_t i) const override { return "frame" + std::to_string(i); }
  void Release() override { ++sReleased; delete this; }
};

class KovCallStackDumpTest : public KovTest::LoggedTest {
 protected:
  void TearDown() override { QBase::SetCallStackFactory(nullptr); }
};

TEST_F(KovCallStackDumpTest, FiveFramesGiveEightLinesWithTheFixedTexts) {
  QBase::SetCallStackFactory([](const void*) -> QBase::CallStack* { return new FiveFrames(); });
  FiveFrames::sReleased = 0;
  QKovJobExec::DumpCallStack();
  auto r = mLog.Sink().Records();
  // Begin line, column header, five frames and end line make 8. The size is asserted before the
  // records are indexed.
  ASSERT_EQ(r.size(), 8u);
  const std::string begin = "--------------------- Dump CallStack -- begin ---------------------";
  const std::string end = "--------------------- Dump CallStack -- end   ---------------------";
  // 21 dashes, 25 characters of text and 21 dashes make 67; the extra spaces after "end" keep both
  // lines the same length.
  EXPECT_EQ(begin.size(), 67u);
  EXPECT_EQ(end.size(), 67u);
  EXPECT_EQ(r[0].text, begin);
  EXPECT_EQ(r[1].text, "\tAddress    Frame      Description\n");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(r[2 + i].text, "\tframe" + std::to_string(i) + "\n");
  EXPECT_EQ(r[7].text, end);
  for (auto& rec : r) EXPECT_EQ(rec.level, "Error");
  EXPECT_EQ(FiveFrames::sReleased, 1);
}

TEST_F(KovCallStackDumpTest, CaptureHappensEvenWithTheRouterOff) {
  QBase::SetCallStackFactory([](const void*) -> QBase::CallStack* { return new FiveFrames(); });
  FiveFrames::sReleased = 0;
  mLog.Enable("Kernel", "Error", false);
  QKovJobExec::DumpCallStack();
  EXPECT_EQ(mLog.Sink().Records().size(), 0u);
  // The stack is taken and given back once although no record is written.
  EXPECT_EQ(FiveFrames::sReleased, 1);
}

TEST_F(KovCallStackDumpTest, MissingStackIsLoggedBetweenTheBeginAndEndLines) {
  QBase::SetCallStackFactory([](const void*) -> QBase::CallStack* { return nullptr; });
  QKovJobExec::DumpCallStack();
  auto r = mLog.Sink().Records();
  // Without a stack the column header is left out too, so one message stands between the two outer
  // lines.
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].text, "--------------------- Dump CallStack -- begin ---------------------");
  EXPECT_EQ(r[1].text, "\tNo call stack could be taken.\n");
  EXPECT_EQ(r[2].text, "--------------------- Dump CallStack -- end   ---------------------");
  for (auto& rec : r) EXPECT_EQ(rec.level, "Error");

  // With the router off nothing is written, and the dump still returns.
  mLog.Sink().Clear();
  mLog.Enable("Kernel", "Error", false);
  QKovJobExec::DumpCallStack();
  EXPECT_EQ(mLog.Sink().Records().size(), 0u);
}

TEST_F(KovCallStackDumpTest, RealCaptureListsFramesOfThisThread) {
  QKovJobExec::DumpCallStack();
  auto r = mLog.Sink().Records();
  ASSERT_GE(r.size(), 4u);  // begin, header, at least one frame, end
  EXPECT_EQ(r.front().text.substr(0, 21), std::string(21, '-'));
  EXPECT_EQ(r.back().text, "--------------------- Dump CallStack -- end   ---------------------");
  // Starts after the begin line and the header and stops before the end line, so only frame lines
  // are checked.
  for (size_t i = 2; i + 1 < r.size(); ++i) EXPECT_EQ(r[i].text.substr(0, 1), "\t");
}

}  // namespace
