// Rendering of bound parameter values into SQL literals.

#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "log/log.h"
#include "pgsql/queryevent.h"

namespace bf::pgsql {
namespace {

std::string be(std::uint64_t v, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
  return out;
}

TEST(QuoteWith, Examples) {
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "'abc'"},
      {"it's", "E'it\\'s'"},
      {"a\nb", "E'a\\nb'"},
      {"back\\slash", "E'back\\\\slash'"},
      {std::string("\x07\x08\x09\x0b\x0c\x0d", 6), "E'\\a\\b\\t\\v\\f\\r'"},
      {std::string("\x01\x1f", 2), "E'\\x01\\x1f'"},
      {"\x7f", "E'\\u007f'"},
      {"caf\xc3\xa9", "E'caf\\u00e9'"},
      {"\xf0\x9f\x98\x80", "E'\\U0001f600'"},
      {"\xff", "E'\\xff'"},
      {"\xc3", "E'\\xc3'"},
      {"\xed\xa0\x80", "E'\\xed\\xa0\\x80'"},  // a surrogate is not valid UTF-8
      {"", "''"},
  };
  for (auto& [in, want] : cases) EXPECT_EQ(quoteWith(in, '\''), want) << in;
  EXPECT_EQ(quoteWith("say \"hi\"", '"'), "E\"say \\\"hi\\\"\"");
  EXPECT_EQ(quoteWith("it's", '"'), "\"it's\"");
}

// The rendered literal, whatever the bytes, is exactly one SQL string token: the
// quote that closes it is the last character.
TEST(QuoteWith, NoValueEndsTheLiteralEarly) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (const std::string& v : {all, std::string("'; DROP TABLE t; --"), std::string("\\'"), std::string("''")}) {
    const std::string lit = quoteWith(v, '\'');
    std::size_t i = lit[0] == 'E' ? 2 : 1;
    bool escaped = lit[0] == 'E';
    for (; i + 1 < lit.size(); ++i) {
      if (escaped && lit[i] == '\\') {
        ++i;
        continue;
      }
      ASSERT_NE(lit[i], '\'') << lit;
    }
    EXPECT_EQ(lit.back(), '\'');
  }
}

class FormatParam : public ::testing::Test {
protected:
  void SetUp() override {
    ResetReportedOidsForTest();
    log::SetOutputForTest([this](std::string_view l) { lines.emplace_back(l); });
  }
  void TearDown() override { log::SetOutputForTest(nullptr); }
  std::vector<std::string> lines;
};

TEST_F(FormatParam, BinaryTypes) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::uint64_t nanBits;
  std::memcpy(&nanBits, &nan, 8);
  const double inf = -std::numeric_limits<double>::infinity();
  std::uint64_t infBits;
  std::memcpy(&infBits, &inf, 8);
  const float f = 1.5f;
  std::uint32_t fBits;
  std::memcpy(&fBits, &f, 4);
  struct Case {
    const char* name;
    std::string value;
    std::int32_t oid;
    const char* want;
  };
  const Case cases[] = {
      {"bool 2", std::string("\x02", 1), 16, "TRUE"},
      {"bool 0", std::string("\0", 1), 16, "FALSE"},
      {"char", "q", 18, "'q'"},
      {"int8", be(0xFFFFFFFFFFFFFFFEull, 8), 20, "-2"},
      {"int2", be(0x8000, 2), 21, "-32768"},
      {"int4 -1", be(0xFFFFFFFF, 4), 23, "-1"},
      {"float4", be(fBits, 4), 700, "1.500000"},
      {"float8 NaN", be(nanBits, 8), 701, "'NaN'"},
      {"float8 -inf", be(infBits, 8), 701, "'-Infinity'"},
      {"varchar", "o'k", 1043, "E'o\\'k'"},
      {"date -1", be(0xFFFFFFFF, 4), 1082, "'1999-12-31'"},
      {"date 0", be(0, 4), 1082, "'2000-01-01'"},
      {"date leap", be(59, 4), 1082, "'2000-02-29'"},
      {"timestamptz -1us", be(0xFFFFFFFFFFFFFFFFull, 8), 1184, "'1999-12-31 23:59:59+00'"},
      {"timestamptz 1 day 1h 1m 1.5s", be(90061500000ull, 8), 1184, "'2000-01-02 01:01:01+00'"},
      {"numeric", "whatever", 1700, "123456789"},
      {"uuid", std::string("\x12\x34\x56\x78\x9a\xbc\xde\xf0\x01\x02\x03\x04\x00\x00\x00\x07", 16), 2950,
       "'12345678-9abc-def0-0102-030400000007'"},
      {"unspecified 2 bytes", be(0x0102, 2), 0, "258"},
      {"unspecified 3 bytes", "abc", 0, "'abc'"},
      {"int4 of wrong length", be(1, 2), 23, "'?\?\?'"},
      {"uuid too short", std::string(15, '\x01'), 2950, "'?\?\?'"},
      {"zero bytes of an unknown type", std::string(8, '\0'), 5555, "0"},
  };
  for (const auto& tc : cases) EXPECT_EQ(formatParam(tc.value, true, tc.oid, 1), tc.want) << tc.name;
  EXPECT_EQ(formatParam("it's", false, 23, 1), "E'it\\'s'");
}

TEST_F(FormatParam, UndecodableTypesReportedOncePerOid) {
  const std::string ts = be(0x0102030405060708ull, 8);
  EXPECT_EQ(formatParam(ts, true, 1114, 0xabc), std::to_string(0x0102030405060708ull));
  EXPECT_EQ(formatParam(ts, true, 1114, 0xabc), std::to_string(0x0102030405060708ull));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("fmtPostgres could not decode OID=1114 on QueryID=0000000000000abc with LEN=8: [1 2 3 4 5 "
                          "6 7 8]"),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(formatParam(std::string(8, '\0'), true, 9999, 1), "0");
  EXPECT_EQ(lines.size(), 1u);  // all-zero values are not reported
  EXPECT_EQ(formatParam("abc", true, 9999, 1), "'abc'");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("fmtPostgres could not decode OID=9999 on QueryID=0000000000000001 with LEN=3"),
            std::string::npos);
  EXPECT_EQ(lines[1].find("[97"), std::string::npos);
}

std::string textArray(std::uint32_t flags, std::uint32_t elemType, std::vector<std::string> elems) {
  std::string v = be(1, 4) + be(flags, 4) + be(elemType, 4) + be(elems.size(), 4);
  if (elems.empty()) return v;
  v += be(1, 4);  // lower bound
  for (auto& e : elems) v += be(e.size(), 4) + e;
  return v;
}

TEST_F(FormatParam, TextArrays) {
  EXPECT_EQ(formatParam(textArray(1, 1043, {"a", "b"}), true, 1015, 1), "'{\"a\", \"b\"}'");
  EXPECT_EQ(formatParam(textArray(1, 1042, {}), true, 1014, 1), "'{}'");
  EXPECT_EQ(formatParam(textArray(0, 1043, {"a"}), true, 1015, 1), "'?\?\?'");
  EXPECT_EQ(formatParam(textArray(1, 1042, {"a"}), true, 1015, 1), "'?\?\?'");
  EXPECT_EQ(formatParam(textArray(1, 1043, {"a"}) + "x", true, 1015, 1), "'?\?\?'");
  // Elements that need escaping can neither end the SQL literal nor the element.
  EXPECT_EQ(formatParam(textArray(1, 1043, {"it's", "q\"x"}), true, 1015, 1), "E'{\"it\\'s\", \"q\\\\\"x\"}'");
}

}  // namespace
}  // namespace bf::pgsql
