// Shared batches, their spans, and queues of spans bounded in items.

#include "common/shared_batch.h"

#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/channel.h"

namespace bf {
namespace {

using Span = BatchSpan<int>;

Span spanOf(int first, int n) {
  auto b = SharedBatch<int>::Make();
  for (int i = 0; i < n; ++i) b.mutableItems().push_back(first + i);
  return Span(std::move(b));
}

std::vector<int> itemsOf(const std::vector<Span>& spans) {
  std::vector<int> out;
  for (const auto& s : spans) out.insert(out.end(), s.begin(), s.end());
  return out;
}

// The last reference destroys the items at once and puts the batch, its
// storage kept, back for the next Make.
TEST(SharedBatchTest, LastReferenceRecyclesTheBatchWithItsStorage) {
  struct Tracked {
    std::shared_ptr<int> alive;
  };
  auto watched = std::make_shared<int>(7);
  std::weak_ptr<int> watcher = watched;
  const std::vector<Tracked>* where = nullptr;
  {
    auto a = SharedBatch<Tracked>::Make();
    for (int i = 0; i < 100; ++i) a.mutableItems().push_back({watched});
    watched.reset();
    auto b = a;
    EXPECT_EQ(a.useCount(), 2u);
    a.reset();
    EXPECT_FALSE(watcher.expired()) << "one reference left";
    where = &b.items();
  }
  EXPECT_TRUE(watcher.expired());
  auto again = SharedBatch<Tracked>::Make();
  EXPECT_EQ(&again.items(), where) << "the same batch again";
  EXPECT_TRUE(again.items().empty());
  EXPECT_GE(again.items().capacity(), 100u);
  EXPECT_EQ(again.useCount(), 1u);
}

TEST(SharedBatchTest, SplitFrontCutsASpanOfTheSameBatch) {
  Span s = spanOf(10, 5);
  Span front = s.splitFront(2);
  EXPECT_EQ(std::vector<int>(front.begin(), front.end()), (std::vector<int>{10, 11}));
  EXPECT_EQ(std::vector<int>(s.begin(), s.end()), (std::vector<int>{12, 13, 14}));
  EXPECT_EQ(front.batch().useCount(), 2u);
  Span moved = std::move(s);
  EXPECT_TRUE(s.empty());  // NOLINT(bugprone-use-after-move): a moved-from span is empty
  EXPECT_EQ(moved.size(), 3u);
}

// A queue of spans counts items: a span that does not fit is cut, the part
// that fits queued at once and the rest (send) after room is made or (trySendPart)
// left to the caller; the batching mark counts items too.
TEST(SharedBatchTest, QueueOfSpansIsBoundedInItems) {
  Channel<Span> ch(8);
  ASSERT_TRUE(ch.send(spanOf(1, 5)));
  EXPECT_EQ(ch.size(), 5u);
  Span big = spanOf(6, 6);
  EXPECT_EQ(ch.trySendPart(big), 3u);
  EXPECT_EQ(ch.size(), 8u);
  EXPECT_EQ(big.size(), 3u);
  EXPECT_EQ(ch.trySendPart(big), 0u) << "full";
  EXPECT_FALSE(ch.trySend(spanOf(100, 1)));

  std::thread sender([&] { ASSERT_TRUE(ch.send(spanOf(20, 10))); });
  std::vector<Span> got, batch;
  while (got.empty() || itemsOf(got).size() < 18) {
    ch.takeAll(batch);
    got.insert(got.end(), batch.begin(), batch.end());
    EXPECT_LE(ch.size(), 8u);
    std::this_thread::yield();
  }
  sender.join();
  std::vector<int> want{1, 2, 3, 4, 5, 6, 7, 8};
  for (int i = 20; i < 30; ++i) want.push_back(i);
  EXPECT_EQ(itemsOf(got), want);

  Channel<Span> marked(16);
  marked.setBatching(6, 3600 * kSecond);
  ASSERT_TRUE(marked.send(spanOf(1, 4)));
  bool closed = false;
  std::optional<SteadyClock::time_point> wakeBy;
  EXPECT_FALSE(marked.pollBatch(batch, closed, wakeBy)) << "4 items, below the mark";
  ASSERT_TRUE(marked.send(spanOf(5, 2)));
  ASSERT_TRUE(marked.pollBatch(batch, closed, wakeBy));
  EXPECT_EQ(itemsOf(batch), (std::vector<int>{1, 2, 3, 4, 5, 6}));
}

// One producer shares each batch with three queues, one of them lossy;
// consumers read and let go on their own threads (run under ThreadSanitizer
// with the other tests). Nothing is lost on the lossless queues, the lossy one
// gets a prefix of each batch in order, and every batch comes back.
TEST(SharedBatchTest, BatchesGoAroundBetweenThreads) {
  constexpr int kBatches = 3000, kPerBatch = 50;
  std::vector<std::unique_ptr<Channel<Span>>> outs;
  for (int i = 0; i < 3; ++i) outs.push_back(std::make_unique<Channel<Span>>(128));
  std::vector<std::vector<int>> seen(3);
  std::vector<std::thread> consumers;
  for (int c = 0; c < 3; ++c)
    consumers.emplace_back([&, c] {
      std::vector<Span> batch;
      while (outs[c]->recvBatch(batch)) {
        for (const auto& s : batch) seen[c].insert(seen[c].end(), s.begin(), s.end());
        batch.clear();
      }
    });
  std::size_t lost = 0;
  for (int b = 0; b < kBatches; ++b) {
    Span whole = spanOf(b * kPerBatch, kPerBatch);
    ASSERT_TRUE(outs[0]->send(whole));
    ASSERT_TRUE(outs[1]->send(whole));
    lost += whole.size() - outs[2]->trySendPart(whole);
  }
  for (auto& o : outs) o->close();
  for (auto& t : consumers) t.join();
  std::vector<int> all(kBatches * kPerBatch);
  std::iota(all.begin(), all.end(), 0);
  EXPECT_EQ(seen[0], all);
  EXPECT_EQ(seen[1], all);
  EXPECT_EQ(seen[2].size() + lost, all.size());
  EXPECT_TRUE(std::is_sorted(seen[2].begin(), seen[2].end()));
  EXPECT_GT(SharedBatch<int>::FreeCount(), 0u);
}

}  // namespace
}  // namespace bf
