// Records of the TLS probes turned into a connection's segments: opening, order, acknowledgements,
// close, and what a loss in the ring does.

#include "probe/segment_maker.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace bf::probe {
namespace {

using namespace std::string_literals;

struct Seg {
  bool request;
  std::uint16_t flags;
  std::uint32_t seq, ack;
  std::string payload;
  std::int64_t ns;
  std::uint32_t missing;
};

struct Piece {
  std::uint32_t offset;
  std::string bytes;
};
struct Lost {
  std::uint64_t records = 0, readBytes = 0, writeBytes = 0;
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

  // One record: `data` copied of a call of `len` bytes (0: all copied), the
  // pieces the kernel kept beyond the copy, the losses it reports.
  void rec(pid_t tgid, std::uint32_t kind, const std::string& data, Lost lost = {}, std::uint32_t len = 0,
           const std::vector<Piece>& pieces = {}) {
    bf_probe_record r{};
    r.ts_ns = ++clock_;
    r.tgid = static_cast<std::uint32_t>(tgid);
    r.kind = kind;
    r.copied = static_cast<std::uint32_t>(data.size());
    r.len = len ? len : r.copied;
    r.lost_records = lost.records;
    r.lost_read_bytes = lost.readBytes;
    r.lost_write_bytes = lost.writeBytes;
    r.pieces = static_cast<std::uint32_t>(pieces.size());
    std::string body = data;
    for (const Piece& p : pieces) {
      bf_probe_piece pc{};
      pc.offset = p.offset;
      pc.len = static_cast<std::uint32_t>(p.bytes.size());
      std::memcpy(pc.bytes, p.bytes.data(), p.bytes.size());
      body.append(reinterpret_cast<const char*>(&pc), sizeof(pc));
    }
    maker_.take(r, {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()}, 1000,
                [this](capture::TcpPacket& p) {
                  segs_.push_back({p.IsRequest, p.Flags, p.Seq, p.AckSeq,
                                   std::string(reinterpret_cast<const char*>(p.Payload.data()), p.Payload.size()),
                                   p.Timestamp.unixNanos(), p.Missing});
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

// Lost records of both directions leave a hole whose order is unknown: the
// connection is closed and nothing is offered until the server's next
// ReadyForQuery; it then starts again with the next client bytes.
TEST_F(SegmentMakerTest, LossInBothDirectionsResynchronisesAtReadyForQuery) {
  rec(7, BF_PROBE_FORK, "");
  rec(7, BF_PROBE_READ, "Q1");
  rec(7, BF_PROBE_WRITE, "D-rows", {3, 40, 9000});
  rec(7, BF_PROBE_WRITE, "more rows");
  rec(7, BF_PROBE_READ, "Q2 sent before the end was seen");
  rec(7, BF_PROBE_WRITE, "C" + kReady);
  rec(7, BF_PROBE_WRITE, "late notice");
  rec(7, BF_PROBE_READ, "Q3");
  rec(7, BF_PROBE_WRITE, "R3" + kReady);
  ASSERT_EQ(segs_.size(), 5u);
  EXPECT_EQ(maker_.lostRecordsOf(7), 3u);
  EXPECT_EQ(maker_.mostLost(), std::make_pair(std::string("127.0.0.1:40000"), std::uint64_t{3}));
  EXPECT_EQ(segs_[2].flags, capture::kTcpRst | capture::kTcpAck);
  EXPECT_EQ(segs_[3].payload, "Q3");
  EXPECT_EQ(segs_[3].flags & capture::kTcpSyn, 0);
  EXPECT_EQ(segs_[4].payload, "R3" + kReady);
  EXPECT_EQ(segs_[4].ack, segs_[3].seq + 2);
  EXPECT_EQ(maker_.counts().lostRecords, 3u);
  EXPECT_EQ(maker_.counts().resynchronised, 1u);
  EXPECT_EQ(maker_.counts().gaps, 0u);
}

// Bytes not copied (beyond the copy limit) and bytes lost in one direction
// only are gaps of known length in that direction: the connection goes on,
// the sequence numbers span every byte of the calls, and the kernel's pieces
// (message headers beyond the copy) are placed at their offsets.
TEST_F(SegmentMakerTest, BytesLeftOutBecomeGapsOfKnownLength) {
  struct Want {
    bool request;
    std::string payload;
    std::uint32_t missing;
  };
  struct Case {
    const char* name;
    std::string copied;
    std::uint32_t len;
    std::vector<Piece> pieces;
    Lost lost;
    std::vector<Want> want;  // the segments after the request "Q1"
  };
  const std::string row = "D\0\0\0\x20"s;
  const std::vector<Case> cases = {
      {"cut call, no pieces", "T-desc", 1000, {}, {}, {{false, "T-desc", 994}}},
      {"cut call with headers kept",
       "T-descD\0"s,
       100,
       {{7, row}, {40, "C\0\0\0\x0dSELECT 2\0"s}, {54, kReady}},
       {},
       {{false, "T-descD\0"s, 0}, {false, "\0\0\0\x20"s, 28}, {false, "C\0\0\0\x0dSELECT 2\0"s, 0},
        {false, kReady, 40}}},
      {"piece overlapping the prefix wholly", "T-desc", 20, {{2, "desc"}}, {}, {{false, "T-desc", 14}}},
      {"lost server bytes", "C" + kReady, 0, {}, {2, 0, 16384}, {{false, "", 16384}, {false, "C" + kReady, 0}}},
      {"lost client bytes", "R" + kReady, 0, {}, {1, 70, 0}, {{true, "", 70}, {false, "R" + kReady, 0}}},
  };
  pid_t tgid = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    segs_.clear();
    rec(++tgid, BF_PROBE_FORK, "");
    rec(tgid, BF_PROBE_READ, "Q1");
    rec(tgid, BF_PROBE_WRITE, c.copied, c.lost, c.len, c.pieces);
    rec(tgid, BF_PROBE_READ, "Q2");
    ASSERT_EQ(segs_.size(), c.want.size() + 3);
    std::uint32_t next[2] = {segs_[1].seq + 2, 0};
    for (std::size_t i = 2; i < segs_.size(); ++i) {
      if (!segs_[i].request) {
        next[1] = segs_[i].seq;  // the server's first byte
        break;
      }
    }
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      const Seg& g = segs_[i + 2];
      SCOPED_TRACE(i);
      EXPECT_EQ(g.request, c.want[i].request);
      EXPECT_EQ(g.payload, c.want[i].payload);
      EXPECT_EQ(g.missing, c.want[i].missing);
      EXPECT_EQ(g.flags, capture::kTcpAck | capture::kTcpPsh);
      EXPECT_EQ(g.seq, next[g.request ? 0 : 1]);  // no hole in the sequence numbers
      next[g.request ? 0 : 1] += static_cast<std::uint32_t>(g.payload.size()) + g.missing;
    }
    // The next request follows every byte before it, and acknowledges them.
    EXPECT_EQ(segs_.back().payload, "Q2");
    EXPECT_EQ(segs_.back().seq, next[0]);
    EXPECT_EQ(segs_.back().ack, next[1]);
    rec(tgid, BF_PROBE_EXIT, "");
  }
  EXPECT_EQ(maker_.counts().resynchronised, 0u);
  EXPECT_EQ(maker_.counts().cutRecords, 3u);
  EXPECT_EQ(maker_.counts().gaps, 5u);
}

TEST(EndsWithReadyForQuery, OnlyAWholeMessageAtTheEnd) {
  EXPECT_TRUE(EndsWithReadyForQuery({reinterpret_cast<const std::uint8_t*>("xZ\0\0\0\5T"), 7}));
  EXPECT_FALSE(EndsWithReadyForQuery({reinterpret_cast<const std::uint8_t*>("xZ\0\0\0\5Q"), 7}));
  EXPECT_FALSE(EndsWithReadyForQuery({reinterpret_cast<const std::uint8_t*>("Z\0\0\0\6II"), 7}));
  EXPECT_FALSE(EndsWithReadyForQuery({reinterpret_cast<const std::uint8_t*>("Z\0\0"), 3}));
}

}  // namespace
}  // namespace bf::probe
