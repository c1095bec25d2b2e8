/*
 * Checks how log routers are switched, counted and used to write records. A router is made for a
 * component and a level, and the switch for that pair decides whether it is enabled. Messages
 * logged through a router reach a capture sink, where the tests read back the text, id, router and
 * thread context. The capture must exist before the first message, and each created router is
 * released by its test.
 */
#include <gtest/gtest.h>

#include "QLog/CaptureSink.h"
#include "QLog/Log.h"
#include "QLogRouter/LogRouter.h"
#include "QCom/Com.h"
#include "KovInterfaces/HostInterfaces.h"

namespace {

class RouterFixture : public ::testing::Test {
 protected:
  // Switches belong to the configuration, not to a single router, so they are reset after each
  // test to keep a pair turned on in one from affecting the next.
  void TearDown() override { QLog::ResetRouterConfiguration(); }
};

// Info is on by default along with Warning, Error and Fatal; the three trace levels are off.
TEST_F(RouterFixture, DefaultEnablesFailureLevelsOnly) {
  struct Case { const char* level; bool on; };
  for (Case c : {Case{"Fatal", true}, Case{"Error", true}, Case{"Warning", true}, Case{"Info", true},
                 Case{"Trace", false}, Case{"Job Trace", false}, Case{"Scope Trace", false}}) {
    QLog::Router* r = QLog::CreateRouter("Kernel", c.level, QSynch::eLockCategoryLeaf);
    EXPECT_EQ(r->IsEnabled(), c.on) << c.level;
    r->Release();
  }
}

TEST_F(RouterFixture, SwitchingAPairUpdatesLiveAndLaterRouters) {
  QLog::Router* a = QLog::CreateRouter("Kernel", "Trace", QSynch::eLockCategoryLeaf);
  QLog::Router* other = QLog::CreateRouter("Network Classes", "Trace", QSynch::eLockCategoryLeaf);
  // The switch matches component and level together. It reaches `a`, which already exists, and is
  // remembered for `b`, made afterwards, while `other` shares only the level and stays off.
  QLog::SetRouterEnabled("Kernel", "Trace", true);
  QLog::Router* b = QLog::CreateRouter("Kernel", "Trace", QSynch::eLockCategoryLeaf);
  EXPECT_TRUE(a->IsEnabled());
  EXPECT_TRUE(b->IsEnabled());
  EXPECT_FALSE(other->IsEnabled());
  QLog::SetRouterEnabled("Kernel", "Trace", false);
  EXPECT_FALSE(a->IsEnabled());
  EXPECT_FALSE(b->IsEnabled());
  for (auto* r : {a, b, other}) r->Release();
}

TEST_F(RouterFixture, RouterLivesUntilItsLastReference) {
  // Routers held elsewhere in the process may be alive as well, so the test compares with this
  // count and not with zero.
  const int before = QLog::LiveRouterCount();
  QLog::Router* r = QLog::CreateRouter("Kernel", "Info", QSynch::eLockCategoryLeaf);
  r->AddRef();
  // Gives back only the added reference. The one from CreateRouter keeps the router alive until
  // the second Release.
  r->Release();
  EXPECT_EQ(QLog::LiveRouterCount(), before + 1);
  r->Release();
  EXPECT_EQ(QLog::LiveRouterCount(), before);
}

TEST_F(RouterFixture, RecordCarriesRouterIdSourceAndThreadContext) {
  QLog::ScopedCapture capture;
  QLog::Router* r = QLog::CreateRouter("Kernel", "Error", QSynch::eLockCategoryLeaf);

  class Context final : public KovComObject<ICZunProcessContext> {
   public:
    // The caller takes over the returned string and has to free it, hence a fresh allocation on
    // each call.
    HRESULT get_Name(BSTR* p) override { *p = SysAllocString(u"job 42 of alice"); return S_OK; }
  };
  auto* ctx = new Context();
  {
    // The context holds for this block only, so the first record carries the job's name and the
    // second, logged after it, has an empty context.
    QLogRouter::SmartZunProcessContextChanger changer(ctx);
    QLog::LogString(r, 0x80043546u, "E_KOV_MAXJOBS_PER_SERVER_EXCEEDED");
  }
  QLog::LogString(r, "after", "\"after\"");
  ctx->Release();
  auto recs = capture->Records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].messageId, 0x80043546u);
  // With no wording set for the id, the text falls back to the id in hex; the symbolic name passed
  // to the call does not appear in it.
  EXPECT_EQ(recs[0].text, "Message 0x80043546");
  EXPECT_EQ(recs[0].context, "job 42 of alice");
  EXPECT_EQ(recs[0].router, r);
  EXPECT_NE(recs[0].threadId, 0u);
  EXPECT_EQ(recs[1].context, "");
  EXPECT_NE(QLog::RenderLine(recs[0]).find("[Kernel/Error]"), std::string::npos);
  r->Release();
}

// Changers nest: each puts back the context that was current when it was
// made, also over a context set on the thread within its scope; a null
// context reads "<no context>".
TEST_F(RouterFixture, ContextChangersNestAndPutBackWhatWasCurrent) {
  QLog::ScopedCapture capture;
  QLog::Router* r = QLog::CreateRouter("Kernel", "Error", QSynch::eLockCategoryLeaf);
  class Context final : public KovComObject<ICZunProcessContext> {
   public:
    HRESULT get_Name(BSTR* p) override { *p = SysAllocString(u"outer job"); return S_OK; }
  };
  auto* ctx = new Context();
  // A context set before any changer, so that leaving the outermost one has something other than
  // empty to put back.
  QLog::SetThreadContext("host");
  {
    QLogRouter::SmartZunProcessContextChanger outer(ctx);
    QLog::LogString(r, "1", "\"1\"");
    {
      QLogRouter::SmartZunProcessContextChanger inner(nullptr);
      QLog::LogString(r, "2", "\"2\"");
      EXPECT_EQ(QLog::GetThreadContext(), "<no context>");
    }
    QLog::LogString(r, "3", "\"3\"");
    EXPECT_EQ(QLog::GetThreadContext(), "outer job");
  }
  QLog::LogString(r, "4", "\"4\"");
  {
    QLogRouter::SmartZunProcessContextChanger changer(nullptr);
    // Record 5 shows this text, but the changer still restores "host" at the end of the block, as
    // record 6 shows.
    QLog::SetThreadContext("set inside");
    QLog::LogString(r, "5", "\"5\"");
  }
  QLog::LogString(r, "6", "\"6\"");
  // The thread's context outlasts the changers, so it is cleared by hand; later tests on this
  // thread would otherwise start with "host".
  QLog::SetThreadContext({});
  ctx->Release();
  auto recs = capture->Records();
  ASSERT_EQ(recs.size(), 6u);
  const char* expected[] = {"outer job", "<no context>", "outer job", "host", "set inside", "host"};
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(recs[i].context, expected[i]) << recs[i].text;
  r->Release();
}

TEST_F(RouterFixture, CatalogueWordingFillsNumberedInserts) {
  QLog::ScopedCapture capture;
  QLog::SetMessageText(0x800436DCu, "Queue structure of %1 could not be read.");
  QLog::Router* r = QLog::CreateRouter("Kernel", "Error", QSynch::eLockCategoryLeaf);
  auto& f = QLog::GetMessageFormatter();
  // Inserts are streamed in before the call that logs them, and the first one replaces %1. The
  // UTF-16 insert arrives in the record as UTF-8.
  f << u"CommandPU";
  QLog::LogMessage(r, 0x800436DCu, f, "KOVQ_QSTRUCTURE_ERROR");
  EXPECT_EQ(capture->CountText("Queue structure of CommandPU could not be read."), 1u);
  r->Release();
}

TEST_F(RouterFixture, NullRouterDropsTheMessage) {
  QLog::ScopedCapture capture;
  // A null router is a valid argument: the call returns without making a record, so callers need
  // no check of their own.
  QLog::LogString(nullptr, "dropped", "\"dropped\"");
  EXPECT_TRUE(capture->Records().empty());
}

}  // namespace
