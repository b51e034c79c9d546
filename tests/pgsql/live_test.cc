// End to end: a throw-away PostgreSQL server on loopback, real clients (psql,
// pgbench in its three protocol modes, psycopg), a tcpdump capture of their
// traffic, and the sniffer and decoder over that capture, compared with the
// server's own CSV statement log.

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <tuple>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/pg_server.h"
#include "server_log.h"
#include "transaction_truth.h"
#include "truth.h"

namespace bf::pgsql {
namespace {

using namespace testing;  // NOLINT
using bf::testing::PgServer;
using bf::testing::runCommand;
using bf::testing::Tcpdump;

constexpr const char* kPsqlScript = R"SQL(
DROP TABLE IF EXISTS items;
CREATE TABLE items (id int PRIMARY KEY, name text, qty int);
INSERT INTO items VALUES (1, 'apple', 10), (2, 'banana', 20), (3, 'cherry', 30);
UPDATE items SET qty = qty + 1 WHERE id <= 2;
DELETE FROM items WHERE id = 3;
SELECT * FROM items ORDER BY id;
SELECT 1 AS first \; SELECT 2 AS second;
SELEC 1;
BEGIN;
SELECT 1/0;
SELECT 2;
ROLLBACK;
DO $$BEGIN RAISE NOTICE 'hello %', 42; END$$;
DO $$BEGIN RAISE WARNING 'careful'; END$$;
LISTEN live_chan;
NOTIFY live_chan, 'payload-1';
SELECT pg_notify('live_chan', 'payload-2');
COPY items (id, name, qty) FROM STDIN;
10	x	1
11	y	2
\.
COPY items TO STDOUT;
PREPARE byid(int) AS SELECT name FROM items WHERE id = $1;
EXECUTE byid(1);
EXECUTE byid(2);
DEALLOCATE byid;
SELECT 'it''s' AS quoted, E'back\\slash' AS b;
;
SELECT g FROM generate_series(1, 5000) g;
)SQL";

constexpr const char* kPyScript = R"PY(
import sys, psycopg
port = int(sys.argv[1])
with psycopg.connect(host="127.0.0.1", port=port, user="scramuser", password="scrampass",
                     dbname="corpus", application_name="live-psycopg", autocommit=True) as conn:
    cur = conn.cursor()
    cur.execute("CREATE TEMP TABLE t (id int, name text)")
    for i in range(5):
        cur.execute("INSERT INTO t VALUES (%t, %t)", (i, "n%d" % i))
    for i in range(4):
        cur.execute("SELECT name FROM t WHERE id = %t", (i,), prepare=True)
        cur.fetchall()
    for sql, args in (("SELECT %t::int", ("abc",)), ("SELECT * FROM nope WHERE id = %t", (1,)),
                      ("SELECT 100 / (id - %t) FROM t ORDER BY id", (2,))):
        try:
            cur.execute(sql, args)
            cur.fetchall()
        except psycopg.Error:
            pass
    cur.executemany("INSERT INTO t VALUES (%t, %t)", [(i, "m") for i in range(10, 16)])
    cur.execute("SELECT count(*) FROM t")
    cur.fetchall()
)PY";

TEST(Live, RealServerAndClients) {
  if (auto why = PgServer::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  if (auto why = Tcpdump::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  const bool havePy = runCommand("/usr/bin/python3 -c 'import psycopg' 2>/dev/null").status == 0;
  const bool haveTshark = runCommand("command -v tshark >/dev/null").status == 0;

  PgServer server;
  ASSERT_TRUE(server.start().ok());
  const std::string port = std::to_string(server.port());
  const std::string dir = server.dir();
  const std::string env = server.clientEnv();
  // pgbench tables over the Unix socket, outside the capture.
  ASSERT_EQ(runCommand("PGHOST=" + server.socketDir() + " PGPORT=" + port + " " + server.binDir() +
                       "/pgbench -i -s 1 -q -U md5user benchdb >/dev/null 2>&1")
                .status,
            0);

  const std::string pcap = dir + "/live.pcap";
  Tcpdump dump;
  ASSERT_TRUE(dump.start(pcap, "tcp port " + port).ok());

  std::ofstream(dir + "/client.sql") << kPsqlScript;
  auto r = runCommand(env + " PGAPPNAME=live-psql psql -X -q -U trustuser -d corpus -f " + dir +
                      "/client.sql >/dev/null 2>&1");
  EXPECT_EQ(r.status, 0);
  for (const char* mode : {"simple", "extended", "prepared"}) {
    r = runCommand(env + " PGPASSWORD=md5pass PGAPPNAME=live-pgbench-" + mode + " pgbench -n -M " + mode +
                   " -c 2 -j 1 -t 10 -U md5user benchdb >/dev/null 2>&1");
    EXPECT_EQ(r.status, 0) << mode;
  }
  if (havePy) {
    std::ofstream(dir + "/client.py") << kPyScript;
    r = runCommand("/usr/bin/python3 " + dir + "/client.py " + port + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
  }
  dump.stop();
  server.stop();  // flushes the log

  std::vector<Row> truth, sessions;
  toTruth(readCsvlog(server.csvlogPath()), truth, sessions);
  ASSERT_FALSE(truth.empty());

  std::map<std::string, std::vector<std::string>> tags;
  if (haveTshark) {
    const std::string out = dir + "/tshark.txt";
    runCommand("tshark -r " + pcap + " -d tcp.port==" + port +
               ",pgsql -Y pgsql -T fields -E header=y -E occurrence=a -E aggregator='|' -e frame.number "
               "-e frame.time_relative -e tcp.stream -e tcp.srcport -e tcp.dstport -e pgsql.type -e pgsql.query "
               "-e pgsql.statement -e pgsql.portal -e pgsql.tag > " +
               out + " 2>/dev/null");
    tags = tsharkTags(out, port);
  }

  for (auto mode : {tcp::CapSync, tcp::CapAsync}) {
    SCOPED_TRACE(std::string("capture mode ") + std::string(tcp::toString(mode)));
    const CaptureRun run = runCapture(pcap, "127.0.0.1:" + port, mode);
    checkRun(truth, sessions, tags, run);
  }
}

// A raw-socket client for what libpq does not let a test choose: a start-up
// asking for protocol 3.2 with a protocol option, and a GSSENCRequest followed
// by a clear-text start-up whatever the server answers. Prints one JSON object.
constexpr const char* kRawClientScript = R"PY(
import json, socket, struct, sys
port = int(sys.argv[1])
out = {}

def startup(version, params):
    body = struct.pack("!I", version) + b"".join(k.encode() + b"\0" + v.encode() + b"\0" for k, v in params) + b"\0"
    return struct.pack("!I", len(body) + 4) + body

def query(sql):
    body = sql.encode() + b"\0"
    return b"Q" + struct.pack("!I", len(body) + 4) + body

def read_exact(s, n):
    buf = b""
    while len(buf) < n:
        chunk = s.recv(n - len(buf))
        if not chunk:
            raise EOFError
        buf += chunk
    return buf

def messages_until_ready(s, seen):
    while True:
        t = read_exact(s, 1)
        body = read_exact(s, struct.unpack("!I", read_exact(s, 4))[0] - 4)
        seen.append((t, body))
        if t == b"Z":
            return

# Protocol 3.2 with an option no server knows.
s = socket.create_connection(("127.0.0.1", port))
s.sendall(startup(0x30002, [("user", "trustuser"), ("database", "corpus"),
                            ("application_name", "live-proto32"), ("_pq_.bf_probe", "on")]))
seen = []
messages_until_ready(s, seen)
for t, body in seen:
    if t == b"v":
        version, count = struct.unpack("!II", body[:8])
        out["negotiated"] = version
        out["unrecognised"] = [x.decode() for x in body[8:].split(b"\0")[:count]]
    if t == b"K":
        out["pid"] = struct.unpack("!I", body[:4])[0]
        out["key_len"] = len(body) - 4
s.sendall(query("SELECT 32 AS proto"))
messages_until_ready(s, [])
s.sendall(b"X\0\0\0\4")
s.close()

# GSSENCRequest, then the start-up and a query in clear text whatever the answer.
s = socket.create_connection(("127.0.0.1", port))
s.sendall(struct.pack("!II", 8, 80877104))
answer = read_exact(s, 1).decode()
out["gss_answer"] = answer
s.sendall(startup(0x30000, [("user", "trustuser"), ("database", "corpus"), ("application_name", "live-gss")]))
s.sendall(query("SELECT 'sent after GSSENCRequest' AS gss"))
rest = b""
try:
    while rest.count(b"Z\0\0\0\5") < 2:
        chunk = s.recv(65536)
        if not chunk:
            break
        rest += chunk
except ConnectionResetError:
    pass
out["gss_rest_len"] = len(rest)
s.close()
print(json.dumps(out))
)PY";

// One JSON object per line.
std::vector<nlohmann::json> jsonLines(const std::string& text) {
  std::vector<nlohmann::json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  return out;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A client asking for protocol 3.2, and one sending GSSENCRequest, against a
// real server; the capture checked with the event tool.
TEST(Live, Protocol32AndGssEncRequest) {
  if (auto why = PgServer::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  if (auto why = Tcpdump::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  const std::string tool = std::string(BF_BINARY_DIR) + "/tools/bf-query-events/bf-query-events";
  if (!std::filesystem::exists(tool)) GTEST_SKIP() << "bf-query-events not built";

  PgServer server;
  ASSERT_TRUE(server.start().ok());
  const std::string port = std::to_string(server.port());
  const std::string dir = server.dir();
  const std::string pcap = dir + "/raw.pcap";
  Tcpdump dump;
  ASSERT_TRUE(dump.start(pcap, "tcp port " + port).ok());
  std::ofstream(dir + "/raw_client.py") << kRawClientScript;
  const auto client = runCommand("/usr/bin/python3 " + dir + "/raw_client.py " + port + " 2>&1");
  dump.stop();
  server.stop();
  ASSERT_EQ(client.status, 0) << client.out;
  const auto seen = nlohmann::json::parse(client.out);

  // A 3.0 server answers a 3.2 start-up with NegotiateProtocolVersion.
  EXPECT_EQ(seen["negotiated"], 0x30000) << client.out;
  EXPECT_EQ(seen["unrecognised"], nlohmann::json::array({"_pq_.bf_probe"})) << client.out;
  const std::string pid = std::to_string(seen["pid"].get<std::uint32_t>());
  // A server built with GSSAPI answers 'G' on TCP even without a keytab; one
  // without it, or a pooler, answers 'N'. Both are checked, whichever came.
  const std::string gss = seen["gss_answer"];
  ASSERT_TRUE(gss == "G" || gss == "N") << client.out;
  std::cout << "server answered GSSENCRequest with '" << gss << "'\n";
  const std::string serverLog = readFile(server.csvlogPath());
  EXPECT_NE(serverLog.find("SELECT 32 AS proto"), std::string::npos);
  // After 'G' the server takes the clear-text start-up for GSSAPI data and
  // drops the connection: the query never runs.
  EXPECT_EQ(serverLog.find("sent after GSSENCRequest") == std::string::npos, gss == "G");

  const std::string err = dir + "/tool.err";
  const auto r = runCommand(tool + " --binding 127.0.0.1:" + port + " " + pcap + " 2>" + err);
  ASSERT_EQ(r.status, 0);
  const std::string counts = readFile(err);
  EXPECT_NE(counts.find(std::string("connections: 2\nencrypted connections: ") + (gss == "G" ? "1" : "0") +
                        "\ndecode errors: 0\n"),
            std::string::npos)
      << counts;

  int proto32 = 0, afterGss = 0;
  for (const auto& e : jsonLines(r.out)) {
    const std::string text = e["text"];
    SCOPED_TRACE(text);
    if (text == "SELECT 32 AS proto") {
      ++proto32;
      EXPECT_EQ(e["user"], "trustuser");
      EXPECT_EQ(e["db"], "corpus");
      EXPECT_EQ(e["app"], "live-proto32");
      EXPECT_EQ(e["conn_id"], pid);
      EXPECT_EQ(e["rows"], 1);
    } else if (text.find("sent after GSSENCRequest") != std::string::npos) {
      ++afterGss;
      EXPECT_EQ(e["user"], "trustuser");
      EXPECT_EQ(e["app"], "live-gss");
    }
  }
  EXPECT_EQ(proto32, 1);
  EXPECT_EQ(afterGss, gss == "G" ? 0 : 1);
}

// tcpdump on the "any" device writes Linux cooked v2 frames (link type 276):
// the same traffic captured there and on the loopback device gives the same
// statements.
TEST(Live, AnyDeviceCaptureMatchesLoopback) {
  if (auto why = PgServer::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  if (auto why = Tcpdump::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  PgServer server;
  ASSERT_TRUE(server.start().ok());
  const std::string port = std::to_string(server.port());
  const std::string dir = server.dir();
  const std::string env = server.clientEnv();
  ASSERT_EQ(runCommand("PGHOST=" + server.socketDir() + " PGPORT=" + port + " " + server.binDir() +
                       "/pgbench -i -s 1 -q -U md5user benchdb >/dev/null 2>&1")
                .status,
            0);
  Tcpdump onLo, onAny;
  ASSERT_TRUE(onLo.start(dir + "/lo.pcap", "tcp port " + port, "lo").ok());
  ASSERT_TRUE(onAny.start(dir + "/any.pcap", "tcp port " + port, "any").ok());
  std::ofstream(dir + "/client.sql") << kPsqlScript;
  EXPECT_EQ(runCommand(env + " PGAPPNAME=any-psql psql -X -q -U trustuser -d corpus -f " + dir +
                       "/client.sql >/dev/null 2>&1")
                .status,
            0);
  EXPECT_EQ(runCommand(env + " PGPASSWORD=md5pass pgbench -n -M extended -c 2 -j 1 -t 20 -U md5user benchdb "
                             ">/dev/null 2>&1")
                .status,
            0);
  onLo.stop();
  onAny.stop();
  server.stop();

  std::ifstream any(dir + "/any.pcap", std::ios::binary);
  char header[24] = {};
  any.read(header, sizeof header);
  std::uint32_t link = 0;
  std::memcpy(&link, header + 20, 4);
  EXPECT_EQ(link, 276u) << "tcpdump wrote another link type for \"any\"";

  using Statement = std::tuple<std::string, std::uint64_t, std::uint64_t, std::string>;
  auto statements = [&](const std::string& file) {
    std::map<std::string, std::vector<Statement>> out;
    for (const auto& e : runCapture(file, "127.0.0.1:" + port, tcp::CapSync).events)
      out[e->Origin()].emplace_back(e->Text(), e->QueryID(), e->AffectedRows(), e->Error());
    return out;
  };
  const auto want = statements(dir + "/lo.pcap");
  ASSERT_GE(want.size(), 3u);  // psql and two pgbench clients
  EXPECT_EQ(statements(dir + "/any.pcap"), want);
}

// Requests the server never answers: one sent after idle_session_timeout
// closed the session (the server's FIN came first, its RST answers the
// query), and one sent in clear text after a GSSENCRequest answered 'G' once
// the server had dropped that connection. Neither is an executed statement:
// each is one abandoned request. A server built without GSSAPI answers 'N';
// then a stand-in listener in the client script answers 'G' and closes.
constexpr const char* kLateClientScript = R"PY(
import json, socket, struct, sys, threading, time
port, standin_port = int(sys.argv[1]), int(sys.argv[2])
out = {}

def startup(params):
    body = struct.pack("!I", 0x30000) + b"".join(k.encode() + b"\0" + v.encode() + b"\0" for k, v in params) + b"\0"
    return struct.pack("!I", len(body) + 4) + body

def query(sql):
    body = sql.encode() + b"\0"
    return b"Q" + struct.pack("!I", len(body) + 4) + body

def drain(s):
    data = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return data, "eof"
            data += chunk
    except ConnectionResetError:
        return data, "reset"

def send_late(s, sql):
    try:
        s.sendall(query(sql))
    except (BrokenPipeError, ConnectionResetError):
        return "send failed"
    time.sleep(0.2)
    return drain(s)[1]

# 1. The session times out while idle; the client sends afterwards.
s = socket.create_connection(("127.0.0.1", port))
s.sendall(startup([("user", "trustuser"), ("database", "corpus"), ("application_name", "live-late")]))
buf = b""
while b"Z\0\0\0\5" not in buf:
    buf += s.recv(65536)
s.settimeout(5)
closed, how = drain(s)   # the FATAL error, then the server's FIN
out["timeout_close"] = how
out["timeout_fatal"] = b"57P05" in closed
out["late_after_timeout"] = send_late(s, "SELECT 'late after idle timeout' AS abandoned")
s.close()

# 2. GSSENCRequest answered 'G', clear text anyway, the server drops it.
def standin():
    l = socket.socket()
    l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    l.bind(("127.0.0.1", standin_port))
    l.listen(1)
    c, _ = l.accept()
    c.recv(8)
    c.sendall(b"G")
    c.recv(65536)  # the clear-text start-up, taken for a GSSAPI token
    c.close()
    l.close()

s = socket.create_connection(("127.0.0.1", port))
s.sendall(struct.pack("!II", 8, 80877104))
answer = s.recv(1).decode()
out["server_gss_answer"] = answer
target = port
if answer != "G":
    s.close()
    t = threading.Thread(target=standin)
    t.start()
    time.sleep(0.2)
    target = standin_port
    s = socket.create_connection(("127.0.0.1", standin_port))
    s.sendall(struct.pack("!II", 8, 80877104))
    answer = s.recv(1).decode()
out["gss_answer"] = answer
out["gss_port"] = target
s.settimeout(5)
s.sendall(startup([("user", "trustuser"), ("database", "corpus"), ("application_name", "live-gss-late")]))
# The server reads the start-up's length word as the length of a token that
# follows it: 4 bytes more make that token whole, so the server has read
# everything when it fails to take it as GSSAPI data and closes (a FIN).
s.sendall(b"\0" * 4)
out["gss_close"] = drain(s)[1]
out["late_after_gss"] = send_late(s, "SELECT 'late after GSSENCRequest' AS abandoned")
s.close()
print(json.dumps(out))
)PY";

TEST(Live, RequestsTheServerNeverAnsweredAreAbandoned) {
  if (auto why = PgServer::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  if (auto why = Tcpdump::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  const std::string tool = std::string(BF_BINARY_DIR) + "/tools/bf-query-events/bf-query-events";
  if (!std::filesystem::exists(tool)) GTEST_SKIP() << "bf-query-events not built";

  PgServer::Options opts;
  opts.extraConf = {"idle_session_timeout = 300"};
  PgServer server(opts);
  ASSERT_TRUE(server.start().ok());
  const std::string port = std::to_string(server.port());
  const std::string standin = std::to_string(bf::testing::freeLoopbackPort());
  const std::string dir = server.dir();
  const std::string pcap = dir + "/late.pcap";
  Tcpdump dump;
  ASSERT_TRUE(dump.start(pcap, "tcp port " + port + " or tcp port " + standin).ok());
  std::ofstream(dir + "/late_client.py") << kLateClientScript;
  const auto client = runCommand("/usr/bin/python3 " + dir + "/late_client.py " + port + " " + standin + " 2>&1");
  dump.stop();
  server.stop();
  ASSERT_EQ(client.status, 0) << client.out;
  const auto seen = nlohmann::json::parse(client.out);
  EXPECT_TRUE(seen["timeout_fatal"].get<bool>()) << client.out;
  EXPECT_EQ(seen["gss_answer"], "G") << client.out;
  std::cout << "server answered GSSENCRequest with '" << seen["server_gss_answer"].get<std::string>() << "'"
            << (seen["gss_port"].get<int>() == server.port() ? "" : "; the stand-in answered 'G'") << "\n";
  const std::string serverLog = readFile(server.csvlogPath());
  EXPECT_EQ(serverLog.find("late after"), std::string::npos) << "the server ran a late request";

  const std::string err = dir + "/tool.err";
  const auto r = runCommand(tool + " --binding 127.0.0.1:" + port + ",127.0.0.1:" + standin + " " + pcap + " 2>" + err);
  ASSERT_EQ(r.status, 0);
  EXPECT_NE(readFile(err).find("decode errors: 0\n"), std::string::npos) << readFile(err);
  std::map<std::string, int> abandoned;
  for (const auto& e : jsonLines(r.out)) {
    const std::string text = e["text"];
    SCOPED_TRACE(text);
    if (text.find("late after") == std::string::npos) continue;
    EXPECT_EQ(e["action"], "abandoned") << "reported as executed";
    EXPECT_EQ(e["rows"], 0);
    EXPECT_EQ(e["end_unknown"], true);
    ++abandoned[text];
  }
  EXPECT_EQ(abandoned["SELECT 'late after idle timeout' AS abandoned"], 1);
  EXPECT_EQ(abandoned["SELECT 'late after GSSENCRequest' AS abandoned"], 1);
}

// ---------------------------------------------------------------------------
// Transactions against the server's log: psql scripts with explicit
// transactions, errors inside them, savepoints and one left open at the end;
// psycopg and pgjdbc opening transactions on their own.

constexpr const char* kTxPsqlScript = R"SQL(
CREATE TEMP TABLE t (id int PRIMARY KEY, v text);
INSERT INTO t VALUES (1, 'a');
BEGIN;
INSERT INTO t VALUES (2, 'b');
COMMIT;
BEGIN;
INSERT INTO t VALUES (3, 'c');
ROLLBACK;
BEGIN;
INSERT INTO t VALUES (1, 'duplicate');
SELECT 1;
ROLLBACK;
BEGIN;
SAVEPOINT s1;
SELECT 1/0;
ROLLBACK TO SAVEPOINT s1;
UPDATE t SET v = 'z' WHERE id = 1;
COMMIT;
BEGIN;
SELECT 1/0;
COMMIT;
START TRANSACTION;
SELECT 2;
END;
BEGIN;
UPDATE t SET v = 'left open' WHERE id = 2;
)SQL";

constexpr const char* kTxPyScript = R"PY(
import sys, time, psycopg
port, mode = int(sys.argv[1]), sys.argv[2]
conn = psycopg.connect(host="127.0.0.1", port=port, user="trustuser", dbname="corpus",
                       application_name="tx-psycopg-" + mode)
cur = conn.cursor()
if mode == "log":
    cur.execute("CREATE TEMP TABLE p (id int PRIMARY KEY)")
    conn.commit()
    cur.execute("INSERT INTO p VALUES (1)")
    conn.rollback()
    try:
        cur.execute("INSERT INTO p VALUES (%s)", (1,))
        cur.execute("INSERT INTO p VALUES (%s)", (1,))
    except psycopg.Error:
        conn.rollback()
    for i in range(50):
        cur.execute("SELECT %s::int + 1", (i,))
    conn.commit()
    with conn.transaction():
        cur.execute("INSERT INTO p VALUES (2)")
        with conn.transaction():
            cur.execute("INSERT INTO p VALUES (3)")
elif mode == "sleep":
    cur.execute("SELECT 1")
    time.sleep(3)
    cur.execute("SELECT 2")
    conn.commit()
conn.close()
)PY";

constexpr const char* kTxJava = R"JAVA(
import java.sql.*;
public class TxClient {
  public static void main(String[] a) throws Exception {
    String url = "jdbc:postgresql://127.0.0.1:" + a[0] + "/corpus?user=trustuser&ApplicationName=tx-jdbc&assumeMinServerVersion=9.0";
    try (Connection c = DriverManager.getConnection(url)) {
      try (Statement s = c.createStatement()) { s.execute("CREATE TEMP TABLE j (id int PRIMARY KEY)"); }
      c.setAutoCommit(false);
      try (PreparedStatement p = c.prepareStatement("INSERT INTO j VALUES (?)")) {
        p.setInt(1, 1); p.executeUpdate();
        p.setInt(1, 2); p.executeUpdate();
        c.commit();
        p.setInt(1, 3); p.executeUpdate();
        c.rollback();
        try { p.setInt(1, 1); p.executeUpdate(); } catch (SQLException e) { c.rollback(); }
      }
      try (Statement s = c.createStatement()) {
        s.executeQuery("SELECT count(*) FROM j").close();
        Savepoint sp = c.setSavepoint();
        try { s.execute("SELECT 1/0"); } catch (SQLException e) { c.rollback(sp); }
        s.executeQuery("SELECT 1").close();
        c.commit();
      }
    }
  }
}
)JAVA";

// The transaction lines of the event tool for a capture.
std::vector<nlohmann::json> toolTransactions(const std::string& pcap, const std::string& port, const std::string& extra,
                                             std::string* err = nullptr) {
  const std::string tool = std::string(BF_BINARY_DIR) + "/tools/bf-query-events/bf-query-events";
  const std::string errFile = pcap + ".tool.err";
  const auto r = runCommand(tool + " --binding 127.0.0.1:" + port + " " + extra + " " + pcap + " 2>" + errFile);
  EXPECT_EQ(r.status, 0);
  if (err) *err = readFile(errFile);
  std::vector<nlohmann::json> out;
  for (auto& e : jsonLines(r.out))
    if (e["action"] == "transaction" || e["action"] == "repeated") out.push_back(std::move(e));
  return out;
}

TEST(LiveTransactions, DriversAndScriptsMatchTheServerLog) {
  if (auto why = PgServer::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  if (auto why = Tcpdump::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  const bool havePy = runCommand("/usr/bin/python3 -c 'import psycopg' 2>/dev/null").status == 0;
  const bool haveJava = runCommand("command -v javac >/dev/null && test -r /usr/share/java/postgresql.jar").status == 0;
  PgServer server;
  ASSERT_TRUE(server.start().ok());
  const std::string port = std::to_string(server.port());
  const std::string dir = server.dir();
  if (haveJava) {
    std::ofstream(dir + "/TxClient.java") << kTxJava;
    ASSERT_EQ(runCommand("javac -d " + dir + " " + dir + "/TxClient.java 2>&1").status, 0);
  }
  const std::string pcap = dir + "/tx.pcap";
  Tcpdump dump;
  ASSERT_TRUE(dump.start(pcap, "tcp port " + port).ok());
  std::ofstream(dir + "/tx.sql") << kTxPsqlScript;
  runCommand(server.clientEnv() + " PGAPPNAME=tx-psql psql -X -q -U trustuser -d corpus -f " + dir +
             "/tx.sql >/dev/null 2>&1");
  if (havePy) {
    std::ofstream(dir + "/tx.py") << kTxPyScript;
    const auto r = runCommand("/usr/bin/python3 " + dir + "/tx.py " + port + " log 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
  }
  if (haveJava) {
    const auto r = runCommand("java -cp " + dir + ":/usr/share/java/postgresql.jar TxClient " + port + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
  }
  dump.stop();
  server.stop();

  std::vector<Row> truth, sessions;
  toTruth(readCsvlog(server.csvlogPath()), truth, sessions);
  const auto want = transactionsOfLog(truth);
  const TxRun got = runTransactions(pcap, "127.0.0.1:" + port);
  EXPECT_EQ(got.byPid, want);
  checkTimes(got.records);

  // What the log implies, spelled out for the psql session: the open
  // transaction at the end ended with the connection.
  std::map<std::string, std::vector<std::string>> outcomesByApp;
  for (const auto& r : got.records)
    if (r.kind == query::TransactionRecord::Kind::Transaction && !r.implicit)
      outcomesByApp[std::string(r.App())].push_back(std::string(query::OutcomeName(r.outcome)));
  EXPECT_EQ(outcomesByApp["tx-psql"], (std::vector<std::string>{"commit", "rollback", "failed", "commit", "failed",
                                                                "commit", "disconnect"}));
  if (havePy) {
    EXPECT_EQ(outcomesByApp["tx-psycopg-log"], (std::vector<std::string>{"commit", "rollback", "failed", "commit",
                                                                          "commit"}));
    // The 50 runs of one statement in one transaction.
    int repeats = 0;
    for (const auto& r : got.records)
      if (r.kind == query::TransactionRecord::Kind::Repeat && r.App() == "tx-psycopg-log") {
        ++repeats;
        EXPECT_EQ(r.repeats, 50u);
        EXPECT_TRUE(r.repeatInTransaction);
      }
    EXPECT_EQ(repeats, 1);
  }
  if (haveJava) {
    EXPECT_EQ(outcomesByApp["tx-jdbc"], (std::vector<std::string>{"commit", "rollback", "failed", "commit"}));
  }

  // The event tool writes the same transactions.
  int lines = 0;
  for (const auto& e : toolTransactions(pcap, port, "--transactions"))
    if (e["action"] == "transaction") {
      ++lines;
      EXPECT_EQ(e["implicit"], false);
    }
  int explicitCount = 0;
  for (const auto& r : got.records)
    if (r.kind == query::TransactionRecord::Kind::Transaction && !r.implicit) ++explicitCount;
  EXPECT_EQ(lines, explicitCount);
}

// A transaction left idle for 3 s: its idle time, and the warning with its
// client and application at a threshold of 2 s.
TEST(LiveTransactions, IdleInTransactionTimeAndWarning) {
  if (auto why = PgServer::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  if (auto why = Tcpdump::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  if (runCommand("/usr/bin/python3 -c 'import psycopg' 2>/dev/null").status != 0) GTEST_SKIP() << "no psycopg";
  PgServer server;
  ASSERT_TRUE(server.start().ok());
  const std::string port = std::to_string(server.port());
  const std::string dir = server.dir();
  const std::string pcap = dir + "/idle.pcap";
  Tcpdump dump;
  ASSERT_TRUE(dump.start(pcap, "tcp port " + port).ok());
  std::ofstream(dir + "/tx.py") << kTxPyScript;
  const auto r = runCommand("/usr/bin/python3 " + dir + "/tx.py " + port + " sleep 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  dump.stop();
  server.stop();

  std::string err;
  const auto txs = toolTransactions(pcap, port, "--transactions --idle-in-transaction-warn 2s", &err);
  ASSERT_EQ(txs.size(), 1u) << err;
  const auto& t = txs[0];
  EXPECT_EQ(t["outcome"], "commit");
  EXPECT_EQ(t["statements"], 4);  // BEGIN, SELECT 1, SELECT 2, COMMIT
  EXPECT_EQ(t["app"], "tx-psycopg-sleep");
  EXPECT_NEAR(t["idle_in_transaction_us"].get<double>(), 3e6, 50e3);
  EXPECT_NEAR(t["longest_idle_us"].get<double>(), 3e6, 50e3);
  EXPECT_EQ(t["first_text"], "BEGIN");
  EXPECT_EQ(t["last_text"], "COMMIT");
  const std::string client = t["origin"];
  EXPECT_NE(err.find("connection idle in transaction for 3."), std::string::npos) << err;
  EXPECT_NE(err.find("client " + client + " application \"tx-psycopg-sleep\" user \"trustuser\" database "
                     "\"corpus\", last statement: SELECT 1"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("idle-in-transaction warnings: 1\n"), std::string::npos) << err;
}

// pgbench's TPC-B script at full speed: every transaction it counted, once.
TEST(LiveTransactions, PgbenchTransactionsCountedExactly) {
  if (auto why = PgServer::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  if (auto why = Tcpdump::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  PgServer server;
  ASSERT_TRUE(server.start().ok());
  const std::string port = std::to_string(server.port());
  const std::string dir = server.dir();
  ASSERT_EQ(runCommand("PGHOST=" + server.socketDir() + " PGPORT=" + port + " " + server.binDir() +
                       "/pgbench -i -s 1 -q -U md5user benchdb >/dev/null 2>&1")
                .status,
            0);
  // A capture that lost packets (tcpdump says so on a loaded machine) cannot
  // be held to an exact count: such a run is tried once more, then skipped.
  const std::string pcap = dir + "/bench.pcap";
  long want = 0;
  std::string lost;
  for (int attempt = 0; attempt < 2; ++attempt) {
    Tcpdump dump;
    ASSERT_TRUE(dump.start(pcap, "tcp port " + port).ok());
    const auto bench = runCommand(server.clientEnv() + " PGPASSWORD=md5pass pgbench -n -M extended -c 4 -j 2 -T 5 "
                                  "-U md5user benchdb 2>&1");
    dump.stop();
    ASSERT_EQ(bench.status, 0) << bench.out;
    const std::regex processed(R"(number of transactions actually processed: (\d+))");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(bench.out, m, processed)) << bench.out;
    want = std::stol(m[1]);
    const std::string log = readFile(pcap + ".tcpdump.log");
    std::smatch d;
    lost.clear();
    if (std::regex_search(log, d, std::regex(R"((\d+) packets dropped by kernel)")) && d[1] != "0") lost = d[1];
    if (lost.empty()) break;
    std::cout << "tcpdump lost " << lost << " packets; capturing again\n";
  }
  server.stop();
  if (!lost.empty()) GTEST_SKIP() << "tcpdump lost " << lost << " packets of pgbench's traffic twice";
  ASSERT_GT(want, 1000);
  std::cout << "pgbench processed " << want << " transactions\n";

  const TxRun got = runTransactions(pcap, "127.0.0.1:" + port);
  long commits = 0, other = 0;
  for (const auto& r : got.records) {
    if (r.kind != query::TransactionRecord::Kind::Transaction || r.implicit) continue;
    if (r.outcome == query::TransactionOutcome::Commit && r.statements == 7)
      ++commits;
    else
      ++other;
  }
  EXPECT_EQ(commits, want);
  EXPECT_EQ(other, 0);
}

}  // namespace
}  // namespace bf::pgsql
