// End-to-end runs of the whole agent on real pgbench captures: the agent reads
// the capture file and sends its per-second metrics to bf-aggr-listen, which
// stands in for the aggregator (UDP text lines, UDP binary frames, and binary
// frames over a Unix-domain stream socket). The received per-query metrics are
// checked against the server's own statement log (truth.csv) and against the
// query events that bf-query-events decodes from the same capture.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "support/csv.h"
#include "support/temp_dir.h"

namespace {

using bf::testing::TempDir;

const std::string kDataDir = BF_TEST_DATA_DIR;
const std::string kBinDir = BF_BINARY_DIR;
const std::string kAgent = kBinDir + "/src/main/bf-pgsql-query";
const std::string kListener = kBinDir + "/tools/bf-aggr-listen/bf-aggr-listen";
const std::string kEventsTool = kBinDir + "/tools/bf-query-events/bf-query-events";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

off_t fileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

using Child = bf::testing::ChildProcess;

// One decoded query event, as bf-query-events prints it.
struct Event {
  std::string action;
  std::string queryId;
  std::string text;
  std::int64_t durationUs = 0;
  bool cursor = false;
};

// Per-query key of the metrics: the action's first letter and the query id,
// as in "host.queries.<letter>.<id>".
using Key = std::pair<char, std::string>;

std::vector<Event> decodeEvents(const std::string& capture, const std::string& dir) {
  const std::string out = dir + "/events.jsonl";
  Child tool({kEventsTool, "--binding", "127.0.0.1:54329", capture}, out, dir + "/events.err");
  EXPECT_GT(tool.pid(), 0);
  EXPECT_EQ(tool.waitExit(60), 0) << readFile(dir + "/events.err");
  std::vector<Event> events;
  std::istringstream in(readFile(out));
  for (std::string line; std::getline(in, line);) {
    const auto j = nlohmann::json::parse(line);
    events.push_back({j.at("action").get<std::string>(), j.at("query_id").get<std::string>(),
                      j.at("text").get<std::string>(), j.at("duration_us").get<std::int64_t>(),
                      j.at("cursor").get<bool>()});
  }
  return events;
}

// Executions per metric key according to the server's log. A statement is
// tied to its query id through the event that carried its text: a simple
// query's event has the statement as sent, and a prepared statement's
// "prepare" event has the text with its $n placeholders, which is what the
// server logs for every execution of it. Server phases map to the action
// letters: simple -> q, parse -> p, execute -> e.
std::map<Key, std::int64_t> expectedExecutions(const std::string& truthPath, const std::vector<Event>& events) {
  std::map<std::string, std::string> idOfText;
  for (const auto& e : events) {
    if (e.action != "query" && e.action != "prepare") continue;
    const auto [it, added] = idOfText.emplace(e.text, e.queryId);
    EXPECT_EQ(it->second, e.queryId) << "one text, two query ids: " << e.text;
  }
  const auto rows = bf::testing::parseCsv(readFile(truthPath));
  EXPECT_GT(rows.size(), 1u);
  const auto& header = rows.at(0);
  const auto column = [&](const std::string& name) {
    return static_cast<std::size_t>(std::find(header.begin(), header.end(), name) - header.begin());
  };
  const std::size_t phaseCol = column("phase"), statementCol = column("statement");
  std::map<Key, std::int64_t> want;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const auto& phase = rows[i].at(phaseCol);
    const char letter = phase == "simple" ? 'q' : phase == "execute" ? 'e' : phase == "parse" ? 'p' : 0;
    if (letter == 0) continue;
    const auto it = idOfText.find(rows[i].at(statementCol));
    if (it == idOfText.end()) {
      ADD_FAILURE() << "no decoded event carries the logged statement: " << rows[i].at(statementCol);
      continue;
    }
    ++want[{letter, it->second}];
  }
  return want;
}

// One line printed by bf-aggr-listen: host timestamp name value type.
struct Received {
  std::uint64_t host = 0;
  std::uint32_t ts = 0;
  std::string name;
  double value = 0;
  char type = 0;
};

std::vector<Received> parseReceived(const std::string& text) {
  std::vector<Received> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    Received r;
    std::istringstream ls(line);
    ls >> r.host >> r.ts >> r.name >> r.value >> r.type;
    EXPECT_FALSE(ls.fail()) << "unreadable listener line: " << line;
    out.push_back(r);
  }
  return out;
}

// Reports of one query: one element per second in which it had executions.
struct QueryReports {
  std::vector<double> tput, timeUs, p99Us;
};

enum class Transport { UdpText, UdpBinary, UnixBinary };

struct Scenario {
  const char* name;
  const char* capture;  // under the test data directory
  const char* truth;    // the server's log of the capture, or nullptr when there is none
  Transport transport;
};

void PrintTo(const Scenario& sc, std::ostream* os) {
  *os << sc.name;
}

// Runs the listener and the agent on one capture; returns the listener's lines.
std::vector<Received> runAgent(const std::string& capture, Transport transport, const TempDir& tmp) {
  const std::string ready = tmp.path() + "/ready";
  std::vector<std::string> listenArgs{kListener, "--ready-file", ready};
  if (transport == Transport::UnixBinary) {
    listenArgs.insert(listenArgs.end(), {"--unix", tmp.path() + "/aggr.sock"});
  } else {
    listenArgs.insert(listenArgs.end(), {"--udp", "127.0.0.1:0"});  // the listener picks a free port
  }
  const std::string received = tmp.path() + "/received.txt";
  Child listener(listenArgs, received, tmp.path() + "/listener.err");
  EXPECT_GT(listener.pid(), 0);
  const auto readyBy = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (fileSize(ready) <= 0 && std::chrono::steady_clock::now() < readyBy) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string uri = readFile(ready);
  while (!uri.empty() && (uri.back() == '\n' || uri.back() == ' ')) uri.pop_back();
  EXPECT_FALSE(uri.empty()) << readFile(tmp.path() + "/listener.err");

  // Every address stays on loopback: the API address is a closed local port,
  // and no configuration is fetched. A lock directory of its own lets runs
  // proceed in parallel.
  const std::string agentErr = tmp.path() + "/agent.err";
  Child agent({kAgent, "--dump-file", capture, "--binding", "127.0.0.1:54329", "--host-id", "1", "--api-token", "T",
               "--fetch-config=false", "--log-type=stderr", "--api-uri", "http://127.0.0.1:9/api", "--aggr-uri", uri,
               "--lock-dir", tmp.path(),
               std::string("--aggr-bin-proto=") + (transport == Transport::UdpText ? "false" : "true")},
              tmp.path() + "/agent.out", agentErr);
  EXPECT_GT(agent.pid(), 0);
  EXPECT_EQ(agent.waitExit(60), 0) << readFile(agentErr);

  // Datagrams may still wait in the listener's socket: stop it once its output
  // has been quiet for a while.
  off_t last = -1;
  for (int quiet = 0; quiet < 4;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const off_t now = fileSize(received);
    quiet = now == last ? quiet + 1 : 0;
    last = now;
  }
  EXPECT_EQ(listener.stop(SIGTERM, 10), 0);
  EXPECT_EQ(readFile(tmp.path() + "/listener.err"), "");
  return parseReceived(readFile(received));
}

// The reported p99 of one second with m executions must lie between the exact
// values around rank 0.99*m, widened by the quantile stream's rank error. The
// second's executions are a subset of all n executions of the query, and the
// r-th smallest of any m of them lies between the r-th and the (r + n - m)-th
// smallest of all n; so no exact grouping of events into seconds is needed,
// and when all executions fall in one second the check is exact. Event
// durations are whole microseconds (truncated), the report has fractions.
// With `rankSlack` >= 0 that many ranks (plus 2) replace the stream's bound.
void checkP99(const std::string& what, double reported, std::int64_t m, const std::vector<std::int64_t>& sorted,
              double rankSlack) {
  const auto n = static_cast<std::int64_t>(sorted.size());
  ASSERT_GT(m, 0);
  ASSERT_LE(m, n);
  const double eps = 0.01, q = 0.99;
  // Below the insert buffer's size the stream answers from the sorted values;
  // above it the targeted summary may be off by its rank error bound.
  const double bound = m < 500 ? 2 : rankSlack >= 0 ? rankSlack + 2 : 3 * eps * static_cast<double>(m) + 2;
  const double target = q * static_cast<double>(m);
  const auto lo = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(target - bound)) - 1, 0, n - 1);
  const auto hi = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::ceil(target + bound)) + (n - m), 0, n - 1);
  EXPECT_GE(reported, static_cast<double>(sorted[lo])) << what << " m=" << m << " n=" << n;
  EXPECT_LT(reported, static_cast<double>(sorted[hi] + 1)) << what << " m=" << m << " n=" << n;
}

// Runs one scenario and checks everything; `p99RankSlack` as for checkP99.
void runScenario(const Scenario& sc, double p99RankSlack) {
  for (const auto& bin : {kAgent, kListener, kEventsTool}) {
    ASSERT_EQ(::access(bin.c_str(), X_OK), 0) << bin << " is not built";
  }
  const std::string capture = kDataDir + "/" + sc.capture;
  TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());

  const auto events = decodeEvents(capture, tmp.path());
  ASSERT_FALSE(events.empty());
  std::map<Key, std::int64_t> want;
  if (sc.truth != nullptr) {
    want = expectedExecutions(kDataDir + "/" + sc.truth, events);
    ASSERT_FALSE(want.empty());
  }

  std::map<Key, std::vector<std::int64_t>> durations;  // sorted, microseconds
  for (const auto& e : events) {
    // Every pgbench execution is measured (positive duration, no cursor), so
    // each one is counted once in .tput and enters the quantile stream once.
    ASSERT_FALSE(e.cursor);
    ASSERT_GT(e.durationUs, 0);
    durations[{e.action.at(0), e.queryId}].push_back(e.durationUs);
  }
  for (auto& [key, d] : durations) std::sort(d.begin(), d.end());

  const auto received = runAgent(capture, sc.transport, tmp);
  ASSERT_FALSE(received.empty());

  std::map<Key, QueryReports> reports;
  double announced = 0;  // points the sender says it put in its samples
  std::int64_t samples = 0;
  const std::string prefix = "host.queries.";
  for (const auto& r : received) {
    EXPECT_EQ(r.host, 1u) << r.name;
    // Text lines carry no timestamp; binary frames carry the report's second.
    if (sc.transport == Transport::UdpText) {
      EXPECT_EQ(r.ts, 0u) << r.name;
    } else {
      EXPECT_GT(r.ts, 1600000000u) << r.name;
    }
    if (r.name == "agents.bf_pgsql_query.metrics_sent.count") {
      announced += r.value;
      ++samples;
      continue;
    }
    if (r.name.compare(0, prefix.size(), prefix) != 0) continue;
    // host.queries.<letter>.<16 hex digits>.<metric>
    const std::string rest = r.name.substr(prefix.size());
    if (rest.size() < 20 || rest[1] != '.' || rest[18] != '.') continue;  // tagged families and the like
    const Key key{rest[0], rest.substr(2, 16)};
    const std::string metric = rest.substr(19);
    EXPECT_EQ(r.type, 'c') << r.name;
    auto& rep = reports[key];
    if (metric == "tput") rep.tput.push_back(r.value);
    if (metric == "time_us") rep.timeUs.push_back(r.value);
    if (metric == "p99_latency_us") rep.p99Us.push_back(r.value);
  }
  // Nothing lost on the way: every sample announces how many points it holds
  // besides the announcement itself.
  EXPECT_GT(samples, 0);
  EXPECT_EQ(static_cast<double>(received.size()), announced + static_cast<double>(samples));

  // Every statement of the server's log is reported with its execution count,
  // and nothing else is reported per query.
  if (sc.truth == nullptr) {
    for (const auto& [key, d] : durations) want[key] = static_cast<std::int64_t>(d.size());
  }
  for (const auto& [key, count] : want) {
    SCOPED_TRACE(std::string(1, key.first) + "." + key.second);
    const auto it = reports.find(key);
    ASSERT_NE(it, reports.end()) << "no metrics for a logged statement";
    double tput = 0;
    for (double v : it->second.tput) tput += v;
    EXPECT_EQ(tput, static_cast<double>(count));
  }
  for (const auto& [key, rep] : reports) {
    EXPECT_TRUE(want.count(key)) << "metrics for a statement the server never ran: " << key.first << "." << key.second;
  }

  for (const auto& [key, rep] : reports) {
    const std::string what = std::string(1, key.first) + "." + key.second;
    SCOPED_TRACE(what);
    const auto dit = durations.find(key);
    ASSERT_NE(dit, durations.end());
    const auto& sorted = dit->second;
    // One .tput, .time_us and .p99_latency_us per second with executions, in
    // the order of the seconds.
    ASSERT_EQ(rep.timeUs.size(), rep.tput.size());
    ASSERT_EQ(rep.p99Us.size(), rep.tput.size());

    // .time_us: each second truncates its nanosecond sum to microseconds, the
    // events truncate each duration: the sums differ by less than 1 µs per event.
    double timeUs = 0;
    for (double v : rep.timeUs) timeUs += v;
    std::int64_t eventUs = 0;
    for (auto d : sorted) eventUs += d;
    const auto n = static_cast<std::int64_t>(sorted.size());
    EXPECT_GE(timeUs, static_cast<double>(eventUs));
    EXPECT_LT(timeUs, static_cast<double>(eventUs + n));
    double tput = 0;
    for (double v : rep.tput) tput += v;
    EXPECT_EQ(tput, static_cast<double>(n)) << "executions reported vs decoded";

    for (std::size_t s = 0; s < rep.tput.size(); ++s) {
      checkP99(what + " second " + std::to_string(s), rep.p99Us[s], static_cast<std::int64_t>(rep.tput[s]), sorted,
               p99RankSlack);
    }
  }
}

class AgentEndToEnd : public ::testing::TestWithParam<Scenario> {};

TEST_P(AgentEndToEnd, PerQueryMetricsMatchServerLogAndEvents) {
  runScenario(GetParam(), -1);
}

constexpr const char* kSimple = "b1-pgbench-simple/capture.pcap";
constexpr const char* kSimpleTruth = "b1-pgbench-simple/truth.csv";
constexpr const char* kPrepared = "b3-pgbench-prepared/capture.pcap";
constexpr const char* kPreparedTruth = "b3-pgbench-prepared/truth.csv";

INSTANTIATE_TEST_SUITE_P(
    Pgbench, AgentEndToEnd,
    ::testing::Values(Scenario{"SimpleUdpText", kSimple, kSimpleTruth, Transport::UdpText},
                      Scenario{"SimpleUdpBinary", kSimple, kSimpleTruth, Transport::UdpBinary},
                      Scenario{"PreparedUdpText", kPrepared, kPreparedTruth, Transport::UdpText},
                      Scenario{"PreparedUdpBinary", kPrepared, kPreparedTruth, Transport::UdpBinary},
                      Scenario{"PreparedUnixBinary", kPrepared, kPreparedTruth, Transport::UnixBinary},
                      // Fewer than 500 executions per statement: the p99 is exact.
                      Scenario{"SimpleHeadUdpBinary", "e2e/b1-pgbench-simple-head.pcap", nullptr,
                               Transport::UdpBinary}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

// The runs above allow the stream's stated bound (3% of the executions at
// 0.99). The p99 of a second should in fact be within 1% of its executions
// (8 ranks at 800 executions a second): a merge that leaves the rank of the
// elements it inserted uncertain by the whole invariant answers from the bottom.
TEST(AgentEndToEndStrict, P99WithinOnePercentAboveFiveHundredExecutions) {
  runScenario(Scenario{"PreparedUdpBinary", kPrepared, kPreparedTruth, Transport::UdpBinary}, 8);
}

}  // namespace
