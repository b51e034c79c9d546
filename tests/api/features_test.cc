// Feature states (tables, override, conditional setters, check-in mirror)
// and the publishing loop, driven by injected ticks against the stand-in.
#include "api/features.h"

#include <gtest/gtest.h>

#include <mutex>

#include "api/httptransport.h"
#include "common/panic.h"
#include "log/log.h"
#include "support/api_standin.h"

namespace bf::api::features {
namespace {

using bf::testing::ApiStandIn;
using bf::testing::TestCertDir;
using S = ServiceState;
using V = ServiceStateSeverity;

class Features : public ::testing::Test {
protected:
  void SetUp() override {
    ResetForTest();
    checkin::ResetForTest();
    SetClockForTest([this] { return Time::fromUnix(now_); });
    log::SetOutputForTest([this](std::string_view line) {
      std::lock_guard g(mu_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override {
    log::SetOutputForTest(nullptr);
    SetClockForTest(nullptr);
  }
  int count(const std::string& text) {
    std::lock_guard g(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }

  std::atomic<std::int64_t> now_{1800000000};
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(Features, TextsAndDefaultSeverities) {
  struct Case {
    int state;
    const char* text;
    const char* severity;  // after SetState with the default severity
  };
  const Case cases[] = {
      {2, "Unsupported", "info"},       {3, "Disabled", "info"},          {4, "Initializing", "info"},
      {5, "Cancelled", "info"},         {6, "Ok", "info"},                {7, "SetupRequired", "warn"},
      {8, "TemporaryFailure", "warn"}, {9, "Failed", "error"},
  };
  auto f = Register("F", "d");
  EXPECT_EQ(f.Snapshot().State, "Uninitialized");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    f.SetState(static_cast<S>(c.state));
    EXPECT_EQ(f.Snapshot().State, c.text);
    EXPECT_EQ(f.Snapshot().Severity, c.severity);
  }
  EXPECT_EQ(StateText(static_cast<S>(10)), "?");
  EXPECT_EQ(SeverityText(static_cast<V>(4)), "?");
  f.SetStateExtra(S::Failed, V::Info, "explicit");
  EXPECT_EQ(f.Snapshot().Severity, "info");
  for (int bad : {0, 1, 10}) {
    EXPECT_THROW(f.SetState(static_cast<S>(bad)), Panic) << bad;
  }
  try {
    f.SetStateExtra(S::Ok, static_cast<V>(4), "");
    FAIL();
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "invalid state");
  }
  EXPECT_THROW(f.OverrideOkState(static_cast<S>(0), V::Info, ""), Panic);
  try {
    f.SetAttribute("", "x");
    FAIL();
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "blank attributes not allowed");
  }
}

TEST_F(Features, OkOverrideRepeatsAndConditionalSetters) {
  auto f = Register("Query Samples", "Query samples");
  f.OverrideOkState(S::Disabled, V::Default, "sampling off");
  f.SetState(S::Ok);
  auto a = f.Snapshot();
  EXPECT_EQ(a.State, "Disabled");
  EXPECT_EQ(a.Severity, "info");
  EXPECT_EQ(a.Extra, "sampling off");

  auto g = Register("G", "d");
  f.SetState(S::Ok);  // the same state again: only the report time moves
  now_ += 5;
  g.SetStateExtra(S::TemporaryFailure, V::Default, "first");
  now_ += 5;
  g.SetStateExtra(S::TemporaryFailure, V::Default, "second");
  a = g.Snapshot();
  EXPECT_EQ(a.Extra, "first") << "a repeated state keeps its first extra text";
  EXPECT_EQ(a.Ts, now_.load()) << "the report time moves";

  g.SetStateIf(S::Ok, S::Failed, V::Default, "");
  EXPECT_EQ(g.Snapshot().State, "TemporaryFailure");
  g.SetStateIf(S::TemporaryFailure, S::Ok, V::Default, "ignored");
  EXPECT_EQ(g.Snapshot().State, "Ok");
  EXPECT_EQ(g.Snapshot().Extra, "") << "Ok carries no extra text";
  g.SetStateIfNot(S::Ok, S::Failed, V::Default, "");
  EXPECT_EQ(g.Snapshot().State, "Ok");
  g.SetStateIfNot(S::Failed, S::Cancelled, V::Default, "");
  EXPECT_EQ(g.Snapshot().State, "Cancelled");
}

TEST_F(Features, MirrorsCheckinWords) {
  auto f = Register("Query Metrics", "On-host query metrics");
  f.SetState(S::Initializing);
  auto pcap = checkin::Start("Pcap");
  f.MirrorCheckin(pcap);
  pcap->Ok();
  EXPECT_EQ(f.Snapshot().State, "Ok");
  pcap->Warn("slow");
  EXPECT_EQ(f.Snapshot().State, "TemporaryFailure");
  EXPECT_EQ(f.Snapshot().Severity, "warn");
  pcap->Unfinished("x");
  EXPECT_EQ(f.Snapshot().Extra, "") << "the same state keeps its first extra text";
  pcap->Ok();
  pcap->Unfinished("x");
  EXPECT_EQ(f.Snapshot().Extra, "incorrect or missing db credentials");
  pcap->Exit();  // after Unfinished the stored word is "Exited"
  EXPECT_EQ(f.Snapshot().State, "Failed");
  EXPECT_EQ(f.Snapshot().Severity, "error");

  // A clean exit of a mirrored task cancels the feature.
  auto h = Register("H", "d");
  auto task = checkin::Start("Other");
  h.MirrorCheckin(task);
  task->Exit();
  EXPECT_EQ(h.Snapshot().State, "Cancelled");

  // The whole word table, the stored exit words included.
  struct Row {
    const char* word;
    S state;
    const char* extra;
  };
  const Row rows[] = {{"OK", S::Ok, ""},
                      {"Warn", S::TemporaryFailure, ""},
                      {"Error", S::TemporaryFailure, ""},
                      {"Exited", S::Failed, ""},
                      {"Started", S::Initializing, ""},
                      {"Timeout", S::TemporaryFailure, "timeout"},
                      {"ExitedOK", S::Cancelled, ""},
                      {"ExitedWarn", S::Failed, ""},
                      {"Unfinished", S::TemporaryFailure, "incorrect or missing db credentials"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.word);
    auto g = Register("G", "d");
    g.MirrorWord(r.word);
    const auto a = g.Snapshot();
    EXPECT_EQ(a.State, StateText(r.state));
    EXPECT_EQ(a.Extra, r.extra);
  }
}

TEST_F(Features, UnknownCheckinWordLeavesTheStateAndWarns) {
  auto f = Register("Query Metrics", "On-host query metrics");
  f.SetState(S::Ok);
  const auto before = f.Snapshot();
  f.MirrorWord("Paused");
  EXPECT_EQ(f.Snapshot().State, "Ok");
  EXPECT_EQ(f.Snapshot().Ts, before.Ts);
  EXPECT_EQ(count("MirrorCheckin: unknown checkin state Paused"), 1);
}

// The loop on injected ticks. Each tick is followed by a probe from 1970,
// which the loop skips without looking at anything: once the probe is taken,
// the loop has finished with the tick.
class FeatureLoop : public Features {
protected:
  static void SetUpTestSuite() { standIn_ = new ApiStandIn(); }
  static void TearDownTestSuite() {
    delete standIn_;
    standIn_ = nullptr;
  }
  void SetUp() override {
    Features::SetUp();
    ASSERT_NE(standIn_->port(), 0) << "the stand-in did not start";
    const std::string ca = TestCertDir() + "/ca.pem";
    ASSERT_TRUE(net::NetSetup("", false, false, net::TransportSettings{},
                              [ca](const std::string& name) -> std::optional<std::string> {
                                if (name == "SSL_CERT_FILE") return ca;
                                return std::nullopt;
                              }));
    SetApiUri(standIn_->base());
    standIn_->clear();
    standIn_->script(nlohmann::json::array());
    client_ = NewClient("tok");
  }
  void TearDown() override {
    stop();
    net::SetDefaultTransport(nullptr);
    Features::TearDown();
  }
  void start(Client* client) {
    loop_ = std::thread([this, client] { SendLoop("bf-pgsql-query", 5, client, ticks_); });
  }
  void stop() {
    if (loop_.joinable()) {
      ticks_.close();
      loop_.join();
    }
  }
  // Ticks from the current time up to `until`; returns the times of the
  // ticks after which a publication was seen (the stand-in's requests, or the
  // log lines without a client).
  std::vector<std::int64_t> run(std::int64_t until, const std::function<void(std::int64_t)>& each = {}) {
    std::vector<std::int64_t> at;
    for (; now_ <= until; ++now_) {
      if (each) each(now_);
      const int before = publications();
      EXPECT_TRUE(ticks_.send(Time::fromUnix(now_)));
      EXPECT_TRUE(ticks_.send(Time::fromUnix(0)));
      if (publications() > before) at.push_back(now_ - start_);
    }
    return at;
  }
  int publications() {
    return count("features.SendLoop");
  }
  std::vector<nlohmann::json> published() {
    std::vector<nlohmann::json> out;
    for (auto& r : standIn_->requests()) out.push_back(nlohmann::json::parse(r["body"].get<std::string>()));
    return out;
  }

  static ApiStandIn* standIn_;
  ClientPtr client_;
  Channel<Time> ticks_{0};
  std::thread loop_;
  const std::int64_t start_ = 1800000000;
};
ApiStandIn* FeatureLoop::standIn_ = nullptr;

TEST_F(FeatureLoop, FirstListAfter15sThenChangesTogetherAfterSettling) {
  auto metrics = Register("Query Metrics", "On-host query metrics");
  metrics.SetState(S::Initializing);
  auto samples = Register("Query Samples", "Query samples");
  samples.SetState(S::Ok);
  Register("Quiet", "never changes").SetState(S::Disabled);
  start(client_.get());
  // Quiet until 40 s; then two changes one second apart.
  auto at = run(start_ + 60, [&](std::int64_t t) {
    if (t == start_ + 40) metrics.SetState(S::Ok);
    if (t == start_ + 41) samples.SetAttribute("rate", "5");
  });
  EXPECT_EQ(at, (std::vector<std::int64_t>{15, 43})) << "settling: the tick at 40 notices, 43 sends";
  const auto lists = published();
  ASSERT_EQ(lists.size(), 2u);
  ASSERT_EQ(lists[0].size(), 3u);
  ASSERT_EQ(lists[1].size(), 3u) << "the whole list every time";
  EXPECT_EQ(lists[0][0]["name"], "Query Metrics");
  EXPECT_EQ(lists[0][0]["state"], "Initializing");
  EXPECT_EQ(lists[0][1]["state"], "Ok");
  EXPECT_EQ(lists[1][0]["state"], "Ok");
  EXPECT_EQ(lists[1][1]["attributes"]["rate"], "5") << "both changes in one list";
  EXPECT_EQ(count("features.SendLoop: "), 1);
  EXPECT_EQ(count("features.SendLoop changed: "), 1);
}

TEST_F(FeatureLoop, NoTwoPublicationsWithin15s) {
  auto f = Register("F", "d");
  f.SetState(S::Ok);
  start(client_.get());
  auto at = run(start_ + 40, [&](std::int64_t t) {
    if (t == start_ + 16) f.SetState(S::Failed);
  });
  EXPECT_EQ(at, (std::vector<std::int64_t>{15, 30})) << "the change waits for the 15 s spacing";
}

TEST_F(FeatureLoop, FailuresAreRetriedAfter37s) {
  standIn_->script({{{"prefix", "/api/v2/hosts/"}, {"status", 500}}});
  Register("F", "d").SetState(S::Ok);
  start(client_.get());
  auto at = run(start_ + 60, [&](std::int64_t t) {
    if (t == start_ + 20) standIn_->script(nlohmann::json::array());
  });
  EXPECT_EQ(at, (std::vector<std::int64_t>{15, 52}));
  EXPECT_EQ(count("SendLoop error: HTTP Status Code: 500"), 1);
  EXPECT_EQ(standIn_->requests().size(), 2u);
}

TEST_F(FeatureLoop, DryRunSucceedsWithoutTrafficAndNeverRetries) {
  client_->SetReadOnly(true);
  Register("F", "d").SetState(S::Ok);
  start(client_.get());
  auto at = run(start_ + 80);
  EXPECT_EQ(at, (std::vector<std::int64_t>{15}));
  EXPECT_EQ(count("SendLoop error"), 0);
  EXPECT_TRUE(standIn_->requests().empty());
}

}  // namespace
}  // namespace bf::api::features
