// What a real network does to a connection's segments (reordering, late and
// overlapping retransmissions, sequence numbers crossing 2^32, lost segments)
// must not change the byte streams the decoder sees, in every capture mode.

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tcp/recorders.h"
#include "tcp/sniffer.h"
#include "tcp/tcp_test_util.h"

namespace bf::tcp {
namespace {

using testing::Frame;
using testing::RecordSink;
using testing::Seg;

constexpr uint16_t SYN = capture::kTcpSyn;
constexpr uint16_t ACK = capture::kTcpAck;
constexpr uint16_t PSH = capture::kTcpPsh;
constexpr uint16_t kPort = 40001;

std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
// A typed PostgreSQL message with its length filled in.
std::string msg(char type, const std::string& body) {
  return type + be32(static_cast<uint32_t>(body.size() + 4)) + body;
}
std::string query(const std::string& sql) {
  return msg('Q', sql + '\0');
}
std::string answer(int n) {
  return msg('D', std::string(6, static_cast<char>('a' + n))) + msg('C', std::string("SELECT 1") + '\0') +
         msg('Z', "I");
}

// A conversation between client 10.0.0.1:40001 and server 10.0.0.5:5432,
// written frame by frame; what each side sends is recorded so that cases can
// reorder, copy or drop frames afterwards.
struct Talk {
  uint32_t cseq;
  uint32_t sseq;
  std::vector<Frame> frames;
  std::string req;
  std::string resp;

  Talk(uint32_t clientIsn, uint32_t serverIsn) : cseq(clientIsn + 1), sseq(serverIsn + 1) {
    frames.push_back(Frame{Seg{true, clientIsn, 0, SYN, "", 1}, kPort});
    frames.push_back(Frame{Seg{false, serverIsn, cseq, SYN | ACK, "", 1}, kPort});
    request(be32(8) + be32(196608));  // start-up packet, protocol 3.0
    response(msg('R', be32(0)) + msg('Z', "I"));
  }
  // Sends `bytes` cut at the given offsets, one segment per piece.
  void send(bool fromClient, const std::string& bytes, std::vector<size_t> cuts) {
    cuts.push_back(bytes.size());
    size_t at = 0;
    for (size_t cut : cuts) {
      const std::string piece = bytes.substr(at, cut - at);
      uint32_t& seq = fromClient ? cseq : sseq;
      frames.push_back(Frame{Seg{fromClient, seq, fromClient ? sseq : cseq, PSH | ACK, piece, 1}, kPort});
      seq += static_cast<uint32_t>(piece.size());
      at = cut;
    }
    (fromClient ? req : resp) += bytes;
  }
  void request(const std::string& bytes, std::vector<size_t> cuts = {}) { send(true, bytes, std::move(cuts)); }
  void response(const std::string& bytes, std::vector<size_t> cuts = {}) { send(false, bytes, std::move(cuts)); }
  // Index of the last frame written.
  size_t last() const { return frames.size() - 1; }
};

struct Case {
  const char* name;
  std::vector<Frame> frames;
  std::string req;   // what the decoder must see of each direction
  std::string resp;
  uint64_t duplicates;
};

std::vector<Case> cases() {
  std::vector<Case> out;
  const std::string q1 = query("SELECT 1"), q2 = query("SELECT 2"), q3 = query("SELECT 3");
  {
    // Pipelined messages, one per segment, the second and third swapped in
    // both directions after the first was consumed.
    Talk t(1000, 5000);
    t.request(q1 + q2 + q3, {q1.size(), q1.size() + q2.size()});
    std::swap(t.frames[t.last()], t.frames[t.last() - 1]);
    const std::string r = answer(1) + answer(2) + answer(3);
    t.response(r, {answer(1).size(), 2 * answer(1).size()});
    std::swap(t.frames[t.last()], t.frames[t.last() - 1]);
    out.push_back({"swap after a consumed segment", t.frames, t.req, t.resp, 0});
  }
  {
    // Copies of older segments arriving late: one within its run, one after
    // the answer began, one of a response after the next request.
    Talk t(1000, 5000);
    t.request(q1 + q2 + q3, {q1.size(), q1.size() + q2.size()});
    const Frame first = t.frames[t.last() - 2];
    const Frame second = t.frames[t.last() - 1];
    t.frames.push_back(first);
    t.response(answer(1) + answer(2) + answer(3), {answer(1).size()});
    const Frame answerStart = t.frames[t.last() - 1];
    t.frames.insert(t.frames.end() - 1, second);
    t.request(q1);
    t.frames.push_back(answerStart);
    t.response(answer(4));
    out.push_back({"late copy of an older segment", t.frames, t.req, t.resp, 3});
  }
  {
    // A segment re-sent merged with the start of the next one, before the
    // next arrives: the copy brings new bytes, then the next one overlaps.
    Talk t(1000, 5000);
    t.request(q1 + q2, {q1.size()});
    Frame merged = t.frames[t.last() - 1];
    merged.seg.payload = q1 + q2.substr(0, 5);
    t.frames.insert(t.frames.end() - 1, merged);
    t.response(answer(1) + answer(2));
    out.push_back({"partial overlap", t.frames, t.req, t.resp, 0});
  }
  {
    // The client's numbers cross 2^32 inside a message cut in two segments.
    Talk t(0xFFFFFFFFu - 8 - 1 - q1.size() - 4, 0x7FFFFFF0u);
    t.request(q1 + q2, {q1.size() + 4});
    t.response(answer(1) + answer(2));
    out.push_back({"wrap in the middle of a message", t.frames, t.req, t.resp, 0});
  }
  {
    // Four segments of one message waiting in the buffer, crossing 2^32
    // between the second and third, the last two swapped; the server's
    // numbers cross it too.
    Talk t(0xFFFFFFF0u - 8 - 1, 0xFFFFFFFFu - 25);
    const std::string big = query(std::string(40, 'x'));
    t.request(big, {10, 16, 30});
    std::swap(t.frames[t.last()], t.frames[t.last() - 1]);
    t.response(answer(1) + answer(2) + answer(3), {7, 50});
    out.push_back({"wrap in the middle of a buffered run", t.frames, t.req, t.resp, 0});
  }
  {
    // A segment that never comes: the decoder is offered what follows the
    // gap once the exchange ends, and the stream goes on.
    Talk t(1000, 5000);
    const std::string before = t.req;
    t.request(q1 + q2 + q3, {q1.size(), q1.size() + q2.size()});
    t.frames.erase(t.frames.end() - 2);
    const std::string req = before + q1 + q3;
    t.response(answer(1) + answer(3));
    t.request(q1);
    t.response(answer(4));
    out.push_back({"a gap that is never filled", t.frames, req + q1, t.resp, 0});
  }
  return out;
}

TEST(Reordering, DecoderSeesTheSentStreamsInEveryMode) {
  for (const Case& c : cases()) {
    for (CapSyncMode mode : {CapSync, CapAsync, CapAuto}) {
      SCOPED_TRACE(std::string(c.name) + " / " + std::string(toString(mode)));
      const std::string path = testing::tempPath(".pcap");
      testing::writeCapture(path, c.frames);
      RecordSink sink;
      SnifferSettings settings;
      settings.captureMode = mode;
      auto sniffer = TcpConnectionSniffer::NewTcpDumpSniffer(
          path, "10.0.0.5:5432", settings, [&] { return std::make_unique<testing::FramingRecorder>(sink); });
      ASSERT_TRUE(sniffer.ok()) << sniffer.error().text();
      (*sniffer)->Run(10);
      EXPECT_EQ((*sniffer)->duplicateSegments(), c.duplicates);
      sniffer->reset();
      std::remove(path.c_str());
      std::vector<testing::StreamRecord> recs;
      for (auto& r : sink.records()) {
        if (!r.request.empty() || !r.response.empty()) recs.push_back(r);
      }
      ASSERT_EQ(recs.size(), 1u);
      EXPECT_EQ(::testing::PrintToString(recs[0].request), ::testing::PrintToString(c.req));
      EXPECT_EQ(::testing::PrintToString(recs[0].response), ::testing::PrintToString(c.resp));
    }
  }
}

}  // namespace
}  // namespace bf::tcp
