#include "jobs/KovTimerSchedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "QDataType/DateTime.h"

namespace {

using QDataType::DateTime;

KovRefPtr<KovTimerEntry> MakeEntry(int64_t dueMs, int32_t id) {
  return KovRefPtr<KovTimerEntry>(new KovTimerEntry(DateTime::FromUnixMs(dueMs), nullptr, id));
}

// Withdraws the first entries one by one, as the timer's thread fires them,
// and gives their ids in that order.
std::vector<int32_t> Drain(KovTimerSchedule& schedule) {
  std::vector<int32_t> ids;
  while (KovTimerEntry* first = schedule.First()) {
    ids.push_back(first->GetId());
    bool wasFirst = false;
    EXPECT_TRUE(schedule.RemoveEntry(first, &wasFirst));
    EXPECT_TRUE(wasFirst);
  }
  return ids;
}

bool Insert(KovTimerSchedule& schedule, int64_t dueMs, int32_t id, bool* pIsFirst = nullptr) {
  KovRefPtr<KovTimerEntry> entry = MakeEntry(dueMs, id);
  return schedule.Insert(entry.Get(), pIsFirst);
}

// Due times that fall in every level of the wheel, before 1970 and at the
// ends of the range, each given with the order in which they must fire.
TEST(KovTimerScheduleTest, FiresInDueOrderAcrossTheWholeRangeOfTimes) {
  const int64_t now = 1'800'000'000'000;
  std::vector<int64_t> dues = {now,
                               now + 1,
                               now + 63,
                               now + 64,
                               now + 4'095,
                               now + 4'096,
                               now + 3'600'000,
                               now + 86'400'000LL * 365,
                               now - 1,
                               now - 86'400'000,
                               -1,
                               0,
                               -2'208'988'800'000,  // 1900
                               std::numeric_limits<int64_t>::max(),
                               std::numeric_limits<int64_t>::min()};
  KovTimerSchedule schedule;
  for (size_t i = 0; i < dues.size(); ++i) ASSERT_TRUE(Insert(schedule, dues[i], static_cast<int32_t>(i)));
  std::vector<int32_t> expected(dues.size());
  for (size_t i = 0; i < dues.size(); ++i) expected[i] = static_cast<int32_t>(i);
  std::stable_sort(expected.begin(), expected.end(), [&](int32_t a, int32_t b) { return dues[a] < dues[b]; });
  EXPECT_EQ(Drain(schedule), expected);
  EXPECT_EQ(schedule.Size(), 0u);
}

// Equal due times keep their insertion order even when the earlier ones
// were inserted while the time was far off (high in the wheel) and the later
// ones after the wheel had moved close to it, or before it (in front of the
// wheel).
TEST(KovTimerScheduleTest, EqualDueTimesKeepInsertionOrderWhereverTheyWereFiled) {
  const int64_t due = 1'800'000'000'000;
  KovTimerSchedule schedule;
  ASSERT_TRUE(Insert(schedule, due - 10'000'000, 1));  // starts the wheel far before `due`
  ASSERT_TRUE(Insert(schedule, due, 2));
  ASSERT_TRUE(Insert(schedule, due + 5, 3));
  ASSERT_TRUE(Insert(schedule, due, 4));
  // Firing the first moves the wheel up to the next entry, `due`.
  bool wasFirst = false;
  ASSERT_EQ(schedule.First()->GetId(), 1);
  ASSERT_TRUE(schedule.RemoveById(1, &wasFirst));
  EXPECT_TRUE(wasFirst);
  ASSERT_EQ(schedule.First()->GetId(), 2);
  ASSERT_TRUE(Insert(schedule, due, 5));       // filed close to `due`
  ASSERT_TRUE(Insert(schedule, due - 1, 6));   // before the wheel's start: in front of it
  ASSERT_TRUE(Insert(schedule, due - 1, 7));
  ASSERT_TRUE(Insert(schedule, due + 5, 8));
  EXPECT_EQ(Drain(schedule), (std::vector<int32_t>{6, 7, 2, 4, 5, 3, 8}));
}

TEST(KovTimerScheduleTest, TellsWhenAnInsertOrARemovalChangesTheFirstEntry) {
  KovTimerSchedule schedule;
  bool first = false;
  ASSERT_TRUE(Insert(schedule, 1000, 1, &first));
  EXPECT_TRUE(first);  // into an empty schedule
  ASSERT_TRUE(Insert(schedule, 2000, 2, &first));
  EXPECT_FALSE(first);
  ASSERT_TRUE(Insert(schedule, 1000, 3, &first));
  EXPECT_FALSE(first);  // an equal due time goes after the first
  ASSERT_TRUE(Insert(schedule, 999, 4, &first));
  EXPECT_TRUE(first);

  bool wasFirst = true;
  EXPECT_TRUE(schedule.RemoveById(2, &wasFirst));
  EXPECT_FALSE(wasFirst);
  EXPECT_TRUE(schedule.RemoveById(4, &wasFirst));
  EXPECT_TRUE(wasFirst);
  EXPECT_EQ(schedule.First()->GetId(), 1);
  EXPECT_FALSE(schedule.RemoveById(42, &wasFirst));  // nothing under that id
}

TEST(KovTimerScheduleTest, RefusesASecondEntryForAnIdAndRemovesOnlyTheEntryItself) {
  KovTimerSchedule schedule;
  KovRefPtr<KovTimerEntry> scheduled = MakeEntry(500, 7);
  KovRefPtr<KovTimerEntry> other = MakeEntry(100, 7);
  ASSERT_TRUE(schedule.Insert(scheduled.Get(), nullptr));
  EXPECT_FALSE(schedule.Insert(other.Get(), nullptr));
  EXPECT_EQ(schedule.Size(), 1u);
  EXPECT_EQ(schedule.First(), scheduled.Get());
  EXPECT_FALSE(schedule.RemoveEntry(other.Get(), nullptr));  // same id, another entry
  EXPECT_TRUE(schedule.Contains(7));
  KovRefPtr<KovTimerEntry> removed = schedule.RemoveEntry(scheduled.Get(), nullptr);
  EXPECT_EQ(removed.Get(), scheduled.Get());
  EXPECT_FALSE(schedule.Contains(7));
  EXPECT_EQ(schedule.First(), nullptr);
}

// The schedule against a plain model (a list sorted by due time, then by
// insertion), through a long deterministic run of inserts, withdrawals by id
// and firings of the first entry, with due times clustered so that equal
// times, times before the wheel's start and far times all occur.
TEST(KovTimerScheduleTest, AgreesWithASortedListThroughRandomWork) {
  struct ModelEntry {
    int64_t due;
    uint64_t seq;
    int32_t id;
  };
  uint64_t s = 0x9E3779B97F4A7C15ull;
  auto next = [&s] {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  };
  KovTimerSchedule schedule;
  std::vector<ModelEntry> model;
  uint64_t seq = 0;
  int64_t now = 1'800'000'000'000;
  auto modelFirst = [&]() -> const ModelEntry* {
    if (model.empty()) return nullptr;
    return &*std::min_element(model.begin(), model.end(), [](const ModelEntry& a, const ModelEntry& b) {
      return a.due != b.due ? a.due < b.due : a.seq < b.seq;
    });
  };
  int inserts = 0, removals = 0, firings = 0, earlier = 0;
  for (int step = 0; step < 60'000; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const uint64_t r = next();
    const int op = static_cast<int>(r % 10);
    if (op < 5) {
      const int32_t id = static_cast<int32_t>(next() % 300);
      int64_t due = now;
      switch (next() % 6) {
        case 0: due = now + static_cast<int64_t>(next() % 8);  break;          // many equal times
        case 1: due = now + static_cast<int64_t>(next() % 5'000); break;
        case 2: due = now + static_cast<int64_t>(next() % 7'200'000); break;
        case 3: due = now - static_cast<int64_t>(next() % 100'000); break;      // already past
        case 4: due = now + static_cast<int64_t>(next() % (int64_t{1} << 40)); break;
        default: due = modelFirst() ? modelFirst()->due - static_cast<int64_t>(next() % 3) : now; break;
      }
      const ModelEntry* first = modelFirst();
      const bool present = std::any_of(model.begin(), model.end(), [&](const ModelEntry& e) { return e.id == id; });
      const bool becomesFirst = !present && (first == nullptr || due < first->due);
      if (becomesFirst && first != nullptr) ++earlier;
      bool isFirst = false;
      ASSERT_EQ(Insert(schedule, due, id, &isFirst), !present);
      if (!present) {
        model.push_back({due, seq++, id});
        ++inserts;
        EXPECT_EQ(isFirst, becomesFirst);
      }
    } else if (op < 8) {
      const int32_t id = static_cast<int32_t>(next() % 300);
      auto it = std::find_if(model.begin(), model.end(), [&](const ModelEntry& e) { return e.id == id; });
      const bool wasFirstInModel = it != model.end() && &*it == modelFirst();
      bool wasFirst = false;
      KovRefPtr<KovTimerEntry> removed = schedule.RemoveById(id, &wasFirst);
      ASSERT_EQ(static_cast<bool>(removed), it != model.end());
      if (removed) {
        EXPECT_EQ(removed->GetId(), id);
        EXPECT_EQ(wasFirst, wasFirstInModel);
        model.erase(it);
        ++removals;
      }
    } else {
      // The time moves on to the first entry, which fires.
      const ModelEntry* first = modelFirst();
      KovTimerEntry* entry = schedule.First();
      ASSERT_EQ(entry == nullptr, first == nullptr);
      if (first == nullptr) continue;
      ASSERT_EQ(entry->GetId(), first->id);
      EXPECT_EQ(entry->GetDueTime().GetUnixMs(), first->due);
      now = std::max(now, first->due);
      ASSERT_TRUE(schedule.RemoveEntry(entry, nullptr));
      model.erase(model.begin() + (first - model.data()));
      ++firings;
    }
    ASSERT_EQ(schedule.Size(), model.size());
    const ModelEntry* first = modelFirst();
    ASSERT_EQ(schedule.First() == nullptr, first == nullptr);
    if (first != nullptr) {
      ASSERT_EQ(schedule.First()->GetId(), first->id);
    }
  }
  // Every kind of step happened, including inserts before the first entry.
  EXPECT_GT(inserts, 10'000);
  EXPECT_GT(removals, 5'000);
  EXPECT_GT(firings, 5'000);
  EXPECT_GT(earlier, 500);

  std::stable_sort(model.begin(), model.end(), [](const ModelEntry& a, const ModelEntry& b) {
    return a.due != b.due ? a.due < b.due : a.seq < b.seq;
  });
  std::vector<int32_t> expected;
  for (const ModelEntry& e : model) expected.push_back(e.id);
  EXPECT_EQ(Drain(schedule), expected);
}

TEST(KovTimerScheduleTest, TakeAllHandsOverEveryReferenceAndLeavesItEmpty) {
  KovTimerSchedule schedule;
  KovRefPtr<KovTimerEntry> watched = MakeEntry(5, 1);
  ASSERT_TRUE(schedule.Insert(watched.Get(), nullptr));
  ASSERT_TRUE(Insert(schedule, -5, 2));
  ASSERT_TRUE(Insert(schedule, 1 << 30, 3));
  std::vector<KovRefPtr<KovTimerEntry>> all = schedule.TakeAll();
  EXPECT_EQ(all.size(), 3u);
  EXPECT_EQ(schedule.Size(), 0u);
  EXPECT_EQ(schedule.First(), nullptr);
  EXPECT_FALSE(schedule.Contains(1));
  // Usable again afterwards.
  ASSERT_TRUE(Insert(schedule, 7, 1));
  EXPECT_EQ(schedule.First()->GetId(), 1);
}

}  // namespace
