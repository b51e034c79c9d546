#pragma once

// Builders of TCP segments and packets for the tcp tests.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "capture/pkt.h"
#include "tcp/connection.h"
#include "tcp/handler.h"
#include "tcp/reader.h"
#include "tcp/stream.h"

namespace bf::tcp::testing {

using capture::TcpPacket;

/// A segment to build: direction, sequence and acknowledgement numbers,
/// flags and payload text.
struct Seg {
  bool req = true;
  uint32_t seq = 0;
  uint32_t ack = 0;
  uint16_t flags = capture::kTcpAck;
  std::string payload;
  int64_t sec = 1;  ///< capture time, whole seconds
  uint32_t missing = 0;  ///< bytes after the payload that were not captured
};

/// A saved packet between client 10.0.0.1:40000 and server 10.0.0.5:5432.
TcpPacket makePacket(const Seg& s, uint16_t clientPort = 40000);

/// A stream holding the given segments (for reader tests).
void fill(TcpStream& stream, const std::vector<Seg>& segs);

/// Records every decoder call as text and answers with a programmable rule.
///   "OnClear", "OnReset", "OnRequest(<sec>,<bytes>)", "OnRequest(0,nil)", ...
/// <bytes> is the readable data at the call, left unread.
class RecordingHandler : public TcpConnectionHandler {
public:
  using Rule = std::function<DecoderResponse(bool request, TcpReader* reader)>;

  explicit RecordingHandler(std::vector<std::string>* calls, Rule rule = nullptr)
      : calls_(calls), rule_(std::move(rule)) {}

  void OnClear() override { calls_->push_back("OnClear"); }
  void OnConninfo(const MetricAgentData&) override {}
  DecoderResponse OnRequest(Time ts, TcpReader* reader) override { return record("OnRequest", true, ts, reader); }
  void OnReset() override { calls_->push_back("OnReset"); }
  DecoderResponse OnResponse(Time ts, TcpReader* reader) override { return record("OnResponse", false, ts, reader); }
  void OnServerGone() override { calls_->push_back("OnServerGone"); }

private:
  DecoderResponse record(const char* name, bool request, Time ts, TcpReader* reader);

  std::vector<std::string>* calls_;
  Rule rule_;
};

/// The sniffer side of a connection for tests that drive one connection.
class FakeOwner : public ConnectionOwner {
public:
  void sendEvent(ConnectionState state) override {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(state);
  }
  void asyncConnStarted() override { ++active_; }
  void forgetConnection(TcpConnection&) override { ++forgotten_; }
  void asyncConnEnded() override { --active_; }
  void duplicateSegment() override { ++duplicates_; }
  const std::string& deviceName() const override { return name_; }

  std::vector<ConnectionState> events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  int active() const { return active_; }
  int forgotten() const { return forgotten_; }
  int duplicates() const { return duplicates_; }

private:
  std::mutex mu_;
  std::vector<ConnectionState> events_;
  std::atomic<int> active_{0};
  std::atomic<int> forgotten_{0};
  std::atomic<int> duplicates_{0};
  std::string name_ = "test";
};

/// SHA-256 of a byte string in lower-case hexadecimal.
std::string sha256Hex(const std::string& bytes);

}  // namespace bf::tcp::testing

namespace bf::tcp::testing {

/// One frame of a synthetic capture: an IPv4 TCP segment between a client
/// 10.0.0.1:<clientPort> and a server <serverIp>:5432.
struct Frame {
  Seg seg;
  uint16_t clientPort = 40000;
  uint8_t serverLastOctet = 5;  ///< server 10.0.0.<n>
};

/// Writes the frames to a capture file (Ethernet link type) with libpcap.
void writeCapture(const std::string& path, const std::vector<Frame>& frames);

/// A fresh temporary file path with the given suffix.
std::string tempPath(const std::string& suffix);

}  // namespace bf::tcp::testing
