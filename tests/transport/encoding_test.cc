#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/panic.h"
#include "transport/sender.h"

namespace bf::transport {
namespace {

Observation obs(std::uint64_t host, std::string name, double v, MetricType t, std::uint32_t ts = 1700000000) {
  return Observation{host, std::move(name), v, t, Ts(ts), 0};
}

TEST(TextEncoding, Lines) {
  const struct {
    Observation o;
    const char* want;
  } cases[] = {
      {obs(42, "host.queries.q.000000000000001f.tput", 3, MetricType::Count),
       "42 host.queries.q.000000000000001f.tput 3 c"},
      {obs(0, "host.queries.q.000000000000001f.tput", 3, MetricType::Count),
       "host.queries.q.000000000000001f.tput 3 c"},
      {obs(0, "x", 1500000, MetricType::Timing), "x 1500us t"},
      {obs(0, "x", 1234, MetricType::Timing), "x 1.234us t"},
      {obs(0, "x", 0.25, MetricType::Gauge), "x 0.25 g"},
      {obs(0, "x", 12, MetricType::Total), "x 12 d"},
      {obs(0, "x", 1e21, MetricType::Count), "x 1000000000000000000000 c"},
      {obs(0, "x", 1e-7, MetricType::Count), "x 0.0000001 c"},
      {obs(0, "x", -2.5, MetricType::Count), "x -2.5 c"},
      {obs(0, "x", 0.1 + 0.2, MetricType::Count), "x 0.30000000000000004 c"},
      {obs(18446744073709551615ull, "x", 0, MetricType::Count), "18446744073709551615 x 0 c"},
  };
  for (const auto& c : cases) {
    std::string buf = "prefix|";
    encodeObservation(buf, c.o);
    EXPECT_EQ(buf, std::string("prefix|") + c.want);
  }
  std::string buf;
  Observation bad = obs(0, "x", 1, MetricType::Count);
  bad.Type = static_cast<MetricType>('z');
  try {
    encodeObservation(buf, bad);
    FAIL() << "no panic";
  } catch (const bf::Panic& p) {
    EXPECT_STREQ(p.what(), "unimplemented type z");
  }
}

TEST(TextEncoding, DecodesWhatItEncodes) {
  std::string buf;
  const std::vector<Observation> in = {obs(7, "a.b", 3, MetricType::Count), obs(0, "t", 1500000, MetricType::Timing),
                                       obs(7, "g", 0.125, MetricType::Gauge)};
  for (const auto& o : in) {
    encodeObservation(buf, o);
    buf += '\n';
  }
  auto out = decodeObservationLines(buf);
  ASSERT_TRUE(out.ok()) << out.error().text();
  ASSERT_EQ(out->size(), 3u);
  for (std::size_t i = 0; i < in.size(); ++i) {
    EXPECT_EQ((*out)[i].Host, in[i].Host);
    EXPECT_EQ((*out)[i].Name, in[i].Name);
    EXPECT_EQ((*out)[i].Value, in[i].Value);
    EXPECT_EQ((*out)[i].Type, in[i].Type);
  }
  EXPECT_FALSE(decodeObservationLines("just two\n").ok());
  EXPECT_FALSE(decodeObservationLines("x 1 q\n").ok());
  EXPECT_FALSE(decodeObservationLines("x 15 t\n").ok());
}

TEST(BinaryEncoding, OneObservationFrame) {
  std::vector<std::uint8_t> frame;
  const std::vector<Observation> in = {obs(0x0102030405060708ull, "ab", 1.5, MetricType::Gauge, 0x11223344)};
  ASSERT_EQ(encodeObservationsBinbuf(in, frame, kPacketFrameCapacity), 1u);
  const std::vector<std::uint8_t> want = {0x00, 0x1C, 0x00, 0x01,                          // length 28, one observation
                                          0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // host
                                          0x11, 0x22, 0x33, 0x44,                          // time stamp
                                          0x3F, 0xF8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 1.5 as a big-endian double
                                          'g',  0x02, 'a',  'b'};
  EXPECT_EQ(frame, want);
  auto back = decodeObservationsBinbuf(frame);
  ASSERT_TRUE(back.ok()) << back.error().text();
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0].Host, 0x0102030405060708ull);
  EXPECT_EQ((*back)[0].Timestamp.seconds(), 0x11223344u);
  EXPECT_EQ((*back)[0].Name, "ab");
  EXPECT_EQ((*back)[0].Value, 1.5);
  EXPECT_EQ((*back)[0].Type, MetricType::Gauge);
}

TEST(BinaryEncoding, FillsFramesUpToCapacity) {
  std::vector<Observation> in;
  for (int i = 0; i < 25; ++i) {
    std::string name = "n" + std::to_string(100 + i);
    name.resize(40, 'x');
    in.push_back(obs(9, name, i, MetricType::Count));
  }
  std::vector<std::uint8_t> frame;
  // 16 + 9 * 50 = 466; a tenth would make 516 > 508.
  ASSERT_EQ(encodeObservationsBinbuf(in, frame, kPacketFrameCapacity), 9u);
  EXPECT_EQ(frame.size(), 466u);
  EXPECT_EQ(encodeObservationsBinbuf(std::span(in).subspan(9), frame, kPacketFrameCapacity), 9u);
  EXPECT_EQ(encodeObservationsBinbuf(std::span(in).subspan(18), frame, kPacketFrameCapacity), 7u);
  EXPECT_EQ(frame.size(), 16u + 7 * 50);
  auto back = decodeObservationsBinbuf(frame);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->back().Value, 24);
  // Exactly at capacity fits; one byte less does not.
  EXPECT_EQ(encodeObservationsBinbuf(std::span(in).subspan(0, 2), frame, 116), 2u);
  EXPECT_EQ(encodeObservationsBinbuf(std::span(in).subspan(0, 2), frame, 115), 1u);
  // The stream frame holds many more.
  std::vector<Observation> many(200, in[0]);
  EXPECT_EQ(encodeObservationsBinbuf(many, frame, kStreamFrameCapacity), (kStreamFrameCapacity - 16) / 50);
}

TEST(BinaryEncoding, NoFrameWhenTheFirstObservationCannotBeCarried) {
  std::vector<std::uint8_t> frame;
  EXPECT_EQ(encodeObservationsBinbuf({}, frame, kPacketFrameCapacity), 0u);
  EXPECT_EQ(encodeObservationsBinbuf(std::vector{obs(1, std::string(256, 'a'), 1, MetricType::Count)}, frame,
                                     kStreamFrameCapacity),
            0u);
  EXPECT_EQ(encodeObservationsBinbuf(std::vector{obs(1, std::string(255, 'a'), 1, MetricType::Count)}, frame,
                                     kStreamFrameCapacity),
            1u);
  // 508 - 26 = 482 bytes of name is the most a datagram frame carries (and 255 the most any frame does).
  EXPECT_EQ(encodeObservationsBinbuf(std::vector{obs(1, std::string(255, 'a'), 1, MetricType::Count)}, frame, 270), 0u);
  EXPECT_TRUE(frame.empty());
}

TEST(BinaryEncoding, RejectsMalformedFrames) {
  std::vector<std::uint8_t> frame;
  ASSERT_EQ(encodeObservationsBinbuf(std::vector{obs(1, "abc", 1, MetricType::Count)}, frame, 508), 1u);
  auto shortFrame = frame;
  shortFrame.pop_back();
  EXPECT_FALSE(decodeObservationsBinbuf(shortFrame).ok());
  auto badCount = frame;
  badCount[3] = 2;
  EXPECT_FALSE(decodeObservationsBinbuf(badCount).ok());
  auto badType = frame;
  badType[16 + 8] = 'x';
  EXPECT_FALSE(decodeObservationsBinbuf(badType).ok());
  EXPECT_FALSE(decodeObservationsBinbuf(std::span(frame).subspan(0, 10)).ok());
}

}  // namespace
}  // namespace bf::transport
