// The device-mode watchdog as the runner starts it, against the HTTPS API
// stand-in: an hour of requests without answers sends the "No TCP Captured"
// event, marks the "Pcap" state with its identifier and checks in at once.

#include "runtime/devicetasks.h"

#include <arpa/inet.h>

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "api/httptransport.h"
#include "support/api_standin.h"
#include "support/log_capture.h"
#include "tcp/netdevice.h"

namespace bf::runtime {
namespace {

using bf::testing::ApiStandIn;

// What the watchdog's injected exits saw; shared with its detached task.
struct Exits {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Duration> delay;
  std::function<void()> delayed;
  std::vector<int> codes;
};

TEST(DeviceWatch, NoTrafficForSixtyOneMinutesSendsTheEventAndChecksIn) {
  ApiStandIn standIn;
  ASSERT_NE(standIn.port(), 0) << "the stand-in did not start";
  const std::string ca = bf::testing::TestCertDir() + "/ca.pem";
  ASSERT_TRUE(api::net::NetSetup("", false, false, api::net::TransportSettings{},
                                 [ca](const std::string& name) -> std::optional<std::string> {
                                   if (name == "SSL_CERT_FILE") return ca;
                                   return std::nullopt;
                                 }));
  api::SetApiUri(standIn.base());
  api::ResetClientsForTest();
  api::checkin::ResetForTest();

  capture::Interface lo;
  lo.Name = "lo";
  lo.Flags = capture::kIfaceUp | capture::kIfaceLoopback;
  capture::IpAddress ip;
  ASSERT_EQ(inet_pton(AF_INET, "127.0.0.1", ip.bytes.data()), 1);
  ip.size = 4;
  lo.Addresses.push_back(ip);
  tcp::SetDeviceListForTest(std::vector<capture::Interface>{lo});

  SnifferAgentOptions o;
  o.hostId = 31;
  o.bindingText = "127.0.0.1:5432";
  o.apiClient = api::NewClient("tok");
  api::checkin::Setup("bf-pgsql-query", "1.7.913", "build 1", o.apiClient);
  auto feature = api::features::Register("Query Metrics", "On-host query metrics");

  auto exits = std::make_shared<Exits>();
  auto ticks = std::make_shared<Channel<Time>>(0);
  tcp::WatchdogHooks hooks;
  hooks.ticks = ticks;
  hooks.exit = [exits](int code) {
    std::lock_guard lock(exits->mu);
    exits->codes.push_back(code);
    exits->cv.notify_all();
  };
  hooks.after = [exits, ticks](Duration d, std::function<void()> fn) {
    std::lock_guard lock(exits->mu);
    exits->delay = d;
    exits->delayed = std::move(fn);
    ticks->close();
    exits->cv.notify_all();
  };
  hooks.stopSniffers = [] {};
  // Clients keep asking; the server never answers.
  hooks.minuteStarted = [] { tcp::markSeenForTest(true, false); };

  // Traffic seen by earlier tests in this process does not count.
  (void)tcp::takeResponseSeen();
  (void)tcp::takeRequestSeen();
  testing::LogCapture log;
  DeviceWatch watch(o, "bf-pgsql-query", feature, nullptr, hooks);
  int minutes = 0;
  while (ticks->send(Time::now())) ++minutes;
  EXPECT_EQ(minutes, 61);
  {
    std::unique_lock lock(exits->mu);
    ASSERT_TRUE(exits->cv.wait_for(lock, std::chrono::seconds(10), [&] { return exits->delay.has_value(); }));
    EXPECT_EQ(*exits->delay, 20 * kSecond);
  }

  // The event first, then the check-in that carries it.
  std::string eventId;
  bool checkedInAfter = false;
  for (int wait = 0; wait < 100 && !checkedInAfter; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (const auto& r : standIn.requests()) {
      if (r["path"] == "/api/v2/events") {
        const auto ev = nlohmann::json::parse(r["body"].get<std::string>());
        EXPECT_EQ(ev["type"], "No TCP Captured");
        EXPECT_EQ(ev["level"], "info");
        EXPECT_EQ(ev["host"], 31);
        EXPECT_EQ(ev["message"], "bf-pgsql-query has not sniffed traffic for the past 61 minutes; restarting");
        eventId = ev["uuid"].get<std::string>();
      } else if (!eventId.empty() && r["path"] == "/api/v2/hosts/31/agents/bf-pgsql-query/checkin") {
        EXPECT_NE(r["body"].get<std::string>().find(eventId), std::string::npos) << r["body"];
        checkedInAfter = true;
      }
    }
  }
  EXPECT_EQ(eventId.size(), 32u);
  EXPECT_TRUE(checkedInAfter);
  EXPECT_EQ(api::checkin::Get("Pcap"), api::checkin::kError);
  EXPECT_TRUE(log.contains("No sniffer activity in 61 minutes, forcing agent exit")) << log.text();

  // The runner's sniffers return, it tells the watchdog to quit, and the
  // scheduled exit ends the process with status 0.
  watch.quit();
  std::function<void()> delayed;
  {
    std::lock_guard lock(exits->mu);
    delayed = std::exchange(exits->delayed, nullptr);
  }
  ASSERT_TRUE(delayed);
  delayed();
  std::lock_guard lock(exits->mu);
  EXPECT_EQ(exits->codes, std::vector<int>{0});

  tcp::SetDeviceListForTest(std::nullopt);
  api::net::SetDefaultTransport(nullptr);
}

}  // namespace
}  // namespace bf::runtime
