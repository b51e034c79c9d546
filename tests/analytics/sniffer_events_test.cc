#include "analytics/sniffer_events.h"

#include <thread>

#include <gtest/gtest.h>

#include "analytics/dbstatus.h"
#include "support/log_capture.h"
#include "tcp/sniffer.h"

namespace bf::analytics {
namespace {

using transport::MetricType;

Time at(std::int64_t unixSeconds) {
  return Time::fromUnix(unixSeconds);
}

// A missing metric is reported here without ending the test, and -1 is then returned. No test
// expects a negative value, so the caller's comparison fails as well.
double value(const transport::Sample& s, const std::string& name) {
  const auto* p = s.Find(name);
  EXPECT_NE(p, nullptr) << name;
  return p ? p->Value : -1;
}

// A missing metric yields Timing, a type no test here expects, so absence shows up as a mismatch.
MetricType type(const transport::Sample& s, const std::string& name) {
  const auto* p = s.Find(name);
  return p ? p->Type : MetricType::Timing;
}

TEST(SnifferEvents, TotalsAndTrackedCountAreSentEverySecond) {
  // Hand-over queues: an event or tick accepted has been taken by the task,
  // so the tick after the events sees all of them.
  ConnectionEventQueue events(0);
  Channel<Time> ticks(0);
  transport::StatsQueue stats(8);
  std::thread task([&] { SampleSnifferEvents(events, ticks, stats, 77, false); });
  for (auto e : {tcp::ConnOpenSyn, tcp::ConnOpenSyn, tcp::ConnOpenSyn, tcp::ConnOpenNoSyn, tcp::ConnCloseFin,
                 tcp::ConnCloseFin}) {
    ASSERT_TRUE(events.send(e));
  }
  ASSERT_TRUE(events.send(static_cast<tcp::ConnectionState>(12)));  // not an event: ignored
  ASSERT_TRUE(ticks.send(at(1000)));
  ASSERT_TRUE(ticks.send(at(1001)));
  events.close();
  task.join();

  const std::string seg = "agents.bf_pgsql_query.connections";
  // Each tick, and once more when the sniffers' queue closes.
  for (std::int64_t second : {1000, 1001, 0}) {
    SCOPED_TRACE(second);
    auto s = stats.tryRecv();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Host, 77u);
    if (second != 0) {
      EXPECT_EQ(s->Timestamp.seconds(), static_cast<std::uint32_t>(second));
    }
    EXPECT_EQ(s->GetNumMetrics(), 10u);
    EXPECT_EQ(value(*s, seg + ".open.syn.tput"), 3);
    EXPECT_EQ(value(*s, seg + ".open.nosyn.tput"), 1);
    EXPECT_EQ(value(*s, seg + ".close.fin.tput"), 2);
    for (const char* zero : {".open.hint.tput", ".close.rst.tput", ".close.lru.tput", ".close.hint.tput",
                             ".close.decoder.tput", ".encrypted.tput"}) {
      EXPECT_EQ(value(*s, seg + zero), 0) << zero;
      EXPECT_EQ(type(*s, seg + zero), MetricType::Total) << zero;
    }
    EXPECT_EQ(value(*s, seg + ".tracked.count"), 2);
    EXPECT_EQ(type(*s, seg + ".tracked.count"), MetricType::Gauge);
  }
  EXPECT_FALSE(stats.tryRecv());
}

TEST(SnifferEvents, DryRunSendsNothing) {
  ConnectionEventQueue events(0);
  Channel<Time> ticks(0);
  transport::StatsQueue stats(8);
  std::thread task([&] { SampleSnifferEvents(events, ticks, stats, 1, true); });
  ASSERT_TRUE(events.send(tcp::ConnOpenSyn));
  ASSERT_TRUE(ticks.send(at(1)));
  // Here the tick channel is closed instead of the event queue, which must end the task too.
  ticks.close();
  task.join();
  EXPECT_EQ(stats.size(), 0u);
}

TEST(SynResponses, EachSecondCountsAndSumsItsDurations) {
  SynResponseQueue durations(0);
  Channel<Time> ticks(0);
  transport::StatsQueue stats(8);
  std::thread task([&] { SampleSynResponseEvents(durations, ticks, stats, 5, false); });
  ASSERT_TRUE(durations.send(Duration(0)));  // counted as 1 µs
  ASSERT_TRUE(ticks.send(at(10)));
  ASSERT_TRUE(durations.send(Duration(-5)));
  ASSERT_TRUE(durations.send(Duration(2500)));
  ASSERT_TRUE(ticks.send(at(11)));
  ASSERT_TRUE(ticks.send(at(12)));
  durations.close();
  task.join();

  // Durations are in nanoseconds and the sum in microseconds. In the second interval -5 is raised
  // to 1 and 2500 gives 2.5, so the sum is 3.5. The third pair shows that both values start again
  // from zero after a tick.
  const std::pair<double, double> want[] = {{1, 1}, {2, 3.5}, {0, 0}};
  for (const auto& [tput, timeUs] : want) {
    auto s = stats.tryRecv();
    ASSERT_TRUE(s);
    EXPECT_EQ(value(*s, "host.connections.tput"), tput);
    EXPECT_EQ(value(*s, "host.connections.time_us"), timeUs);
    EXPECT_EQ(type(*s, "host.connections.time_us"), MetricType::Gauge);
  }
}

// Letters become lower case, and a colon, hyphen or space becomes an underscore.
TEST(PacketStats, PrefixScrubsTheDeviceName) {
  const std::pair<const char*, const char*> cases[] = {
      {"eth0:1", "agents.all.libpcap.eth0_1"},
      {"lo", "agents.all.libpcap.lo"},
      {"Wi-Fi 2", "agents.all.libpcap.wi_fi_2"},
  };
  for (const auto& [device, prefix] : cases) EXPECT_EQ(PacketStatsPrefix(device), prefix) << device;
}

TEST(PacketStats, SampleHoldsTheCountersAndDecodeErrors) {
  capture::Stat st;
  st.Received = 10;
  st.Captured = 9;
  st.Dropped = 1;
  st.IfDropped = 2;
  st.DecodeErr = {{"eth", 2}, {"invip4", 3}};
  st.ConnTracked = 4;
  st.Cut = 6;
  auto s = PacketStatsReport("eth0:1").make(st, 3, at(50), nullptr);
  const std::string p = "agents.all.libpcap.eth0_1";
  const std::tuple<std::string, double, MetricType> want[] = {
      {p + ".packets_received.tput", 10, MetricType::Total},  {p + ".packets_captured.tput", 9, MetricType::Total},
      {p + ".packets_dropped.tput", 1, MetricType::Total},    {p + ".packets_ifdropped.tput", 2, MetricType::Total},
      {p + ".packets_decerr_eth.tput", 2, MetricType::Total}, {p + ".packets_decerr_invip4.tput", 3, MetricType::Total},
      {p + ".packets_cut.tput", 6, MetricType::Total},        {p + ".connections_tracked.count", 4, MetricType::Gauge},
  };
  EXPECT_EQ(s.GetNumMetrics(), std::size(want));
  for (const auto& [name, v, t] : want) {
    EXPECT_EQ(value(s, name), v) << name;
    EXPECT_EQ(type(s, name), t) << name;
  }
  EXPECT_EQ(st.String(), "Captured: 9\nDecodeErr: 5\nReceived: 10\nDropped: 1\nIfDropped: 2");
}

// The "host.status" points follow the query metrics' liveness: none before
// the first metric sample, none 15 s after the last, and only from the task
// that sends the global statistics.
TEST(PacketStats, HostStatusOnlyWhileTheMetricsAreAlive) {
  Time now = at(2000);
  // The liveness state is shared by the whole process, so a checkpoint left by another test could
  // break the first step.
  dbstatus::ResetForTest();
  dbstatus::SetClockForTest([&now] { return now; });

  PacketStatsSource src;
  src.stats = [] { return Result<capture::Stat>(capture::Stat{}); };
  src.globalBytes = [] { return std::pair<std::uint64_t, std::uint64_t>{100, 40}; };
  // Each task has its own tick channel because a tick is taken by a single receiver.
  Channel<Time> firstTicks(0), otherTicks(0);
  transport::StatsQueue firstStats(8), otherStats(8);
  // The last argument multiplies the byte counts: 100 and 40 are reported as 400 and 160.
  std::thread first([&] { SamplePacketStats("eth0", src, firstTicks, firstStats, 1, true, false, 4); });
  std::thread other([&] { SamplePacketStats("eth1", src, otherTicks, otherStats, 1, false, false, 4); });

  struct Step {
    std::int64_t advance;  // seconds since the previous step
    bool checkpoint;       // a metric sample is sent now
    bool want;
  };
  // The clock reads 2000, 2001, 2015, 2016 and 2017. The checkpoint at 2001 still counts after 14
  // s but no longer after 15 s, and the one at 2017 brings the points back.
  const Step steps[] = {{0, false, false}, {1, true, true}, {14, false, true}, {1, false, false}, {1, true, true}};
  for (const auto& step : steps) {
    now = now + step.advance * kSecond;
    // The checkpoint takes the time of the moved clock, so it has to come after the advance and
    // before the tick that reads it.
    if (step.checkpoint) dbstatus::SetCheckPoint();
    ASSERT_TRUE(firstTicks.send(now));
    ASSERT_TRUE(otherTicks.send(now));
    auto s = firstStats.recv();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Has("host.status.bytes_received"), step.want) << now.unix();
    if (step.want) {
      EXPECT_EQ(value(*s, "host.status.bytes_received"), 400);
      EXPECT_EQ(value(*s, "host.status.bytes_sent"), 160);
    }
    // Waiting for this sample too means both tasks have answered the tick before the next step
    // moves the clock.
    auto o = otherStats.recv();
    ASSERT_TRUE(o);
    EXPECT_FALSE(o->Has("host.status.bytes_received"));
  }
  firstTicks.close();
  otherTicks.close();
  first.join();
  other.join();
  // The installed clock refers to the local variable now, so it must be removed before the test
  // returns, and only after both tasks have been joined.
  dbstatus::SetClockForTest(nullptr);
  dbstatus::ResetForTest();
}

TEST(PacketStats, FailedQuerySkipsASecondAndEndOfFileEndsTheTask) {
  testing::LogCapture log;
  int calls = 0;
  PacketStatsSource src;
  // The first query fails and is only logged, the second gives the one sample expected below, and
  // the third ends the task.
  src.stats = [&calls]() -> Result<capture::Stat> {
    ++calls;
    if (calls == 1) return Error("device busy");
    if (calls == 2) return capture::Stat{};
    return Error::eof();
  };
  Channel<Time> ticks(0);
  transport::StatsQueue stats(8);
  std::thread task([&] { SamplePacketStats("lo", src, ticks, stats, 1, false, false); });
  ASSERT_TRUE(ticks.send(at(1)));
  ASSERT_TRUE(ticks.send(at(2)));
  ASSERT_TRUE(ticks.send(at(3)));
  task.join();  // ended by the end of file, the tick queue still open
  EXPECT_EQ(stats.size(), 1u);
  EXPECT_TRUE(log.contains("] PacketStats: device busy")) << log.text();
}

// A sniffer on a capture file: statistics while it reads, "EOF" once the file
// has ended, and its statistics task ends at the next tick.
TEST(PacketStats, TaskEndsAfterTheCaptureFileHasEnded) {
  tcp::SnifferSettings settings;
  auto sniffer = tcp::TcpConnectionSniffer::NewTcpDumpSniffer(
      std::string(BF_TEST_DATA_DIR) + "/a-psql-simple/capture.pcap", "127.0.0.1:54329", settings, nullptr);
  ASSERT_TRUE(sniffer.ok()) << sniffer.error().text();
  auto& s = **sniffer;
  std::optional<Result<capture::Stat>> during;
  // The statistics have to be taken while Run is reading, since afterwards the call returns only
  // the end of file. The first batch is enough, so later ones leave the result alone.
  s.AfterBatch = [&] {
    if (!during) during = s.GetPacketStats();
  };
  s.Run(100);
  ASSERT_TRUE(during);
  ASSERT_TRUE(during->ok()) << during->error().text();
  EXPECT_GT((*during)->Captured, 0u);

  auto after = s.GetPacketStats();
  ASSERT_FALSE(after.ok());
  EXPECT_TRUE(after.error().isEof());
  EXPECT_EQ(after.error().text(), "EOF");

  PacketStatsSource src;
  src.stats = [&s] { return s.GetPacketStats(); };
  // The loop runs on this same thread, so the tick must fit into the channel beforehand; with
  // capacity 0 the send would wait for a receiver that has not started.
  Channel<Time> ticks(1);
  transport::StatsQueue stats(8);
  ASSERT_TRUE(ticks.send(at(1)));
  SamplePacketStats("BFtestDEV", src, ticks, stats, 1, true, false);
  EXPECT_EQ(stats.size(), 0u);
}

TEST(LoginOutcomes, CountedPerSecondUntilTheQueueCloses) {
  auto logins = std::make_shared<query::LoginEventQueue>(0);
  // The task is not handed the queue but finds it through this registration, which therefore comes
  // before the thread starts.
  query::SetLoginEvents(logins);
  Channel<Time> ticks(0);
  transport::StatsQueue stats(8);
  Channel<bool> done(0);
  std::thread task([&] { SampleLoginFailureEvents(ticks, stats, 9, false, &done); });
  for (query::LoginEvent e : {0, 1, 7, 2}) ASSERT_TRUE(logins->send(e));
  ASSERT_TRUE(ticks.send(at(1)));
  ASSERT_TRUE(ticks.send(at(2)));
  logins->close();
  // Waits until the task closes the channel to signal its end.
  EXPECT_FALSE(done.recv());  // closed, not sent on
  task.join();
  EXPECT_EQ(query::LoginEvents(), nullptr);

  // Columns are blocked, failure and other. The four events give 1, 1 and 2, with codes that have
  // no counter of their own falling under other, and the next second starts from zero.
  const double want[2][3] = {{1, 1, 2}, {0, 0, 0}};
  for (const auto& w : want) {
    auto s = stats.tryRecv();
    ASSERT_TRUE(s);
    EXPECT_EQ(value(*s, "host.auth.blocked.tput"), w[0]);
    EXPECT_EQ(value(*s, "host.auth.failure.tput"), w[1]);
    EXPECT_EQ(value(*s, "host.auth.other.tput"), w[2]);
    EXPECT_EQ(type(*s, "host.auth.other.tput"), MetricType::Gauge);
  }
}

}  // namespace
}  // namespace bf::analytics
