/*
 * Runs a live capture on its own thread while a real client queries a real server, then checks the
 * recorded bytes and connection events. The sink and event channel are shared with the sniffer's
 * thread, so the order of shutdown matters: stop the capture, join the thread, inspect the
 * records, then release the sniffer and drain the events.
 */
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/pg_server.h"
#include "tcp/recorders.h"
#include "tcp/sniffer.h"
#include "tcp/tcp_test_util.h"

namespace bf::tcp {
namespace {

// Sniffs the loopback device live while psql talks to a real server, then
// stops it the way the agent does: another sniffer (over a capture file)
// ends, which stops every sniffer of the process.
TEST(SnifferLive, SeesPsqlStatementsOnLoopback) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to capture";
  if (auto why = bf::testing::PgServer::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  bf::testing::PgServer server;
  ASSERT_TRUE(server.start().ok());

  const std::string binds = "127.0.0.1:" + std::to_string(server.port());
  Netdevice lo = DenormalizeBindings(binds, false, true, "lo");
  ASSERT_EQ(lo.Binds.size(), 1u) << lo.String();

  testing::RecordSink sink;
  SnifferSettings settings;
  settings.captureMode = CapAuto;
  auto live = TcpConnectionSniffer::NewTcpConnectionSniffer(
      lo, settings, [&] { return std::make_unique<testing::GreedyRecorder>(sink); });
  ASSERT_TRUE(live.ok()) << live.error().text();
  Channel<ConnectionState> events(1024);
  (*live)->ConnectionEvent = &events;
  std::thread runner([&] { (*live)->Run(100); });
  // Gives the capture time to start before psql connects; otherwise the opening SYN, expected
  // below as the first event, could be missed.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  // The server joins 'bf-live-' and 42, so "bf-live-42" is absent from the query text and can only
  // come from an answer.
  auto psql = bf::testing::runCommand(server.clientEnv() +
                                      " psql -X -U trustuser -d corpus -Atc \"SELECT 'bf-live-' || 42\" -c "
                                      "\"SELECT count(*) FROM generate_series(1, 1000)\" 2>&1");
  ASSERT_EQ(psql.status, 0) << psql.out;
  EXPECT_NE(psql.out.find("bf-live-42"), std::string::npos);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE((*live)->GetPacketStats().ok());

  const std::string path = testing::tempPath(".pcap");
  testing::writeCapture(path, {testing::Frame{testing::Seg{true, 1, 1, capture::kTcpAck, "x", 1}}});
  auto file = TcpConnectionSniffer::NewTcpDumpSniffer(path, "10.0.0.5:5432", SnifferSettings{},
                                                      [&] { return std::make_unique<testing::GreedyRecorder>(sink); });
  ASSERT_TRUE(file.ok());
  (*file)->Run(10);
  // Recorders hand over their records when destroyed, so the sink is read only after the run has
  // ended.
  runner.join();  // stopped by the file sniffer's end
  std::remove(path.c_str());
  EXPECT_TRUE((*live)->GetPacketStats().isEof());

  std::string requests;
  std::string responses;
  // Both sniffers feed this sink, so the records are merged and searched for text rather than
  // compared whole.
  for (const auto& r : sink.records()) {
    requests += r.request;
    responses += r.response;
  }
  EXPECT_NE(requests.find("SELECT 'bf-live-' || 42"), std::string::npos);
  EXPECT_NE(requests.find("generate_series(1, 1000)"), std::string::npos);
  EXPECT_NE(responses.find("bf-live-42"), std::string::npos);
  EXPECT_NE(responses.find("SELECT 1"), std::string::npos);  // CommandComplete tag

  live->reset();
  // Closing lets the receive loop below finish once the buffered events are drained, instead of
  // waiting for more.
  events.close();
  std::vector<ConnectionState> got;
  while (auto e = events.recv()) got.push_back(*e);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), ConnOpenSyn);
}

}  // namespace
}  // namespace bf::tcp
