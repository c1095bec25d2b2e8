#pragma once
// KovTimerSchedule: the timer's entries not yet fired, in firing order: by
// due time, entries with equal due times in the order they were inserted.
// At most one entry per id. Each scheduled entry holds one reference.
//
// Inserting and withdrawing an entry cost the same with a handful or with a
// hundred thousand entries scheduled: no ordered structure is searched.
// Entries sit in buckets by due time (a hierarchical timing wheel), and the
// first entry is found from bitmaps of the non-empty buckets.
//
// How the wheel works. Due times are 64-bit millisecond values, read as six
// bit digits. The wheel has a cursor, never later than any entry in it. An
// entry sits at the level of the highest digit in which its due time differs
// from the cursor, in the bucket of that digit's value (level 0: equal but
// for the last digit, so one bucket of level 0 holds one due time). The first
// entry is then in the lowest non-empty bucket of the lowest non-empty level.
// When that level is above 0, the cursor moves to the start of that bucket
// and the bucket's entries are placed afresh, each one level down at least,
// until the first entry is in a level-0 bucket. Every entry thus moves down
// at most once per level in its life: finding the first is constant time
// amortised. Buckets keep insertion order (an entry is appended; a bucket
// placed afresh goes, in its order, into levels that are empty), so that
// equal due times keep their insertion order.
//
// An entry due before the cursor (the cursor has moved on to find the first
// entry, and an entry due before that one arrives) cannot go into the wheel;
// such entries wait in a small ordered map in front of it (mEarly). They are
// due before everything in the wheel, and the map's order is the firing
// order.
//
// Thread safety: none; the timer calls it under its data lock. First is not
// const: it may reorganise the wheel.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include "jobs/KovRefPtr.h"
#include "jobs/KovTimerEntry.h"

class KovTimerSchedule {
 public:
  KovTimerSchedule() = default;
  KovTimerSchedule(const KovTimerSchedule&) = delete;
  KovTimerSchedule& operator=(const KovTimerSchedule&) = delete;

  // Schedules `entry` (taking a reference) unless an entry with its id is
  // scheduled; false when refused. With `pIsFirst`, tells whether the entry
  // is now the first of the schedule.
  bool Insert(KovTimerEntry* entry, bool* pIsFirst);
  // The entry that fires first, or null when nothing is scheduled. The
  // pointer is valid while the entry stays scheduled.
  KovTimerEntry* First();
  // Withdraws the scheduled entry with this id and hands its reference to
  // the caller (empty when none). With `pWasFirst`, tells whether it was the
  // first of the schedule.
  KovRefPtr<KovTimerEntry> RemoveById(int32_t id, bool* pWasFirst);
  // Withdraws `entry` itself (not merely an entry of its id), as RemoveById;
  // empty when it is no longer scheduled.
  KovRefPtr<KovTimerEntry> RemoveEntry(const KovTimerEntry* entry, bool* pWasFirst);

  bool Contains(int32_t id) const { return mIndexById.count(id) != 0; }
  size_t Size() const { return mIndexById.size(); }
  // Empties the schedule, handing every reference to the caller.
  std::vector<KovRefPtr<KovTimerEntry>> TakeAll();

 private:
  static constexpr int kDigitBits = 6;
  static constexpr int kSlotsPerLevel = 1 << kDigitBits;
  static constexpr int kLevels = (64 + kDigitBits - 1) / kDigitBits;  // 11
  static constexpr uint32_t kNone = 0xFFFFFFFFu;
  static constexpr uint16_t kEarly = 0xFFFF;  // Node::slot: in mEarly
  static constexpr uint16_t kFree = 0xFFFE;   // Node::slot: on the free list

  struct Node {
    uint64_t key = 0;  // the due time, as an unsigned value of the same order
    uint64_t seq = 0;  // insertion number: the order of equal due times
    KovRefPtr<KovTimerEntry> entry;
    uint32_t prev = kNone;  // bucket list links; next also links free nodes
    uint32_t next = kNone;
    int32_t id = 0;
    uint16_t slot = kFree;  // level * kSlotsPerLevel + digit, kEarly or kFree
  };
  struct Bucket {
    uint32_t head = kNone;
    uint32_t tail = kNone;
  };

  static uint64_t KeyOf(const KovTimerEntry& entry);
  uint32_t NewNode();
  void FreeNode(uint32_t n);
  // Appends node `n` (key not before the cursor) to its bucket.
  void PlaceInWheel(uint32_t n);
  // Places node `n` in the wheel or, when due before the cursor, in mEarly.
  void Place(uint32_t n);
  // Takes node `n` out of its bucket or out of mEarly.
  void Unlink(uint32_t n);
  // Moves the cursor to the start of bucket (level, digit), level > 0, and
  // places that bucket's entries afresh.
  void Spread(int level, int digit);
  uint32_t FirstNode();
  KovRefPtr<KovTimerEntry> RemoveNode(uint32_t n, bool* pWasFirst);

  std::vector<Node> mNodes;  // node pool, addressed by index
  uint32_t mFreeHead = kNone;
  std::unordered_map<int32_t, uint32_t> mIndexById;  // id -> node
  uint64_t mNextSeq = 0;

  uint64_t mCursor = 0;  // never after the key of a node in the wheel
  size_t mWheelCount = 0;
  std::array<Bucket, kLevels * kSlotsPerLevel> mBuckets{};
  std::array<uint64_t, kLevels> mSlotBits{};  // non-empty buckets per level
  uint32_t mLevelBits = 0;                    // non-empty levels
  // Due before the cursor, by (key, seq): before every node in the wheel.
  std::map<std::pair<uint64_t, uint64_t>, uint32_t> mEarly;

  // The first node, once found; kNone with mFirstKnown: the schedule is
  // empty.
  uint32_t mFirst = kNone;
  bool mFirstKnown = true;
};
