// The renderings of the aggregate: the terminal table fits its width and
// shows no control characters from the wire; the HTML page is self-contained
// and escapes every text from the capture; the JSON holds what the table does.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "support/query_event_double.h"
#include "top/html_report.h"
#include "top/json_report.h"
#include "top/svg_chart.h"
#include "top/text_table.h"

namespace bf::top {
namespace {

using analytics::testing::FakeEvent;

std::size_t columns(const std::string& line) {
  std::size_t n = 0;
  for (char c : line)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t nl = text.find('\n', at);
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

// Statements whose texts try to break out of a terminal line and of HTML.
QueryAggregate hostileAggregate() {
  QueryAggregate agg;
  const bf::Time start = bf::Time() + 1'765'000'000 * kSecond;
  const std::string digests[] = {
      "select '\x1b[2J\x1b[31mred' from t\nwhere x=?",
      "select \"<script>alert(1)</script>\" from r\xC3\xA9sum\xC3\xA9s where a=? and b=? and c=? and d=? and e=?",
      "update t set v=? where id=?",
  };
  for (std::uint64_t id = 0; id < 3; ++id)
    for (int k = 0; k <= static_cast<int>(id) * 3; ++k) {
      FakeEvent e;
      e.queryId = 100 + id;
      e.digest = digests[id];
      e.text = digests[id];
      e.user = "<u>";
      e.applicationName = "app&co";
      e.duration = (k + 1) * 300 * kMicrosecond;
      e.timestamp = start + k * 250 * kMillisecond;
      if (id == 0) e.error = "<E>";
      agg.add(e);
    }
  return agg;
}

TEST(TextTable, FitsTheWidthAndCleansWireText) {
  auto agg = hostileAggregate();
  const auto rows = agg.top(SortKey::Calls, 10);
  for (std::size_t width : {200u, 100u, 72u, 50u}) {
    SCOPED_TRACE(width);
    const std::string t = renderTable(rows, SortKey::Calls, width);
    const auto ls = lines(t);
    ASSERT_EQ(ls.size(), 4u);
    for (const auto& l : ls) {
      EXPECT_LE(columns(l), width) << l;
      EXPECT_EQ(l.find_first_of("\x1b\r\t"), std::string::npos) << l;
    }
    EXPECT_NE(ls[0].find("calls*"), std::string::npos);
    // The sort and error columns stay, whatever the width.
    EXPECT_NE(ls[0].find("errors"), std::string::npos);
    EXPECT_NE(ls[0].find("p99"), std::string::npos);
  }
  // Narrow: the least useful columns went first.
  const std::string narrow = lines(renderTable(rows, SortKey::Calls, 72))[0];
  EXPECT_EQ(narrow.find("max"), std::string::npos);
  EXPECT_NE(renderTable(rows, SortKey::Calls, 200).find(" max "), std::string::npos);
  // Unlimited: the statement is whole, on one line.
  EXPECT_NE(renderTable(rows, SortKey::Calls, 0).find("and e=?"), std::string::npos);
}

TEST(TextTable, ShortDurations) {
  const struct {
    double us;
    const char* text;
  } cases[] = {{0, "0us"},          {812.4, "812us"},      {12345, "12.35ms"},   {123456, "123.5ms"},
               {1234567, "1.235s"}, {123e6, "2m03s"},     {7322e6, "2h02m"}};
  for (const auto& c : cases) EXPECT_EQ(formatMicros(c.us), c.text) << c.us;
  EXPECT_EQ(terminalText("a\tb\n\n  c", 0), "a b c");
  EXPECT_EQ(terminalText("r\xC3\xA9sum\xC3\xA9s", 4), "r\xC3\xA9s\u2026");
  EXPECT_EQ(terminalText("abc", 3), "abc");
}

// C1 controls from statement texts (CSI U+009B, OSC U+009D as UTF-8, and the
// raw 8-bit bytes) must never reach the terminal: checked byte by byte.
TEST(TextTable, NoControlByteReachesTheTerminal) {
  const std::string nasty = "select \xC2\x9B" "2J \xC2\x9D" "0;title\x07 \x1B[31m \x9B" "1m \xC2\x80\xC2\x9F end";
  const std::string shown = terminalText(nasty, 0);
  EXPECT_EQ(shown, "select 2J 0;title [31m \xEF\xBF\xBD" "1m end");
  std::vector<StatementRow> rows(1);
  rows[0].digest = nasty;
  rows[0].calls = 1;
  for (const std::size_t width : {std::size_t{0}, std::size_t{60}}) {
    const std::string table = renderTable(rows, SortKey::Calls, width);
    for (std::size_t i = 0; i < table.size(); ++i) {
      const auto c = static_cast<unsigned char>(table[i]);
      EXPECT_FALSE(c < 0x20 && c != '\n') << "C0 byte at " << i;
      EXPECT_NE(c, 0x7F);
      if (c == 0xC2 && i + 1 < table.size()) {
        EXPECT_FALSE(static_cast<unsigned char>(table[i + 1]) <= 0x9F) << "C1 control at " << i;
      }
      // Every byte from 0x80 up belongs to a well-formed sequence: no lone 0x9B.
      if (c >= 0x80 && c < 0xC0) {
        EXPECT_GE(static_cast<unsigned char>(table[i - 1]), 0x80) << "stray byte at " << i;
      }
    }
  }
}

TEST(SvgChart, NiceTicks) {
  const struct {
    double lo, hi;
    int target;
    std::vector<double> ticks;
  } cases[] = {{0, 1, 5, {0, 0.2, 0.4, 0.6, 0.8, 1}},
               {0, 15000, 5, {0, 5000, 10000, 15000}},
               {0.05, 0.6, 8, {0.1, 0.2, 0.3, 0.4, 0.5, 0.6}},
               {0, 7, 5, {0, 2, 4, 6}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hi);
    auto t = niceTicks(c.lo, c.hi, c.target);
    ASSERT_EQ(t.size(), c.ticks.size());
    for (std::size_t i = 0; i < t.size(); ++i) EXPECT_NEAR(t[i], c.ticks[i], 1e-9);
  }
}

TEST(HtmlReport, SelfContainedAndEscaped) {
  auto agg = hostileAggregate();
  RunInfo run{"<cap>.pcap", "127.0.0.1:5432", 3, 0, 0, 0};
  const std::string html = reportHtml(buildReport(agg, run, 20));
  // One inline script (sorting and search) and nothing to fetch.
  const std::size_t script = html.find("<script");
  ASSERT_NE(script, std::string::npos);
  EXPECT_EQ(html.compare(script, 8, "<script>"), 0);
  EXPECT_EQ(html.find("<script", script + 1), std::string::npos);
  EXPECT_EQ(html.find("<u>"), std::string::npos);
  EXPECT_EQ(html.find("<cap>"), std::string::npos);
  EXPECT_EQ(html.find("\x1b"), std::string::npos);
  EXPECT_NE(html.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(html.find("app&amp;co"), std::string::npos);
  EXPECT_NE(html.find("&lt;E&gt;"), std::string::npos);
  std::smatch m;
  std::string rest = html;
  const std::regex ref("(src|href)\\s*=\\s*\"([^\"]*)\"");
  while (std::regex_search(rest, m, ref)) {
    EXPECT_TRUE(m[2].str().rfind("data:", 0) == 0 || m[2].str().rfind("#", 0) == 0) << m[0];
    rest = m.suffix();
  }
  EXPECT_EQ(html.find("url("), std::string::npos);
  EXPECT_EQ(html.find("@import"), std::string::npos);
  // Three charts with their titles, two small ones in each row's details,
  // and a row per statement.
  std::size_t charts = 0;
  for (std::size_t at = html.find("<svg"); at != std::string::npos; at = html.find("<svg", at + 1)) ++charts;
  EXPECT_EQ(charts, 3u + 2 * 3);
  for (const char* title : {"Statements per second", "Latency of the top 5 statements", "Latency histogram"})
    EXPECT_NE(html.find(title), std::string::npos) << title;
  std::size_t rows = 0;
  const std::size_t table = html.find("<table id=\"statements\"");
  const std::size_t tableEnd = html.find("</table>", table);
  for (std::size_t at = html.find("<tr data-query-id=", table); at < tableEnd; at = html.find("<tr data-query-id=", at + 1))
    ++rows;
  EXPECT_EQ(rows, 3u);
}

TEST(JsonReport, HoldsTheTableAndTheTimeline) {
  auto agg = hostileAggregate();
  RunInfo run{"x.pcap", "127.0.0.1:5432", 3, 1, 2, 4};
  const Report report = buildReport(agg, run, 2);
  const auto j = nlohmann::json::parse(reportJsonText(report));
  ASSERT_EQ(j["statements"].size(), 3u);  // all of them, not only the table's
  const auto& first = j["statements"][0];
  EXPECT_EQ(first["query_id"], "0000000000000066");
  EXPECT_EQ(first["calls"], 7);
  EXPECT_DOUBLE_EQ(first["total_us"].get<double>(), 300.0 * (1 + 2 + 3 + 4 + 5 + 6 + 7));
  EXPECT_DOUBLE_EQ(first["p99_us"].get<double>(), 2100);
  EXPECT_EQ(j["statements"][2]["error_codes"]["<E>"], 1);
  EXPECT_EQ(j["users"]["<u>"], 12);
  EXPECT_EQ(j["connections"], 3);
  EXPECT_EQ(j["decode_errors"], 2);
  EXPECT_EQ(j["capture_drops"], 4);
  EXPECT_EQ(j["latency_bands"].size(), 13u);
  EXPECT_EQ(j["latency_bands"][0]["le"], "100us");  // as before, for scripts
  EXPECT_EQ(j["latency_bands"][11]["le"], "1000000us");
  EXPECT_EQ(j["latency_bands"][12]["le"], "inf");
  EXPECT_EQ(j["errors_by_code"][0]["code"], "<E>");
  ASSERT_EQ(j["timeline"]["leading"].size(), 3u);
  double calls = 0;
  for (const auto& p : j["timeline"]["all"]) calls += p["calls_per_sec"].get<double>() * j["timeline"]["period_s"].get<double>();
  EXPECT_NEAR(calls, 12, 1e-9);
}

// One event gives no rate: not "1000 calls/s over 0.0 s".
TEST(HtmlReport, NoRatesOverAMoment) {
  QueryAggregate agg;
  FakeEvent e;
  e.queryId = 9;
  e.duration = 300 * kMicrosecond;
  e.timestamp = bf::Time() + 1'765'000'000 * kSecond;
  agg.add(e);
  const Report report = buildReport(agg, RunInfo{"x.pcap", "127.0.0.1:5432", 1, 0, 0, 0}, 20);
  EXPECT_FALSE(report.ratesMeaningful);
  const std::string html = reportHtml(report);
  EXPECT_NE(html.find("Rates are not shown"), std::string::npos);
  EXPECT_NE(html.find("<td class=\"num calls-per-sec\">\u2013</td>"), std::string::npos);
  EXPECT_EQ(html.find("Statements per second"), std::string::npos);
  const auto j = nlohmann::json::parse(reportJsonText(report));
  EXPECT_TRUE(j["statements"][0]["calls_per_sec"].is_null());
}

}  // namespace
}  // namespace bf::top
