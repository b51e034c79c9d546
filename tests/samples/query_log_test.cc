#include "samples/query_log.h"
#include "support/api_standin.h"
#include "support/temp_dir.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace bf::samples {
namespace {

using bf::testing::TempDir;

using bf::testing::slurp;

// Local time in a zone with a name and summer time.
struct BerlinTime {
  // Copies the old TZ before setenv can invalidate getenv's pointer. tzset makes the C library
  // reread TZ, for the whole process, until the destructor puts it back.
  BerlinTime() {
    if (const char* tz = std::getenv("TZ")) old = tz;
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
  }
  ~BerlinTime() {
    if (old.empty()) {
      ::unsetenv("TZ");
    } else {
      ::setenv("TZ", old.c_str(), 1);
    }
    ::tzset();
  }
  std::string old;
};

TEST(QueryLogTest, TimeInGoForm) {
  BerlinTime tz;
  // The fraction loses its trailing zeros and vanishes when zero: 250000000 ns gives .25. March
  // gets +0100 and July +0200, so the offset must follow the date.
  struct Case {
    Time t;
    const char* want;
  } cases[] = {
      {Time::fromUnix(1551672367, 250000000), "2019-03-04 05:06:07.25 +0100 CET"},
      {Time::fromUnix(1551672367), "2019-03-04 05:06:07 +0100 CET"},
      {Time::fromUnix(1551672367, 1), "2019-03-04 05:06:07.000000001 +0100 CET"},
      {Time::fromUnix(1562209567, 123456000), "2019-07-04 05:06:07.123456 +0200 CEST"},
  };
  for (const auto& c : cases) EXPECT_EQ(GoTimeString(c.t), c.want);
}

// A comma, quote, CR, LF or leading white space forces quotes, and inner quotes are doubled. An
// empty field and a trailing space stay bare.
TEST(QueryLogTest, CsvQuoting) {
  struct Case {
    std::string field;
    std::string want;
  } cases[] = {
      {"select ?", "select ?"},
      {"", ""},
      {"trailing ", "trailing "},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\rhere", "\"cr\rhere\""},
      {" leading space", "\" leading space\""},
      {"\tleading tab", "\"\tleading tab\""},
      {"\xC2\xA0no-break space", "\"\xC2\xA0no-break space\""},
      {"\\.", "\"\\.\""},
  };
  for (const auto& c : cases) {
    std::string row;
    AppendCsvField(row, c.field);
    EXPECT_EQ(row, c.want) << c.field;
  }
}

TEST(QueryLogTest, FileIsAppendedBufferedAndReadableAsCsv) {
  TempDir dir;
  const std::string path = dir.path() + "/queries.csv";
  { std::ofstream(path) << "earlier,row,kept,here\n"; }
  ::chmod(path.c_str(), 0600);
  const std::string fresh = dir.path() + "/fresh.csv";
  {
    auto created = QueryLog::Open(fresh, 0);
    ASSERT_TRUE(created);
    EXPECT_EQ((*created)->bufferSize(), kMinQueryLogBuffer);
  }
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  auto log = QueryLog::Open(path, 1 << 20);
  ASSERT_TRUE(log);
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"select ?", "select 1"},
      {"insert into t values (?)", "insert into t values ('a,b \"quoted\"\r\nnext line')"},
      {"update t set x = ?", " \tupdate t set x = 1 -- leading white space"},
  };
  std::uint64_t id = 18446744073709551615ull;
  for (const auto& [digest, text] : rows) ASSERT_TRUE((*log)->Write(Time::fromUnix(1551672367, 5), id--, digest, text));
  // Nothing reaches the file before a flush while the buffer has room.
  EXPECT_EQ(slurp(path), "earlier,row,kept,here\n");

  Channel<Time> ticks(1);
  std::thread flusher([&] { RunQueryLogFlusher(**log, ticks); });
  (void)ticks.send(Time::fromUnix(1));
  ticks.close();
  flusher.join();

  const std::string script =
      "import csv,json,sys\n"
      "print(json.dumps(list(csv.reader(open(sys.argv[1], newline='')))))\n";
  const std::string py = dir.path() + "/read.py";
  { std::ofstream(py) << script; }
  const std::string out = dir.path() + "/out.json";
  ASSERT_EQ(std::system(("python3 " + py + " " + path + " > " + out).c_str()), 0);
  const auto got = nlohmann::json::parse(slurp(out));
  ASSERT_EQ(got.size(), rows.size() + 1);
  EXPECT_EQ(got[0][0], "earlier");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(got[i + 1].size(), 4u);
    EXPECT_EQ(got[i + 1][1], std::to_string(18446744073709551615ull - i));
    EXPECT_EQ(got[i + 1][2], rows[i].first);
    EXPECT_EQ(got[i + 1][3], rows[i].second);
  }
}

TEST(QueryLogTest, FullBufferIsWrittenOut) {
  TempDir dir;
  const std::string path = dir.path() + "/q.csv";
  auto log = QueryLog::Open(path, 4096);
  ASSERT_TRUE(log);
  const std::string text(3000, 'x');
  ASSERT_TRUE((*log)->Write(Time::fromUnix(1), 1, "select ?", text));
  EXPECT_EQ(slurp(path).size(), 0u);
  ASSERT_TRUE((*log)->Write(Time::fromUnix(1), 2, "select ?", text));
  EXPECT_GT(slurp(path).size(), 3000u);  // the first row, written to make room
  log->reset();
  const std::string all = slurp(path);
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 2) << "closing flushes";
}

TEST(QueryLogTest, UnopenableFileFails) {
  EXPECT_FALSE(QueryLog::Open("/nonexistent-dir/q.csv", 4096));
}

}  // namespace
}  // namespace bf::samples
