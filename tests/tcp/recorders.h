#pragma once

// Recording decoders for the tcp tests: what each decoder saw of its connection.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tcp/handler.h"

namespace bf::tcp::testing {

/// What one decoder saw of its connection.
struct StreamRecord {
  std::string client;
  std::string request;
  std::string response;
};

/// Collects the records of every decoder of a run (decoders hand theirs over
/// when they are released, possibly on connection tasks).
class RecordSink {
public:
  void add(StreamRecord r) {
    std::lock_guard<std::mutex> lock(mu_);
    records_.push_back(std::move(r));
  }
  std::vector<StreamRecord> records() {
    std::lock_guard<std::mutex> lock(mu_);
    return records_;
  }

private:
  std::mutex mu_;
  std::vector<StreamRecord> records_;
};

/// Takes every byte as soon as it is offered and answers `DecoderDone`.
class GreedyRecorder : public TcpConnectionHandler {
public:
  explicit GreedyRecorder(RecordSink& sink) : sink_(sink) {}
  ~GreedyRecorder() override { sink_.add(std::move(rec_)); }

  void OnClear() override {}
  void OnConninfo(const MetricAgentData&) override {}
  void OnReset() override {}
  DecoderResponse OnRequest(Time, TcpReader* r) override { return take(r, rec_.request, true); }
  DecoderResponse OnResponse(Time, TcpReader* r) override { return take(r, rec_.response, false); }

private:
  DecoderResponse take(TcpReader* r, std::string& out, bool request);

  RecordSink& sink_;
  StreamRecord rec_;
};

/// Frames PostgreSQL messages (untyped start-up packets, the one-byte SSL
/// answer, typed messages), keeps only complete ones, and waits for the rest
/// of an incomplete message with `TrimAndSave`/`Load`, as a decoder does.
class FramingRecorder : public TcpConnectionHandler {
public:
  explicit FramingRecorder(RecordSink& sink) : sink_(sink) {}
  ~FramingRecorder() override { sink_.add(std::move(rec_)); }

  void OnClear() override {}
  void OnConninfo(const MetricAgentData&) override {}
  void OnReset() override {}
  DecoderResponse OnRequest(Time, TcpReader* r) override { return take(r, true); }
  DecoderResponse OnResponse(Time, TcpReader* r) override { return take(r, false); }

private:
  DecoderResponse take(TcpReader* r, bool request);
  bool readMessage(TcpReader* r, bool request, std::string& msg);

  RecordSink& sink_;
  StreamRecord rec_;
  Offset savedReq_;
  Offset savedResp_;
  bool startup_ = true;
  bool sslAnswerPending_ = false;
};

}  // namespace bf::tcp::testing
