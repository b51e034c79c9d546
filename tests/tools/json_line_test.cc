#include "bf-query-events/json_line.h"

#include <string>

#include <gtest/gtest.h>

namespace bf::tools {
namespace {

std::string json(std::string_view s) {
  std::string out;
  appendJsonString(out, s);
  return out;
}

TEST(JsonLine, EscapesAndReplacesInvalidUtf8) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"select 1", R"("select 1")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xc3", "\"\xEF\xBF\xBD\""},                                  // cut sequence
      {"\xc0\xaf", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // overlong form
      {"\xed\xa0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
      {"\x7f", "\"\x7f\""},
      // C1 controls (CSI U+009B, OSC U+009D...) are escaped like C0 ones.
      {"a\xc2\x9b" "2J\xc2\x9d" "0;t\xc2\x80\xc2\x9f\xc2\xa0", R"("a\u009b2J\u009d0;t\u0080\u009f)" "\xc2\xa0\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json(c.in), c.want) << c.in;
}

// The plain runs are scanned sixteen bytes at a time: every special byte must
// be found wherever it falls in or across those blocks.
TEST(JsonLine, SpecialBytesAtEveryOffset) {
  for (const char special : {'"', '\\', '\n', '\x01', '\xff'}) {
    for (std::size_t at = 0; at < 40; ++at) {
      std::string in(40, 'x');
      in[at] = special;
      std::string want = "\"" + std::string(at, 'x');
      switch (special) {
        case '"':
          want += "\\\"";
          break;
        case '\\':
          want += "\\\\";
          break;
        case '\n':
          want += "\\n";
          break;
        case '\x01':
          want += "\\u0001";
          break;
        default:
          want += "\xEF\xBF\xBD";
      }
      want += std::string(39 - at, 'x') + "\"";
      EXPECT_EQ(json(in), want) << "byte " << int(static_cast<unsigned char>(special)) << " at " << at;
    }
  }
}

}  // namespace
}  // namespace bf::tools
