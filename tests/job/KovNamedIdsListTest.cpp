/*
 * Checks a list that pairs names with ids and finds an entry by either key, giving the other key
 * or the entry's position. Names and ids must both be unique, and a refused entry changes nothing.
 * Most tests start from the same three entries, whose ids are deliberately not in ascending order.
 */
#include "QJob/KovNamedIdsList.h"

#include <gtest/gtest.h>

namespace {

class KovNamedIdsListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mList.AddNameCopy(u"TaskA", 30), S_OK);
    ASSERT_EQ(mList.AddNameCopy(u"TaskB", 10), S_OK);
    ASSERT_EQ(mList.AddNameCopy(u"TaskC", 20), S_OK);
  }
  KovNamedIdsList mList;
};

TEST_F(KovNamedIdsListTest, IndexIsOrderOfInsertionNotOfId) {
  int32_t index = -5;
  EXPECT_EQ(mList.NameToIndex(u"TaskB", &index), S_OK);
  EXPECT_EQ(index, 1);
  // Id 20 was added last and so has index 2; ordering by id would give 1.
  EXPECT_EQ(mList.IdToIndex(20, &index), S_OK);
  EXPECT_EQ(index, 2);
  EXPECT_EQ(mList.IdToIndex(30, &index), S_OK);
  EXPECT_EQ(index, 0);
  int32_t id = 0;
  EXPECT_EQ(mList.NameToId(u"TaskC", &id), S_OK);
  EXPECT_EQ(id, 20);
  std::u16string name;
  EXPECT_EQ(mList.IdToName(10, &name), S_OK);
  EXPECT_EQ(name, u"TaskB");
  EXPECT_EQ(mList.Size(), 3u);
}

TEST_F(KovNamedIdsListTest, RefusesDuplicateNamesAndDuplicateIdsAndKeepsTheFirst) {
  // A taken name with a new id, then a new name with a taken id: either clash alone is enough for
  // refusal.
  EXPECT_EQ(mList.AddNameCopy(u"TaskA", 99), E_INVALIDARG);
  EXPECT_EQ(mList.AddNameCopy(u"TaskZ", 10), E_INVALIDARG);
  EXPECT_EQ(mList.Size(), 3u);
  int32_t id = 0;
  EXPECT_EQ(mList.NameToId(u"TaskA", &id), S_OK);
  EXPECT_EQ(id, 30);
  EXPECT_EQ(mList.NameToId(u"TaskZ", &id), E_INVALIDARG);
  std::u16string name;
  EXPECT_EQ(mList.IdToName(99, &name), E_INVALIDARG);
  // The refused entries leave no trace in the indices either.
  int32_t index = 0;
  EXPECT_EQ(mList.IdToIndex(99, &index), E_INVALIDARG);
  // Id 99 can still be used and gets index 3, right after the three first entries, so the refusals
  // used up neither the id nor a position.
  EXPECT_EQ(mList.AddNameCopy(u"TaskD", 99), S_OK);
  EXPECT_EQ(mList.IdToIndex(99, &index), S_OK);
  EXPECT_EQ(index, 3);
}

TEST_F(KovNamedIdsListTest, AbsentKeysFailWithMinusOneOrUntouchedName) {
  int32_t value = 5;
  EXPECT_EQ(mList.NameToId(u"taska", &value), E_INVALIDARG);  // case matters
  EXPECT_EQ(value, -1);
  // Set back to 5 before each lookup, so that every -1 is known to come from the call that
  // follows.
  value = 5;
  EXPECT_EQ(mList.NameToIndex(u"Nope", &value), E_INVALIDARG);
  EXPECT_EQ(value, -1);
  value = 5;
  EXPECT_EQ(mList.IdToIndex(12345, &value), E_INVALIDARG);
  EXPECT_EQ(value, -1);
  std::u16string name = u"kept";
  EXPECT_EQ(mList.IdToName(12345, &name), E_INVALIDARG);
  EXPECT_EQ(name, u"kept");
}

TEST_F(KovNamedIdsListTest, NullOutputsAreRefused) {
  // The keys exist in the list, so only the null output can be the reason for the refusal.
  EXPECT_EQ(mList.NameToId(u"TaskA", nullptr), E_POINTER);
  EXPECT_EQ(mList.IdToName(30, nullptr), E_POINTER);
  EXPECT_EQ(mList.NameToIndex(u"TaskA", nullptr), E_POINTER);
  EXPECT_EQ(mList.IdToIndex(30, nullptr), E_POINTER);
}

TEST(KovNamedIdsListCopyTest, NamesAreCopied) {
  KovNamedIdsList list;
  std::u16string name = u"Original";
  ASSERT_EQ(list.AddNameCopy(name, 1), S_OK);
  // Changing the caller's string after the call must not reach the stored name.
  name = u"Changed";
  std::u16string out;
  ASSERT_EQ(list.IdToName(1, &out), S_OK);
  EXPECT_EQ(out, u"Original");
}

}  // namespace
