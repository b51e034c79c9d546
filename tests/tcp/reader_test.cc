#include "tcp/reader.h"

#include <gtest/gtest.h>

#include "common/panic.h"
#include "tcp/stream.h"
#include "tcp/tcp_test_util.h"

namespace bf::tcp {
namespace {

using testing::Seg;

// Two contiguous segments "abc" and "defg" (same ack), optionally a third
// segment after a gap.
class ReaderTest : public ::testing::Test {
protected:
  // Sequence 103 is 100 plus the three bytes of "abc", so the segments join. Changing either
  // payload shifts the positions expected throughout the tests.
  void SetUp() override { testing::fill(stream_, {{true, 100, 7, 0x18, "abc"}, {true, 103, 7, 0x18, "defg"}}); }
  TcpStream stream_;
};

TEST_F(ReaderTest, ReadSpansSegmentsAndStopsPositionInsideTheLastOneTouched) {
  TcpReader r(stream_);
  EXPECT_EQ(r.RemainingBytes(), 7u);
  uint8_t buf[5];
  ReadResult res = r.Read(buf, 5);
  EXPECT_TRUE(res.ok());
  EXPECT_EQ(res.n, 5u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "abcde");
  // Three bytes come from segment 0 and two from segment 1, which leaves "fg" unread.
  EXPECT_EQ(r.position(), (Offset{1, 2}));
  EXPECT_EQ(r.RemainingBytes(), 2u);
  EXPECT_EQ(*r.ReadByte(), 'f');
  EXPECT_EQ(*r.ReadByte(), 'g');
  EXPECT_TRUE(r.ReadByte().isEof());
}

TEST_F(ReaderTest, ShortReadReturnsWhatThereIsWithEofAndDoesNotMove) {
  TcpReader r(stream_);
  uint8_t buf[9];
  ReadResult res = r.Read(buf, 9);
  EXPECT_TRUE(res.eof);
  EXPECT_EQ(res.n, 7u);
  EXPECT_TRUE(res.status().isEof());
  // The seven bytes were delivered, yet the position stays put, so a caller can retry the same
  // read once more data is there.
  EXPECT_EQ(r.position(), (Offset{0, 0}));
}

TEST(ReaderRun, DifferentAckEndsTheRun) {
  TcpStream s;
  testing::fill(s, {{true, 100, 7, 0x18, "abc"}, {true, 103, 8, 0x18, "defg"}});
  TcpReader r(s);
  EXPECT_EQ(r.RemainingBytes(), 3u);
  uint8_t buf[5];
  ReadResult res = r.Read(buf, 5);
  EXPECT_TRUE(res.eof);
  EXPECT_EQ(res.n, 3u);
  EXPECT_EQ(r.position(), (Offset{0, 0}));
  // Two segments remain, but only one belongs to the current run, and it holds three bytes.
  EXPECT_EQ(r.PayloadStats(), (PayloadStatsResult{2, 1, 3}));
}

TEST(ReaderRun, SequenceGapEndsTheRunAndByteReadsStopThere) {
  TcpStream s;
  testing::fill(s, {{true, 100, 7, 0x18, "abc"}, {true, 104, 7, 0x18, "xyz"}});
  TcpReader r(s);
  EXPECT_EQ(r.RemainingBytes(), 3u);
  // Moves to the end of "abc", {0, 3}. The next byte expected is 103 while the next segment starts
  // at 104, so the read must not cross over.
  ASSERT_TRUE(r.Seek(3, 1).ok());
  EXPECT_TRUE(r.ReadByte().isEof());
}

TEST_F(ReaderTest, HasBytesAndInPlaceReadsStayInsideTheRun) {
  TcpReader r(stream_);
  EXPECT_TRUE(r.HasBytes(0));
  EXPECT_TRUE(r.HasBytes(7));
  EXPECT_FALSE(r.HasBytes(8));
  const uint8_t* p = nullptr;
  ASSERT_EQ(r.Contiguous(&p), 3u) << "only the current segment";
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), 3), "abc");
  r.Skip(2);
  EXPECT_EQ(r.position(), (Offset{0, 2}));
  EXPECT_TRUE(r.HasBytes(5));
  EXPECT_FALSE(r.HasBytes(6));
  r.Skip(1);
  EXPECT_EQ(r.Contiguous(&p), 0u) << "the end of a segment is read through Read";
  // This read crosses into segment 1 and leaves {1, 1}, so "efg" is then available in place.
  EXPECT_EQ(*r.ReadByte(), 'd');
  ASSERT_EQ(r.Contiguous(&p), 3u);
  EXPECT_EQ(*p, 'e');

  TcpStream gap;
  testing::fill(gap, {{true, 100, 7, 0x18, "abc"}, {true, 104, 7, 0x18, "xyz"}});
  TcpReader g(gap);
  EXPECT_TRUE(g.HasBytes(3));
  EXPECT_FALSE(g.HasBytes(4)) << "a gap ends the run";
}

TEST_F(ReaderTest, TrimAndSaveRemovesOnlySegmentsBeforeTheCurrentOne) {
  TcpReader r(stream_);
  uint8_t buf[3];
  ASSERT_TRUE(r.Read(buf, 3).ok());
  // Segment 0 is used up but is still the current one, so it stays until a read enters segment 1.
  EXPECT_EQ(r.TrimAndSave(), (Offset{0, 3}));
  EXPECT_EQ(stream_.size(), 2u);
  ASSERT_TRUE(r.ReadByte().ok());
  // The position was {1, 1}. Dropping segment 0 renumbers the rest, so the saved index becomes 0
  // while the offset is unchanged.
  EXPECT_EQ(r.TrimAndSave(), (Offset{0, 1}));
  EXPECT_EQ(stream_.size(), 1u);
  EXPECT_EQ(r.RemainingBytes(), 3u);

  // A later call restores the saved place in the shrunken buffer.
  TcpReader again(stream_);
  again.Load(0, 1);
  EXPECT_EQ(*again.ReadByte(), 'e');
}

TEST_F(ReaderTest, SeekTable) {
  struct Case {
    const char* name;
    Offset before;
    int64_t offset;
    int whence;
    uint32_t n;
    bool eof;
    Offset after;
  };
  // Whence 0 counts from the start of the buffer and 1 from the current position. A failed seek
  // still reports the bytes that were available: from {0, 1} that is 6 of 7. Failing from the
  // start also leaves the reader at the start, not at its earlier position.
  const Case cases[] = {
      {"bad whence", {0, 1}, 0, 2, 0, true, {0, 1}},
      {"past the run from start stays at start", {1, 1}, 10, 0, 7, true, {0, 0}},
      {"exact run from start", {1, 1}, 7, 0, 7, false, {1, 4}},
      {"relative", {0, 1}, 3, 1, 3, false, {1, 1}},
      {"relative too far", {0, 1}, 7, 1, 6, true, {0, 1}},
      {"negative fails", {0, 1}, -1, 1, 6, true, {0, 1}},
      {"zero", {0, 2}, 0, 1, 0, false, {0, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpReader r(stream_);
    r.Load(c.before);
    ReadResult res = r.Seek(c.offset, c.whence);
    EXPECT_EQ(res.n, c.n);
    EXPECT_EQ(res.eof, c.eof);
    EXPECT_EQ(r.position(), c.after);
  }
}

TEST_F(ReaderTest, PayloadStatsTable) {
  struct Case {
    Offset at;
    PayloadStatsResult want;
  };
  // Each result lists the segments left, those in the run and the run's bytes. A used-up segment
  // is not counted, so {0, 3} gives 1, 1, 4.
  const Case cases[] = {
      {{0, 0}, {2, 2, 7}}, {{0, 3}, {1, 1, 4}},                       // first segment used up
      {{1, 2}, {1, 1, 2}}, {{1, 4}, {0, 0, 0}}, {{2, 0}, {0, 0, 0}},  // end of the buffer
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at.toString());
    TcpReader r(stream_);
    r.Load(c.at);
    EXPECT_EQ(r.PayloadStats(), c.want);
  }
}

TEST_F(ReaderTest, LoadValidatesThePosition) {
  TcpReader r(stream_);
  EXPECT_NO_THROW(r.Load(2, 0));  // end of data
  try {
    r.Load(3, 0);
    FAIL();
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "validateStream ix=3 > len(packets)=2 ; ofs=0");
  }
  try {
    r.Load(1, 5);
    FAIL();
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "validateStream ix=1 len(packets)=2 ; ofs=5 > len(payload)=4");
  }
  // One index past the last segment is accepted only with offset 0, as there is no payload to
  // point into.
  EXPECT_THROW(r.Load(2, 1), Panic);
}

// Segments "ab" + 3 missing bytes, then "cd" + 2 missing, then a bare gap of 4
// bytes (nothing captured), then "ef": one run of 2+3+2+2+4+2 = 15 bytes in
// sequence space.
class GapReaderTest : public ::testing::Test {
protected:
  void SetUp() override {
    testing::fill(stream_, {{true, 100, 7, 0x18, "ab", 1, 3},
                            {true, 105, 7, 0x18, "cd", 1, 2},
                            {true, 109, 7, 0x18, "", 1, 4},
                            {true, 113, 7, 0x18, "ef"}});
  }
  TcpStream stream_;
};

TEST_F(GapReaderTest, ByteReadsStopAtTheGapAndStreamCountsIncludeIt) {
  TcpReader r(stream_);
  EXPECT_EQ(r.RemainingBytes(), 15u);
  EXPECT_EQ(r.PayloadStats(), (PayloadStatsResult{4, 4, 15}));
  EXPECT_TRUE(r.HasBytes(2));
  EXPECT_FALSE(r.HasBytes(3)) << "missing bytes are not readable";
  EXPECT_EQ(r.GapAhead(), 0u);
  uint8_t buf[4];
  ReadResult res = r.Read(buf, 4);
  EXPECT_TRUE(res.eof);
  EXPECT_EQ(res.n, 2u);
  EXPECT_EQ(r.position(), (Offset{0, 0}));
  EXPECT_TRUE(r.Seek(3, 1).eof);
  ASSERT_TRUE(r.Seek(2, 1).ok());
  EXPECT_TRUE(r.ReadByte().isEof()) << "a gap ends byte reads like the end of data";
  const uint8_t* p = nullptr;
  EXPECT_EQ(r.Contiguous(&p), 0u);
  EXPECT_EQ(r.GapAhead(), 3u);
}

TEST_F(GapReaderTest, SkipAcrossTable) {
  struct Case {
    const char* name;
    Offset from;
    uint32_t n;
    bool eof;
    uint32_t missed;
    Offset after;
    uint32_t gapAfter;
  };
  const Case cases[] = {
      {"inside captured bytes", {0, 0}, 1, false, 0, {0, 1}, 0},
      {"to the end of the first gap", {0, 0}, 5, false, 3, {0, 5}, 0},
      {"across the first gap into the next bytes", {0, 1}, 5, false, 3, {1, 1}, 0},
      {"to the start of the joined gap", {1, 0}, 2, false, 0, {1, 2}, 6},
      {"across the joined gap", {1, 2}, 7, false, 6, {3, 1}, 0},
      {"from inside a gap", {0, 3}, 2, false, 2, {0, 5}, 0},
      {"the whole run", {0, 0}, 15, false, 9, {3, 2}, 0},
      {"past the run does not move", {0, 1}, 15, true, 0, {0, 1}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpReader r(stream_);
    r.Load(c.from);
    uint32_t missed = 99;
    const ReadResult res = r.SkipAcross(c.n, &missed);
    EXPECT_EQ(res.eof, c.eof);
    if (!c.eof) {
      EXPECT_EQ(missed, c.missed);
    }
    EXPECT_EQ(r.position(), c.after);
    EXPECT_EQ(r.GapAhead(), c.gapAfter);
  }
}

TEST_F(GapReaderTest, ReadAcrossFillsMissingBytesWithZerosAndSaysWhereTheyBegan) {
  TcpReader r(stream_);
  std::string buf(15, 'x');
  uint32_t firstGap = 0;
  uint32_t missed = 0;
  ASSERT_TRUE(r.ReadAcross(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.data()), buf.size()), firstGap, missed)
                  .ok());
  EXPECT_EQ(buf, std::string("ab\0\0\0cd\0\0\0\0\0\0ef", 15));
  EXPECT_EQ(firstGap, 2u);
  EXPECT_EQ(missed, 9u);
  EXPECT_EQ(r.RemainingBytes(), 0u);

  TcpReader whole(stream_);
  char two[2];
  ASSERT_TRUE(whole.ReadAcross(std::span<uint8_t>(reinterpret_cast<uint8_t*>(two), 2), firstGap, missed).ok());
  EXPECT_EQ(firstGap, 2u) << "no byte missing: the first gap is past the buffer";
  EXPECT_EQ(missed, 0u);
  char more[16];
  EXPECT_TRUE(whole.ReadAcross(std::span<uint8_t>(reinterpret_cast<uint8_t*>(more), 16), firstGap, missed).eof);
  EXPECT_EQ(whole.position(), (Offset{0, 2}));
}

TEST_F(GapReaderTest, PositionsInsideAGapSurviveTrimAndLoad) {
  TcpReader r(stream_);
  ASSERT_TRUE(r.SkipAcross(8).ok());  // inside the second segment's gap
  EXPECT_EQ(r.position(), (Offset{1, 3}));
  EXPECT_EQ(r.TrimAndSave(), (Offset{0, 3}));
  EXPECT_EQ(stream_.size(), 3u);
  TcpReader again(stream_);
  again.Load(0, 4);  // the end of the segment's span, past its captured bytes
  EXPECT_EQ(again.GapAhead(), 4u);
  EXPECT_THROW(again.Load(0, 5), Panic);
}

TEST_F(ReaderTest, OriginIsTheSourceOfTheFirstSegmentAndOffsetPrints) {
  TcpReader r(stream_);
  EXPECT_EQ(r.GetOrigin(), "10.0.0.1:40000");
  EXPECT_EQ((Offset{0, 12}).toString(), "{0 12}");
  Offset o{3, 4};
  o.Reset();
  EXPECT_EQ(o, (Offset{0, 0}));
}

}  // namespace
}  // namespace bf::tcp
