#include "analytics/ticker.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace bf::analytics {
namespace {

Time at(int s) {
  return Time::fromUnix(1700000000 + s);
}

bool closedAndEmpty(Channel<Time>& ch) {
  bool closed = false;
  return !ch.tryRecv(&closed) && closed;
}

TEST(PolytickTest, SlowSubscriberLosesOlderTicksAndCountsThem) {
  auto t = newTickerWithoutTaskForTest();
  auto reader = t->Subscribe("reader");
  auto idle = t->Subscribe("idle");
  auto unstarted = t->Subscribe("unstarted");
  auto& rc = reader->C();
  auto& ic = idle->C();
  for (int i = 1; i <= 5; ++i) {
    t->tickForTest(at(i));
    EXPECT_EQ(rc.tryRecv(), at(i));
  }
  // The idle subscriber keeps only the newest tick; the first was not a loss.
  EXPECT_EQ(ic.tryRecv(), at(5));
  EXPECT_EQ(idle->dropped(), 4u);
  EXPECT_EQ(reader->dropped(), 0u);
  EXPECT_EQ(unstarted->dropped(), 0u);
  auto details = t->DroppedDetails();
  EXPECT_EQ(details["idle"], 4u);
  EXPECT_EQ(details["reader"], 0u);
  EXPECT_EQ(details["unstarted"], 0u);
  EXPECT_EQ(details["ticker"], 4u);
  EXPECT_EQ(t->Dropped(), 4u);
  // Started late: only ticks from now on.
  auto& uc = unstarted->C();
  EXPECT_FALSE(uc.tryRecv());
  t->tickForTest(at(6));
  EXPECT_EQ(uc.tryRecv(), at(6));
}

TEST(PolytickTest, ResubscribeClosesOldQueueAndKeepsLossCount) {
  auto t = newTickerWithoutTaskForTest();
  auto first = t->Subscribe("task");
  auto& c1 = first->C();
  for (int i = 1; i <= 3; ++i) t->tickForTest(at(i));
  ASSERT_EQ(first->dropped(), 2u);
  auto second = t->Subscribe("task");
  EXPECT_EQ(c1.tryRecv(), at(3));  // what was queued can still be drained
  EXPECT_TRUE(closedAndEmpty(c1));
  EXPECT_EQ(second->dropped(), 2u);
  EXPECT_TRUE(t->IsSubscribed("task"));
  // The replaced handle no longer owns the name.
  first->Unsubscribe();
  EXPECT_TRUE(t->IsSubscribed("task"));
  second->Unsubscribe();
  EXPECT_FALSE(t->IsSubscribed("task"));
}

TEST(PolytickTest, SetPeriodSkipsAndRealigns) {
  auto t = newTickerWithoutTaskForTest();
  auto s = t->Subscribe("five");
  auto& c = s->C();
  s->SetPeriod(5, 0);
  std::vector<int> got;
  for (int i = 1; i <= 15; ++i) {
    t->tickForTest(at(i));
    if (c.tryRecv()) got.push_back(i);
  }
  EXPECT_EQ(got, (std::vector<int>{5, 10, 15}));

  // A waiting tick is taken away when the period changes, and phase 4 of 5
  // leaves nothing to skip.
  auto w = t->Subscribe("waiting");
  auto& wc = w->C();
  t->tickForTest(at(16));
  ASSERT_EQ(wc.size(), 1u);
  w->SetPeriod(5, 4);
  EXPECT_EQ(wc.size(), 0u);
  t->tickForTest(at(17));
  EXPECT_EQ(wc.tryRecv(), at(17));
  for (int i = 18; i <= 21; ++i) t->tickForTest(at(i));
  EXPECT_FALSE(wc.tryRecv());
  t->tickForTest(at(22));
  EXPECT_EQ(wc.tryRecv(), at(22));

  // A period below 1 stops deliveries.
  w->SetPeriod(0, 0);
  for (int i = 23; i <= 40; ++i) t->tickForTest(at(i));
  EXPECT_FALSE(wc.tryRecv());
  EXPECT_FALSE(wc.closed());
}

// Consumes every other tick: every loss is a run of one, so the history
// alternates delivered/lost and holds 16 of 32 ticks delivered once full.
struct NukeCase {
  int percent;
  bool nuked;
};

TEST(PolytickTest, NukeOnDroppedRateCutsOffAfterFullHistory) {
  for (auto tc : {NukeCase{40, true}, NukeCase{50, false}, NukeCase{0, false}}) {
    SCOPED_TRACE(tc.percent);
    auto t = newTickerWithoutTaskForTest();
    auto s = t->Subscribe("half");
    s->NukeOnDroppedRate(tc.percent);
    auto& c = s->C();
    int recorded = 0;
    int nukedAt = 0;
    for (int i = 1; i <= 80 && !nukedAt; ++i) {
      t->tickForTest(at(i));
      ++recorded;
      if (s->NukedByDroppedRate()) nukedAt = recorded;
      if (i % 2 == 0) (void)c.tryRecv();
    }
    EXPECT_EQ(s->NukedByDroppedRate(), tc.nuked);
    if (tc.nuked) {
      // 31 recorded ticks first, then the next loss (tick 32) cuts it off.
      EXPECT_EQ(nukedAt, 32);
      (void)c.tryRecv();
      EXPECT_TRUE(closedAndEmpty(c));
      EXPECT_TRUE(t->IsSubscribed("half"));
    }
  }
}

TEST(PolytickTest, StopAndFinish) {
  {
    auto t = newTickerWithoutTaskForTest();
    EXPECT_FALSE(t->Stopped());
    t->Stop();
    EXPECT_TRUE(t->Stopped());
    EXPECT_TRUE(t->StopCh().closed());
    EXPECT_TRUE(t->FinishCh().closed());
  }
  auto t = newTickerWithoutTaskForTest();
  auto a = t->Subscribe("a");
  auto b = t->Subscribe("b");
  auto& ac = a->C();
  t->Stop();
  t->Stop();
  EXPECT_TRUE(closedAndEmpty(ac));
  EXPECT_FALSE(t->FinishCh().closed());
  a->Unsubscribe();
  EXPECT_FALSE(t->FinishCh().closed());
  auto details = t->DroppedDetails();
  EXPECT_EQ(details.size(), 2u);
  EXPECT_TRUE(details.contains("b"));
  b->Unsubscribe();
  EXPECT_TRUE(t->FinishCh().closed());
  // Subscribing after the stop gives a closed queue.
  auto late = t->Subscribe("late");
  EXPECT_TRUE(closedAndEmpty(late->C()));
}

TEST(PolytickTest, DrySubscribeRegistersWithoutTicks) {
  auto t = newTickerWithoutTaskForTest();
  auto dry = t->DrySubscribe("sniffer.Run.eth1");
  EXPECT_TRUE(closedAndEmpty(dry->C()));
  EXPECT_TRUE(t->IsSubscribed("sniffer.Run.eth1"));
  t->tickForTest(at(1));
  EXPECT_EQ(dry->dropped(), 0u);
  t->Stop();
  EXPECT_FALSE(t->FinishCh().closed());
  dry->Unsubscribe();
  EXPECT_TRUE(t->FinishCh().closed());
}

// The real timer: a subscriber that sleeps through several periods keeps
// getting the newest tick while another keeps up, and neither blocks the timer.
TEST(PolytickTest, RealTimerWithSlowSubscriber) {
  const Duration period = 20 * kMillisecond;
  auto t = Ticker::New(period, Duration(0));
  auto fast = t->Subscribe("fast");
  auto slow = t->Subscribe("slow");
  std::atomic<int> fastTicks{0}, slowTicks{0};
  std::atomic<int> late{0};
  std::thread ft([&] {
    auto& c = fast->C();
    while (auto tick = c.recv()) {
      // Ticks fall near multiples of the period; on a loaded machine a few
      // may be scheduled late, a drifting timer would miss most of them.
      const auto off = tick->unixNanos() % period.nanoseconds();
      if (off > (15 * kMillisecond).nanoseconds()) ++late;
      ++fastTicks;
    }
    fast->Unsubscribe();
  });
  std::thread st([&] {
    auto& c = slow->C();
    while (c.recv()) {
      ++slowTicks;
      std::this_thread::sleep_for(std::chrono::milliseconds(90));
    }
    slow->Unsubscribe();
  });
  while (fastTicks < 25) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  t->Stop();
  bool dummy;
  EXPECT_EQ(t->FinishCh().recvFor(dummy, 5 * kSecond), RecvStatus::Closed);
  ft.join();
  st.join();
  EXPECT_GT(slowTicks.load(), 0);
  EXPECT_LT(slowTicks.load(), fastTicks.load());
  EXPECT_GT(t->Dropped(), 0u);
  EXPECT_LE(late.load(), fastTicks.load() / 5);
}

}  // namespace
}  // namespace bf::analytics
