// Flag text form, tags from comments, delimiters, blacklist and patterns.

#include <thread>

#include <gtest/gtest.h>

#include "digest/digest.h"

namespace bf::digest {

// Readable tags in failure messages (found by argument-dependent lookup).
void PrintTo(const Tag& t, std::ostream* os) {
  *os << t.Name << "/" << t.Value;
}

namespace {

// Delimiters, blacklist, patterns and length limit are process-wide, so they are reset before a
// test, to start from the defaults, and after it, to keep its changes from later tests in the
// process.
class OptionsTest : public ::testing::Test {
protected:
  void SetUp() override { ResetSettingsForTest(); }
  void TearDown() override { ResetSettingsForTest(); }
};

// The value 0x14 is 0x04 for PostgreSQL plus 0x10 for ANSI quotes. A bit without a text name, such
// as 0x400, prints nothing, not even a separator: 0x7FFFE sets 18 bits but yields 12 names.
TEST_F(OptionsTest, FlagsText) {
  EXPECT_EQ(SqlDigestFlags(0x14).String(), "pgsql | ansi_quotes");
  EXPECT_EQ(SqlDigestFlags(0x400).String(), "");
  EXPECT_EQ(SqlDigestFlags(0).String(), "");
  EXPECT_EQ(SqlDigestFlags(0x7FFFE).String(),
            "mysql | pgsql | cstar | ansi_quotes | strip_select_columns | strip_select_columns_ontruncate | "
            "strip_insert_columns | strip_update_columns | strip_update_columns_ontruncate | "
            "strip_select_tables_always | strip_select_tables_ontruncate | truncate_multi_stmt");
  SqlDigestFlags f = kPgSQL;
  f |= kAnsiQuotes;
  EXPECT_EQ(uint32_t(f), 0x14u);
}

std::vector<Tag> tagsOf(std::string_view text, uint32_t flags = kPgSQL, std::string_view delims = {}) {
  return Digest(text, flags, delims).tags;
}

// Tags are compared in text order. Without the value flag, My-App=Web.Server-01 gives app and
// web_server_01: the name loses what precedes its dash, and the value's punctuation turns into
// underscores. With the flag, node17 gives no_, as the hex letters d and e go with the digits,
// while the short abc stays whole.
TEST_F(OptionsTest, TagsFromComments) {
  struct Case {
    const char* name;
    std::string_view text;
    uint32_t flags;
    std::vector<Tag> want;
  } cases[] = {
      {"two pairs", "/* app=web user=alice */ select 1", kPgSQL, {{"app", "web"}, {"user", "alice"}}},
      {"doubled delimiter", "/* ==x */ select 1", kPgSQL, {}},
      {"empty value", "/* a= b=c */ select 1", kPgSQL, {{"b", "c"}}},
      {"name normalised", "/* My-App=Web.Server-01 */ select 1", kPgSQL, {{"app", "web_server_01"}}},
      {"leading junk in value dropped", "/* a=--x--y */", kPgSQL, {{"a", "x_y"}}},
      {"too short", "/*a=*/", kPgSQL, {}},
      {"unterminated", "select 1 /* a=b", kPgSQL, {}},
      {"value flag",
       "/* u=user42 n=node17 s=shard_0 */",
       kPgSQL | kDigestTagValues,
       {{"u", "user_"}, {"n", "no_"}, {"s", "shar_"}}},
      {"name flag drops digit start", "/* 1abc=x ok=y */", kPgSQL | kDigestTagNames, {{"ok", "y"}}},
      {"value flag drops hex start",
       "/* a=deadbeef b=abc c=userdeadbeef */",
       kPgSQL | kDigestTagValues,
       {{"b", "abc"}, {"c", "user_"}}},
      {"several comments", "/* a=1 */ select /* b=2 */ 1", kPgSQL, {{"a", "1"}, {"b", "2"}}},
      {"tags in skipped list", "select 1 where x in (1 /* a=b */, 2)", kPgSQL, {{"a", "b"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tagsOf(c.text, c.flags), c.want);
  }
}

TEST_F(OptionsTest, Delimiters) {
  EXPECT_EQ(TagDelimiters(), "= ");
  EXPECT_EQ(SetTagDelimiters("=,:").error().text(), "too many delimiters provided");
  EXPECT_EQ(TagDelimiters(), "= ");
  // One character sets only the delimiter between name and value; a space is filled in as the one
  // between pairs.
  ASSERT_TRUE(SetTagDelimiters(":").ok());
  EXPECT_EQ(TagDelimiters(), ": ");
  EXPECT_EQ(tagsOf("/* a:b c:d */"), (std::vector<Tag>{{"a", "b"}, {"c", "d"}}));
  ASSERT_TRUE(SetTagDelimiters("=,").ok());
  EXPECT_EQ(tagsOf("/* a=b,c=d */"), (std::vector<Tag>{{"a", "b"}, {"c", "d"}}));
  // A per-call pair of delimiters overrides the process-wide one; other
  // lengths are ignored.
  EXPECT_EQ(tagsOf("/* a:b;c:d */", kPgSQL, ":;"), (std::vector<Tag>{{"a", "b"}, {"c", "d"}}));
  // The comma still splits the pairs, so the process-wide "=," is in force: a lone "=" is not
  // completed with a space here as it is in SetTagDelimiters.
  EXPECT_EQ(tagsOf("/* a=b,c=d */", kPgSQL, "="), (std::vector<Tag>{{"a", "b"}, {"c", "d"}}));
}

TEST_F(OptionsTest, Blacklist) {
  SetBlacklistedTags({"user", ""});
  EXPECT_EQ(tagsOf("/* app=web user=alice */"), (std::vector<Tag>{{"app", "web"}}));
  AddBlacklistedTag("");
  // Adding extends the list, so user stays blocked along with app; SetBlacklistedTags replaces the
  // whole list, added names included.
  AddBlacklistedTag("app");
  EXPECT_TRUE(tagsOf("/* app=web user=alice */").empty());
  EXPECT_TRUE(IsBlacklistedTag("app"));
  SetBlacklistedTags({});
  EXPECT_FALSE(IsBlacklistedTag("app"));
  EXPECT_FALSE(IsBlacklistedTag(""));
}

TEST_F(OptionsTest, BlacklistGrowsWhileDigesting) {
  // Decoders digest on many threads while the metrics task adds names.
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      DigestResult r;
      while (!stop.load()) {
        DigestInto("/* t0=a t1=b t2=c */ select 1", kPgSQL, r);
        // Only an upper bound can be checked, because t0, t1 and t2 may be blacklisted between any
        // two rounds. As r is reused, tags left over from an earlier round would break it too.
        EXPECT_LE(r.tags.size(), 3u);
      }
    });
  }
  // Gives 200 distinct names out of numeric order (0, 1001, 2002, 3, 1004), none of which matches
  // a tag the readers use.
  for (int i = 0; i < 200; ++i) AddBlacklistedTag(std::to_string(i % 3 * 1000 + i));
  AddBlacklistedTag("t0");
  AddBlacklistedTag("t1");
  AddBlacklistedTag("t2");
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_TRUE(tagsOf("/* t0=a t1=b t2=c */").empty());
}

TEST_F(OptionsTest, Patterns) {
  EXPECT_EQ(SetColumnStripRegexp("x", {"delete"}).error().text(), "unsupported verb: delete");
  EXPECT_TRUE(SetColumnStripRegexp("x").ok());
  EXPECT_FALSE(SetColumnStripRegexp("(", {"select"}).ok());
  // The failed pattern removed the select pattern; update still has one.
  EXPECT_EQ(Digest("select aaaa, bbbb, cccc from x", kPgSQL).digest, "select aaaa, bbbb, cccc from x");
  // The set list holds no x, so the pattern is not matched against the columns it strips.
  EXPECT_EQ(Digest("update x set aaaaa = 1, bbbbb = 2 where i = 1", kPgSQL).digest, "update x set <columns> where i=?");
  EXPECT_TRUE(SetColumnStripRegexp("", {"update"}).ok());
  EXPECT_EQ(Digest("update x set aaaaa = 1, bbbbb = 2 where i = 1", kPgSQL).digest,
            "update x set aaaaa=?, bbbbb=? where i=?");

  ASSERT_TRUE(SetTablesStripRegexp(".").ok());
  // Unlike a failed column pattern, a failed table or where pattern leaves the previous one
  // working, as the digests after each failure show.
  EXPECT_FALSE(SetTablesStripRegexp("[").ok());
  EXPECT_EQ(Digest("select * from alpha a join beta b on a.i = b.i", kPgSQL).digest,
            "select * from <tables: alpha, beta>");
  ASSERT_TRUE(SetWhereClauseStripRegexp(".").ok());
  EXPECT_FALSE(SetWhereClauseStripRegexp("(?P<").ok());
  EXPECT_EQ(Digest("delete from t where x = 1 and yy = 2 and z = 3", kPgSQL).digest,
            "delete from t where <conditions>");
}

TEST_F(OptionsTest, MaxDigestLength) {
  EXPECT_EQ(MaxDigestLength(), 2048u);
  // The cast gives the largest 64-bit value, which is clamped to the cap rather than refused.
  SetMaxDigestLength(static_cast<uint64_t>(-1));
  EXPECT_EQ(MaxDigestLength(), kMaxDigestLengthCap);
  SetMaxDigestLength(10);
  EXPECT_EQ(MaxDigestLength(), 10u);
}

}  // namespace
}  // namespace bf::digest
