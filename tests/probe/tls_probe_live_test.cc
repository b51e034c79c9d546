// End to end: a throw-away PostgreSQL 15 with ssl = on, clients over TLS and in plaintext at once,
// and bf-query-events reading the wire and the TLS probes; the events are checked against the
// server's own statement log and against the same clients' plaintext events.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pgsql/decoder.h"
#include "probe/tls_probe_source.h"
#include "query/query_event.h"
#include "tcp/netdevice.h"
#include "tcp/sniffer.h"
#include "tls/keylog.h"
#include "support/child_process.h"
#include "support/csv.h"
#include "support/node_pg.h"
#include "support/pg_server.h"
#include "support/temp_dir.h"

namespace bf::probe {
namespace {

using bf::testing::ChildProcess;
using bf::testing::PgServer;
using bf::testing::readWhole;
using bf::testing::runCommand;
using bf::testing::TempDir;

const std::string kEventsTool = std::string(BF_BINARY_DIR) + "/tools/bf-query-events/bf-query-events";

// Why the probes cannot run here, for GTEST_SKIP; empty when they can.
std::string probesUnavailable() {
  if (auto why = PgServer::unavailableReason(); !why.empty()) return why;
  if (auto why = MissingProbeSupport(); !why.empty()) return why;
  return {};
}

// A server with TLS on, its certificate made for the test.
struct TlsServer {
  TempDir certs{"bf-probe-certs"};
  std::unique_ptr<PgServer> pg;

  Status start(std::vector<std::string> extra = {}) {
    const std::string crt = certs.file("server.crt"), key = certs.file("server.key");
    auto made = runCommand("openssl req -new -x509 -days 2 -nodes -subj /CN=localhost -newkey rsa:2048 -keyout " +
                           key + " -out " + crt + " 2>&1 && chown postgres " + key + " " + crt +
                           " && chmod 600 " + key + " && chmod 755 " + certs.path());
    if (made.status != 0) return Error("openssl: " + made.out);
    PgServer::Options o;
    o.extraConf = {"ssl = on", "ssl_cert_file = '" + crt + "'", "ssl_key_file = '" + key + "'"};
    o.extraConf.insert(o.extraConf.end(), extra.begin(), extra.end());
    pg = std::make_unique<PgServer>(o);
    return pg->start();
  }
};

struct Event {
  std::string user, db, app, origin, text, error, action;
  long long rows = 0;
  bool operator==(const Event&) const = default;
  bool operator<(const Event& o) const {
    return std::tie(user, db, app, origin, text, error, action, rows) <
           std::tie(o.user, o.db, o.app, o.origin, o.text, o.error, o.action, o.rows);
  }
};

void PrintTo(const Event& e, std::ostream* os) {
  *os << "{" << e.user << " " << e.db << " " << e.app << " " << e.text.substr(0, 60) << " rows=" << e.rows
      << " err=" << e.error << "}";
}

std::vector<Event> readEvents(const std::string& path) {
  std::vector<Event> out;
  std::istringstream in(readWhole(path));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    const auto j = nlohmann::json::parse(line);
    // pgbench's parameters are random: its statements are compared by digest.
    const bool bench = j.value("app", "").find("pgbench") != std::string::npos;
    out.push_back({j.value("user", ""), j.value("db", ""), j.value("app", ""), j.value("origin", ""),
                   j.value(bench ? "digest" : "text", ""), j.value("errors", ""), j.value("action", ""),
                   j.value("rows", 0LL)});
  }
  return out;
}

// bf-query-events live on lo, with or without the probes, until stopped.
struct EventsRun {
  TempDir dir{"bf-probe-events"};
  std::unique_ptr<ChildProcess> tool;

  // `mode`: the --tls-probe-mode with the probes on.
  void start(int port, bool probes, const std::string& mode, const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(), {kEventsTool, "--binding", "127.0.0.1:" + std::to_string(port), "--device", "lo"});
    if (probes) argv.insert(argv.end(), {"--tls-probe", "--tls-probe-mode", mode});
    tool = std::make_unique<ChildProcess>(argv, dir.file("events.json"), dir.file("end.txt"));
    // Until the capture and the probes are in place.
    for (int i = 0; i < 100 && !ready(probes); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  bool ready(bool probes) {
    if (!probes) return true;
    const std::string err = readWhole(dir.file("end.txt"));
    return err.find("tls-probe") != std::string::npos || !tool->running();
  }
  // Stops the tool after the last events had time to come through.
  void stop() {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    tool->signal(SIGINT);
    EXPECT_EQ(tool->waitExit(30), 0) << readWhole(dir.file("end.txt"));
  }
  std::vector<Event> events() { return readEvents(dir.file("events.json")); }
  std::string endLines() { return readWhole(dir.file("end.txt")); }
};

// node-pg, installed once per build directory, in the copy the key-log tests
// use too; empty when that worked, otherwise why not.
std::string nodePgDir() { return std::string(BF_BINARY_DIR) + "/node-pg"; }
std::string installNodePg() {
  static const std::string why = bf::testing::InstallNodePg(nodePgDir(), "8.23.1");
  return why;
}

constexpr const char* kNodeClient = R"JS(
const { Client } = require('pg');
(async () => {
  const ssl = process.env.PGSSLMODE === 'require' ? { rejectUnauthorized: false } : false;
  const c = new Client({ ssl, application_name: process.env.PGAPPNAME });
  await c.connect();
  for (let i = 0; i < 5; i++) await c.query('select $1::int * 2 as v, $2::text as t', [i, 'node']);
  await c.query({ name: 'named', text: 'select count(*) from pg_class where relkind = $1', values: ['r'] });
  await c.query({ name: 'named', text: 'select count(*) from pg_class where relkind = $1', values: ['i'] });
  try { await c.query('select * from no_such_node_table'); } catch (e) {}
  await c.query('select g from generate_series(1, 3000) g');
  await c.end();
})().catch((e) => { console.error(e); process.exit(1); });
)JS";

constexpr const char* kJdbcClient = R"JAVA(
import java.sql.*;
public class Client {
  public static void main(String[] a) throws Exception {
    String url = "jdbc:postgresql://127.0.0.1:" + System.getenv("PGPORT") + "/postgres?user=postgres&sslmode="
        + System.getenv("PGSSLMODE") + "&ApplicationName=" + System.getenv("PGAPPNAME") + "&prepareThreshold=1&assumeMinServerVersion=10";
    try (Connection c = DriverManager.getConnection(url)) {
      try (PreparedStatement p = c.prepareStatement("select ?::int + 1, ?::text")) {
        for (int i = 0; i < 5; i++) {
          p.setInt(1, i);
          p.setString(2, "jdbc");
          try (ResultSet r = p.executeQuery()) { while (r.next()) {} }
        }
      }
      try (Statement s = c.createStatement()) {
        try { s.executeQuery("select * from no_such_jdbc_table"); } catch (SQLException e) {}
        try (ResultSet r = s.executeQuery("select g from generate_series(1, 2000) g")) { while (r.next()) {} }
      }
    }
  }
}
)JAVA";

// A psql script: simple protocol, an error, COPY both ways, a 100,000-row
// result. Each client runs with the application name APP-<client>.
std::string runPsql(const PgServer& pg, const std::string& sslmode, const std::string& app) {
  const std::string env = pg.clientEnv() + " PGUSER=postgres PGDATABASE=postgres PGSSLMODE=" + sslmode + " ";
  std::string failures;
  const std::string psql = env + "PGAPPNAME=" + app + "-psql psql -X -q -v ON_ERROR_STOP=0 <<'EOF' 2>&1\n"
                           "select 1 as one;\n"
                           "create table if not exists t_" + app + " (a int, b text);\n"
                           "insert into t_" + app + " select g, 'row ' || g from generate_series(1, 50) g;\n"
                           "select * from no_such_table;\n"
                           "copy t_" + app + " from stdin;\n10\tten\n11\televen\n\\.\n"
                           "copy t_" + app + " to stdout;\n"
                           "select g, repeat('x', 20) from generate_series(1, 100000) g;\n"
                           "update t_" + app + " set b = 'changed' where a < 5;\n"
                           "EOF\n";
  auto r = runCommand(psql);
  if (r.status != 0) failures += "psql: " + r.out;
  return failures;
}

// The drivers: psycopg with server-side parameters, pgbench with prepared
// statements, node-pg and pgjdbc.
std::string runDrivers(const PgServer& pg, const std::string& sslmode, const std::string& app) {
  const std::string env = pg.clientEnv() + " PGUSER=postgres PGDATABASE=postgres PGSSLMODE=" + sslmode + " ";
  std::string failures;
  const std::string py = env + "PGAPPNAME=" + app + "-psycopg /usr/bin/python3 - <<'EOF' 2>&1\n"
                         "import psycopg\n"
                         "with psycopg.connect('') as c:\n"
                         "    for i in range(5):\n"
                         "        c.execute('select %s::int + 1, %s::text', (i, 'p')).fetchall()\n"
                         "    try:\n"
                         "        c.execute('select 1 / %s::int', (0,))\n"
                         "    except psycopg.errors.DivisionByZero:\n"
                         "        c.rollback()\n"
                         "EOF\n";
  auto r = runCommand(py);
  if (r.status != 0) failures += "psycopg: " + r.out;
  r = runCommand(env + "PGAPPNAME=" + app + "-pgbench pgbench -n -M prepared -S -c 2 -t 25 2>&1");
  if (r.status != 0) failures += "pgbench: " + r.out;
  if (installNodePg().empty()) {
    // A file of this process's own: the other probe mode's test may be
    // writing its copy at the same time.
    const std::string js = nodePgDir() + "/client-" + app + "-" + std::to_string(::getpid()) + ".js";
    std::ofstream(js) << kNodeClient;
    r = runCommand(env + "PGAPPNAME=" + app + "-node NODE_PATH=" + nodePgDir() + "/node_modules node " + js + " 2>&1");
    if (r.status != 0) failures += "node-pg: " + r.out;
    std::remove(js.c_str());
  }
  const std::string javaDir =
      std::string(BF_BINARY_DIR) + "/tests/probe/jdbc-" + app + "-" + std::to_string(::getpid());
  runCommand("mkdir -p " + javaDir);
  std::ofstream(javaDir + "/Client.java") << kJdbcClient;
  r = runCommand(env + "PGAPPNAME=" + app + "-jdbc java -cp /usr/share/java/postgresql.jar " + javaDir +
                 "/Client.java 2>&1");
  if (r.status != 0) failures += "pgjdbc: " + r.out;
  runCommand("rm -rf " + javaDir);
  return failures;
}

// Statements the server executed, by application, from its CSV log.
std::map<std::string, int> loggedStatements(const PgServer& pg) {
  std::map<std::string, int> out;
  std::istringstream in(readWhole(pg.csvlogPath()));
  // The 23rd column is the application; "duration: ... statement:" or
  // "execute" lines are executions, ERROR lines the failed ones.
  auto rows = bf::testing::parseCsv(in.str());
  for (const auto& r : rows) {
    if (r.size() < 23) continue;
    const std::string& sev = r[11];
    const std::string& msg = r[13];
    const std::string& app = r[22];
    const bool executed = sev == "LOG" && msg.rfind("duration: ", 0) == 0 &&
                          (msg.find(" ms  statement: ") != std::string::npos ||
                           msg.find(" ms  execute ") != std::string::npos);
    if (executed || sev == "ERROR") ++out[app];
  }
  return out;
}

// The tests of what a user sees run in both modes: the session secrets with
// the wire's records decrypted (the default), and the SSL calls' plaintext.
class TlsProbeModes : public ::testing::TestWithParam<std::string> {
protected:
  const std::string& mode() const { return GetParam(); }
  bool secrets() const { return GetParam() == "secrets"; }
};

INSTANTIATE_TEST_SUITE_P(TlsProbeLive, TlsProbeModes, ::testing::Values("secrets", "calls"),
                         [](const auto& info) { return info.param; });

TEST_P(TlsProbeModes, TlsEventsMatchTheServerLogAndThePlaintextOnes) {
  if (auto why = probesUnavailable(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(runCommand("test -r /usr/share/java/postgresql.jar && command -v java >/dev/null").status, 0)
      << "pgjdbc (libpostgresql-jdbc-java) and java are needed";
  ASSERT_EQ(installNodePg(), "");
  TlsServer srv;
  ASSERT_TRUE(srv.start()) << "server";
  ASSERT_TRUE(srv.pg->admin("select 1")) << "admin";
  ASSERT_EQ(runCommand(srv.pg->clientEnv() + " PGUSER=postgres PGDATABASE=postgres pgbench -i -q -s 1 2>&1").status, 0);

  EventsRun run;
  run.start(srv.pg->port(), true, mode());
  // The psql script's large result one after the other (a busy capture can
  // drop frames of the plaintext one), the drivers over TLS and in plaintext
  // at the same time.
  std::string tlsFailures = runPsql(*srv.pg, "require", "tls");
  std::string plainFailures = runPsql(*srv.pg, "disable", "plain");
  std::thread tls([&] { tlsFailures += runDrivers(*srv.pg, "require", "tls"); });
  std::thread plain([&] { plainFailures += runDrivers(*srv.pg, "disable", "plain"); });
  tls.join();
  plain.join();
  run.stop();
  ASSERT_EQ(tlsFailures, "");
  ASSERT_EQ(plainFailures, "");

  // Per application: the same statements with the same results, once each.
  std::map<std::string, std::multiset<Event>> byApp;
  for (auto e : run.events()) {
    EXPECT_EQ(e.origin.rfind("127.0.0.1:", 0), 0u) << e.origin;
    e.origin.clear();  // client ports differ between the runs
    const auto dash = e.app.find('-');
    ASSERT_NE(dash, std::string::npos) << e.app << ": " << e.text;
    const std::string client = e.app.substr(dash + 1);
    const std::string kind = e.app.substr(0, dash);
    e.app = client;
    // The tables are named after the run.
    for (const std::string& t : {std::string("t_tls"), std::string("t_plain")}) {
      for (std::size_t at; (at = e.text.find(t)) != std::string::npos;) e.text.replace(at, t.size(), "t_X");
    }
    byApp[kind + "/" + client].insert(e);
  }
  const std::vector<std::string> clients{"psql", "psycopg", "pgbench", "node", "jdbc"};
  for (const std::string& client : clients) {
    SCOPED_TRACE(client);
    EXPECT_FALSE(byApp["tls/" + client].empty());
    EXPECT_EQ(byApp["tls/" + client], byApp["plain/" + client]);
  }

  // Against the server's log: as many executions per application (preparing
  // is not one; a statement that failed to prepare is an error the server
  // logs), for the TLS clients as for the plaintext ones.
  const auto logged = loggedStatements(*srv.pg);
  auto executions = [&](const std::string& key) {
    std::size_t n = 0;
    for (const auto& e : byApp[key]) n += e.action != "prepare" || !e.error.empty();
    return n;
  };
  for (const std::string& client : clients) {
    SCOPED_TRACE(client);
    EXPECT_EQ(executions("tls/" + client), static_cast<std::size_t>(logged.at("tls-" + client)));
    EXPECT_EQ(executions("plain/" + client), static_cast<std::size_t>(logged.at("plain-" + client)));
  }
  // The 100,000-row result and the error are there with their counts.
  bool bigResult = false, error = false;
  for (const auto& e : byApp["tls/psql"]) {
    bigResult |= e.rows == 100000;
    error |= e.error.find("42P01") != std::string::npos;
  }
  EXPECT_TRUE(bigResult);
  EXPECT_TRUE(error);
  const std::string end = run.endLines();
  EXPECT_NE(end.find("encrypted connections not read: 0\n"), std::string::npos) << end;
  EXPECT_NE(end.find("tls-probe lost records: 0\n"), std::string::npos) << end;
  if (secrets()) {
    // Every TLS connection decrypted from the wire: none was read by calls.
    EXPECT_NE(end.find("tls-probe lost secrets: 0\n"), std::string::npos) << end;
    EXPECT_NE(end.find("tls-probe connections: 0\n"), std::string::npos) << end;
    EXPECT_EQ(end.find("decrypted connections: 0\n"), std::string::npos) << end;
  }
}

// TLS 1.2 (the master secret, logged as CLIENT_RANDOM) as well as TLS 1.3,
// with each AEAD the server offers: every statement read once.
TEST_P(TlsProbeModes, EveryVersionAndSuite) {
  if (auto why = probesUnavailable(); !why.empty()) GTEST_SKIP() << why;
  TlsServer srv;
  ASSERT_TRUE(srv.start({"ssl_ciphers = 'ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:"
                         "ECDHE-RSA-CHACHA20-POLY1305'"}))
      << "server";
  EventsRun run;
  run.start(srv.pg->port(), true, mode());
  const std::vector<std::pair<std::string, std::string>> clients = {
      {"tls13", "PGSSLMINPROTOCOLVERSION=TLSv1.3"},
      {"aes128", "PGSSLMAXPROTOCOLVERSION=TLSv1.2 OPENSSL_CONF=" + srv.certs.file("aes128.cnf")},
      {"aes256", "PGSSLMAXPROTOCOLVERSION=TLSv1.2 OPENSSL_CONF=" + srv.certs.file("aes256.cnf")},
      {"chacha", "PGSSLMAXPROTOCOLVERSION=TLSv1.2 OPENSSL_CONF=" + srv.certs.file("chacha.cnf")},
  };
  // The client's cipher list, through an OpenSSL configuration of its own.
  for (const auto& [name, suite] : {std::pair{"aes128", "ECDHE-RSA-AES128-GCM-SHA256"},
                                    std::pair{"aes256", "ECDHE-RSA-AES256-GCM-SHA384"},
                                    std::pair{"chacha", "ECDHE-RSA-CHACHA20-POLY1305"}}) {
    std::ofstream(srv.certs.file(std::string(name) + ".cnf"))
        << "openssl_conf = c\n[c]\nssl_conf = s\n[s]\nsystem_default = d\n[d]\nCipherString = " << suite << "\n";
  }
  for (const auto& [name, env] : clients) {
    const auto r = runCommand(srv.pg->clientEnv() + " " + env + " PGUSER=postgres PGDATABASE=postgres PGSSLMODE=require"
                              " PGAPPNAME=" + name + " psql -X -q -c 'select 1 as one' -c 'select * from pg_nothing'"
                              " -c 'select g from generate_series(1, 500) g' 2>&1");
    EXPECT_NE(r.out.find("pg_nothing"), std::string::npos) << name << ": " << r.out;
  }
  run.stop();
  std::map<std::string, std::vector<Event>> byApp;
  for (const auto& e : run.events()) byApp[e.app].push_back(e);
  for (const auto& [name, env] : clients) {
    SCOPED_TRACE(name);
    const auto& got = byApp[name];
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].text, "select 1 as one");
    EXPECT_NE(got[1].error.find("42P01"), std::string::npos);
    EXPECT_EQ(got[2].rows, 500);
  }
  const std::string end = run.endLines();
  EXPECT_NE(end.find("encrypted connections not read: 0\n"), std::string::npos) << end;
}

// Another program on the host using the same libssl (an HTTPS server and a
// client loop against it) is never read: its processes are not the server's.
TEST_P(TlsProbeModes, OtherProgramsOnTheSameLibraryAreNotRead) {
  if (auto why = probesUnavailable(); !why.empty()) GTEST_SKIP() << why;
  TlsServer srv;
  ASSERT_TRUE(srv.start()) << "server";
  EventsRun run;
  run.start(srv.pg->port(), true, mode());
  const int port = bf::testing::freeLoopbackPort();
  ChildProcess server({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                       srv.certs.file("server.crt"), "-key", srv.certs.file("server.key"), "-www", "-quiet"});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto r = runCommand("for i in $(seq 20); do curl -sk https://127.0.0.1:" + std::to_string(port) +
                            "/ >/dev/null || exit 1; done");
  EXPECT_EQ(r.status, 0);
  run.stop();
  EXPECT_TRUE(run.events().empty());
  const std::string end = run.endLines();
  EXPECT_NE(end.find("tls-probe records: 0\n"), std::string::npos) << end;
  EXPECT_NE(end.find("tls-probe secrets: 0\n"), std::string::npos) << end;
}

// Without the rights uprobes need (the packaged unit's capabilities only),
// one line says what is missing and the wire is read as before.
TEST_P(TlsProbeModes, WithoutRightsOneLineAndTheWireGoesOn) {
  if (auto why = PgServer::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  if (runCommand("command -v setpriv >/dev/null && id nobody >/dev/null").status != 0)
    GTEST_SKIP() << "no setpriv or no user nobody";
  TlsServer srv;
  ASSERT_TRUE(srv.start()) << "server";
  EventsRun run;
  ::chmod(run.dir.path().c_str(), 0777);
  run.start(srv.pg->port(), true, mode(),
            {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--inh-caps=+net_raw,+net_admin",
             "--ambient-caps=+net_raw,+net_admin", "--"});
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  const auto r = runCommand(srv.pg->clientEnv() +
                            " PGUSER=postgres PGDATABASE=postgres PGSSLMODE=disable psql -X -q -c 'select 41'");
  EXPECT_EQ(r.status, 0) << r.out;
  run.stop();
  const std::string end = run.endLines();
  EXPECT_NE(end.find("bf-query-events: tls-probe: TLS connections are not read: the process lacks CAP_BPF, "
                     "CAP_PERFMON, CAP_SYS_ADMIN (uprobes need CAP_BPF, CAP_PERFMON and CAP_SYS_ADMIN)\n"),
            std::string::npos)
      << end;
  const auto events = run.events();
  ASSERT_EQ(events.size(), 1u) << end;
  EXPECT_EQ(events[0].text, "select 41");
}

// The agent with tls-probe: TLS statements reach its metrics, and its
// endpoint says that no encrypted connection went unread.
TEST_P(TlsProbeModes, AgentOptionReadsTlsStatements) {
  if (auto why = probesUnavailable(); !why.empty()) GTEST_SKIP() << why;
  TlsServer srv;
  ASSERT_TRUE(srv.start()) << "server";
  TempDir dir("bf-probe-agent");
  const std::string metrics = "127.0.0.1:" + std::to_string(bf::testing::freeLoopbackPort());
  ChildProcess agent({std::string(BF_BINARY_DIR) + "/src/main/bf-pgsql-query",
                      "--binding=127.0.0.1:" + std::to_string(srv.pg->port()), "--capture-device=lo",
                      "--tls-probe=true", "--tls-probe-mode=" + mode(),
                      "--metrics-listen=" + metrics, "--dry-run", "--log-type=stderr",
                      "--api-token=t", "--host-id=7", "--fetch-config=false", "--lock-dir=" + dir.path(),
                      "--config-file="},
                     dir.file("agent.log"));
  for (int i = 0; i < 100 && readWhole(dir.file("agent.log")).find("tls-probe: watching") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The secrets mode reads the connection from the wire: its capture on lo
  // must be open before the handshake.
  for (int i = 0; i < 300; ++i) {
    if (runCommand("curl -s http://" + metrics + "/metrics").out.find(
            "bf_pgsql_query_capture_received_packets_total{device=\"lo\"}") != std::string::npos)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const auto r = runCommand(srv.pg->clientEnv() + " PGUSER=postgres PGDATABASE=postgres PGSSLMODE=require psql -X -q"
                            " -c 'select 7 as seven' -c 'select 7 as seven' -c 'select 7 as seven' 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  std::string body;
  for (int i = 0; i < 50; ++i) {
    body = runCommand("curl -s http://" + metrics + "/metrics").out;
    if (body.find("verb=\"select\"} 3\n") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(body.find("bf_pgsql_query_statement_calls_total{"), std::string::npos) << body;
  EXPECT_NE(body.find("db=\"postgres\",user=\"postgres\",verb=\"select\"} 3\n"), std::string::npos) << body;
  EXPECT_NE(body.find("\nbf_pgsql_query_encrypted_unread_connections 0\n"), std::string::npos) << body;
  // Read through the secrets, the connection is the wire's.
  EXPECT_NE(body.find(secrets() ? "\nbf_pgsql_query_tls_probe_connections_total 0\n"
                                : "\nbf_pgsql_query_tls_probe_connections_total 1\n"),
            std::string::npos)
      << body;
  agent.signal(SIGINT);
  EXPECT_EQ(agent.waitExit(30), 0) << readWhole(dir.file("agent.log"));
}

// What the probes made of one psql run: the decoder's events and the source's counts.
struct ProbedRun {
  struct Statement {
    std::string text;
    std::uint64_t rows;
    bool endUnknown, textCut, rowsUnknown;
    std::string error;
  };
  std::vector<Statement> statements;
  TlsProbeCounts counts;
};

// Runs `psql` with each of `queries` (-c, one connection) over TLS while the
// probes of `ps` feed a sniffer and the decoder.
ProbedRun runProbed(const TlsServer& srv, TlsProbeSettings ps, const std::vector<std::string>& queries,
                    const std::string& app) {
  ps.bindings = {"127.0.0.1:" + std::to_string(srv.pg->port())};
  ProbedRun out;
  auto opened = TlsProbeSource::Open(ps);
  EXPECT_TRUE(opened) << opened.error().text();
  if (!opened) return out;
  TlsProbeSource* source = opened->get();
  query::QueryEventQueue events(100000);
  auto sniffer = tcp::TcpConnectionSniffer::NewSourceSniffer("tls-probe", std::move(*opened), source->bindings(),
                                                             tcp::SnifferSettings{},
                                                             pgsql::PostgreSQLConnectionState::Factory(&events));
  std::thread run([&] {
    query::EventBatch batch;
    sniffer->AfterBatch = [&batch] { (void)batch.flush(); };
    sniffer->Run(100);
    sniffer->AfterBatch = nullptr;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::string cmd = srv.pg->clientEnv() + " PGUSER=postgres PGDATABASE=postgres PGSSLMODE=require PGAPPNAME=" + app +
                    " psql -X -q";
  for (const std::string& q : queries) cmd += " -c \"" + q + "\"";
  EXPECT_EQ(runCommand(cmd + " >/dev/null 2>&1").status, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  sniffer->BreakLoop();
  run.join();
  events.close();
  out.counts = source->counts();
  while (auto e = events.recv()) {
    query::QueryEvent& q = **e;
    out.statements.push_back({q.Text(), q.AffectedRows(), q.EndUnknown(), q.TextCut(), q.RowsUnknown(), std::string(q.Error())});
  }
  return out;
}

// A ring too small for the server's writes loses records, all of them
// server bytes: they are counted and read past as gaps of known length, the
// connection is not restarted, and no statement is made up from what was
// left. The statement whose answer was lost is reported once, its end
// unknown; every other one is exact.
TEST(TlsProbeLive, LostRecordsAreCountedAndReadPastAsGaps) {
  if (auto why = probesUnavailable(); !why.empty()) GTEST_SKIP() << why;
  TlsServer srv;
  ASSERT_TRUE(srv.start()) << "server";
  TlsProbeSettings ps;
  ps.ringBytes = 4096;  // one page: no 8 KiB write of the server fits
  const std::string large = "select g, repeat('x', 50) from generate_series(1, 20000) g";
  const std::map<std::string, std::uint64_t> executed{
      {"select 1 as a", 1}, {large, 20000}, {"select 2 as b", 1}, {"select 3 as c", 1}, {"select 4 as d", 1}};
  const ProbedRun r =
      runProbed(srv, ps, {"select 1 as a", large, "select 2 as b", "select 3 as c", "select 4 as d"}, "lossy");
  EXPECT_GT(r.counts.lostRecords, 0u);
  EXPECT_GE(r.counts.gaps, 1u);
  EXPECT_EQ(r.counts.resynchronised, 0u);
  std::set<std::string> seen;
  for (const auto& st : r.statements) {
    SCOPED_TRACE(st.text);
    ASSERT_TRUE(executed.count(st.text)) << "a statement that was never executed";
    // A statement whose answer fell in the gap ends unknown, with the rows seen.
    if (!st.endUnknown) {
      EXPECT_EQ(st.rows, executed.at(st.text));
    }
    EXPECT_TRUE(seen.insert(st.text).second) << "reported twice";
  }
  EXPECT_EQ(seen.size(), executed.size());
}

// Session secrets lost on their way (one slot, taken at most once a second,
// so a secret the server derives while another waits finds it taken) are
// counted; a connection
// whose secrets did not all arrive stays encrypted, counted as such by the
// wire, and gives no statement: nothing is decoded from records it could not
// open. The wire and the probes run in one process here, as in the agent.
TEST(TlsProbeLive, LostSecretsLeaveTheirConnectionEncrypted) {
  if (auto why = probesUnavailable(); !why.empty()) GTEST_SKIP() << why;
  TlsServer srv;
  ASSERT_TRUE(srv.start()) << "server";
  const std::string binding = "127.0.0.1:" + std::to_string(srv.pg->port());
  auto keys = tls::KeyLog::Fed();
  TlsProbeSettings ps;
  ps.bindings = {binding};
  ps.secrets = keys;
  ps.secretSlots = 1;
  ps.secretsEvery = kSecond;
  auto opened = TlsProbeSource::Open(ps);
  ASSERT_TRUE(opened) << opened.error().text();
  TlsProbeSource* source = opened->get();
  query::QueryEventQueue events(100000);
  const auto factory = pgsql::PostgreSQLConnectionState::Factory(&events, keys);
  auto probes = tcp::TcpConnectionSniffer::NewSourceSniffer("tls-probe", std::move(*opened), source->bindings(),
                                                            tcp::SnifferSettings{}, factory);
  const auto devices = tcp::GetCaptureDevices("lo", binding, false, true);
  ASSERT_FALSE(devices.empty());
  auto wire = tcp::TcpConnectionSniffer::NewTcpConnectionSniffer(devices.front(), tcp::SnifferSettings{}, factory);
  ASSERT_TRUE(wire) << wire.error().text();
  auto runOn = [](tcp::TcpConnectionSniffer& s) {
    return std::thread([&s] {
      query::EventBatch batch;
      s.AfterBatch = [&batch] { (void)batch.flush(); };
      s.Run(100);
      s.AfterBatch = nullptr;
    });
  };
  std::thread probeThread = runOn(*probes), wireThread = runOn(**wire);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // A result past what the record layer holds while it waits for keys, so
  // that a connection without them is given up at once.
  const std::set<std::string> executed{"select 1 as a", "select g, repeat('x', 50) from generate_series(1, 20000) g",
                                       "select 2 as b"};
  for (int i = 0; i < 4; ++i) {
    std::string cmd = srv.pg->clientEnv() + " PGUSER=postgres PGDATABASE=postgres PGSSLMODE=require psql -X -q";
    for (const std::string& q : executed) cmd += " -c \"" + q + "\"";
    EXPECT_EQ(runCommand(cmd + " >/dev/null 2>&1").status, 0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  (*wire)->BreakLoop();
  probes->BreakLoop();
  wireThread.join();
  probeThread.join();
  events.close();
  const TlsProbeCounts counts = source->counts();
  EXPECT_GT(counts.lostSecrets, 0u);
  EXPECT_EQ(counts.connections, 0u);
  std::size_t statements = 0;
  while (auto e = events.recv()) {
    EXPECT_TRUE(executed.count(std::string((*e)->Text()))) << "a statement never executed: " << (*e)->Text();
    ++statements;
  }
  // Each connection either decrypted whole (all its statements) or encrypted.
  const std::uint64_t encrypted = (*wire)->encryptedConnections();
  EXPECT_GE(encrypted, 1u);
  EXPECT_EQ(statements + encrypted * executed.size(), 4 * executed.size()) << encrypted << " encrypted";
}

// Calls longer than the copy limit (lowered here below the server's 8 KiB
// writes and reads) are gaps of known length: the message headers beyond the
// copy keep the framing, so every statement is read, with its exact row count
// and error, and nothing is restarted. Checked against the server's log.
TEST(TlsProbeLive, CallsBeyondTheCopyLimitKeepFramingAndRowCounts) {
  if (auto why = probesUnavailable(); !why.empty()) GTEST_SKIP() << why;
  TlsServer srv;
  ASSERT_TRUE(srv.start()) << "server";
  const std::string longText = "select length('" + std::string(30000, 'q') + "') as n";  // reads beyond the limit
  struct Want {
    std::string text;
    std::uint64_t rows;
    bool error;
  };
  const std::vector<Want> want = {
      {"select 1 as a", 1, false},
      {"select g, repeat('x', 50) from generate_series(1, 20000) g", 20000, false},
      {"select repeat('y', 100000) as wide", 1, false},
      {"create table wide_rows as select g, repeat('z', 3000) as v from generate_series(1, 300) g", 300, false},
      {"copy wide_rows to stdout", 300, false},
      {"select * from no_such_table", 0, true},
      {longText, 1, false},
      {"select 2 as b", 1, false},
  };
  std::vector<std::string> queries;
  for (const auto& w : want) queries.push_back(w.text);
  for (const std::uint32_t limit : {1024u, 64u}) {
    SCOPED_TRACE(limit);
    TlsProbeSettings ps;
    ps.copyLimit = limit;
    const std::string app = "cut" + std::to_string(limit);
    const ProbedRun r = runProbed(srv, ps, queries, app);
    EXPECT_EQ(r.counts.lostRecords, 0u);
    EXPECT_EQ(r.counts.resynchronised, 0u);
    EXPECT_GE(r.counts.gaps, 20u);
    ASSERT_EQ(r.statements.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      const auto& st = r.statements[i];
      SCOPED_TRACE(want[i].text.substr(0, 80));
      if (want[i].text.size() + 6 > limit) {
        // A request cut at the copy limit keeps the start of its text.
        EXPECT_TRUE(st.textCut);
        EXPECT_EQ(st.text.substr(0, 20), want[i].text.substr(0, 20));
      } else {
        EXPECT_EQ(st.text, want[i].text);
      }
      EXPECT_EQ(st.rows, want[i].rows);
      EXPECT_FALSE(st.endUnknown);
      EXPECT_FALSE(st.rowsUnknown);
      EXPECT_EQ(!st.error.empty(), want[i].error) << st.error;
    }
    EXPECT_EQ(loggedStatements(*srv.pg)[app], static_cast<int>(want.size()));
    runCommand(srv.pg->clientEnv() + " PGUSER=postgres PGDATABASE=postgres psql -X -q -c 'drop table wide_rows'");
  }
}

// The probes read a running server: both tools refuse them on a capture
// file, with the one line saying so, before anything is read; a mode that
// is none is refused by the tools and the agent.
TEST(TlsProbeOption, NeedsALiveDevice) {
  const std::string pcap = std::string(BF_TEST_DATA_DIR) + "/b1-pgbench-simple/capture.pcap";
  for (const std::string& tool : {kEventsTool, std::string(BF_BINARY_DIR) + "/tools/bf-query-top/bf-query-top"}) {
    SCOPED_TRACE(tool);
    const auto r = runCommand(tool + " --binding 127.0.0.1:5432 --tls-probe " + pcap + " 2>&1 >/dev/null");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.out.find("--tls-probe reads a running server: it needs --device"), std::string::npos) << r.out;
    const auto bad = runCommand(tool + " --binding 127.0.0.1:5432 --device lo --tls-probe --tls-probe-mode both 2>&1");
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.out.find("invalid --tls-probe-mode \"both\": want secrets or calls"), std::string::npos) << bad.out;
  }
  const auto agent = runCommand(std::string(BF_BINARY_DIR) +
                                "/src/main/bf-pgsql-query --binding=127.0.0.1:5432 --tls-probe-mode=both "
                                "--dry-run --standalone --log-type=stderr --config-file= 2>&1");
  EXPECT_NE(agent.status, 0);
  EXPECT_NE(agent.out.find("invalid tls-probe-mode both: want secrets or calls"), std::string::npos) << agent.out;
}

}  // namespace
}  // namespace bf::probe
