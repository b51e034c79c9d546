#include "runtime/pgsqlagent.h"

#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "common/format.h"
#include "digest/digest.h"
#include "log/log.h"
#include "pgsql/decoder.h"
#include "pgsql/queryevent.h"
#include "query/transactions.h"
#include "runtime/locking.h"
#include "runtime/signals.h"
#include "runtime/snifferagent.h"
#include "probe/tls_probe_source.h"
#include "tls/keylog.h"

namespace bf::runtime {

namespace {

// Installs one digest pattern; an invalid pattern ends the process.
void installPattern(const Status& st, std::string_view option, const std::string& pattern) {
  // FatalExit does not return, so a caller that gets past this call has its pattern installed. The
  // message carries the option name, the quoted pattern and the digest's own error text.
  if (!st) FatalExit(1, format("Invalid %s regexp %q : %v", option, pattern, st.error().text()));
}

}  // namespace

void RegisterPgsqlAgentOptions(config::Config& cfg, PgsqlAgentOptions& o) {
  cfg.Init();
  cfg.Hide({"strip-columns-regexp", "strip-columns-regexp-insert", "strip-columns-regexp-select",
            "strip-columns-regexp-update", "send-sql-bytes", "digest-tags"});
  cfg.Add(&o.maxPrepStmts, "max-prep-stmts", "Maximum number of prepared statements to keep track of per connection");
  cfg.Add(&o.maxExecutePayload, "max-execute-payload", "Maximum size of an executed prepared statement to sample");
  cfg.Add(&o.rtimeWarn, "rtime-warn", "If response time is higher than rtime-warn, log extra debug");
  cfg.Add(&o.slowQueryTime, "slow-query-time",
          "If response time is higher than slow-query-time, flag query as Slow. Note that this value will be updated "
          "to Postgres' log_min_duration_statement (when greater than zero) once a connection is established");
  cfg.Add(&o.idleInTransactionWarn, "idle-in-transaction-warn",
          "Log a connection idle in a transaction for longer than this, once, with its client, application, user, "
          "database and last statement (0: never)");
  cfg.Add(&o.stripColumnsRegexp, "strip-columns-regexp",
          "When digesting, strip columns from INSERT/SELECT/UPDATE when query matches regexp");
  cfg.Add(&o.stripColumnsRegexpInsert, "strip-columns-regexp-insert",
          "When digesting, strip columns from INSERT when query matches regexp");
  cfg.Add(&o.stripColumnsRegexpSelect, "strip-columns-regexp-select",
          "When digesting, strip columns from SELECT when query matches regexp");
  cfg.Add(&o.stripColumnsRegexpUpdate, "strip-columns-regexp-update",
          "When digesting, strip columns from UPDATE when query matches regexp");
  cfg.Add(&o.sendSqlBytes, "send-sql-bytes", "Send host.queries.**.sql_bytes debugging metric");
  cfg.Add(&o.digestTags, "digest-tags", "Whether to digest tag components");
  cfg.Add(&o.collapseSelectTables, "collapse-select-tables",
          "When digesting, collapse tables referenced in SELECT statements [SELECT..FROM]");
  cfg.Add(&o.collapseTablesRegexpSelect, "collapse-tables-regexp-select",
          "When digesting, collapse tables from SELECT when query matches regexp");
  cfg.Add(&o.collapseWhereConditions, "collapse-where-conditions",
          "When digesting, collapse the conditions referenced in the WHERE clause of statements");
  cfg.Add(&o.collapseWhereCondRegexp, "collapse-where-cond-regexp",
          "When digesting, collapse the conditions referenced in the WHERE clause when query matches regexp");
  cfg.Add(&o.digestFlagTriggers, "digest-flag-triggers",
          "A comma-delimited list of strings to search for when digesting queries. If a match is found, apply the "
          "flags specified by the --trigger-flags option.");
  cfg.Add(&o.triggerFlags, "trigger-flags",
          "Specify whether to collapse columns, tables, or both when a digest trigger is matched.");
  // The decoder keeps at least one statement per connection and counts them
  // in 32 bits. max-execute-payload is read by nothing.
  cfg.Limit("max-prep-stmts", 1, std::numeric_limits<std::uint32_t>::max());
  cfg.Limit("rtime-warn", Duration(0), Duration(std::numeric_limits<std::int64_t>::max()));
  cfg.Limit("slow-query-time", Duration(0), Duration(std::numeric_limits<std::int64_t>::max()));
  cfg.Limit("idle-in-transaction-warn", Duration(0), Duration(std::numeric_limits<std::int64_t>::max()));
}

std::unique_ptr<PgsqlAgentSettings> SetupPgsqlAgent(int argc, const char* const* argv, const ConfigInitHooks& hooks) {
  auto s = std::make_unique<PgsqlAgentSettings>();
  config::Config& cfg = s->config;
  cfg.Name = std::string(kAgentName);
  cfg.Version = std::string(kAgentVersion);
  cfg.Synopsis = "a passive query-monitoring agent for PostgreSQL";
  cfg.ConfigFile = std::string(kDefaultConfigFiles);
  cfg.EnvPrefix = std::string(kEnvPrefix);
  cfg.setProcessArgs(argc, argv);

  RegisterPgsqlAgentOptions(cfg, s->pgsql);
  ConfigInit(cfg, s->sniffer, s->names.buildVersion, hooks);

  PgsqlAgentOptions& p = s->pgsql;
  const SnifferAgentOptions& o = s->sniffer;
  p.keepFullQueryText = !o.disableSampling || !o.queryLog.empty();
  // maxPrepStmts is read by the decoder's prepared-statement tracking.
  p.baseDigestFlags = static_cast<std::uint32_t>(p.digestTags.Int());
  s->tagBlacklistHook = [](std::string_view name) { digest::AddBlacklistedTag(name); };

  // The all-verbs rule is installed even when empty: that turns it off.
  installPattern(digest::SetColumnStripRegexp(p.stripColumnsRegexp), "strip-columns-regexp", p.stripColumnsRegexp);
  const struct {
    const std::string& pattern;
    const char* option;
    const char* verb;
  } perVerb[] = {
      {p.stripColumnsRegexpInsert, "strip-columns-regexp-insert", "insert"},
      {p.stripColumnsRegexpSelect, "strip-columns-regexp-select", "select"},
      {p.stripColumnsRegexpUpdate, "strip-columns-regexp-update", "update"},
  };
  for (const auto& v : perVerb) {
    if (v.pattern.empty()) continue;
    installPattern(digest::SetColumnStripRegexp(v.pattern, {v.verb}), v.option, v.pattern);
  }
  if (!p.collapseTablesRegexpSelect.empty()) {
    installPattern(digest::SetTablesStripRegexp(p.collapseTablesRegexpSelect), "collapse-tables-regexp-select",
                   p.collapseTablesRegexpSelect);
  }
  if (!p.collapseWhereCondRegexp.empty()) {
    // The message names the option "collapse-where-condition-regexp".
    installPattern(digest::SetWhereClauseStripRegexp(p.collapseWhereCondRegexp), "collapse-where-condition-regexp",
                   p.collapseWhereCondRegexp);
  }
  if (!p.digestFlagTriggers.words().empty()) {
    digest::SetDigestFlagTriggers(static_cast<std::uint32_t>(p.triggerFlags.Int()), p.digestFlagTriggers.words());
  }
  if (!o.queryCommentPattern.empty()) p.baseDigestFlags |= digest::kKeepComments;
  return s;
}

int PgsqlAgentMain(int argc, char** argv) {
  // A panic anywhere on the main thread, option set-up included, ends the
  // process with code 125.
  return CatchPanic([&] {
    // The token stays in the copies the options read; the process list shows
    // only "x"s where it was.
    const std::vector<std::string> args(argv, argv + argc);
    std::vector<const char*> argp;
    for (const auto& a : args) argp.push_back(a.c_str());
    HideOptionValue(argc, argv, "api-token");
    auto settings = SetupPgsqlAgent(argc, argp.data());
    const SnifferAgentOptions& o = settings->sniffer;
    const PgsqlAgentOptions& p = settings->pgsql;

    // The decoder's process-wide settings, in place before the first connection.
    pgsql::SetKeepText(p.keepFullQueryText);
    pgsql::SetMaxPrepStmts(static_cast<std::uint32_t>(p.maxPrepStmts));
    pgsql::SetBaseDigestFlags(p.baseDigestFlags);
    pgsql::SetTagWithConnIdLevel(static_cast<std::uint32_t>(std::min<std::uint64_t>(o.tagWithConnIdLevel, UINT32_MAX)));
    pgsql::ExchangeSlowQueryThreshold(p.slowQueryTime);
    query::SetIdleInTransactionWarn(p.idleInTransactionWarn);

    SnifferAgentParams params;
    params.agentName = settings->config.Name;
    params.version = settings->config.Version;
    params.options = &o;
    params.metricSegment = settings->names.metricSegment;
    params.protocol = settings->names.protocol;
    params.reportIncompletePayloads = settings->names.reportIncompletePayloads;
    params.sendSqlBytes = p.sendSqlBytes;
    params.tagBlacklistHook = settings->tagBlacklistHook;
    params.queryEvents = &pgsql::QueryEvents();
    // The peer agent's server settings (the slow-query threshold) are applied
    // by the conninfo task; it ends with its queue once the runner is done.
    pgsql::ConninfoQueue conninfo(pgsql::kConninfoCapacity);
    std::thread conninfoTask([&conninfo] { pgsql::RunConninfoTask(conninfo); });
    params.conninfo = &conninfo;
    params.currentConfig = [cfg = &settings->config] { return cfg->CurrentConfig(); };
    // TLS connections are decrypted with the secrets of a key log, read as
    // the clients append to it.
    std::shared_ptr<tls::KeyLog> keyLog;
    // The probes read the same connections: their statements would count twice.
    if (!o.tlsKeylog.empty() && o.tlsProbe) log::Fatalf("set either tls-keylog or tls-probe, not both");
    if (!o.tlsKeylog.empty()) {
      auto opened = tls::KeyLog::Open(o.tlsKeylog, true);
      if (!opened) log::Fatalf("%s", opened.error().text());
      keyLog = std::move(*opened);
      log::Printf("TLS connections are decrypted with the secrets of the key log %s", o.tlsKeylog);
    }
    // The probes' secrets decrypt the captured TLS records. Without the
    // rights the probes do not run (one line says so): nothing to wait for.
    if (o.tlsProbe && o.tlsProbeMode == "secrets" && probe::MissingProbeSupport().empty()) {
      keyLog = tls::KeyLog::Fed();
      params.probeSecrets = keyLog;
    }
    // One fresh decoder per TCP connection, writing to the process-wide queue.
    RunSnifferAgent(settings->names.buildVersion,
                    pgsql::PostgreSQLConnectionState::Factory(&pgsql::QueryEvents(), keyLog), params);
    conninfo.close();
    conninfoTask.join();
  });
}

}  // namespace bf::runtime
