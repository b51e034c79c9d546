#include "analytics/fanout.h"

#include <thread>

#include <gtest/gtest.h>

#include "support/query_event_double.h"

namespace bf::analytics {
namespace {

// Reads a queue until it closes, sleeping after each event when slow.
std::thread drain(EventSpanQueuePtr q, std::vector<std::uint64_t>& got, bool slow) {
  return std::thread([q, &got, slow] {
    std::vector<query::EventSpan> batch;
    while (q->recvBatch(batch)) {
      for (const auto& span : batch) {
        for (const auto& ev : span) {
          got.push_back(ev->QueryID());
          if (slow) std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
      }
    }
  });
}

std::vector<std::uint64_t> feed(query::QueryEventQueue& in, int n) {
  std::vector<std::uint64_t> ids;
  for (int i = 1; i <= n; ++i) {
    auto ev = std::make_shared<testing::FakeEvent>();
    ev->queryId = static_cast<std::uint64_t>(i);
    ids.push_back(ev->queryId);
    EXPECT_TRUE(in.send(ev));
  }
  in.close();
  return ids;
}

TEST(FanOutTest, LosslessAndLossyOutputsUnderSlowConsumer) {
  auto in = std::make_shared<query::QueryEventQueue>(16);
  auto drops = std::make_shared<FanOutDrops>(2);
  auto outs = FanOut(in, 8, 1, 1, drops);
  ASSERT_EQ(outs.size(), 2u);
  std::vector<std::uint64_t> lossless, lossy;
  auto t0 = drain(outs[0], lossless, false);
  auto t1 = drain(outs[1], lossy, true);
  const auto sent = feed(*in, 2000);
  t0.join();
  t1.join();
  EXPECT_EQ(lossless, sent);
  EXPECT_GT(lossy.size(), 0u);
  EXPECT_LT(lossy.size(), sent.size());
  EXPECT_TRUE(std::is_sorted(lossy.begin(), lossy.end()));
  // Every event the lossy output missed is counted, and only those.
  EXPECT_EQ((*drops)[0], 0u);
  EXPECT_EQ((*drops)[1], sent.size() - lossy.size());
  EXPECT_TRUE(outs[0]->closed());
  EXPECT_TRUE(outs[1]->closed());
}

TEST(FanOutTest, AllBlockingOutputsGetEverything) {
  auto in = std::make_shared<query::QueryEventQueue>(16);
  auto outs = FanOut(in, 8, 2, 0);
  ASSERT_EQ(outs.size(), 2u);
  std::vector<std::uint64_t> a, b;
  auto t0 = drain(outs[0], a, false);
  auto t1 = drain(outs[1], b, true);
  const auto sent = feed(*in, 500);
  t0.join();
  t1.join();
  EXPECT_EQ(a, sent);
  EXPECT_EQ(b, sent);
}

// The outputs share each batch: an event is owned once, by its batch, however
// many outputs carry it, and is let go when the last consumer lets go.
TEST(FanOutTest, OutputsShareTheBatchAndTheLastConsumerReleasesIt) {
  auto in = std::make_shared<query::QueryEventQueue>(16);
  auto outs = FanOut(in, 8, 1, 2);
  std::vector<std::weak_ptr<query::QueryEvent>> watchers;
  for (int i = 0; i < 4; ++i) {
    auto ev = std::make_shared<testing::FakeEvent>();
    watchers.push_back(ev);
    ASSERT_TRUE(in->send(std::move(ev)));
  }
  in->close();
  std::vector<std::vector<query::EventSpan>> got(outs.size());
  for (std::size_t i = 0; i < outs.size(); ++i) {
    std::vector<query::EventSpan> batch;
    while (outs[i]->recvBatch(batch)) got[i].insert(got[i].end(), batch.begin(), batch.end());
    std::size_t events = 0;
    for (const auto& span : got[i]) events += span.size();
    EXPECT_EQ(events, 4u) << "output " << i;
  }
  ASSERT_FALSE(got[0].empty());
  EXPECT_EQ(got[0][0].batch().useCount(), outs.size());
  for (const auto& w : watchers) EXPECT_EQ(w.use_count(), 1);
  got[0].clear();
  got[2].clear();
  for (const auto& w : watchers) EXPECT_FALSE(w.expired());
  got[1].clear();
  for (const auto& w : watchers) EXPECT_TRUE(w.expired());
}

}  // namespace
}  // namespace bf::analytics
