// bf-query-top end to end: its figures on the corpus captures against the
// server's own pg_stat_statements and statement log, its HTML report in a
// real headless Chromium, its live view in a real terminal (tmux) against a
// real PostgreSQL driven by pgbench, and its errors on bad input.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <vector>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/csv.h"
#include "support/pg_server.h"

namespace {

using bf::testing::runCommand;

const std::string kTool = std::string(BF_BINARY_DIR) + "/tools/bf-query-top/bf-query-top";
const std::string kData = BF_TEST_DATA_DIR;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A statement's text reduced to what both the server and the digest keep:
// lower case without white space, up to its first parameter or placeholder.
std::string textKey(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '$' || c == '?') break;
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

nlohmann::json runToJson(const std::string& scenario, const std::string& extra = "", std::string* table = nullptr) {
  const std::string json = ::testing::TempDir() + "/top-" + scenario + ".json";
  auto r = runCommand(kTool + " --binding 127.0.0.1:54329 " + kData + "/" + scenario + "/capture.pcap --json " +
                      json + " " + extra + " 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  if (table) *table = r.out;
  return nlohmann::json::parse(readFile(json));
}

// Calls and rows per statement equal the server's pg_stat_statements for the
// same run; the wire time is at least the server's execution time and at
// most the time the server logged for the statement's messages plus a
// loopback round trip's share of 1 ms a call.
TEST(TopTool, CaptureFiguresMatchTheServer) {
  if (!std::filesystem::exists(kTool)) GTEST_SKIP() << "bf-query-top not built";
  for (const std::string scenario : {"b1-pgbench-simple", "b2-pgbench-extended", "b3-pgbench-prepared"}) {
    SCOPED_TRACE(scenario);
    std::string table;
    const auto j = runToJson(scenario, "", &table);
    // The printed table leads with pgbench's costliest statement.
    EXPECT_NE(table.find(std::to_string(j["events"].get<int>()) + " events"), std::string::npos) << table;
    const std::size_t header = table.find("total*");
    ASSERT_NE(header, std::string::npos) << table;
    EXPECT_NE(table.find("update pgbench_branches", header), std::string::npos);

    std::map<std::string, double> loggedMs;  // by the server's query id, every phase
    for (const auto& row : bf::testing::readCsvWithHeader(kData + "/" + scenario + "/truth.csv"))
      if (!row.at("duration_ms").empty()) loggedMs[row.at("query_id")] += std::stod(row.at("duration_ms"));

    const auto pgss = bf::testing::readCsvWithHeader(kData + "/" + scenario + "/pg_stat_statements.csv");
    ASSERT_GE(pgss.size(), 12u);
    for (const auto& s : pgss) {
      const std::string key = textKey(s.at("query"));
      SCOPED_TRACE(s.at("query"));
      // With prepared statements the server counts BEGIN and END once per
      // preparation, not per execution: nothing to compare there.
      if (scenario == "b3-pgbench-prepared" && (key == "begin" || key == "end")) continue;
      std::vector<nlohmann::json> ours;
      for (const auto& st : j["statements"])
        if (st["action"] != "prepare" && textKey(st["digest"].get<std::string>()) == key) ours.push_back(st);
      ASSERT_EQ(ours.size(), 1u);
      const auto& st = ours[0];
      EXPECT_EQ(st["calls"].get<std::uint64_t>(), std::stoull(s.at("calls")));
      EXPECT_EQ(st["rows"].get<std::uint64_t>(), std::stoull(s.at("rows")));
      const double ms = st["total_us"].get<double>() / 1000;
      EXPECT_GE(ms, std::stod(s.at("total_exec_ms")));
      ASSERT_TRUE(loggedMs.count(s.at("queryid")));
      EXPECT_LE(ms, loggedMs[s.at("queryid")] + 1.0 * std::stod(s.at("calls")));
    }
    EXPECT_EQ(j["connections"], 5);
    EXPECT_EQ(j["decode_errors"], 0);
    EXPECT_EQ(j["users"]["md5user"], j["events"]);
  }
}

// Each statement's p50 and p99 are within 1% of the exact nearest-rank
// values of the event tool's durations (statements with 10 calls or more);
// the same statement of two users is two rows, one with --fold.
TEST(TopTool, QuantilesMatchTheEventsByNearestRank) {
  const std::string events = std::string(BF_BINARY_DIR) + "/tools/bf-query-events/bf-query-events";
  if (!std::filesystem::exists(kTool) || !std::filesystem::exists(events)) GTEST_SKIP() << "tools not built";
  for (const std::string scenario : {"b1-pgbench-simple", "b2-pgbench-extended"}) {
    SCOPED_TRACE(scenario);
    const auto j = runToJson(scenario);
    auto r = runCommand(events + " --binding 127.0.0.1:54329 " + kData + "/" + scenario + "/capture.pcap 2>/dev/null");
    ASSERT_EQ(r.status, 0);
    std::map<std::string, std::vector<std::int64_t>> durations;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      const auto e = nlohmann::json::parse(line);
      if (e["cursor"].get<bool>() || e["duration_us"].get<std::int64_t>() <= 0) continue;
      durations[e["query_id"].get<std::string>() + "/" + e["action"].get<std::string>() + "/" +
                e["user"].get<std::string>() + "/" + e["db"].get<std::string>()]
          .push_back(e["duration_us"].get<std::int64_t>());
    }
    std::size_t checked = 0;
    for (const auto& st : j["statements"]) {
      const std::string key = st["query_id"].get<std::string>() + "/" + st["action"].get<std::string>() + "/" +
                              st["user"].get<std::string>() + "/" + st["database"].get<std::string>();
      auto& d = durations[key];
      if (d.size() < 10) continue;
      SCOPED_TRACE(st["digest"].get<std::string>());
      EXPECT_EQ(st["calls"].get<std::size_t>(), d.size());
      std::sort(d.begin(), d.end());
      for (const auto& [q, name] : {std::pair{0.5, "p50_us"}, std::pair{0.99, "p99_us"}}) {
        const double exact = static_cast<double>(d[static_cast<std::size_t>(std::ceil(q * d.size())) - 1]);
        // The event tool prints whole microseconds.
        EXPECT_NEAR(st[name].get<double>(), exact, exact * 0.01 + 1) << name;
      }
      ++checked;
    }
    EXPECT_GE(checked, 7u);
  }
}

TEST(TopTool, ErrorsOfAPsqlSession) {
  if (!std::filesystem::exists(kTool)) GTEST_SKIP() << "bf-query-top not built";
  const auto j = runToJson("a-psql-simple", "--top 5");
  std::map<std::string, std::uint64_t> codes;
  std::map<std::string, std::string> names, messages;
  for (const auto& e : j["errors_by_code"]) {
    codes[e["code"]] = e["count"];
    names[e["code"]] = e["name"];
    messages[e["code"]] = e["message"];
    EXPECT_FALSE(e["examples"].empty());
  }
  // The condition names of PostgreSQL's table, and the server's messages.
  EXPECT_EQ(names["42601"], "syntax_error");
  EXPECT_EQ(names["22012"], "division_by_zero");
  EXPECT_EQ(names["25P02"], "in_failed_sql_transaction");
  EXPECT_EQ(messages["22012"], "division by zero");
  EXPECT_EQ(messages["42601"].rfind("syntax error at or near", 0), 0u) << messages["42601"];
  // The server's log: a syntax error, a division by zero and a statement in
  // an aborted transaction.
  std::map<std::string, std::uint64_t> logged;
  for (const auto& row : bf::testing::readCsvWithHeader(kData + "/a-psql-simple/truth.csv"))
    if (row.at("phase") == "error") ++logged[row.at("sqlstate")];
  EXPECT_EQ(codes, logged);
}

// A capture of an encrypted connection: an empty table, with the reason in
// the table's output and in the report.
TEST(TopTool, EncryptedCaptureSaysWhyTheTableIsEmpty) {
  if (!std::filesystem::exists(kTool)) GTEST_SKIP() << "bf-query-top not built";
  const std::string html = ::testing::TempDir() + "/top-ssl.html";
  auto r = runCommand(kTool + " --binding 127.0.0.1:54329 --html " + html + " " + kData + "/e-ssl/capture.pcap 2>&1");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("1 encrypted not read"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("1 encrypted connections (SSL/GSSAPI) were not read"), std::string::npos) << r.out;
  const std::string page = readFile(html);
  EXPECT_NE(page.find("encrypted connections not read <b id=\"encrypted\">1</b>"), std::string::npos);
  EXPECT_NE(page.find("<b>1 encrypted connection was not read</b>"), std::string::npos);
}

// The transactions of the psql session, as its log implies them: a
// division by zero inside BEGIN ... ROLLBACK, and the two transactions psql
// opens itself around a large object's import and removal; the longest of
// them named with its session and last statement.
TEST(TopTool, TransactionsOfAPsqlSession) {
  if (!std::filesystem::exists(kTool)) GTEST_SKIP() << "bf-query-top not built";
  std::string table;
  const auto j = runToJson("a-psql-simple", "--top 5 --width 400", &table)["transactions"];
  EXPECT_EQ(j["outcomes"]["failed"], 1);
  EXPECT_EQ(j["outcomes"]["commit"], 2);
  ASSERT_EQ(j["longest"].size(), 3u);
  for (const auto& t : j["longest"]) {
    EXPECT_EQ(t["app"], "corpus-a-psql-simple");
    EXPECT_EQ(t["user"], "trustuser");
    EXPECT_EQ(t["db"], "corpus");
  }
  EXPECT_GE(j["longest"][0]["duration_us"], j["longest"][1]["duration_us"]);
  EXPECT_NE(table.find("Longest transactions:"), std::string::npos) << table;
  EXPECT_NE(table.find("failed, 5 statements, client 127.0.0.1:34184 app \"corpus-a-psql-simple\" user trustuser db "
                       "corpus; last: ROLLBACK;"),
            std::string::npos)
      << table;
}

TEST(TopTool, BadInputExitsWithTwo) {
  if (!std::filesystem::exists(kTool)) GTEST_SKIP() << "bf-query-top not built";
  const std::string notPcap = ::testing::TempDir() + "/top-not-a-capture.txt";
  std::ofstream(notPcap) << "hello\n";
  const std::string pcap = kData + "/e-ssl/capture.pcap";
  const std::string cases[] = {
      kTool + " --binding 127.0.0.1:54329 /nonexistent/file.pcap",
      kTool + " --binding 127.0.0.1:54329 " + notPcap,
      kTool + " --binding 127.0.0.1:54329 --device no-such-device0",
      kTool + " --binding not-a-binding:xyz " + pcap,
      kTool + " " + pcap,
      kTool + " --binding 127.0.0.1:54329 --top 0 " + pcap,
      kTool + " --binding 127.0.0.1:54329 --sort time " + pcap,
      kTool + " --binding 127.0.0.1:54329 --html /nonexistent/dir/r.html " + pcap,
      kTool + " --binding 127.0.0.1:54329 --frobnicate " + pcap,
  };
  for (const auto& c : cases) {
    auto r = runCommand(c + " 2>&1 >/dev/null; echo \"rc=$?\"");
    SCOPED_TRACE(c);
    const std::size_t rc = r.out.rfind("rc=");
    ASSERT_NE(rc, std::string::npos);
    EXPECT_EQ(r.out.substr(rc), "rc=2\n");
    const std::string msg = r.out.substr(0, rc);
    EXPECT_EQ(std::count(msg.begin(), msg.end(), '\n'), 1) << msg;
    EXPECT_EQ(msg.rfind("bf-query-top: ", 0), 0u) << msg;
  }
  auto help = runCommand(kTool + " --help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("log-scale bins"), std::string::npos);
}

// Width and height of a PNG file, from its header.
std::pair<unsigned, unsigned> pngSize(const std::string& bytes) {
  if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0) return {0, 0};
  auto be32 = [&](std::size_t at) {
    return (static_cast<unsigned>(static_cast<unsigned char>(bytes[at])) << 24) |
           (static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 1])) << 16) |
           (static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 2])) << 8) |
           static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 3]));
  };
  return {be32(16), be32(20)};
}

// A copy of the report with a script at its end that works the page as a
// user would (a click on a column header, text in the search box) and
// writes what the page then shows into the DOM, for --dump-dom to read.
std::string withProbe(const std::string& html) {
  const std::string probe = R"js(<script>
(function(){
  var out = [];
  function calls(){ return Array.prototype.map.call(document.querySelectorAll('#statements tbody tr'),
                    function(r){ return r.querySelector('td.calls').textContent; }).join(','); }
  var th = document.querySelectorAll('#statements thead th')[1];
  th.click();
  out.push('desc=' + calls() + ';aria=' + th.getAttribute('aria-sort'));
  th.click();
  out.push('asc=' + calls() + ';aria=' + th.getAttribute('aria-sort'));
  var box = document.getElementById('search');
  box.value = 'BBALANCE';
  box.dispatchEvent(new Event('input'));
  var shown = Array.prototype.filter.call(document.querySelectorAll('#statements tbody tr'),
                                          function(r){ return !r.hidden; });
  out.push('search=' + shown.length + ':' + shown.map(function(r){ return r.querySelector('summary').textContent; }).join('|'));
  out.push('searchVisible=' + !box.hidden);
  var pre = document.createElement('pre'); pre.id = 'probe'; pre.textContent = out.join('\n');
  document.body.appendChild(pre);
})();
</script>)js";
  const std::size_t end = html.rfind("</body>");
  return html.substr(0, end) + probe + html.substr(end);
}

std::vector<std::uint64_t> numbers(const std::string& csv) {
  std::vector<std::uint64_t> out;
  std::istringstream in(csv);
  std::string n;
  while (std::getline(in, n, ',')) out.push_back(std::stoull(n));
  return out;
}

// The report in a real browser: its tables equal the JSON, a click on a
// column header sorts the rows (both ways), the search box hides the rows
// that do not match, the console stays clean, and with scripts off the
// tables read the same.
TEST(TopTool, HtmlReportInHeadlessChromium) {
  if (!std::filesystem::exists(kTool)) GTEST_SKIP() << "bf-query-top not built";
  if (runCommand("command -v chromium >/dev/null").status != 0) GTEST_SKIP() << "chromium not installed";
  const std::string dir = ::testing::TempDir() + "/top-html";
  std::filesystem::create_directories(dir);
  const std::string html = dir + "/report.html";
  const auto j = runToJson("b1-pgbench-simple", "--html " + html);
  ASSERT_TRUE(std::filesystem::exists(html));
  const std::string probed = dir + "/probed.html";
  std::ofstream(probed) << withProbe(readFile(html));

  // --enable-logging=stderr makes the page's console messages and failed
  // loads visible; a clean report has none.
  // Chromium's sandbox cannot run as root; other users keep it.
  const std::string chrome = std::string("timeout 120 chromium --headless ") +
                             (::geteuid() == 0 ? "--no-sandbox " : "") + "--disable-gpu --no-first-run "
                             "--user-data-dir=" + dir + "/profile --enable-logging=stderr --v=0 ";
  auto dom = runCommand(chrome + "--dump-dom file://" + html + " 2>" + dir + "/dom.err");
  ASSERT_EQ(dom.status, 0);
  const std::string log = readFile(dir + "/dom.err");
  EXPECT_EQ(log.find("CONSOLE"), std::string::npos) << log;
  EXPECT_EQ(log.find("net::ERR"), std::string::npos) << log;
  // Without scripts: --dump-dom needs them itself, so the page is read with
  // its own script taken out, which is what a browser without scripts runs.
  const std::string bare = dir + "/bare.html";
  {
    std::string text = readFile(html);
    const std::size_t at = text.find("<script>");
    ASSERT_NE(at, std::string::npos);
    text.erase(at, text.find("</script>", at) + 9 - at);
    std::ofstream(bare) << text;
  }
  auto noScript = runCommand(chrome + "--dump-dom file://" + bare + " 2>/dev/null");
  ASSERT_EQ(noScript.status, 0);

  // Every row of the table, as the browser parsed it, equals the JSON, with
  // scripts and without.
  std::map<std::string, const nlohmann::json*> byKey;
  for (const auto& st : j["statements"])
    byKey[st["query_id"].get<std::string>() + "/" + st["action"].get<std::string>() + "/" +
          st["user"].get<std::string>() + "/" + st["database"].get<std::string>()] = &st;
  const std::regex rowRe(
      "<tr data-query-id=\"([0-9a-f]{16})\" data-action=\"([a-z]+)\" data-user=\"([^\"]*)\" data-db=\"([^\"]*)\">(.*?)</tr>");
  const std::regex cellRe("<td class=\"num ([a-z0-9-]+)\">([^<]*)</td>");
  for (const auto* page : {&dom.out, &noScript.out}) {
    SCOPED_TRACE(page == &dom.out ? "with scripts" : "without scripts");
    const std::size_t from = page->find("<table id=\"statements\"");
    ASSERT_NE(from, std::string::npos);
    const std::string table = page->substr(from, page->find("</table>", from) - from);
    std::size_t rows = 0;
    for (std::sregex_iterator it(table.begin(), table.end(), rowRe), end; it != end; ++it) {
      const auto found = byKey.find((*it)[1].str() + "/" + (*it)[2].str() + "/" + (*it)[3].str() + "/" + (*it)[4].str());
      ASSERT_NE(found, byKey.end()) << (*it)[1];
      const auto& st = *found->second;
      std::map<std::string, std::string> cells;
      const std::string body = (*it)[5];
      for (std::sregex_iterator c(body.begin(), body.end(), cellRe); c != std::sregex_iterator(); ++c)
        cells[(*c)[1]] = (*c)[2];
      SCOPED_TRACE(st["digest"].get<std::string>());
      EXPECT_EQ(cells["rank"], std::to_string(st["rank"].get<int>()));
      EXPECT_EQ(cells["calls"], std::to_string(st["calls"].get<std::uint64_t>()));
      EXPECT_EQ(cells["calls-per-sec"], fixed(st["calls_per_sec"].get<double>(), 1));
      for (const char* k : {"total", "mean", "p50", "p99", "max"})
        EXPECT_EQ(cells[k], fixed(st[std::string(k) + "_us"].get<double>() / 1000, 3)) << k;
      EXPECT_EQ(cells["rows"], std::to_string(st["rows"].get<std::uint64_t>()));
      EXPECT_EQ(cells["errors"], std::to_string(st["errors"].get<std::uint64_t>()));
      ++rows;
    }
    EXPECT_EQ(rows, 12u);
    // The charts reached the DOM as SVG with their axis labels; the other
    // tables are there too.
    for (const char* text : {"Statements per second", "calls per second", "latency (log scale)", "Latency histogram",
                             "\u2264100\u00b5s", "\u22641ms", "id=\"slowest\"", "id=\"users\"", "id=\"clients\"",
                             "id=\"applications\"", "md5user", "#1, #2, #3, #4, #5 (rates within 5% of one another)"})
      EXPECT_NE(page->find(text), std::string::npos) << text;
  }
  // Without scripts the search box, which would do nothing, stays hidden.
  EXPECT_NE(noScript.out.find("id=\"search\" hidden"), std::string::npos);

  auto probe = runCommand(chrome + "--dump-dom file://" + probed + " 2>/dev/null");
  ASSERT_EQ(probe.status, 0);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(probe.out, m, std::regex("<pre id=\"probe\">([^<]*)</pre>"))) << probe.out;
  const std::string result = m[1];
  std::smatch d, a, q;
  ASSERT_TRUE(std::regex_search(result, d, std::regex("desc=([0-9,]+);aria=descending"))) << result;
  ASSERT_TRUE(std::regex_search(result, a, std::regex("asc=([0-9,]+);aria=ascending"))) << result;
  auto desc = numbers(d[1]);
  auto asc = numbers(a[1]);
  ASSERT_EQ(desc.size(), 12u);
  EXPECT_TRUE(std::is_sorted(desc.rbegin(), desc.rend())) << d[1];
  EXPECT_TRUE(std::is_sorted(asc.begin(), asc.end())) << a[1];
  EXPECT_NE(desc.front(), desc.back());  // not a table that is sorted anyway
  ASSERT_TRUE(std::regex_search(result, q, std::regex("search=([0-9]+):([^\n]*)"))) << result;
  EXPECT_EQ(q[1], "1") << result;
  EXPECT_NE(q[2].str().find("update pgbench_branches set bbalance"), std::string::npos) << result;
  EXPECT_NE(result.find("searchVisible=true"), std::string::npos) << result;

  const std::string png = dir + "/report.png";
  auto shot = runCommand(chrome + "--screenshot=" + png + " --window-size=1280,1600 file://" + html + " 2>" + dir +
                         "/shot.err");
  ASSERT_EQ(shot.status, 0);
  EXPECT_EQ(pngSize(readFile(png)), (std::pair<unsigned, unsigned>{1280, 1600}));
  EXPECT_GT(std::filesystem::file_size(png), 20000u);  // not a blank page
  std::cerr << "screenshot: " << png << "\n";
}

// The tmux pane's text.
std::string pane(const std::string& session) {
  return runCommand("tmux capture-pane -p -t " + session).out;
}

std::string waitFor(const std::string& session, const std::string& text, int tenths = 40) {
  std::string screen;
  for (int i = 0; i < tenths; ++i) {
    screen = pane(session);
    if (screen.find(text) != std::string::npos) return screen;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return screen;
}

void keys(const std::string& session, const std::string& k) {
  runCommand("tmux send-keys -t " + session + " " + k);
}

// The live view in a real terminal against pgbench and a second client of
// another user: its keys (filter, details, help, transactions, pause, the mode), interval
// figures that fall to 0 once the load stops, cumulative rates equal to
// pgbench's, and a small terminal that keeps the header.
TEST(TopTool, LiveViewInTmuxAgainstPgbench) {
  if (!std::filesystem::exists(kTool)) GTEST_SKIP() << "bf-query-top not built";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to capture";
  if (auto why = bf::testing::PgServer::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  if (runCommand("command -v tmux >/dev/null").status != 0) GTEST_SKIP() << "tmux not installed";

  bf::testing::PgServer server;
  ASSERT_TRUE(server.start().ok());
  const std::string port = std::to_string(server.port());
  ASSERT_EQ(runCommand("PGHOST=" + server.socketDir() + " PGPORT=" + port + " " + server.binDir() +
                       "/pgbench -i -s 1 -q -U md5user benchdb >/dev/null 2>&1")
                .status,
            0);

  const std::string dir = server.dir();
  const std::string session = "bfqtop" + std::to_string(::getpid());
  const std::string rcFile = dir + "/top.rc";
  ASSERT_EQ(runCommand("tmux new-session -d -s " + session + " -x 160 -y 40 '" + kTool + " --binding 127.0.0.1:" +
                       port + " --device lo; echo $? > " + rcFile + "'")
                .status,
            0);
  struct Cleanup {
    std::string session;
    ~Cleanup() { runCommand("tmux kill-session -t " + session + " 2>/dev/null"); }
  } cleanup{session};
  EXPECT_NE(waitFor(session, "interval").find("bf-query-top lo"), std::string::npos);

  // pgbench paced at 200 transactions a second, and a second client of
  // another user running one statement 20 times a second.
  const std::string bench = dir + "/pgbench.out";
  ASSERT_EQ(runCommand(server.clientEnv() + " PGPASSWORD=md5pass nohup pgbench -n -c 2 -j 1 -R 200 -T 8 -U md5user "
                                            "benchdb >" + bench + " 2>&1 &")
                .status,
            0);
  const std::string other = dir + "/other.sh";
  std::ofstream(other) << "for i in $(seq 160); do echo 'select 4242 as answer;'; sleep 0.05; done | " +
                              server.clientEnv() + " psql -X -q -U trustuser corpus >/dev/null\n";
  ASSERT_EQ(runCommand("sh " + other + " </dev/null >/dev/null 2>&1 &").status, 0);

  std::string screen = waitFor(session, "pgbench_", 60);
  EXPECT_NE(screen.find("interval"), std::string::npos) << screen;
  EXPECT_NE(screen.find("connections 3 now"), std::string::npos) << screen;
  EXPECT_NE(screen.find("encrypted not read 0"), std::string::npos) << screen;
  EXPECT_NE(screen.find("md5user"), std::string::npos) << screen;  // the user column

  // The filter: only the second client's statement.
  keys(session, "/");
  keys(session, "user:trustuser");
  keys(session, "Enter");
  screen = waitFor(session, "filter \"user:trustuser\"");
  EXPECT_NE(screen.find("select ? as answer"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("pgbench_"), std::string::npos) << screen;
  // Its details: the example text and the latency histogram.
  keys(session, "d");
  screen = waitFor(session, "latency histogram:");
  EXPECT_NE(screen.find("-- details:"), std::string::npos) << screen;
  EXPECT_NE(screen.find("example: select 4242 as answer"), std::string::npos) << screen;
  keys(session, "Escape");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  keys(session, "Escape");  // the filter goes
  screen = waitFor(session, "pgbench_");
  EXPECT_EQ(screen.find("-- details:"), std::string::npos) << screen;

  keys(session, "?");
  screen = waitFor(session, "keys:");
  EXPECT_NE(screen.find("pause the display"), std::string::npos) << screen;
  EXPECT_NE(screen.find("  x          transactions:"), std::string::npos) << screen;
  keys(session, "?");

  // The transactions panel: pgbench's own, with its application and user.
  keys(session, "x");
  screen = waitFor(session, "Longest transactions:");
  EXPECT_NE(screen.find("Open transactions now:"), std::string::npos) << screen;
  EXPECT_NE(screen.find("app \"pgbench\" user md5user db benchdb"), std::string::npos) << screen;
  keys(session, "x");

  // Pause: the figures stand still while the load goes on.
  keys(session, "Space");
  screen = waitFor(session, "PAUSED");
  ASSERT_NE(screen.find("PAUSED"), std::string::npos) << screen;
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  EXPECT_EQ(pane(session), screen);
  keys(session, "Space");

  // Once both clients are done, the interval figures fall to 0 within two
  // refreshes.
  std::string out;
  for (int i = 0; i < 60 && out.find("tps = ") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    out = readFile(bench);
  }
  ASSERT_NE(out.find("tps = "), std::string::npos) << out;
  for (int i = 0; i < 40 && runCommand("pgrep -f '" + other + "' >/dev/null").status == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  const auto stopped = std::chrono::steady_clock::now();
  screen = waitFor(session, "calls/s 0.0 ", 30);
  EXPECT_LE(std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count(), 2.5);
  EXPECT_NE(screen.find("(no statement in the last interval)"), std::string::npos) << screen;

  // Cumulative figures: pgbench's statements at pgbench's rate.
  keys(session, "i");
  screen = waitFor(session, "cumulative");
  const double tps = std::stod(out.substr(out.find("tps = ") + 6));
  double rate = 0;
  std::istringstream lines(screen);
  std::string line;
  bool header = false;
  while (std::getline(lines, line)) {
    if (line.find("statement") != std::string::npos && line.find("total*") != std::string::npos) {
      header = true;
    } else if (header && line.find("pgbench_") != std::string::npos) {
      std::istringstream cells(line);
      std::string calls, r;
      cells >> calls >> r;
      rate = std::stod(r);
      break;
    }
  }
  EXPECT_NEAR(rate, tps, 0.1 * tps) << screen << out;
  keys(session, "c");
  EXPECT_NE(waitFor(session, "calls*").find("calls*"), std::string::npos);

  // A 100x15 terminal keeps the header on its first line, and no line is wider.
  runCommand("tmux resize-window -t " + session + " -x 100 -y 15");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  screen = pane(session);
  std::istringstream small(screen);
  std::vector<std::string> rowsOf;
  while (std::getline(small, line)) rowsOf.push_back(line);
  ASSERT_FALSE(rowsOf.empty());
  EXPECT_EQ(rowsOf[0].rfind("bf-query-top lo | cumulative", 0), 0u) << screen;
  EXPECT_LE(rowsOf.size(), 15u);
  for (const auto& l : rowsOf) {
    std::size_t cols = 0;
    for (char c : l) cols += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    EXPECT_LE(cols, 100u) << l;
  }

  keys(session, "q");
  std::string rc;
  for (int i = 0; i < 40 && rc.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    rc = readFile(rcFile);
  }
  EXPECT_EQ(rc, "0\n");
}

// An ssl = on server: the live view cannot read the encrypted connection's
// statements, and says so in its header with a hint.
TEST(TopTool, LiveViewShowsEncryptedConnections) {
  if (!std::filesystem::exists(kTool)) GTEST_SKIP() << "bf-query-top not built";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to capture";
  if (auto why = bf::testing::PgServer::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  if (runCommand("command -v tmux >/dev/null && command -v openssl >/dev/null").status != 0)
    GTEST_SKIP() << "tmux or openssl not installed";
  const std::string ssl = ::testing::TempDir() + "/top-ssl-" + std::to_string(::getpid());
  std::filesystem::create_directories(ssl);
  ASSERT_EQ(runCommand("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout " + ssl +
                       "/server.key -out " + ssl + "/server.crt >/dev/null 2>&1 && chown postgres:postgres " + ssl +
                       "/server.key " + ssl + "/server.crt && chmod 600 " + ssl + "/server.key && chmod 755 " + ssl)
                .status,
            0);
  bf::testing::PgServer::Options opts;
  opts.extraConf = {"ssl = on", "ssl_cert_file = '" + ssl + "/server.crt'", "ssl_key_file = '" + ssl + "/server.key'"};
  bf::testing::PgServer server(opts);
  ASSERT_TRUE(server.start().ok());
  const std::string session = "bfqssl" + std::to_string(::getpid());
  ASSERT_EQ(runCommand("tmux new-session -d -s " + session + " -x 140 -y 20 '" + kTool + " --binding 127.0.0.1:" +
                       std::to_string(server.port()) + " --device lo'")
                .status,
            0);
  struct Cleanup {
    std::string session, dir;
    ~Cleanup() {
      runCommand("tmux kill-session -t " + session + " 2>/dev/null");
      std::filesystem::remove_all(dir);
    }
  } cleanup{session, ssl};
  waitFor(session, "interval");
  ASSERT_EQ(runCommand(server.clientEnv() + " PGSSLMODE=require psql -X -q -U trustuser corpus -c 'select 1' >/dev/null")
                .status,
            0);
  const std::string screen = waitFor(session, "! 1 encrypted connections", 40);
  EXPECT_NE(screen.find("encrypted not read 1"), std::string::npos) << screen;
  EXPECT_NE(screen.find("! 1 encrypted connections (SSL/GSSAPI) not read"), std::string::npos) << screen;
  EXPECT_NE(screen.find("sslmode=disable"), std::string::npos) << screen;
}

}  // namespace
