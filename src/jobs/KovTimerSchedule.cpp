/*
 * Keeps timer entries in a pool of nodes linked by index and finds the earliest through bucket
 * lists and bitmaps. Insert reserves the id, takes a node and lets Place choose between the wheel
 * and the ordered map of early keys. FirstNode looks in that map first, otherwise spreads buckets
 * downwards, and caches its answer until that node is removed. Bucket lists, bitmaps and
 * mWheelCount describe the same nodes, so a change to one must be matched in the others.
 */
#include "jobs/KovTimerSchedule.h"

#include <bit>
#include <cassert>

uint64_t KovTimerSchedule::KeyOf(const KovTimerEntry& entry) {
  // Flipping the sign bit maps signed milliseconds onto unsigned values in
  // the same order, so that times before 1970 sort before those after.
  return static_cast<uint64_t>(entry.GetDueTime().GetUnixMs()) ^ (uint64_t{1} << 63);
}

uint32_t KovTimerSchedule::NewNode() {
  if (mFreeHead != kNone) {
    const uint32_t n = mFreeHead;
    mFreeHead = mNodes[n].next;
    mNodes[n].next = kNone;
    return n;
  }
  // Growing the pool may move the nodes, so a Node reference taken before this call must not be
  // used after it.
  mNodes.emplace_back();
  return static_cast<uint32_t>(mNodes.size() - 1);
}

void KovTimerSchedule::FreeNode(uint32_t n) {
  Node& node = mNodes[n];
  // TakeAll tells pooled nodes from scheduled ones by this mark.
  node.slot = kFree;
  node.prev = kNone;
  node.next = mFreeHead;
  mFreeHead = n;
}

void KovTimerSchedule::PlaceInWheel(uint32_t n) {
  Node& node = mNodes[n];
  assert(node.key >= mCursor);
  const uint64_t differ = node.key ^ mCursor;
  // The highest differing bit picks the level. With cursor 100 and key 200 the xor is 172, whose
  // top bit is 7, so level 7 / 6 = 1, digit 200 >> 6 = 3 and slot 67.
  const int level = differ == 0 ? 0 : (63 - std::countl_zero(differ)) / kDigitBits;
  const int digit = static_cast<int>((node.key >> (level * kDigitBits)) & (kSlotsPerLevel - 1));
  const uint16_t slot = static_cast<uint16_t>(level * kSlotsPerLevel + digit);
  Bucket& bucket = mBuckets[slot];
  node.slot = slot;
  node.next = kNone;
  node.prev = bucket.tail;
  if (bucket.tail == kNone) {
    bucket.head = n;
    mSlotBits[level] |= uint64_t{1} << digit;
    mLevelBits |= 1u << level;
  } else {
    mNodes[bucket.tail].next = n;
  }
  bucket.tail = n;
  ++mWheelCount;
}

void KovTimerSchedule::Place(uint32_t n) {
  Node& node = mNodes[n];
  // A key equal to the last early key may also start the wheel: the early node has the lower
  // insertion number and still fires first.
  if (mWheelCount == 0 && (mEarly.empty() || node.key >= mEarly.rbegin()->first.first)) {
    // An empty wheel may start anywhere that keeps mEarly in front of it.
    mCursor = node.key;
  }
  if (node.key < mCursor) {
    node.slot = kEarly;
    mEarly.emplace(std::make_pair(node.key, node.seq), n);
  } else {
    PlaceInWheel(n);
  }
}

void KovTimerSchedule::Unlink(uint32_t n) {
  Node& node = mNodes[n];
  if (node.slot == kEarly) {
    mEarly.erase(std::make_pair(node.key, node.seq));
    return;
  }
  Bucket& bucket = mBuckets[node.slot];
  if (node.prev == kNone) {
    bucket.head = node.next;
  } else {
    mNodes[node.prev].next = node.next;
  }
  if (node.next == kNone) {
    bucket.tail = node.prev;
  } else {
    mNodes[node.next].prev = node.prev;
  }
  // A bit left set for an empty bucket would lead FirstNode to a bucket without a head.
  if (bucket.head == kNone) {
    const int level = node.slot / kSlotsPerLevel;
    mSlotBits[level] &= ~(uint64_t{1} << (node.slot % kSlotsPerLevel));
    if (mSlotBits[level] == 0) mLevelBits &= ~(1u << level);
  }
  --mWheelCount;
}

void KovTimerSchedule::Spread(int level, int digit) {
  assert(level > 0);
  Bucket& bucket = mBuckets[level * kSlotsPerLevel + digit];
  uint32_t n = bucket.head;
  // The list is detached first because PlaceInWheel rewrites each node's links; for the same
  // reason the loop saves next before placing.
  bucket.head = bucket.tail = kNone;
  mSlotBits[level] &= ~(uint64_t{1} << digit);
  if (mSlotBits[level] == 0) mLevelBits &= ~(1u << level);

  // The start of the bucket: the cursor's digits above `level`, `digit` at
  // `level`, zeros below. Every node of the wheel is at or after it.
  const int above = (level + 1) * kDigitBits;
  // At level 10 the shift would be 66, which is undefined for a 64-bit value, and no digits lie
  // above it anyway.
  const uint64_t high = above >= 64 ? 0 : (mCursor >> above) << above;
  // With cursor 100, level 1 and digit 3 the start is 192; key 200 then differs from it by 8 and
  // lands in level 0, digit 8.
  const uint64_t start = high | (static_cast<uint64_t>(digit) << (level * kDigitBits));
  assert(start > mCursor);
  mCursor = start;
  // In list order, into levels below `level`, which are all empty: each
  // bucket they land in keeps their insertion order.
  while (n != kNone) {
    const uint32_t next = mNodes[n].next;
    --mWheelCount;  // PlaceInWheel counts it again
    PlaceInWheel(n);
    n = next;
  }
}

uint32_t KovTimerSchedule::FirstNode() {
  if (mFirstKnown) return mFirst;
  if (!mEarly.empty()) {
    mFirst = mEarly.begin()->second;
  } else if (mWheelCount == 0) {
    mFirst = kNone;
  } else {
    // Ends because each Spread moves its nodes to lower levels. At level 0 the digit is itself the
    // bucket index.
    for (;;) {
      const int level = std::countr_zero(mLevelBits);
      const int digit = std::countr_zero(mSlotBits[level]);
      if (level == 0) {
        mFirst = mBuckets[digit].head;
        break;
      }
      Spread(level, digit);
    }
  }
  mFirstKnown = true;
  return mFirst;
}

KovTimerEntry* KovTimerSchedule::First() {
  const uint32_t n = FirstNode();
  return n == kNone ? nullptr : mNodes[n].entry.Get();
}

bool KovTimerSchedule::Insert(KovTimerEntry* entry, bool* pIsFirst) {
  // Claiming the id first lets a duplicate be refused before a node is taken; *pIsFirst is then
  // left unwritten.
  auto [index, fresh] = mIndexById.try_emplace(entry->GetId(), kNone);
  if (!fresh) return false;
  uint32_t n = kNone;
  try {
    n = NewNode();
    Node& node = mNodes[n];
    node.key = KeyOf(*entry);
    node.seq = mNextSeq++;
    node.id = entry->GetId();
    Place(n);
  } catch (...) {
    // Undoes the claim on the id and the node, so a failed allocation leaves nothing scheduled.
    // The used insertion number is just skipped.
    if (n != kNone) FreeNode(n);
    mIndexById.erase(index);
    throw;
  }
  mNodes[n].entry = KovRefPtr<KovTimerEntry>(entry);
  index->second = n;
  // The newest node goes after every node of its due time, so it is first
  // only when due strictly before the first one.
  if (mFirstKnown && (mFirst == kNone || mNodes[n].key < mNodes[mFirst].key)) mFirst = n;
  if (pIsFirst != nullptr) *pIsFirst = FirstNode() == n;
  return true;
}

KovRefPtr<KovTimerEntry> KovTimerSchedule::RemoveNode(uint32_t n, bool* pWasFirst) {
  // Must be asked before Unlink, while the node still counts. Without pWasFirst an unknown first
  // node is not searched for.
  if (pWasFirst != nullptr) *pWasFirst = FirstNode() == n;
  if (mFirstKnown && mFirst == n) mFirstKnown = false;
  Unlink(n);
  mIndexById.erase(mNodes[n].id);
  // The reference moves out to the caller, so the schedule does not drop the entry's last
  // reference here.
  KovRefPtr<KovTimerEntry> entry = std::move(mNodes[n].entry);
  FreeNode(n);
  return entry;
}

KovRefPtr<KovTimerEntry> KovTimerSchedule::RemoveById(int32_t id, bool* pWasFirst) {
  auto index = mIndexById.find(id);
  if (index == mIndexById.end()) return {};
  return RemoveNode(index->second, pWasFirst);
}

KovRefPtr<KovTimerEntry> KovTimerSchedule::RemoveEntry(const KovTimerEntry* entry, bool* pWasFirst) {
  auto index = mIndexById.find(entry->GetId());
  // The id may by now belong to a different entry, so the pointer is compared as well.
  if (index == mIndexById.end() || mNodes[index->second].entry.Get() != entry) return {};
  return RemoveNode(index->second, pWasFirst);
}

std::vector<KovRefPtr<KovTimerEntry>> KovTimerSchedule::TakeAll() {
  std::vector<KovRefPtr<KovTimerEntry>> all;
  // Room for every entry is allocated before anything is moved, so a failure here leaves the
  // schedule intact. The result is in pool order, not firing order.
  all.reserve(mIndexById.size());
  for (Node& node : mNodes) {
    if (node.slot != kFree) all.push_back(std::move(node.entry));
  }
  mNodes.clear();
  mFreeHead = kNone;
  mIndexById.clear();
  mCursor = 0;
  mWheelCount = 0;
  mBuckets.fill(Bucket{});
  mSlotBits.fill(0);
  mLevelBits = 0;
  mEarly.clear();
  mFirst = kNone;
  mFirstKnown = true;
  return all;
}
