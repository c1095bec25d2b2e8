/*
 * Checks the basic building blocks: messages, GUID and UTF-8 text, event subscriptions, call
 * stacks, and the COM-style layer of apartments, strings and reference counts. Each test stands
 * alone. Where one touches state that outlives a single call, such as a subscription or the
 * thread's apartment, it pairs the call that sets it up with the one that undoes it and checks the
 * state in between.
 */
#include <gtest/gtest.h>

#include <thread>

#include "QBase/AppGlobalEvent.h"
#include "QBase/Base.h"
#include "QBase/CallStack.h"
#include "QBase/Message.h"
#include "QBase/WideText.h"
#include "QCom/Com.h"

namespace {

TEST(BaseTest, MessageCarriesItsWideText) {
  try {
    throw QBase::Message(u"disk full");
  } catch (const QBase::Message& e) {
    EXPECT_EQ(e.GetMessage(), u"disk full");
    EXPECT_STREQ(e.what(), "disk full");
  }
}

TEST(BaseTest, GuidTextOfZeroAndOfAValue) {
  EXPECT_EQ(QBase::Guid2String(QBase::Guid{}), u"{00000000-0000-0000-0000-000000000000}");
  QBase::Guid g{0x12345678, 0x9abc, 0xdef0, {1, 2, 3, 4, 5, 6, 7, 0xff}};
  // The numeric fields print as upper-case hex. The eight trailing bytes keep their order, each
  // padded to two digits, with two before the last dash and six after it: 1, 2 gives 0102.
  EXPECT_EQ(QBase::Guid2String(g), u"{12345678-9ABC-DEF0-0102-0304050607FF}");
}

TEST(BaseTest, WideTextRoundTripsThroughUtf8) {
  // Covers UTF-8 forms of one to four bytes. U+1F600 is a surrogate pair in UTF-16, so the pair
  // must be joined on the way out and split again on the way back.
  const std::u16string text = u"PU \u00e9\u4e2d \U0001F600";
  EXPECT_EQ(QBase::FromUtf8(QBase::ToUtf8(text)), text);
  EXPECT_EQ(QBase::FromUtf8("\xff"), u"\xfffd");  // invalid input is replaced, not dropped
}

class NamedEvent final : public QBase::AppGlobalEvent {
 public:
  std::u16string GetName() const override { return u"Test::Event"; }
};

TEST(BaseTest, ReportedEventsReachSubscribersUntilUnsubscribed) {
  std::vector<std::u16string> seen;
  // The handler holds `seen` by reference, so it must be unsubscribed before the vector goes out
  // of scope.
  const uint64_t token = QBase::AppGlobalEventReporter::Subscribe(
      [&](const QBase::AppGlobalEvent& e) { seen.push_back(e.GetName()); });
  QBase::AppGlobalEventReporter::Report(NamedEvent());
  QBase::AppGlobalEventReporter::Unsubscribe(token);
  QBase::AppGlobalEventReporter::Report(NamedEvent());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], u"Test::Event");
}

TEST(BaseTest, CallStackCapturesRealFrames) {
  QBase::CallStack* s = QBase::CreateCallStack(nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_GT(s->GetFrameCount(), 2u);
  EXPECT_FALSE(s->GetFrameText(0).empty());
  EXPECT_TRUE(s->GetFrameText(100000).empty());
  s->Release();
}

TEST(ComTest, ApartmentIsTrackedPerThread) {
  EXPECT_EQ(CoGetCurrentApartment(), KovApartment::None);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  // S_FALSE still counts as a successful initialisation and needs its own CoUninitialize, so the
  // apartment outlasts the first of the two calls below. The refused change of mode adds nothing
  // to balance.
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
  std::thread([] { EXPECT_EQ(CoGetCurrentApartment(), KovApartment::None); }).join();
  EXPECT_EQ(CoGetCurrentApartment(), KovApartment::Multithreaded);
  CoUninitialize();
  EXPECT_EQ(CoGetCurrentApartment(), KovApartment::Multithreaded);
  CoUninitialize();
  EXPECT_EQ(CoGetCurrentApartment(), KovApartment::None);
  int reserved = 0;
  EXPECT_EQ(CoInitializeEx(&reserved, COINIT_MULTITHREADED), E_INVALIDARG);
}

TEST(ComTest, BstrKeepsLengthAndText) {
  BSTR s = SysAllocString(u"CommandPU");
  EXPECT_EQ(SysStringLen(s), 9u);
  EXPECT_EQ(std::u16string(s), u"CommandPU");
  SysFreeString(s);
  SysFreeString(nullptr);
  KovBStr holder;
  *(&holder) = SysAllocString(u"x");
  EXPECT_EQ(holder.Str(), u"x");
}

TEST(ComTest, ComPtrHoldsOneReference) {
  struct Obj : KovComObject<IUnknown> {};
  // The new object starts with one reference, held by `raw`. The two smart pointers raise it to 3
  // and give theirs back at the end of the block, so the object is still alive for the count check
  // and the last Release.
  auto* raw = new Obj();
  {
    KovComPtr<Obj> a(raw);
    EXPECT_EQ(raw->RefCount(), 2u);
    KovComPtr<Obj> b = a;
    EXPECT_EQ(raw->RefCount(), 3u);
  }
  EXPECT_EQ(raw->RefCount(), 1u);
  raw->Release();
}

}  // namespace
