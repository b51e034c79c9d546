#include "analytics/fanout.h"

#include <thread>

#include <gtest/gtest.h>

#include "support/query_event_double.h"

namespace bf::analytics {
namespace {

// Reads a queue until it closes, sleeping after each event when slow.
std::thread drain(QueryEventQueuePtr q, std::vector<std::uint64_t>& got, bool slow) {
  return std::thread([q, &got, slow] {
    while (auto ev = q->recv()) {
      got.push_back((*ev)->QueryID());
      if (slow) std::this_thread::sleep_for(std::chrono::microseconds(300));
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

}  // namespace
}  // namespace bf::analytics
