#include "tcp/connection.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "tcp/tcp_test_util.h"

namespace bf::tcp {
namespace {

using testing::FakeOwner;
using testing::RecordingHandler;
using testing::Seg;

constexpr uint16_t SYN = capture::kTcpSyn;
constexpr uint16_t ACK = capture::kTcpAck;
constexpr uint16_t PSH = capture::kTcpPsh;

// A client segment. The sec value reappears as the number in the recorded calls, which shows which
// segment a delivery took its time from.
Seg req(uint32_t seq, uint32_t ack, std::string payload, int64_t sec = 1) {
  return Seg{true, seq, ack, PSH | ACK, std::move(payload), sec};
}
// A server segment; its ack should equal the end of the request it answers, as 1003 does for two
// bytes sent at 1001.
Seg resp(uint32_t seq, uint32_t ack, std::string payload, int64_t sec = 1) {
  return Seg{false, seq, ack, PSH | ACK, std::move(payload), sec};
}

DecoderResponse alwaysDone(bool, TcpReader*) {
  return DecoderDone;
}
// Leaves requests incomplete, so their segments pile up in the buffer until an answer or a limit
// forces them out.
DecoderResponse requestsNeedMore(bool request, TcpReader*) {
  return request ? DecoderNeedMore : DecoderDone;
}
DecoderResponse alwaysNeedMore(bool, TcpReader*) {
  return DecoderNeedMore;
}

// One row of the table: what the decoder answers, how many packets a direction may buffer, the
// segments in arrival order, the exact calls expected, and the client sequence number expected
// next at the end.
struct SequenceCase {
  const char* name;
  RecordingHandler::Rule rule;
  uint32_t limit;
  std::vector<Seg> segs;
  std::vector<std::string> calls;
  uint32_t nextSeq;
};

TEST(ConnectionCallSequence, Table) {
  const SequenceCase cases[] = {
      {"handshake then one-segment exchanges",
       alwaysDone,
       400,
       {{true, 1000, 0, SYN, ""},
        {false, 5000, 1001, SYN | ACK, ""},
        req(1001, 5001, "Q1", 2),
        resp(5001, 1003, "R1", 3),
        req(1003, 5003, "Q2", 4),
        resp(5003, 1005, "R2", 5)},
       {"OnResponse(0,nil)", "OnClear", "OnResponse(0,nil)", "OnClear", "OnResponse(0,nil)", "OnReset",
        "OnRequest(2,Q1)", "OnResponse(3,R1)", "OnReset", "OnRequest(4,Q2)", "OnResponse(5,R2)"},
       1005},
      {"three-segment request delivered as one run when the answer comes",
       requestsNeedMore,
       400,
       {req(1001, 5001, "aa", 2), req(1003, 5001, "bb", 2), req(1005, 5001, "cc", 3), resp(5001, 1007, "RR", 4)},
       {"OnResponse(0,nil)", "OnReset", "OnRequest(2,aa)", "OnRequest(3,aabbcc)", "OnRequest(3,nil)",
        "OnResponse(4,RR)"},
       1007},
      {"a segment cut by the snapshot length keeps the run going: its missing bytes are a gap in place",
       requestsNeedMore,
       400,
       {Seg{true, 1001, 5001, PSH | ACK, "aa", 2, 3}, req(1006, 5001, "bb", 3), resp(5001, 1008, "RR", 4)},
       {"OnResponse(0,nil)", "OnReset", "OnRequest(2,aa<gap 3>)", "OnRequest(3,aa<gap 3>bb)", "OnRequest(3,nil)",
        "OnResponse(4,RR)"},
       1008},
      {"segments 1 3 2: the middle one is inserted",
       requestsNeedMore,
       400,
       {req(1001, 5001, "aa", 2), req(1005, 5001, "cc", 3), req(1003, 5001, "bb", 4), resp(5001, 1007, "RR", 5)},
       {"OnResponse(0,nil)", "OnReset", "OnRequest(2,aa)", "OnRequest(3,aabbcc)", "OnRequest(3,nil)",
        "OnResponse(5,RR)"},
       1007},
      {"segments 2 1: the connection starts over",
       requestsNeedMore,
       400,
       {req(1003, 5001, "bb", 2), req(1001, 5001, "aa", 3)},
       {"OnResponse(0,nil)", "OnReset", "OnRequest(2,bb)", "OnRequest(2,bb)", "OnRequest(2,nil)", "OnResponse(0,nil)",
        "OnClear", "OnRequest(3,aa)"},
       1003},
      {"retransmitted segment is dropped",
       alwaysDone,
       400,
       {req(1001, 5001, "aa", 2), req(1001, 5001, "aa", 3), resp(5001, 1003, "RR", 4)},
       {"OnResponse(0,nil)", "OnReset", "OnRequest(2,aa)", "OnResponse(4,RR)"},
       1003},
      {"buffered retransmission is dropped",
       requestsNeedMore,
       400,
       {req(1001, 5001, "aa", 2), req(1003, 5001, "bb", 2), req(1003, 5001, "bb", 3), resp(5001, 1005, "RR", 4)},
       {"OnResponse(0,nil)", "OnReset", "OnRequest(2,aa)", "OnRequest(2,aabb)", "OnRequest(2,nil)", "OnResponse(4,RR)"},
       1005},
      {"picked up mid-stream: responses are dropped until a request",
       alwaysDone,
       400,
       {resp(5001, 1001, "R0", 2), req(1001, 5003, "Q1", 3), resp(5003, 1003, "R1", 4)},
       {"OnResponse(0,nil)", "OnReset", "OnResponse(0,nil)", "OnReset", "OnRequest(3,Q1)", "OnResponse(4,R1)"},
       1003},
      {"response not answering the last request resets and zeroes the sequence",
       alwaysDone,
       400,
       {req(1001, 5001, "Q1", 2), resp(5001, 999, "RX", 3)},
       {"OnResponse(0,nil)", "OnReset", "OnRequest(2,Q1)", "OnResponse(0,nil)", "OnReset"},
       0},
      {"SYN on a tracked connection flushes, clears and takes the new sequence",
       requestsNeedMore,
       400,
       {req(1001, 5001, "aa", 2), {true, 9000, 0, SYN, "", 3}},
       {"OnResponse(0,nil)", "OnReset", "OnRequest(2,aa)", "OnRequest(2,aa)", "OnRequest(2,nil)", "OnResponse(0,nil)",
        "OnReset", "OnResponse(0,nil)", "OnClear"},
       9001},
      {"request partly taken before the rest came: the answer to all of it keeps its response",
       [n = 0](bool request, TcpReader*) mutable { return request && ++n > 2 ? DecoderNeedMore : DecoderDone; },
       400,
       {req(1001, 5001, "Q1", 2), resp(5001, 1003, "R1", 3), req(1003, 5003, "aa", 4), req(1005, 5003, "b", 5),
        req(1006, 5003, "cc", 5), resp(5003, 1008, "RR", 6)},
       {"OnResponse(0,nil)", "OnReset", "OnRequest(2,Q1)", "OnResponse(3,R1)", "OnReset", "OnRequest(4,aa)",
        "OnRequest(5,b)", "OnRequest(5,bcc)", "OnRequest(5,nil)", "OnResponse(6,RR)"},
       1008},
      {"buffer at the stream length limit is forced out",
       requestsNeedMore,
       2,
       {req(1001, 5001, "a", 2), req(1002, 5001, "b", 3), req(1003, 5001, "c", 4)},
       {"OnResponse(0,nil)", "OnReset", "OnRequest(2,a)", "OnRequest(3,ab)", "OnRequest(3,nil)", "OnRequest(4,c)"},
       1004},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOwner owner;
    std::vector<std::string> calls;
    auto conn = std::make_shared<TcpConnection>(1, std::make_unique<RecordingHandler>(&calls, c.rule), owner, c.limit);
    for (const auto& s : c.segs) {
      capture::TcpPacket p = testing::makePacket(s);
      (void)conn->pushPacket(p);
    }
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(conn->nextSequenceNumber(), c.nextSeq);
  }
}

TEST(ConnectionLimit, ZeroLimitNeverLimitsAndALimitCapsTheBuffer) {
  FakeOwner owner;
  std::vector<std::string> calls;
  auto unlimited =
      std::make_shared<TcpConnection>(1, std::make_unique<RecordingHandler>(&calls, alwaysNeedMore), owner, 0);
  // Consecutive one-byte segments without gaps, more than the limit of 400 used elsewhere, so a
  // default bound hidden behind the zero would show.
  for (uint32_t i = 0; i < 600; ++i) {
    capture::TcpPacket p = testing::makePacket(req(1001 + i, 5001, "x"));
    (void)unlimited->pushPacket(p);
  }
  EXPECT_EQ(unlimited->requestStream().size(), 600u);

  // Limit 3 with gaps: each time the buffer reaches the limit it is forced
  // out, so it never holds more than 3 packets.
  calls.clear();
  auto limited =
      std::make_shared<TcpConnection>(2, std::make_unique<RecordingHandler>(&calls, alwaysNeedMore), owner, 3);
  // Four runs with gaps between them: 1001, then 1010 to 1013, 1020 to 1021, and 1030. The third
  // packet, 1011, already brings the buffer to the limit.
  for (uint32_t seq : {1001u, 1010u, 1011u, 1012u, 1013u, 1020u, 1021u, 1030u}) {
    capture::TcpPacket p = testing::makePacket(req(seq, 5001, "y"));
    (void)limited->pushPacket(p);
    EXPECT_LE(limited->requestStream().size(), 3u);
  }
  // The nil call marks a forced delivery; its 1 is the default second of req().
  EXPECT_GT(std::count(calls.begin(), calls.end(), "OnRequest(1,nil)"), 0);
}

TEST(ConnectionStop, DecoderStopIgnoresTheConnectionAndReportsEncrypted) {
  FakeOwner owner;
  std::vector<std::string> calls;
  // The rule returns DecoderStop whatever the payload is, so the outcome depends on that answer
  // and not on the bytes.
  auto conn = std::make_shared<TcpConnection>(
      1, std::make_unique<RecordingHandler>(&calls, [](bool, TcpReader*) { return DecoderStop; }), owner, 400);
  capture::TcpPacket p = testing::makePacket(req(1001, 5001, "\x16\x03\x01"));
  PushResult r = conn->pushPacket(p);
  EXPECT_TRUE(r.stop);
  // Only the call that changes the state returns true; the repeat below returns false.
  EXPECT_TRUE(conn->markIgnored());
  EXPECT_EQ(conn->syncStatus(), statusIgnored);
  // Exactly one event has reached the owner, so marking the connection ignored adds none of its
  // own.
  EXPECT_EQ(owner.events(), std::vector<ConnectionState>{ConnEncrypted});
  EXPECT_FALSE(conn->markIgnored());
  conn->close();
  EXPECT_EQ(conn->syncStatus(), statusClosed);
}

// Waits until the connection's task has ended.
void waitTaskEnd(FakeOwner& owner) {
  // The deadline only bounds a hang; normally the loop ends as soon as the owner counts no active
  // task.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (owner.active() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(owner.active(), 0);
}

// The clock of a connection task's waits, moved only by the test: a wait
// takes what the queue holds at once, and otherwise ends when the test moves
// this clock to its end. So the lengths of the waits and what each expiry
// does are exact however slowly the task runs.
class ManualWaitClock : public WaitClock {
public:
  // Runs on the connection's task. Each round looks at the queue for one real millisecond and
  // accepts a time-out only once the test has moved now_ up to end_. Real time alone therefore
  // never ends the wait, while a segment ends it whatever the clock says.
  RecvStatus waitFor(Duration d, const std::function<RecvStatus(Duration)>& wait) override {
    std::unique_lock lock(mu_);
    const std::uint64_t id = ++entered_;
    end_ = now_ + d.nanoseconds();
    requested_.push_back(d);
    cv_.notify_all();
    RecvStatus st;
    for (;;) {
      // Released while the queue is polled, or the test could not move the clock and queued
      // segments would have to wait for it.
      lock.unlock();
      st = wait(kMillisecond);  // the queue first: a segment beats an expiry
      lock.lock();
      if (st != RecvStatus::Timeout) break;
      if (now_ >= end_) break;
    }
    // Tells expireNextWait that this very wait is over; the result is stored under the same lock.
    left_ = id;
    last_ = st;
    cv_.notify_all();
    return st;
  }

  /// Waits for the task's next timed wait and moves this clock to its end;
  /// returns how that wait ended, or nothing when no timed wait began within
  /// `idle` (the task then waits without a time-out, or has ended).
  std::optional<RecvStatus> expireNextWait(std::chrono::milliseconds idle = std::chrono::seconds(2)) {
    std::unique_lock lock(mu_);
    // More waits entered than left means that one is in progress. The idle time is real time,
    // unlike the lengths of the waits.
    if (!cv_.wait_for(lock, idle, [&] { return entered_ > left_; })) return std::nullopt;
    const std::uint64_t id = entered_;
    // Jumps straight to the end of the current wait, so a wait of 100 seconds costs no more than
    // one of 2 milliseconds.
    now_ = end_;
    cv_.wait(lock, [&] { return left_ >= id; });
    // Not necessarily Timeout: a segment already in the queue wins over the expiry, and the caller
    // has to tell the two apart.
    return last_;
  }

  // Returns a copy made under the lock, since the task may still be appending.
  std::vector<Duration> requested() const {
    std::lock_guard lock(mu_);
    return requested_;
  }

private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::int64_t now_ = 0;
  // There is one end for the whole clock, so it serves a single waiting task at a time.
  std::int64_t end_ = 0;
  std::uint64_t entered_ = 0;
  std::uint64_t left_ = 0;
  RecvStatus last_ = RecvStatus::Timeout;
  std::vector<Duration> requested_;
};

// Whole milliseconds, with any remainder cut off.
std::vector<std::int64_t> inMillis(const std::vector<Duration>& waits) {
  std::vector<std::int64_t> out;
  for (const auto& d : waits) out.push_back(d.nanoseconds() / kMillisecond.nanoseconds());
  return out;
}

TEST(ConnectionAsync, GapIsForcedOutAfterTheGrowingWaits) {
  FakeOwner owner;
  std::vector<std::string> calls;
  ManualWaitClock clock;
  // Waits start at 2 ms; in the doubling run checked below, 64 is the first value above the second
  // setting, 50.
  auto conn = std::make_shared<TcpConnection>(1, std::make_unique<RecordingHandler>(&calls, alwaysNeedMore), owner, 400,
                                              AsyncWaits{2 * kMillisecond, 50 * kMillisecond, &clock});
  conn->setAsyncMode();
  ASSERT_TRUE(conn->enqueue(testing::makePacket(req(1001, 5001, "aa", 2))));
  ASSERT_TRUE(conn->enqueue(testing::makePacket(req(1010, 5001, "zz", 3))));  // after a gap
  // Waits 2+4+8+16+32+64 ms, then forced: the part before the gap is offered,
  // thrown away, and the rest tried unforced; later the rest is forced too.
  const std::vector<std::string> forced = {"OnRequest(2,aa)", "OnRequest(2,nil)", "OnRequest(0,zz)"};
  // Expires wait after wait until none begins within the idle time, that is, until the task has
  // nothing left to wait for.
  while (clock.expireNextWait()) {
  }
  const auto waits = inMillis(clock.requested());
  const std::vector<std::int64_t> growing = {2, 4, 8, 16, 32, 64};
  // Searched for as a run inside the list, because the task may have begun a wait for "aa" before
  // the second segment was queued, and further waits follow the run.
  EXPECT_NE(std::search(waits.begin(), waits.end(), growing.begin(), growing.end()), waits.end())
      << ::testing::PrintToString(waits);
  conn->close();
  // The task writes calls without a lock, so they may be read only after it has ended.
  waitTaskEnd(owner);
  const std::vector<std::string> head = {"OnResponse(0,nil)", "OnReset", "OnRequest(2,aa)"};
  // Three opening calls and three forced ones are the least there must be; this also keeps begin()
  // + 3 below within range.
  ASSERT_GE(calls.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 3), head);
  auto it = std::search(calls.begin(), calls.end(), forced.begin(), forced.end());
  EXPECT_NE(it, calls.end()) << ::testing::PrintToString(calls);
  // The forced delivery carries the segment's own second, 3, where the unforced try was recorded
  // with 0.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "OnRequest(3,zz)"), calls.end()) << ::testing::PrintToString(calls);
  EXPECT_EQ(calls.back(), "OnClear");
  // The owner is told to forget the connection once, not again on a later step of closing.
  EXPECT_EQ(owner.forgotten(), 1);
  EXPECT_EQ(conn->syncStatus(), statusClosed);
}

TEST(ConnectionAsync, SeventeenPacketsBehindAGapGiveUpTheDataBeforeIt) {
  FakeOwner owner;
  std::vector<std::string> calls;
  // Waits long enough that only the same-direction expiry can deliver.
  ManualWaitClock clock;
  auto conn = std::make_shared<TcpConnection>(1, std::make_unique<RecordingHandler>(&calls, alwaysNeedMore), owner, 400,
                                              AsyncWaits{100 * kMillisecond, 100 * kSecond, &clock});
  conn->setAsyncMode();
  ASSERT_TRUE(conn->enqueue(testing::makePacket(req(1001, 5001, "aa", 2))));
  // These follow each other from 2000 on, so the only gap is the one after "aa", which ends at
  // 1003.
  for (uint32_t i = 0; i < 17; ++i) {
    ASSERT_TRUE(conn->enqueue(testing::makePacket(req(2000 + i, 5001, "z", 3))));
  }
  // Exactly one expiry, far from the forcing time.
  for (;;) {
    const auto st = clock.expireNextWait();
    ASSERT_TRUE(st) << "no timed wait began";
    // Any other result means the wait picked up a queued segment, so the loop goes on until a wait
    // really expires.
    if (*st == RecvStatus::Timeout) break;
  }
  conn->close();
  waitTaskEnd(owner);
  // The unforced partial send at the first expiry drops "aa" (17 wait behind).
  const std::vector<std::string> want = {"OnRequest(2,aa)", "OnRequest(2,nil)"};
  // Skips the three opening calls, the last of which already offers "aa", so that a second offer
  // followed by nil must be found.
  auto it = std::search(calls.begin() + 3, calls.end(), want.begin(), want.end());
  EXPECT_NE(it, calls.end()) << ::testing::PrintToString(calls);
}

}  // namespace
}  // namespace bf::tcp

namespace bf::tcp {
namespace {

// The process-wide count of buffered payload follows every owned copy; going
// over the bound raises the flag once, and a dropped connection frees its
// bytes and ignores the rest of the run, as at the per-direction limit.
TEST(StreamMemory, BufferedBytesAreCountedAndADropFreesThem) {
  // The count covers the whole process, so the checks are made relative to its value here, not to
  // zero.
  const int64_t before = BufferedPayloadBytes();
  SetStreamMemoryLimit(before + 25);
  FakeOwner owner;
  std::vector<std::string> calls;
  auto a = std::make_shared<TcpConnection>(1, std::make_unique<RecordingHandler>(&calls, alwaysNeedMore), owner, 400);
  auto b = std::make_shared<TcpConnection>(2, std::make_unique<RecordingHandler>(&calls, alwaysNeedMore), owner, 400);
  (void)takeStreamMemoryOver();
  // Two adjoining segments of ten bytes, at 1001 and 1011, which make the 20 bytes expected below.
  for (uint32_t i = 0; i < 2; ++i) {
    capture::TcpPacket p = testing::makePacket(req(1001 + 10 * i, 5001, "0123456789"));
    (void)a->pushPacket(p);
  }
  EXPECT_EQ(a->bufferedBytes(), 20);
  EXPECT_EQ(BufferedPayloadBytes(), before + 20);
  EXPECT_FALSE(takeStreamMemoryOver());
  capture::TcpPacket p = testing::makePacket(req(2001, 7001, "0123456789"));
  (void)b->pushPacket(p);
  EXPECT_TRUE(takeStreamMemoryOver()) << "30 bytes buffered over a bound of 25";
  EXPECT_FALSE(takeStreamMemoryOver()) << "taken once";

  // Dropping takes two steps: the request is only recorded here, and dropIfRequested carries it
  // out.
  EXPECT_TRUE(a->requestDrop());
  EXPECT_FALSE(a->requestDrop()) << "already asked for";
  a->dropIfRequested();
  EXPECT_EQ(a->bufferedBytes(), 0);
  // Only the ten bytes of the second connection are left.
  EXPECT_EQ(BufferedPayloadBytes(), before + 10);
  // Starts at 1021, just where the 20 dropped bytes ended, so it belongs to the same run.
  capture::TcpPacket more = testing::makePacket(req(1021, 5001, "0123456789"));
  (void)a->pushPacket(more);
  EXPECT_EQ(a->bufferedBytes(), 0) << "the rest of the run is dropped";

  // Destroying a connection gives back what it still buffers, here the ten bytes held by b.
  a.reset();
  b.reset();
  EXPECT_EQ(BufferedPayloadBytes(), before);
  // The bound is process-wide too and would otherwise still apply to tests that run later.
  SetStreamMemoryLimit(0);
}

// Segments waiting in a connection's task queue are held copies too: they
// count against the bound until the task takes them, and nothing is left
// counted once the task has ended.
TEST(StreamMemory, SegmentsQueuedForTheTaskAreCounted) {
  const int64_t before = BufferedPayloadBytes();
  SetStreamMemoryLimit(before + 25);
  (void)takeStreamMemoryOver();
  FakeOwner owner;
  std::vector<std::string> calls;
  // Set on the task's thread and polled by the test, hence atomic.
  std::atomic<bool> entered{false};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto blockFirst = [&](bool, TcpReader*) {
    // Only the first call blocks, holding the task inside the decoder so that later segments must
    // stay in the queue; the calls after it pass straight through.
    if (!entered.exchange(true)) released.wait();
    return DecoderNeedMore;
  };
  auto conn = std::make_shared<TcpConnection>(1, std::make_unique<RecordingHandler>(&calls, blockFirst), owner, 400);
  conn->setAsyncMode();
  ASSERT_TRUE(conn->enqueue(testing::makePacket(req(1001, 5001, "0123456789"))));
  // Gives the task about five seconds to reach the decoder; queueing more before that could let it
  // take them in an unknown order of events.
  for (int i = 0; i < 5000 && !entered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(entered) << "the task never took the first segment";
  EXPECT_EQ(BufferedPayloadBytes(), before) << "the segment in the decoder is lent, not held";
  // Three segments of ten bytes at 1011, 1021 and 1031, continuing the first one without a gap.
  for (uint32_t i = 1; i <= 3; ++i) {
    ASSERT_TRUE(conn->enqueue(testing::makePacket(req(1001 + 10 * i, 5001, "0123456789"))));
  }
  EXPECT_EQ(conn->bufferedBytes(), 30);
  EXPECT_EQ(BufferedPayloadBytes(), before + 30);
  EXPECT_TRUE(takeStreamMemoryOver()) << "30 queued bytes over a bound of 25";

  // Must come before the wait for the task, which would otherwise stay blocked in the decoder
  // until the deadline.
  release.set_value();
  conn->close();
  waitTaskEnd(owner);
  EXPECT_EQ(conn->bufferedBytes(), 0);
  EXPECT_EQ(BufferedPayloadBytes(), before);
  SetStreamMemoryLimit(0);
}

}  // namespace
}  // namespace bf::tcp
