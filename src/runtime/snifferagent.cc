#include "runtime/snifferagent.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "analytics/fanout.h"
#include "analytics/transaction_metrics.h"
#include "analytics/metricstask.h"
#include "analytics/tagrate.h"
#include "analytics/ticker.h"
#include "api/checkin.h"
#include "api/features.h"
#include "api/traffic.h"
#include "common/format.h"
#include "digest/digestlevel.h"
#include "exporter/endpoint.h"
#include "log/log.h"
#include "peer/metrics.h"
#include "probe/tls_probe_source.h"
#include "runtime/devicetasks.h"
#include "runtime/locking.h"
#include "runtime/profiler.h"
#include "runtime/robustly.h"
#include "runtime/signals.h"
#include "samples/query_log.h"
#include "samples/sample_stats.h"
#include "samples/tracking.h"
#include "tcp/netdevice.h"
#include "tcp/sniffer.h"

namespace bf::runtime {

namespace {

constexpr std::size_t kFanOutCapacity = query::kQueryEventsCapacity;

std::string joined(const std::vector<std::string>& words, std::string_view sep) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += sep;
    out += w;
  }
  return out;
}

tcp::SnifferSettings snifferSettings(const SnifferAgentOptions& o) {
  tcp::SnifferSettings s;
  s.captureBuflen = static_cast<int>(o.captureBuflen);
  s.captureSnaplen = static_cast<int>(o.captureSnaplen);
  s.captureTimeout = static_cast<int>(o.captureTimeout);
  s.ipv6 = o.ipv6;
  s.vlanLevel = static_cast<int>(o.vlanLevel);
  s.vlanId = static_cast<int>(o.vlanId);
  s.subsampling = static_cast<unsigned>(o.captureSubsampling);
  s.maxConn = static_cast<std::uint32_t>(o.maxConn);
  s.streamLengthLimit = static_cast<std::uint32_t>(std::max<std::int64_t>(o.streamLengthLimit, 0));
  s.captureMode = static_cast<tcp::CapSyncMode>(o.captureModeNumber);
  return s;
}

// Settings every sniffer gets once it exists.
void configureSniffer(tcp::TcpConnectionSniffer& s, const SnifferAgentOptions& o, bool reportIncomplete,
                      Channel<tcp::ConnectionState>* connectionEvents) {
  s.reportIncompletePayload = reportIncomplete;
  s.syncMode = static_cast<tcp::CapSyncMode>(o.captureModeNumber);
  s.ConnectionEvent = connectionEvents;
  s.streamLengthLimit = static_cast<std::uint32_t>(std::max<std::int64_t>(o.streamLengthLimit, 0));
}

// max-conn is range-checked at start-up (1 to kMaxConnectionLimit).
std::uint32_t connectionLimit(const SnifferAgentOptions& o) {
  return static_cast<std::uint32_t>(o.maxConn);
}

// Lets the metrics endpoint read a sniffer's statistics until the returned
// registration goes, which must happen before the sniffer goes.
std::unique_ptr<exporter::HealthRegistry::Registration> watchHealth(exporter::MetricsEndpoint* endpoint,
                                                                    tcp::TcpConnectionSniffer& s) {
  if (endpoint == nullptr) return nullptr;
  return endpoint->health().add(
      {s.device(), [&s] { return s.GetPacketStats(); }, [&s] { return s.encryptedConnections(); }});
}

// Runs a sniffer on the calling thread. The query events its decoders make
// on this thread go to the queue a read batch at a time.
void runSniffer(tcp::TcpConnectionSniffer& sniffer, std::uint32_t limit) {
  query::EventBatch batch;
  sniffer.AfterBatch = [&batch] { (void)batch.flush(); };
  sniffer.Run(limit);
  sniffer.AfterBatch = nullptr;
}

// With tls-probe: the probes on the server's libssl as one more sniffer, on
// a thread of its own; the wire's sniffers stop it as they stop each other.
// Without the rights or kernel support one line says what is missing and the
// wire goes on alone. Its connections are the wire's encrypted ones, so they
// send no connection events of their own. With `secrets` (secrets mode) the
// probes fill that store and the wire's decoders decrypt with it; the
// sniffer then reads only libraries whose secrets cannot be found.
void startTlsProbe(const SnifferAgentOptions& o, const tcp::SnifferSettings& settings,
                   const tcp::TcpConnectionHandlerFactory& factory, exporter::MetricsEndpoint* endpoint,
                   std::shared_ptr<tls::KeyLog> secrets) {
  probe::TlsProbeSettings ps;
  ps.bindings = o.bindings;
  ps.secrets = std::move(secrets);
  auto opened = probe::TlsProbeSource::Open(ps);
  if (!opened) {
    log::Warnf("%s", opened.error().text());
    return;
  }
  probe::TlsProbeSource* source = opened->get();
  std::vector<tcp::TcpAddr> addrs = source->bindings();
  std::shared_ptr<tcp::TcpConnectionSniffer> sniffer =
      tcp::TcpConnectionSniffer::NewSourceSniffer("tls-probe", std::move(*opened), std::move(addrs), settings, factory);
  configureSniffer(*sniffer, o, true, nullptr);
  std::shared_ptr<exporter::HealthRegistry::Registration> health = watchHealth(endpoint, *sniffer);
  if (endpoint) {
    endpoint->health().setTlsProbe([sniffer, source] {
      const auto c = source->counts();
      return std::pair<std::uint64_t, std::uint64_t>{c.connections, c.lostRecords + c.lostSecrets};
    });
  }
  std::thread([sniffer, health, limit = connectionLimit(o)] { runSniffer(*sniffer, limit); }).detach();
}

[[noreturn]] void defaultExit(int code) {
  std::fflush(nullptr);
  ::_exit(code);
}

// The interrupt handler exists once per process, however often the runner runs.
std::atomic<bool> gSignalsHandled{false};


}  // namespace

std::string StartupLine(const std::string& agentName, const std::string& version, const SnifferAgentOptions& o) {
  std::string ipv6 = o.ipv6 ? "enabled" : "disabled";
  if (o.supportIpv6.String() == "auto") ipv6 = "auto->" + ipv6;
  const std::string subsampling =
      o.captureSubsampling != 0 ? bf::format("subsampling 2**%d, ", o.captureSubsampling) : std::string();
  if (o.standalone) {
    return bf::format(
        "%s version %s (%s/%d) standalone, starting, binding to %s (IPv6 %s) maxConn=%d maxDigestSlots=%d, %s"
        "metrics on %s",
        agentName, version, o.captureMode, o.numProcs, o.bindingText, ipv6, o.maxConn, o.maxQuerySlots, subsampling,
        o.metricsListen.empty() ? std::string("no endpoint (metrics-listen)") : o.metricsListen);
  }
  return bf::format(
      "%s version %s (%s/%d) on host %d starting, binding to %s (IPv6 %s) maxConn=%d maxDigestSlots=%d, %ssending to "
      "%v and %s",
      agentName, version, o.captureMode, o.numProcs, o.hostId, o.bindingText, ipv6, o.maxConn, o.maxQuerySlots,
      subsampling, o.aggrUri.words(), o.apiUri);
}

void RunSnifferAgent(const std::string& buildVersion, tcp::TcpConnectionHandlerFactory factory,
                     const SnifferAgentParams& params) {
  // dry-run and standalone mute the API; a standalone agent has no client.
  // A dry run with an aggregator given (aggr-uri) sends to it and to the
  // peer agent as usual; without one it drains what they would get.
  SnifferAgentOptions localOptions = *params.options;
  const bool muteApi = localOptions.dryRun || localOptions.standalone || !localOptions.apiClient;
  const bool standalone = localOptions.standalone;
  localOptions.dryRun = localOptions.dryRun && !localOptions.aggrUriGiven;
  const SnifferAgentOptions& o = localOptions;
  const std::string& name = params.agentName;
  const std::string& version = params.version;
  const std::function<void(int)> exitProcess = params.hooks.exit ? params.hooks.exit : defaultExit;
  // Sniffers here do not measure SYN response times: there is no SYN
  // response queue or task.
  auto checkin = [](const std::string& task, const std::string& word) { api::checkin::Update(task, word); };

  // The restart rule of every restarting task.
  RunOptions robust;
  robust.RateLimit = o.robustRate;
  robust.Timeout = o.robustTimeout;
  robust.PrintStack = true;
  SetAgentRunOptions(robust);

  // Start-up 1-3: lock, ticker, start-up line.
  LockAgentOrExit(o.lockDir, name, o.hostId);
  auto oneSec = analytics::Ticker::New(kSecond, kSecond);
  if (params.hooks.ticker) params.hooks.ticker(oneSec);
  log::Println(StartupLine(name, version, o));

  // Start-up 4: the background tasks, in dependency order.
  // Signal handler: an interrupt sends the shutdown event (at most 5.5 s).
  if (!gSignalsHandled.exchange(true)) {
    ShutdownEventSender sendShutdown;
    if (o.apiClient) {
      sendShutdown = [client = o.apiClient, host = o.hostId](const std::string& message) {
        return api::checkin::SendShutdownEvent(*client, host, message);
      };
    }
    HandleStandardSignals(std::move(sendShutdown), name, version);
  }


  // Profiler.
  if (!o.profiling.empty() && o.apiClient) {
    std::thread([option = o.profiling, client = o.apiClient, host = o.hostId, name] {
      auto st = RunProfiler(option, [&](const std::string& type, const std::string& bytes) {
        return client->Agents.SendProfile(host, name, type, bytes);
      });
      if (!st) {
        log::Println(st.error().text());
      } else {
        log::Println("profiler ended");
      }
    }).detach();
  }

  // The configuration report (a read-only client sends nothing), one
  // check-in at once and the start-up event, in that order, on a thread of
  // their own: a slow API holds capture back at most startupApiBound, after
  // which they go on beside it (the check-in loop sends check-ins anyway).
  api::checkin::Setup(name, version, buildVersion, o.apiClient);
  std::optional<std::map<std::string, api::ConfigElem>> report;
  if (o.fetchConfig && o.apiClient && params.currentConfig) {
    report.emplace();
    for (const auto& [option, c] : params.currentConfig()) (*report)[option] = api::ConfigElem{c.Value, c.Source, c.Sensitive};
  }
  auto startupCalls = std::make_shared<Channel<bool>>(0);
  std::thread startupCallsTask([done = startupCalls, report = std::move(report), client = o.apiClient,
                                checkIn = !muteApi, host = o.hostId, name, version]() mutable {
    if (report) {
      if (auto st = client->Agents.ReportConfig(host, name, std::move(*report)); !st)
        log::Warnf("can't report config to API: %s", st.error().text());
    }
    if (checkIn) {
      api::checkin::Send(host);
      api::checkin::SendStartupEvent(*client, host, name, version);
    }
    client.reset();
    done->close();
  });
  // Detached: a process ending on an interrupt does not wait for it. Its
  // completion is the channel's close, its last step.
  startupCallsTask.detach();
  {
    bool unused;
    if (startupCalls->recvFor(unused, params.hooks.startupApiBound) == RecvStatus::Timeout)
      log::Warnf("the API has not answered the start-up calls within %s: capture starts beside them",
                 params.hooks.startupApiBound.toString());
  }

  // Query pipeline: the query log and its flusher, then the queues.
  std::vector<std::thread> tasks;
  std::unique_ptr<samples::QueryLog> queryLog;
  if (!o.queryLog.empty()) {
    if (auto opened = samples::QueryLog::Open(o.queryLog, o.queryLogBufferSize); !opened) {
      log::Debugf("couldn't open %s to log queries", o.queryLog);
    } else {
      queryLog = std::move(*opened);
      auto flushTicks = oneSec->Subscribe("CsvWriter");
      tasks.emplace_back([flushTicks, ql = queryLog.get()] {
        analytics::WithTicks(flushTicks, [&](Channel<Time>& ticks) { samples::RunQueryLogFlusher(*ql, ticks); });
      });
    }
  }
  auto stats = std::make_shared<transport::StatsQueue>(transport::kStatsQueueCapacity);
  // Full-text samples for the peer agent; none when sampling is off.
  std::shared_ptr<Channel<api::QuerySample>> samples;
  if (!o.disableSampling) samples = std::make_shared<Channel<api::QuerySample>>(query::kQueryEventsCapacity / 10);
  transport::DoneQueue quitSendAgg(0);
  transport::DoneQueue quitSampleStats(0);

  // The metrics endpoint, when asked for: bound before anything is captured,
  // so that a bad address ends start-up.
  std::unique_ptr<exporter::MetricsEndpoint> endpoint;
  if (!o.metricsListen.empty()) {
    auto address = exporter::ParseListenAddress(o.metricsListen);
    if (!address) log::Fatalf("%s", address.error().text());
    exporter::EndpointInfo info;
    info.minSeriesAge = o.metricsMinSeriesAge;
    info.version = version;
    auto started = exporter::MetricsEndpoint::Start(*address, static_cast<std::size_t>(o.metricsMaxQueries), info);
    if (!started) log::Fatalf("%s", started.error().text());
    endpoint = std::move(*started);
    log::Printf("Serving metrics on http://%s:%d/metrics", address->host, endpoint->port());
  }

  // Fan-out: metrics always lossless; the sample side and the metrics
  // endpoint drop when they lag unless block-fanout is set.
  analytics::QueryEventQueuePtr queryEvents(std::shared_ptr<void>(), params.queryEvents);
  const int fanOutputs = endpoint ? 3 : 2;
  auto fanDrops = std::make_shared<analytics::FanOutDrops>(fanOutputs);
  auto queryEventFan = analytics::FanOut(queryEvents, kFanOutCapacity, o.blockFanout ? fanOutputs : 1,
                                         o.blockFanout ? 0 : fanOutputs - 1, fanDrops);
  if (endpoint) {
    endpoint->health().setQueueDrops([fanDrops] {
      return std::vector<std::pair<std::string, std::uint64_t>>{{"samples", (*fanDrops)[1]},
                                                                {"metrics-endpoint", (*fanDrops)[2]}};
    });
    endpoint->health().setDigestLevel(digest::CurrentLevelStep);
    endpoint->health().setStreamMemoryDrops(tcp::StreamMemoryDrops);
    tasks.emplace_back([events = queryEventFan[2], ep = endpoint.get()] { ep->Consume(*events); });
  }

  // Metrics task.
  analytics::MetricsOptions mo;
  mo.hostId = o.hostId;
  mo.dryRun = o.dryRun;
  mo.digestMetrics = o.digestMetrics;
  mo.disableDbMetrics = o.disableDbMetrics;
  mo.disableUserMetrics = o.disableUserMetrics;
  mo.disableCallerMetrics = o.disableCallerMetrics;
  mo.disableTagging = o.disableTagging;
  mo.sendSqlBytes = params.sendSqlBytes;
  mo.maxSampleSlots = static_cast<int>(o.maxSampleSlots);
  mo.maxAvgDigestRate = o.maxAvgDigestRate;
  mo.subsampling = o.subsampleScale;
  mo.agentSegment = params.metricSegment;
  mo.protocolName = params.protocol;
  mo.maxQueryFamilies = static_cast<std::size_t>(o.maxQueryFamilies);
  mo.maxQueryFamilyBytes = static_cast<std::size_t>(o.maxQueryFamiliesMb) << 20;
  analytics::MetricsHooks mh;
  mh.blacklistTag = params.tagBlacklistHook;
  mh.checkin = checkin;
  mh.newTagRateDetector = analytics::tagrate::Factory();
  if (!muteApi) {
    mh.sendHighTagRateEvent = [client = o.apiClient](const analytics::HighTagRateEvent& ev) {
      return client->Events.Create(samples::HighTagRateApiEvent(ev));
    };
  }
  auto metricsTicks = oneSec->Subscribe("SampleMetrics");
  tasks.push_back(GoRobust([events = queryEventFan[0], stats, metricsTicks, mo, mh, checkin] {
    checkin("SampleMetrics", api::checkin::kStarted);
    analytics::RunMetricsTask(*events, *stats, metricsTicks, mo, mh);
    checkin("SampleMetrics", api::checkin::kExited);
  }));

  // Transactions: the decoders account them in metrics of their own, which
  // a task reports each second to the aggregator; the endpoint shows them.
  auto txMetrics = std::make_shared<analytics::TransactionMetrics>();
  query::SetTransactionEvents(txMetrics);
  if (endpoint) endpoint->setTransactions(txMetrics);
  {
    auto txTicks = oneSec->Subscribe("Transactions");
    const analytics::TransactionTaskOptions to{.hostId = o.hostId, .dryRun = o.dryRun, .live = o.dumpFile.empty()};
    tasks.push_back(GoRobust([txTicks, txMetrics, stats, to, checkin] {
      checkin("Transactions", api::checkin::kStarted);
      analytics::WithTicks(txTicks, [&](Channel<Time>& ticks) {
        analytics::RunTransactionTask(ticks, *txMetrics, stats.get(), to);
      });
      checkin("Transactions", api::checkin::kExited);
    }));
  }

  const auto digestQueueSize = static_cast<std::size_t>(std::max<std::int64_t>(o.digestQueueSize, 1));
  // Outcomes of the sample statistics task, counted by the accounting task.
  std::shared_ptr<Channel<samples::SampleDigestState>> droppedSamples =
      std::make_shared<Channel<samples::SampleDigestState>>(digestQueueSize);
  // One state or more for nearly every event: handed over in batches.
  droppedSamples->setBatching(digestQueueSize / 2, analytics::kEventBatchLinger);
  // Sample/digest accounting: counts those outcomes and watches the rate of
  // new digests.
  {
    const samples::TrackingOptions to{.hostId = o.hostId,
                                      .dryRun = o.dryRun,
                                      .maxAvgDigestRate = o.maxAvgDigestRate,
                                      .autolimitDigestRate = o.autolimitDigestRate,
                                      .agentSegment = params.metricSegment};
    samples::TrackingHooks th;
    if (!muteApi) th.sendEvent = samples::ApiEventSender(o.apiClient);
    auto trackTicks = oneSec->Subscribe("TrackSamplesDigests");
    tasks.push_back(GoRobust([droppedSamples, trackTicks, stats, to, th, checkin] {
      checkin("TrackSamplesDigests", api::checkin::kStarted);
      analytics::WithTicks(trackTicks,
                [&](Channel<Time>& ticks) { samples::TrackSamplesDigests(*droppedSamples, ticks, *stats, to, th); });
      checkin("TrackSamplesDigests", api::checkin::kExited);
    }));
  }

  // Sample statistics: digests to the API, samples to `samples`, outcome
  // states to `droppedSamples`. A test's consumer hook takes the sample side
  // of the fan-out instead.
  {
    samples::ChainOptions co;
    co.sampleMinFamilyTime = o.sampleMinFamilyTime;
    co.sampleInterval = o.sampleInterval;
    co.maxSampleSlots = o.maxSampleSlots;
    co.sampleRateLimit = o.sampleRateLimit;
    co.optional = o.sampleFilters;
    co.pattern = o.patternFilter;
    samples::SampleStatsOptions so;
    so.hostId = o.hostId;
    so.dryRun = muteApi;
    so.maxSampleLength = o.maxSampleLength;
    so.maxImportantSampleLength = o.maxImportantSampleLength;
    samples::DigestQueue::Options dqo;
    dqo.queueSize = digestQueueSize;
    dqo.memorySize = static_cast<std::uint32_t>(std::max<std::int64_t>(o.maxQuerySlots, 1));
    dqo.obfuscation = static_cast<int>(o.queryObfuscation);
    samples::BulkCreateFn bulk;
    if (o.apiClient) {
      bulk = [client = o.apiClient](const std::vector<api::Query>& q) { return client->Queries.BulkCreate(q); };
    }
    auto consumer = params.hooks.sampleEventsConsumer;
    auto digestTicks = consumer ? nullptr : oneSec->Subscribe("DigestQueue");
    tasks.push_back(GoRobust([events = queryEventFan[1], &quitSampleStats, consumer, digestTicks, co, so, dqo, bulk,
                              samples, droppedSamples, ql = queryLog.get(), checkin] {
      if (consumer) {
        consumer(*events);
        (void)quitSampleStats.send(true);
        return;
      }
      checkin("SampleStats", api::checkin::kStarted);
      auto chain = samples::StandardChain(co);
      if (!chain) {
        log::Warnf("sample filters: %s", chain.error().text());
        digestTicks->Unsubscribe();
        while (events->recv()) {
        }
      } else {
        auto digests = samples::DigestQueue::New(dqo, bulk, digestTicks->C(), {}, {}, checkin);
        samples::SampleStatsIo io;
        io.events = events.get();
        io.digests = digests.get();
        io.samples = samples.get();
        io.states = droppedSamples.get();
        io.queryLog = ql;
        samples::SampleStats(std::move(*chain), so, io);
        digests->Close();
        digestTicks->Unsubscribe();
        digests->Wait();
      }
      checkin("SampleStats", api::checkin::kExited);
      (void)quitSampleStats.send(true);
    }));
  }

  // Aggregator sender, or a drain: a test's tap in its place, or a
  // standalone agent without an aggregator. A standalone agent uses one only
  // when aggr-uri was given, and goes on without it when none answers.
  const bool aggregatorSender = !o.dryRun && !params.hooks.statsTap && (!standalone || o.aggrUriGiven);
  if (!aggregatorSender) {
    if (standalone && !o.dryRun)
      log::Printf("standalone: no aggregator configured (aggr-uri): per-second metrics are not sent%s",
                  o.metricsListen.empty() ? "" : "; the metrics endpoint counts every statement");
    tasks.emplace_back([stats, tap = params.hooks.statsTap] { transport::RunStatsDrain(*stats, tap); });
  } else if (standalone) {
    tasks.emplace_back([uris = o.aggrUri.words(), binary = o.aggrBinProto, name, stats, &quitSendAgg, checkin] {
      auto uri = transport::ChooseAggregatorUri(uris, transport::AgentLog());
      if (!uri) {
        log::Warnf("standalone: no aggregator answers at %v: per-second metrics are not sent", uris);
        transport::RunStatsDrain(*stats);
        (void)quitSendAgg.send(true);
        return;
      }
      Run([&] { transport::SendToAggregator({*uri}, binary, name, *stats, &quitSendAgg, checkin); });
    });
  } else {
    tasks.push_back(GoRobust([uris = o.aggrUri.words(), binary = o.aggrBinProto, name, stats, &quitSendAgg, checkin] {
      transport::SendToAggregator(uris, binary, name, *stats, &quitSendAgg, checkin);
    }));
  }

  // The peer link (samples out, server settings in), or the samples drain
  // of a dry run. Shutdown hands the link its exit request, or waits for the
  // drain, through these.
  peer::ExitHandover connectMetricsExitRequest(0);
  transport::DoneQueue sampleDrainDone(0);
  std::shared_ptr<peer::ConninfoQueue> conninfo(std::shared_ptr<void>(), params.conninfo);
  // A standalone agent has no peer agent: its samples are dropped.
  if (o.dryRun || standalone) {
    if (samples) tasks.emplace_back([samples, &sampleDrainDone] {
        while (samples->recv()) {
        }
        sampleDrainDone.close();
      });
  } else {
    if (!conninfo) {
      conninfo = std::make_shared<peer::ConninfoQueue>(1);
      tasks.emplace_back([conninfo] {
        while (conninfo->recv()) {
        }
      });
    }
    tasks.push_back(GoRobust([samples, conninfo, dir = o.runDir, host = o.hostId, &connectMetricsExitRequest] {
      peer::LinkOptions lo;
      lo.runner = [](std::function<void()> body) { return std::thread([body] { Run(body); }); };
      peer::ConnectToMetrics(samples, dir, host, conninfo, connectMetricsExitRequest, lo);
    }));
  }

  // The check-in loop; a dry run checks in nowhere.
  if (!muteApi) {
    auto checkinTicks = oneSec->Subscribe("SendLoop");
    tasks.push_back(GoRobust([checkinTicks, host = o.hostId] {
      analytics::WithTicks(checkinTicks, [&](Channel<Time>& ticks) { api::checkin::SendLoop(host, ticks); });
    }));
  }

  // API traffic metrics; a dry run makes no API traffic to count.
  if (!muteApi) {
    auto trafficTicks = oneSec->Subscribe("GetApiTraffic");
    auto trafficState = api::checkin::Start("GetApiTraffic");
    tasks.push_back(GoRobust([stats, trafficTicks, trafficState, host = o.hostId, name] {
      analytics::WithTicks(trafficTicks, [&](Channel<Time>& ticks) {
        api::GetApiTraffic(*stats, host, name, ticks, trafficState);
      });
    }));
  }

  // Features and their publishing loop.
  auto metricsFeature = api::features::Register("Query Metrics", "On-host query metrics");
  metricsFeature.SetState(api::features::ServiceState::Initializing);
  api::features::Register("Query Samples", "Query samples")
      .SetState(o.disableSampling ? api::features::ServiceState::Disabled : api::features::ServiceState::Ok);
  if (o.apiClient) {
    auto featureTicks = oneSec->Subscribe("FeatureSendLoop");
    tasks.push_back(GoRobust([featureTicks, client = o.apiClient, host = o.hostId, name] {
      analytics::WithTicks(featureTicks,
                [&](Channel<Time>& ticks) { api::features::SendLoop(name, host, client.get(), ticks); });
    }));
  }

  // Sniffer events (lruChannel), then login events with their task.
  EventTasks eventTasks(*oneSec, stats, o.hostId, o.dryRun, params.metricSegment, checkin);

  // Start-up 5: the sniffers, under one bound on the payload they buffer.
  tcp::SetStreamMemoryLimit(o.streamMemoryLimit);
  const auto settings = snifferSettings(o);
  const std::string bindings = joined(o.bindings, ",");
  std::optional<DeviceWatch> deviceWatch;
  if (!o.dumpFile.empty()) {
    log::Printf("creating %s sniffer agent for file: %s", name, o.dumpFile);
    auto sniffer = tcp::TcpConnectionSniffer::NewTcpDumpSniffer(o.dumpFile, bindings, settings, factory);
    if (!sniffer) log::Fatalf("%s", sniffer.error().text());
    configureSniffer(**sniffer, o, params.reportIncompletePayloads, eventTasks.lruChannel());
    const auto health = watchHealth(endpoint.get(), **sniffer);
    checkin("sniffer.Run", api::checkin::kStarted);
    runSniffer(**sniffer, connectionLimit(o));
    checkin("sniffer.Run", api::checkin::kExited);
    std::this_thread::sleep_for(std::chrono::seconds(1));
  } else {
    auto devices = tcp::GetCaptureDevices(o.captureDevice, bindings, o.ipv6, false);
    log::Printf("Capture devices (%d) can be: %v", devices.size(), devices);
    std::vector<tcp::Netdevice> kept;
    for (auto& d : devices) {
      if (!d.Err && !d.Binds.empty()) kept.push_back(d);
    }
    if (kept.empty()) {
      log::Printf("No capture device matched binding=%s", bindings);
      if (!o.dryRun) std::this_thread::sleep_for(std::chrono::seconds(60));
    } else {
      if (o.tlsProbe) startTlsProbe(o, settings, factory, endpoint.get(), params.probeSecrets);
      if (kept.size() != devices.size()) log::Printf("Capture devices (%d) will be: %v", kept.size(), kept);
      deviceWatch.emplace(o, name, metricsFeature, exitProcess, params.hooks.watchdog);
      const std::size_t n = kept.size();
      for (std::size_t k = 1; k <= n; ++k) {
        const auto& dev = kept[k - 1];
        log::Printf("creating %s sniffer agent for device %d of %d: %v", name, k, n, dev);
        auto created = tcp::TcpConnectionSniffer::NewTcpConnectionSniffer(dev, settings, factory);
        if (!created) log::Fatalf("%s", created.error().text());
        std::shared_ptr<tcp::TcpConnectionSniffer> sniffer = std::move(*created);
        configureSniffer(*sniffer, o, params.reportIncompletePayloads, eventTasks.lruChannel());
        tasks.push_back(StartPacketStats(*oneSec, dev.Name, sniffer, stats, o, k == 1, checkin));
        std::shared_ptr<exporter::HealthRegistry::Registration> health = watchHealth(endpoint.get(), *sniffer);
        if (k == 1) checkin("sniffer.Run", api::checkin::kStarted);
        if (k < n) {
          // Registered without ticks, so that a stalled shutdown can name it.
          auto reg = oneSec->DrySubscribe("sniffer.Run." + dev.Name);
          std::thread([sniffer, reg, health, devName = dev.Name, limit = connectionLimit(o), exitProcess] {
            runSniffer(*sniffer, limit);
            reg->Unsubscribe();
            std::this_thread::sleep_for(std::chrono::seconds(10));
            log::Println("Forcing exit from", devName, "sniffer");
            exitProcess(0);
          }).detach();
        } else {
          runSniffer(*sniffer, connectionLimit(o));
          checkin("sniffer.Run", api::checkin::kExited);
        }
      }
    }
  }

  // Shutdown 1: producers first. Closing the query events queue lets the
  // fan-out pass on what is queued and close its outputs, which ends the
  // metrics and sample statistics tasks after they drained their inputs.
  params.queryEvents->close();
  query::SetTransactionEvents(nullptr);
  // Shutdown 2: the watchdog, then the sniffers' connection events.
  if (deviceWatch) deviceWatch->quit();
  eventTasks.closeConnectionEvents();
  // Shutdown 3: sample statistics completion; its outputs end with it.
  (void)quitSampleStats.recv();
  droppedSamples->close();
  if (samples) samples->close();
  // Shutdown 4: the peer link's exit handshake, or the drain's completion;
  // then login events.
  if (!o.dryRun && !standalone) {
    if (auto link = connectMetricsExitRequest.recv()) {
      link->exitRequest->close();
      (void)link->exitCompleted->chan().recv();
    }
    if (!params.conninfo) conninfo->close();
  } else if (samples) {
    (void)sampleDrainDone.recv();
  }
  eventTasks.stopLoginEvents();

  // Shutdown 5: stop the ticker, with a guard in case a subscriber never ends.
  oneSec->Stop();
  Channel<bool> shutdownDone(0);
  std::thread guard([&] {
    bool unused;
    if (shutdownDone.recvFor(unused, 4 * kSecond) != RecvStatus::Timeout) return;
    std::vector<std::string> remaining;
    for (const auto& [sub, _] : oneSec->DroppedDetails()) {
      if (sub != "ticker") remaining.push_back(sub);
    }
    if (!remaining.empty()) {
      log::Printf("%s version %s exiting main. Some tickers didn't exit: %v", name, version, remaining);
    } else {
      log::Printf("%s version %s exiting main. SendToAggregator didn't exit.", name, version);
    }
    exitProcess(0);
  });

  // Shutdown 6: every ticker subscriber (every producer of stats) has ended.
  (void)oneSec->FinishCh().recv();
  // Shutdown 7: stats last; the aggregator sender sends what it holds.
  stats->close();
  if (aggregatorSender) (void)quitSendAgg.recv();
  shutdownDone.close();
  guard.join();
  for (auto& t : tasks) t.join();

  // The endpoint's consumer has drained its queue with the others; the last
  // scrape may still see the final counts until here.
  if (endpoint) endpoint->Stop();

  // The start-up calls, if still under way, get a few seconds more; a call
  // hung beyond that is left to the end of the process.
  {
    bool unused;
    (void)startupCalls->recvFor(unused, 5 * kSecond);
  }

  // Shutdown 8.
  log::Printf("%s version %s exiting main", name, version);
}

}  // namespace bf::runtime
