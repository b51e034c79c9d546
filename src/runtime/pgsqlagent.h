#pragma once

// The PostgreSQL agent's identity, its own options (prepared statements,
// slow-query threshold, digest tuning) and the option set-up of the entry
// point.

#include "common/version.h"
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/time.h"
#include "config/config.h"
#include "runtime/options.h"

namespace bf::runtime {

inline constexpr std::string_view kAgentName = "bf-pgsql-query";
inline constexpr std::string_view kAgentVersion = kVersion;
inline constexpr std::string_view kDefaultConfigFiles =
    "/etc/brackenfold/bf-pgsql-query.conf,/etc/brackenfold/global.conf";
inline constexpr std::string_view kEnvPrefix = "BF";

/// Agent-wide names, set once before any option is registered.
struct AgentNames {
  std::string peerAgentName = "bf-pgsql-metrics";  ///< the peer metrics agent
  std::string metricSegment = "bf_pgsql_query";    ///< "agents." + segment + ...
  std::string protocol = "pgsql";                  ///< per-error metric names
  bool reportIncompletePayloads = true;            ///< every TCP sniffer of the runner
  std::string buildVersion;                        ///< printed by build-version
};

/// The options only the PostgreSQL agent has, and the values derived from them.
struct PgsqlAgentOptions {
  std::uint64_t maxPrepStmts = 500;
  std::uint64_t maxExecutePayload = 4096;
  Duration rtimeWarn = kHour;
  Duration slowQueryTime = kSecond;
  Duration idleInTransactionWarn = 60 * kSecond;
  std::string stripColumnsRegexp;
  std::string stripColumnsRegexpInsert;
  std::string stripColumnsRegexpSelect;
  std::string stripColumnsRegexpUpdate;
  bool sendSqlBytes = false;
  config::StringChoose digestTags{{{"no", 0}, {"name", 0x400}, {"value", 0x800}, {"both", 0xC00}}, "no"};
  config::StringChoose collapseSelectTables{{{"false", 0}, {"always", 0x8000}, {"on-truncate", 0x10000}}, "false"};
  std::string collapseTablesRegexpSelect;
  config::StringChoose collapseWhereConditions{{{"false", 0}, {"always", 0x20000}, {"on-truncate", 0x40000}}, "false"};
  std::string collapseWhereCondRegexp;
  config::StringSlice digestFlagTriggers;
  config::StringChoose triggerFlags{{{"collapse-columns", 0x2A0}, {"collapse-tables", 0x8000}, {"both", 0x82A0}},
                                    "collapse-columns"};

  // Derived at start-up.
  std::uint32_t baseDigestFlags = 0;  ///< digest-tags, plus 0x1000 with a comment pattern
  bool keepFullQueryText = true;      ///< sampling on or a query log named
};

/// Everything the option set-up produces. The registry's options are bound to
/// the fields, so the object stays where it was made.
struct PgsqlAgentSettings {
  config::Config config;
  AgentNames names;
  PgsqlAgentOptions pgsql;
  SnifferAgentOptions sniffer;
  /// Adds a tag name to the digest's blacklist; handed to the metrics task.
  std::function<void(std::string_view)> tagBlacklistHook;
};

/// Registers the sixteen PostgreSQL options (after declaring the six hidden names).
void RegisterPgsqlAgentOptions(config::Config& cfg, PgsqlAgentOptions& o);

/// The entry point's option set-up: identity, PostgreSQL options, the
/// sniffer-agent option set (parsing every source), then the digest settings.
/// Ends the process on informational options and fatal conditions.
/// @param argc, argv the process arguments (argv[0] is the program).
std::unique_ptr<PgsqlAgentSettings> SetupPgsqlAgent(int argc, const char* const* argv,
                                                    const ConfigInitHooks& hooks = {});

/// The program's main: option set-up, then the agent.
int PgsqlAgentMain(int argc, char** argv);

}  // namespace bf::runtime
