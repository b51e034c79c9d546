#include "runtime/options.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <limits>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "analytics/filter.h"
#include "analytics/filters.h"
#include "common/format.h"
#include "common/host_port.h"
#include "common/text.h"
#include "digest/digest.h"
#include "digest/sample_comments.h"
#include "exporter/endpoint.h"
#include "log/log.h"
#include "runtime/locking.h"
#include "tcp/netdevice.h"
#include "tcp/bindings.h"

namespace bf::runtime {

namespace {

std::mutex exitMu;
// Empty in a normal run. It is read and written under exitMu.
std::function<void(int)> exitForTest;

[[noreturn]] void exitProcess(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::function<void(int)> fn;
  {
    std::lock_guard<std::mutex> g(exitMu);
    // The hook is copied so that it runs with exitMu released; a hook that called SetExitForTest
    // would otherwise deadlock.
    fn = exitForTest;
  }
  if (fn) fn(code);
  // This is also reached when a hook returns, which keeps the noreturn promise. A hook that wants
  // the process to live on has to leave by an exception.
  std::exit(code);
}

// Text made only of white space comes back empty, which the callers then reject. The casts matter
// because isspace is undefined for negative values, and a plain char above 127 may be negative.
std::string trimSpace(std::string_view s) {
  std::size_t b = 0;
  std::size_t e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// The interface addresses of the capture devices, as texts.
std::vector<std::string> deviceAddressTexts(const std::string& pattern, bool ipv6) {
  std::vector<std::string> out;
  for (const auto& a : tcp::SniffableDeviceIPs(pattern, ipv6)) out.push_back(a.toString());
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------

Status LogLevelValue::Set(std::string_view text) {
  const std::string t = trimSpace(text);
  if (t.empty()) return Error("empty level");
  std::int64_t n = 0;
  const char* b = t.data();
  const char* e = t.data() + t.size();
  if (*b == '+') ++b;
  if (auto r = std::from_chars(b, e, n); r.ec == std::errc() && r.ptr == e) {
    level_ = n;
    return {};
  }
  std::string lowered = t;
  for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lowered == "warning") lowered = "warn";
  std::string names;
  for (int l = log::DISABLED; l <= log::SOURCE; ++l) {
    std::string name = log::LevelName(l);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == lowered) {
      level_ = l;
      return {};
    }
    names += (l == log::DISABLED ? "" : ", ") + name;
  }
  return Error("not a level: want 0 to 7 or one of " + names);
}

Status TagDelimitersValue::Set(std::string_view text) {
  // The delimiters are kept in the digest module rather than in this object, so setting them takes
  // effect at once and String() reports what is in force.
  return digest::SetTagDelimiters(text);
}

std::string TagDelimitersValue::String() const {
  return digest::TagDelimiters();
}

void FatalExit(int code, const std::string& text) {
  bool replaced = false;
  {
    std::lock_guard<std::mutex> g(exitMu);
    // With a hook installed no guard thread is started, as it would kill the process five seconds
    // later even though the hook had kept it alive.
    replaced = static_cast<bool>(exitForTest);
  }
  if (!replaced) {
    // Should writing the log line block, the guard still ends the process.
    std::thread([code] {
      std::this_thread::sleep_for(std::chrono::seconds(5));
      // _Exit skips exit handlers and static destructors, so the guard cannot get stuck on
      // whatever blocks the log. The code is captured by value because the detached thread does
      // not depend on this call's stack frame.
      std::_Exit(code);
    }).detach();
  }
  log::Writeln(log::FATAL, text);
  exitProcess(code);
}

void SetExitForTest(std::function<void(int)> exitFn) {
  std::lock_guard<std::mutex> g(exitMu);
  exitForTest = std::move(exitFn);
}

bool ApiMayNotSet(std::string_view name) {
  // Where the agent writes, listens, reads its configuration and sends its
  // token and data is the host's to decide, not the service's; nor may the
  // service turn off certificate checks or switch dynamic sampling itself.
  static const std::set<std::string, std::less<>> kNames = {
      "api-token",     "api-uri",      "aggr-uri",         "config-file",       "dump-file",
      "dyn-sample-text", "fetch-config", "lock-dir",        "log-dir",           "log-type",
      "metrics-listen", "override-os-certs", "parameter-store-prefix", "pid-dir", "proxy-uri",
      "query-log",     "run-dir",      "skip-certs",       "standalone",
      // Reading the server's TLS traffic (a key log's path, probes in the
      // server's processes) is for the host to turn on.
      "tls-keylog",    "tls-probe",    "tls-probe-mode"};
  if (kNames.count(name) != 0) return true;
  for (std::string_view suffix : {"-dir", "-file", "-listen", "-path", "-socket", "-uri"}) {
    if (name.size() > suffix.size() && name.substr(name.size() - suffix.size()) == suffix) return true;
  }
  return false;
}

void HideOptionValue(int argc, char** argv, std::string_view option) {
  for (int i = 1; i < argc; ++i) {
    char* arg = argv[i];
    if (arg == nullptr || arg[0] != '-') continue;
    std::string_view a(arg);
    if (a == "--") break;
    a.remove_prefix(a.size() > 1 && a[1] == '-' ? 2 : 1);
    if (a == option) {
      if (i + 1 < argc && argv[i + 1] != nullptr) {
        ++i;
        for (char* c = argv[i]; *c != '\0'; ++c) *c = 'x';
      }
    } else if (a.size() > option.size() && a.substr(0, option.size()) == option && a[option.size()] == '=') {
      for (char* c = arg + (a.data() - arg) + option.size() + 1; *c != '\0'; ++c) *c = 'x';
    }
  }
}

// Zero, negative and too large lengths all become the maximum, so 0 works as "as long as
// possible".
void ClampSampleLengths(std::int64_t& maxSample, std::int64_t& maxImportant) {
  if (maxSample < 1 || maxSample > kMaxSampleLength) maxSample = kMaxSampleLength;
  if (maxImportant < 1 || maxImportant > kMaxSampleLength) maxImportant = kMaxSampleLength;
  // This comes last, when both values are in range, so raising one to the other cannot pass the
  // maximum. An in-range pair of 500 and 200 becomes 500 and 500: important queries are never cut
  // shorter than ordinary ones.
  if (maxImportant < maxSample) maxImportant = maxSample;
}

// Case is ignored but spaces are not, so "AUTO" gives 2 while " auto" is an error.
Result<int> CaptureModeNumber(std::string_view word) {
  std::string w(word);
  for (auto& c : w) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (w == "sync") return 0;
  if (w == "async") return 1;
  if (w == "auto") return 2;
  return Error("Unknown capture mode");
}

// Gives the factor by which counts are multiplied to make up for skipped connections: exponent 3
// keeps one in 8, so the scale is 8, or 1 when scaling is off. Shifting a 64-bit value by 64 or
// more is undefined, hence the separate result of 0.
std::uint64_t SubsamplingScale(std::uint64_t exponent, bool scaling) {
  if (!scaling) return 1;
  return exponent >= 64 ? 0 : std::uint64_t{1} << exponent;
}

// Replaces each "pattern:port" item with one "address:port" entry for every address the lookup
// returns. An item that cannot be used is skipped and the others still count, so a typing error
// leads to a warning and a shorter list, not to a failed start. The lookup is passed in so that it
// can be replaced.
std::vector<std::string> ExpandInterfaceBindings(
    const std::string& text, bool ipv6,
    const std::function<std::vector<std::string>(const std::string&, bool)>& deviceAddresses) {
  std::vector<std::string> entries;
  bool invalid = false;
  std::size_t start = 0;
  // The comparison includes the end of the text, so a trailing comma yields one last empty item,
  // which counts as invalid. After the last item start is size + 1, and the loop stops.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    const std::string item = text.substr(start, comma - start);
    start = comma + 1;
    const auto hp = SplitHostPort(item);
    if (!hp || hp->host.empty() || hp->port.empty()) {
      invalid = true;
      continue;
    }
    const std::string pattern = trimSpace(hp->host);
    const std::string portText = trimSpace(hp->port);
    // Checking for one to five digits first means that stoi can neither throw nor overflow. Text
    // that fails becomes port 0, and both that and a value such as 99999 are turned away by the
    // range test below.
    const bool digits = !portText.empty() && portText.size() <= 5 &&
                        std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; });
    const int port = digits ? std::stoi(portText) : 0;
    if (pattern.empty() || port < 1 || port > 65534) {
      invalid = true;
      continue;
    }
    for (const auto& addr : deviceAddresses(pattern, ipv6)) {
      // An address with a colon is IPv6 and needs brackets, or its last group and the port could
      // not be told apart.
      std::string entry = addr.find(':') != std::string::npos ? "[" + addr + "]:" + std::to_string(port)
                                                              : addr + ":" + std::to_string(port);
      // Two patterns may match the same device, so repeated entries are dropped. The order in
      // which they were first found is kept.
      if (std::find(entries.begin(), entries.end(), entry) == entries.end()) entries.push_back(std::move(entry));
    }
  }
  if (invalid) {
    log::Warnf("parseIfaceBinding: invalid interface/port in %q; result=%v", text, entries);
  } else {
    log::Printf("parseIfaceBinding: %q -> %v", text, entries);
  }
  return entries;
}

void RegisterSnifferAgentOptions(config::Config& cfg, SnifferAgentOptions& o) {
  cfg.Init();
  // Two of these names are never registered; declaring them is harmless.
  cfg.Hide({"robust-rate",
            "robust-timeout",
            "profiling",
            "query-log",
            "query-log-buffer-size",
            "pid-dir",
            "mysql-metrics-uri",
            "sample-batch-size",
            "max-sample-length",
            "samples-per-interval",
            "sample-distribution-factor",
            "capture-mode",
            "capture-subsampling",
            "subsample-scaling",
            "tag-with-conn-id-level",
            "block-fanout",
            "override-os-certs",
            "skip-certs",
            "digest-stopwords",
            "query-audit-pattern",
            "enable-audit-first-filter",
            "autolimit-digest-rate",
            "binding-add-interfaces"});
  cfg.Add(&o.tagWithConnIdLevel, "tag-with-conn-id-level", "Tag each query with its connection id");
  cfg.Add(&o.robustRate, "robust-rate", "Maximum permitted panics per second");
  cfg.Add(&o.robustTimeout, "robust-timeout", "Maximum permitted time for exceeding --robust-rate");
  cfg.Add(&o.aggrUri, "aggr-uri", "The URI of the Brackenfold bf-aggregator agent");
  cfg.Add(&o.proxyUri, "proxy-uri", "The URI for a http, https or socks5 proxy");
  cfg.Add(&o.apiUri, "api-uri", "The URI of the Brackenfold API");
  cfg.Add(&o.overrideOsCerts, "override-os-certs",
          "Use embedded CA certificates instead of the ones supplied by the OS");
  cfg.Add(&o.skipCerts, "skip-certs",
          "Make TLS accept any certificate presented by the server and any host name in that certificate");
  cfg.Add(&o.aggrBinProto, "aggr-bin-proto", "Use the binary protocol when sending to bf-aggregator");
  cfg.Add(&o.sampleBatchSize, "sample-batch-size", "DEPRECATED");
  cfg.Add(&o.apiToken, "api-token", "The token to use for API communications");
  cfg.Add(&o.queryObfuscation, "query-obfuscation", format("Obfuscate SQL: %d=raw, %d=digest, %d=checksum", 0, 1, 2));
  cfg.Add(&o.dumpFile, "dump-file", "Read from this tcpdump file");
  cfg.Add(&o.captureDevice, "capture-device", "device to listen on; 'any' will listen on all in Linux");
  cfg.Add(&o.captureMode, "capture-mode", "Mode to use in TCP sniffer: AUTO, ASYNC or SYNC");
  cfg.Add(&o.captureBuflen, "capture-buflen", "Buffer size, in bytes, for the packet sniffer");
  cfg.Add(&o.captureSnaplen, "capture-snaplen", "Maximum snapshot length to capture");
  cfg.Add(&o.captureTimeout, "capture-timeout", "Maximum time to wait before emptying capture buffer");
  cfg.Add(&o.supportIpv6, "support-ipv6", "Enable support for capturing IPv6 packets");
  cfg.Add(&o.vlanLevel, "vlan-level", "Support this many VLAN tags in a packet");
  cfg.Add(&o.vlanId, "vlan-id", "The first VLAN header should match this id");
  cfg.Add(&o.bindingAddInterfaces, "binding-add-interfaces",
          "Comma separated additional bind strings formatted as interfaceRegex:port");
  cfg.Add(&o.maxConn, "max-conn", "Track at most this many connections");
  cfg.Add(&o.binding, "binding", "This is a list of comma separated bind strings as seen in /proc/net/tcp");
  cfg.Add(&o.captureSubsampling, "capture-subsampling",
          "Capture one connection in 2**n. Default 2**0 = 1, so all connections");
  cfg.Add(&o.subsampleScaling, "subsample-scaling", "Adjust stats to subsampling frequency");
  cfg.Add(&o.logDir, "log-dir", "Directory where this program will write its log (for --log-type=file)");
  cfg.Add(&o.logType, "log-type", "Output type for logging (file|syslog|stderr)");
  cfg.Add(&o.logMaxSize, "log-max-size", "Max. size (in MB) for the log; zero to disable rotation");
  cfg.Add(&o.logMaxBackups, "log-max-backups", "Max. number of logs to keep (0=infinite)");
  cfg.Add(&o.profiling, "profiling",
          "Enable the built-in run-time profiler, given as type/interval (for example cpu/30s)");
  cfg.Add(&o.fetchConfig, "fetch-config", "Fetch configuration from, and report it to, the API");
  cfg.Add(&o.queryLogBufferSize, "query-log-buffer-size", "Buffer size, in bytes, for the query log.");
  cfg.Add(&o.tagDelimiters, "tag-delimiters",
          "A 2-character string representing the delimiters between name-value pairs and tags, respectively");
  cfg.Add(&o.lockDir, "lock-dir", "Directory where this program will write its lock file");
  cfg.Add(&o.pidDir, "pid-dir", "Directory where this program will write its PID file");
  cfg.Add(&o.streamLengthLimit, "stream-length-limit",
          "Max. number of packets to track per stream per connection. (To cap memory/gc)");
  cfg.Add(&o.streamMemoryLimit, "stream-memory-limit",
          "Max. bytes of payload buffered by all connections together; beyond it the connection holding the most "
          "is dropped (0 = no limit)");
  cfg.Add(&o.disableSampling, "disable-sampling", "Do not take full-text samples of queries");
  cfg.Add(&o.dynSampleText, "dyn-sample-text",
          "Allow dynamically enabling full query sampling when instructed by supervisor");
  cfg.Add(&o.queryCommentPattern, "query-comment-pattern",
          "Whether samples should be restricted to query comments: '' No, '*' Yes, '...' regexp describing desired "
          "part of comment.");
  cfg.Add(&o.maxDigestLength, "max-digest-length", "Max length of query text to be digested (-1=infinite)");
  cfg.Add(&o.mysqlMetricsUri, "mysql-metrics-uri", "The URI of the Brackenfold bf-mysql-metrics agent (DEPRECATED)");
  cfg.Add(&o.runDir, "run-dir", "Base run directory for Brackenfold's agents");
  cfg.Add(&o.maxQuerySlots, "max-query-slots", "Max number of query digests to remember");
  cfg.Add(&o.digestPfxCollapse, "digest-pfx-collapse",
          "List of comma separated prefixes that trigger aggresive digesting of the rest of the identifier");
  cfg.Add(&o.digestStopwords, "digest-stopwords", "List of comma separated words that trigger digest truncation");
  cfg.Add(&o.queryWhitelistPattern, "query-whitelist-pattern",
          "Regular expression describing the queries that should be sampled. If not specified defaults to all "
          "queries. Operates independently of query-blacklist-pattern.");
  cfg.Add(&o.queryBlacklistPattern, "query-blacklist-pattern",
          "Regular expression describing the queries that should not be sampled. If not specified defaults to no "
          "queries. Operates independently of query-whitelist-pattern.");
  cfg.Add(&o.queryAuditPattern, "query-audit-pattern",
          "Regular expression describing the queries that should be audited. Queries that match this pattern will "
          "be sampled at the first occurrence.");
  cfg.Add(&o.tagBlacklist, "tag-blacklist", "List of comma separated tags to be ignored");
  cfg.Add(&o.enableAuditFirstFilter, "enable-audit-first-filter", "Enable the audit-first query sample filter");
  cfg.Add(&o.numProcs, "num-procs", "Maximum number of processor threads that may run the agent's code at once");
  cfg.Add(&o.digestQueueSize, "digest-queue-size",
          "The number of query digests to queue for sending to the api at a time. If more queries than this are "
          "seen in a second they will be discarded, and we will try to send the digest the next time we see the "
          "query.");
  cfg.Add(&o.blockFanout, "block-fanout",
          "If set, don't let the fanout task drop query events when the downstream channel is full.");
  cfg.Add(&o.debugQueries, "debug-queries", "csv list of query ids to debug");
  cfg.Add(&o.autolimitDigestRate, "autolimit-digest-rate", "Automatically set digest levels to limit digest rate");
  cfg.Add(&o.metricsListen, "metrics-listen",
          "Serve Prometheus/OpenMetrics metrics on GET /metrics at this HOST:PORT (empty: no endpoint)");
  cfg.Add(&o.tlsProbe, "tls-probe",
          "Also read the server's TLS connections through eBPF probes on the libssl it loads (needs CAP_BPF, "
          "CAP_PERFMON and CAP_SYS_ADMIN)");
  cfg.Add(&o.tlsProbeMode, "tls-probe-mode",
          "How tls-probe reads TLS connections: secrets (the session secrets as each handshake derives them, and "
          "the captured TLS records decrypted with them: nothing per statement) or calls (the plaintext of every "
          "SSL_read and SSL_write; a libssl whose secrets cannot be found is read this way too)");
  cfg.Add(&o.metricsMaxQueries, "metrics-max-queries",
          "Max number of statements with series of their own on the metrics endpoint; the rest are summed under "
          "query_id=\"other\"");
  cfg.Add(&o.standalone, "standalone",
          "Run without the Brackenfold service: no host-id or api-token needed and no API call of any kind; "
          "metrics go to the Prometheus endpoint (metrics-listen), the query log and the aggregator when aggr-uri "
          "is given");
  cfg.Add(&o.metricsMinSeriesAge, "metrics-min-series-age",
          "A statement that gets series of its own on the metrics endpoint keeps them at least this long, unless "
          "a statement with more time needs its place");

  cfg.Hide({"build-version", "license", "help-secret", "disable-tagging", "disable-db-metrics", "disable-user-metrics",
            "disable-caller-metrics", "enable-cardinality-metrics", "max-cardinality-slots"});
  cfg.Add(&o.buildVersion, "build-version", "Print the packages and versions in this build");
  cfg.Add(&o.license, "license", "Print the usage terms of this program");
  cfg.Add(&o.helpSecret, "help-secret", "Print all configuration options");
  cfg.Add(&o.logLevel, "log-level",
          format("Logging level, a number or a name in any case (0 %s, 1 %s, 2 %s, 3 %s, 4 %s, 5 %s, 6 %s, 7 %s)",
                 log::LevelName(0), log::LevelName(1), log::LevelName(2), log::LevelName(3), log::LevelName(4),
                 log::LevelName(5), log::LevelName(6), log::LevelName(7)));
  cfg.Add(&o.disableTagging, "disable-tagging", "Disable query comment tagging feature");
  cfg.Add(&o.disableDbMetrics, "disable-db-metrics", "Disable per-DB metrics for queries");
  cfg.Add(&o.disableUserMetrics, "disable-user-metrics", "Disable per-user metrics for queries");
  cfg.Add(&o.disableCallerMetrics, "disable-caller-metrics", "Disable per-host metrics for queries");
  cfg.Add(&o.hostId, "host-id", "Perform work related to this host ID");
  cfg.Add(&o.digestMetrics, "digest-metrics",
          "Digest numbers in database/schema/keyspace/table/collection/column/index names");
  cfg.Add(&o.maxSampleSlots, "max-sample-slots", "Max number of families to simultaneously keep sample data for");
  cfg.Add(&o.dryRun, "dry-run", "If enabled, writes to the API are muted");
  cfg.Add(&o.maxAvgDigestRate, "max-avg-digest-rate", "Maximum number of digests to send on average");
  cfg.Add(&o.enableCardinalityMetrics, "enable-cardinality-metrics", "DEPRECATED");
  cfg.Add(&o.maxCardinalitySlots, "max-cardinality-slots", "DEPRECATED");
  cfg.Add(&o.sampleInterval, "sample-interval", "Number of seconds between mandatory sampling (per family)");
  cfg.Add(&o.sampleMinFamilyTime, "sample-min-family-time",
          "Minimum total family time in seconds to consider for sampling");
  cfg.Add(&o.sampleRateLimit, "sample-rate-limit", "Minimum seconds between samples");
  cfg.Add(&o.maxSampleLength, "max-sample-length", "Max length [truncation] for queries to be sampled");
  cfg.Add(&o.maxImportantSampleLength, "max-important-sample-length",
          "Max length [truncation] for important queries to be sampled");
  cfg.Add(&o.queryLog, "query-log",
          "CSV file to log queries as they are first seen. Logging is disabled if this parameter is empty.");
  cfg.Add(&o.maxQueryFamilies, "max-query-families",
          "Max number of statements with per-query metrics of their own; the events of further statements are "
          "counted under host.queries.overflow until idle statements are forgotten at the minute");
  cfg.Add(&o.maxQueryFamiliesMb, "max-query-families-mb",
          "Max megabytes held by per-query metrics; beyond, new statements are counted under host.queries.overflow");
  cfg.Add(&o.tlsKeylog, "tls-keylog",
          "NSS key log file (as SSLKEYLOGFILE writes): TLS connections whose secrets it holds are decrypted and "
          "decoded. It decrypts everything it covers: keep it readable by root only");
  LimitSnifferAgentOptions(cfg);
}

void LimitSnifferAgentOptions(config::Config& cfg) {
  constexpr long double kInt32Max = std::numeric_limits<std::int32_t>::max();
  constexpr long double kInt64Max = static_cast<long double>(std::numeric_limits<std::int64_t>::max());
  constexpr long double kUint32Max = std::numeric_limits<std::uint32_t>::max();
  // Seconds that still convert to nanoseconds in 64 bits, with room to spare.
  constexpr long double kMaxSeconds = 1e9L;
  constexpr Duration kMaxDuration(std::numeric_limits<std::int64_t>::max());
  cfg.Limit("robust-rate", 0, kMaxSeconds);
  cfg.Limit("robust-timeout", Duration(0), kMaxDuration);
  cfg.Limit("query-obfuscation", 0, 2);
  // The capture library takes these as C ints; its snapshot length is at
  // most 262144 bytes and must hold at least one byte.
  cfg.Limit("capture-buflen", 0, kInt32Max);
  cfg.Limit("capture-snaplen", 1, 262144);
  cfg.Limit("capture-timeout", 0, kInt32Max);
  cfg.Limit("vlan-level", 0, kMaxVlanLevel);
  cfg.Limit("vlan-id", 0, 4095);
  cfg.Limit("max-conn", 1, kMaxConnectionLimit);
  // The capture filter keeps one connection in at most 2^8 by the client
  // port's low byte; a larger exponent would only scale the counts wrongly.
  cfg.Limit("capture-subsampling", 0, 8);
  // Megabytes that still count in bytes in 64 bits.
  cfg.Limit("log-max-size", 0, std::numeric_limits<std::int64_t>::max() / 1000000);
  cfg.Limit("log-max-backups", 0, kInt32Max);
  cfg.Limit("query-log-buffer-size", 0, kInt32Max);
  cfg.Limit("stream-length-limit", 0, kUint32Max);
  cfg.Limit("stream-memory-limit", 0, kInt64Max);
  cfg.Limit("max-digest-length", -1, kInt64Max);
  cfg.Limit("max-query-slots", 1, kMaxSlots);
  cfg.Limit("max-query-families", 1, kMaxSlots);
  cfg.Limit("max-query-families-mb", 1, 1 << 20);
  cfg.Limit("num-procs", 1, 4096);
  cfg.Limit("digest-queue-size", 1, kMaxSlots);
  cfg.Limit("log-level", log::DISABLED, log::SOURCE);
  cfg.Limit("max-sample-slots", 1, kMaxSlots);
  cfg.Limit("max-avg-digest-rate", 0, kMaxSeconds);
  cfg.Limit("sample-interval", 0, kMaxSeconds);
  cfg.Limit("sample-min-family-time", 0, kMaxSeconds);
  cfg.Limit("sample-rate-limit", 0, kMaxSeconds);
  cfg.Limit("metrics-min-series-age", Duration(0), kMaxDuration);
}

void ConfigInit(config::Config& cfg, SnifferAgentOptions& o, const std::string& buildVersion,
                const ConfigInitHooks& hooks) {
  RegisterSnifferAgentOptions(cfg, o);
  if (hooks.environment) cfg.setEnvironmentForTest(*hooks.environment);
  if (hooks.output != nullptr) cfg.setOutputForTest(hooks.output);
  cfg.setExitForTest([](int code) { exitProcess(code); });

  if (auto st = cfg.Parse(); !st) FatalExit(1, st.error().text());

  if (o.helpSecret) {
    cfg.Usage(true);
    exitProcess(0);
  }
  if (o.license) {
    cfg.output() << LicenseText() << "\n";
    exitProcess(0);
  }
  if (o.buildVersion) {
    cfg.output() << buildVersion << "\n";
    exitProcess(0);
  }

  log::SetLevel(static_cast<int>(std::clamp<std::int64_t>(o.logLevel.level(), -1, 8)));
  // A standalone agent reports to nobody: no host id, token or API.
  if (o.hostId == 0 && !o.standalone) FatalExit(1, "host-id flag required.");

  const auto hasPrivileges = hooks.hasPrivileges ? hooks.hasPrivileges : CurrentProcessHasPrivileges;
  if (o.dumpFile.empty() && !hasPrivileges(kPrivAdmin)) FatalExit(9, "need to run as root / elevated admin");

  if (o.apiToken.empty() && !o.standalone) FatalExit(3, "api-token flag required.");

  if (!o.standalone) {
    api::SetApiUri(o.apiUri);
    o.apiClient = api::NewClient(o.apiToken);
    if (auto st = api::net::NetSetup(o.proxyUri, o.overrideOsCerts, o.skipCerts); !st)
      FatalExit(4, "bad proxy: " + st.error().text());
  }
  o.aggrUriGiven = !cfg.sourceOf("aggr-uri").empty();

  std::vector<std::string> apiWarnings;
  if (o.fetchConfig && !o.standalone) {
    auto fetched = o.apiClient->Agents.GetConfig(o.hostId, cfg.Name);
    if (!fetched) FatalExit(7, "failed to get config from the API: " + fetched.error().text());
    // Values outside their range, and options the API may not set, are
    // dropped; the warnings wait for the log target to be set up.
    apiWarnings = cfg.SetMultipleWithSource("api", *fetched, ApiMayNotSet);
  }

  ClampSampleLengths(o.maxSampleLength, o.maxImportantSampleLength);

  if (o.dynSampleText) o.disableSampling = false;

  if (o.apiClient) o.apiClient->SetReadOnly(o.dryRun);
  // The restart options of the background tasks are read from robust-rate
  // and robust-timeout by the task runner.

  const int level = log::GetLevel();
  // By hand from a terminal, the log is shown there unless a log file (or
  // another log type) was asked for; a service's standard error is no terminal.
  std::string logType = o.logType;
  const bool logChosen = !cfg.sourceOf("log-type").empty() || !cfg.sourceOf("log-dir").empty();
  const bool terminal = hooks.stderrIsTerminal ? hooks.stderrIsTerminal() : ::isatty(STDERR_FILENO) == 1;
  if (!logChosen && terminal) logType = "stderr";
  if (logType == "file") {
    const std::string path = (std::filesystem::path(o.logDir) / format("%s_%d.log", cfg.Name, o.hostId)).string();
    constexpr std::int64_t kMB = 1000000;
    log::logfile::Options lo;
    lo.MaxSize = o.logMaxSize > std::numeric_limits<std::int64_t>::max() / kMB
                     ? std::numeric_limits<std::int64_t>::max()
                     : o.logMaxSize * kMB;
    lo.MaxBackups = static_cast<int>(std::clamp<std::int64_t>(o.logMaxBackups, -1, std::numeric_limits<int>::max()));
    if (auto st = log::UseLogfile(path, lo); !st) FatalExit(1, st.error().text());
  } else if (logType == "stderr") {
    // Logging stays on standard error.
  } else if (logType == "syslog") {
    if (auto st = log::UseSyslog(format("%s_%d", cfg.Name, o.hostId)); !st) FatalExit(1, st.error().text());
  } else {
    FatalExit(1, "illegal value for --log-type: " + o.logType);
  }
  log::SetLevel(level);
  for (const auto& w : apiWarnings) log::Warn(w);
  if (!o.standalone) {
    if (cfg.sourceOf("api-token") == config::kSourceCmdline)
      log::Warn("api-token is given on the command line, where other users of this host can read it: "
                "set it in the config file or as BF_API_TOKEN instead");
    if (AsciiLower(o.apiUri).rfind("http://", 0) == 0)
      log::Warnf("api-uri %s is not HTTPS: the API token and all reports are sent in clear", o.apiUri);
    if (o.skipCerts)
      log::Warn("skip-certs is on: the certificates of the API and of HTTPS proxies are not verified");
  }
  if (o.apiClient) o.apiClient->SetLogger([](const std::string& text) { log::Warn(text); });

  if (o.binding.empty()) FatalExit(1, "binding flag required.");

  if (!o.bindingAddInterfaces.empty()) {
    const std::function<std::vector<std::string>(const std::string&, bool)> lookup =
        hooks.deviceAddresses ? hooks.deviceAddresses : deviceAddressTexts;
    const auto extra = ExpandInterfaceBindings(o.bindingAddInterfaces, o.supportIpv6.String() != "false", lookup);
    for (const auto& e : extra) o.binding += "," + e;
  }
  // Host names in the bindings are resolved to their addresses.
  auto parsed = tcp::ParseBindings(o.binding, true);
  if (!parsed) FatalExit(1, "invalid binding " + o.binding);
  if (!parsed->Namespace.empty()) FatalExit(1, "invalid binding namespace " + o.binding);
  o.bindingText = o.binding;
  o.bindings = parsed->bind;
  o.binding = parsed->GetBinds();
  o.ipv6 = parsed->RequiresIPv6();
  if (o.supportIpv6.String() == "true") o.ipv6 = true;
  if (o.supportIpv6.String() == "false") o.ipv6 = false;

  auto mode = CaptureModeNumber(o.captureMode);
  if (!mode) FatalExit(1, mode.error().text());
  o.captureModeNumber = *mode;
  if (o.tlsProbeMode != "secrets" && o.tlsProbeMode != "calls")
    FatalExit(1, "invalid tls-probe-mode " + o.tlsProbeMode + ": want secrets or calls");

  o.subsampleScale = SubsamplingScale(o.captureSubsampling, o.subsampleScaling);
  // stream-length-limit goes to every sniffer's stream reassembly when the runner creates it.
  o.digestLengthLimit =
      std::min<std::uint64_t>(static_cast<std::uint64_t>(o.maxDigestLength), digest::kMaxDigestLengthCap);
  digest::SetMaxDigestLength(o.digestLengthLimit);

  digest::SetCollapsibleIdPrefix(o.digestPfxCollapse.words());
  digest::SetStopwords(o.digestStopwords.words());
  digest::SetBlacklistedTags(o.tagBlacklist.words());

  o.sampleFilters.clear();
  if (!o.queryAuditPattern.empty()) {
    auto f = analytics::AuditFilter::New(o.queryAuditPattern);
    if (!f) FatalExit(1, f.error().text());
    o.sampleFilters.push_back(*f);
  }
  if (o.enableAuditFirstFilter) {
    auto f = analytics::AuditFirst::New(o.maxSampleSlots);
    if (!f) FatalExit(1, f.error().text());
    o.sampleFilters.push_back(*f);
  }
  if (!o.queryWhitelistPattern.empty() || !o.queryBlacklistPattern.empty()) {
    auto f = analytics::PatternFilter::New(o.queryWhitelistPattern, o.queryBlacklistPattern);
    if (!f) FatalExit(1, f.error().text());
    o.patternFilter = *f;
  }
  o.debugQueryIds = analytics::ParseDebugQueries(o.debugQueries);
  o.sampleFilters.push_back(analytics::DebugQueriesFilter::New(o.debugQueryIds));

  if (!o.metricsListen.empty()) {
    if (auto addr = exporter::ParseListenAddress(o.metricsListen); !addr) FatalExit(1, addr.error().text());
  }
  if (o.metricsMaxQueries < 0) FatalExit(1, "metrics-max-queries must not be negative");

  if (auto st = digest::SetQueryCommentPattern(o.queryCommentPattern); !st) FatalExit(1, st.error().text());

  // num-procs: the agent runs a fixed set of threads, so the value is only
  // kept (o.numProcs) for the start-up line.
}

std::string LicenseText() {
  return "bf-pgsql-query: passive PostgreSQL query monitoring agent.\n"
         "Use of this program is subject to the terms of your service agreement with Brackenfold.\n"
         "\n"
         "This program includes the following components:\n"
         "- libpcap: BSD 3-clause licence, Copyright (c) The Tcpdump Group.\n"
         "- libcurl: curl licence (MIT/X derivative), Copyright (c) Daniel Stenberg and contributors.\n"
         "- nlohmann/json: MIT licence, Copyright (c) Niels Lohmann.\n"
         "- RE2: BSD 3-clause licence, Copyright (c) The RE2 Authors.\n"
         "- OpenSSL: Apache License 2.0, Copyright (c) The OpenSSL Project Authors.\n"
         "- zlib: zlib licence, Copyright (c) Jean-loup Gailly and Mark Adler.\n"
         "- GNU libmicrohttpd: LGPL 2.1 or later, Copyright (c) The GNU libmicrohttpd authors.";
}

}  // namespace bf::runtime
