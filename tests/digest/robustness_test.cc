// The digest never fails, never reads beyond what it may look at and never
// writes outside the buffer it is given, whatever the bytes.

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "digest/digest.h"

namespace bf::digest {
namespace {

// `size` usable bytes that end exactly where an inaccessible page starts, so
// any access one byte past them faults.
class GuardedBuffer {
public:
  explicit GuardedBuffer(size_t size) : size_(size) {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t dataPages = (size + page_ - 1) / page_;
    total_ = (dataPages + 1) * page_;
    void* m = mmap(nullptr, total_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) throw std::runtime_error("mmap failed");
    base_ = static_cast<char*>(m);
    if (mprotect(base_ + dataPages * page_, page_, PROT_NONE) != 0) throw std::runtime_error("mprotect failed");
    data_ = base_ + dataPages * page_ - size;
  }
  ~GuardedBuffer() { munmap(base_, total_); }
  char* data() { return data_; }
  size_t size() const { return size_; }

private:
  size_t size_, page_, total_;
  char* base_;
  char* data_;
};

class RobustnessTest : public ::testing::Test {
protected:
  void SetUp() override { ResetSettingsForTest(); }
  void TearDown() override { ResetSettingsForTest(); }
};

std::string longSelect(size_t size) {
  std::string s = "select ";
  while (s.size() < size) s += "col, ";
  s.resize(size);
  return s;
}

TEST_F(RobustnessTest, LooksAtMostLPlus63Bytes) {
  std::string text = longSelect(3000);
  // Only the first 2048 + 63 bytes are accessible; the text claims 3000.
  GuardedBuffer g(2111);
  std::memcpy(g.data(), text.data(), 2111);
  DigestResult r;
  size_t n = DigestInPlace(g.data(), text.size(), 2111, kPgSQL, r);
  EXPECT_TRUE(r.truncated);
  EXPECT_LE(n, 2048u);
  EXPECT_EQ(r.verb, "select");

  // An unterminated literal that starts below the limit runs to the edge.
  std::string lit = std::string(2000, ' ') + "select '" + std::string(990, 'x');
  std::memcpy(g.data(), lit.data(), 2111);
  n = DigestInPlace(g.data(), lit.size(), 2111, kPgSQL, r);
  EXPECT_EQ(std::string_view(g.data(), n), "select ?");

  // With the no-limit flag the whole text is read.
  auto whole = Digest(text, kPgSQL | kNoLengthLimit);
  EXPECT_FALSE(whole.truncated);
  EXPECT_EQ(whole.digest.size(), text.size());
  auto cut = Digest(text, kPgSQL);
  EXPECT_TRUE(cut.truncated);
  EXPECT_LE(cut.digest.size(), 2048u);
  EXPECT_EQ(cut.digest, std::string_view(whole.digest).substr(0, cut.digest.size()));
}

TEST_F(RobustnessTest, NeverWritesPastTheBuffer) {
  const std::vector<std::pair<std::string, uint32_t>> texts = {
      {"insert into t (a", kPgSQL | kStripInsertColumns},
      {"insert t set", kMySQL | kStripInsertColumns},
      {"select 1;x", kPgSQL | kTruncateMultiStmt},
      {"insert into t values(1", kPgSQL},
      {"insert into t values (1,", kPgSQL},
      {"start_replication(", kPgSQL},
      {"select 'unterminated", kPgSQL},
      {"select $a$ unterminated", kPgSQL},
      {"select \"unterminated", kPgSQL | kAnsiQuotes},
      {"select /* unterminated", kPgSQL | kKeepComments},
      {"select (select (select 1", kPgSQL | kStripSelectColumns},
      {"select array[1, [2", kPgSQL},
      {"x in (1, 2", kPgSQL},
      {"select a, b, c, d from t where x = 1 and y = 2 and z = 3", kPgSQL | 0x7FFFE},
  };
  for (const auto& [text, flags] : texts) {
    SCOPED_TRACE(text);
    GuardedBuffer g(text.size());
    std::memcpy(g.data(), text.data(), text.size());
    DigestResult r;
    size_t n = DigestInPlace(g.data(), text.size(), text.size(), flags, r);
    EXPECT_LE(n, text.size());
  }
}

TEST_F(RobustnessTest, UnterminatedAndOddInput) {
  struct Case {
    std::string text;
    std::string_view want;
  } cases[] = {
      {"select 'abc", "select ?"},
      {"select $x$abc", "select ?"},
      {"select $1", "select $?"},
      {"select $", "select $"},
      {"select /* abc", "select"},
      {"select 1 -- abc", "select ?"},
      {"select e'abc\\'", "select ?"},
      {std::string("select\0 1", 9), "select ?"},
      {std::string("select \xff\xfe 1"), "select \xff\xfe ?"},
      {"((((((", "(((((("},
      {")))", ")))"},
      {"'", "?"},
      {"-", "-"},
      {"in (", "in ("},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Digest(c.text, kPgSQL | kAnsiQuotes).digest, c.want);
  }
}

TEST_F(RobustnessTest, TinyLimits) {
  SetMaxDigestLength(0);
  auto r = Digest("select 1", kPgSQL);
  EXPECT_EQ(r.digest, "");
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(Digest("", kPgSQL).truncated, false);
  EXPECT_EQ(Digest("select 1", kPgSQL | kNoLengthLimit).digest, "select ?");

  // A limit inside the first word: the word that crosses it is dropped.
  SetMaxDigestLength(3);
  r = Digest("select 1", kPgSQL);
  EXPECT_EQ(r.digest, "");
  EXPECT_TRUE(r.truncated);
  SetMaxDigestLength(10);
  r = Digest("select abcdef from t", kPgSQL);
  EXPECT_EQ(r.digest, "select");
  EXPECT_TRUE(r.truncated);
  // A subquery cut by the limit is cut at its last space.
  SetMaxDigestLength(30);
  r = Digest("select x from (select aa, bb, cc, dd from t) s", kPgSQL);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.digest, "select x from (select aa, bb,");
  // The on-truncate flags act only on texts cut by the limit.
  SetMaxDigestLength(40);
  const char* wide = "select aaaa, bbbb, cccc, dddd from t where x = 1 and y = 2";
  EXPECT_EQ(Digest(wide, kPgSQL | kStripSelectColumnsOnTruncate).digest, "select <columns> from t");
  EXPECT_EQ(Digest(wide, kPgSQL).digest, "select aaaa, bbbb, cccc, dddd from t");
  SetMaxDigestLength(100);
  EXPECT_EQ(Digest(wide, kPgSQL | kStripSelectColumnsOnTruncate).digest,
            "select aaaa, bbbb, cccc, dddd from t where x=? and y=?");
  SetMaxDigestLength(50);
  EXPECT_EQ(Digest("select aaaa, bbbb from t1 join t2 on t1.a = t2.b where x = 1 and y = 2",
                   kPgSQL | kStripSelectTablesOnTruncate)
                .digest,
            "select aaaa, bbbb from <tables: t?, t?>");
  // Only the first statement is kept; the others still give their tags.
  SetMaxDigestLength(2048);
  r = Digest("select 1; /* a=b */ select 2", kPgSQL | kTruncateMultiStmt);
  EXPECT_EQ(r.digest, "select ?;...");
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.tags, (std::vector<Tag>{{"a", "b"}}));
  // An INSERT ended at its column list is not reported as truncated.
  SetMaxDigestLength(30);
  r = Digest("insert into t (a, b, c, d, e, f, g, h, i) values (1, 2, 3, 4, 5, 6, 7, 8, 9)",
             kPgSQL | kStripInsertColumns);
  EXPECT_EQ(r.digest, "insert into t (...)");
  EXPECT_FALSE(r.truncated);
}

TEST_F(RobustnessTest, LargestMessages) {
  constexpr size_t k24MiB = 24u << 20;
  std::string inList = "select * from t where x in (";
  while (inList.size() < k24MiB - 2) inList += "12345, ";
  inList += "1)";
  EXPECT_EQ(Digest(inList, kPgSQL).digest, "select * from t where x in (?");
  EXPECT_EQ(Digest(inList, kPgSQL | kNoLengthLimit).digest, "select * from t where x in (?)");

  // Deeply nested subqueries do not exhaust the stack.
  std::string nested;
  while (nested.size() < k24MiB) nested += "(select ";
  auto r = Digest(nested, kPgSQL | kNoLengthLimit);
  EXPECT_EQ((r.digest.size() + 1) % 8, 0u);  // the final space is trimmed
  EXPECT_EQ(r.verb, "select");

  std::string junk(k24MiB, '\0');
  std::mt19937 rng(7);
  for (auto& c : junk) c = static_cast<char>(rng());
  r = Digest(junk, kPgSQL | kNoLengthLimit | kKeepComments);
  EXPECT_LE(r.digest.size(), junk.size() + kDigestSlack);
}

TEST_F(RobustnessTest, RandomTextsKeepTheBounds) {
  // Random mixes of SQL fragments under random flags and limits, each in a
  // guarded buffer of exactly its own size.
  const char* pieces[] = {
      "select ", "from ",   "where ",  "in (", "values (", "(select ", ")",     "'",     "\"", "$$", "$a$", "/*", "*/",
      "-- ",     "\n",      "1",       "-2",   ".5e3",     "x",        "temp_", "abc12", ",",  ";",  "=",   "[",  "]",
      "array",   "insert ", "update ", "set ", "join ",    "null",     "true",  "#",     "`",  "\\", " "};
  std::mt19937 rng(42);
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    int k = rng() % 40;
    for (int j = 0; j < k; ++j) text += pieces[rng() % std::size(pieces)];
    uint32_t flags = rng() & 0x7FFFE;
    SetMaxDigestLength(rng() % 64);
    GuardedBuffer g(std::max<size_t>(text.size(), 1));
    std::memcpy(g.data(), text.data(), text.size());
    DigestResult r;
    size_t n = DigestInPlace(g.data(), text.size(), text.size(), flags, r);
    ASSERT_LE(n, text.size()) << text;
  }
}

}  // namespace
}  // namespace bf::digest
