#pragma once
// Test fixture pieces shared by every test program: an Initializer of the
// system, a capture sink and router switches, restored after each test.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "QLog/CaptureSink.h"
#include "frame/QKovJobExecInitializer.h"

namespace KovTest {

// Keeps the module initialised and every router on while it lives, and
// captures every record.
class LogCapture {
 public:
  explicit LogCapture(bool allRoutersOn = true);
  ~LogCapture();
  QLog::CaptureSink& Sink() { return *mCapture; }
  // Records on `component`/`level` whose text equals `text`.
  size_t Count(const std::string& component, const std::string& level, const std::string& text) const;
  // Records on `component`/`level` whose text contains `fragment`.
  size_t CountContaining(const std::string& component, const std::string& level, const std::string& fragment) const;
  // The first record whose text contains `fragment`, if any.
  std::optional<QLog::LogRecord> Find(const std::string& fragment) const;
  // Turns one router pair off (or on).
  void Enable(const std::string& component, const std::string& level, bool on);

 private:
  QKovJobExec::Initializer mInit;
  QLog::ScopedCapture mCapture;
};

// A fixture holding a LogCapture.
class LoggedTest : public ::testing::Test {
 protected:
  LogCapture mLog;
};

}  // namespace KovTest
