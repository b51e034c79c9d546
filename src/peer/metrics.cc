#include "peer/metrics.h"

#include <filesystem>

#include "api/checkin.h"
#include "gob/gob.h"
#include "common/log_text.h"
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

CommFunc CollectServerVars(std::shared_ptr<ConninfoQueue> conninfo, std::shared_ptr<log::Throttle> throttle) {
  if (!throttle) throttle = std::make_shared<log::Throttle>();
  return [conninfo, throttle](const ConnPtr& conn, const SignalPtr&) -> CommFuncExitcode {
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
        const std::string error = ClipForLog(data.error().text());
        state->Error(error);
        std::uint64_t held = 0;
        if (throttle->admit("error reading server vars", held))
          log::Warn(log::Throttle::withCount("error reading server vars: " + error, held));
        // The peer closing the connection is not its fault; anything else is.
        return data.error().isEof() ? kCommReconnect : kCommBackOff;
      }
      if (data->Type != 0) (void)conninfo->send(std::move(*data));
      state->Ok();
    }
  };
}

CommFunc ForwardSamples(std::shared_ptr<SamplesQueue> samples, std::shared_ptr<log::Throttle> throttle) {
  if (!throttle) throttle = std::make_shared<log::Throttle>();
  return [samples, throttle](const ConnPtr& conn, const SignalPtr& restart) -> CommFuncExitcode {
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
        std::uint64_t held = 0;
        if (throttle->admit("error encoding sample", held))
          log::Warn(log::Throttle::withCount("error encoding sample: " + st.error().text(), held));
        return kCommReconnect;
      }
      log::Debugf("forwarded sample for %016x (%d bytes)", sample->Query, static_cast<int>(buf.size()));
      state->Ok();
    }
  };
}

void ConnectToMetrics(std::shared_ptr<SamplesQueue> samples, const std::string& runDir, std::uint64_t hostId,
                      std::shared_ptr<ConninfoQueue> conninfo, ExitHandover& handover, LinkOptions options) {
  // One limit on repeated warnings for the link's whole life, on its clock.
  auto throttle = std::make_shared<log::Throttle>(
      60 * kSecond, options.clock ? options.clock->now : log::Throttle::Now{});
  std::vector<CommFunc> functions{CollectServerVars(std::move(conninfo), throttle)};
  if (samples) functions.push_back(ForwardSamples(std::move(samples), throttle));
  Link link = ConnectAgents(MetricsEndpointPath(runDir, hostId), "connectToMetrics", std::move(functions),
                            std::move(options));
  (void)handover.send(ExitHandshake{link.exitRequest, link.exitCompleted});
  (void)link.exitCompleted->chan().recv();
  if (link.task.joinable()) link.task.join();
}

}  // namespace bf::peer
