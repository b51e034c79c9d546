// Digests of the statements recorded in the captured sessions: the server's
// own log of every statement is the ground truth for what the decoder will
// hand the digest.

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "digest/digest.h"

namespace bf::digest {
namespace {

// Reads one column of a comma-separated file with quoted fields (quotes
// doubled inside, line breaks allowed inside quotes).
std::vector<std::string> readColumn(const std::string& path, const std::string& column) {
  // Binary mode keeps line breaks inside statements as recorded. A file that cannot be opened
  // gives empty data and so an empty result, which the callers catch by checking the size or
  // looking for known statements.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string data = ss.str();
  // Starts with one open row, so rows.back() is valid from the first character on.
  std::vector<std::vector<std::string>> rows(1);
  std::string field;
  bool quoted = false;
  for (size_t i = 0; i < data.size(); ++i) {
    char c = data[i];
    if (quoted) {
      // The doubled quote must be tested before the closing one. In "a""b" the first inner quote
      // sees its twin, adds one quote to the field and skips the twin, giving a"b.
      if (c == '"' && i + 1 < data.size() && data[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      rows.back().push_back(std::move(field));
      // A moved-from string has an unspecified value, so it is cleared before it is filled again.
      field.clear();
    } else if (c == '\n') {
      // A field is stored when a comma or a line break ends it, so the last row needs its line
      // break too. The empty row opened after that adds nothing to the result.
      rows.back().push_back(std::move(field));
      field.clear();
      rows.emplace_back();
    } else {
      field += c;
    }
  }
  std::vector<std::string> out;
  if (rows.empty()) return out;
  // If the header lacks the column, col stops at the header's length, and the bound check below
  // then passes over rows that are no longer than the header.
  size_t col = 0;
  while (col < rows[0].size() && rows[0][col] != column) ++col;
  for (size_t r = 1; r < rows.size(); ++r) {
    if (col < rows[r].size()) out.push_back(rows[r][col]);
  }
  return out;
}

std::string truthPath(const char* scenario) {
  return std::string(BF_TEST_DATA_DIR) + "/" + scenario + "/truth.csv";
}

class CorpusTest : public ::testing::Test {
protected:
  // Digest settings are shared by the whole process, so each test has to start from the defaults.
  void SetUp() override { ResetSettingsForTest(); }
};

// The query pgbench runs at start-up to learn about partitioning. It carries literals even in the
// prepared session, so both tests expect ? in it and not $?.
const char* const kCatalogueDigest =
    "select o.n, p.partstrat, pg_catalog.count(i.inhparent) from pg_catalog.pg_class as c join "
    "pg_catalog.pg_namespace as n on (n.oid=c.relnamespace) cross join lateral (select "
    "pg_catalog.array_position(pg_catalog.current_schemas(?), n.nspname)) as o(n) left join "
    "pg_catalog.pg_partitioned_table as p on (p.partrelid=c.oid) left join pg_catalog.pg_inherits as i on "
    "(c.oid=i.inhparent) where c.relname=? and o.n is not null group by ?, ? order by ? asc limit ?";

// pgbench's TPC-B-like script, sent as plain text with literals: every one of
// the thousands of executions falls into one of a dozen digests.
TEST_F(CorpusTest, PgbenchSimpleStatementsFoldIntoTheirShapes) {
  auto statements = readColumn(truthPath("b1-pgbench-simple"), "statement");
  // A missing or cut capture would otherwise let the loop below pass without checking much.
  ASSERT_GT(statements.size(), 1000u);
  std::map<std::string, int> counts;
  std::map<std::string, uint64_t> ids;
  for (const auto& s : statements) {
    auto r = pgsql::CustomDigest(s, 0);
    counts[r.digest]++;
    // emplace leaves an existing entry alone, so it->second is the id from the first time this
    // digest was seen, and later statements with the same digest must give that id again.
    auto [it, fresh] = ids.emplace(r.digest, r.queryId);
    ASSERT_EQ(it->second, r.queryId);
    EXPECT_FALSE(r.truncated) << s;
  }
  std::set<std::string> got;
  for (const auto& [d, n] : counts) got.insert(d);
  // Signed amounts fold like the others, so abalance + -1797 and abalance + 20 share a digest. The
  // whole VALUES list of the insert becomes one (?), whatever stands in it.
  std::set<std::string> want = {
      "select count(*) from pgbench_branches",
      kCatalogueDigest,
      "vacuum pgbench_branches",
      "vacuum pgbench_tellers",
      "truncate pgbench_history",
      "begin",
      "update pgbench_accounts set abalance=abalance + ? where aid=?",
      "select abalance from pgbench_accounts where aid=?",
      "update pgbench_tellers set tbalance=tbalance + ? where tid=?",
      "update pgbench_branches set bbalance=bbalance + ? where bid=?",
      "insert into pgbench_history (tid, bid, aid, delta, mtime) values (?)",
      "end",
  };
  // The capture may hold a few set-up statements besides the script.
  for (const auto& w : want) EXPECT_TRUE(got.count(w)) << w;
  // The script runs one update and one select on pgbench_accounts in each transaction, so their
  // counts agree.
  EXPECT_EQ(counts["select abalance from pgbench_accounts where aid=?"],
            counts["update pgbench_accounts set abalance=abalance + ? where aid=?"]);
  EXPECT_GT(counts["begin"], 100);
}

// The same script with prepared statements: parameters instead of literals.
TEST_F(CorpusTest, PgbenchPreparedStatements) {
  auto statements = readColumn(truthPath("b3-pgbench-prepared"), "statement");
  ASSERT_GT(statements.size(), 1000u);
  std::set<std::string> got;
  for (const auto& s : statements) got.insert(pgsql::CustomDigest(s, 0).digest);
  std::set<std::string> want = {
      "select count(*) from pgbench_branches",
      kCatalogueDigest,
      "vacuum pgbench_branches",
      "vacuum pgbench_tellers",
      "truncate pgbench_history",
      "begin",
      "update pgbench_accounts set abalance=abalance + $? where aid=$?",
      "select abalance from pgbench_accounts where aid=$?",
      "update pgbench_tellers set tbalance=tbalance + $? where tid=$?",
      "update pgbench_branches set bbalance=bbalance + $? where bid=$?",
      "insert into pgbench_history (tid, bid, aid, delta, mtime) values (?)",
      "end",
  };
  // The sets are compared whole, so here an unexpected digest fails as well as a missing one. $1
  // and $2 both fold to $?, but inside VALUES the parameters are absorbed into the (?) of the
  // list.
  EXPECT_EQ(got, want);
}

TEST_F(CorpusTest, PsqlSession) {
  auto statements = readColumn(truthPath("a-psql-simple"), "statement");
  std::map<std::string, std::string> digestOf;
  // The key is the exact recorded text, semicolon included, and the table below looks statements
  // up by it.
  for (const auto& s : statements) digestOf[s] = pgsql::CustomDigest(s, 0).digest;
  // Digits inside words fold too, so utf8 gives utf? and md5 gives md?. A semicolon between two
  // statements stays, while a final one is dropped, which leaves nothing of a lone semicolon.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"SELECT 'it''s a string' AS quoted, 3.14::numeric AS num, NULL AS nothing, 'ünïcødé ✓' AS utf8;",
       "select ? as quoted, ?::numeric as num, null as nothing, ? as utf?"},
      {"INSERT INTO items VALUES (1, 'apple', 10), (2, 'banana', 20), (3, 'cherry', 30);",
       "insert into items values (?)"},
      {"DO $$BEGIN RAISE NOTICE 'hello from DO, %', 42; END$$;", "do ?"},
      {"COPY items (id, name, qty) FROM STDIN;", "copy items (id, name, qty) from stdin"},
      {"COPY (SELECT g, md5(g::text) FROM generate_series(1, 1000) g) TO STDOUT WITH (FORMAT csv);",
       "copy (select g, md?(g::text) from generate_series(?, ?) g) to stdout with (format csv)"},
      {"SELECT 1 AS first ; SELECT 2 AS second;", "select ? as first ; select ? as second"},
      {"NOTIFY corpus_chan, 'payload-1';", "notify corpus_chan, ?"},
      {"SET application_name = 'corpus-a-renamed';", "set application_name=?"},
      {"UPDATE items SET qty = qty + 1 WHERE id <= 2;", "update items set qty=qty + ? where id<=?"},
      {";", ""},
  };
  for (const auto& [text, digest] : want) {
    // Must come before the lookup, because operator[] would insert an empty digest for an absent
    // text, and the row for the lone semicolon would accept that.
    ASSERT_TRUE(digestOf.count(text)) << text;
    EXPECT_EQ(digestOf[text], digest) << text;
  }
  // psql's large-object catalogue lookup.
  bool sawCatalogue = false;
  for (const auto& [text, digest] : digestOf) {
    // rfind from position 0 can match only at the start, so this tests for a prefix.
    if (text.rfind("select proname, oid from pg_catalog.pg_proc", 0) == 0) {
      sawCatalogue = true;
      EXPECT_EQ(digest,
                "select proname, oid from pg_catalog.pg_proc where proname in (?) and pronamespace=(select oid from "
                "pg_catalog.pg_namespace where nspname=?)");
    }
  }
  // Without this flag the loop would pass on a capture that has no such lookup.
  EXPECT_TRUE(sawCatalogue);
}

// The 81 KB statement: an IN list of 9000 strings.
TEST_F(CorpusTest, LongInListStatement) {
  auto statements = readColumn(truthPath("a-psql-simple"), "statement");
  std::string longest;
  for (const auto& s : statements) {
    if (s.size() > longest.size()) longest = s;
  }
  ASSERT_GT(longest.size(), 80000u);
  // With the default length limit the digest ends inside the list, so its closing parenthesis is
  // absent and the result is marked as truncated.
  auto cut = pgsql::CustomDigest(longest, 0);
  EXPECT_TRUE(cut.truncated);
  EXPECT_EQ(cut.digest, "select count(*) as hits from items where name in (?");
  // The flag lifts the limit for this call, so the list is read to its end and closed.
  auto whole = pgsql::CustomDigest(longest, kNoLengthLimit);
  EXPECT_FALSE(whole.truncated);
  EXPECT_EQ(whole.digest, "select count(*) as hits from items where name in (?)");
  // Same statement with other values: same digest.
  std::string other = longest;
  for (auto& c : other) {
    // Digits 0 to 8 go up by one and 9 stays, so 129 becomes 239. The length and the token
    // boundaries do not change, which lets the cut fall in the same place.
    if (c >= '0' && c <= '8') ++c;
  }
  EXPECT_EQ(pgsql::CustomDigest(other, 0).queryId, cut.queryId);
}

}  // namespace
}  // namespace bf::digest
