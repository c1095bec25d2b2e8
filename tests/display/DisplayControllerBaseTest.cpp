#include "display/DisplayControllerBase.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>

#include "QBase/Message.h"
#include "QDataType/Clock.h"
#include "display/DisplayController.h"
#include "frame/KovResultCodes.h"
#include "support/LogCapture.h"

namespace {

using QDataType::DateTime;
using QDataType::TimeSpan;

struct Record {
  int32_t value = -1;
};

// An owner that fills `size` records numbered from `base`, and can be told
// to block or throw.
class ScriptedOwner : public DisplayControllerOwner {
 public:
  HRESULT CollectDisplayInfo(int* pCount) override {
    ++collections;
    if (onCollect) onCollect();
    Record* buffer = nullptr;
    const HRESULT hr = controller->AllocateBufferSpace(size, &buffer);
    if (FAILED(hr)) return hr;
    for (int i = 0; i < size; ++i) buffer[i].value = base + i;
    if (reportCount) *pCount = size;
    return S_OK;
  }
  DisplayController<Record>* controller = nullptr;
  int size = 0;
  int base = 0;
  bool reportCount = true;
  std::function<void()> onCollect;
  std::atomic<int> collections{0};
};

class DisplayControllerBaseTest : public KovTest::LoggedTest {
 protected:
  DisplayControllerBaseTest() : mController(std::make_unique<DisplayController<Record>>(nullptr, 1000, 7, &mOwner, nullptr)) {
    mOwner.controller = mController.get();
  }
  bool NeedsRefresh(int64_t maxAgeMs) {
    bool needs = false;
    EXPECT_EQ(mController->InfoNeedsRefresh(TimeSpan(maxAgeMs), &needs), S_OK);
    return needs;
  }
  size_t DisplayTrace(const std::string& text) const { return mLog.Count("Kernel", "Display Trace", text); }

  QDataType::ScopedManualClock mClock;
  ScriptedOwner mOwner;
  std::unique_ptr<DisplayController<Record>> mController;
};

TEST_F(DisplayControllerBaseTest, FirstRefreshAlwaysCollects) {
  EXPECT_EQ(mController->GetLastUpdate(0), DateTime(0.0));
  EXPECT_TRUE(NeedsRefresh(86'400'000LL * 365 * 100));  // a century is not old enough for 1899
  EXPECT_EQ(mOwner.collections.load(), 1);
  EXPECT_EQ(mController->GetCurrentBuffer(), 1);
  EXPECT_FALSE(mController->IsCollectingNow());
  EXPECT_EQ(mLog.Count("Kernel", "Display Trace",
                       "DisplayControllerBase::InfoNeedsRefresh: Information has expired, needs refresh, collection display info."),
            1u);
  EXPECT_EQ(mLog.Count("Kernel", "Scope Trace", "DisplayControllerBase::SwitchCurrentBuffer: Switching current buffer."), 1u);
}

TEST_F(DisplayControllerBaseTest, ListWithinTheMaximumAgeIsStillValid) {
  ASSERT_TRUE(NeedsRefresh(1000));
  mClock->Advance(1000);
  EXPECT_FALSE(NeedsRefresh(1000));  // exactly at the limit: still valid
  EXPECT_EQ(DisplayTrace("DisplayControllerBase::InfoNeedsRefresh: Information still valid, no need to refresh."), 1u);
  mClock->Advance(1);
  EXPECT_TRUE(NeedsRefresh(1000));
  EXPECT_EQ(mOwner.collections.load(), 2);
}

TEST_F(DisplayControllerBaseTest, MaximumAgeZeroCollectsOnEveryCallAndBuffersAlternate) {
  std::vector<int> current;
  for (int i = 0; i < 3; ++i) {
    mClock->Advance(1);
    EXPECT_TRUE(NeedsRefresh(0));
    current.push_back(mController->GetCurrentBuffer());
  }
  EXPECT_EQ(mOwner.collections.load(), 3);
  EXPECT_EQ(current, (std::vector<int>{1, 0, 1}));
}

TEST_F(DisplayControllerBaseTest, NoSecondCollectionStartsWhileOneRuns) {
  QSynch::Event inCollection(false), letGo(false);
  mOwner.onCollect = [&] {
    inCollection.Set();
    letGo.Wait();
  };
  std::thread collector([&] { EXPECT_TRUE(NeedsRefresh(0)); });
  ASSERT_EQ(inCollection.Wait(), 1);
  EXPECT_TRUE(mController->IsCollectingNow());
  mOwner.onCollect = nullptr;
  EXPECT_TRUE(NeedsRefresh(0));  // too old, but the running collection is left to finish
  EXPECT_EQ(mOwner.collections.load(), 1);
  letGo.Set();
  collector.join();
  mController->WaitForCollectionDone();
  EXPECT_FALSE(mController->IsCollectingNow());
}

TEST_F(DisplayControllerBaseTest, SwitchesFlipTheBufferAndANegativeCountKeepsTheSize) {
  EXPECT_EQ(mController->SwitchCurrentBuffer(4), S_OK);
  EXPECT_EQ(mController->GetCurrentBuffer(), 1);
  EXPECT_EQ(mController->GetActualInfoSize(1), 4);
  EXPECT_EQ(mController->GetLastUpdate(1), DateTime::NowUTC());
  EXPECT_EQ(mController->SwitchCurrentBuffer(-1), S_OK);
  EXPECT_EQ(mController->GetCurrentBuffer(), 0);
  EXPECT_EQ(mController->GetActualInfoSize(0), 0);
  EXPECT_EQ(mController->SwitchCurrentBuffer(-1), S_OK);
  EXPECT_EQ(mController->GetActualInfoSize(1), 4);

  // A collection that reports no count keeps the size its request set.
  mOwner.size = 6;
  mOwner.reportCount = false;
  mClock->Advance(1);
  ASSERT_TRUE(NeedsRefresh(0));
  EXPECT_EQ(mController->GetCurrentBuffer(), 0);
  EXPECT_EQ(mController->GetActualInfoSize(0), 6);
}

TEST_F(DisplayControllerBaseTest, PeriodicityAndNullOutputs) {
  uint32_t ms = 0;
  EXPECT_EQ(mController->GetPeriodicity(&ms), S_OK);
  EXPECT_EQ(ms, 1000u);
  EXPECT_EQ(mController->SetPeriodicity(250), S_OK);
  EXPECT_EQ(DisplayTrace("DisplayControllerBase::SetPeriodicity: Setting periodicity to 250 milliseconds."), 1u);
  EXPECT_EQ(mController->GetPeriodicity(&ms), S_OK);
  EXPECT_EQ(ms, 250u);
  EXPECT_EQ(mController->GetPeriodicity(nullptr), E_POINTER);
  EXPECT_EQ(mController->InfoNeedsRefresh(TimeSpan(0), nullptr), E_POINTER);
  EXPECT_EQ(mOwner.collections.load(), 0);
}

TEST_F(DisplayControllerBaseTest, CollectionEventOwnedOnlyWhenMadeByTheController) {
  EXPECT_TRUE(mController->OwnsCollectionEvent());
  ASSERT_NE(mController->GetCollectionEvent(), nullptr);

  QSynch::Event given(false);
  {
    DisplayController<Record> borrowing(&given, 60000, 50, &mOwner, nullptr);
    EXPECT_FALSE(borrowing.OwnsCollectionEvent());
    EXPECT_EQ(borrowing.GetCollectionEvent(), &given);
    EXPECT_EQ(mLog.Count("Kernel", "Scope Trace",
                         "DisplayControllerBase::DisplayControllerBase: Initialised module. DisplayControllerTask will use "
                         "thread:0, Periodicity:60000, Owner:50."),
              1u);
    // The message is one literal, and its source form says so.
    const auto lStartLine = mLog.Find("DisplayControllerBase::DisplayControllerBase: Initialised module.");
    ASSERT_TRUE(lStartLine.has_value());
    EXPECT_EQ(lStartLine->source,
              "\"DisplayControllerBase::DisplayControllerBase: Initialised module. DisplayControllerTask will use "
              "thread:%1, Periodicity:%2, Owner:%3.\"");
  }
  // The destructor woke a collector thread (there is none) through the
  // event and left the event itself to its owner.
  EXPECT_TRUE(given.IsSet());
  given.Reset();
  EXPECT_FALSE(given.IsSet());
}

TEST_F(DisplayControllerBaseTest, DestructionWithoutACollectorThreadDoesNotWaitForTheClock) {
  mLog.Sink().Clear();
  mController.reset();  // the manual clock stands still: a sleep would never end
  const char* lines[] = {
      "DisplayControllerBase::~DisplayControllerBase: Cancelling task of display controller thread:0.",
      "DisplayControllerBase::~DisplayControllerBase: Waking up thread:0.",
      "DisplayControllerBase::~DisplayControllerBase: Successfully cancelled thread, checking it in.",
  };
  for (const char* line : lines) EXPECT_EQ(DisplayTrace(line), 1u) << line;
  EXPECT_EQ(mLog.CountContaining("Kernel", "Display Trace", "still busy"), 0u);
  EXPECT_EQ(mLog.CountContaining("Kernel", "Display Trace", "DisplayController<TYPE>::Trace: DisplayController<TYPE>::~DisplayController(): Destructung."), 1u);
}

TEST_F(DisplayControllerBaseTest, FailedCollectionKeepsTheListAndReleasesWaitingReaders) {
  struct Case {
    const char* name;
    std::function<void()> fail;
    HRESULT expected;
  } cases[] = {
      {"base-library exception", [] { throw QBase::Message(u"no records"); }, E_KOV_BASE_EXCEPTION},
      {"other exception", [] { throw std::runtime_error("no records"); }, E_FAIL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A first list of two records.
    mOwner.size = 2;
    mOwner.base = 10;
    mOwner.onCollect = nullptr;
    mClock->Advance(1);
    ASSERT_TRUE(NeedsRefresh(0));
    const int current = mController->GetCurrentBuffer();
    const DateTime listTime = mController->GetLastUpdate(current);
    mClock->Advance(1);

    // A failed collection leaves the list current, with its time.
    mOwner.onCollect = c.fail;
    bool needs = false;
    EXPECT_EQ(mController->InfoNeedsRefresh(TimeSpan(0), &needs), c.expected);
    EXPECT_FALSE(mController->IsCollectingNow());
    EXPECT_EQ(mController->GetCurrentBuffer(), current);
    EXPECT_EQ(mController->GetLastUpdate(current), listTime);
    EXPECT_EQ(mLog.CountContaining("Kernel", "Warning",
                                   "DisplayControllerBase::InfoNeedsRefresh: Collection of display information failed"),
              1u);

    // A reader waiting for a collection that fails is released; it then
    // collects afresh (the list is still too old for it) and gets a list.
    QSynch::Event inCollection(false), letGo(false);
    std::atomic<bool> failNext{true};
    mOwner.onCollect = [&] {
      if (!failNext.exchange(false)) return;  // only this collection fails
      inCollection.Set();
      letGo.Wait();
      c.fail();
    };
    HRESULT failed = S_OK;
    std::thread collector([&] {
      bool n = false;
      failed = mController->InfoNeedsRefresh(TimeSpan(0), &n);
    });
    ASSERT_EQ(inCollection.Wait(), 1);
    Record* records = nullptr;
    int count = -1;
    std::thread reader([&] { EXPECT_EQ(mController->GetLatestInfo(&records, TimeSpan(0), &count, nullptr, -1), S_OK); });
    letGo.Set();
    collector.join();
    reader.join();
    EXPECT_EQ(failed, c.expected);
    EXPECT_EQ(count, 2);
    ASSERT_NE(records, nullptr);
    EXPECT_EQ(records[0].value, 10);
    delete[] records;
    mLog.Sink().Clear();
  }
}

// An element whose default construction can be held up on one thread: it
// shows where a reader allocates its copy.
struct SlowRecord {
  SlowRecord() {
    if (sHoldThread == std::this_thread::get_id() && !sHeld.exchange(true)) {
      sHolding.Set();
      sRelease.Wait();
    }
  }
  int32_t value = -1;
  static inline std::thread::id sHoldThread;
  static inline std::atomic<bool> sHeld{false};
  static inline QSynch::Event sHolding{false};
  static inline QSynch::Event sRelease{false};
};

class SlowOwner : public DisplayControllerOwner {
 public:
  HRESULT CollectDisplayInfo(int* pCount) override {
    SlowRecord* buffer = nullptr;
    const HRESULT hr = controller->AllocateBufferSpace(size, &buffer);
    if (FAILED(hr)) return hr;
    for (int i = 0; i < size; ++i) buffer[i].value = 100 + i;
    *pCount = size;
    return S_OK;
  }
  DisplayController<SlowRecord>* controller = nullptr;
  std::atomic<int> size{2};
};

TEST_F(DisplayControllerBaseTest, ReaderAllocatesItsCopyOutsideTheLockAndResizesForAGrownList) {
  SlowRecord::sHoldThread = std::thread::id();
  SlowRecord::sHeld = false;
  SlowRecord::sHolding.Reset();
  SlowRecord::sRelease.Reset();
  SlowOwner owner;
  DisplayController<SlowRecord> controller(nullptr, 1000, 1, &owner, nullptr);
  owner.controller = &controller;
  bool needs = false;
  ASSERT_EQ(controller.InfoNeedsRefresh(TimeSpan(0), &needs), S_OK);  // a list of 2

  SlowRecord* records = nullptr;
  int count = 0;
  DateTime lastUpdate;
  std::thread reader([&] {
    SlowRecord::sHoldThread = std::this_thread::get_id();
    EXPECT_EQ(controller.GetLatestInfo(&records, TimeSpan(3'600'000), &count, &lastUpdate, -1), S_OK);
  });
  ASSERT_EQ(SlowRecord::sHolding.Wait(), 1);  // the reader is allocating for 2

  // While it allocates, a collection of 5 is switched in: the reader holds
  // no lock, so the switch does not wait for it.
  owner.size = 5;
  mClock->Advance(1);
  std::atomic<bool> switched{false};
  std::thread collector([&] {
    bool n = false;
    EXPECT_EQ(controller.InfoNeedsRefresh(TimeSpan(0), &n), S_OK);
    switched = true;
  });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!switched && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  EXPECT_TRUE(switched.load()) << "the switch waited for a reader's allocation";
  SlowRecord::sRelease.Set();
  collector.join();
  reader.join();

  // The reader found the grown list, sized its copy again and copied it.
  EXPECT_EQ(count, 5);
  ASSERT_NE(records, nullptr);
  for (int i = 0; i < count; ++i) EXPECT_EQ(records[i].value, 100 + i);
  EXPECT_EQ(lastUpdate, controller.GetLastUpdate(controller.GetCurrentBuffer()));
  delete[] records;
}

// An element that counts its default constructions on the thread that
// watches them; kCopyOnly says whether its traits allow copy-only reader
// arrays.
template <bool kCopyOnly>
struct CountedRecord {
  CountedRecord() {
    if (sWatchThread == std::this_thread::get_id()) ++sConstructed;
  }
  int32_t value = -1;
  char16_t name[13] = {};
  static inline std::thread::id sWatchThread;
  static inline int sConstructed = 0;
};

template <bool kCopyOnly>
class CountedOwner : public DisplayControllerOwner {
 public:
  HRESULT CollectDisplayInfo(int* pCount) override {
    CountedRecord<kCopyOnly>* buffer = nullptr;
    const HRESULT hr = controller->AllocateBufferSpace(kRecords, &buffer);
    if (FAILED(hr)) return hr;
    for (int i = 0; i < kRecords; ++i) {
      buffer[i].value = 100 + i;
      buffer[i].name[i % 12] = u'a';
    }
    *pCount = kRecords;
    return S_OK;
  }
  static constexpr int kRecords = 100;
  DisplayController<CountedRecord<kCopyOnly>>* controller = nullptr;
};

}  // namespace

template <>
struct DisplayRecordTraits<CountedRecord<true>> {
  static constexpr bool kCopyOnlyReaderArrays = true;
};

namespace {

// A reader's copy of a type whose traits allow it is written by the copy
// alone; other types get default elements first, as new T[n] makes them.
// Either way the reader owns an array it deletes with delete[].
template <bool kCopyOnly>
void ReadCountingDefaults(int expectedDefaults) {
  CountedOwner<kCopyOnly> owner;
  DisplayController<CountedRecord<kCopyOnly>> controller(nullptr, 1000, 1, &owner, nullptr);
  owner.controller = &controller;
  bool needs = false;
  ASSERT_EQ(controller.InfoNeedsRefresh(TimeSpan(0), &needs), S_OK);

  CountedRecord<kCopyOnly>::sWatchThread = std::this_thread::get_id();
  CountedRecord<kCopyOnly>::sConstructed = 0;
  CountedRecord<kCopyOnly>* records = nullptr;
  int count = 0;
  ASSERT_EQ(controller.GetLatestInfo(&records, TimeSpan(3'600'000), &count, nullptr, -1), S_OK);
  CountedRecord<kCopyOnly>::sWatchThread = std::thread::id();
  EXPECT_EQ(CountedRecord<kCopyOnly>::sConstructed, expectedDefaults);
  ASSERT_EQ(count, CountedOwner<kCopyOnly>::kRecords);
  ASSERT_NE(records, nullptr);
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(records[i].value, 100 + i);
    for (int c = 0; c < 13; ++c) EXPECT_EQ(records[i].name[c], c == i % 12 ? u'a' : u'\0');
  }
  delete[] records;
}

TEST_F(DisplayControllerBaseTest, ReaderArrayHasNoDefaultElementsWhenTheTypeAllowsIt) {
  ReadCountingDefaults<true>(0);
  ReadCountingDefaults<false>(CountedOwner<false>::kRecords);
}

TEST_F(DisplayControllerBaseTest, WaitForCollectionEventReportsSignalAndTimeOut) {
  QSynch::Event* event = mController->GetCollectionEvent();
  event->Set();
  EXPECT_EQ(mController->WaitForCollectionEvent(), S_OK);
  EXPECT_EQ(DisplayTrace("DisplayControllerBase::WaitForCollectionEvent: Wait successful on system collection event."), 1u);
  event->Reset();
  ASSERT_EQ(mController->SetPeriodicity(0), S_OK);
  EXPECT_EQ(mController->WaitForCollectionEvent(), S_OK);
  EXPECT_EQ(DisplayTrace("DisplayControllerBase::WaitForCollectionEvent: Wait timed out on system collection event."), 1u);
  EXPECT_EQ(mLog.Count("Kernel", "Scope Trace",
                       "DisplayControllerBase::WaitForCollectionEvent: Waiting on system collection event. Periodicity:0."),
            1u);
}

TEST_F(DisplayControllerBaseTest, TraceLogsTheTextAndTheState) {
  mClock->Set(DateTime::FromParts(2026, 12, 18, 10, 4, 5).GetUnixMs());
  mOwner.size = 5;
  ASSERT_TRUE(NeedsRefresh(0));
  mController->Trace(u"checkpoint");
  EXPECT_EQ(DisplayTrace("DisplayControllerBase::Trace: checkpoint."), 0u);  // the template's own Trace
  EXPECT_EQ(DisplayTrace("DisplayController<TYPE>::Trace: checkpoint."), 1u);
  EXPECT_EQ(mLog.CountContaining("Kernel", "Display Trace",
                                 "OwnerId:7  Periodicity:1000  CollectingNow:0 CurrentBuffer:1  Allocated Buffer "
                                 "Sizes=(0 , 5 ); Actual info sizes=(0 , 5) LastUpdates=(0 :0 :0  30 -12 -1899 , 10 :4 "
                                 ":5  18 -12 -2026 )Target Object:"),
            1u);
  EXPECT_EQ(mLog.CountContaining("Kernel", "Display Trace", "DisplayController<TYPE>::LogNoLock: mDisplayBuffer[0]:"), 1u);

  static_cast<DisplayControllerBase&>(*mController).DisplayControllerBase::Trace(u"base");
  EXPECT_EQ(DisplayTrace("DisplayControllerBase::Trace: base."), 1u);
}

// Trace reads the whole state while another thread switches buffers. The
// switches log nothing here (Scope Trace off), so only the controller's lock
// can order the two threads: under ThreadSanitizer a read of the state
// without it is reported as a data race.
TEST_F(DisplayControllerBaseTest, TraceReadsTheStateUnderTheLockWhileBuffersSwitch) {
  mLog.Enable("Kernel", "Scope Trace", false);
  constexpr int kRounds = 200;  // even: the current buffer ends where it began
  std::latch start(2);
  std::thread switcher([&] {
    start.arrive_and_wait();
    for (int i = 0; i < kRounds; ++i) EXPECT_EQ(mController->SwitchCurrentBuffer(i), S_OK);
  });
  start.arrive_and_wait();
  for (int i = 0; i < kRounds; ++i) mController->Trace(u"during switches");
  switcher.join();
  EXPECT_EQ(DisplayTrace("DisplayController<TYPE>::Trace: during switches."), static_cast<size_t>(kRounds));
  EXPECT_EQ(mLog.CountContaining("Kernel", "Display Trace", "DisplayControllerBase::LogNoLock: Event:"),
            static_cast<size_t>(kRounds));
  EXPECT_EQ(mController->GetCurrentBuffer(), 0);
  EXPECT_EQ(mController->GetActualInfoSize(0), kRounds - 1);  // the last odd round filled buffer 0
  EXPECT_EQ(mController->GetActualInfoSize(1), kRounds - 2);
}

}  // namespace
