// The file and console sinks write every record as exactly one line, whatever
// its text holds; the capture sink keeps the record's text as it was.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "QLog/CaptureSink.h"
#include "QLog/Log.h"
#include "QLog/SpdlogSinks.h"

namespace {

// An insert that tries to start a record of its own, and one that colours
// the terminal red.
const char16_t* const kForgingUser = u"alice\n2026-12-18 00:00:00.000 [Kernel/Fatal] [tid 1] forged line";
const char* const kForgedRecordEscaped = "alice\\n2026-12-18 00:00:00.000 [Kernel/Fatal] [tid 1] forged line";
const char* const kRedText = "\x1b[31mred\x1b[0m and\rback\tthen\x7f";
const char* const kRedTextEscaped = "\\x1b[31mred\\x1b[0m and\\rback\\tthen\\x7f";
const char* const kNonAscii = "K\xc3\xb6ln \xe6\x9d\xb1\xe4\xba\xac \xe2\x9c\x93";  // Köln, Tokyo in kanji, a check mark

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream os;
  os << in.rdbuf();
  return os.str();
}

// The lines of a text, each without its line feed.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool HasControl(const std::string& s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

QLog::LogRecord Record(const std::string& text, const std::string& context = {}) {
  QLog::LogRecord r;
  r.component = "Kernel";
  r.level = "Error";
  r.text = text;
  r.context = context;
  r.threadId = 42;
  r.timeMs = 1797552245007;
  return r;
}

class FileSinkFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    mPath = ::testing::TempDir() + "kov_log_sink_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".log";
    mRouter = QLog::CreateRouter("Kernel", "Error", QSynch::eLockCategoryLeaf);
  }
  void TearDown() override {
    mRouter->Release();
    QLog::SetThreadContext({});
    std::remove(mPath.c_str());
  }
  // Writes through a file sink made for the test and returns the file's text.
  template <class Fn>
  std::string WriteThroughFileSink(Fn&& log) {
    auto sink = QLog::MakeFileSink(mPath);
    QLog::AddSink(sink);
    log();
    QLog::RemoveSink(sink);
    sink->Flush();
    sink.reset();
    return ReadFile(mPath);
  }
  std::string mPath;
  QLog::Router* mRouter = nullptr;
};

TEST_F(FileSinkFixture, AForgedRecordInAnInsertStaysOnItsRecordsLine) {
  QLog::ScopedCapture capture;
  const std::string file = WriteThroughFileSink([&] {
    auto& f = QLog::GetMessageFormatter();
    f << kForgingUser;
    QLog::LogMessage(mRouter, u"KovJobManager::Add: Adding job of user %1.", f, "_T(\"...\")");
  });
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 1) << file;
  EXPECT_EQ(file.back(), '\n');
  EXPECT_NE(file.find(std::string("KovJobManager::Add: Adding job of user ") + kForgedRecordEscaped + ".\n"),
            std::string::npos)
      << file;
  // The capture sink sees the record as it was made.
  auto recs = capture->Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].text, "KovJobManager::Add: Adding job of user alice\n2026-12-18 00:00:00.000 [Kernel/Fatal] "
                          "[tid 1] forged line.");
}

TEST_F(FileSinkFixture, ControlsInTextAndContextAreEscapedAndNonAsciiIsKept) {
  QLog::ScopedCapture capture;
  const std::string file = WriteThroughFileSink([&] {
    QLog::SetThreadContext("job 7\nof bob");
    QLog::LogString(mRouter, kRedText, "lText");
    QLog::SetThreadContext({});
    QLog::LogString(mRouter, kNonAscii, "lName");
  });
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 2) << file;
  for (const auto& line : Lines(file)) EXPECT_FALSE(HasControl(line)) << line;
  EXPECT_NE(file.find(std::string("[job 7\\nof bob] ") + kRedTextEscaped + "\n"), std::string::npos) << file;
  EXPECT_NE(file.find(std::string(" ") + kNonAscii + "\n"), std::string::npos) << file;
  auto recs = capture->Records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].text, kRedText);
  EXPECT_EQ(recs[0].context, "job 7\nof bob");
  EXPECT_EQ(recs[1].text, kNonAscii);
}

TEST(ConsoleSinkTest, WritesOneLinePerRecordWithControlsEscaped) {
  auto sink = QLog::MakeConsoleSink();
  ::testing::internal::CaptureStderr();
  sink->Write(Record(kRedText));
  sink->Write(Record(std::string("user ") + "alice\n2026-12-18 00:00:00.000 [Kernel/Fatal] [tid 1] forged line"));
  sink->Write(Record(kNonAscii));
  sink->Flush();
  const std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  EXPECT_EQ(out.find('\r'), std::string::npos) << out;
  EXPECT_NE(out.find(std::string(" ") + kRedTextEscaped + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find(std::string(" user ") + kForgedRecordEscaped + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find(std::string(" ") + kNonAscii + "\n"), std::string::npos) << out;
}

TEST(RenderLineTest, BackslashesAreDoubledSoThatTheLineCanBeReadBack) {
  // "C:\new" written as it is would read back as "C:" and a line feed.
  const std::string line = QLog::RenderLine(Record("path C:\\new\\x41"));
  EXPECT_EQ(line.substr(line.size() - 18), " path C:\\\\new\\\\x41");
}

}  // namespace
