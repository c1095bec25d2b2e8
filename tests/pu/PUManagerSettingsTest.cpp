/*
 * Checks where PUManager::GetServerDefSetting() gets its answers: from the server definition if
 * one is set, otherwise from a table of defaults that the first such lookup fills. Definition,
 * table and first-call flag are static members shared by the whole process, so the fixture saves
 * them, resets them and puts them back around each test, under the lock that guards them.
 * FakeServerDef answers with values that can be told from the defaults and counts its lookups,
 * which shows who answered. Further tests cover the settings table by itself, the reference the
 * manager holds on a definition, and lookups running while definitions are swapped.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "QBase/Base.h"
#include "QThread/KovThreadMgr.h"
#include "frame/KovResultCodes.h"
#include "pu/PUManager.h"
#include "support/LogCapture.h"

namespace {

// A server definition that answers from a map and counts its lookups.
class FakeServerDef : public KovComObject<ICZunServerDef> {
 public:
  HRESULT get_ProcessingUnits(ICZunProcessingUnits** ppUnits) override {
    if (ppUnits) *ppUnits = nullptr;
    return E_NOTIMPL;
  }
  // Counts the lookup before deciding the outcome, so failed ones are included, and leaves the
  // output alone on failure. Ids without a set value answer 1000 + id: id 27 gives 1027, which
  // cannot be mistaken for the default of 25.
  HRESULT get_NumericSetting(int32_t id, int32_t* pValue) override {
    ++mLookups;
    if (id == mFailingId) return mFailure;
    auto it = mValues.find(id);
    *pValue = it != mValues.end() ? it->second : 1000 + id;
    return S_OK;
  }
  std::map<int32_t, int32_t> mValues;
  // An id that none of the tests looks up, so lookups succeed unless a test picks a failing id.
  int32_t mFailingId = -1000;
  HRESULT mFailure = E_FAIL;
  // Atomic because the replacement test has four reader threads that may call the same definition
  // at once.
  std::atomic<int> mLookups{0};
};

// Puts the process-wide settings state back to "as loaded" for each test and
// restores whatever it found afterwards.
class PUManagerSettingsTest : public KovTest::LoggedTest {
 protected:
  // The three statics change under one lock so that they stay consistent with each other. The
  // saved definition is moved aside together with its reference: there is no AddRef() here and no
  // Release() when TearDown() puts it back.
  void SetUp() override {
    QSynch::SmartCSLock lock(*PUManager::mpsServerDefLock);
    mSavedDef = PUManager::mCZunServerDef;
    mSavedFirst = PUManager::msFirstInvokation;
    mSavedSettings = PUManager::msServerDefSettings;
    PUManager::mCZunServerDef = nullptr;
    PUManager::msFirstInvokation = true;
    PUManager::msServerDefSettings = ZunServerSettings();
  }
  void TearDown() override {
    // A definition the test left installed is only picked up under the lock and released after it,
    // so that a final Release() does not destroy the object while the lock is held.
    ICZunServerDef* current = nullptr;
    {
      QSynch::SmartCSLock lock(*PUManager::mpsServerDefLock);
      current = PUManager::mCZunServerDef;
      PUManager::mCZunServerDef = mSavedDef;
      PUManager::msFirstInvokation = mSavedFirst;
      // The table goes back with the flag: a filled flag over the emptied
      // table would answer 0 for every setting to the tests that follow.
      PUManager::msServerDefSettings = mSavedSettings;
    }
    if (current) current->Release();
  }
  // Installs `def` as the process-wide definition, with a reference of its own.
  static void Install(ICZunServerDef* def) {
    // The reference is taken before the pointer is published, so the process-wide pointer has a
    // reference behind it from the moment others can see it.
    if (def) def->AddRef();
    ICZunServerDef* previous = nullptr;
    {
      QSynch::SmartCSLock lock(*PUManager::mpsServerDefLock);
      previous = PUManager::mCZunServerDef;
      PUManager::mCZunServerDef = def;
    }
    // Released once the lock is gone, for the same reason as in TearDown().
    if (previous) previous->Release();
  }
  static bool FirstInvokation() {
    QSynch::SmartCSLock lock(*PUManager::mpsServerDefLock);
    return PUManager::msFirstInvokation;
  }

  ICZunServerDef* mSavedDef = nullptr;
  bool mSavedFirst = true;
  ZunServerSettings mSavedSettings;
};

TEST_F(PUManagerSettingsTest, WithoutDefinitionTheDefaultsAnswer) {
  struct Case {
    int id;
    int expected;
  } cases[] = {{0, 50000}, {23, 0}, {24, 2}, {26, 30}, {27, 25}, {1, 1000}, {106, 30000}, {73, 34952}};
  for (const Case& c : cases) {
    // None of the cases expects -77, so an output that was never written would be noticed.
    int value = -77;
    EXPECT_EQ(PUManager::GetServerDefSetting(c.id, &value), S_OK) << c.id;
    EXPECT_EQ(value, c.expected) << "id " << c.id;
  }
}

TEST_F(PUManagerSettingsTest, TheTableIsFilledByTheFirstLookupOnly) {
  ASSERT_TRUE(FirstInvokation());
  int value = 0;
  ASSERT_EQ(PUManager::GetServerDefSetting(26, &value), S_OK);
  EXPECT_EQ(value, 30);
  EXPECT_FALSE(FirstInvokation());
  {
    // Empty the table behind the manager's back: a second fill would bring
    // the defaults back, reading the table as it stands gives 0.
    QSynch::SmartCSLock lock(*PUManager::mpsServerDefLock);
    PUManager::msServerDefSettings = ZunServerSettings();
  }
  value = -1;
  ASSERT_EQ(PUManager::GetServerDefSetting(26, &value), S_OK);
  EXPECT_EQ(value, 0);
}

TEST_F(PUManagerSettingsTest, NullOutputIsRefusedBeforeAnythingHappens) {
  EXPECT_EQ(PUManager::GetServerDefSetting(0, nullptr), E_POINTER);
  // The flag is still set, which shows that the null check comes before the table is filled.
  EXPECT_TRUE(FirstInvokation());
}

TEST_F(PUManagerSettingsTest, IdsWithoutAnEntryAreRefusedAndLeaveTheValue) {
  // 113 is the first id past the table, whose last entry is 112; -1 lies just below it. The odd
  // starting value proves that a refusal does not write to the output.
  for (int id : {-1, 113, 1000}) {
    int value = 4242;
    EXPECT_EQ(PUManager::GetServerDefSetting(id, &value), E_INVALIDARG) << id;
    EXPECT_EQ(value, 4242) << id;
  }
}

TEST_F(PUManagerSettingsTest, WithDefinitionTheHostAnswersAndTheTableStaysUnfilled) {
  auto* def = new FakeServerDef;
  def->mValues[0] = 7;
  def->mValues[26] = 5;
  Install(def);
  // With a definition set, ids are passed on without a range check: 200 lies outside the table and
  // still gets 1200 from the host. Ids 0 and 26 give the stored 7 and 5.
  for (int id : {0, 26, 27, 112, 200}) {
    int value = -1;
    EXPECT_EQ(PUManager::GetServerDefSetting(id, &value), S_OK);
    EXPECT_EQ(value, def->mValues.count(id) ? def->mValues[id] : 1000 + id) << id;
  }
  // One host call per lookup: answers are not cached.
  EXPECT_EQ(def->mLookups.load(), 5);
  EXPECT_TRUE(FirstInvokation());
  EXPECT_EQ(mLog.Sink().Records().size(), 0u);
  Install(nullptr);
  // Installing added one reference and removing it took that one away, which leaves the reference
  // the test has held since creation.
  EXPECT_EQ(def->RefCount(), 1u);
  def->Release();
}

TEST_F(PUManagerSettingsTest, HostFailureIsLoggedReturnedAndLeavesTheCallersValue) {
  auto* def = new FakeServerDef;
  def->mFailingId = 23;
  // The constant does not fit a signed 32-bit value, hence the cast. The log prints it as eight
  // hex digits without a prefix.
  def->mFailure = static_cast<HRESULT>(0x8007000Eu);
  Install(def);
  int level = 0;
  EXPECT_EQ(PUManager::GetServerDefSetting(23, &level), static_cast<HRESULT>(0x8007000Eu));
  EXPECT_EQ(level, 0);
  EXPECT_EQ(mLog.Count("Kernel", "Error",
                       "PUManager::GetServerDefSetting(): get_NumericSetting() of ICZunServerDef for SettingId 23 "
                       "returned error: 8007000E."),
            1u);
  auto record = mLog.Find("get_NumericSetting()");
  ASSERT_TRUE(record.has_value());
  // Searching backwards from position 0 can only match at the start, so this is a "begins with"
  // check on the recorded source text.
  EXPECT_EQ(record->source.rfind("_T(\"PUManager::GetServerDefSetting(): get_NumericSetting()", 0), 0u);
  // No fallback to the defaults once a definition is set.
  EXPECT_TRUE(FirstInvokation());
  Install(nullptr);
  def->Release();
}

// Once the table is filled, lookups without a definition answer from it
// without the lock; a definition set afterwards must still answer the very
// next lookup, and its removal bring the table back.
TEST_F(PUManagerSettingsTest, AFilledTableGivesWayToADefinitionSetLater) {
  int value = -1;
  ASSERT_EQ(PUManager::GetServerDefSetting(26, &value), S_OK);
  EXPECT_EQ(value, 30);
  ASSERT_TRUE(PUManager::msServerDefSettings.IsFilled());
  auto* def = new FakeServerDef;
  def->mValues[26] = 5;
  // From here the definition must win over the filled table: 26 gives 5 and no longer 30. An
  // implementation that looked only at the filled flag would keep answering 30.
  Install(def);
  value = -1;
  EXPECT_EQ(PUManager::GetServerDefSetting(26, &value), S_OK);
  EXPECT_EQ(value, 5);
  EXPECT_EQ(def->mLookups.load(), 1);
  Install(nullptr);
  value = -1;
  EXPECT_EQ(PUManager::GetServerDefSetting(26, &value), S_OK);
  EXPECT_EQ(value, 30);
  value = -1;
  // The table's range applies again once the definition is gone. The lookup count below stays at
  // 1, so the host was not asked either.
  EXPECT_EQ(PUManager::GetServerDefSetting(113, &value), E_INVALIDARG);
  EXPECT_EQ(value, -1);
  EXPECT_EQ(def->mLookups.load(), 1);
  EXPECT_EQ(def->RefCount(), 1u);
  def->Release();
}

// The table keeps an integer beside each entry so that GetInt() needs no conversion. The loop
// compares the two for text and empty entries as well; an unfilled table gives 0.
TEST(ZunServerSettingsTest, TheIntegerOfEveryEntryIsTakenWhenTheTableIsFilled) {
  ZunServerSettings s;
  EXPECT_FALSE(s.IsFilled());
  EXPECT_EQ(s.GetInt(0), 0);
  ASSERT_EQ(s.InitSettings(), S_OK);
  EXPECT_TRUE(s.IsFilled());
  for (int id = 0; id < ZunServerSettings::kCount; ++id) EXPECT_EQ(s.GetInt(id), s.Get(id).ToInt()) << id;
  // A copy carries the entries, the integers and the flag; assigning an
  // unfilled table empties it again.
  ZunServerSettings copy(s);
  EXPECT_TRUE(copy.IsFilled());
  EXPECT_EQ(copy.GetInt(0), 50000);
  EXPECT_EQ(copy.GetInt(24), 2);
  copy = ZunServerSettings();
  EXPECT_FALSE(copy.IsFilled());
  EXPECT_EQ(copy.GetInt(0), 0);
  EXPECT_TRUE(copy.Get(0).IsEmpty());
}

TEST(ZunServerSettingsTest, InitSettingsFillsTheDefaults) {
  ZunServerSettings s;
  EXPECT_TRUE(s.Get(0).IsEmpty());
  ASSERT_EQ(s.InitSettings(), S_OK);
  // Built with the same conversion function rather than typed out, so the expectation follows its
  // format.
  const std::u16string zeroGuid = QBase::Guid2String(QBase::Guid{});
  struct IntCase {
    int id;
    int value;
  } ints[] = {{2, 0},   {4, 1},   {5, 1},     {9, -1},        {12, -1}, {18, 10000}, {20, 80},  {21, 600000},
              {22, 500000}, {25, 100}, {28, -1}, {30, 1},   {32, -1},  {39, 1},     {40, 0},   {41, -1},
              {61, 0},  {62, 0},  {63, -1},   {65, 0},        {68, -1}, {69, 0},     {71, 100}, {74, 99},
              {75, 97}, {80, 300}, {81, 5},   {84, 90},       {89, 1},  {93, 300},   {98, 100000000},
              {100, 100000000}, {101, 0}, {104, 30}, {105, -1}};
  for (const IntCase& c : ints) {
    // The type is checked before the value, because ToInt() can also be called on entries that are
    // not integers, as the loop in the test above does.
    ASSERT_TRUE(s.Get(c.id).IsInteger()) << c.id;
    EXPECT_EQ(s.Get(c.id).ToInt(), c.value) << "id " << c.id;
  }
  struct TextCase {
    int id;
    std::u16string text;
  } texts[] = {{3, u"<ServerInstallDirectory>\\Backup\\<ServerInstanceName>"},
               {13, u""},
               {31, ZunServerSettings::kDefaultMulticastGroup},
               {83, zeroGuid},
               {92, u"23:59"},
               {108, zeroGuid},
               {110, zeroGuid},
               {112, u""}};
  for (const TextCase& c : texts) {
    ASSERT_TRUE(s.Get(c.id).IsText()) << c.id;
    EXPECT_EQ(s.Get(c.id).GetText(), c.text) << "id " << c.id;
  }
  // These two entries have no value even after filling, so an empty entry does not mean an
  // unfilled table; IsFilled() is what tells the difference.
  EXPECT_TRUE(s.Get(109).IsEmpty());
  EXPECT_TRUE(s.Get(111).IsEmpty());
}

}  // namespace

namespace {

TEST_F(PUManagerSettingsTest, TheManagerHoldsOneReferenceUntilItIsDestroyed) {
  KovThreadMgr threads;
  auto* def = new FakeServerDef;
  def->mValues[26] = 9;
  {
    PUManager manager(threads);
    EXPECT_EQ(manager.SetCZunServerDef(def), S_OK);
    // The test holds one reference and the manager adds its own, making 2. The getter adds a third
    // for its caller, who has to release it.
    EXPECT_EQ(def->RefCount(), 2u);
    ICZunServerDef* out = nullptr;
    ASSERT_EQ(manager.GetCZunServerDef(&out), S_OK);
    EXPECT_EQ(out, def);
    EXPECT_EQ(def->RefCount(), 3u);  // one for the caller
    out->Release();
    int value = 0;
    ASSERT_EQ(PUManager::GetServerDefSetting(26, &value), S_OK);
    EXPECT_EQ(value, 9);
    // Replacing the definition releases the old one.
    auto* second = new FakeServerDef;
    EXPECT_EQ(manager.SetCZunServerDef(second), S_OK);
    // Down from 2 to the test's own reference: the manager gave up its share as soon as the second
    // definition took over.
    EXPECT_EQ(def->RefCount(), 1u);
    second->Release();  // the manager's reference keeps it
  }
  // Destroyed: the definition is let go and the defaults answer again.
  int value = 0;
  ASSERT_EQ(PUManager::GetServerDefSetting(26, &value), S_OK);
  EXPECT_EQ(value, 30);
  def->Release();
}

TEST_F(PUManagerSettingsTest, WithoutADefinitionTheGetterAnswersNullAndSuccess) {
  KovThreadMgr threads;
  PUManager manager(threads);
  // The junk pointer shows that the getter writes null itself when no definition is set.
  ICZunServerDef* out = reinterpret_cast<ICZunServerDef*>(0x1);
  EXPECT_EQ(manager.GetCZunServerDef(&out), S_OK);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(manager.GetCZunServerDef(nullptr), E_POINTER);
}

TEST_F(PUManagerSettingsTest, LookupsNeverUseADefinitionBeingReplaced) {
  KovThreadMgr threads;
  PUManager manager(threads);
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      // The readers keep looking up until told to stop, so they meet the definition both present
      // and absent. The lookup is static and needs no manager, but it reads the pointer that the
      // manager swaps below.
      while (!stop.load()) {
        int value = -1;
        const HRESULT hr = PUManager::GetServerDefSetting(27, &value);
        // Either a definition answered (1027) or the defaults did (25).
        EXPECT_EQ(hr, S_OK);
        EXPECT_TRUE(value == 1027 || value == 25) << value;
      }
    });
  }
  for (int i = 0; i < 300; ++i) {
    auto* def = new FakeServerDef;
    EXPECT_EQ(manager.SetCZunServerDef(def), S_OK);
    def->Release();  // only the manager holds it now: replacing frees it
    // This drops the manager's reference. A reader still inside the old definition then needs a
    // reference of its own or the lock, or it would be using a freed object.
    EXPECT_EQ(manager.SetCZunServerDef(nullptr), S_OK);
  }
  stop = true;
  // The readers are joined before the locals they capture by reference, such as the stop flag, go
  // out of scope.
  for (auto& r : readers) r.join();
}

}  // namespace
