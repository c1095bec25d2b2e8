#include "jobs/KovHashItemCount.h"

#include <algorithm>
#include <limits>

namespace {

// Threads are spread over the shards in the order they first count.
std::atomic<uint32_t> sNextShard{0};

// Most rounds of taking spare places back before an add under a limit gives
// up. Spare places are made only far from the limit, so near it a second
// round finds none; the bound only keeps adds whose limits differ wildly
// from circling for ever.
constexpr int kMaxReclaimRounds = 8;

// Whether `places` taken leave room below `limit` for all the spare places
// the shards could hold and one more batch.
bool Far(int32_t places, int32_t limit) {
  return static_cast<int64_t>(places) + KovHashItemCount::kShardCount * KovHashItemCount::kMaxCredit +
             KovHashItemCount::kBatch <=
         limit;
}

}  // namespace

KovHashItemCount::Shard& KovHashItemCount::ThisThreadShard() {
  thread_local const uint32_t tShard = sNextShard.fetch_add(1, std::memory_order_relaxed);
  return mShards[tShard % kShardCount];
}

bool KovHashItemCount::FarFromLimit(int32_t places) const {
  const int32_t limit = mLastLimit.load(std::memory_order_relaxed);
  return limit < 0 || Far(places, limit);
}

bool KovHashItemCount::TakeCredit(Shard& shard) {
  int32_t credit = shard.credit.load(std::memory_order_relaxed);
  while (credit > 0) {
    if (shard.credit.compare_exchange_weak(credit, credit - 1)) return true;
  }
  return false;
}

bool KovHashItemCount::Reserve(int32_t limit) {
  Shard& shard = ThisThreadShard();
  if (limit < 0) {
    if (!TakeCredit(shard)) {
      if (FarFromLimit(mPlaces.load())) {
        mPlaces.fetch_add(kBatch);
        shard.credit.fetch_add(kBatch - 1);
      } else {
        mPlaces.fetch_add(1);
      }
    }
    return true;
  }

  if (mLastLimit.load(std::memory_order_relaxed) != limit) mLastLimit.store(limit, std::memory_order_relaxed);
  if (TakeCredit(shard)) {
    // The spare place is in the central count: within the limit, so are
    // all the elements with this one.
    if (mPlaces.load() <= limit) return true;
    shard.credit.fetch_add(1);  // taken under a higher limit: not usable now
  }
  int32_t places = mPlaces.load();
  for (;;) {
    const int32_t take = Far(places, limit) ? kBatch : 1;
    if (static_cast<int64_t>(places) + take > limit) break;
    if (mPlaces.compare_exchange_weak(places, places + take)) {
      if (take > 1) shard.credit.fetch_add(take - 1);
      return true;
    }
  }
  return ReserveExactly(limit);
}

bool KovHashItemCount::ReserveExactly(int32_t limit) {
  for (int round = 0; round < kMaxReclaimRounds; ++round) {
    const bool reclaimed = ReclaimCredit();
    int32_t places = mPlaces.load();
    while (static_cast<int64_t>(places) + 1 <= limit) {
      if (mPlaces.compare_exchange_weak(places, places + 1)) return true;
    }
    if (!reclaimed) return false;
  }
  return false;
}

bool KovHashItemCount::ReclaimCredit() {
  bool any = false;
  for (Shard& shard : mShards) {
    if (shard.credit.load(std::memory_order_relaxed) == 0) continue;
    // Out of the shard first, then out of the central count: the central
    // count never falls below the places really taken.
    const int32_t n = shard.credit.exchange(0);
    if (n != 0) {
      mPlaces.fetch_sub(n);
      any = true;
    }
  }
  return any;
}

void KovHashItemCount::Release(int32_t n) {
  if (n <= 0) return;
  Shard& shard = ThisThreadShard();
  if (!FarFromLimit(mPlaces.load())) {
    mPlaces.fetch_sub(n);
    return;
  }
  int32_t credit = shard.credit.fetch_add(n) + n;
  while (credit > kMaxCredit) {
    // Keep one batch; the rest goes back to the central count.
    if (shard.credit.compare_exchange_weak(credit, kBatch)) {
      mPlaces.fetch_sub(credit - kBatch);
      return;
    }
  }
}

int32_t KovHashItemCount::Get() const {
  // The central count first, then the spares: whatever moves between the
  // reads, the result is never above the central count that was read.
  int64_t elements = mPlaces.load();
  for (const Shard& shard : mShards) elements -= shard.credit.load();
  return static_cast<int32_t>(std::clamp<int64_t>(elements, 0, std::numeric_limits<int32_t>::max()));
}
