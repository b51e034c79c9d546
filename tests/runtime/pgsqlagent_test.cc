#include "runtime/pgsqlagent.h"

#include <unistd.h>

#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/temp_dir.h"
#include "digest/digest.h"
#include "digest/sample_comments.h"
#include "log/log.h"

namespace bf::runtime {
namespace {

// Thrown by the exit hooks to carry the exit code from deep inside the set-up back to
// SetupRun::run.
struct ExitCalled {
  int code;
};

// Runs the option set-up in this process with the exits, the log, the
// environment and the rights check under the test's control.
class SetupRun {
public:
  // Two exits need replacing: the one of the set-up itself, which the informational options can
  // use, and the one the log takes after a fatal line. Both hooks throw, because a hook that
  // returned would let the code behind the exit call carry on.
  SetupRun() {
    log::SetOutputForTest([this](std::string_view line) {
      std::lock_guard<std::mutex> g(mu_);
      log_ += line;
    });
    SetExitForTest([](int code) { throw ExitCalled{code}; });
    log::SetExitForTest([](int code) { throw ExitCalled{code}; });
  }
  // The output hook holds a pointer to this object and must be gone before the members are. The
  // remaining calls undo what a run changed for the whole process: log target, log level, digest
  // settings and comment pattern. Without them a case would inherit the options of the one before
  // it.
  ~SetupRun() {
    SetExitForTest(nullptr);
    log::SetExitForTest(nullptr);
    log::SetOutputForTest(nullptr);
    log::UseStderr();
    log::SetLevel(log::INFO);
    digest::ResetSettingsForTest();
    (void)digest::SetQueryCommentPattern("");
  }

  // Returns the exit code, or -1 when the set-up returned.
  int run(std::vector<std::string> args, std::vector<std::string> env = {}, bool admin = true) {
    std::vector<const char*> argv{"bf-pgsql-query"};
    for (const auto& a : args) argv.push_back(a.c_str());
    ConfigInitHooks hooks;
    hooks.environment = std::move(env);
    hooks.output = &out_;
    hooks.hasPrivileges = [admin](unsigned) { return admin; };
    hooks.stderrIsTerminal = [t = terminal] { return t; };
    hooks.deviceAddresses = [](const std::string& pattern, bool) {
      return pattern == "eth0" ? std::vector<std::string>{"10.0.0.5"} : std::vector<std::string>{};
    };
    try {
      settings = SetupPgsqlAgent(static_cast<int>(argv.size()), argv.data(), hooks);
    } catch (const ExitCalled& e) {
      return e.code;
    }
    return -1;
  }

  std::string log() {
    std::lock_guard<std::mutex> g(mu_);
    return log_;
  }
  std::string out() const { return out_.str(); }

  std::unique_ptr<PgsqlAgentSettings> settings;
  bool terminal = false;  ///< what the set-up is told of standard error

private:
  // Guards log_: lines are appended under it, and log() returns a copy made under it, so a line
  // logged from another thread cannot change the text while it is being read.
  std::mutex mu_;
  std::string log_;
  std::ostringstream out_;
};

// Options that get a run past every check; each case adds or overrides.
std::vector<std::string> withBase(std::vector<std::string> extra) {
  // The extra options are placed behind these because the last value of an option wins: a case
  // that adds -log-type=syslog overrides the stderr given here. The host id 7 comes back in the
  // log file name that two tests expect.
  std::vector<std::string> args{"-host-id=7", "-api-token=tok", "-log-type=stderr", "-binding=127.0.0.1:5432",
                                "-config-file=", "-fetch-config=false"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// Some cases fail several checks at once to pin their order. Without a host id, rights or token
// the host id is reported first (exit 1); with a host id but neither rights nor token, the rights
// come first (exit 9). Only then is the token missed (exit 3).
TEST(PgsqlAgentSetup, FatalPathsExitCodesAndMessages) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool admin;
    int code;
    // Start of the text after the process id. Messages that end in a colon and a space go on with
    // the reason, which is left unchecked because its wording comes from elsewhere.
    const char* message;
  } cases[] = {
      {"nothing", {"-config-file="}, true, 1, "host-id flag required."},
      {"host-id-before-token", {"-config-file=", "-api-token="}, false, 1, "host-id flag required."},
      {"no-rights", {"-config-file=", "-host-id=1"}, false, 9, "need to run as root / elevated admin"},
      {"file-needs-no-rights",
       {"-config-file=", "-host-id=1", "-dump-file=x.pcap"},
       false,
       3,
       "api-token flag required."},
      {"no-binding",
       {"-config-file=", "-host-id=1", "-api-token=t", "-log-type=stderr", "-fetch-config=false"},
       true,
       1,
       "binding flag required."},
      {"syslog", withBase({"-log-type=syslog"}), true, 1, "syslog unsupported"},
      {"log-type", withBase({"-log-type=xml"}), true, 1, "illegal value for --log-type: xml"},
      {"capture-mode", withBase({"-capture-mode=fast"}), true, 1, "Unknown capture mode"},
      {"bad-int", withBase({"-max-conn=lots"}), true, 1, "invalid value \"lots\" for flag -max-conn: parse error"},
      {"unknown", withBase({"-no-such-option"}), true, 1, "flag provided but not defined: -no-such-option"},
      {"metrics-listen",
       withBase({"-metrics-listen=9477"}),
       true,
       1,
       "invalid metrics-listen \"9477\": want HOST:PORT"},
      {"metrics-max-queries",
       withBase({"-metrics-max-queries=-1"}),
       true,
       1,
       "metrics-max-queries must not be negative"},
      {"choice", withBase({"-collapse-select-tables=sometimes"}), true, 1,
       "invalid value \"sometimes\" for flag -collapse-select-tables: value not allowed"},
      {"strip-all", withBase({"-strip-columns-regexp=("}), true, 1, "Invalid strip-columns-regexp regexp \"(\" : "},
      {"strip-select", withBase({"-strip-columns-regexp-select=a(b"}), true, 1,
       "Invalid strip-columns-regexp-select regexp \"a(b\" : "},
      {"tables", withBase({"-collapse-tables-regexp-select=["}), true, 1,
       "Invalid collapse-tables-regexp-select regexp \"[\" : "},
      {"where", withBase({"-collapse-where-cond-regexp=("}), true, 1,
       "Invalid collapse-where-condition-regexp regexp \"(\" : "},
      {"comment", withBase({"-query-comment-pattern=("}), true, 1, "Invalid query-comment-pattern regexp \"(\" : "},
      {"binding", withBase({"-binding=1.2.3:x"}), true, 1, "invalid binding 1.2.3:x"},
      {"binding-namespace", withBase({"-binding=ns@(1.2.3.4:5432)"}), true, 1,
       "invalid binding namespace ns@(1.2.3.4:5432)"},
      {"audit", withBase({"-query-audit-pattern=("}), true, 1, "Invalid audit pattern: "},
      {"whitelist", withBase({"-query-whitelist-pattern=("}), true, 1, "Invalid whitelist pattern: "},
      {"log-dir", withBase({"-log-type=file", "-log-dir=/proc/no/such/dir"}), true, 1,
       "open /proc/no/such/dir/bf-pgsql-query_7.log: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh object per case starts with an empty log, so a message from an earlier case cannot
    // satisfy this one.
    SetupRun r;
    EXPECT_EQ(r.run(c.args, {}, c.admin), c.code);
    EXPECT_NE(r.log().find("[FATAL] pid[" + std::to_string(getpid()) + "] " + c.message), std::string::npos) << r.log();
  }
}

// Every numeric option with a range: a value outside it ends start-up with
// one fatal line naming the option, the value and the range, whichever
// source gave it. Values that used to wrap or truncate silently are among them.
TEST(PgsqlAgentSetup, NumericOptionRangesFromEverySource) {
  // The large values show why the range must be checked before a number is narrowed. Cut to 32
  // bits, 4294967296 would become 0, but 8589934593, which is 2 * 4294967296 + 1, would become 1
  // and pass as a valid max-conn.
  struct Case {
    const char* option;
    const char* value;
    const char* range;
  } cases[] = {
      {"max-conn", "4294967296", "1 to 1048576"},
      {"max-conn", "8589934593", "1 to 1048576"},
      {"max-conn", "0", "1 to 1048576"},
      {"max-conn", "-3", "1 to 1048576"},
      {"num-procs", "-4", "1 to 4096"},
      {"capture-snaplen", "0", "1 to 262144"},
      {"capture-snaplen", "-1", "1 to 262144"},
      {"capture-buflen", "9223372036854775807", "0 to 2147483647"},
      {"capture-timeout", "-1", "0 to 2147483647"},
      {"vlan-level", "-1", "0 to 100"},
      {"vlan-level", "101", "0 to 100"},
      {"vlan-id", "4096", "0 to 4095"},
      {"capture-subsampling", "9", "0 to 8"},
      {"query-obfuscation", "3", "0 to 2"},
      {"sample-interval", "NaN", "0 to 1000000000"},
      {"sample-min-family-time", "+Inf", "0 to 1000000000"},
      {"max-avg-digest-rate", "-1", "0 to 1000000000"},
      {"robust-rate", "-0.5", "0 to 1000000000"},
      {"sample-rate-limit", "-1", "0 to 1000000000"},
      {"max-query-slots", "-1", "1 to 16777216"},
      {"max-sample-slots", "0", "1 to 16777216"},
      {"digest-queue-size", "0", "1 to 16777216"},
      {"log-level", "8", "0 to 7"},
      {"log-max-size", "-1", "0 to 9223372036854"},
      {"log-max-backups", "-1", "0 to 2147483647"},
      {"query-log-buffer-size", "-1", "0 to 2147483647"},
      {"stream-length-limit", "4294967296", "0 to 4294967295"},
      {"stream-memory-limit", "-1", "0 to 9223372036854775807"},
      {"max-digest-length", "-2", "-1 to 9223372036854775807"},
      {"robust-timeout", "-1s", "0s to 2562047h47m16.854775807s"},
      {"max-prep-stmts", "0", "1 to 4294967295"},
      {"rtime-warn", "-1s", "0s to 2562047h47m16.854775807s"},
      {"slow-query-time", "-5ms", "0s to 2562047h47m16.854775807s"},
  };
  bf::testing::TempDir dir;
  for (const auto& c : cases) {
    const std::string message =
        "invalid value \"" + std::string(c.value) + "\" for flag -" + c.option + ": outside the range " + c.range;
    // The variable name is derived from the option: max-conn becomes BF_MAX_CONN, with dashes
    // turned into underscores and letters into capitals.
    std::string envName = std::string("BF_") + c.option;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (auto& ch : envName) ch = ch == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // The value is written as a JSON string, since JSON numbers cannot express NaN, +Inf or
    // durations such as -1s.
    const std::string file =
        dir.file(std::string(c.option) + ".conf", "{\"" + std::string(c.option) + "\": \"" + c.value + "\"}");
    // The same bad value is given once through each source. The base options do not include any
    // option from the table, so no second value competes with it. The file case names its file
    // after the empty -config-file of the base and thereby overrides it.
    const struct {
      const char* source;
      std::vector<std::string> args;
      std::vector<std::string> env;
    } sources[] = {
        {"cmdline", withBase({"-" + std::string(c.option) + "=" + c.value}), {}},
        {"environ", withBase({}), {envName + "=" + c.value}},
        {"cfgfile", withBase({"-config-file=" + file}), {}},
    };
    for (const auto& src : sources) {
      SCOPED_TRACE(std::string(c.option) + "=" + c.value + " from " + src.source);
      SetupRun r;
      EXPECT_EQ(r.run(src.args, src.env), 1);
      // The newline right after the range makes sure that the message ends there and the line
      // holds nothing more.
      EXPECT_NE(r.log().find("[FATAL] pid[" + std::to_string(getpid()) + "] " + message + "\n"), std::string::npos)
          << r.log();
    }
  }

  // The ends of a range are inside it.
  SetupRun r;
  // Three values are upper ends and three are lower ends. For max-digest-length the lower end is
  // -1, which is a valid setting and not an error.
  ASSERT_EQ(r.run(withBase({"-max-conn=1048576", "-vlan-level=100", "-capture-snaplen=262144", "-num-procs=1",
                            "-max-digest-length=-1", "-stream-memory-limit=0"})),
            -1)
      << r.log();
  EXPECT_EQ(r.settings->sniffer.maxConn, 1048576);
}

TEST(PgsqlAgentSetup, DerivedSettings) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::function<void(const PgsqlAgentSettings&)> check;
  } cases[] = {
      {"defaults",
       withBase({}),
       {},
       [](const PgsqlAgentSettings& s) {
         EXPECT_EQ(s.pgsql.baseDigestFlags, 0u);
         EXPECT_TRUE(s.pgsql.keepFullQueryText);
         EXPECT_EQ(s.pgsql.maxPrepStmts, 500u);
         EXPECT_EQ(s.pgsql.slowQueryTime, kSecond);
         EXPECT_EQ(s.sniffer.captureModeNumber, 0);
         EXPECT_EQ(s.sniffer.subsampleScale, 1u);
         EXPECT_EQ(s.sniffer.bindingText, "127.0.0.1:5432");
         EXPECT_FALSE(s.sniffer.ipv6);
         EXPECT_EQ(s.sniffer.sampleFilters.size(), 1u) << "the debug-queries filter is always there";
         EXPECT_EQ(s.sniffer.patternFilter, nullptr);
         EXPECT_EQ(s.sniffer.digestLengthLimit, 2048u);
         EXPECT_EQ(s.names.peerAgentName, "bf-pgsql-metrics");
         EXPECT_EQ(s.names.metricSegment, "bf_pgsql_query");
       }},
      {"digest-tags",
       withBase({"-digest-tags=value"}),
       {},
       [](const PgsqlAgentSettings& s) { EXPECT_EQ(s.pgsql.baseDigestFlags, 2048u); }},
      {"digest-tags-and-comments",
       withBase({"-digest-tags=value", "-query-comment-pattern=*"}),
       {},
       [](const PgsqlAgentSettings& s) {
         EXPECT_EQ(s.pgsql.baseDigestFlags, 0x1800u);
         EXPECT_TRUE(digest::QueryCommentPatternSet());
       }},
      {"sample-lengths",
       withBase({"-max-sample-length=100000", "-max-important-sample-length=1000"}),
       {},
       [](const PgsqlAgentSettings& s) {
         EXPECT_EQ(s.sniffer.maxSampleLength, 63488);
         EXPECT_EQ(s.sniffer.maxImportantSampleLength, 63488);
       }},
      {"important-raised",
       withBase({"-max-important-sample-length=1000"}),
       {},
       [](const PgsqlAgentSettings& s) { EXPECT_EQ(s.sniffer.maxImportantSampleLength, 4096); }},
      {"dyn-sample-text-wins",
       withBase({"-dyn-sample-text"}),
       {"BF_DISABLE_SAMPLING=true"},
       [](const PgsqlAgentSettings& s) {
         EXPECT_FALSE(s.sniffer.disableSampling);
         EXPECT_TRUE(s.pgsql.keepFullQueryText);
       }},
      {"no-sampling",
       withBase({"-disable-sampling"}),
       {},
       [](const PgsqlAgentSettings& s) { EXPECT_FALSE(s.pgsql.keepFullQueryText); }},
      {"no-sampling-query-log",
       withBase({"-disable-sampling", "-query-log=/tmp/q.csv"}),
       {},
       [](const PgsqlAgentSettings& s) { EXPECT_TRUE(s.pgsql.keepFullQueryText); }},
      {"tls-keylog-from-environment",
       withBase({}),
       {"BF_TLS_KEYLOG=/var/lib/bf-pgsql-query-tls/keys.log"},
       [](const PgsqlAgentSettings& s) { EXPECT_EQ(s.sniffer.tlsKeylog, "/var/lib/bf-pgsql-query-tls/keys.log"); }},
      {"capture-mode",
       withBase({"-capture-mode=ASYNC", "-capture-subsampling=3"}),
       {},
       [](const PgsqlAgentSettings& s) {
         EXPECT_EQ(s.sniffer.captureModeNumber, 1);
         EXPECT_EQ(s.sniffer.subsampleScale, 8u);
       }},
      {"no-scaling",
       withBase({"-capture-subsampling=3", "-subsample-scaling=false"}),
       {},
       [](const PgsqlAgentSettings& s) { EXPECT_EQ(s.sniffer.subsampleScale, 1u); }},
      {"interfaces",
       withBase({"-binding-add-interfaces=eth0:5432"}),
       {},
       [](const PgsqlAgentSettings& s) {
         EXPECT_EQ(s.sniffer.bindingText, "127.0.0.1:5432,10.0.0.5:5432");
         EXPECT_EQ(s.sniffer.bindings, (std::vector<std::string>{"10.0.0.5:5432", "127.0.0.1:5432"}));
       }},
      {"interfaces-none",
       withBase({"-binding-add-interfaces=wlan9:5432"}),
       {},
       [](const PgsqlAgentSettings& s) { EXPECT_EQ(s.sniffer.binding, "127.0.0.1:5432"); }},
      {"debug-queries",
       withBase({"-debug-queries=1234 00000000000004d2"}),
       {},
       [](const PgsqlAgentSettings& s) { EXPECT_EQ(s.sniffer.debugQueryIds, (std::set<std::uint64_t>{1234})); }},
      {"debug-queries-comma",
       withBase({"-debug-queries=1234,5678"}),
       {},
       [](const PgsqlAgentSettings& s) { EXPECT_TRUE(s.sniffer.debugQueryIds.empty()); }},
      {"digest-length",
       withBase({"-max-digest-length=-1"}),
       {},
       [](const PgsqlAgentSettings& s) {
         EXPECT_EQ(s.sniffer.digestLengthLimit, 2147483583u);
         EXPECT_EQ(digest::MaxDigestLength(), 2147483583u);
       }},
      {"triggers",
       withBase({"-digest-flag-triggers=tmp_", "-tag-delimiters=:"}),
       {},
       [](const PgsqlAgentSettings& s) {
         EXPECT_EQ(s.pgsql.triggerFlags.Int(), 672);
         EXPECT_EQ(digest::TagDelimiters(), ": ");
       }},
      {"environment",
       withBase({}),
       {"BF_MAX_CONN=100", "BF_SLOW_QUERY_TIME=250ms"},
       [](const PgsqlAgentSettings& s) {
         EXPECT_EQ(s.sniffer.maxConn, 100);
         EXPECT_EQ(s.pgsql.slowQueryTime, 250 * kMillisecond);
         EXPECT_EQ(s.config.sourceOf("max-conn"), "environ");
         EXPECT_EQ(s.config.sourceOf("host-id"), "cmdline");
         EXPECT_EQ(s.config.CurrentConfig().at("api-token").Value, "<sensitive>");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetupRun r;
    ASSERT_EQ(r.run(c.args, c.env), -1) << r.log();
    c.check(*r.settings);
  }
}

TEST(PgsqlAgentSetup, DebugQueriesWarningAndLogLevel) {
  SetupRun r;
  // The comma does not separate ids, so the whole text is tried as one id and rejected with a
  // warning. That is not fatal: the set-up still returns. Level 3 is just high enough for the
  // warning to be logged.
  ASSERT_EQ(r.run(withBase({"-debug-queries=1234,5678", "-log-level=3"})), -1);
  // At level WARN the lines carry no process id.
  EXPECT_NE(r.log().find("[WARN] debugQueries(1234,5678) parsing error for [1234,5678]: "), std::string::npos)
      << r.log();
  EXPECT_EQ(log::GetLevel(), 3);
}

TEST(PgsqlAgentSetup, InformationalOptions) {
  {
    SetupRun r;
    EXPECT_EQ(r.run({"-config-file=", "-help"}), 0);
    EXPECT_NE(r.out().find("  -max-prep-stmts=\"500\"        Maximum number of prepared statements"),
              std::string::npos);
    EXPECT_NE(r.out().find("  -rtime-warn=\"1h0m0s\"         If response time is higher than rtime-warn"),
              std::string::npos);
    EXPECT_NE(r.out().find("  -slow-query-time=\"1s\"        If response time"), std::string::npos);
    EXPECT_EQ(r.out().find("-digest-tags"), std::string::npos);
    EXPECT_EQ(r.out().find("-help-secret"), std::string::npos);
    EXPECT_NE(r.out().find("  -log-level=\"4\"               Logging level, a number or a name in any case (0 "
                           "DISABLED, 1 FATAL, 2 ERROR, 3 WARN, 4 INFO, 5 VERBOSE, 6 DEBUG, 7 SOURCE)"),
              std::string::npos);
    // What a newcomer needs is listed.
    for (const char* option : {"-standalone=", "-fetch-config=", "-dump-file=", "-dry-run=", "-metrics-listen="})
      EXPECT_NE(r.out().find(std::string("  ") + option), std::string::npos) << option;
    EXPECT_NE(r.out().find("  -query-obfuscation=\"0\"       Obfuscate SQL: 0=raw, 1=digest, 2=checksum"),
              std::string::npos);
    EXPECT_NE(r.out().find("  -api-token                   \"<sensitive>\""), std::string::npos);
  }
  {
    SetupRun r;
    EXPECT_EQ(r.run({"-config-file=", "-help-secret", "-api-token=hush"}), 0);
    EXPECT_NE(r.out().find("  -digest-tags=\"no\""), std::string::npos);
    EXPECT_NE(r.out().find("  -binding-add-interfaces=\"\""), std::string::npos);
    EXPECT_EQ(r.out().find("hush"), std::string::npos);
  }
  {
    SetupRun r;
    EXPECT_EQ(r.run({"-config-file=", "-version"}), 0);
    EXPECT_EQ(r.out(), "bf-pgsql-query version 1.7.913\n");
  }
  {
    SetupRun r;
    EXPECT_EQ(r.run({"-config-file=", "-build-version"}), 0);
    EXPECT_EQ(r.out(), "\n");
  }
  {
    SetupRun r;
    EXPECT_EQ(r.run({"-config-file=", "-license"}), 0);
    EXPECT_NE(r.out().find("libpcap"), std::string::npos);
  }
  {
    SetupRun r;
    EXPECT_EQ(r.run({"-config-file=", "-help-json"}), 0);
    EXPECT_EQ(r.out().rfind(R"({"name":"bf-pgsql-query","version":"1.7.913","synopsis":"a passive query-monitoring agent for PostgreSQL","options":[)", 0), 0u) << r.out();
  }
}

TEST(PgsqlAgentSetup, LogFileNamedAfterAgentAndHost) {
  bf::testing::TempDir dir;
  SetupRun r;
  ASSERT_EQ(r.run(withBase({"-log-type=file", "-log-dir=" + dir.path()})), -1);
  // While the test's output hook is set it receives the lines. Removing it sends the next line to
  // the file that the set-up opened.
  log::SetOutputForTest(nullptr);
  log::Println("into the file");
  // The file is read while the log still has it open, so the line must have been written out by
  // the time Println returned.
  const std::string text = bf::testing::readWhole(dir.path() + "/bf-pgsql-query_7.log");
  EXPECT_NE(text.find("into the file"), std::string::npos);
}

TEST(PgsqlAgentSetup, LogLevelNamesInAnyCaseOrNumbers) {
  struct Case {
    const char* text;
    int code;              // -1: the set-up went through
    std::int64_t level;    // the level kept then
    const char* message;   // in the log when it failed
  } cases[] = {
      {"debug", -1, 6, ""},
      {"DEBUG", -1, 6, ""},
      {"Warn", -1, 3, ""},
      {"warning", -1, 3, ""},
      {"source", -1, 7, ""},
      {"disabled", -1, 0, ""},
      {"5", -1, 5, ""},
      {" info ", -1, 4, ""},
      {"loud", 1, 0, "invalid value \"loud\" for flag -log-level: not a level: want 0 to 7 or one of disabled, fatal"},
      {"8", 1, 0, "outside the range 0 to 7"},
      {"", 1, 0, "invalid value \"\" for flag -log-level"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    SetupRun r;
    ASSERT_EQ(r.run(withBase({std::string("--log-level=") + c.text})), c.code) << r.log();
    if (c.code == -1) {
      EXPECT_EQ(r.settings->sniffer.logLevel.level(), c.level);
    } else {
      EXPECT_NE(r.log().find(c.message), std::string::npos) << r.log();
    }
  }
}

// A member of a config file that names no option is skipped with a warning
// that names it and the nearest option; the file may carry comments.
TEST(PgsqlAgentSetup, UnknownConfigKeysAreNamedWithTheNearestOption) {
  struct Case {
    const char* name;
    const char* file;
    const char* warning;  // empty: none expected
  } cases[] = {
      {"underscores", R"({"metrics_listen": "127.0.0.1:0"})",
       R"(unknown option "metrics_listen", ignored (did you mean "metrics-listen"?))"},
      {"typo", R"({"bindng": "0:5432"})", R"(unknown option "bindng", ignored (did you mean "binding"?))"},
      {"capitals", R"({"Max-Conn": 10})", R"(unknown option "Max-Conn", ignored (did you mean "max-conn"?))"},
      {"far from all", R"({"colour-scheme": "dark"})", R"(unknown option "colour-scheme", ignored)"},
      {"comments", "// the agent's options\n{ /* connections */ \"max-conn\": 10 }", ""},
  };
  {
    // The file all agents share may hold the others' options.
    bf::testing::TempDir dir;
    const std::string conf = dir.file("global.conf", R"({"max-conn": 10, "mysql-socket": "/run/mysqld.sock"})");
    SetupRun r;
    auto args = withBase({});
    args.push_back("-config-file=" + conf);
    ASSERT_EQ(r.run(args), -1) << r.log();
    EXPECT_EQ(r.log().find("unknown option"), std::string::npos) << r.log();
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bf::testing::TempDir dir;
    const std::string conf = dir.file("agent.conf", c.file);
    SetupRun r;
    auto args = withBase({});
    args.push_back("-config-file=" + conf);
    ASSERT_EQ(r.run(args), -1) << r.log();
    const std::string log = r.log();
    if (*c.warning != 0) {
      EXPECT_NE(log.find("[WARN] pid["), std::string::npos) << log;
      EXPECT_NE(log.find(std::string("config file ") + conf + ": " + c.warning + "\n"), std::string::npos) << log;
      EXPECT_EQ(log.find("did you mean", log.find("did you mean") + 1), std::string::npos) << "warned once: " << log;
    } else {
      EXPECT_EQ(log.find("unknown option"), std::string::npos) << log;
      EXPECT_EQ(r.settings->sniffer.maxConn, 10);
    }
  }
}

// Standalone: no host id, no token, and no API call even where the service
// mode would make one (the API here is a closed port: a call fails with 7).
TEST(PgsqlAgentSetup, StandaloneNeedsNoHostIdTokenOrApi) {
  const std::vector<std::string> base{"-config-file=", "-log-type=stderr", "-binding=127.0.0.1:5432",
                                      "-api-uri=http://127.0.0.1:9/api"};
  {
    SetupRun r;
    auto args = base;
    args.push_back("-standalone");
    ASSERT_EQ(r.run(args), -1) << r.log();
    EXPECT_EQ(r.settings->sniffer.hostId, 0u);
    EXPECT_EQ(r.settings->sniffer.apiClient, nullptr);
    EXPECT_FALSE(r.settings->sniffer.aggrUriGiven);
    EXPECT_EQ(r.log().find("API"), std::string::npos) << r.log();
  }
  {
    SetupRun r;
    auto args = base;
    args.insert(args.end(), {"-standalone=true", "-aggr-uri=127.0.0.1:8034"});
    ASSERT_EQ(r.run(args), -1) << r.log();
    EXPECT_TRUE(r.settings->sniffer.aggrUriGiven);
  }
  {
    SetupRun r;
    auto args = base;
    args.insert(args.end(), {"-host-id=7", "-api-token=tok"});
    EXPECT_EQ(r.run(args), 7);
    EXPECT_NE(r.log().find("failed to get config from the API: "), std::string::npos) << r.log();
  }
}

// From a terminal the log goes there unless a log file is asked for.
TEST(PgsqlAgentSetup, TerminalRunLogsToStandardError) {
  bf::testing::TempDir dir;
  {
    SetupRun r;
    r.terminal = true;
    ASSERT_EQ(r.run({"-config-file=", "-host-id=7", "-api-token=tok", "-fetch-config=false",
                     "-binding=127.0.0.1:5432"}),
              -1)
        << r.log();
    log::Println("on the terminal");
    EXPECT_NE(r.log().find("on the terminal"), std::string::npos);
  }
  {
    SetupRun r;
    r.terminal = true;
    ASSERT_EQ(r.run({"-config-file=", "-host-id=7", "-api-token=tok", "-fetch-config=false",
                     "-binding=127.0.0.1:5432", "-log-dir=" + dir.path()}),
              -1)
        << r.log();
    log::SetOutputForTest(nullptr);
    log::Println("into the file");
    EXPECT_NE(bf::testing::readWhole(dir.path() + "/bf-pgsql-query_7.log").find("into the file"), std::string::npos);
  }
}

}  // namespace
}  // namespace bf::runtime
