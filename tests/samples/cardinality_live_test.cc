// Cardinality control against a real PostgreSQL server: a client that sends
// ever-new statement shapes, each tagged with a value unique per request, is
// captured with tcpdump and decoded by the real sniffer and decoder. Its
// events drive the accounting task's distinct-statement detector and the
// metrics task's tag rate detector on simulated time; the digest level rises,
// the tag is blacklisted, and both reactions reach the HTTPS API stand-in.

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <unordered_set>

#include <gtest/gtest.h>

#include "analytics/query_metrics.h"
#include "analytics/tagrate.h"
#include "api/client.h"
#include "api/httptransport.h"
#include "digest/digest.h"
#include "digest/digestlevel.h"
#include "pgsql/decoder.h"
#include "samples/tracking.h"
#include "support/api_standin.h"
#include "support/pg_server.h"
#include "tcp/sniffer.h"

namespace bf::samples {
namespace {

using bf::testing::ApiStandIn;
using bf::testing::PgServer;
using bf::testing::runCommand;
using bf::testing::ScratchDir;
using bf::testing::Tcpdump;

constexpr int kBursts = 100;      // one burst is one simulated second of traffic
constexpr int kPerBurst = 120;    // new statements per burst
constexpr std::int64_t kGap = 5;  // simulated seconds from one burst to the next
constexpr std::int64_t kT0 = 1700000000;
constexpr const char* kMarker = "SELECT 'next second'";

// A number written in letters: digests replace the digits of names.
std::string letters(int n) {
  std::string out;
  do {
    out += static_cast<char>('a' + n % 26);
    n /= 26;
  } while (n != 0);
  return out;
}

// The client's script: bursts of statements of a new shape each (three
// column aliases named per statement), tagged req=<unique> and app=web,
// each burst closed by a marker statement.
std::string workload() {
  std::string sql;
  int n = 0;
  for (int b = 0; b < kBursts; ++b) {
    for (int i = 0; i < kPerBurst; ++i, ++n) {
      const std::string id = letters(n);
      sql += "/* app=web req=r" + std::to_string(n) + " */ SELECT " + std::to_string(n) + " AS alpha_" + id +
             ", 2 AS beta_" + id + ", 3 AS gamma_" + id + ";\n";
    }
    sql += std::string(kMarker) + ";\n";
  }
  return sql;
}

api::net::Getenv trustTestAuthority() {
  const std::string ca = bf::testing::TestCertDir() + "/ca.pem";
  return [ca](const std::string& name) -> std::optional<std::string> {
    if (name == "SSL_CERT_FILE") return ca;
    return std::nullopt;
  };
}

TEST(CardinalityLive, NewShapesRaiseTheDigestLevelAndUniqueTagsGetBlacklisted) {
  if (auto why = PgServer::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  if (auto why = Tcpdump::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  PgServer pg;
  ASSERT_TRUE(pg.start().ok());
  ScratchDir dir;
  const std::string port = std::to_string(pg.port());
  const std::string pcap = dir.file("workload.pcap");
  {
    std::ofstream(dir.file("workload.sql")) << workload();
    Tcpdump dump;
    ASSERT_TRUE(dump.start(pcap, "tcp port " + port).ok());
    const auto r = runCommand(pg.clientEnv() + " psql -X -q -v ON_ERROR_STOP=1 -U trustuser -d corpus -f " +
                              dir.file("workload.sql") + " > /dev/null");
    dump.stop();
    ASSERT_EQ(r.status, 0);
  }

  ApiStandIn standIn;
  ASSERT_NE(standIn.port(), 0);
  ASSERT_TRUE(api::net::NetSetup("", false, false, api::net::TransportSettings{}, trustTestAuthority()));
  api::SetApiUri(standIn.base());
  api::ResetClientsForTest();
  auto client = api::NewClient("tok");

  digest::PgsqlLevel().Reset();
  digest::SetBlacklistedTags({});

  // Simulated time: burst b is second kT0 + b * kGap.
  auto now = std::make_shared<bf::Time>(bf::Time::fromUnix(kT0));
  const auto clock = [now] { return *now; };
  SampleDigestTracker tracker({.hostId = 42}, {.sendEvent = ApiEventSender(client), .clock = clock});
  analytics::MetricsHooks mh;
  mh.newTagRateDetector = analytics::tagrate::Factory(clock);
  mh.blacklistTag = [](std::string_view name) { digest::AddBlacklistedTag(name); };
  mh.sendHighTagRateEvent = [client](const analytics::HighTagRateEvent& ev) {
    return client->Events.Create(HighTagRateApiEvent(ev));
  };
  analytics::MetricsAggregator metrics({.hostId = 42}, mh, *now);

  // The decoder waits for each event to be taken, so that a raised digest
  // level or a new blacklisted tag applies to the statements that follow,
  // as in the agent: at most kLag events (one queued, one being sent) were
  // digested before the change.
  constexpr int kLag = 2;
  query::QueryEventQueue events(1);
  tcp::SnifferSettings settings;
  settings.captureMode = tcp::CapSync;
  auto sniffer = tcp::TcpConnectionSniffer::NewTcpDumpSniffer(
      pcap, "127.0.0.1:" + port, settings,
      [&]() -> tcp::TcpConnectionHandlerPtr { return std::make_unique<pgsql::PostgreSQLConnectionState>(&events); });
  ASSERT_TRUE(sniffer) << sniffer.error().text();
  std::thread capture([&] {
    (*sniffer)->syncMode = tcp::CapSync;
    (*sniffer)->Run(1000);
    events.close();
  });

  std::unordered_set<std::uint64_t> known;  // the digests already sent
  std::int64_t second = 0;                  // simulated seconds since kT0
  std::vector<transport::Sample> samples;
  std::int64_t levelRaisedAt = -1, blacklistedAt = -1;
  std::set<std::uint64_t> idsAfterRaise;
  int reqTagsAfterBlacklist = 0, statements = 0;
  const auto advanceTo = [&](std::int64_t target) {
    while (second < target) {
      ++second;
      *now = bf::Time::fromUnix(kT0 + second);
      if (auto s = tracker.onTick(*now)) samples.push_back(std::move(*s));
      (void)metrics.onSecondTick(*now);
      if (second % 60 == 0) metrics.onMinuteTick(*now);
      if (levelRaisedAt < 0 && digest::CurrentLevelStep() == 1) levelRaisedAt = second;
      if (blacklistedAt < 0 && digest::IsBlacklistedTag("req")) blacklistedAt = second;
    }
  };
  int burst = 0;
  while (auto ev = events.recv()) {
    query::QueryEvent& e = **ev;
    if (e.Text().rfind(kMarker, 0) == 0) {
      ++burst;
      advanceTo(burst * kGap);
      continue;
    }
    ++statements;
    metrics.onEvent(e);
    // The digest side of the sample/digest task: a digest is sent the first
    // time its statement is seen; every event has a sampling outcome.
    if (e.QueryID() != 0 && known.insert(e.QueryID()).second) tracker.onState(SampleDigestState::DigestSent);
    tracker.onState(SampleDigestState::SampleDropped);
    if (levelRaisedAt >= 0) idsAfterRaise.insert(e.QueryID());
    if (blacklistedAt >= 0) {
      for (const auto& t : e.Tags()) reqTagsAfterBlacklist += t.Name == "req";
    }
  }
  capture.join();
  advanceTo(second + 2 * 90);  // two quiet buckets at the end

  ASSERT_EQ(statements, kBursts * kPerBurst);
  // The level rose once the detector had seen three high buckets.
  ASSERT_GE(levelRaisedAt, 270) << "level never raised; digests sent " << tracker.count(SampleDigestState::DigestSent)
                                << ", detector " << tracker.detector().String();
  EXPECT_LE(levelRaisedAt, 360 + kGap);
  // Afterwards the new shapes share one digest: the distinct rate falls.
  EXPECT_LE(idsAfterRaise.size(), 1u + kLag);
  const auto sentBefore = static_cast<std::uint64_t>(levelRaisedAt / kGap + 1) * kPerBurst;
  EXPECT_LE(tracker.count(SampleDigestState::DigestSent), sentBefore + 1 + kLag);
  const char* highRate = "agents.bf_pgsql_query.digests.high_rate";
  int highSeconds = 0;
  for (const auto& s : samples) highSeconds += s.Has(highRate);
  EXPECT_EQ(highSeconds, 1);  // the reaction replaced the detector
  const auto* avg = samples.back().Find("agents.bf_pgsql_query.digests.avg_tput");
  ASSERT_TRUE(avg);
  EXPECT_LT(avg->Value, 10);
  EXPECT_EQ(samples.back().Find("agents.bf_pgsql_query.digests_sent.tput")->Value,
            static_cast<double>(tracker.count(SampleDigestState::DigestSent)));

  // The tag with a value per request was blacklisted; the decoder stopped
  // extracting it, and tag metrics stay on for the others.
  ASSERT_GE(blacklistedAt, 0) << "tag never blacklisted";
  EXPECT_LE(reqTagsAfterBlacklist, kLag);
  EXPECT_TRUE(metrics.tagMetricsOn());

  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<nlohmann::json> posted;
  for (const auto& r : standIn.requests()) {
    if (r["path"] == "/api/v2/events") posted.push_back(nlohmann::json::parse(r["body"].get<std::string>()));
  }
  ASSERT_EQ(posted.size(), 2u);
  std::map<std::string, nlohmann::json> byType;
  for (const auto& p : posted) byType[p["type"]] = p;
  ASSERT_TRUE(byType.count("High Distinct Query Rate"));
  ASSERT_TRUE(byType.count("High Distinct Tag Rate"));
  const auto& q = byType["High Distinct Query Rate"];
  EXPECT_EQ(q["level"], "warn");
  EXPECT_EQ(q["metric"], "agents.bf_pgsql_query.digests.avg_tput");
  EXPECT_EQ(q["message"],
            "High distinct query rate detected at ~120.0 new queries / sec. The digest level has been increased in the "
            "agent to limit the number of distinct queries. Please contact Brackenfold for support.");
  const auto& t = byType["High Distinct Tag Rate"];
  EXPECT_EQ(t["level"], "info");
  EXPECT_EQ(t["metric"], "agents.bf_pgsql_query.tags.avg_tput");
  EXPECT_EQ(t["message"], "High distinct tag rate detected for \"req\". Tag metrics disabled for that particular tag.");

  digest::PgsqlLevel().Reset();
  digest::SetBlacklistedTags({});
  api::net::SetDefaultTransport(nullptr);
}

}  // namespace
}  // namespace bf::samples
