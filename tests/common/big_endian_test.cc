/*
 * Checks big-endian loads and stores on raw pointers, then a reader that keeps a position inside a
 * bounded span. The pointer functions get no length, so the caller must supply enough bytes; the
 * reader tests also use them to compute expected values. A read that asks for more than is left
 * gives an empty result and keeps its position.
 */
#include "common/big_endian.h"

#include <array>
#include <cstdint>

#include <gtest/gtest.h>

namespace bf {
namespace {

TEST(BigEndian, LoadsAndStoresRoundTripInNetworkOrder) {
  // The last byte is above 0x7F, so a load that sign-extended its bytes would set the high bits of
  // the 64-bit result.
  const std::array<std::uint8_t, 8> b = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xF8};
  EXPECT_EQ(be::Load16(b.data()), 0x0102u);
  EXPECT_EQ(be::Load24(b.data()), 0x010203u);
  EXPECT_EQ(be::Load32(b.data()), 0x01020304u);
  EXPECT_EQ(be::Load64(b.data()), 0x01020304050607F8ull);
  EXPECT_EQ(be::Load(b.data() + 6, 2), 0x07F8u);
  EXPECT_EQ(be::Load(b.data(), 0), 0u);

  std::array<std::uint8_t, 8> out{};
  be::Store64(out.data(), 0x01020304050607F8ull);
  EXPECT_EQ(out, b);
  be::Store32(out.data(), 0xA1B2C3D4u);
  be::Store16(out.data() + 4, 0xE5F6u);
  EXPECT_EQ(be::Load32(out.data()), 0xA1B2C3D4u);
  EXPECT_EQ(be::Load16(out.data() + 4), 0xE5F6u);
}

// Each read: the bytes fit exactly, one byte is missing, bytes are left over.
TEST(BigEndianReader, ReadsStopAtTheEndWithoutMoving) {
  const std::array<std::uint8_t, 9> all = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0x11};
  struct Case {
    const char* name;
    std::size_t width;
  };
  for (const Case c : {Case{"u8", 1}, Case{"u16", 2}, Case{"u32", 4}, Case{"u64", 8}}) {
    SCOPED_TRACE(c.name);
    auto read = [&](BigEndianReader& r) -> std::optional<std::uint64_t> {
      switch (c.width) {
        case 1: return r.u8();
        case 2: return r.u16();
        case 4: return r.u32();
        default: return r.u64();
      }
    };
    const std::uint64_t want = be::Load(all.data(), c.width);

    BigEndianReader exact(std::span<const std::uint8_t>(all.data(), c.width));
    EXPECT_EQ(read(exact), want);
    EXPECT_EQ(exact.remaining(), 0u);

    // For u8 this span is empty; for u64 it holds seven bytes, which must not be returned as a
    // partial value.
    BigEndianReader shortOne(std::span<const std::uint8_t>(all.data(), c.width - 1));
    EXPECT_EQ(read(shortOne), std::nullopt);
    EXPECT_EQ(shortOne.position(), 0u) << "a failed read does not move";

    BigEndianReader longer(std::span<const std::uint8_t>(all.data(), c.width + 1));
    EXPECT_EQ(read(longer), want);
    EXPECT_EQ(longer.remaining(), 1u);
  }
}

TEST(BigEndianReader, BytesAndSkipAreBounded) {
  // The explicit length is needed because the literal starts with a zero byte, which would end a C
  // string at once.
  BigEndianReader r(std::string_view("\x00\x02hi!", 5));
  const auto n = r.u16();
  ASSERT_TRUE(n);
  const auto text = r.bytes(*n);
  ASSERT_TRUE(text);
  EXPECT_EQ(std::string(text->begin(), text->end()), "hi");
  // Two bytes went to the length and two to the text, so one is left: requests for two fail and
  // must leave it for skip(1).
  EXPECT_FALSE(r.bytes(2));
  EXPECT_FALSE(r.skip(2));
  EXPECT_TRUE(r.skip(1));
  EXPECT_EQ(r.remaining(), 0u);
  EXPECT_FALSE(r.u8());
}

}  // namespace
}  // namespace bf
