// End to end over TLS: a throw-away PostgreSQL server with ssl = on, clients
// that log their secrets (Python's ssl, node-pg), a tcpdump capture, and the
// sniffer and decoder with the key log, compared with the server's own log
// and with tshark's decryption of the same capture.

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "support/node_pg.h"
#include "support/pg_server.h"
#include "server_log.h"
#include "tls/keylog.h"
#include "tls/tunnel.h"
#include "truth.h"

namespace bf::pgsql {
namespace {

using namespace testing;  // NOLINT
using bf::testing::ChildProcess;
using bf::testing::PgServer;
using bf::testing::runCommand;
using bf::testing::Tcpdump;

const std::string kSupport = std::string(BF_SOURCE_DIR) + "/tests/support";

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) out.push_back(l);
  return out;
}

// A self-signed certificate and key the server user can read.
std::string makeCertificate() {
  char tmpl[] = "/tmp/bf-tlscert.XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  ::chmod(dir.c_str(), 0755);
  auto r = runCommand("openssl req -new -x509 -days 2 -nodes -subj /CN=localhost -newkey ec -pkeyopt "
                      "ec_paramgen_curve:prime256v1 -keyout " + dir + "/server.key -out " + dir +
                      "/server.crt 2>&1 && chmod 600 " + dir + "/server.key && chown postgres " + dir + "/server.*");
  EXPECT_EQ(r.status, 0) << r.out;
  return dir;
}

// node-pg, installed once into the build directory (the npm registry is
// asked only when it is missing). Empty when it cannot be had.
std::string nodeModules() {
  const std::string dir = std::string(BF_BINARY_DIR) + "/node-pg";
  return bf::testing::InstallNodePg(dir, "8.23.1").empty() ? dir + "/node_modules" : "";
}

// Each decrypted message of a connection by direction, in order, under the
// names tshark gives them.
using MessageLists = std::map<std::string, std::vector<std::string>>;  // "port C" / "port S" -> names

std::string messageName(bool fromClient, char t) {
  static const std::map<char, const char*> client = {
      {'Q', "Simple query"}, {'P', "Parse"}, {'B', "Bind"},     {'E', "Execute"}, {'S', "Sync"},
      {'D', "Describe"},     {'C', "Close"}, {'X', "Termination"}, {'H', "Flush"}, {'p', "Password message"},
      {'d', "Copy data"},    {'c', "Copy completion"}, {'F', "Function call"}};
  static const std::map<char, const char*> server = {
      {'R', "Authentication request"}, {'S', "Parameter status"}, {'K', "Backend key data"},
      {'Z', "Ready for query"},        {'T', "Row description"},  {'D', "Data row"},
      {'C', "Command completion"},     {'E', "Error"},            {'N', "Notice"},
      {'1', "Parse completion"},       {'2', "Bind completion"},  {'3', "Close completion"},
      {'n', "No data"},                {'t', "Parameter description"}, {'s', "Portal suspended"},
      {'I', "Empty query"}};
  const auto& m = fromClient ? client : server;
  auto it = m.find(t);
  return it == m.end() ? std::string("?") + t : it->second;
}

// Lists the PostgreSQL messages of every TLS connection, decrypted by the
// record layer the decoder uses, without decoding them.
class MessageLister final : public tcp::TcpConnectionHandler, public tls::PlaintextDecoder {
public:
  MessageLister(std::shared_ptr<tls::KeyLog> keys, MessageLists* out) : keys_(std::move(keys)), out_(out) {}
  void OnClear() override {}
  void OnConninfo(const tcp::MetricAgentData&) override {}
  void OnReset() override {}
  tcp::DecoderResponse OnRequest(Time, tcp::TcpReader* r) override {
    if (!r) return tcp::DecoderDone;
    if (port_.empty()) {
      const std::string o = r->GetOrigin();
      port_ = o.substr(o.rfind(':') + 1);
    }
    if (tunnel_) {
      tunnel_->feed(true, *r);
    } else {
      std::uint8_t b[8];
      if (r->Read(b, 8).ok() && b[4] == 0x04 && b[5] == 0xd2 && b[6] == 0x16 && b[7] == 0x2f) sslRequested_ = true;
    }
    return tcp::DecoderDone;
  }
  tcp::DecoderResponse OnResponse(Time, tcp::TcpReader* r) override {
    if (!r) return tcp::DecoderDone;
    if (tunnel_) {
      tunnel_->feed(false, *r);
    } else if (sslRequested_) {
      auto b = r->ReadByte();
      if (b && *b == 'S') tunnel_ = std::make_unique<tls::TlsTunnel>(keys_, *this);
    }
    return tcp::DecoderDone;
  }

private:
  tcp::DecoderResponse plaintextData(bool fromClient, Time, tcp::TcpReader* r) override {
    if (!r) return tcp::DecoderDone;
    std::string& buf = fromClient ? clientBytes_ : serverBytes_;
    std::string more(r->RemainingBytes(), '\0');
    r->Read(more.data(), more.size());
    buf += more;
    auto& list = (*out_)[port_ + (fromClient ? " C" : " S")];
    for (;;) {
      const bool startup = fromClient && !sawStartup_;
      const std::size_t head = startup ? 4 : 5;
      if (buf.size() < head) break;
      const auto* p = reinterpret_cast<const std::uint8_t*>(buf.data()) + (startup ? 0 : 1);
      const std::size_t len = (std::size_t{p[0]} << 24 | std::size_t{p[1]} << 16 | std::size_t{p[2]} << 8 | p[3]);
      if (buf.size() < head - 4 + len) break;
      list.push_back(startup ? "Startup message" : messageName(fromClient, buf[0]));
      if (startup) sawStartup_ = true;
      buf.erase(0, head - 4 + len);
    }
    return tcp::DecoderDone;
  }
  void plaintextTurn() override {}

  std::shared_ptr<tls::KeyLog> keys_;
  MessageLists* out_;
  std::unique_ptr<tls::TlsTunnel> tunnel_;
  std::string port_, clientBytes_, serverBytes_;
  bool sslRequested_ = false, sawStartup_ = false;
};

MessageLists listMessages(const std::string& pcap, const std::string& binding, const std::string& keylog) {
  MessageLists out;
  auto keys = tls::KeyLog::Open(keylog, false);
  EXPECT_TRUE(keys.ok());
  tcp::SnifferSettings settings;
  auto made = tcp::TcpConnectionSniffer::NewTcpDumpSniffer(pcap, binding, settings, [&]() -> tcp::TcpConnectionHandlerPtr {
    return std::make_unique<MessageLister>(*keys, &out);
  });
  EXPECT_TRUE(made.ok());
  if (made.ok()) (*made)->Run(1000);
  return out;
}

// tshark's decryption of the same capture: message names by port and direction.
MessageLists tsharkMessages(const std::string& pcap, const std::string& port, const std::string& keylog) {
  auto r = runCommand("tshark -r " + pcap + " -o tls.keylog_file:" + keylog + " -d tcp.port==" + port +
                      ",pgsql -Y pgsql -T fields -E occurrence=a -E aggregator='|' -e tcp.srcport -e tcp.dstport "
                      "-e pgsql.type 2>/dev/null");
  MessageLists out;
  for (const auto& l : lines(r.out)) {
    std::istringstream in(l);
    std::string src, dst, types;
    std::getline(in, src, '\t');
    std::getline(in, dst, '\t');
    std::getline(in, types);
    const bool fromClient = dst == port;
    auto& list = out[(fromClient ? src : dst) + (fromClient ? " C" : " S")];
    std::size_t p = 0;
    for (;;) {
      const std::size_t bar = types.find('|', p);
      const std::string t = types.substr(p, bar == std::string::npos ? std::string::npos : bar - p);
      if (t != "SSL request" && !t.empty()) list.push_back(t);
      if (bar == std::string::npos) break;
      p = bar + 1;
    }
  }
  return out;
}

// Statement and session rows of the given client ports left out.
void dropClients(std::vector<Row>& rows, const std::set<std::string>& ports) {
  std::erase_if(rows, [&](const Row& r) {
    const std::string& c = r.at("client");
    return ports.count(c.substr(c.rfind(':') + 1)) > 0;
  });
}

struct TlsServer {
  std::string certDir = makeCertificate();
  PgServer server{PgServer::Options{
      {"ssl = on", "ssl_cert_file = '" + certDir + "/server.crt'", "ssl_key_file = '" + certDir + "/server.key'",
       "ssl_min_protocol_version = 'TLSv1.2'", "ssl_max_protocol_version = 'TLSv1.3'",
       "ssl_ciphers = 'ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305'"},
      "",
      {}}};
  ~TlsServer() { std::filesystem::remove_all(certDir); }
};

// Runs a client command; returns the client ports it printed.
std::vector<std::string> runClient(const std::string& cmd) {
  auto r = runCommand(cmd + " 2>/dev/null");
  EXPECT_EQ(r.status, 0) << cmd;
  return lines(r.out);
}

TEST(TlsLive, DecryptedSessionsMatchServerLogAndTshark) {
  if (auto why = PgServer::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  if (auto why = Tcpdump::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  if (runCommand("command -v tshark >/dev/null").status != 0) GTEST_SKIP() << "tshark not installed";
  const std::string modules = nodeModules();

  TlsServer tls;
  ASSERT_TRUE(tls.server.start().ok());
  const std::string port = std::to_string(tls.server.port());
  const std::string dir = tls.server.dir();
  const std::string keys = dir + "/keys.log", missing = dir + "/missing.log", wrong = dir + "/wrong.log";
  const std::string pcap = dir + "/tls.pcap";
  const std::string py = "/usr/bin/python3 " + kSupport + "/pg_tls_client.py " + port + " ";

  Tcpdump dump;
  ASSERT_TRUE(dump.start(pcap, "tcp port " + port).ok());
  // TLS 1.3 with the server's first choice (AES-256-GCM), TLS 1.2 with each AEAD.
  runClient(py + keys + " --tls 1.3 --sessions 2 --app py-tls13");
  runClient(py + keys + " --tls 1.2 --ciphers ECDHE-ECDSA-AES128-GCM-SHA256 --app py-aes128");
  runClient(py + keys + " --tls 1.2 --ciphers ECDHE-ECDSA-AES256-GCM-SHA384 --app py-aes256");
  runClient(py + keys + " --tls 1.2 --ciphers ECDHE-ECDSA-CHACHA20-POLY1305 --app py-chacha");
  if (!modules.empty()) {
    const std::string node = "NODE_PATH=" + modules + " node " + kSupport + "/pg_tls_client.js " + port + " " + keys;
    runClient(node + " TLSv1.3 TLS_CHACHA20_POLY1305_SHA256 node-chacha13");
    runClient(node + " TLSv1.3 TLS_AES_128_GCM_SHA256 node-aes128-13");
    runClient(node + " TLSv1.2 ECDHE-ECDSA-AES128-GCM-SHA256 node-aes128-12");
  }
  // Secrets the main key log lacks, and secrets it holds wrong.
  const auto missingPorts = runClient(py + missing + " --tls 1.3 --app py-missing");
  const auto wrongPorts = runClient(py + wrong + " --tls 1.2 --ciphers ECDHE-ECDSA-AES128-GCM-SHA256 --app py-wrong");
  dump.stop();
  tls.server.stop();
  ASSERT_EQ(missingPorts.size(), 1u);
  ASSERT_EQ(wrongPorts.size(), 1u);
  {
    std::string w = readFile(wrong);
    ASSERT_FALSE(w.empty());
    const std::size_t at = w.find("CLIENT_RANDOM ");
    ASSERT_NE(at, std::string::npos);
    char& last = w[w.find('\n', at) - 1];  // the master secret's last hex digit
    last = last == '0' ? '1' : '0';
    std::ofstream(keys, std::ios::app) << w << "not a key log line\n";
  }

  std::vector<Row> truth, sessions;
  toTruth(readCsvlog(tls.server.csvlogPath()), truth, sessions);
  const std::set<std::string> undecrypted{missingPorts[0], wrongPorts[0]};
  dropClients(truth, undecrypted);
  dropClients(sessions, undecrypted);
  ASSERT_GE(sessions.size(), modules.empty() ? 5u : 8u);

  // tshark with the same key log: its command tags, and its messages.
  const std::string tsharkOut = dir + "/tshark.txt";
  runCommand("tshark -r " + pcap + " -o tls.keylog_file:" + keys + " -d tcp.port==" + port +
             ",pgsql -Y pgsql -T fields -E header=y -E occurrence=a -E aggregator='|' -e frame.number "
             "-e frame.time_relative -e tcp.stream -e tcp.srcport -e tcp.dstport -e pgsql.type -e pgsql.query "
             "-e pgsql.statement -e pgsql.portal -e pgsql.tag > " + tsharkOut + " 2>/dev/null");
  const auto tags = tsharkTags(tsharkOut, port);
  ASSERT_FALSE(tags.empty());

  auto keyLog = [&] {
    auto k = tls::KeyLog::Open(keys, false);
    EXPECT_TRUE(k.ok());
    return *k;
  };
  for (auto mode : {tcp::CapSync, tcp::CapAsync}) {
    SCOPED_TRACE(std::string("capture mode ") + std::string(tcp::toString(mode)));
    const CaptureRun run = runCapture(pcap, "127.0.0.1:" + port, mode, keyLog());
    EXPECT_EQ(run.encryptedConns, 2);
    for (const auto& p : undecrypted) {
      for (const auto& [origin, s] : run.sessions) {
        if (origin.ends_with(":" + p)) {
          EXPECT_EQ(s.user, "") << origin;
        }
      }
    }
    checkRun(truth, sessions, tags, run);
  }
  EXPECT_EQ(keyLog()->badLines(), 1u);

  // The decrypted messages, direction by direction, are tshark's.
  MessageLists ours = listMessages(pcap, "127.0.0.1:" + port, keys);
  MessageLists theirs = tsharkMessages(pcap, port, keys);
  for (const auto& p : undecrypted) {
    EXPECT_EQ(ours.count(p + " C"), 0u);
    theirs.erase(p + " C");
    theirs.erase(p + " S");
  }
  EXPECT_EQ(ours.size(), 2 * sessions.size());
  EXPECT_EQ(ours.size(), theirs.size());
  for (auto& [conn, list] : theirs) {
    SCOPED_TRACE(conn);
    const auto& mine = ours[conn];
    // node-pg sends its next message on an ErrorResponse, before the
    // ReadyForQuery after it: when that comes in a segment of its own, it
    // acknowledges less than the client sent, and the sniffer drops it as a
    // response that does not answer the last request (on clear text too).
    // The records after it are still opened.
    std::vector<std::string> seen;
    for (std::size_t j = 0, k = 0; j < list.size(); ++j) {
      const bool droppable = list[j] == "Ready for query" && j > 0 && list[j - 1] == "Error";
      if (droppable && (k >= mine.size() || mine[k] != list[j])) continue;
      seen.push_back(list[j]);
      ++k;
    }
    std::size_t i = 0;
    while (i < seen.size() && i < mine.size() && seen[i] == mine[i]) ++i;
    EXPECT_EQ(i, seen.size()) << "first difference at message " << i << " of " << seen.size() << " ("
                              << mine.size() << " decrypted): " << (i < seen.size() ? seen[i] : "-") << " / "
                              << (i < mine.size() ? mine[i] : "-");
    EXPECT_EQ(mine.size(), seen.size());
    EXPECT_GE(seen.size() + 1, list.size());
  }

  // Reordered, retransmitted and overlapping segments: the same events.
  for (const char* way : {"swap", "late", "overlap"}) {
    SCOPED_TRACE(way);
    const std::string altered = dir + "/" + way + ".pcap";
    ASSERT_EQ(runCommand("/usr/bin/python3 " + kSupport + "/perturb_capture.py " + way + " " + pcap + " " + altered +
                         " --seed 7 --rate 0.3")
                  .status,
              0);
    const CaptureRun run = runCapture(altered, "127.0.0.1:" + port, tcp::CapSync, keyLog());
    EXPECT_EQ(run.encryptedConns, 2);
    checkRun(truth, sessions, tags, run);
  }
}

std::string eventTool() {
  return std::string(BF_BINARY_DIR) + "/tools/bf-query-events/bf-query-events";
}

// Live: the tool follows a key log that the client writes while the capture runs.
TEST(TlsLive, KeyLogFollowedWhileCapturing) {
  if (auto why = PgServer::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  if (auto why = Tcpdump::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  TlsServer tls;
  ASSERT_TRUE(tls.server.start().ok());
  const std::string port = std::to_string(tls.server.port());
  const std::string dir = tls.server.dir();
  const std::string keys = dir + "/live-keys.log";
  std::ofstream(keys).close();
  ::chmod(keys.c_str(), 0600);

  ChildProcess tool({eventTool(), "--binding", "127.0.0.1:" + port, "--device", "lo", "--tls-keylog", keys},
                    dir + "/events.out", dir + "/events.err");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the capture opens
  const auto ports = runClient("/usr/bin/python3 " + kSupport + "/pg_tls_client.py " + port + " " + keys +
                               " --tls 1.3 --sessions 2 --app live-tls");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  tool.signal(SIGINT);
  EXPECT_EQ(tool.waitExit(30), 0);
  ASSERT_EQ(ports.size(), 2u);

  std::map<std::string, std::vector<std::string>> texts;
  for (const auto& l : lines(readFile(dir + "/events.out"))) {
    auto j = nlohmann::json::parse(l);
    texts[j["origin"].get<std::string>()].push_back(j["text"].get<std::string>());
    EXPECT_EQ(j["user"], "trustuser");
  }
  for (std::size_t i = 0; i < ports.size(); ++i) {
    const auto& t = texts["127.0.0.1:" + ports[i]];
    ASSERT_GE(t.size(), 4u) << ports[i];
    EXPECT_EQ(t[0], "SELECT " + std::to_string(i) + " AS session");
    EXPECT_EQ(t[3], "SELECT 1/0");
  }
  const std::string err = readFile(dir + "/events.err");
  EXPECT_NE(err.find("decrypted connections: 2"), std::string::npos) << err;
  EXPECT_NE(err.find("encrypted connections: 0"), std::string::npos) << err;
}

// Direct TLS (the ClientHello first, ALPN "postgresql"): encrypted without
// its secrets, never a decode error; decoded with them.
TEST(TlsLive, DirectTls) {
  if (auto why = Tcpdump::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  const std::string certDir = makeCertificate();
  const std::string port = std::to_string(bf::testing::freeLoopbackPort());
  const std::string pcap = certDir + "/direct.pcap", keys = certDir + "/direct.keys";
  Tcpdump dump;
  ASSERT_TRUE(dump.start(pcap, "tcp port " + port).ok());
  const auto ports = runClient("timeout 30 /usr/bin/python3 " + kSupport + "/direct_tls_pair.py " + port + " " +
                               certDir + "/server.crt " + certDir + "/server.key " + keys);
  dump.stop();
  ASSERT_EQ(ports.size(), 1u);

  auto r = runCommand(eventTool() + " --binding 127.0.0.1:" + port + " " + pcap + " 2>&1");
  EXPECT_NE(r.out.find("encrypted connections: 1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("decode errors: 0"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("events: 0"), std::string::npos) << r.out;

  r = runCommand(eventTool() + " --binding 127.0.0.1:" + port + " --tls-keylog " + keys + " " + pcap +
                 " 2>" + certDir + "/err.txt");
  std::vector<std::string> texts;
  for (const auto& l : lines(r.out)) {
    auto j = nlohmann::json::parse(l);
    texts.push_back(j["text"]);
    EXPECT_EQ(j["user"], "alice");
    EXPECT_EQ(j["db"], "shop");
    EXPECT_EQ(j["conn_id"], "4242");
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"SELECT 1 AS direct", "SELECT 2 AS direct"}));
  const std::string err = readFile(certDir + "/err.txt");
  EXPECT_NE(err.find("encrypted connections: 0"), std::string::npos) << err;
  EXPECT_NE(err.find("decode errors: 0"), std::string::npos) << err;
  std::filesystem::remove_all(certDir);
}

// Bad key log options are input errors (exit code 2) that say what is wrong.
TEST(TlsTool, KeyLogOptionErrors) {
  if (!std::filesystem::exists(eventTool())) GTEST_SKIP() << "bf-query-events not built";
  const std::string pcap = std::string(BF_TEST_DATA_DIR) + "/e-ssl/capture.pcap";
  auto r = runCommand(eventTool() + " --binding 127.0.0.1:5432 --tls-keylog /nonexistent/keys.log " + pcap + " 2>&1");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find("cannot open TLS key log \"/nonexistent/keys.log\""), std::string::npos) << r.out;
  r = runCommand(eventTool() + " --binding 127.0.0.1:5432 --device lo --tls-probe --tls-keylog " + pcap + " 2>&1");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find("not both"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace bf::pgsql
