/*
 * Drives a digest queue one tick at a time and checks what it accepts, how large its bulk calls
 * are and what it remembers after failures. Records enter through QueueQueryDigest, a tick sent by
 * the harness makes the queue call the send function, and the batch comes back to the test over a
 * channel. The send callback shares its failure counter and status words with the test under one
 * mutex. Batch sizes depend on earlier calls, so the order of ticks and injected failures within a
 * test matters.
 */
#include "samples/digest_queue.h"

#include <algorithm>
#include <mutex>

#include <gtest/gtest.h>

namespace bf::samples {
namespace {

// The id also goes into the text, so records differ in both and the digest is never empty, which
// the queue would answer with AlreadyKnown.
api::Query record(std::uint64_t id) {
  return api::Query{id, 0, {}, "select ? from t" + std::to_string(id)};
}

DigestQueue::Options opts(std::size_t size, std::uint32_t memory, int obfuscation) {
  DigestQueue::Options o;
  o.queueSize = size;
  o.memorySize = memory;
  o.obfuscation = obfuscation;
  return o;
}

// A sender driven by hand: every tick is sent by the test, and every bulk
// call is reported back with the records it carried.
struct Harness {
  explicit Harness(DigestQueue::Options o) {
    // Signals the end of a tick's work. tick() waits for it, so the calls it then collects belong
    // to a finished tick.
    o.afterTickForTest = [this] { (void)tickDone.send(true); };
    queue = DigestQueue::New(
        o,
        [this](const std::vector<api::Query>& batch) -> Status {
          (void)calls.send(batch);
          // The batch is reported before the failure is decided, so failed calls show up in the
          // sizes too. The lock covers failNext, which the test also sets.
          std::lock_guard lock(mu);
          if (failNext > 0) {
            --failNext;
            return Error("503 Service Unavailable");
          }
          return {};
        },
        ticks, {}, [this] { (void)ended.trySend(true); },
        [this](const std::string& task, const std::string& word) {
          std::lock_guard lock(mu);
          words.push_back(task + ":" + word);
        });
  }
  // One tick; the size of the bulk call it made, or -1 when it made none.
  long tick() {
    (void)ticks.send(Time::fromUnix(1700000000));
    (void)tickDone.recv();
    // Drains the reported calls without blocking. With several calls in one tick, the size and
    // `last` would be those of the final one.
    long n = -1;
    while (auto b = calls.tryRecv()) n = static_cast<long>(b->size()), last = *b;
    return n;
  }
  Channel<Time> ticks{0};
  Channel<bool> tickDone{100};
  Channel<std::vector<api::Query>> calls{1000};
  Channel<bool> ended{1};
  std::mutex mu;
  int failNext = 0;
  std::vector<std::string> words;
  std::vector<api::Query> last;
  // Declared last so that it is destroyed first, while the channels and the mutex its callbacks
  // use still exist.
  std::unique_ptr<DigestQueue> queue;
};

TEST(DigestQueueTest, QueueingStatuses) {
  Harness h(opts(2, 100, 0));
  auto& q = *h.queue;
  // A zero id or an empty digest is answered as already known and takes no room: the queue of two
  // still accepts records 1 and 2 below.
  EXPECT_EQ(q.QueueQueryDigest(api::Query{0, 0, {}, "select ?"}), QueueStatus::AlreadyKnown);
  EXPECT_EQ(q.QueueQueryDigest(api::Query{7, 0, {}, ""}), QueueStatus::AlreadyKnown);
  EXPECT_EQ(q.QueueQueryDigest(record(1)), QueueStatus::Queued);
  EXPECT_EQ(q.QueueQueryDigest(record(1)), QueueStatus::AlreadyKnown);
  EXPECT_EQ(q.QueueQueryDigest(record(2)), QueueStatus::Queued);
  // Full: refused and not remembered, so the next run offers it again.
  EXPECT_EQ(q.QueueQueryDigest(record(3)), QueueStatus::QueueFull);
  EXPECT_FALSE(q.Remembers(3));
  // The text shows capacity and pending count, then the remembered ids from least to most recent.
  // Refused record 3 is missing from both.
  EXPECT_EQ(q.String(), "queue[2]:2 lru[100]:{1 2}");
  EXPECT_EQ(h.tick(), 2);
  EXPECT_EQ(q.QueueQueryDigest(record(3)), QueueStatus::Queued);
  // Record 1 has been sent but is still remembered. Asking again refreshes it, which moves it
  // behind 3 in the next string.
  EXPECT_EQ(q.QueueQueryDigest(record(1)), QueueStatus::AlreadyKnown);
  EXPECT_EQ(q.String(), "queue[2]:1 lru[100]:{2 3 1}");
}

TEST(DigestQueueTest, MemoryForgetsLeastRecent) {
  Harness h(opts(10, 2, 0));
  auto& q = *h.queue;
  EXPECT_EQ(q.QueueQueryDigest(record(1)), QueueStatus::Queued);
  EXPECT_EQ(q.QueueQueryDigest(record(2)), QueueStatus::Queued);
  // This refresh leaves the order 2, 1, so with room for two ids record 3 pushes out 2 and not 1.
  EXPECT_EQ(q.QueueQueryDigest(record(1)), QueueStatus::AlreadyKnown);
  EXPECT_EQ(q.QueueQueryDigest(record(3)), QueueStatus::Queued);  // 2 leaves
  EXPECT_EQ(q.QueueQueryDigest(record(2)), QueueStatus::Queued);
}

TEST(DigestQueueTest, BurstGrowsTheBatchAfterThreeFullOnes) {
  Harness h(opts(500, 20000, 0));
  int queued = 0, full = 0;
  // No tick runs during the loop, so the queue fills at 500 and the last 100 records are refused.
  for (std::uint64_t id = 1; id <= 600; ++id) {
    const auto st = h.queue->QueueQueryDigest(record(id));
    queued += st == QueueStatus::Queued;
    full += st == QueueStatus::QueueFull;
  }
  EXPECT_EQ(queued, 500);
  EXPECT_EQ(full, 100);
  std::vector<long> sizes;
  for (int i = 0; i < 7; ++i) sizes.push_back(h.tick());
  // Three full batches of 64 send 192 records and double the limit. Two of 128 bring the total to
  // 448, which leaves 52 records, ids 449 to 500, and then a tick without a call.
  EXPECT_EQ(sizes, (std::vector<long>{64, 64, 64, 128, 128, 52, -1}));
  EXPECT_EQ(h.last.front().Id, 449u);
  EXPECT_EQ(h.last.back().Id, 500u);
}

TEST(DigestQueueTest, FailedCall) {
  struct Case {
    const char* name;
    int pending;
    bool forgets;
  } cases[] = {{"300 of 500 pending are forgotten", 300, true}, {"200 of 500 pending are kept", 200, false}};
  // The two cases lie on either side of half the queue size of 500.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(opts(500, 20000, 0));
    for (int id = 1; id <= c.pending; ++id) ASSERT_EQ(h.queue->QueueQueryDigest(record(id)), QueueStatus::Queued);
    h.failNext = 1;
    EXPECT_EQ(h.tick(), 64);
    EXPECT_EQ(h.queue->Remembers(1), !c.forgets);
    // The highest id was not in the failed batch of 64, so this shows that forgetting reaches the
    // records still waiting as well.
    EXPECT_EQ(h.queue->Remembers(static_cast<std::uint64_t>(c.pending)), !c.forgets);
    if (c.forgets) {
      EXPECT_EQ(h.tick(), -1);
      // Forgotten statements queue their digests again.
      EXPECT_EQ(h.queue->QueueQueryDigest(record(1)), QueueStatus::Queued);
      EXPECT_EQ(h.tick(), 1);
    } else {
      EXPECT_EQ(h.tick(), 32);  // half the batch, same records first
      EXPECT_EQ(h.last.front().Id, 1u);
    }
  }
}

TEST(DigestQueueTest, BatchHalvesDownToOne) {
  Harness h(opts(500, 20000, 0));
  for (int id = 1; id <= 10; ++id) ASSERT_EQ(h.queue->QueueQueryDigest(record(id)), QueueStatus::Queued);
  h.failNext = 7;
  std::vector<long> sizes;
  for (int i = 0; i < 8; ++i) sizes.push_back(h.tick());
  // The limit halves with each failure: 64, 32, 16, 8, 4, 2, 1. With 10 records pending the first
  // three calls carry 10, and the eighth, at the floor of 1, succeeds.
  EXPECT_EQ(sizes, (std::vector<long>{10, 10, 10, 8, 4, 2, 1, 1}));
  std::lock_guard lock(h.mu);
  EXPECT_EQ(h.words.front(), "SendDigestsToAPI:Started");
  EXPECT_EQ(std::count(h.words.begin(), h.words.end(), "SendDigestsToAPI:Error"), 7);
  EXPECT_EQ(h.words.back(), "SendDigestsToAPI:OK");
}

TEST(DigestQueueTest, ObfuscationTwoEmptiesDigests) {
  for (int obfuscation : {0, 1, 2}) {
    SCOPED_TRACE(obfuscation);
    Harness h(opts(500, 20000, obfuscation));
    ASSERT_EQ(h.queue->QueueQueryDigest(record(42)), QueueStatus::Queued);
    EXPECT_EQ(h.tick(), 1);
    EXPECT_EQ(h.last.at(0).Id, 42u);
    // The record is sent under each setting and keeps its id; just the text is dropped at 2.
    EXPECT_EQ(h.last.at(0).Digest.empty(), obfuscation == 2);
  }
}

TEST(DigestQueueTest, CloseSendsEverythingAndEnds) {
  for (bool tickAfterClose : {true, false}) {
    SCOPED_TRACE(tickAfterClose ? "next tick" : "ticks end");
    Harness h(opts(500, 20000, 0));
    for (int id = 1; id <= 100; ++id) ASSERT_EQ(h.queue->QueueQueryDigest(record(id)), QueueStatus::Queued);
    h.queue->Close();
    // Sent directly, since tick() would also wait for tickDone; Wait() below does the
    // synchronizing here.
    if (tickAfterClose) {
      (void)h.ticks.send(Time::fromUnix(1));
    } else {
      h.ticks.close();
    }
    h.queue->Wait();
    auto b = h.calls.tryRecv();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->size(), 100u);  // one call, not a batch of 64
    EXPECT_FALSE(h.calls.tryRecv());
    EXPECT_TRUE(h.ended.tryRecv());
    std::lock_guard lock(h.mu);
    EXPECT_EQ(h.words.back(), "SendDigestsToAPI:Exited");
  }
}

TEST(DigestQueueTest, DestroyedWhileTicksStillRun) {
  Harness h(opts(500, 20000, 0));
  ASSERT_EQ(h.queue->QueueQueryDigest(record(1)), QueueStatus::Queued);
  // Close was not called, so the pending record is dropped and not flushed.
  h.queue.reset();  // must not wait for a tick
  EXPECT_EQ(h.calls.size(), 0u);
}

}  // namespace
}  // namespace bf::samples
