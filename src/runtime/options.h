#pragma once

// The option set shared by every sniffer agent: capture, bindings, logging,
// API and aggregator endpoints, sampling and digest limits. ConfigInit
// registers the options, parses every configuration source, validates the
// result and applies the settings that must be in place before the runner
// starts.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/filter.h"
#include "api/client.h"
#include "common/time.h"
#include "config/config.h"
#include "tcp/stream.h"

namespace bf::runtime {

/// The service's API endpoint used when `api-uri` is not given.
inline constexpr std::string_view kDefaultApiUri = "https://api.brackenfold.com/api";
/// Sample lengths outside 1..kMaxSampleLength become kMaxSampleLength.
inline constexpr std::int64_t kMaxSampleLength = 63488;
/// Largest `max-conn`: each tracked connection reserves table and list room
/// up front.
inline constexpr std::int64_t kMaxConnectionLimit = 1 << 20;
/// Largest `vlan-level`.
inline constexpr std::int64_t kMaxVlanLevel = 100;
/// Largest slot and queue counts (`max-query-slots`, `max-sample-slots`,
/// `digest-queue-size`).
inline constexpr std::int64_t kMaxSlots = 1 << 24;
/// Default `stream-memory-limit`: 256 MiB of buffered payload in all.
inline constexpr std::int64_t kDefaultStreamMemoryLimit = tcp::kDefaultStreamMemoryLimit;


/// The digest's tag delimiters as an option value: two characters, the
/// name/value separator then the pair separator (stored in the digest).
class TagDelimitersValue {
public:
  Status Set(std::string_view text);
  std::string String() const;
};

/// `log-level`: a level number (0 to 7) or a level name in any case
/// ("debug", "WARN"); it prints as the number.
class LogLevelValue {
public:
  explicit LogLevelValue(std::int64_t level) : level_(level) {}
  Status Set(std::string_view text);
  std::string String() const { return std::to_string(level_); }
  std::int64_t level() const { return level_; }

private:
  std::int64_t level_;
};

/// Values of the generic sniffer-agent and database-agent options, and the
/// values derived from them at start-up. Each option is bound to one field.
struct SnifferAgentOptions {
  // Generic sniffer-agent options.
  std::uint64_t tagWithConnIdLevel = 0;
  double robustRate = 1;
  Duration robustTimeout = 5 * kSecond;
  config::StringSlice aggrUri{{"/var/run/brackenfold/bf-aggregator/ipc.gob", "127.0.0.1:8034"}};
  std::string proxyUri;
  std::string apiUri{kDefaultApiUri};
  bool overrideOsCerts = false;
  bool skipCerts = false;
  bool aggrBinProto = true;
  std::int64_t sampleBatchSize = 0;
  std::string apiToken;
  std::int64_t queryObfuscation = 0;
  std::string dumpFile;
  std::string captureDevice;
  std::string captureMode = "sync";
  std::int64_t captureBuflen = 8388608;
  std::int64_t captureSnaplen = 65552;
  std::int64_t captureTimeout = 0;
  config::StringChoose supportIpv6{"auto", {"false", "true"}};
  std::int64_t vlanLevel = 0;
  std::int64_t vlanId = 0;
  std::string bindingAddInterfaces;
  std::int64_t maxConn = 8000;
  std::string binding;
  std::uint64_t captureSubsampling = 0;
  bool subsampleScaling = true;
  std::string logDir = "/var/log/brackenfold/";
  std::string logType = "file";
  std::int64_t logMaxSize = 50;
  std::int64_t logMaxBackups = 5;
  std::string profiling;
  bool fetchConfig = true;
  std::int64_t queryLogBufferSize = 4096;
  TagDelimitersValue tagDelimiters;
  std::string lockDir = "/var/lock/brackenfold";
  std::string pidDir = "/var/run";
  std::int64_t streamLengthLimit = 400;
  std::int64_t streamMemoryLimit = kDefaultStreamMemoryLimit;
  bool disableSampling = false;
  bool dynSampleText = false;
  std::string queryCommentPattern;
  std::int64_t maxDigestLength = 2048;
  std::string mysqlMetricsUri;
  std::string runDir = "/var/run/brackenfold";
  std::int64_t maxQuerySlots = 20000;
  std::int64_t maxQueryFamilies = 20000;
  std::int64_t maxQueryFamiliesMb = 128;
  config::StringSlice digestPfxCollapse{{"temp_", "tmp_"}};
  config::StringSlice digestStopwords;
  std::string queryWhitelistPattern;
  std::string queryBlacklistPattern;
  std::string queryAuditPattern;
  config::StringSlice tagBlacklist{{"uuid"}};
  bool enableAuditFirstFilter = false;
  std::int64_t numProcs = 1;
  std::int64_t digestQueueSize = 500;
  bool blockFanout = false;
  std::string debugQueries;
  bool autolimitDigestRate = true;
  std::string metricsListen;
  /// Also read the server's TLS connections through eBPF probes on its libssl.
  bool tlsProbe = false;
  /// How the probes read them: "secrets" or "calls".
  std::string tlsProbeMode = "secrets";
  std::int64_t metricsMaxQueries = 500;
  bool standalone = false;
  Duration metricsMinSeriesAge = 10 * kMinute;

  // Common database-agent options.
  bool buildVersion = false;
  bool license = false;
  bool helpSecret = false;
  LogLevelValue logLevel{4};
  bool disableTagging = false;
  bool disableDbMetrics = false;
  bool disableUserMetrics = false;
  bool disableCallerMetrics = false;
  std::uint64_t hostId = 0;
  bool digestMetrics = true;
  std::int64_t maxSampleSlots = 7500;
  bool dryRun = false;
  double maxAvgDigestRate = 10;
  bool enableCardinalityMetrics = false;
  std::int64_t maxCardinalitySlots = 0;
  double sampleInterval = 360;
  double sampleMinFamilyTime = 1;
  std::int64_t sampleRateLimit = 120;
  std::int64_t maxSampleLength = 4096;
  std::int64_t maxImportantSampleLength = 16384;
  std::string queryLog;
  std::string tlsKeylog;

  // Derived at start-up.
  bool aggrUriGiven = false;               ///< `aggr-uri` was set by some source
  std::string bindingText;                 ///< `binding` as the user wrote it (with added interfaces)
  std::vector<std::string> bindings;       ///< the converted binding list (normal-form bind strings)
  bool ipv6 = false;                       ///< IPv6 capture on: support-ipv6, or as the bindings require
  int captureModeNumber = 0;               ///< "sync" 0, "async" 1, "auto" 2
  std::uint64_t subsampleScale = 1;        ///< see SubsamplingScale
  std::set<std::uint64_t> debugQueryIds;   ///< query ids of `debug-queries`
  std::uint64_t digestLengthLimit = 2048;  ///< `max-digest-length` as unsigned, capped
  /// Sample filters chosen by the options, in order (audit, audit-first,
  /// debug-queries), for the sample statistics task.
  std::vector<analytics::FilterPtr> sampleFilters;
  /// The whitelist/blacklist pattern filter, when either pattern is set.
  analytics::FilterPtr patternFilter;
  /// The API client made from `api-uri` and `api-token` (read-only with `dry-run`).
  api::ClientPtr apiClient;
};

/// Hooks into the platform, replaceable by tests.
struct ConfigInitHooks {
  /// Global unicast addresses of the interfaces whose names match a regular
  /// expression (IPv6 ones only when allowed); the capture devices' lookup by default.
  std::function<std::vector<std::string>(const std::string& pattern, bool ipv6)> deviceAddresses;
  /// The rights check; CurrentProcessHasPrivileges by default.
  std::function<bool(unsigned mask)> hasPrivileges;
  /// Replaces the process environment read by the registry.
  std::optional<std::vector<std::string>> environment;
  /// Replaces standard output for the listings.
  std::ostream* output = nullptr;
  /// Whether standard error is a terminal (isatty by default): a run from a
  /// terminal logs there unless a log file is asked for.
  std::function<bool()> stderrIsTerminal;
};

/// Registers the generic table, then the database-agent table, each after
/// declaring its hidden names, and gives the numeric options their ranges.
void RegisterSnifferAgentOptions(config::Config& cfg, SnifferAgentOptions& o);

/// The ranges of the numeric sniffer-agent options (checked by the parse).
/// Sample lengths are clamped instead; options nothing reads, and the
/// connection-id tag level (every level from 2 up means the same), take any
/// value of their kind.
void LimitSnifferAgentOptions(config::Config& cfg);

/// Registers both tables on `cfg`, parses every source, validates and applies
/// the settings. Ends the process on informational options (code 0) and on
/// fatal conditions (1 configuration, 3 missing api-token, 4 bad proxy, 7 failed
/// configuration fetch from the API, 9 missing rights).
void ConfigInit(config::Config& cfg, SnifferAgentOptions& o, const std::string& buildVersion,
                const ConfigInitHooks& hooks = {});

/// Logs at fatal level and ends the process with `code`; a guard ends it 5
/// seconds later at the latest should logging block.
[[noreturn]] void FatalExit(int code, const std::string& text);
/// Replaces the process exit of FatalExit and of the informational options
/// (tests); the replacement is expected not to return (it may throw).
void SetExitForTest(std::function<void(int)> exitFn);

/// Clamps the sample lengths: below 1 or above 63488 becomes 63488; the
/// important length is raised to the plain one when it is smaller.
/// Overwrites the value of `option` in the process arguments with "x"s, so
/// that it does not show in the process list (call after they were copied).
void HideOptionValue(int argc, char** argv, std::string_view option);

/// Options that values fetched from the API may not set: paths, directories,
/// listening and service addresses, the token and the TLS checks.
bool ApiMayNotSet(std::string_view name);

void ClampSampleLengths(std::int64_t& maxSampleLength, std::int64_t& maxImportantSampleLength);

/// Capture mode number of a word, without regard to case: "sync" 0,
/// "async" 1, "auto" 2; other words fail with "Unknown capture mode".
Result<int> CaptureModeNumber(std::string_view word);

/// 2 to the power `exponent` (0 from 64 on) with scaling, else 1.
std::uint64_t SubsamplingScale(std::uint64_t exponent, bool scaling);

/// Expands `binding-add-interfaces` ("interfaceRegex:port,...") into bind
/// strings, logging the outcome. Invalid items are skipped with a warning.
std::vector<std::string> ExpandInterfaceBindings(
    const std::string& text, bool ipv6,
    const std::function<std::vector<std::string>(const std::string&, bool)>& deviceAddresses);

/// The text printed by `license`: the program's terms, then the notices of
/// the components it includes.
std::string LicenseText();

}  // namespace bf::runtime
