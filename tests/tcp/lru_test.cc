/*
 * Checks a fixed-capacity list whose elements live in numbered slots, and the least-recently-used
 * set that sits on top of it. The list tests pin which slot each operation hands out as well as
 * the order, because callers address elements by slot. The set tests then check that pushing or
 * refreshing a value makes it the newest, and that a full set drops its oldest.
 */
#include <gtest/gtest.h>

#include "common/panic.h"
#include "tcp/lru.h"

namespace bf::tcp {
namespace {

// Counts with length() instead of looking for an end marker, since the last element's next leads
// back to the front. An empty list never reads a slot, so kNoSlot is not followed.
std::vector<uint64_t> frontToBack(const U64List& l) {
  std::vector<uint64_t> out;
  uint32_t slot = l.firstIdx();
  for (uint32_t i = 0; i < l.length(); ++i) {
    out.push_back(l.Get(slot));
    slot = l.nodeAt(slot).next;
  }
  return out;
}

TEST(IndexList, SlotsComeFromTheFreeListAndRemovedSlotsAreReusedFirst) {
  U64List l(4);
  EXPECT_EQ(l.PushBack(10), 0u);
  EXPECT_EQ(l.PushBack(11), 1u);
  EXPECT_EQ(l.PushBack(12), 2u);
  EXPECT_EQ(l.Remove(1), 11u);
  EXPECT_EQ(l.PushBack(13), 1u);
  EXPECT_EQ(frontToBack(l), (std::vector<uint64_t>{10, 12, 13}));
  // The circle: the front's prev is the back.
  EXPECT_EQ(l.nodeAt(l.firstIdx()).prev, 1u);
}

TEST(IndexList, MoveToBackOfTheFrontTurnsTheCircle) {
  U64List l(3);
  for (uint64_t v : {1, 2, 3}) l.PushBack(v);
  l.MoveToBack(0);
  EXPECT_EQ(frontToBack(l), (std::vector<uint64_t>{2, 3, 1}));
  // Slot 2 still holds 3, because moving relinks slots and leaves values where they are: 2, 3, 1
  // becomes 2, 1, 3.
  l.MoveToBack(2);  // middle element
  EXPECT_EQ(frontToBack(l), (std::vector<uint64_t>{2, 1, 3}));
  l.MoveToBack(2);  // already the back
  EXPECT_EQ(frontToBack(l), (std::vector<uint64_t>{2, 1, 3}));
}

TEST(IndexList, RemovingTheOnlyElementEmptiesTheList) {
  U64List l(2);
  const uint32_t s = l.PushBack(7);
  EXPECT_EQ(l.Remove(s), 7u);
  EXPECT_EQ(l.firstIdx(), kNoSlot);
  EXPECT_EQ(l.length(), 0u);
  EXPECT_EQ(l.PushBack(8), s);
}

TEST(IndexList, ForceBackEvictsTheFrontWhenFull) {
  U64List l(2);
  auto a = l.ForceBack(1);
  // Slot 0 is a valid slot, so "nothing evicted" needs the negative value.
  EXPECT_EQ(a.evictedSlot, -1);
  l.ForceBack(2);
  auto c = l.ForceBack(3);
  EXPECT_EQ(c.evictedSlot, 0);
  EXPECT_EQ(c.evicted, 1u);
  EXPECT_EQ(c.slot, 0u);
  EXPECT_EQ(frontToBack(l), (std::vector<uint64_t>{2, 3}));
}

TEST(IndexList, ContractViolationsPanicWithTheirTexts) {
  EXPECT_THROW(U64List(0), Panic);
  U64List l(2);
  try {
    l.Remove(0);
    FAIL();
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "Remove and item not present");
  }
  l.PushBack(5);
  try {
    (void)l.Get(1);
    FAIL();
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "Get with invalid idx");
  }
  try {
    U64List bad(0);
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "invalid list capacity");
  }
}

TEST(LruSet, PushRefreshEvictAndString) {
  U64Lru lru(3);
  EXPECT_EQ(lru.Push(1).second, PushAdded);
  lru.Push(2);
  lru.Push(3);
  EXPECT_TRUE(lru.Refresh(1));
  // The text runs from newest to oldest, the reverse of frontToBack. Pushing 3 next gives 3 1 2,
  // which is why 4 evicts 2.
  EXPECT_EQ(String(lru), "1 3 2");
  EXPECT_EQ(lru.Push(3).second, PushRefreshed);
  auto [evicted, status] = lru.Push(4);
  EXPECT_EQ(status, PushEvicted);
  EXPECT_EQ(evicted, 2u);
  EXPECT_FALSE(lru.Refresh(2));
  EXPECT_TRUE(lru.Evict(1));
  EXPECT_FALSE(lru.Evict(1));
  EXPECT_EQ(lru.Len(), 2u);
  EXPECT_EQ(String(lru), "4 3");
}

TEST(LruSet, CapacityOneReusesTheSlotForText) {
  StringLru lru(1);
  lru.Push("first");
  const uint32_t slot = lru.list().firstIdx();
  auto [evicted, status] = lru.Push("second");
  EXPECT_EQ(status, PushEvicted);
  EXPECT_EQ(evicted, "first");
  EXPECT_EQ(lru.list().firstIdx(), slot);
  EXPECT_TRUE(lru.contains("second"));
  EXPECT_FALSE(lru.contains("first"));
}

}  // namespace
}  // namespace bf::tcp
