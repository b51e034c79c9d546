// Records of the TLS probes turned into a connection's segments: opening, order, acknowledgements,
// close, and what a loss in the ring does.

#include "probe/segment_maker.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace bf::probe {
namespace {

struct Seg {
  bool request;
  std::uint16_t flags;
  std::uint32_t seq, ack;
  std::string payload;
  std::int64_t ns;
};

class SegmentMakerTest : public ::testing::Test {
protected:
  SegmentMakerTest()
      : maker_([this](pid_t tgid) -> std::optional<ProcessConnection> {
          ++lookups_;
          if (tgid == 99) return std::nullopt;
          ProcessConnection c;
          c.client.addr[0] = 0x0100007f;
          c.client.port = 40000;
          c.server.addr[0] = 0x0100007f;
          c.server.port = 5432;
          return c;
        }) {}

  void rec(pid_t tgid, std::uint32_t kind, const std::string& data, std::uint64_t lost = 0, std::uint32_t len = 0) {
    bf_probe_record r{};
    r.ts_ns = ++clock_;
    r.tgid = static_cast<std::uint32_t>(tgid);
    r.kind = kind;
    r.copied = static_cast<std::uint32_t>(data.size());
    r.len = len ? len : r.copied;
    r.lost_records = lost;
    maker_.take(r, {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()}, 1000, [this](capture::TcpPacket& p) {
      segs_.push_back({p.IsRequest, p.Flags, p.Seq, p.AckSeq,
                       std::string(reinterpret_cast<const char*>(p.Payload.data()), p.Payload.size()),
                       p.Timestamp.unixNanos()});
    });
  }

  SegmentMaker maker_;
  std::vector<Seg> segs_;
  int lookups_ = 0;
  std::int64_t clock_ = 0;
};

const std::string kReady("Z\0\0\0\5I", 6);

TEST_F(SegmentMakerTest, ForkedBackendOpensWithSynAndFollowsBothDirections) {
  rec(7, BF_PROBE_FORK, "");
  rec(7, BF_PROBE_READ, "startup");
  rec(7, BF_PROBE_WRITE, "auth" + kReady);
  rec(7, BF_PROBE_READ, "Q1");
  rec(7, BF_PROBE_READ, "Q2");
  rec(7, BF_PROBE_EXIT, "");
  ASSERT_EQ(segs_.size(), 6u);
  EXPECT_EQ(lookups_, 1);  // the socket is read once, at the fork
  EXPECT_EQ(segs_[0].flags, capture::kTcpSyn);
  EXPECT_TRUE(segs_[0].request);
  const std::uint32_t c0 = segs_[0].seq + 1, s0 = segs_[2].seq;
  EXPECT_EQ(segs_[1].seq, c0);
  EXPECT_EQ(segs_[1].ack, s0);
  // The response acknowledges the whole request; later requests run on.
  EXPECT_FALSE(segs_[2].request);
  EXPECT_EQ(segs_[2].ack, c0 + 7);
  EXPECT_EQ(segs_[3].seq, c0 + 7);
  EXPECT_EQ(segs_[3].ack, s0 + 10);
  EXPECT_EQ(segs_[4].seq, c0 + 9);
  EXPECT_EQ(segs_[5].flags, capture::kTcpFin | capture::kTcpAck);
  // Kernel time plus the offset to the capture clock.
  EXPECT_EQ(segs_[1].ns, 1000 + 2);
  EXPECT_EQ(maker_.counts().connections, 1u);
  EXPECT_TRUE(maker_.tracked().empty());
}

TEST_F(SegmentMakerTest, RunningBackendIsPickedUpMidStreamAtClientBytes) {
  maker_.preexisting(8);
  rec(8, BF_PROBE_WRITE, "tail of an answer");
  rec(8, BF_PROBE_READ, "Q");
  ASSERT_EQ(segs_.size(), 1u);
  EXPECT_TRUE(segs_[0].request);
  EXPECT_EQ(segs_[0].flags & capture::kTcpSyn, 0);
  EXPECT_EQ(segs_[0].payload, "Q");
}

TEST_F(SegmentMakerTest, ForkRecordOutweighsAnEarlierListing) {
  maker_.preexisting(9);  // listed while it was being forked
  rec(9, BF_PROBE_FORK, "");
  rec(9, BF_PROBE_READ, "startup");
  ASSERT_EQ(segs_.size(), 2u);
  EXPECT_EQ(segs_[0].flags, capture::kTcpSyn);
}

TEST_F(SegmentMakerTest, ProcessWithoutWatchedConnectionIsNeverRead) {
  rec(99, BF_PROBE_READ, "secret");
  rec(99, BF_PROBE_WRITE, "secret");
  EXPECT_TRUE(segs_.empty());
  EXPECT_EQ(maker_.counts().unmapped, 1u);
  EXPECT_EQ(lookups_, 1);
}

// A hole in the bytes (records lost in the ring, or a call cut at the copy
// limit) closes the connection and nothing is offered until the server's next
// ReadyForQuery; the connection then starts again with the next client bytes.
TEST_F(SegmentMakerTest, HoleClosesAndResynchronisesAtReadyForQuery) {
  struct Case {
    const char* name;
    std::uint64_t lost;
    std::uint32_t len;  // 0: all copied
  };
  for (const Case& c : {Case{"lost records", 3, 0}, Case{"cut call", 0, 100000}}) {
    SCOPED_TRACE(c.name);
    segs_.clear();
    rec(7, BF_PROBE_FORK, "");
    rec(7, BF_PROBE_READ, "Q1");
    rec(7, BF_PROBE_WRITE, "D-rows", c.lost, c.len);
    rec(7, BF_PROBE_WRITE, "more rows");
    rec(7, BF_PROBE_READ, "Q2 sent before the end was seen");
    rec(7, BF_PROBE_WRITE, "C" + kReady);
    rec(7, BF_PROBE_WRITE, "late notice");
    rec(7, BF_PROBE_READ, "Q3");
    rec(7, BF_PROBE_WRITE, "R3" + kReady);
    ASSERT_EQ(segs_.size(), 5u);
    EXPECT_EQ(maker_.lostRecordsOf(7), c.lost);
    if (c.lost) {
      EXPECT_EQ(maker_.mostLost(), std::make_pair(std::string("127.0.0.1:40000"), c.lost));
    }
    EXPECT_EQ(segs_[2].flags, capture::kTcpRst | capture::kTcpAck);
    EXPECT_EQ(segs_[3].payload, "Q3");
    EXPECT_EQ(segs_[3].flags & capture::kTcpSyn, 0);
    EXPECT_EQ(segs_[4].payload, "R3" + kReady);
    EXPECT_EQ(segs_[4].ack, segs_[3].seq + 2);
    rec(7, BF_PROBE_EXIT, "");
  }
  EXPECT_EQ(maker_.counts().lostRecords, 3u);
  EXPECT_EQ(maker_.counts().cutRecords, 1u);
  EXPECT_EQ(maker_.counts().resynchronised, 2u);
}

TEST(EndsWithReadyForQuery, OnlyAWholeMessageAtTheEnd) {
  EXPECT_TRUE(EndsWithReadyForQuery({reinterpret_cast<const std::uint8_t*>("xZ\0\0\0\5T"), 7}));
  EXPECT_FALSE(EndsWithReadyForQuery({reinterpret_cast<const std::uint8_t*>("xZ\0\0\0\5Q"), 7}));
  EXPECT_FALSE(EndsWithReadyForQuery({reinterpret_cast<const std::uint8_t*>("Z\0\0\0\6II"), 7}));
  EXPECT_FALSE(EndsWithReadyForQuery({reinterpret_cast<const std::uint8_t*>("Z\0\0"), 3}));
}

}  // namespace
}  // namespace bf::probe
