#pragma once
// KovHashItemCount: the number of elements of the job hash table, and the
// places that adds reserve in it against a job limit.
//
// Every add takes a place before it links its element and every removed
// element gives its place back, so a count can never pass a limit: an add
// under a limit gets its place only while the places taken stay within the
// limit. One counter written by every add and remove would be a cache line
// that all threads fight over, so spare places are kept in shards, one
// cache line each, picked by the calling thread:
//
// - the central count `mPlaces` is the number of places taken in all: the
//   elements, the spare places of the shards and the adds under way; the
//   number of elements is that less the spare places;
// - an add takes a spare place of its shard when there is one and otherwise
//   a batch from the central count; a remove keeps the place as a spare, and
//   hands a batch back when its shard holds too many. The central line is
//   written once per batch.
// - Under a limit, a place from the shard counts only while the central
//   count is within the limit (the place is in that count, so the elements
//   are too). Otherwise the add asks the central count for exactly one place
//   within the limit; when there is none, it first takes every shard's
//   spare places back to the central count and asks again, and refuses only
//   when there is still none.
// - Near the limit (closer than the spare places all shards could hold) no
//   spare place is made: adds take one place each and removes give theirs
//   back to the central count, so a refusal there is as exact as with one
//   counter: the places taken are the elements and the adds under way.
// - Places leave a shard before they leave the central count, so the central
//   count is never below the places really taken.
//
// Thread safety: every operation may be called from any thread at any time;
// all state is atomic.

#include <atomic>
#include <cstdint>

class KovHashItemCount {
 public:
  static constexpr uint32_t kShardCount = 32;
  // Spare places taken from, or handed back to, the central count at once.
  static constexpr int32_t kBatch = 32;
  // The most spare places a shard keeps.
  static constexpr int32_t kMaxCredit = 2 * kBatch;

  KovHashItemCount() = default;
  KovHashItemCount(const KovHashItemCount&) = delete;
  KovHashItemCount& operator=(const KovHashItemCount&) = delete;

  // Takes a place for one element. With a limit (0 or more) the place is
  // given only while the places taken stay within it: false when the limit
  // is reached. A negative limit is no limit: always true.
  [[nodiscard]] bool Reserve(int32_t limit);
  // Gives back `n` places: of elements removed, or reserved and not used.
  void Release(int32_t n = 1);
  // The places taken by elements and by adds under way: the number of
  // elements whenever no add or remove is under way. Never negative, and
  // never more than the central count at the moment it is read, so never
  // more than a limit while every add is made under that limit.
  int32_t Get() const;

 private:
  struct alignas(64) Shard {
    std::atomic<int32_t> credit{0};  // spare places
  };

  Shard& ThisThreadShard();
  // Whether spare places may be made with `places` taken: far enough from
  // the last limit an add was given that all shards' spares fit below it.
  bool FarFromLimit(int32_t places) const;
  // Takes a spare place of `shard`; false when it has none.
  static bool TakeCredit(Shard& shard);
  // Moves every shard's spare places back to the central count; true when
  // there were any.
  bool ReclaimCredit();
  // Under `limit`: one place from the central count, reclaiming spare places
  // when it has none left; false when there is still none.
  bool ReserveExactly(int32_t limit);

  Shard mShards[kShardCount];
  alignas(64) std::atomic<int32_t> mPlaces{0};
  // The last limit an add was given (-1: none yet); read by adds without a
  // limit and by removes to tell whether they are near it.
  std::atomic<int32_t> mLastLimit{-1};
};
