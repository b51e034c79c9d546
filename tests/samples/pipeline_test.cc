// The sample/digest side of the whole agent: corpus captures run through the
// agent against the HTTPS API stand-in, and statements that set passwords on
// a real server, captured and followed to every place their text goes.

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pgsql/decoder.h"
#include "samples/sample_stats.h"
#include "support/aggr_standin.h"
#include "support/api_standin.h"
#include "support/pg_server.h"
#include "tcp/sniffer.h"

namespace bf::samples {
namespace {

using bf::testing::ApiStandIn;
using bf::testing::PgServer;
using bf::testing::runCommand;
using bf::testing::ScratchDir;
using bf::testing::slurp;
using bf::testing::Tcpdump;

const std::string kAgent = std::string(BF_BINARY_DIR) + "/src/main/bf-pgsql-query";
const std::string kTool = std::string(BF_BINARY_DIR) + "/tools/bf-query-events/bf-query-events";
const std::string kData = BF_TEST_DATA_DIR;

// Lines that don't start with a brace are skipped, so other output may be mixed in. A line that
// does start with one but isn't valid JSON throws and fails the test.
std::vector<nlohmann::json> jsonLines(const std::string& text) {
  std::vector<nlohmann::json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] == '{') out.push_back(nlohmann::json::parse(line));
  return out;
}

// The rows of a CSV file as Python's csv module reads them.
std::vector<std::vector<std::string>> pythonCsv(const std::string& path, const ScratchDir& dir) {
  // An independent reader checks the quoting of the log: texts with commas, quotes or line breaks
  // must come back as one field. The empty newline argument leaves line breaks to the csv module.
  const std::string py = dir.file("readcsv.py");
  std::ofstream(py) << "import csv,json,sys\nprint(json.dumps(list(csv.reader(open(sys.argv[1], newline='')))))\n";
  const auto r = runCommand("/usr/bin/python3 " + py + " " + path);
  EXPECT_EQ(r.status, 0);
  return nlohmann::json::parse(r.out).get<std::vector<std::vector<std::string>>>();
}

// Runs the agent on a capture file with the query log on; returns its
// standard error.
std::string runAgent(const std::string& capture, const std::string& binding, const ApiStandIn& api,
                     const ScratchDir& dir, const std::string& extra = "", const std::string& aggrUri = "127.0.0.1:9") {
  const std::string cmd = "SSL_CERT_FILE=" + bf::testing::TestCertDir() + "/ca.pem __BF_SUPERVISOR= " + kAgent +
                          " -config-file= --dump-file " + capture + " --binding " + binding +
                          " --host-id 1 --api-token T --fetch-config=false --log-type=stderr --api-uri " + api.base() +
                          " --aggr-uri " + aggrUri + " --lock-dir " + dir.path() + " --query-log " +
                          dir.file("queries.csv") + " --block-fanout=true " + extra + " 2>" + dir.file("agent.err");
  const auto r = runCommand(cmd);
  EXPECT_EQ(r.status, 0) << slurp(dir.file("agent.err"));
  return slurp(dir.file("agent.err"));
}

// Flattens the records of all uploads into one list and keeps duplicates, so that a caller can
// detect a digest sent twice.
std::vector<nlohmann::json> uploadedDigests(const ApiStandIn& api) {
  std::vector<nlohmann::json> out;
  for (const auto& req : api.requests()) {
    if (req["path"] != "/api/v2/queries") continue;
    EXPECT_EQ(req["method"], "PUT");
    for (auto& q : nlohmann::json::parse(req["body"].get<std::string>())) out.push_back(q);
  }
  return out;
}

TEST(SamplePipeline, CorpusDigestsReachTheApiOnceAndTheQueryLog) {
  if (!std::filesystem::exists(kAgent) || !std::filesystem::exists(kTool)) GTEST_SKIP() << "agent or tool not built";
  for (const char* name : {"a-psql-simple", "b1-pgbench-simple", "b2-pgbench-extended", "b3-pgbench-prepared"}) {
    SCOPED_TRACE(name);
    const std::string capture = kData + "/" + name + "/capture.pcap";
    // What the decoder makes of the capture: each statement's first event.
    const auto events = runCommand(kTool + " --binding 127.0.0.1:54329 " + capture + " 2>/dev/null");
    ASSERT_EQ(events.status, 0);
    std::map<std::string, std::pair<std::string, std::string>> first;  // decimal id -> digest, text
    std::vector<std::string> order;
    for (const auto& e : jsonLines(events.out)) {
      // Events without a digest are left out of the expectation, so an upload or log row for one
      // of them would fail as an unknown id.
      const std::string digest = e["digest"];
      if (digest.empty()) continue;
      // The tool prints ids in hexadecimal, while the API and the query log use decimal: "ff"
      // becomes "255".
      const std::string id = std::to_string(std::stoull(e["query_id"].get<std::string>(), nullptr, 16));
      // emplace leaves an existing entry alone, so the text kept is that of the statement's first
      // event, the one the query log is compared with.
      if (first.emplace(id, std::make_pair(digest, e["text"].get<std::string>())).second) order.push_back(id);
    }
    // Keeps the comparisons below from passing on a capture that decoded to almost nothing.
    ASSERT_GT(first.size(), 3u);

    ApiStandIn api;
    ASSERT_NE(api.port(), 0);
    bf::testing::AggregatorStandIn aggr;
    ASSERT_FALSE(aggr.uri().empty());
    ScratchDir dir;
    runAgent(capture, "127.0.0.1:54329", api, dir, "", aggr.uri());

    std::map<std::string, int> seen;
    for (const auto& q : uploadedDigests(api)) {
      ASSERT_TRUE(q["id"].is_string()) << q;
      const std::string id = q["id"];
      ++seen[id];
      // Known ids here, equal set sizes and a count of one each below together prove that the
      // uploaded set is exactly the expected one, without repeats.
      ASSERT_TRUE(first.count(id)) << q;
      EXPECT_EQ(q["digest"], first[id].first);
    }
    EXPECT_EQ(seen.size(), first.size());
    for (const auto& [id, n] : seen) EXPECT_EQ(n, 1) << id;

    // The accounting of the sample/digest task reached the aggregator, and
    // its running totals agree with what the API stand-in received.
    std::map<std::string, bf::testing::AggrPoint> accounting;
    // A later point of the same name replaces the earlier one, which leaves the last running total
    // to compare with the uploads.
    for (const auto& p : aggr.points()) {
      if (p.name.find(".samples_") != std::string::npos || p.name.find(".digests") != std::string::npos)
        accounting[p.name] = p;
    }
    const std::string pre = "agents.bf_pgsql_query.";
    for (const char* name : {"samples_sent", "samples_failedsend", "samples_audit", "samples_important",
                             "samples_ratelimited", "samples_dropped", "digests_sent", "digests_discarded"}) {
      ASSERT_TRUE(accounting.count(pre + name + ".tput")) << name;
      EXPECT_EQ(accounting[pre + name + ".tput"].type, 'd') << name;
    }
    ASSERT_TRUE(accounting.count(pre + "digests.avg_tput"));
    EXPECT_EQ(accounting[pre + "digests.avg_tput"].type, 'g');
    // `seen` has one entry per distinct id, and each was uploaded once, so its size is the number
    // of digests sent.
    EXPECT_EQ(accounting[pre + "digests_sent.tput"].value, static_cast<double>(seen.size()));
    EXPECT_EQ(accounting[pre + "digests_discarded.tput"].value, 0);

    const auto rows = pythonCsv(dir.file("queries.csv"), dir);
    // One row per distinct statement, not per execution. The loop then checks that no id repeats
    // and that each is known.
    ASSERT_EQ(rows.size(), first.size());
    std::set<std::string> logged;
    for (const auto& row : rows) {
      ASSERT_EQ(row.size(), 4u);
      EXPECT_TRUE(logged.insert(row[1]).second) << row[1];
      ASSERT_TRUE(first.count(row[1])) << row[1];
      // Columns 1, 2 and 3 hold the decimal id, the digest and the text. Column 0 is not checked.
      EXPECT_EQ(row[2], first[row[1]].first);
      EXPECT_EQ(row[3], first[row[1]].second);
    }
  }
}

// Statements that set passwords, through psql and psycopg.
constexpr const char* kPasswordSql = R"SQL(
CREATE ROLE leaky_role LOGIN PASSWORD 'pw-plain-4711';
ALTER ROLE leaky_role ENCRYPTED PASSWORD 'pw''doubled-4712';
ALTER ROLE leaky_role WITH PASSWORD $tag$pw-dollar-4713$tag$ VALID UNTIL 'infinity';
ALTER USER leaky_role PASSWORD E'pw-escape\\-4714';
SELECT 'still here' AS after;
)SQL";

// Three ways a driver can carry a password. ClientCursor and sql.Literal both put it into the
// statement text before sending. The last call sends it as a bound parameter, which PostgreSQL
// does not accept in ALTER ROLE, so the error is swallowed; the value has still crossed the wire
// and is in the capture.
constexpr const char* kPasswordPy = R"PY(
import sys, psycopg
from psycopg import sql
port = int(sys.argv[1])
with psycopg.connect(host="127.0.0.1", port=port, user="trustuser", dbname="corpus",
                     application_name="live-secrets", autocommit=True) as conn:
    psycopg.ClientCursor(conn).execute("ALTER ROLE leaky_role PASSWORD %s", ("pw-param-4715",))
    conn.execute(sql.SQL("ALTER ROLE leaky_role PASSWORD {}").format(sql.Literal("pw-literal-4716")))
    try:
        conn.execute("ALTER ROLE leaky_role PASSWORD %s", ("pw-bound-4717",))
    except psycopg.Error:
        pass
)PY";

// Fragments chosen to match both the raw and the unescaped spelling: "doubled-4712" starts after
// the doubled quote, and "pw-escape" stops before the backslashes. They contain no character that
// JSON or CSV would escape, so a plain substring search works in each output.
const char* const kPasswords[] = {"pw-plain-4711", "doubled-4712",    "pw-dollar-4713", "pw-escape",
                                  "pw-param-4715", "pw-literal-4716", "pw-bound-4717"};

void expectNoPassword(const std::string& where, const std::string& text) {
  for (const char* pw : kPasswords) EXPECT_EQ(text.find(pw), std::string::npos) << where << " shows " << pw;
}

TEST(SamplePipeline, PasswordsNeverLeaveTheDecoder) {
  if (auto why = PgServer::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  if (auto why = Tcpdump::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  if (!std::filesystem::exists(kAgent) || !std::filesystem::exists(kTool)) GTEST_SKIP() << "agent or tool not built";
  const bool havePy = runCommand("/usr/bin/python3 -c 'import psycopg' 2>/dev/null").status == 0;

  PgServer server;
  ASSERT_TRUE(server.start().ok());
  ASSERT_TRUE(server.admin("ALTER ROLE trustuser CREATEROLE").ok());
  const std::string port = std::to_string(server.port());
  const std::string binding = "127.0.0.1:" + port;
  ScratchDir dir;
  const std::string pcap = dir.file("secrets.pcap");
  Tcpdump dump;
  ASSERT_TRUE(dump.start(pcap, "tcp port " + port).ok());
  std::ofstream(dir.file("secrets.sql")) << kPasswordSql;
  const auto psql =
      runCommand(server.clientEnv() + " psql -X -q -U trustuser -d corpus -f " + dir.file("secrets.sql") + " 2>&1");
  std::string py;
  if (havePy) {
    std::ofstream(dir.file("secrets.py")) << kPasswordPy;
    py = runCommand("/usr/bin/python3 " + dir.file("secrets.py") + " " + port + " 2>&1").out;
  }
  dump.stop();
  server.stop();
  ASSERT_EQ(psql.status, 0) << psql.out;
  ASSERT_NE(psql.out.find("still here"), std::string::npos) << psql.out;

  // The event tool: texts masked, nothing else changed.
  const auto tool = runCommand(kTool + " --binding " + binding + " " + pcap + " 2>/dev/null");
  ASSERT_EQ(tool.status, 0);
  expectNoPassword("event tool", tool.out);
  std::set<std::string> texts, digests;
  for (const auto& e : jsonLines(tool.out)) {
    texts.insert(e["text"].get<std::string>());
    digests.insert(e["digest"].get<std::string>());
  }
  for (const char* want :
       {"CREATE ROLE leaky_role LOGIN PASSWORD '********';", "ALTER ROLE leaky_role ENCRYPTED PASSWORD '********';",
        "ALTER ROLE leaky_role WITH PASSWORD '********' VALID UNTIL 'infinity';",
        "ALTER USER leaky_role PASSWORD '********';"}) {
    EXPECT_TRUE(texts.count(want)) << want << "\n" << tool.out;
  }
  if (havePy) {
    EXPECT_TRUE(texts.count("ALTER ROLE leaky_role PASSWORD '********'")) << tool.out << py;
  }
  EXPECT_TRUE(digests.count("create role leaky_role login password ?")) << tool.out;
  EXPECT_TRUE(digests.count("alter role leaky_role with password ? valid until ?")) << tool.out;

  // The agent: debug lines, the query log and the API.
  ApiStandIn api;
  ASSERT_NE(api.port(), 0);
  const std::string err = runAgent(pcap, binding, api, dir, "--log-level 6");
  expectNoPassword("debug lines", err);
  expectNoPassword("query log", slurp(dir.file("queries.csv")));
  std::string requests;
  for (const auto& r : api.requests()) requests += r.dump();
  expectNoPassword("API requests", requests);
  EXPECT_NE(slurp(dir.file("queries.csv")).find("PASSWORD '********'"), std::string::npos);

  // Samples: every event of the capture sampled.
  query::QueryEventQueue events(100000);
  tcp::SnifferSettings settings;
  auto sniffer = tcp::TcpConnectionSniffer::NewTcpDumpSniffer(pcap, binding, settings,
                                                              pgsql::PostgreSQLConnectionState::Factory(&events));
  ASSERT_TRUE(sniffer.ok());
  (*sniffer)->Run(100);
  events.close();
  // The capture's events as one batch, as the fan-out hands them on.
  auto batch = SharedBatch<query::QueryEventPtr>::Make();
  events.takeAll(batch.mutableItems());
  query::EventSpanQueue shared(std::max<std::size_t>(batch.items().size(), 1));
  ASSERT_TRUE(shared.send(query::EventSpan(std::move(batch))));
  shared.close();
  class SampleAll final : public analytics::Filter {
  public:
    analytics::FilterResult Check(Time, analytics::Event&, analytics::FilterResult r) override {
      return r.with(analytics::FilterResult::kSample);
    }
  };
  SampleQueue samples(100000);
  StateQueue states(100000);
  SampleStatsIo io;
  io.events = &shared;
  io.samples = &samples;
  io.states = &states;
  SampleStatsOptions so;
  so.dryRun = true;
  SampleStats(analytics::FilterChain({std::make_shared<SampleAll>()}), so, io);
  std::string sampleTexts;
  int masked = 0;
  while (auto s = samples.tryRecv()) {
    sampleTexts += s->Text + "\n";
    masked += s->Text.find("'********'") != std::string::npos;
  }
  expectNoPassword("samples", sampleTexts);
  EXPECT_GE(masked, 4) << sampleTexts;
}

}  // namespace
}  // namespace bf::samples
