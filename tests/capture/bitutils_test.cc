/*
 * Checks how the capture helpers read C strings and 16-byte big-endian numbers from raw bytes, and
 * how the capture counters print. Bad string input comes back as an EOF error, while a short
 * number input panics, so the two are tested differently.
 */
#include "capture/bitutils.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture/stat.h"
#include "common/panic.h"

namespace bf::capture {
namespace {

std::vector<std::uint8_t> bytesOf(std::string s) {
  return {s.begin(), s.end()};
}

TEST(Bitutils, CStrings) {
  struct Case {
    const char* name;
    std::string input;
    bool ok;
    std::string text;
  };
  // The explicit lengths keep the embedded zeros, since a string built from a plain literal stops
  // at the first one.
  const Case cases[] = {
      {"stops_at_first_zero", std::string("abc\0def\0", 8), true, "abc"},
      {"leading_zero", std::string("\0x", 2), true, ""},
      {"no_zero", "abc", false, ""},
      {"empty", "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto in = bytesOf(c.input);
    auto slice = GetCSlice(in);
    auto text = GetCString(in);
    ASSERT_EQ(slice.ok(), c.ok);
    ASSERT_EQ(text.ok(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(slice.isEof());
      EXPECT_EQ(text.error().text(), "EOF");
      continue;
    }
    EXPECT_EQ(*text, c.text);
    EXPECT_EQ(slice->data(), in.data());  // a view, not a copy
    EXPECT_EQ(slice->size(), c.text.size());
  }
}

TEST(Bitutils, Uint128NeedsSixteenBytes) {
  std::vector<std::uint8_t> in(17);
  // The bytes run from 1 to 17, so a last byte of 16 shows that the seventeenth is ignored.
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::uint8_t>(i + 1);
  const auto v = ReadNumber_uint128_be(in);
  EXPECT_EQ(v.front(), 1);
  EXPECT_EQ(v.back(), 16);
  in.resize(15);
  try {
    (void)ReadNumber_uint128_be(in);
    FAIL() << "expected a panic";
  } catch (const bf::Panic& p) {
    EXPECT_STREQ(p.what(), "uint128_be");
  }
}

TEST(StatRecord, TextSumsDecodeErrors) {
  Stat st;
  // The per-status counts 2 and 3 print as the single total 5.
  st.DecodeErr = {{"eth", 2}, {"invip4", 3}};
  st.Captured = 10;
  st.Received = 11;
  st.Dropped = 1;
  st.IfDropped = 0;
  EXPECT_EQ(st.toString(), "Captured: 10\nDecodeErr: 5\nReceived: 11\nDropped: 1\nIfDropped: 0");
}

}  // namespace
}  // namespace bf::capture
