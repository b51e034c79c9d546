#include "peer/metrics.h"

#include <filesystem>

#include "api/checkin.h"
#include "gob/gob.h"
#include "log/log.h"
#include "peer/records.h"

namespace bf::peer {

namespace {

// The peer sends a handful of short settings; nothing near this size.
constexpr std::size_t kMaxPeerMessage = 64 << 10;

}  // namespace

std::string MetricsEndpointPath(const std::string& runDir, std::uint64_t hostId) {
  return (std::filesystem::path(runDir) / (std::string(kPeerAgentName) + "_" + std::to_string(hostId)) / "ipc")
      .string();
}

CommFunc CollectServerVars(std::shared_ptr<ConninfoQueue> conninfo) {
  return [conninfo](const ConnPtr& conn, const SignalPtr&) -> CommFuncExitcode {
    auto state = api::checkin::Start("collectServerVars");
    api::checkin::ExitGuard exit(state);
    state->Warn("");
    gob::Limits limits;
    limits.maxMessage = kMaxPeerMessage;
    gob::Decoder dec([&conn](char* buf, std::size_t n) { return conn->Read(buf, std::min(n, kReadBufferSize)); },
                     limits);
    for (;;) {
      auto v = dec.Next();
      Result<tcp::MetricAgentData> data = v ? MetricAgentDataFromValue(*v) : Result<tcp::MetricAgentData>(v.error());
      if (!data) {
        state->Error(data.error().text());
        log::Warnln("error reading server vars:", data.error().text());
        return kCommReconnect;
      }
      if (data->Type != 0) (void)conninfo->send(std::move(*data));
      state->Ok();
    }
  };
}

CommFunc ForwardSamples(std::shared_ptr<SamplesQueue> samples) {
  return [samples](const ConnPtr& conn, const SignalPtr& restart) -> CommFuncExitcode {
    auto state = api::checkin::Start("forwardSamples");
    api::checkin::ExitGuard exit(state);
    state->Warn("");
    gob::Encoder enc;
    std::string buf;
    for (;;) {
      std::optional<bool> restarted;
      std::optional<api::QuerySample> sample;
      Select sel;
      sel.recv(restart->chan(), restarted).recv(*samples, sample);
      if (sel.wait() == 0) return kCommReconnect;
      if (!sample) return kCommStop;
      buf.clear();
      EncodeQuerySample(enc, *sample, buf);
      if (auto st = conn->WriteAll(buf); !st) {
        state->Error(st.error().text());
        log::Warnln("error encoding sample:", st.error().text());
        return kCommReconnect;
      }
      log::Debugf("forwarded sample for %016x (%d bytes)", sample->Query, static_cast<int>(buf.size()));
      state->Ok();
    }
  };
}

void ConnectToMetrics(std::shared_ptr<SamplesQueue> samples, const std::string& runDir, std::uint64_t hostId,
                      std::shared_ptr<ConninfoQueue> conninfo, ExitHandover& handover, LinkOptions options) {
  std::vector<CommFunc> functions{CollectServerVars(std::move(conninfo))};
  if (samples) functions.push_back(ForwardSamples(std::move(samples)));
  Link link = ConnectAgents(MetricsEndpointPath(runDir, hostId), "connectToMetrics", std::move(functions),
                            std::move(options));
  (void)handover.send(ExitHandshake{link.exitRequest, link.exitCompleted});
  (void)link.exitCompleted->chan().recv();
  if (link.task.joinable()) link.task.join();
}

}  // namespace bf::peer
