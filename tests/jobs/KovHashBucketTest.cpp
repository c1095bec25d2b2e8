#include "jobs/KovHashBucket.h"

#include <gtest/gtest.h>

#include "jobs/JobsTestSupport.h"
#include "support/LogCapture.h"

namespace {

using KovJobsTest::JobPtr;
using KovJobsTest::MakeJob;

class KovHashBucketTest : public KovTest::LoggedTest {};

// A look without the lock sees a bucket as empty only while nobody holds
// its lock: whoever emptied it may still be giving references back.
TEST_F(KovHashBucketTest, EmptyAndIdleOnlyWithNoElementAndNoHolder) {
  KovHashBucket bucket;
  EXPECT_EQ(bucket.GetLock().GetCategory(), KovHashBucket::kLockCategory);
  EXPECT_TRUE(bucket.IsEmptyAndIdle());

  JobPtr job = MakeJob(4);
  bucket.GetLock().Lock();
  EXPECT_FALSE(bucket.IsEmptyAndIdle());  // held, though empty
  bucket.SetHead(bucket.MakeItem(job.get(), nullptr, 4));
  EXPECT_EQ(job->GetRefCount(), 2u);
  bucket.GetLock().Unlock();
  EXPECT_FALSE(bucket.IsEmptyAndIdle());  // not empty

  bucket.GetLock().Lock();
  {
    KovHashBucket::ItemPtr gone = bucket.Unlink(4);
    ASSERT_NE(gone, nullptr);
    EXPECT_EQ(bucket.GetHead(), nullptr);
    EXPECT_FALSE(bucket.IsEmptyAndIdle());  // emptied, the reference still held
  }
  EXPECT_EQ(job->GetRefCount(), 1u);  // given back as the element went
  bucket.GetLock().Unlock();
  EXPECT_TRUE(bucket.IsEmptyAndIdle());
}

// The bucket's own room holds one element; a second one goes to the heap,
// and the room is free again once its element goes.
TEST_F(KovHashBucketTest, TheRoomHoldsOneElementAtATime) {
  KovHashBucket bucket;
  JobPtr a = MakeJob(1), b = MakeJob(2), c = MakeJob(3);
  bucket.GetLock().Lock();
  KovHashItem* first = bucket.MakeItem(a.get(), nullptr, 1);
  KovHashItem* second = bucket.MakeItem(b.get(), first, 2);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  const auto* begin = reinterpret_cast<const char*>(&bucket);
  const auto inBucket = [&](const KovHashItem* item) {
    const auto* p = reinterpret_cast<const char*>(item);
    return p >= begin && p < begin + sizeof(KovHashBucket);
  };
  EXPECT_TRUE(inBucket(first));
  EXPECT_FALSE(inBucket(second));
  bucket.DestroyItem(first);
  EXPECT_EQ(a->GetRefCount(), 1u);
  KovHashItem* third = bucket.MakeItem(c.get(), nullptr, 3);
  EXPECT_TRUE(inBucket(third));  // the room again
  bucket.DestroyItem(second);
  bucket.DestroyItem(third);
  bucket.GetLock().Unlock();
  for (const JobPtr* job : {&a, &b, &c}) EXPECT_EQ((*job)->GetRefCount(), 1u);
}

}  // namespace
