#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "common/panic.h"
#include "log/log.h"
#include "socket_helpers.h"
#include "transport/sender.h"

namespace bf::transport {
namespace {

using testing::TempDir;
using testing::UdpListener;
using testing::UnixListener;
using namespace std::chrono_literals;

Sample makeSample(std::uint32_t ts, int points, const std::string& stem = "host.queries.q.") {
  Sample s(42, Ts(ts));
  for (int i = 0; i < points; ++i) {
    char id[17];
    std::snprintf(id, sizeof(id), "%016x", i);
    s.Add(stem + id + ".tput", i + 1, MetricType::Count);
  }
  return s;
}

struct Collected {
  std::vector<Observation> obs;
  std::size_t frames = 0;
};

Collected decodeDatagrams(const std::vector<testing::Datagram>& dgs, bool binary) {
  Collected c;
  for (const auto& d : dgs) {
    if (d.bytes.empty()) continue;
    ++c.frames;
    auto r =
        binary
            ? decodeObservationsBinbuf(d.bytes)
            : decodeObservationLines(std::string_view(reinterpret_cast<const char*>(d.bytes.data()), d.bytes.size()));
    EXPECT_TRUE(r.ok()) << r.error().text();
    if (r) c.obs.insert(c.obs.end(), r->begin(), r->end());
  }
  return c;
}

double valueOf(const std::vector<Observation>& obs, const std::string& name) {
  for (const auto& o : obs) {
    if (o.Name == name) return o.Value;
  }
  return -1;
}

TEST(BinarySender, DeliversEverySampleOverUdpBeforeReturning) {
  UdpListener l;
  Channel<Sample> q(400);
  Channel<bool> done(1);
  std::thread t([&] { SendGobsToAggregator(q, &done, l.address(), "bf-pgsql-query", {}); });
  const std::uint32_t old = static_cast<std::uint32_t>(bf::Time::now().unix()) - 5;
  ASSERT_TRUE(q.send(makeSample(old, 20)));
  ASSERT_TRUE(q.send(Sample(42, Ts(old))));                               // no points: skipped
  ASSERT_TRUE(q.send(makeSample(Ts::Now().seconds(), 3, "host.dbs.x")));  // current second: paced
  q.close();
  t.join();
  EXPECT_TRUE(done.tryRecv().has_value());
  const auto c = decodeDatagrams(l.receive(), true);
  // 21 points (20 + bookkeeping) of 50 bytes need three datagrams; the paced sample one more.
  EXPECT_EQ(c.frames, 4u);
  EXPECT_EQ(c.obs.size(), 21u + 4u);
  EXPECT_EQ(valueOf(c.obs, "host.queries.q.0000000000000013.tput"), 20);
  int sentCounts = 0;
  for (const auto& o : c.obs) {
    EXPECT_EQ(o.Host, 42u);
    if (o.Name == "agents.bf_pgsql_query.metrics_sent.count") {
      ++sentCounts;
      EXPECT_TRUE(o.Value == 20 || o.Value == 3) << o.Value;
      EXPECT_EQ(o.Type, MetricType::Count);
    }
  }
  EXPECT_EQ(sentCounts, 2);
}

TEST(TextSender, SplitsDatagramsJustAfter507Bytes) {
  UdpListener l;
  Channel<Sample> q(400);
  std::thread t([&] { SendTextToAggregator(q, nullptr, l.address(), "bf-pgsql-query", {}); });
  ASSERT_TRUE(q.send(makeSample(1700000000, 40)));
  ASSERT_TRUE(q.send(Sample(42, Ts(1700000000))));  // no points: skipped
  q.close();
  t.join();
  const auto dgs = l.receive();
  const auto c = decodeDatagrams(dgs, false);
  EXPECT_EQ(c.obs.size(), 41u);
  EXPECT_EQ(valueOf(c.obs, "agents.bf_pgsql_query.metrics_sent.count"), 40);
  ASSERT_GE(dgs.size(), 2u);
  for (std::size_t i = 0; i < dgs.size(); ++i) {
    const std::string text(dgs[i].bytes.begin(), dgs[i].bytes.end());
    if (i + 1 < dgs.size()) {
      // A full datagram crossed 507 bytes with its last line and has no final line feed.
      EXPECT_GT(text.size(), 507u);
      EXPECT_LT(text.size(), 507u + 60);
      EXPECT_NE(text.back(), '\n');
    } else {
      EXPECT_EQ(text.back(), '\n');
    }
    EXPECT_EQ(text.rfind("42 ", 0), 0u);
  }
}

TEST(TextSender, RefusesAStreamSocket) {
  TempDir dir;
  Channel<Sample> q(1);
  EXPECT_THROW(SendTextToAggregator(q, nullptr, dir.path() + "/s", "a", {}), bf::Panic);
}

TEST(Senders, ClientCreationFailureIsFatal) {
  Channel<Sample> q(1);
  try {
    SendGobsToAggregator(q, nullptr, "127.0.0.1", "a", {});
    FAIL();
  } catch (const bf::Panic& p) {
    EXPECT_STREQ(p.what(), "unable to create client");
  }
  std::vector<std::pair<int, std::string>> lines;
  LogSink log = [&](int level, const std::string& text) { lines.emplace_back(level, text); };
  EXPECT_THROW(SendTextToAggregator(q, nullptr, "127.0.0.1", "a", log), bf::Panic);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, bf::log::FATAL);
  EXPECT_EQ(lines[0].second.rfind("unable to create client for 127.0.0.1 : ", 0), 0u) << lines[0].second;
}

TEST(StreamSender, WritesLargeFramesAndLogsLostConnectionsOncePerMinute) {
  TempDir dir;
  const std::string path = dir.path() + "/ipc.gob";
  auto listener = std::make_unique<UnixListener>(path);
  Channel<Sample> q(400);
  std::vector<std::string> lines;
  std::mutex mu;
  LogSink log = [&](int, const std::string& text) {
    std::lock_guard lock(mu);
    lines.push_back(text);
  };
  std::thread t([&] { SendGobsToAggregator(q, nullptr, path, "bf-pgsql-query", log); });
  ASSERT_TRUE(q.send(makeSample(1700000000, 300)));
  const auto bytes = listener->receive();
  // Cut the stream into frames by their length fields.
  std::vector<Observation> obs;
  std::size_t pos = 0, frames = 0;
  while (pos + 2 <= bytes.size()) {
    const std::size_t len = (bytes[pos] << 8) | bytes[pos + 1];
    ASSERT_LE(len, kStreamFrameCapacity);
    ASSERT_LE(pos + len, bytes.size());
    auto r = decodeObservationsBinbuf(std::span(bytes).subspan(pos, len));
    ASSERT_TRUE(r.ok()) << r.error().text();
    obs.insert(obs.end(), r->begin(), r->end());
    pos += len;
    ++frames;
  }
  EXPECT_EQ(pos, bytes.size());
  EXPECT_EQ(obs.size(), 301u);
  EXPECT_EQ(frames, (301 * 50 + (kStreamFrameCapacity - 16) - 1) / (kStreamFrameCapacity - 16));

  // With the aggregator gone every frame fails; one line is logged.
  listener.reset();
  ASSERT_TRUE(q.send(makeSample(1700000001, 300)));
  ASSERT_TRUE(q.send(makeSample(1700000002, 300)));
  q.close();
  t.join();
  std::lock_guard lock(mu);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("error sending gob (", 0), 0u) << lines[0];
}

// The pacer's decisions at chosen instants of a second.
TEST(PacketPacer, SpreadsTheCurrentSecondOverTheFirst725Milliseconds) {
  std::vector<std::uint32_t> sent;
  PacketPacer p([&](const Sample& s) { sent.push_back(s.Timestamp.seconds()); });
  const std::int64_t sec = 1700000000;
  auto at = [&](std::int64_t ms) { return bf::Time::fromUnix(sec, ms * 1000000); };
  auto sample = [&](std::uint32_t ts) {
    Sample s = makeSample(ts, 2);
    return s;
  };

  // A sample of the previous second is sent at once.
  p.onSample(sample(sec - 1), at(100));
  EXPECT_EQ(sent.size(), 1u);
  // Samples of the current second wait for the ticker.
  for (int i = 0; i < 3; ++i) p.onSample(sample(sec), at(100 + i));
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_EQ(p.pending(), 3u);
  // No release in the first 29 ms of a second.
  p.onTick(at(20));
  EXPECT_EQ(p.pending(), 3u);
  // Each tick inside the window releases one sample.
  p.onTick(at(130));
  EXPECT_EQ(p.pending(), 2u);
  p.onTick(at(159));
  EXPECT_EQ(p.pending(), 1u);
  // After 725 ms a tick releases everything.
  p.onSample(sample(sec), at(170));
  EXPECT_EQ(p.pending(), 2u);
  p.onTick(at(730));
  EXPECT_EQ(p.pending(), 0u);
  EXPECT_EQ(sent.size(), 5u);

  // A sample arriving after 725 ms flushes what is pending, then goes itself,
  // and the points queued so far (5 samples of 2) are folded into the moving
  // average.
  p.onSample(sample(sec + 1), bf::Time::fromUnix(sec + 1, 300000000));
  p.onSample(sample(sec + 1), bf::Time::fromUnix(sec + 1, 800000000));
  EXPECT_EQ(p.pending(), 0u);
  EXPECT_EQ(sent.size(), 7u);
  EXPECT_DOUBLE_EQ(p.averagePointsPerSecond(), (10 + 14 * 100.0) / 15);
  // Flushing keeps the order.
  p.onSample(sample(sec + 2), bf::Time::fromUnix(sec + 2, 1000000));
  p.onSample(sample(sec + 3), bf::Time::fromUnix(sec + 2, 2000000));
  p.flush();
  ASSERT_EQ(sent.size(), 9u);
  EXPECT_EQ(sent[7], sec + 2);
  EXPECT_EQ(sent[8], sec + 3);
}

TEST(PacketSender, PacesRealDatagramsOneTickApart) {
  UdpListener l;
  auto client = NewClient("udp", l.address());
  ASSERT_TRUE(client.ok());
  Channel<Sample> q(400);
  std::thread t([&] { RunPacketSender(**client, q, "bf-pgsql-query", {}); });
  // Start 50 ms into a second, so that the whole burst is inside the window.
  const auto now = bf::Time::now();
  const std::int64_t into = now.unixNanos() % 1000000000;
  std::this_thread::sleep_for(std::chrono::nanoseconds((1050000000 - into) % 1000000000));
  const auto burstAt = std::chrono::steady_clock::now();
  const std::uint32_t sec = Ts::Now().seconds();
  const int n = 8;
  for (int i = 0; i < n; ++i) ASSERT_TRUE(q.send(makeSample(sec, 2)));
  const auto got = l.receive(400ms);
  q.close();
  t.join();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(n));
  // One datagram per 29 ms tick: the burst is spread, yet all of it leaves
  // within the first 725 ms (+ one tick) of the second.
  const auto spread = got.back().at - got.front().at;
  EXPECT_GE(spread, (n - 1) * 29ms - 20ms);
  EXPECT_LE(got.back().at - burstAt, 800ms);
  for (std::size_t i = 1; i < got.size(); ++i) EXPECT_GE(got[i].at - got[i - 1].at, 10ms);
}

TEST(PacketSender, OlderSamplesGoAtOnce) {
  UdpListener l;
  auto client = NewClient("udp", l.address());
  ASSERT_TRUE(client.ok());
  Channel<Sample> q(400);
  std::thread t([&] { RunPacketSender(**client, q, "bf-pgsql-query", {}); });
  const std::uint32_t old = Ts::Now().seconds() - 1;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(q.send(makeSample(old, 2)));
  const auto got = l.receive(200ms);
  ASSERT_EQ(got.size(), 8u);
  EXPECT_LT(got.back().at - start, 100ms);
  q.close();
  t.join();
}

}  // namespace
}  // namespace bf::transport
