#include "exporter/endpoint.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include <httplib.h>

#include <cstring>
#include <ctime>

#include "support/query_event_double.h"
#include "exporter/exposition.h"
#include "prometheus_server.h"
#include "support/pg_server.h"

namespace bf::exporter {
namespace {

using analytics::testing::TestEvent;

// Digests a client can make the decoder produce: quotes, backslashes, line
// breaks, control characters and bytes that are not UTF-8.
const std::vector<std::string> kNastyDigests = {
    "select 'it''s' || \"col\" from t",
    "select e'\\\\' as backslash, '\\n' as esc",
    "select ?\nfrom t\r\nwhere x = ?",
    std::string("select \x01\x7f\xff\xfe ?", 10) + " \xC3\x28 \xE2\x82",
    "select '\xE2\x82\xAC' -- a euro sign, whole",
    "select \xC2\x9B" "2J \xC2\x9D" "0;title \xC2\x80 -- C1 controls: CSI, OSC",
};

std::unique_ptr<MetricsEndpoint> startEndpoint(std::size_t maxQueries = 500) {
  EndpointInfo info;
  info.version = "1.7.913";
  auto e = MetricsEndpoint::Start({"127.0.0.1", 0}, maxQueries, info);
  EXPECT_TRUE(e) << (e ? "" : e.error().text());
  return e ? std::move(*e) : nullptr;
}

// Digest i is accounted i + 1 times, so the five digests make 1 + 2 + 3 + 4 + 5 = 15 calls, the
// sum the Prometheus test waits for.
void feedNasty(MetricsEndpoint& ep) {
  for (std::size_t i = 0; i < kNastyDigests.size(); ++i) {
    TestEvent ev;
    // Consecutive ids from 0x1000 let a test get from a query_id label back to the index of its
    // digest.
    ev.queryId = 0x1000 + i;
    ev.digest = kNastyDigests[i];
    ev.database = "db \"quoted\"\n";
    ev.user = "user\\name";
    ev.verb = "select";
    // Only the first event fails, and it is accounted once, so 42P01 must end up with a count of
    // exactly 1.
    ev.error = i == 0 ? "42P01" : "";
    for (int n = 0; n <= static_cast<int>(i); ++n) ep.account(ev);
  }
}

TEST(ListenAddressTest, Forms) {
  // An empty host means all IPv4 interfaces, and an IPv6 host needs brackets, which are stripped
  // from the result. Port 0 is valid, while a missing, negative or above-65535 port is not.
  const struct {
    const char* text;
    const char* host;  // nullptr: invalid
    // Not compared in the invalid rows, where 0 is just a filler.
    int port;
  } cases[] = {
      {"127.0.0.1:9477", "127.0.0.1", 9477}, {"[::1]:9477", "::1", 9477}, {":9477", "0.0.0.0", 9477},
      {"localhost:0", "localhost", 0},       {"127.0.0.1", nullptr, 0},   {"::1:9477", nullptr, 0},
      {"127.0.0.1:", nullptr, 0},            {"h:65536", nullptr, 0},     {"h:-1", nullptr, 0},
      {"[::1]9477", nullptr, 0},             {"", nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = ParseListenAddress(c.text);
    if (c.host == nullptr) {
      ASSERT_FALSE(a);
      // The message must contain the option name, so that a user can tell which setting was
      // refused.
      EXPECT_NE(a.error().text().find("metrics-listen"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port, c.port);
  }
}

TEST(ExpositionTest, AcceptHeaderChoosesTheFormat) {
  // OpenMetrics has to be named and to outweigh plain text: at q=0.3 against 0.5 it loses, q=0
  // refuses it, and a bare wildcard or an empty header falls back to text.
  const struct {
    const char* accept;
    ExpositionFormat want;
  } cases[] = {
      // What Prometheus 2.42 sends.
      {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;q=0.75,"
       "text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       ExpositionFormat::OpenMetrics},
      {"", ExpositionFormat::Text004},
      {"text/plain;version=0.0.4", ExpositionFormat::Text004},
      {"*/*", ExpositionFormat::Text004},
      {"application/openmetrics-text; version=1.0.0; q=0.3, text/plain; q=0.5", ExpositionFormat::Text004},
      {"application/openmetrics-text;q=0", ExpositionFormat::Text004},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept);
    EXPECT_EQ(NegotiateFormat(c.accept), c.want);
  }
}

TEST(ExpositionTest, LabelValuesAreEscapedAndMadeUtf8) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"a\"b", "a\\\"b"},
      {"a\\b", "a\\\\b"},
      {"a\nb", "a\\nb"},
      {"a\rb\tc\x7f", "a b c "},
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},                       // whole sequence kept
      {"\xff", "\xEF\xBF\xBD"},                               // stray byte
      {"\xC3\x28", "\xEF\xBF\xBD("},                          // broken sequence
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},               // cut short
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},               // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      // C1 controls (CSI, OSC): the value holds \u009b, never the raw control.
      {"a\xC2\x9B" "2J\xC2\x9D" "0\xC2\x80\xC2\xA0", "a\\\\u009b2J\\\\u009d0\\\\u0080\xC2\xA0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    AppendLabelValue(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

// The lines that differ between the formats, and the shapes Prometheus
// relies on: counters' "_total", cumulative "le" buckets, the info metric,
// "# EOF" last.
TEST(ExpositionTest, FormatsDifferWhereTheyMust) {
  StatementTable t(1);
  StatementCounters d;
  d.calls = 1;
  d.durationNs = 250000;
  d.bands[LatencyBand(d.durationNs)] = 1;
  t.add(0xab, "db", "u", "select", "select ?", d);
  d.durationNs = 2000000000;
  d.bands = {};
  d.bands[12] = 1;
  t.add(0xcd, "db", "u", "update", "update t set x = ?", d);  // evicts 0xab into "other"
  StatementSnapshot s;
  t.snapshot(s);
  SortSeries(s);
  AgentHealth h;
  h.devices.push_back({"lo", 10, 1, 2, 3, 4, {{"truncated", 5}}, 6});
  h.queueDrops = {{"metrics-endpoint", 7}};
  h.digestLevel = 1;
  h.streamMemoryDrops = 9;

  std::string text, om;
  WriteExposition(ExpositionFormat::Text004, s, 1, h, text);
  WriteExposition(ExpositionFormat::OpenMetrics, s, 1, h, om);
  const std::string cd = "query_id=\"00000000000000cd\",db=\"db\",user=\"u\",verb=\"update\"";
  const std::string other = "query_id=\"other\",db=\"\",user=\"\",verb=\"\"";
  for (const std::string& body : std::vector<std::string>{text, om}) {
    for (const std::string& line : std::vector<std::string>{
             "bf_pgsql_query_statement_calls_total{" + cd + "} 1\n",
             "bf_pgsql_query_statement_calls_total{" + other + "} 1\n",
             "bf_pgsql_query_statement_seconds_total{" + cd + "} 2\n",
             "bf_pgsql_query_statement_seconds_total{" + other + "} 0.00025\n",
             "bf_pgsql_query_statement_duration_seconds_bucket{" + other + ",le=\"0.0001\"} 0\n",
             "bf_pgsql_query_statement_duration_seconds_bucket{" + other + ",le=\"0.0005\"} 1\n",
             "bf_pgsql_query_statement_duration_seconds_bucket{" + other + ",le=\"+Inf\"} 1\n",
             "bf_pgsql_query_statement_duration_seconds_bucket{" + cd + ",le=\"1.0\"} 0\n",
             "bf_pgsql_query_statement_duration_seconds_count{" + cd + "} 1\n",
             "bf_pgsql_query_statement_digest_info{query_id=\"00000000000000cd\",digest=\"update t set x = ?\"} 1\n",
             "bf_pgsql_query_statement_evictions_total 1\n",
             "bf_pgsql_query_capture_decode_errors_total{device=\"lo\",status=\"truncated\"} 5\n",
             "bf_pgsql_query_capture_cut_frames_total{device=\"lo\"} 6\n",
             "bf_pgsql_query_dropped_events_total{consumer=\"metrics-endpoint\"} 7\n",
             "bf_pgsql_query_digest_level 1\n",
             "bf_pgsql_query_stream_memory_drops_total 9\n",
         }) {
      EXPECT_NE(body.find(line), std::string::npos) << line;
    }
  }
  EXPECT_NE(text.find("# TYPE bf_pgsql_query_statement_calls_total counter\n"), std::string::npos);
  EXPECT_NE(om.find("# TYPE bf_pgsql_query_statement_calls counter\n"), std::string::npos);
  EXPECT_NE(text.find("# TYPE bf_pgsql_query_statement_digest_info gauge\n"), std::string::npos);
  EXPECT_NE(om.find("# TYPE bf_pgsql_query_statement_digest info\n"), std::string::npos);
  EXPECT_EQ(text.find("# EOF"), std::string::npos);
  ASSERT_GE(om.size(), 6u);
  EXPECT_EQ(om.substr(om.size() - 6), "# EOF\n");
}

// Encrypted connections nobody read: the wire's encrypted ones less those the
// TLS probes read; the probes' own families only when they run.
TEST(MetricsEndpointTest, EncryptedConnectionsNotRead) {
  struct Case {
    bool probe;
    std::uint64_t encrypted, read, lost;
    std::string unread;
  };
  for (const Case& c : {Case{false, 5, 0, 0, "5"}, Case{true, 5, 3, 2, "2"}, Case{true, 2, 4, 0, "0"}}) {
    SCOPED_TRACE(c.unread);
    AgentHealth h;
    h.devices.push_back({"lo", 0, 0, 0, 0, c.encrypted, {}});
    h.devices.push_back({"tls-probe", 0, 0, 0, 0, 0, {}});
    h.tlsProbe = c.probe;
    h.tlsProbeConnections = c.read;
    h.tlsProbeLostRecords = c.lost;
    std::string text;
    WriteExposition(ExpositionFormat::Text004, StatementSnapshot{}, 1, h, text);
    EXPECT_NE(text.find("\nbf_pgsql_query_encrypted_unread_connections " + c.unread + "\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("bf_pgsql_query_tls_probe_lost_records_total " + std::to_string(c.lost) + "\n") !=
                  std::string::npos,
              c.probe);
    EXPECT_EQ(text.find("bf_pgsql_query_tls_probe_connections_total " + std::to_string(c.read) + "\n") !=
                  std::string::npos,
              c.probe);
  }
}

TEST(MetricsEndpointTest, ServesBothFormatsOverHttp) {
  auto ep = startEndpoint();
  ASSERT_TRUE(ep);
  feedNasty(*ep);
  httplib::Client c("127.0.0.1", ep->port());
  auto plain = c.Get("/metrics");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 200);
  EXPECT_EQ(plain->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  auto om = c.Get("/metrics", {{"Accept", "application/openmetrics-text;version=1.0.0"}});
  ASSERT_TRUE(om);
  EXPECT_EQ(om->get_header_value("Content-Type"), "application/openmetrics-text; version=1.0.0; charset=utf-8");
  EXPECT_EQ(om->body.substr(om->body.size() - 6), "# EOF\n");
  auto other = c.Get("/other");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
  // A browser at the root finds its way to the metrics.
  auto root = c.Get("/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->status, 200);
  EXPECT_EQ(root->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(root->body.find("<a href=\"/metrics\">"), std::string::npos) << root->body;
  // The agent's version and the standard process figures, as Prometheus
  // client libraries name them.
  EXPECT_NE(plain->body.find("\nbf_pgsql_query_build_info{version=\"1.7.913\",compiler=\"gcc "), std::string::npos);
  EXPECT_NE(om->body.find("# TYPE bf_pgsql_query_build info\n"), std::string::npos);
  // A fresh test process may not have used a clock tick of CPU yet.
  const auto value = [&](const char* family) {
    const auto at = plain->body.find(std::string("\n") + family);
    EXPECT_NE(at, std::string::npos) << family;
    return at == std::string::npos ? -1.0 : std::stod(plain->body.substr(at + 1 + std::strlen(family)));
  };
  EXPECT_GE(value("process_cpu_seconds_total "), 0);
  for (const char* family : {"process_resident_memory_bytes ", "process_open_fds ", "process_max_fds "})
    EXPECT_GT(value(family), 0) << family;
  const auto start = plain->body.find("\nprocess_start_time_seconds ");
  const double started = std::stod(plain->body.substr(start + 28));
  EXPECT_NEAR(started, static_cast<double>(std::time(nullptr)), 3600) << "seconds since 1970, not since boot";
  // Byte by byte: no C0 control but the line ends, no C1 control (CSI, OSC)
  // from the digests' labels, in either format.
  for (const std::string* body : {&plain->body, &om->body}) {
    for (std::size_t i = 0; i < body->size(); ++i) {
      const auto b = static_cast<unsigned char>((*body)[i]);
      EXPECT_TRUE(b >= 0x20 || b == '\n') << "control byte " << int{b} << " at " << i;
      if (b == 0xC2 && i + 1 < body->size()) {
        EXPECT_GT(static_cast<unsigned char>((*body)[i + 1]), 0x9F) << "C1 control at " << i;
      }
    }
  }
  EXPECT_NE(plain->body.find("select \\\\u009b2J \\\\u009d0;title \\\\u0080"), std::string::npos);
}

TEST(MetricsEndpointTest, BusyAddressIsAClearError) {
  auto first = startEndpoint();
  ASSERT_TRUE(first);
  // The first endpoint stays alive to the end of the test, so its port is certain to be taken.
  auto second = MetricsEndpoint::Start({"127.0.0.1", first->port()}, 10);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().text().find("cannot listen on 127.0.0.1:" + std::to_string(first->port())),
            std::string::npos)
      << second.error().text();
}

// The consumer accounts while scrapes read: every event counted once, and
// no scrape sees a torn table (its calls never go down).
TEST(MetricsEndpointTest, ConsumerAndScrapesRunTogether) {
  auto ep = startEndpoint(50);
  ASSERT_TRUE(ep);
  query::EventSpanQueue events(64);
  std::thread consumer([&] { ep->Consume(events); });
  std::thread scraper([&] {
    httplib::Client c("127.0.0.1", ep->port());
    double last = 0;
    for (int i = 0; i < 20; ++i) {
      auto r = c.Get("/metrics");
      ASSERT_TRUE(r);
      const std::string name = "\nbf_pgsql_query_events_total ";
      const auto at = r->body.find(name);
      ASSERT_NE(at, std::string::npos);
      const double n = std::stod(r->body.substr(at + name.size()));
      EXPECT_GE(n, last);
      last = n;
    }
  });
  for (int i = 0; i < 20000; ++i) {
    auto ev = std::make_shared<TestEvent>();
    ev->queryId = static_cast<std::uint64_t>(i % 100);
    ev->duration = Duration(1000 + i % 1000);
    ASSERT_TRUE(events.send(query::EventSpan::Of(ev)));
  }
  events.close();
  consumer.join();
  scraper.join();
  const std::string body = ep->render("", nullptr);
  EXPECT_NE(body.find("\nbf_pgsql_query_events_total 20000\n"), std::string::npos);
  EXPECT_NE(body.find("bf_pgsql_query_statement_series 50\n"), std::string::npos);
}

TEST(MetricsEndpointTest, PromtoolAcceptsAScrape) {
  if (::access("/usr/bin/promtool", X_OK) != 0) GTEST_SKIP() << "promtool is not installed";
  auto ep = startEndpoint();
  ASSERT_TRUE(ep);
  feedNasty(*ep);
  const std::string path = "/tmp/bf-promtool-" + std::to_string(::getpid()) + ".txt";
  {
    // The inner scope closes the stream, so the whole scrape is on disk before promtool reads it.
    std::ofstream out(path);
    out << ep->render("", nullptr);
  }
  const auto r = testing::runCommand("promtool check metrics < " + path + " 2>&1");
  std::remove(path.c_str());
  EXPECT_EQ(r.status, 0) << r.out;
  // Output must be empty as well, so a remark from promtool fails the test whatever the exit
  // status.
  EXPECT_EQ(r.out, "") << r.out;
}

// A real Prometheus scrapes the endpoint (in OpenMetrics, which it asks for
// first) while digests, databases and users hold every awkward byte; what it
// stores must be what was sent, made UTF-8.
TEST(MetricsEndpointTest, PrometheusScrapesAwkwardText) {
  if (auto why = testing::PrometheusServer::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  auto ep = startEndpoint();
  ASSERT_TRUE(ep);
  feedNasty(*ep);
  testing::PrometheusServer prom;
  ASSERT_TRUE(prom.start("127.0.0.1:" + std::to_string(ep->port())));
  Result<double> calls = Error("not yet");
  for (int i = 0; i < 150 && (!calls || *calls != 21); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    calls = prom.scalar("sum(bf_pgsql_query_statement_calls_total)");
  }
  auto health = prom.targetHealth();
  ASSERT_TRUE(health);
  EXPECT_EQ(health->first, "up") << health->second;
  ASSERT_TRUE(calls) << calls.error().text();
  EXPECT_EQ(*calls, 21);

  auto info = prom.query("bf_pgsql_query_statement_digest_info");
  ASSERT_TRUE(info);
  ASSERT_EQ(info->size(), kNastyDigests.size());
  for (const auto& sample : *info) {
    const std::uint64_t id = std::stoull(sample["metric"]["query_id"].get<std::string>(), nullptr, 16);
    std::string want;
    AppendLabelValue(want, kNastyDigests.at(id - 0x1000));
    // Undo the three escapes to get the stored value.
    std::string stored;
    for (std::size_t i = 0; i < want.size(); ++i) {
      if (want[i] == '\\' && i + 1 < want.size()) {
        ++i;
        stored += want[i] == 'n' ? '\n' : want[i];
      } else {
        stored += want[i];
      }
    }
    EXPECT_EQ(sample["metric"]["digest"].get<std::string>(), stored);
  }
  auto byDb = prom.scalar("sum(bf_pgsql_query_statement_calls_total{db=\"db \\\"quoted\\\"\\n\",user=\"user\\\\name\"})");
  ASSERT_TRUE(byDb) << byDb.error().text();
  EXPECT_EQ(*byDb, 21);
  auto errors = prom.scalar("bf_pgsql_query_sqlstate_errors_total{sqlstate=\"42P01\"}");
  ASSERT_TRUE(errors) << errors.error().text();
  EXPECT_EQ(*errors, 1);
}

}  // namespace
}  // namespace bf::exporter
