#include "common/channel.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <numeric>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace bf {
namespace {

TEST(ChannelTest, FifoCloseAndDrain) {
  Channel<int> ch(3);
  ASSERT_TRUE(ch.send(1));
  ASSERT_TRUE(ch.trySend(2));
  ASSERT_TRUE(ch.trySend(3));
  EXPECT_FALSE(ch.trySend(4)) << "full";
  ch.close();
  EXPECT_FALSE(ch.send(5)) << "closed";
  EXPECT_FALSE(ch.trySend(5));
  // What was queued before close still comes out, in order.
  EXPECT_EQ(ch.recv(), 1);
  EXPECT_EQ(ch.recv(), 2);
  EXPECT_EQ(ch.recv(), 3);
  // An empty result here means closed and drained; on an open channel this call would block
  // instead.
  EXPECT_EQ(ch.recv(), std::nullopt);
  int out = 0;
  EXPECT_EQ(ch.recvFor(out, kMillisecond), RecvStatus::Closed);
}

TEST(ChannelTest, TimedReceive) {
  Channel<int> ch(1);
  int out = 0;
  EXPECT_EQ(ch.recvFor(out, 5 * kMillisecond), RecvStatus::Timeout);
  std::thread producer([&] { ASSERT_TRUE(ch.send(9)); });
  // Ten seconds is an upper bound for a slow machine; the call returns once the item arrives.
  EXPECT_EQ(ch.recvFor(out, 10 * kSecond), RecvStatus::Ok);
  EXPECT_EQ(out, 9);
  producer.join();
}

TEST(ChannelTest, SendBlocksWhileFull) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.send(1));
  std::atomic<bool> sent{false};
  std::thread producer([&] {
    ASSERT_TRUE(ch.send(2));
    sent = true;
  });
  // If the producer has not run by then, sent is still false, so a slow machine cannot make the
  // next check fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.recv(), 1);
  // The join comes before the second check because recv can return before the producer has stored
  // true in sent.
  producer.join();
  EXPECT_TRUE(sent.load());
  EXPECT_EQ(ch.recv(), 2);
}

TEST(ChannelTest, BatchReceiveTakesInOrderAndFreesRoom) {
  Channel<int> ch(4);
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(ch.send(i));
  // A sender blocked on the full queue is woken by a batch that makes room.
  std::thread producer([&] { EXPECT_TRUE(ch.send(5)); });
  std::deque<int> got;
  // Starts as true so that the check below proves the call also writes false.
  bool closed = true;
  // The count is four whether or not the producer has started, since 5 cannot enter until this
  // call makes room.
  EXPECT_EQ(ch.tryRecvAll(got, &closed), 4u);
  EXPECT_FALSE(closed);
  EXPECT_EQ(got, (std::deque<int>{1, 2, 3, 4}));
  producer.join();
  ch.close();
  // The deque still holds 1 to 4 from the first batch and ends up as just 5, so the call replaces
  // old content instead of appending.
  EXPECT_EQ(ch.tryRecvAll(got, &closed), 1u);
  EXPECT_TRUE(closed) << "closed and drained";
  EXPECT_EQ(got, (std::deque<int>{5}));
  got.clear();
  EXPECT_EQ(ch.tryRecvAll(got, &closed), 0u);
  EXPECT_TRUE(got.empty());
}

TEST(ChannelTest, CloseWakesBlockedSender) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.send(1));
  // The send fails whether close finds it waiting or comes before it starts, so the result does
  // not depend on the sleep.
  std::thread producer([&] { EXPECT_FALSE(ch.send(2)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ch.close();
  producer.join();
}

TEST(ChannelTest, HandOverWaitsForReceiver) {
  // With capacity zero there is no buffer: an item passes straight from sender to receiver, and
  // trySend needs a receiver already waiting.
  Channel<int> ch(0);
  EXPECT_FALSE(ch.trySend(1)) << "no receiver waiting";
  std::atomic<bool> returned{false};
  std::thread producer([&] {
    ASSERT_TRUE(ch.send(7));
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(returned.load()) << "send must wait until the item is taken";
  EXPECT_EQ(ch.recv(), 7);
  producer.join();
  EXPECT_TRUE(returned.load());
}

TEST(ChannelTest, ManyProducersManyConsumersLoseNothing) {
  Channel<int> ch(16);
  constexpr int kProducers = 4, kPerProducer = 5000;
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  std::vector<std::thread> consumers;
  for (int c = 0; c < 3; ++c)
    consumers.emplace_back([&] {
      while (auto v = ch.recv()) {
        sum += *v;
        ++count;
      }
    });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&, p] {
      // Gives each producer its own range, such as 5001 to 10000 for p = 1, so together they send
      // 1 to 20000 once each and a lost or repeated item shows in the count or the sum.
      for (int i = 1; i <= kPerProducer; ++i) ASSERT_TRUE(ch.send(p * kPerProducer + i));
    });
  // Closing before the producers finish would make their sends fail, and joining the consumers
  // before closing would hang, as they leave their loops only when recv comes back empty.
  for (auto& t : producers) t.join();
  ch.close();
  for (auto& t : consumers) t.join();
  const long n = kProducers * kPerProducer;
  EXPECT_EQ(count.load(), n);
  EXPECT_EQ(sum.load(), n * (n + 1) / 2);
}

TEST(ChannelTest, SendAllWaitsForRoomAndWakesEveryReceiver) {
  // Two receivers wait on an empty queue; one sendAll of more items than fit
  // must wake both, and finishes once receivers have made room for the rest.
  Channel<int> ch(3);
  std::vector<int> got[2];
  std::vector<std::thread> receivers;
  for (auto& g : got)
    receivers.emplace_back([&ch, &g] {
      while (auto v = ch.recv()) g.push_back(*v);
    });
  std::vector<int> items(10);
  std::iota(items.begin(), items.end(), 1);
  EXPECT_TRUE(ch.sendAll(items));
  EXPECT_TRUE(items.empty());
  ch.close();
  for (auto& t : receivers) t.join();
  // How the items split between the receivers depends on scheduling, so the two lists are merged
  // and sorted before comparing.
  std::vector<int> all = got[0];
  all.insert(all.end(), got[1].begin(), got[1].end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  for (const auto& g : got) EXPECT_TRUE(std::is_sorted(g.begin(), g.end())) << "each receiver sees them in order";

  // Closed while waiting for room: the rest is dropped and reported.
  Channel<int> full(1);
  ASSERT_TRUE(full.send(0));
  std::vector<int> more = {1, 2};
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    full.close();
  });
  // The 0 already fills the single slot, so neither 1 nor 2 gets in; the vector is emptied even
  // though the call fails.
  EXPECT_FALSE(full.sendAll(more));
  closer.join();
  EXPECT_TRUE(more.empty());
  EXPECT_EQ(full.recv(), 0);
  EXPECT_EQ(full.recv(), std::nullopt);
}

TEST(ChannelTest, BatchedProducersLoseNothing) {
  Channel<int> ch(8);
  constexpr int kProducers = 3, kPerProducer = 4000, kChunk = 7;
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  std::thread consumer([&] {
    std::deque<int> batch;
    bool closed = false;
    while (!closed) {
      batch.clear();
      // With nothing queued, the blocking recv waits for the next item instead of spinning. A
      // batch that arrives together with closed set is still added below before the loop condition
      // is tested again.
      if (ch.tryRecvAll(batch, &closed) == 0) {
        if (auto v = ch.recv()) {
          sum += *v;
          ++count;
        } else {
          closed = true;
        }
        continue;
      }
      for (int v : batch) sum += v, ++count;
    }
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&, p] {
      std::vector<int> chunk;
      for (int i = 1; i <= kPerProducer; ++i) {
        chunk.push_back(p * kPerProducer + i);
        // 4000 is 571 chunks of 7 plus 3 items, so the second condition sends the short last
        // chunk. The vector can be refilled straight away because sendAll leaves it empty.
        if (chunk.size() == kChunk || i == kPerProducer) {
          ASSERT_TRUE(ch.sendAll(chunk));
        }
      }
    });
  for (auto& t : producers) t.join();
  ch.close();
  consumer.join();
  const long n = kProducers * kPerProducer;
  EXPECT_EQ(count.load(), n);
  EXPECT_EQ(sum.load(), n * (n + 1) / 2);
}

// A batching receiver sleeps through the items before the mark: the batch it
// wakes for holds all of them, in order. The linger is far beyond the test's
// run, so only the mark (or close) can wake it.
TEST(ChannelBatchingTest, ReceiverWakesForFullBatchOrClose) {
  Channel<int> ch(8);
  ch.setBatching(4, 3600 * kSecond);
  std::vector<std::vector<int>> batches;
  std::thread rx([&] {
    std::vector<int> b;
    while (ch.recvBatch(b)) batches.push_back(b);
  });
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(ch.send(i));
  while (ch.size() != 0) std::this_thread::yield();
  // The rest: fewer than the mark, so only close delivers them.
  std::vector<int> rest{5, 6};
  ASSERT_TRUE(ch.sendAll(rest));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ch.close();
  rx.join();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0], (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(batches[1], (std::vector<int>{5, 6}));
}

// Too few items for a batch still arrive, once the linger is over; a blocked
// sender gets room as soon as the batch is taken; and items sent after an
// idle spell wake the receiver again.
TEST(ChannelBatchingTest, FewItemsArriveAfterLingerAndIdleReceiverWakes) {
  Channel<int> ch(4);
  ch.setBatching(4, 20 * kMillisecond);
  std::vector<int> b;
  ASSERT_TRUE(ch.send(1));
  ASSERT_TRUE(ch.recvBatch(b));
  EXPECT_EQ(b, (std::vector<int>{1}));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // receiver idle now
  std::thread tx([&] {
    for (int i = 2; i <= 10; ++i) ASSERT_TRUE(ch.send(i));  // blocks while full
  });
  std::vector<int> got;
  while (got.size() < 9) {
    ASSERT_TRUE(ch.recvBatch(b));
    EXPECT_LE(b.size(), 4u);
    got.insert(got.end(), b.begin(), b.end());
  }
  tx.join();
  std::vector<int> want(9);
  std::iota(want.begin(), want.end(), 2);
  EXPECT_EQ(got, want);
  ch.close();
  EXPECT_FALSE(ch.recvBatch(b));
  EXPECT_TRUE(b.empty());
}

// The batch case of a Select does not keep the other cases from firing while
// it lingers, and fires with its items once the linger is over or the
// channel closes.
TEST(ChannelBatchingTest, SelectBatchCaseLingersBesideOtherCases) {
  Channel<int> events(16);
  events.setBatching(8, 30 * kMillisecond);
  Channel<int> ticks(1);
  std::vector<int> batch;
  bool closed = false;
  std::optional<int> tick;
  ASSERT_TRUE(events.send(1));
  ASSERT_TRUE(events.send(2));
  ASSERT_TRUE(ticks.send(7));
  Select sel;
  sel.recvBatch(events, batch, closed).recv(ticks, tick);
  std::vector<int> order;
  std::vector<int> got;
  std::optional<int> tickSeen;
  while (!closed) {
    const int fired = sel.wait();
    ASSERT_NE(fired, Select::kTimeout);
    order.push_back(fired);
    if (fired == 1) tickSeen = tick;
    if (fired == 0) {
      got.insert(got.end(), batch.begin(), batch.end());
      if (got.size() == 2) events.close();
    }
  }
  // The tick came first although the events were queued before it.
  ASSERT_GE(order.size(), 3u);
  EXPECT_EQ(order[0], 1);
  EXPECT_EQ(tickSeen, 7);
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

TEST(SelectTest, PicksReadyChannelOrTimesOut) {
  Channel<int> a(1);
  Channel<std::string> b(1);
  std::optional<int> av;
  std::optional<std::string> bv;

  Select s1;
  s1.recv(a, av).recv(b, bv).timeout(5 * kMillisecond);
  EXPECT_EQ(s1.wait(), Select::kTimeout);

  ASSERT_TRUE(b.send("tick"));
  Select s2;
  s2.recv(a, av).recv(b, bv).timeout(kSecond);
  EXPECT_EQ(s2.wait(), 1);
  EXPECT_EQ(bv, "tick");

  a.close();
  // The earlier select emptied b, and no timeout is set, so it is the close of a that ends the
  // wait. A closed channel counts as ready and leaves its optional empty.
  Select s3;
  s3.recv(a, av).recv(b, bv);
  EXPECT_EQ(s3.wait(), 0);
  EXPECT_FALSE(av.has_value()) << "closed and drained";
}

TEST(SelectTest, WakesOnSendFromAnotherThread) {
  Channel<int> a(1), b(1);
  std::optional<int> av, bv;
  std::thread producer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(b.send(5));
  });
  Select sel;
  sel.recv(a, av).recv(b, bv).timeout(10 * kSecond);
  EXPECT_EQ(sel.wait(), 1);
  EXPECT_EQ(bv, 5);
  producer.join();
}

TEST(SelectTest, LoopDrainsSeveralProducersFairly) {
  Channel<int> a(4), b(4);
  constexpr int kEach = 2000;
  std::thread pa([&] {
    for (int i = 0; i < kEach; ++i) ASSERT_TRUE(a.send(1));
    a.close();
  });
  std::thread pb([&] {
    for (int i = 0; i < kEach; ++i) ASSERT_TRUE(b.send(2));
    b.close();
  });
  int fromA = 0, fromB = 0;
  bool aOpen = true, bOpen = true;
  while (aOpen || bOpen) {
    std::optional<int> av, bv;
    // Built anew each round with the open channels alone; a closed one is ready at once and could
    // be picked again and again.
    Select sel;
    if (aOpen) sel.recv(a, av);
    if (bOpen) sel.recv(b, bv);
    const int idx = sel.wait();
    // Case indices follow the order in which cases were added.
    const bool fromFirst = idx == 0;
    std::optional<int>& got = (fromFirst && aOpen) ? av : bv;
    // Index 0 means a only while a is open. Once a is closed, b is added first and gets index 0,
    // so the index alone would credit its items to a.
    const bool isA = (fromFirst && aOpen);
    if (!got) {
      (isA ? aOpen : bOpen) = false;
      continue;
    }
    (isA ? fromA : fromB) += 1;
  }
  pa.join();
  pb.join();
  EXPECT_EQ(fromA, kEach);
  EXPECT_EQ(fromB, kEach);
}

}  // namespace
}  // namespace bf
