/*
 * Tests how a caught exception is turned into a result code, one log record and, for some kinds,
 * an application event. Each case throws, and the report is made inside the catch block, while the
 * fixture's subscription gathers the events. The same table of cases runs with the log routers on
 * and off, to show that the codes and events don't depend on logging.
 */
#include "frame/KovExceptionLog.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "QBase/AppGlobalEvent.h"
#include "frame/KovAppEvents.h"
#include "support/LogCapture.h"

namespace {

class KovExceptionLogTest : public KovTest::LoggedTest {
 protected:
  KovExceptionLogTest()
      : mToken(QBase::AppGlobalEventReporter::Subscribe([this](const QBase::AppGlobalEvent& e) {
          mEvents.push_back(e.GetName());
          // Only this event type carries a code, so the other events add a name and nothing to
          // mCodes.
          if (auto* se = dynamic_cast<const KovServerAppEvent::AppServerSEException*>(&e)) {
            mCodes.push_back(se->GetCode());
          }
        })) {}
  // The callback holds this, so it must be removed before the fixture is gone.
  ~KovExceptionLogTest() override { QBase::AppGlobalEventReporter::Unsubscribe(mToken); }

  // Throws with `raise` and reports from inside the catch block.
  static HRESULT ReportOf(const std::function<void()>& raise) {
    // The report function is not passed the exception; it has to find the one being handled, so it
    // must be called from within the catch block. S_OK comes back only if raise did not throw.
    try {
      raise();
    } catch (...) {
      return QKovJobExec::ReportCaughtException(u"KovJobExec", u"ReEnter");
    }
    return S_OK;
  }

  std::vector<std::u16string> mEvents;
  std::vector<uint32_t> mCodes;
  // Declared after the two vectors so that they exist before the subscription that writes to them
  // is made.
  const uint64_t mToken;
};

struct Case {
  const char* what;
  std::function<void()> raise;
  HRESULT code;
  const char* level;
  uint32_t messageId;
  // Only a part of the logged text, looked for with find. An empty event below means that none may
  // be reported.
  std::string text;
  std::u16string event;
};

// Built on first use and shared by both tests. A thrown unsigned value plays the structured
// exception, and only the base-library kind is logged as Error, without an event.
const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"base-library exception", [] { throw QBase::Message(u"disk gone"); }, E_KOV_BASE_EXCEPTION, "Error",
       static_cast<uint32_t>(KOV_EXCEPTION_CAUGHT), "KovJobExec, ReEnter, disk gone", u""},
      {"structured exception", [] { throw 0xC0000094u; }, E_KOV_TASK_EXCEPTION, "Fatal",
       static_cast<uint32_t>(KOV_UNKNOWN_EXCEPTION_CAUGHT), "FATAL ERROR::UNKNOWN EXCEPTION::KovJobExec, ReEnter",
       u"KovServerAppEvent::AppServerSEException"},
      {"any other exception", [] { throw std::logic_error("bug"); }, E_KOV_TASK_EXCEPTION, "Fatal",
       static_cast<uint32_t>(KOV_UNKNOWN_EXCEPTION_CAUGHT), "FATAL ERROR::UNKNOWN EXCEPTION::KovJobExec, ReEnter",
       u"KovAppEvent::AppUnknownException"},
  };
  return cases;
}

TEST_F(KovExceptionLogTest, EachKindIsLoggedOnceReportedAndTurnedIntoItsCode) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.what);
    mLog.Sink().Clear();
    mEvents.clear();
    mCodes.clear();
    EXPECT_EQ(ReportOf(c.raise), c.code);
    const auto records = mLog.Sink().Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].component, "Kernel");
    EXPECT_EQ(records[0].level, c.level);
    EXPECT_EQ(records[0].messageId, c.messageId);
    EXPECT_NE(records[0].text.find(c.text), std::string::npos) << records[0].text;
    EXPECT_EQ(mEvents, c.event.empty() ? std::vector<std::u16string>{} : std::vector<std::u16string>{c.event});
  }
}

TEST_F(KovExceptionLogTest, WithTheRoutersOffTheCodeAndTheEventsStay) {
  mLog.Enable("Kernel", "Error", false);
  mLog.Enable("Kernel", "Fatal", false);
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.what);
    mEvents.clear();
    EXPECT_EQ(ReportOf(c.raise), c.code);
    EXPECT_EQ(mEvents, c.event.empty() ? std::vector<std::u16string>{} : std::vector<std::u16string>{c.event});
  }
  // mCodes is not cleared inside the loop, so it covers all three cases: only the structured
  // exception left a code, and with its thrown value unchanged.
  EXPECT_EQ(mCodes, std::vector<uint32_t>{0xC0000094u});
  EXPECT_TRUE(mLog.Sink().Records().empty());
}

}  // namespace
