// Check-in against the HTTPS stand-in: the payload, answers other than 200,
// the host-specific second of the loop (on an injected clock), and the agent
// start-up and shutdown events.
#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <set>

#include "api/checkin.h"
#include "api/client.h"
#include "api/httptransport.h"
#include "log/log.h"
#include "support/api_standin.h"

namespace bf::api::checkin {
namespace {

using bf::testing::ApiStandIn;
using bf::testing::TestCertDir;

TEST(NextCheckinTime, HostSpecificSecondOfTheNextMinute) {
  // Reference values from Python's hashlib, not from our MD5 call.
  struct Case {
    std::uint64_t host;
    std::uint32_t now;
    std::uint32_t next;
  };
  const Case cases[] = {
      {1, 1800000000, 1800000048},  // a full minute is its own next minute
      {2, 1800000000, 1800000010},  // host ids one apart: other second
      {1, 1800000001, 1800000106},
      {1, 1800000059, 1800000106},
      {0xffffffff00000007ULL, 1800000030, 1800000088},  // only the low 32 bits count
      {42, 1800000060, 1800000084},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.host) + "@" + std::to_string(c.now));
    EXPECT_EQ(NextCheckinTime(c.host, c.now), c.next);
  }
}

class CheckinSend : public ::testing::Test {
protected:
  static void SetUpTestSuite() { standIn_ = new ApiStandIn(); }
  static void TearDownTestSuite() {
    delete standIn_;
    standIn_ = nullptr;
  }
  void SetUp() override {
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
    ResetForTest();
    client_ = NewClient("tok");
    log::SetOutputForTest([this](std::string_view line) {
      std::lock_guard g(mu_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override {
    log::SetOutputForTest(nullptr);
    SetClockForTest(nullptr);
    net::SetDefaultTransport(nullptr);
  }
  bool logged(const std::string& text) {
    std::lock_guard g(mu_);
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  std::vector<nlohmann::json> checkins() {
    std::vector<nlohmann::json> out;
    for (auto& r : standIn_->requests())
      if (r["path"].get<std::string>().ends_with("/checkin")) out.push_back(r);
    return out;
  }

  static ApiStandIn* standIn_;
  ClientPtr client_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};
ApiStandIn* CheckinSend::standIn_ = nullptr;

TEST_F(CheckinSend, PayloadCarriesIdentityAndEveryTask) {
  SetClockForTest([] { return Time::fromUnix(1800000000); });
  checkin::Setup("bf-pgsql-query", "1.7.913", "", client_);
  Update("SampleMetrics", kStarted);
  Update("Pcap", kError, "e1");
  SetClockForTest([] { return Time::fromUnix(1800000042); });
  ASSERT_TRUE(Send(77));
  EXPECT_TRUE(logged("checkin OK"));
  const auto reqs = checkins();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["path"], "/api/v2/hosts/77/agents/bf-pgsql-query/checkin");
  const auto body = nlohmann::json::parse(reqs[0]["body"].get<std::string>());
  EXPECT_EQ(body["pid"], ::getpid());
  EXPECT_EQ(body["version"], "1.7.913");
  EXPECT_EQ(body["started"], 1800000000);
  EXPECT_EQ(body["ts"], 1800000042) << "the last send time is the time of this send";
  std::map<std::string, nlohmann::json> tasks;
  for (const auto& t : body["tasks"]) tasks[t["name"]] = t;
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks["Pcap"]["status"], "Error");
  EXPECT_EQ(tasks["Pcap"]["event"], "e1");
  EXPECT_EQ(tasks["SampleMetrics"]["status"], "Started");
  EXPECT_EQ(tasks["SampleMetrics"]["ts"], 1800000000);
}

TEST_F(CheckinSend, AnswersOtherThan200AreFailures) {
  checkin::Setup("bf-pgsql-query", "1.7.913", "", client_);
  standIn_->script({{{"prefix", "/api/v2/hosts/"}, {"status", 202}}});
  EXPECT_FALSE(Send(1));
  EXPECT_TRUE(logged("checkin failed with http status 202 202 Accepted")) << lines_.back();
  standIn_->script({{{"prefix", "/api/v2/hosts/"}, {"status", 500}}});
  EXPECT_FALSE(Send(1));
  EXPECT_TRUE(logged("checkin failed: HTTP Status Code: 500 Internal Server Error"));
  EXPECT_FALSE(logged("checkin OK"));
}

TEST_F(CheckinSend, LoopSendsAtFirstTickThenAtTheHostSecond) {
  std::atomic<std::int64_t> now{1800000005};
  SetClockForTest([&] { return Time::fromUnix(now.load()); });
  checkin::Setup("bf-pgsql-query", "1.7.913", "", client_);
  Channel<Time> ticks(0);
  std::thread loop([&] { SendLoop(1, ticks); });
  // Host 1 checks in at second 46 of the minute after 1800000005 (1800000106),
  // then in the minute after that.
  std::vector<std::int64_t> sentAt;
  for (std::int64_t t = 1800000005; t <= 1800000170; ++t) {
    const auto before = checkins().size();
    now = t;
    ASSERT_TRUE(ticks.send(Time::fromUnix(t)));
    // Once the loop takes this probe from 1970 (skipped: before the next
    // time) it has finished with the tick.
    ASSERT_TRUE(ticks.send(Time::fromUnix(0)));
    if (checkins().size() > before) sentAt.push_back(t);
  }
  ticks.close();
  loop.join();
  EXPECT_EQ(sentAt, (std::vector<std::int64_t>{1800000005, 1800000106, NextCheckinTime(1, 1800000106)}));
}

TEST_F(CheckinSend, StartupAndShutdownEvents) {
  SetClockForTest([] { return Time::fromUnix(1800000000); });
  ASSERT_TRUE(SendStartupEvent(*client_, 9, "bf-pgsql-query", "1.7.913"));
  ASSERT_TRUE(SendShutdownEvent(*client_, 9, "bf-pgsql-query 1.7.913 stopped: signal received (interrupt)"));
  const auto reqs = standIn_->requests();
  ASSERT_EQ(reqs.size(), 2u);
  std::set<std::string> ids;
  const char* types[] = {"Agent Startup", "Agent Shutdown"};
  const char* messages[] = {"bf-pgsql-query starting version 1.7.913",
                            "bf-pgsql-query 1.7.913 stopped: signal received (interrupt)"};
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(reqs[i]["path"], "/api/v2/events");
    const auto e = nlohmann::json::parse(reqs[i]["body"].get<std::string>());
    EXPECT_EQ(e["type"], types[i]);
    EXPECT_EQ(e["message"], messages[i]);
    EXPECT_EQ(e["level"], "info");
    EXPECT_EQ(e["host"], 9);
    EXPECT_EQ(e["start"], 1800000000);
    EXPECT_TRUE(std::regex_match(e["uuid"].get<std::string>(), std::regex("[0-9a-f]{32}")));
    ids.insert(e["uuid"].get<std::string>());
  }
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_TRUE(logged("sent agent startup event to API"));
  EXPECT_TRUE(logged("sending shutdown event"));

  standIn_->script({{{"prefix", "/api/v2/events"}, {"status", 503}}});
  EXPECT_FALSE(SendStartupEvent(*client_, 9, "bf-pgsql-query", "1.7.913"));
  EXPECT_FALSE(SendShutdownEvent(*client_, 9, "m"));
  EXPECT_TRUE(logged("could not send agent startup event to API"));
  EXPECT_TRUE(logged("could not send shutdown event: HTTP Status Code: 503"));
}

}  // namespace
}  // namespace bf::api::checkin
