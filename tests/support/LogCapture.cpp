/*
 * Fills in the capture fixture: construction can switch the log routers on, the queries scan the
 * captured records, and destruction puts the router configuration back. Component and level must
 * match exactly; the text has both an exact and a substring form.
 */
#include "support/LogCapture.h"

namespace KovTest {

LogCapture::LogCapture(bool allRoutersOn) {
  if (allRoutersOn) QLog::SetAllRoutersEnabled(true);
}

// The reset also ends whatever Enable switched, and it runs even when allRoutersOn was false.
LogCapture::~LogCapture() { QLog::ResetRouterConfiguration(); }

size_t LogCapture::Count(const std::string& component, const std::string& level, const std::string& text) const {
  return mCapture->CountIf(
      [&](const QLog::LogRecord& r) { return r.component == component && r.level == level && r.text == text; });
}

size_t LogCapture::CountContaining(const std::string& component, const std::string& level,
                                   const std::string& fragment) const {
  return mCapture->CountIf([&](const QLog::LogRecord& r) {
    return r.component == component && r.level == level && r.text.find(fragment) != std::string::npos;
  });
}

std::optional<QLog::LogRecord> LogCapture::Find(const std::string& fragment) const {
  for (auto& r : mCapture->Records()) {
    if (r.text.find(fragment) != std::string::npos) return r;
  }
  return std::nullopt;
}

void LogCapture::Enable(const std::string& component, const std::string& level, bool on) {
  QLog::SetRouterEnabled(component, level, on);
}

}  // namespace KovTest
