#include "tcp/sniffer.h"

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/panic.h"
#include "tcp/recorders.h"
#include "tcp/tcp_test_util.h"

namespace bf::tcp {
namespace {

using testing::Frame;
using testing::RecordSink;
using testing::Seg;

constexpr uint16_t SYN = capture::kTcpSyn;
constexpr uint16_t ACK = capture::kTcpAck;
constexpr uint16_t PSH = capture::kTcpPsh;
constexpr uint16_t FIN = capture::kTcpFin;
constexpr uint16_t RST = capture::kTcpRst;

// ---------------------------------------------------------------------------
// Whole captures: every connection's two byte streams must come out exactly
// as tshark reassembled them.

struct Expected {
  // Must be spelled exactly like the client of a StreamRecord, because the test looks records up
  // by this string.
  std::string client;
  size_t reqLen;
  // Lower-case hexadecimal, as sha256Hex() writes it. Length and hash stand in for the stream
  // itself.
  std::string reqSha;
  size_t respLen;
  std::string respSha;
};

// Reads records of six whitespace-separated fields and groups them by scenario. If the file can't
// be opened the map is empty, and the count() assertion in the test then fails rather than passing
// with nothing compared.
std::map<std::string, std::vector<Expected>> loadExpected() {
  std::ifstream in(std::string(BF_TEST_DATA_DIR) + "/tcp/streams.txt");
  std::map<std::string, std::vector<Expected>> out;
  std::string scenario;
  Expected e;
  while (in >> scenario >> e.client >> e.reqLen >> e.reqSha >> e.respLen >> e.respSha) out[scenario].push_back(e);
  return out;
}

struct CorpusCase {
  // Serves both as the directory name under the test data and as the key in streams.txt.
  std::string scenario;
  CapSyncMode mode;
  bool framing;
  // More binds than the exact capture filter names: the sniffer then checks
  // each segment's endpoints itself, and must find the same streams.
  bool manyBinds = false;
};

// The capture's server among 999 other binds (other hosts, and other ports
// of its own host), enough for the coarse capture filter.
std::string manyBinds() {
  std::string binds = "127.0.0.1:54329,127.0.0.1:5432";
  for (int i = 0; i < 998; ++i) binds += ",10.77." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1) + ":54329";
  return binds;
}

std::string caseName(const ::testing::TestParamInfo<CorpusCase>& info) {
  std::string n = info.param.scenario + "_" + std::string(toString(info.param.mode)) +
                  (info.param.framing ? "_framing" : "_greedy") + (info.param.manyBinds ? "_1000binds" : "");
  // GoogleTest accepts only letters, digits and underscores here, so "a-psql-simple" becomes
  // "a_psql_simple". The cast is needed because isalnum is undefined for negative char values.
  for (auto& ch : n) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return n;
}

class CorpusStreams : public ::testing::TestWithParam<CorpusCase> {};

TEST_P(CorpusStreams, MatchTsharkReassembly) {
  const CorpusCase& c = GetParam();
  const auto expected = loadExpected();
  ASSERT_TRUE(expected.count(c.scenario)) << "no expected streams for " << c.scenario;

  RecordSink sink;
  SnifferSettings settings;
  settings.captureMode = c.mode;
  TcpConnectionHandlerFactory factory;
  // The recorder is the only difference between the two variants. The expected bytes are the same,
  // so the streams may not depend on how the decoder consumes them.
  if (c.framing) {
    factory = [&sink] { return std::make_unique<testing::FramingRecorder>(sink); };
  } else {
    factory = [&sink] { return std::make_unique<testing::GreedyRecorder>(sink); };
  }
  auto sniffer = TcpConnectionSniffer::NewTcpDumpSniffer(
      std::string(BF_TEST_DATA_DIR) + "/" + c.scenario + "/capture.pcap", c.manyBinds ? manyBinds() : "127.0.0.1:54329",
      settings, factory);
  ASSERT_TRUE(sniffer.ok()) << sniffer.error().text();
  // Guards the purpose of the many-binds cases: with an exact filter they would pass without
  // reaching the sniffer's own endpoint check.
  EXPECT_EQ((*sniffer)->exactFilter(), !c.manyBinds);
  // Nothing receives from this channel during the run, so its buffer of 65536 entries has to hold
  // all the events.
  Channel<ConnectionState> events(1 << 16);
  (*sniffer)->ConnectionEvent = &events;
  (*sniffer)->Run(settings.maxConn);
  sniffer->reset();

  std::map<std::string, std::vector<testing::StreamRecord>> got;
  for (auto& r : sink.records()) {
    // A record with no client and no bytes carries no stream. Kept, it would add an entry under
    // the empty name and upset the size comparison at the end.
    if (r.client.empty() && r.request.empty() && r.response.empty()) continue;
    // Records are collected in a vector instead of overwriting each other, so a connection wrongly
    // split in two shows up as two entries for one client.
    got[r.client].push_back(r);
  }
  size_t seen = 0;
  for (const auto& e : expected.at(c.scenario)) {
    SCOPED_TRACE(e.client);
    auto it = got.find(e.client);
    ASSERT_NE(it, got.end());
    ASSERT_EQ(it->second.size(), 1u);
    const auto& r = it->second.front();
    EXPECT_EQ(r.request.size(), e.reqLen);
    EXPECT_EQ(testing::sha256Hex(r.request), e.reqSha);
    EXPECT_EQ(r.response.size(), e.respLen);
    EXPECT_EQ(testing::sha256Hex(r.response), e.respSha);
    ++seen;
  }
  // The loop proves that each expected client was found; equal counts prove that no unexpected
  // client was recorded as well.
  EXPECT_EQ(got.size(), seen);
}

// Six captures in three modes give 18 greedy cases, five of them give 15 framing cases, and the
// two with many binds bring the total to 35.
std::vector<CorpusCase> corpusCases() {
  std::vector<CorpusCase> out;
  for (const char* s :
       {"a-psql-simple", "b1-pgbench-simple", "b2-pgbench-extended", "b3-pgbench-prepared", "d-auth-cancel", "e-ssl"}) {
    for (CapSyncMode m : {CapSync, CapAsync, CapAuto}) {
      out.push_back({s, m, false});
      // TLS records are not PostgreSQL messages.
      if (std::string(s) != "e-ssl") out.push_back({s, m, true});
    }
  }
  out.push_back({"b1-pgbench-simple", CapSync, true, true});
  out.push_back({"b2-pgbench-extended", CapAsync, true, true});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Captures, CorpusStreams, ::testing::ValuesIn(corpusCases()), caseName);

// ---------------------------------------------------------------------------
// Connection tracking on synthetic captures.

Frame cli(uint16_t port, uint32_t seq, uint32_t ack, uint16_t flags, std::string payload = "", uint8_t server = 5) {
  // The leading true marks the client-to-server direction. The trailing 1 is the capture second,
  // which is why recorded calls read "OnRequest(1,...)".
  return Frame{Seg{true, seq, ack, flags, std::move(payload), 1}, port, server};
}
Frame srv(uint16_t port, uint32_t seq, uint32_t ack, uint16_t flags, std::string payload = "", uint8_t server = 5) {
  return Frame{Seg{false, seq, ack, flags, std::move(payload), 1}, port, server};
}

struct SyntheticRun {
  std::vector<ConnectionState> events;
  std::map<uint16_t, std::vector<std::string>> calls;  // by client port
};

// Runs a sniffer over the frames with recording decoders; each decoder
// learns its client port from the order of creation given in `ports`.
SyntheticRun runFrames(const std::vector<Frame>& frames, uint32_t maxConn, CapSyncMode mode,
                       const std::string& binds = "10.0.0.5:5432", testing::RecordingHandler::Rule rule = nullptr) {
  const std::string path = testing::tempPath(".pcap");
  testing::writeCapture(path, frames);
  SyntheticRun out;
  // Each log sits behind its own pointer because the handlers keep its address: growing the outer
  // vector moves the pointers but leaves the logs in place.
  std::vector<std::unique_ptr<std::vector<std::string>>> logs;
  std::mutex mu;
  SnifferSettings settings;
  settings.captureMode = mode;
  auto sniffer = TcpConnectionSniffer::NewTcpDumpSniffer(path, binds, settings, [&] {
    // Keeps the append and the following back() together if decoders are created on more than one
    // thread.
    std::lock_guard<std::mutex> lock(mu);
    logs.push_back(std::make_unique<std::vector<std::string>>());
    return std::make_unique<testing::RecordingHandler>(logs.back().get(), rule);
  });
  EXPECT_TRUE(sniffer.ok());
  // ASSERT_TRUE can't be used in a function that returns a value, so the failure is recorded above
  // and the function leaves by hand before dereferencing the sniffer.
  if (!sniffer.ok()) return out;
  Channel<ConnectionState> events(1024);
  (*sniffer)->ConnectionEvent = &events;
  (*sniffer)->Run(maxConn);
  sniffer->reset();
  // Closing first lets the receive loop end once the buffered events are taken; an open channel
  // could leave it waiting for more.
  events.close();
  while (auto e = events.recv()) out.events.push_back(*e);
  uint16_t i = 0;
  // The keys are creation indexes: 0 is the first decoder created, 1 the second. Tests must
  // therefore know the order in which their connections open.
  for (auto& l : logs) out.calls[i++] = *l;
  std::remove(path.c_str());
  return out;
}

TEST(SnifferTracking, OpeningsClosingsAndIgnoredSegments) {
  const std::vector<Frame> frames = {
      cli(40001, 1000, 0, SYN),                 // creates A: open.syn
      cli(40001, 1000, 0, SYN),                 // retransmitted SYN: nothing new
      srv(40001, 5000, 1001, SYN | ACK),        //
      cli(40001, 1001, 5001, PSH | ACK, "Q1"),  // A's request
      srv(40002, 7000, 2000, PSH | ACK, "R?"),  // response for untracked B: ignored
      srv(40003, 8000, 3001, SYN | ACK),        // SYN+ACK for untracked C: open.nosyn
      cli(40004, 4000, 0, RST),                 // RST for untracked D: nothing
      cli(40001, 1003, 5001, FIN | ACK, "XX"),  // FIN with data closes A
      cli(40003, 3001, 8001, RST),              // RST closes C
  };
  SyntheticRun r = runFrames(frames, 10, CapSync);
  // The repeated SYN adds no second open event, and neither B nor D appears in the list.
  EXPECT_EQ(r.events, (std::vector<ConnectionState>{ConnOpenSyn, ConnOpenNoSyn, ConnCloseFin, ConnCloseRst}));
  // Only A and C got a decoder, in that order, so calls[0] is A's log.
  ASSERT_EQ(r.calls.size(), 2u);
  // A: the FIN's own payload never reaches the decoder.
  for (const auto& call : r.calls[0]) EXPECT_EQ(call.find("XX"), std::string::npos) << call;
  EXPECT_NE(std::find(r.calls[0].begin(), r.calls[0].end(), "OnRequest(1,Q1)"), r.calls[0].end());
}

TEST(SnifferTracking, HandshakeAndExchangesGiveTheDecoderThisCallSequence) {
  // Each sequence number moves on by the two payload bytes before it: the client goes 1001, 1003
  // and the server 5001, 5003. There are no gaps, so the order of calls is fully determined.
  const std::vector<Frame> frames = {
      cli(40001, 1000, 0, SYN),
      srv(40001, 5000, 1001, SYN | ACK),
      cli(40001, 1001, 5001, ACK),  // bare acknowledgement: no decoder call
      cli(40001, 1001, 5001, PSH | ACK, "Q1"),
      srv(40001, 5001, 1003, PSH | ACK, "R1"),
      cli(40001, 1003, 5003, ACK),
      cli(40001, 1003, 5003, PSH | ACK, "Q2"),
      srv(40001, 5003, 1005, PSH | ACK, "R2"),
  };
  // Both modes must give the identical sequence, whichever way the decoder is driven.
  for (CapSyncMode mode : {CapSync, CapAsync}) {
    SCOPED_TRACE(toString(mode));
    SyntheticRun r = runFrames(frames, 10, mode);
    ASSERT_EQ(r.calls.size(), 1u);
    // The end of the capture closes the connection: flush, then clear.
    EXPECT_EQ(r.calls[0], (std::vector<std::string>{"OnResponse(0,nil)", "OnClear", "OnResponse(0,nil)", "OnClear",
                                                    "OnResponse(0,nil)", "OnReset", "OnRequest(1,Q1)",
                                                    "OnResponse(1,R1)", "OnReset", "OnRequest(1,Q2)",
                                                    "OnResponse(1,R2)", "OnResponse(0,nil)", "OnClear"}));
    // Reaching the end of the capture clears the decoder but sends no close event.
    EXPECT_EQ(r.events, std::vector<ConnectionState>{ConnOpenSyn});
  }
}

// The decoder learns that the server closed or reset its side before the
// data and the flush that follow: after a server FIN, a client that sends
// on the same endpoint starts a connection the server will never answer.
TEST(SnifferTracking, ServerCloseOrResetIsToldBeforeWhatFollows) {
  const std::vector<Frame> frames = {
      cli(40001, 1000, 0, SYN),
      srv(40001, 5000, 1001, SYN | ACK),
      cli(40001, 1001, 5001, PSH | ACK, "Q1"),
      srv(40001, 5001, 1003, PSH | ACK, "R1"),
      srv(40001, 5003, 1003, FIN | ACK),        // the server closes first: A ends
      cli(40001, 1003, 5004, PSH | ACK, "Q2"),  // sent anyway: B, never answered
      srv(40001, 5004, 1005, RST),              // the server's reset closes B
      cli(40002, 2000, 0, SYN),                 // C: a request answered by a reset only
      srv(40002, 6000, 2001, SYN | ACK),
      cli(40002, 2001, 6001, PSH | ACK, "Q3"),
      srv(40002, 6001, 2003, RST),
      cli(40003, 3000, 0, SYN),                 // D: the client closes; nothing is told
      cli(40003, 3001, 7001, PSH | ACK, "Q4"),
      cli(40003, 3003, 7001, FIN | ACK),
  };
  for (CapSyncMode mode : {CapSync, CapAsync}) {
    SCOPED_TRACE(toString(mode));
    SyntheticRun r = runFrames(frames, 10, mode);
    ASSERT_EQ(r.calls.size(), 4u);
    auto at = [](const std::vector<std::string>& calls, const std::string& what) {
      return std::find(calls.begin(), calls.end(), what) - calls.begin();
    };
    const auto& a = r.calls[0];
    const auto& b = r.calls[1];
    const auto& c = r.calls[2];
    const auto& d = r.calls[3];
    // A: told before its flush.
    EXPECT_LT(at(a, "OnServerGone"), static_cast<long>(a.size()));
    EXPECT_LT(at(a, "OnRequest(1,Q1)"), at(a, "OnServerGone"));
    // B: told before its first data.
    ASSERT_FALSE(b.empty());
    EXPECT_EQ(b.front(), "OnServerGone");
    EXPECT_LT(at(b, "OnRequest(1,Q2)"), static_cast<long>(b.size()));
    // C: told after its request, before the flush that ends it.
    EXPECT_LT(at(c, "OnRequest(1,Q3)"), at(c, "OnServerGone"));
    EXPECT_EQ(c.back(), "OnClear");
    EXPECT_EQ(at(d, "OnServerGone"), static_cast<long>(d.size()));
  }
}

TEST(SnifferTracking, LeastRecentlyUsedConnectionIsEvictedFirst) {
  const std::vector<Frame> frames = {
      cli(40001, 100, 900, PSH | ACK, "a"), cli(40002, 200, 900, PSH | ACK, "b"),
      cli(40001, 101, 900, PSH | ACK, "a"),  // refreshes 40001
      cli(40003, 300, 900, PSH | ACK, "c"),  // evicts 40002
  };
  SyntheticRun r = runFrames(frames, 2, CapSync);
  // The limit is two connections. The close comes before the third open, so room is made before
  // the new connection is announced.
  EXPECT_EQ(r.events, (std::vector<ConnectionState>{ConnOpenNoSyn, ConnOpenNoSyn, ConnCloseLru, ConnOpenNoSyn}));
  // The evicted decoder (second created) was flushed and cleared.
  ASSERT_EQ(r.calls.size(), 3u);
  EXPECT_EQ(r.calls[1].back(), "OnClear");
}

TEST(SnifferTracking, KeepAlivesRefreshOnlyConnectionsWaitingForAnAnswer) {
  const std::vector<Frame> frames = {
      cli(40001, 100, 900, PSH | ACK, "a"),
      srv(40001, 900, 101, PSH | ACK, "A"),  // 40001's last data is a response
      cli(40002, 200, 900, PSH | ACK, "b"),  // 40002 waits for an answer
      cli(40001, 101, 901, ACK),             // keep-alive: does not refresh 40001
      cli(40002, 201, 900, ACK),             // keep-alive: refreshes 40002
      cli(40003, 300, 900, PSH | ACK, "c"),  // evicts 40001
      cli(40002, 201, 900, PSH | ACK, "b"),  // 40002 still tracked: no event
  };
  SyntheticRun r = runFrames(frames, 2, CapSync);
  // If 40002 had been evicted in place of 40001, its last frame would open it again and add
  // another ConnOpenNoSyn to this list.
  EXPECT_EQ(r.events, (std::vector<ConnectionState>{ConnOpenNoSyn, ConnOpenNoSyn, ConnCloseLru, ConnOpenNoSyn}));
  EXPECT_EQ(r.calls[0].back(), "OnClear");
}

TEST(SnifferTracking, SameClientEndpointTowardsTwoServersSharesOneConnection) {
  const std::vector<Frame> frames = {
      cli(40001, 100, 900, PSH | ACK, "a", 5),
      cli(40001, 101, 900, PSH | ACK, "b", 6),
  };
  // Both servers must be in the binds; otherwise the second frame would not belong to a watched
  // endpoint and the test would show nothing about sharing.
  SyntheticRun r = runFrames(frames, 10, CapSync, "10.0.0.5:5432,10.0.0.6:5432");
  // One open event for two server addresses means the client endpoint alone decides which
  // connection a segment joins. The second frame also continues the sequence, 100 plus one byte
  // being 101.
  EXPECT_EQ(r.events, std::vector<ConnectionState>{ConnOpenNoSyn});
}

TEST(SnifferTracking, DecoderStopReportsEncryptedAndLaterSegmentsAreDropped) {
  for (CapSyncMode mode : {CapSync, CapAsync}) {
    SCOPED_TRACE(toString(mode));
    const std::vector<Frame> frames = {
        cli(40001, 100, 900, PSH | ACK, "TLS"),
        srv(40001, 900, 103, PSH | ACK, "TLS"),
        cli(40001, 103, 903, PSH | ACK, "more"),
    };
    // The rule answers DecoderStop to every call, including those with a null reader.
    SyntheticRun r = runFrames(frames, 10, mode, "10.0.0.5:5432", [](bool, TcpReader*) { return DecoderStop; });
    EXPECT_EQ(r.events, (std::vector<ConnectionState>{ConnOpenNoSyn, ConnEncrypted}));
    ASSERT_EQ(r.calls.size(), 1u);
    // Matching the prefix "OnRequest(1," counts calls made for captured data and leaves out
    // flushes, which are logged as "OnRequest(0,nil)".
    const auto n = std::count_if(r.calls[0].begin(), r.calls[0].end(),
                                 [](const std::string& s) { return s.rfind("OnRequest(1,", 0) == 0; });
    EXPECT_EQ(n, 1);
    for (const auto& call : r.calls[0]) EXPECT_EQ(call.find("more"), std::string::npos) << call;
  }
}

// A decoder that panics on the request of one client.
class PanickingHandler : public testing::GreedyRecorder {
public:
  PanickingHandler(RecordSink& sink, bool stdException) : GreedyRecorder(sink), std_(stdException) {}
  DecoderResponse OnRequest(Time ts, TcpReader* r) override {
    // A null reader is a flush and has no origin to ask for, so it has to be tested first. Clients
    // other than 40002 get the plain recording behaviour.
    if (r != nullptr && r->GetOrigin() == "10.0.0.1:40002") {
      if (std_) throw std::out_of_range("decoder bug");
      panic("validateStream ix=9 > len(packets)=1 ; ofs=0");
    }
    return GreedyRecorder::OnRequest(ts, r);
  }

private:
  // Chooses the kind of failure: true throws a standard exception, false goes through panic().
  bool std_;
};

TEST(SnifferPanics, PanickingDecoderDropsItsConnectionAndTheSnifferGoesOn) {
  for (CapSyncMode mode : {CapSync, CapAsync, CapAuto}) {
    for (bool stdException : {false, true}) {
      SCOPED_TRACE(std::string(toString(mode)) + (stdException ? " std" : " panic"));
      std::vector<Frame> frames;
      for (uint32_t i = 0; i < 3; ++i) {
        // The clients are interleaved within each round, so 40002 fails in the first round while
        // the others still have two exchanges to come.
        for (uint16_t port : {40001, 40002, 40003}) {
          // Payloads are two bytes long, hence the step of 2: in round 1 the client sends "q1" at
          // 102 and the server acknowledges 104.
          frames.push_back(cli(port, 100 + 2 * i, 900 + 2 * i, PSH | ACK, "q" + std::to_string(i)));
          frames.push_back(srv(port, 900 + 2 * i, 102 + 2 * i, PSH | ACK, "r" + std::to_string(i)));
        }
      }
      const std::string path = testing::tempPath(".pcap");
      testing::writeCapture(path, frames);
      RecordSink sink;
      SnifferSettings settings;
      settings.captureMode = mode;
      auto sniffer = TcpConnectionSniffer::NewTcpDumpSniffer(
          path, "10.0.0.5:5432", settings, [&] { return std::make_unique<PanickingHandler>(sink, stdException); });
      ASSERT_TRUE(sniffer.ok());
      (*sniffer)->Run(100);
      sniffer->reset();
      std::remove(path.c_str());
      std::map<std::string, testing::StreamRecord> byClient;
      for (auto& rec : sink.records()) {
        // Keeps the last record of each client. Nothing is asserted about 40002, whose stream ends
        // with the failure.
        if (!rec.client.empty()) byClient[rec.client] = rec;
      }
      ASSERT_EQ(byClient.count("10.0.0.1:40001"), 1u);
      EXPECT_EQ(byClient["10.0.0.1:40001"].request, "q0q1q2");
      EXPECT_EQ(byClient["10.0.0.1:40001"].response, "r0r1r2");
      // Indexing an absent client creates an empty record, so a lost 40003 fails on this
      // comparison.
      EXPECT_EQ(byClient["10.0.0.1:40003"].request, "q0q1q2");
      EXPECT_EQ(byClient["10.0.0.1:40003"].response, "r0r1r2");
    }
  }
}

TEST(SnifferSetup, ErrorsAndStatistics) {
  SnifferSettings settings;
  auto noFile = TcpConnectionSniffer::NewTcpDumpSniffer("/nonexistent/x.pcap", "10.0.0.5:5432", settings, nullptr);
  ASSERT_FALSE(noFile.ok());
  EXPECT_EQ(noFile.error().text(), "cannot read /nonexistent/x.pcap: no such file");

  const std::string path = testing::tempPath(".pcap");
  testing::writeCapture(path, {cli(40001, 100, 900, PSH | ACK, "hello")});
  auto noBinds = TcpConnectionSniffer::NewTcpDumpSniffer(path, "[2001:db8::1]:5432", settings, nullptr);
  ASSERT_FALSE(noBinds.ok());
  EXPECT_EQ(noBinds.error().text(), "no binding to watch in " + path);

  const auto before = GetGlobalStats();
  RecordSink sink;
  auto s = TcpConnectionSniffer::NewTcpDumpSniffer(path, "10.0.0.5:5432", settings,
                                                   [&] { return std::make_unique<testing::GreedyRecorder>(sink); });
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*s)->filter(),
            "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 5432) or (src host 10.0.0.5 and src port 5432))");
  (*s)->Run(10);
  const auto after = GetGlobalStats();
  EXPECT_EQ(after.first - before.first, 45u);  // payload plus IP and TCP headers
  EXPECT_TRUE((*s)->GetPacketStats().isEof());
  EXPECT_TRUE(takeRequestSeen());
  EXPECT_FALSE(takeRequestSeen());
  std::remove(path.c_str());
}

TEST(SnifferSetup, ConnectionLimitZeroEndsRunAtOnce) {
  const std::string path = testing::tempPath(".pcap");
  testing::writeCapture(path, {cli(40001, 100, 900, PSH | ACK, "hello")});
  RecordSink sink;
  auto s = TcpConnectionSniffer::NewTcpDumpSniffer(path, "10.0.0.5:5432", SnifferSettings{},
                                                   [&] { return std::make_unique<testing::GreedyRecorder>(sink); });
  ASSERT_TRUE(s.ok());
  (*s)->Run(0);
  // The capture does hold a request, so an empty sink shows that no decoder recorded anything.
  EXPECT_TRUE(sink.records().empty());
  std::remove(path.c_str());
}

TEST(CaptureMode, NamesParseWithoutRegardToCase) {
  EXPECT_EQ(*ParseCapSyncMode("ASYNC"), CapAsync);
  EXPECT_EQ(*ParseCapSyncMode("Auto"), CapAuto);
  EXPECT_EQ(*ParseCapSyncMode("sync"), CapSync);
  // An unknown name comes back as an error, not as a default mode.
  EXPECT_EQ(ParseCapSyncMode("fast").error().text(), "Unknown capture mode");
}

TEST(ConnectionKeys, Ipv6Hash48AndKeys) {
  uint8_t o[16];
  for (int i = 0; i < 16; ++i) o[i] = static_cast<uint8_t>(i + 1);
  // bytes: 1^7^11, 2^8^12, 3^9^13, 4^10^14, 5^((7+8)&255)^15, 6^((9+10)&255)^16
  const uint64_t want = (uint64_t{1 ^ 7 ^ 11} << 40) | (uint64_t{2 ^ 8 ^ 12} << 32) | (uint64_t{3 ^ 9 ^ 13} << 24) |
                        (uint64_t{4 ^ 10 ^ 14} << 16) | (uint64_t{5 ^ 15 ^ 15} << 8) | uint64_t{6 ^ 19 ^ 16};
  // Worked out, the six bytes are 13, 6, 7, 0, 5 and 5 from the top, which is 0x0d0607000505. The
  // sums 7+8 and 9+10 are reduced to one byte before the XOR.
  EXPECT_EQ(ipv6hash48(o), want);
  const uint32_t w0 = 1 | (2 << 8) | (3 << 16) | (4u << 24);
  // For IPv4 the key is the address word above a 16-bit port: with 5432 being 0x1538, it is
  // 0x040302011538.
  EXPECT_EQ(endpointKey(w0, 0, 0, 0, true, 5432), (uint64_t{w0} << 16) | 5432);
  TcpAddr a;
  a.IP.size = 4;
  a.IP.bytes = {1, 2, 3, 4};
  a.Port = 5432;
  // A key built from a configured address must equal the one built from packet words, or a lookup
  // by key would miss the bind.
  EXPECT_EQ(bindingKey(a), endpointKey(w0, 0, 0, 0, true, 5432));
  TcpAddr v6;
  v6.IP.size = 16;
  std::copy(o, o + 16, v6.IP.bytes.begin());
  v6.Port = 5432;
  // The bytes 1 to 16 as four words in the same low-byte-first order.
  const uint32_t w[4] = {0x04030201, 0x08070605, 0x0c0b0a09, 0x100f0e0d};
  EXPECT_EQ(bindingKey(v6), endpointKey(w[0], w[1], w[2], w[3], false, 5432));
}

}  // namespace
}  // namespace bf::tcp
