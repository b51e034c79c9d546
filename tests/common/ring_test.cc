#include "common/ring.h"

#include <deque>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace bf {
namespace {

// Random pushes and pops, checked against std::deque after every step: the
// ring wraps and grows with elements on both sides of its end.
TEST(RingQueueTest, BehavesLikeADequeAcrossWrapsAndGrowth) {
  RingQueue<int> ring;
  std::deque<int> ref;
  std::mt19937 rng(7);
  int next = 0;
  for (int step = 0; step < 20000; ++step) {
    // Mostly balanced, with runs that grow the queue to a few hundred.
    const bool push = ref.empty() || rng() % 100 < (step % 2000 < 1000 ? 60 : 40);
    if (push) {
      ring.push_back(int{next});
      ref.push_back(next);
      ++next;
    } else {
      ASSERT_EQ(ring.front(), ref.front());
      ring.pop_front();
      ref.pop_front();
    }
    ASSERT_EQ(ring.size(), ref.size());
    if (!ref.empty()) {
      ASSERT_EQ(ring.back(), ref.back());
    }
    if (step % 97 == 0) {
      ASSERT_EQ(std::vector<int>(ring.begin(), ring.end()), std::vector<int>(ref.begin(), ref.end()));
    }
  }
}

TEST(RingQueueTest, PopAndClearReleaseAtOnceAndMoveEmptiesTheSource) {
  auto held = std::make_shared<int>(1);
  RingQueue<std::shared_ptr<int>> ring;
  ring.push_back(std::shared_ptr<int>(held));
  ring.push_back(std::shared_ptr<int>(held));
  ring.push_back(std::shared_ptr<int>(held));
  EXPECT_EQ(held.use_count(), 4);
  ring.pop_front();
  EXPECT_EQ(held.use_count(), 3);

  RingQueue<std::shared_ptr<int>> moved = std::move(ring);
  EXPECT_TRUE(ring.empty());
  EXPECT_EQ(moved.size(), 2u);
  moved.clear();
  EXPECT_EQ(held.use_count(), 1);
  moved.push_back(std::shared_ptr<int>(held));
  EXPECT_EQ(moved.front(), held);
}

}  // namespace
}  // namespace bf
