#include "analytics/sniffer_events.h"

#include <optional>

#include "analytics/dbstatus.h"
#include "common/metric_name.h"
#include "log/log.h"
#include "tcp/sniffer.h"

namespace bf::analytics {

namespace {

using transport::MetricType;

// Metric suffixes of the connection events, by value; 0 is the tracked level.
constexpr const char* kConnectionSuffixes[10] = {
    ".tracked.count",  ".open.syn.tput",  ".open.nosyn.tput", ".open.hint.tput",     ".close.fin.tput",
    ".close.rst.tput", ".close.lru.tput", ".close.hint.tput", ".close.decoder.tput", ".encrypted.tput",
};

transport::Ts secondOf(Time tick) {
  return transport::Ts(static_cast<std::uint32_t>(tick.unix()));
}

}  // namespace

void ConnectionTotals::add(int state) {
  // The range check also keeps the index inside the ten-element array; slot 0 stays unused.
  if (state >= tcp::ConnOpenSyn && state <= tcp::ConnEncrypted) ++byState[state];
}

std::int64_t ConnectionTotals::tracked() const {
  const auto opens = byState[tcp::ConnOpenSyn] + byState[tcp::ConnOpenNoSyn] + byState[tcp::ConnOpenHint];
  const auto closes = byState[tcp::ConnCloseFin] + byState[tcp::ConnCloseRst] + byState[tcp::ConnCloseLru] +
                      byState[tcp::ConnCloseHint] + byState[tcp::ConnCloseDecoder];
  // Both sums are unsigned, so they are converted before subtracting: 2 opens and 3 closes give -1
  // instead of wrapping to a huge value.
  return static_cast<std::int64_t>(opens) - static_cast<std::int64_t>(closes);
}

ConnectionEventsReport::ConnectionEventsReport(std::string_view agentSegment) {
  const std::string segment = "agents." + std::string(agentSegment) + ".connections";
  for (std::size_t i = 0; i < names_.size(); ++i) names_[i] = segment + kConnectionSuffixes[i];
}

transport::Sample ConnectionEventsReport::make(const ConnectionTotals& totals, std::uint64_t hostId, Time tick) {
  transport::Sample s = recycler_->take(hostId, secondOf(tick));
  for (int state = tcp::ConnOpenSyn; state <= tcp::ConnEncrypted; ++state) {
    s.Add(names_[static_cast<std::size_t>(state)], static_cast<double>(totals.byState[state]), MetricType::Total);
  }
  s.Add(names_[0], static_cast<double>(totals.tracked()), MetricType::Gauge);
  return s;
}

void SampleSnifferEvents(ConnectionEventQueue& events, Channel<Time>& ticks, transport::StatsQueue& stats,
                         std::uint64_t hostId, bool dryRun, std::string_view agentSegment) {
  ConnectionTotals totals;
  ConnectionEventsReport report(agentSegment);
  std::vector<tcp::ConnectionState> batch;
  bool closed = false;
  std::optional<Time> tick;
  Select sel;
  sel.recvBatch(events, batch, closed).recv(ticks, tick);
  for (;;) {
    const int fired = sel.wait();
    if (fired == 0) {
      for (const auto e : batch) totals.add(e);
      if (closed) {
        // The sniffers have stopped: their last events would be lost with a
        // capture file read in under a second, so the totals go out once more.
        if (!dryRun) (void)stats.send(report.make(totals, hostId, Time::now()));
        return;
      }
      continue;
    }
    // Events still waiting in a batch belong to the second that just ended.
    events.takeAll(batch);
    for (const auto e : batch) totals.add(e);
    if (!tick) return;
    auto sample = report.make(totals, hostId, *tick);
    if (!dryRun && !stats.send(std::move(sample))) return;
  }
}

void SampleSynResponseEvents(SynResponseQueue& durations, Channel<Time>& ticks, transport::StatsQueue& stats,
                             std::uint64_t hostId, bool dryRun) {
  std::uint64_t count = 0;
  std::int64_t sumNs = 0;
  const auto recycler = transport::SampleRecycler::New();
  std::optional<Duration> d;
  std::optional<Time> tick;
  Select sel;  // one for the task: a Select allocates its cases
  sel.recv(durations, d).recv(ticks, tick);
  for (;;) {
    if (sel.wait() == 0) {
      if (!d) return;
      sumNs += d->nanoseconds() > 0 ? d->nanoseconds() : 1000;
      ++count;
      continue;
    }
    if (!tick) return;
    transport::Sample s = recycler->take(hostId, secondOf(*tick));
    s.Add("host.connections.tput", static_cast<double>(count), MetricType::Gauge);
    s.Add("host.connections.time_us", static_cast<double>(sumNs) / 1000, MetricType::Gauge);
    count = 0;
    sumNs = 0;
    if (!dryRun && !stats.send(std::move(s))) return;
  }
}

std::string PacketStatsPrefix(std::string_view device) {
  return "agents.all.libpcap." + ScrubMetricNameComponent(device);
}

PacketStatsReport::PacketStatsReport(std::string_view device)
    : prefix_(PacketStatsPrefix(device)),
      received_(prefix_ + ".packets_received.tput"),
      captured_(prefix_ + ".packets_captured.tput"),
      dropped_(prefix_ + ".packets_dropped.tput"),
      ifDropped_(prefix_ + ".packets_ifdropped.tput"),
      cut_(prefix_ + ".packets_cut.tput"),
      tracked_(prefix_ + ".connections_tracked.count") {}

transport::Sample PacketStatsReport::make(const capture::Stat& st, std::uint64_t hostId, Time tick,
                                          const std::pair<double, double>* global) {
  transport::Sample s = recycler_->take(hostId, secondOf(tick));
  s.Add(received_, st.Received, MetricType::Total);
  s.Add(captured_, st.Captured, MetricType::Total);
  s.Add(dropped_, st.Dropped, MetricType::Total);
  s.Add(ifDropped_, st.IfDropped, MetricType::Total);
  for (const auto& [status, n] : st.DecodeErr) {
    decodeError_.assign(prefix_);
    decodeError_.append(".packets_decerr_");
    decodeError_.append(status);
    decodeError_.append(".tput");
    s.Add(decodeError_, n, MetricType::Total);
  }
  // Frames cut by the snapshot length were used up to the cut: not errors.
  if (st.Cut != 0) s.Add(cut_, st.Cut, MetricType::Total);
  s.Add(tracked_, st.ConnTracked, MetricType::Gauge);
  if (global != nullptr) {
    s.Add("host.status.bytes_received", global->first, MetricType::Total);
    s.Add("host.status.bytes_sent", global->second, MetricType::Total);
  }
  return s;
}

void SamplePacketStats(const std::string& device, const PacketStatsSource& source, Channel<Time>& ticks,
                       transport::StatsQueue& stats, std::uint64_t hostId, bool sendGlobalStats, bool dryRun,
                       double subsampleScale) {
  PacketStatsReport report(device);
  while (auto tick = ticks.recv()) {
    auto st = source.stats();
    if (!st) {
      if (st.error().isEof()) return;
      log::Warnf("PacketStats: %s", st.error().text());
      continue;
    }
    std::optional<std::pair<double, double>> global;
    if (sendGlobalStats && (source.metricsAlive ? source.metricsAlive() : dbstatus::IsAlive())) {
      const auto [req, resp] = source.globalBytes ? source.globalBytes() : tcp::GetGlobalStats();
      global.emplace(static_cast<double>(req) * subsampleScale, static_cast<double>(resp) * subsampleScale);
    }
    auto sample = report.make(*st, hostId, *tick, global ? &*global : nullptr);
    if (!dryRun && !stats.send(std::move(sample))) return;
  }
}

void SampleLoginFailureEvents(Channel<Time>& ticks, transport::StatsQueue& stats, std::uint64_t hostId, bool dryRun,
                              Channel<bool>* done) {
  auto logins = query::LoginEvents();
  auto finish = [&] {
    query::SetLoginEvents(nullptr);
    if (done != nullptr) done->close();
  };
  if (!logins) {
    finish();
    return;
  }
  std::uint64_t blocked = 0, failure = 0, other = 0;
  const auto recycler = transport::SampleRecycler::New();
  std::optional<query::LoginEvent> event;
  std::optional<Time> tick;
  Select sel;  // one for the task: a Select allocates its cases
  sel.recv(*logins, event).recv(ticks, tick);
  for (;;) {
    if (sel.wait() == 0) {
      if (!event) {
        finish();
        return;
      }
      if (*event == query::kLoginBlocked) {
        ++blocked;
      } else if (*event == query::kLoginFailure) {
        ++failure;
      } else {
        ++other;
      }
      continue;
    }
    if (!tick) return;
    transport::Sample s = recycler->take(hostId, secondOf(*tick));
    s.Add("host.auth.blocked.tput", static_cast<double>(blocked), MetricType::Gauge);
    s.Add("host.auth.failure.tput", static_cast<double>(failure), MetricType::Gauge);
    s.Add("host.auth.other.tput", static_cast<double>(other), MetricType::Gauge);
    blocked = failure = other = 0;
    if (!dryRun && !stats.send(std::move(s))) return;
  }
}

}  // namespace bf::analytics
