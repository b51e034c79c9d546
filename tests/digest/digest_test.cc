// Tokeniser rules: one table per group of rules, each case a text, flags and
// the digest it must give.

#include "digest/digest.h"

#include <gtest/gtest.h>

#include <thread>

namespace bf::digest {
namespace {

// One row of a rule table. The views do not own their text, so rows are built from string
// literals, which live as long as the program.
struct Case {
  const char* name;
  std::string_view text;
  // Dialect and option bits joined by |, passed to Digest as they are.
  uint32_t flags;
  std::string_view want;
};

class DigestTest : public ::testing::Test {
protected:
  // Settings outlive a test, so they are reset on both sides: before, in case something else
  // changed them, and after, so that a limit of 16 or a stop word set here does not leak out.
  void SetUp() override { ResetSettingsForTest(); }
  void TearDown() override { ResetSettingsForTest(); }

  // EXPECT lets the remaining rows run after a failure, and the trace names the row that failed.
  static void runTable(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(Digest(c.text, c.flags).digest, c.want) << "text: " << c.text;
    }
  }
};

// The dialect used by most rows: PostgreSQL, with double quotes explicitly read as enclosing
// identifiers.
constexpr uint32_t kPg = kPgSQL | kAnsiQuotes;

// A literal becomes ? whatever its quoting, and adjacent string literals count as one because SQL
// joins them. A numbered parameter on its own keeps its dollar sign as $?, which separates
// prepared statements from those with literals.
TEST_F(DigestTest, LiteralsAndLists) {
  // Lists fold as a whole, so their length does not matter: (1, 2, 3) gives (?), and so does
  // VALUES (1, 2), (3, 4). A subquery after IN is not a list and is digested as usual. Names in an
  // IN list stay as written while a comma counts as a value, so (a, B) gives (aB?). Array brackets
  // give [?] when they hold numbers and [] when they hold only strings without digits.
  runTable({
      {"where equality", "SELECT * FROM users WHERE id = 42", kPg, "select * from users where id=?"},
      {"in list", "SELECT * FROM t WHERE x IN (1, 2, 3)", kPg, "select * from t where x in (?)"},
      {"in list without space", "select * from t where x in(1,2)", kPg, "select * from t where x in(?)"},
      {"in list of names keeps them, comma is a value", "select * from t where x IN (a, B)", kPg,
       "select * from t where x in (aB?)"},
      {"in list strings, nulls, params", "select 1 where x in ('a', NULL, $1, ($2), ?)", kPg,
       "select ? where x in (?)"},
      {"in list subquery", "select a from t where b in (select c from u where d = 1)", kPg,
       "select a from t where b in (select c from u where d=?)"},
      {"dollar quoting with tag", "SELECT $tag$it's$tag$", kPg, "select ?"},
      {"dollar quoting empty tag", "DO $$BEGIN RAISE NOTICE 'x', 42; END$$;", kPg, "do ?"},
      {"doubled quote in pgsql", "select 'it''s'", kPg, "select ?"},
      {"escaped quote", R"(select 'a\'b')", kPg, "select ?"},
      {"adjacent literals are one", "select 'a' 'b'\n 'c' from t", kPg, "select ? from t"},
      {"escape, bit and hex strings", "select E'\\n', B'101', X'ff', e'x'", kPg, "select ?, ?, ?, ?"},
      {"values groups", "INSERT INTO t VALUES (1, 2), (3, 4)", kPg, "insert into t values (?)"},
      {"values then more", "insert into t values (1, 'a'), (2, 'b') returning id", kPg,
       "insert into t values (?) returning id"},
      {"empty values", "insert into t values ()", kPg, "insert into t values ()"},
      {"positional parameters", "SELECT $1, $2 FROM t WHERE a = $3", kPg, "select $?, $? from t where a=$?"},
      {"array with numbers", "select array[1, 2, 3], array [[1], [2]]", kPg, "select array[?], array [?]"},
      {"array of strings without digits", "select array['a','b']", kPg, "select array[]"},
      {"not an array", "select myarray[1]", kPg, "select myarray[?]"},
      {"empty text", "", kPg, ""},
      {"trailing semicolon and space", "select 1; ", kPg, "select ?"},
      {"two statements", "SELECT 1 AS first ; SELECT 2 AS second;", kPg, "select ? as first ; select ? as second"},
  });
}

// A point starts a number in .5 but is a dot after a name, so x.5 gives x.?. Letters right after
// digits depend on what they are: 1abc, all hexadecimal digits, becomes ? while 12xyz keeps its
// letters as ?xyz.
TEST_F(DigestTest, NumbersAndSigns) {
  // What stands before a sign decides its meaning. After an operator it belongs to the literal, so
  // a + -1797 gives a + ? and both signs share a digest. After a name the spacing counts: a-1
  // gives a-?, but in a -1 the sign touches only the number and is absorbed, giving a ?. After a
  // value it always stays in these rows, as in 1 -2, which gives ? -?.
  runTable({
      {"sign after operator is part of literal", "update t set a = a + -1797 where b = -1", kPg,
       "update t set a=a + ? where b=?"},
      {"sign after a name is an operator", "select a-1, a - 1, a -1", kPg, "select a-?, a - ?, a ?"},
      {"sign after a value stays", "select 1-2, 1 -2", kPg, "select ?-?, ? -?"},
      {"fractions and exponents", "select 1.5, 1e10, 2.5E-3, .5, 0x1F, 0b101", kPg, "select ?, ?, ?, ?, ?, ?"},
      {"point after a name is a dot", "select x.5, t . col", kPg, "select x.?, t.col"},
      {"number followed by letters is a word", "select 1abc, 12xyz", kPg, "select ?, ?xyz"},
      {"cast", "select 3.14::numeric", kPg, "select ?::numeric"},
  });
}

TEST_F(DigestTest, Words) {
  runTable({
      {"lowered", "SELECT Name FROM Users", kPg, "select name from users"},
      {"collapsible prefix", "select * from temp_orders17, TMP_X, temp_", kPg, "select * from temp_?, tmp_?, temp_"},
      {"digit runs", "select * from events_2019, user1, tab12, abc123", kPg, "select * from events_?, user?, t?, ?"},
      {"hex run after underscore", "select * from log_deadbeef1, log_cafe", kPg, "select * from log_?, log_cafe"},
      {"equals null", "select * from t where a = NULL and b is null", kPg, "select * from t where a=? and b is null"},
      {"true and false", "select * from t where a = true and b = FALSE", kPg, "select * from t where a=? and b=?"},
      {"short true stays", "true", kPg, "true"},
      {"operators", "select a <> b, c != d, e := f, g >= h", kPg, "select a<>b, c!=d, e:=f, g>=h"},
      {"close paren over space", "select f( a , b )", kPg, "select f( a , b)"},
      {"start_replication", "START_REPLICATION 0/1234 TIMELINE 1", kPg, "start_replication ? timeline ?"},
      {"start_replication slot", "START_REPLICATION SLOT s1 LOGICAL 0/0", kPg, "start_replication slot s? logical ?/?"},
      {"ansi quoted identifier", "select \"Col1\", \"Temp_x9\" from \"T\"", kPg,
       "select \"col?\", \"temp_?\" from \"t\""},
      {"plain pgsql double quotes", "select \"Col1\" from t", kPgSQL, "select \"col?\" from t"},
      // A quoted identifier is one token whatever it holds: a quote, comment
      // or dollar mark inside starts nothing, in every mode.
      {"single quote inside a quoted identifier", "select 1 as \"it's\", 2 as b from t where x = 3", kPgSQL,
       "select ? as \"it's\", ? as b from t where x=?"},
      {"single quote inside an ansi quoted identifier", "select 1 as \"it's\", 2 as b from t where x = 3", kPg,
       "select ? as \"it's\", ? as b from t where x=?"},
      {"doubled double quote and a single quote inside", "select \"a\"\"'b\" from t where y = 'z'", kPgSQL,
       "select \"a\"\"'b\" from t where y=?"},
      {"comment and dollar marks inside", "select \"$x$ -- /*\" from t where id = 1", kPgSQL,
       "select \"$x$ -- /*\" from t where id=?"},
      {"single quote inside a cstar quoted identifier", "select \"it's\" from t where k = 1", kCstar,
       "select \"it's\" from t where k=?"},
      {"mysql without ansi quotes: a double-quoted literal", "select \"it's\" from t where k = 1", kMySQL,
       "select ? from t where k=?"},
      {"high bytes copied", "select 'ünï' as \xc3\xbc", kPg, "select ? as \xc3\xbc"},
  });
}

// White space shrinks to one space and vanishes at both ends, and the byte a0 counts as white
// space too. The space before a comma is kept, so "1 , 2" and "1, 2" give different digests.
TEST_F(DigestTest, SpacesAndComments) {
  runTable({
      {"white space runs", "  select\t\n 1 ,\r\n  2  ", kPg, "select ? , ?"},
      {"no-break space",
       "select\xa0"
       "1",
       kPg, "select ?"},
      {"block comment with space", "select /* c */ 1", kPg, "select ?"},
      {"block comment without space", "select/* c */1", kPg, "select?"},
      {"line comment", "select 1 -- c\nfrom t", kPg, "select ? from t"},
      {"line comment needs space", "select 1--2", kPg, "select ?-?"},
      {"unterminated block comment", "select 1 /* open", kPg, "select ?"},
      {"leading comment", "/* a=b */ select 1", kPg, "select ?"},
  });
}

// Without kAnsiQuotes, MySQL reads double quotes as a string literal, and its identifiers stand in
// back quotes.
TEST_F(DigestTest, OtherDialects) {
  // A MySQL version comment holds text that the server executes, so it is digested and not
  // skipped. Under kCstar an unquoted UUID is one value and gives a single ?, not five parts
  // joined by dashes, and null folds even without an equals sign before it.
  runTable({
      {"mysql double-quoted literal", "select \"abc\" from t", kMySQL, "select ? from t"},
      {"mysql backquotes", "select `Col1` from `T`", kMySQL, "select `col?` from `t`"},
      {"mysql hash comment", "select 1 # c\nfrom t", kMySQL, "select ? from t"},
      {"mysql introducers", "select _utf8'x', N'y'", kMySQL, "select ?, ?"},
      {"mysql version comment", "/*!40101 SET NAMES utf8 */", kMySQL, "/*!? set names utf? */"},
      {"mysql doubled quote", "select 'it''s'", kMySQL, "select ?"},
      {"cstar uuid and null", "select * from t where id = 123e4567-e89b-12d3-a456-426614174000 and v = null", kCstar,
       "select * from t where id=? and v=?"},
      {"cstar comment", "select 1 // c\nfrom t", kCstar, "select ? from t"},
      {"cstar null alone", "insert into t (a) values (null)", kCstar, "insert into t (a) values (?)"},
  });
}

// Collapsing is optional and chosen by flags. The table marker lists names in sorted order without
// aliases or join conditions, so the order of the joins does not make a new digest. With
// kTruncateMultiStmt the text after the first statement becomes "...", unless it holds nothing but
// a comment.
TEST_F(DigestTest, Collapsing) {
  // Switched on together, so that the verb of each row decides which list is replaced.
  constexpr uint32_t kCols = kStripSelectColumns | kStripUpdateColumns | kStripInsertColumns;
  // Select lists, table lists and conditions with text after or before them are replaced when the
  // marker is shorter. "a, b, c, d" has 10 characters against 9 for <columns> and is replaced; "a,
  // b" stays. The insert forms do not follow this: set a = 1 becomes set <columns>. A select
  // without FROM is a case of its own, where a short list is cut away entirely.
  runTable({
      {"tables", "SELECT * FROM a JOIN b ON a.id = b.aid WHERE a.x = 1", kPg | kStripSelectTablesAlways,
       "select * from <tables: a, b> where a.x=?"},
      {"tables not when longer", "select * from a join b", kPg | kStripSelectTablesAlways, "select * from a join b"},
      {"tables sorted", "select * from zeta z join alpha a on z.i = a.i join mid m on m.i = a.i order by 1",
       kPg | kStripSelectTablesAlways, "select * from <tables: alpha, mid, zeta> order by ?"},
      {"select columns", "select a, b, c, d from t where x = 1", kPg | kCols, "select <columns> from t where x=?"},
      {"select columns too short", "select a, b from t", kPg | kCols, "select a, b from t"},
      {"select columns without from", "select aaaa, bbbb, cccc", kPg | kCols, "select <columns>"},
      {"short select columns without from are cut", "select 1", kPg | kCols, "select"},
      {"update set list", "update t set aaaaa = 1, bbbbb = 2 where id = 1", kPg | kCols,
       "update t set <columns> where id=?"},
      {"insert columns", "insert into t (a, b) values (1, 2)", kPg | kCols, "insert into t (...)"},
      {"insert set form", "insert into t set a = 1", kPg | kCols, "insert into t set <columns>"},
      {"explain select", "explain select aaaa, bbbb, cccc from t", kPg | kCols, "explain select <columns> from t"},
      {"where conditions", "select a from t where x = 1 and yy = 2 and z = 3 order by a", kPg | kCollapseWhereAlways,
       "select a from t where <conditions> order by a"},
      {"where conditions to the end", "delete from t where x = 1 and yy = 2 and z = 3", kPg | kCollapseWhereAlways,
       "delete from t where <conditions>"},
      {"short conditions stay", "delete from t where x = 1", kPg | kCollapseWhereAlways, "delete from t where x=?"},
      {"subquery columns", "select x from (select aaaa, bbbb, cccc from u) s", kPg | kCols,
       "select x from (select <columns> from u) s"},
      {"multi statement", "select 1; select 2", kPg | kTruncateMultiStmt, "select ?;..."},
      {"multi statement, empty rest", "select 1; -- bye", kPg | kTruncateMultiStmt, "select ?"},
  });
}

TEST_F(DigestTest, VerbTagsCommentsAndId) {
  // The tags and the comment text go into fields of their own and leave no trace in the digest.
  // The verb is found although a comment and a parenthesis stand before it.
  auto r = Digest("/* app=web user=alice */ (SELECT 1)", kPg | kKeepComments);
  EXPECT_EQ(r.digest, "(select ?)");
  EXPECT_EQ(r.verb, "select");
  EXPECT_EQ(r.tags, (std::vector<Tag>{{"app", "web"}, {"user", "alice"}}));
  // Not a byte-for-byte copy: two spaces follow the opening mark where the text has one.
  EXPECT_EQ(r.comments, "/*  app=web user=alice */");
  EXPECT_FALSE(r.truncated);
  // The id depends on the digest text alone, so it can be computed again from a stored digest.
  EXPECT_EQ(r.queryId, QueryId("(select ?)"));

  // Fixed values pin the hash itself. A changed hash would still agree with itself everywhere else
  // in these tests, but would no longer match ids computed before the change.
  EXPECT_EQ(QueryId("select ?"), 0x1fe1379fe2a31b8dULL);
  EXPECT_EQ(QueryId("malformed query"), 0xd4b19dbe58d566caULL);
  EXPECT_EQ(Digest("select 1", kPg).queryId, 0x1fe1379fe2a31b8dULL);

  // The verb is the leading word whether or not SQL knows it. A quoted name or a word with bytes
  // outside ASCII gives an empty verb, while an underscore is accepted.
  EXPECT_EQ(Digest("SELEC 1", kPg).verb, "selec");
  EXPECT_EQ(Digest("\"lo_open\" (OID 952)", kPg).verb, "");
  EXPECT_EQ(Digest("select\xc3\xa9 1", kPg).verb, "");
  EXPECT_EQ(Digest("start_replication 0/0", kPg).verb, "start_replication");
  EXPECT_TRUE(Digest("", kPg).verb.empty());

  // Tags from the subquery and from the outer statement end up in one list, in the order of the
  // text.
  auto sub = Digest("select (select 1 /* a=b */) from t /* c=d */", kPg);
  EXPECT_EQ(sub.digest, "select (select ?) from t");
  EXPECT_EQ(sub.tags, (std::vector<Tag>{{"a", "b"}, {"c", "d"}}));
  EXPECT_EQ(sub.tables, (std::vector<std::string>{"t"}));
}

TEST_F(DigestTest, VariantsShareDigestAndId) {
  // The texts differ in case, spacing, comments, final semicolon and kind of literal. In the last
  // one a tab stands between the equals sign and -3, and the sign must still belong to the number.
  const std::vector<std::string_view> variants = {
      "SELECT abalance FROM pgbench_accounts WHERE aid = 7764;",
      "select   abalance\n from PGBENCH_ACCOUNTS where aid=54502",
      "/* app=x */ SELECT abalance FROM pgbench_accounts -- why\n WHERE aid = '17' ;",
      "Select abalance From pgbench_accounts Where aid =\t-3",
  };
  auto first = Digest(variants[0], kPg);
  EXPECT_EQ(first.digest, "select abalance from pgbench_accounts where aid=?");
  for (auto v : variants) {
    auto r = Digest(v, kPg);
    EXPECT_EQ(r.digest, first.digest) << v;
    EXPECT_EQ(r.queryId, first.queryId) << v;
  }
}

// Recent texts are answered from a per-thread cache: a repeated text must give
// the same result, and a settings change must not be hidden by the cache.
TEST_F(DigestTest, RepeatedTextsFollowSettingsChanges) {
  const std::string_view text = "/* app=web */ SELECT abalance FROM pgbench_accounts WHERE aid = 7";
  const auto first = Digest(text, kPg);
  EXPECT_EQ(first.tags, (std::vector<Tag>{{"app", "web"}}));
  // Tags are compared as well, because they come from the comment and could not be rebuilt from a
  // remembered digest.
  for (int i = 0; i < 3; ++i) {
    const auto again = Digest(text, kPg);
    EXPECT_EQ(again.digest, first.digest);
    EXPECT_EQ(again.tags, first.tags);
    EXPECT_EQ(again.queryId, first.queryId);
  }
  // The text was digested just before, so a remembered result still holds the tag; the blacklist
  // has to take effect at once.
  AddBlacklistedTag("app");
  EXPECT_TRUE(Digest(text, kPg).tags.empty());
  // Short enough to cut this statement. The id changes with it, since it follows the shortened
  // digest. The limit stays in force for the last check, where the flag has to override it.
  SetMaxDigestLength(16);
  const auto shortened = Digest(text, kPg);
  EXPECT_TRUE(shortened.truncated);
  EXPECT_NE(shortened.queryId, first.queryId);
  // Flags are part of what is remembered.
  EXPECT_TRUE(Digest(text, kPg | kNoLengthLimit).digest == first.digest);
}

// One result filled again and again, as a decoder does, from the cache and
// from the digester in turn, must equal a fresh digest of each text: tags and
// table names handed from one statement to the next carry nothing over.
TEST_F(DigestTest, AReusedResultCarriesNothingOver) {
  const std::string longName(70, 'n');
  const std::vector<std::string> texts = {
      "/* app=web controller=accounts_balance_by_branch_and_teller_longer_than_a_spare */ "
      "SELECT a FROM pgbench_accounts JOIN t2 ON x = y",
      "BEGIN",
      "/* app=batch */ UPDATE pgbench_tellers SET b = 1",
      "SELECT * FROM " + longName + " JOIN b ON b.i = 1 JOIN c ON c.i = 2",
      "/* k=v */ /* kk=vv */ /* kkk=vvv */ SELECT 1 FROM dual",
      "END",
  };
  const SqlDigestFlags flags = kPg | kKeepComments;
  // Expected results from a thread of their own: its cache and spares are new.
  std::vector<DigestResult> want;
  std::thread([&] {
    for (const auto& t : texts) want.push_back(Digest(t, flags));
  }).join();
  DigestResult out;
  for (int round = 0; round < 4; ++round) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      // Forwards and backwards, so that each text follows ones with more and
      // with fewer tags and tables; from the third round on, from the cache.
      const std::size_t k = round % 2 == 0 ? i : texts.size() - 1 - i;
      DigestInto(texts[k], flags, out);
      SCOPED_TRACE(texts[k]);
      EXPECT_EQ(out.digest, want[k].digest);
      EXPECT_EQ(out.verb, want[k].verb);
      EXPECT_EQ(out.tags, want[k].tags);
      EXPECT_EQ(out.tables, want[k].tables);
      EXPECT_EQ(out.comments, want[k].comments);
      EXPECT_EQ(out.truncated, want[k].truncated);
      EXPECT_EQ(out.queryId, want[k].queryId);
    }
  }
  EXPECT_EQ(want[0].tags.size(), 2u);
  EXPECT_EQ(want[3].tables, (std::vector<std::string>{longName, "b", "c"}));
}

TEST_F(DigestTest, Settings) {
  // A stop word ends the digest and is itself still written, so nothing after where appears.
  SetStopwords({"where"});
  EXPECT_EQ(Digest("select a from t where b = 1", kPg).digest, "select a from t where");
  SetStopwords({});

  // The prefix matches without regard to case, and the digest shows it as spelled in the setting:
  // part_2019_01 gives Part_?.
  SetCollapsibleIdPrefix({"Part_"});
  EXPECT_EQ(Digest("select * from part_2019_01", kPg).digest, "select * from Part_?");
  ResetSettingsForTest();

  // The caller does not pass the strip flag here; naming pg_catalog in the statement switches it
  // on. A statement on public.t is left alone.
  SetDigestFlagTriggers(kStripSelectColumns, {"pg_catalog"});
  EXPECT_EQ(Digest("select aaaa, bbbb, cccc from pg_catalog.pg_class", kPg).digest,
            "select <columns> from pg_catalog.pg_class");
  EXPECT_EQ(Digest("select aaaa, bbbb, cccc from public.t", kPg).digest, "select aaaa, bbbb, cccc from public.t");
  // An empty list takes the triggers for this flag away again, so the same text now keeps its
  // columns.
  SetDigestFlagTriggers(kStripSelectColumns, {});
  EXPECT_EQ(Digest("select aaaa, bbbb, cccc from pg_catalog.pg_class", kPg).digest,
            "select aaaa, bbbb, cccc from pg_catalog.pg_class");

  // Conditional collapsing: only when the pattern matches.
  ASSERT_TRUE(SetColumnStripRegexp("^select", {"select"}).ok());
  EXPECT_EQ(Digest("select aaaa, bbbb, cccc from t", kPg).digest, "select <columns> from t");
  // The pattern is anchored at the start, so a select behind explain does not match and keeps its
  // columns.
  EXPECT_EQ(Digest("explain select aaaa, bbbb, cccc from t", kPg).digest, "explain select aaaa, bbbb, cccc from t");
  ASSERT_TRUE(SetTablesStripRegexp("join").ok());
  // The column pattern from above still applies, but * is shorter than <columns> and stays.
  EXPECT_EQ(Digest("select * from alpha a join beta b on a.i = b.i", kPg).digest,
            "select * from <tables: alpha, beta>");
  ASSERT_TRUE(SetWhereClauseStripRegexp("from t where").ok());
  EXPECT_EQ(Digest("delete from t where x = 1 and yy = 2 and z = 3", kPg).digest, "delete from t where <conditions>");
  EXPECT_EQ(Digest("delete from u where x = 1 and yy = 2 and z = 3", kPg).digest,
            "delete from u where x=? and yy=? and z=?");
  // Replaces the earlier column pattern and its verb. The pattern now has to be found in an
  // insert, so the table name decides: pgbench_history matches and h does not.
  ASSERT_TRUE(SetColumnStripRegexp("pgbench", {"insert"}).ok());
  EXPECT_EQ(Digest("insert into pgbench_history (a) values (1)", kPg).digest, "insert into pgbench_history (...)");
  EXPECT_EQ(Digest("insert into h (a) values (1)", kPg).digest, "insert into h (a) values (?)");
}

}  // namespace
}  // namespace bf::digest
