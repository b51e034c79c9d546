// The agent on the corpus captures, with the aggregator listener as its
// aggregator: the connection metrics it reports equal the connections tshark
// finds in the same file (opened with or without a SYN, closed by FIN or RST,
// encrypted).

#include <unistd.h>

#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "support/aggr_standin.h"
#include "support/child_process.h"
#include "support/pg_server.h"
#include "support/temp_dir.h"

namespace bf {
namespace {

const std::string kAgent = std::string(BF_BINARY_DIR) + "/src/main/bf-pgsql-query";
const std::string kDataDir = BF_TEST_DATA_DIR;
// Used for tshark's decoding and filter as well as for the agent's binding, so both look at the
// same connections.
constexpr int kServerPort = 54329;

// What tshark sees of each connection to the server port.
struct Expected {
  int openSyn = 0, openNoSyn = 0, closeFin = 0, closeRst = 0, encrypted = 0;
};

// Reads one row per packet and runs a small state machine per tcp.stream: not opened, opened,
// closed. Each stream adds at most one opening and one close to the counts, and what it does after
// its close is ignored.
Expected tsharkConnections(const std::string& capture) {
  // The -d option makes tshark decode this port as pgsql, because it is not the protocol's usual
  // one. Messages on stderr are dropped so that they cannot mix with the rows.
  const auto r = testing::runCommand("tshark -n -r '" + capture + "' -d tcp.port==" + std::to_string(kServerPort) +
                                     ",pgsql -Y 'tcp.port==" + std::to_string(kServerPort) +
                                     "' -T fields -E separator=/t -e tcp.stream -e tcp.dstport -e tcp.flags.syn"
                                     " -e tcp.flags.ack -e tcp.flags.fin -e tcp.flags.reset -e tcp.len"
                                     " -e tls.record.content_type 2>/dev/null");
  EXPECT_EQ(r.status, 0);
  struct Stream {
    bool opened = false, closed = false, tls = false;
  };
  std::map<int, Stream> streams;
  Expected e;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    std::istringstream ls(line);
    for (std::string x; std::getline(ls, x, '\t');) f.push_back(x);
    // Splitting on tabs loses an empty last column, as in packets without a TLS record; padding to
    // eight keeps f[7] valid.
    f.resize(8);
    const int stream = std::stoi(f[0]);
    const bool toServer = std::stoi(f[1]) == kServerPort;
    // Depending on its release, tshark prints a flag as 1 or as True.
    auto flag = [](const std::string& v) { return v == "1" || v == "True"; };
    const bool syn = flag(f[2]), ack = flag(f[3]), fin = flag(f[4]), rst = flag(f[5]);
    const bool payload = !f[6].empty() && std::stoi(f[6]) > 0;
    Stream& s = streams[stream];
    // Done before the test for a closed stream, so the mark does not depend on the stream's state.
    if (!f[7].empty()) s.tls = true;
    // Without this the other side's FIN, or a RST after a FIN, would count as a second close.
    if (s.closed) continue;
    // The sniffer follows a connection from a client's bare SYN, or from
    // the first SYN+ACK or client data it sees, to its first FIN or RST.
    if (!s.opened) {
      // A stream first seen at its end is not opened by that packet, so it adds neither an opening
      // nor a close.
      if (fin || rst) continue;
      if (toServer && syn && !ack && !payload) {
        ++e.openSyn;
      } else if (syn || (toServer && payload)) {
        // A SYN from the server, or client data with no handshake before it. Other packets, such
        // as a bare ACK or server data, leave the stream unopened and the next packet is tried.
        ++e.openNoSyn;
      } else {
        continue;
      }
      s.opened = true;
      continue;
    }
    // FIN is tested first, so a packet with both flags counts as a FIN close.
    if (fin) {
      ++e.closeFin;
      s.closed = true;
    } else if (rst) {
      ++e.closeRst;
      s.closed = true;
    }
  }
  for (const auto& [n, s] : streams) e.encrypted += s.tls ? 1 : 0;
  return e;
}

class CorpusConnections : public ::testing::TestWithParam<const char*> {};

TEST_P(CorpusConnections, MetricsEqualTsharksConnections) {
  if (testing::runCommand("command -v tshark >/dev/null").status != 0) GTEST_SKIP() << "tshark is not installed";
  ASSERT_EQ(::access(kAgent.c_str(), X_OK), 0) << kAgent << " is not built";
  // "scenario@N": the capture without its first N frames, so that some
  // connections are already open when it starts.
  const std::string param = GetParam();
  const auto at = param.find('@');
  std::string capture = kDataDir + "/" + param.substr(0, at) + "/capture.pcap";
  testing::TempDir tmp;
  if (at != std::string::npos) {
    const std::string cut = tmp.path() + "/cut.pcap";
    ASSERT_EQ(testing::runCommand("tshark -r '" + capture + "' -Y 'frame.number > " + param.substr(at + 1) + "' -w '" +
                                  cut + "' 2>&1")
                  .status,
              0);
    capture = cut;
  }
  const Expected want = tsharkConnections(capture);
  ASSERT_GT(want.openSyn + want.openNoSyn, 0);
  if (at != std::string::npos) {
    EXPECT_GT(want.openNoSyn, 0) << "the cut leaves no connection open";
  }

  testing::AggregatorStandIn aggr;
  ASSERT_FALSE(aggr.uri().empty()) << "the aggregator listener did not start";
  const auto r = testing::runProcess({kAgent, "-config-file=", "--dump-file", capture, "--binding",
                                      "127.0.0.1:" + std::to_string(kServerPort), "--host-id", "1", "--api-token", "T",
                                      "--fetch-config=false", "--log-type=stderr", "--api-uri",
                                      "http://127.0.0.1:9/api", "--aggr-uri", aggr.uri(), "--lock-dir", tmp.path()},
                                     {"__BF_SUPERVISOR="}, 120);
  ASSERT_EQ(r.exitCode, 0) << r.err;

  const auto got = aggr.last();
  const std::string seg = "agents.bf_pgsql_query.connections";
  auto metric = [&](const std::string& suffix) {
    auto it = got.find(seg + suffix);
    EXPECT_NE(it, got.end()) << suffix;
    return it == got.end() ? -1.0 : it->second;
  };
  EXPECT_EQ(metric(".open.syn.tput"), want.openSyn);
  EXPECT_EQ(metric(".open.nosyn.tput"), want.openNoSyn);
  EXPECT_EQ(metric(".close.fin.tput"), want.closeFin);
  EXPECT_EQ(metric(".close.rst.tput"), want.closeRst);
  EXPECT_EQ(metric(".encrypted.tput"), want.encrypted);
  EXPECT_EQ(metric(".close.lru.tput"), 0);
  for (const char* never : {".open.hint.tput", ".close.hint.tput", ".close.decoder.tput"}) {
    EXPECT_EQ(metric(never), 0) << never;
  }
  EXPECT_EQ(metric(".tracked.count"), want.openSyn + want.openNoSyn - want.closeFin - want.closeRst);
  std::cout << GetParam() << ": open.syn " << want.openSyn << " open.nosyn " << want.openNoSyn << " close.fin "
            << want.closeFin << " close.rst " << want.closeRst << " encrypted " << want.encrypted << "\n";
}

INSTANTIATE_TEST_SUITE_P(Captures, CorpusConnections,
                         ::testing::Values("a-psql-simple", "b1-pgbench-simple", "b2-pgbench-extended",
                                           "b3-pgbench-prepared", "d-auth-cancel", "e-ssl", "b1-pgbench-simple@40"),
                         [](const auto& info) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so "b1-pgbench-simple@40" becomes "b1_pgbench_simple_40". The
                           // names must also stay distinct after the replacement.
                           std::string n = info.param;
                           for (auto& c : n) {
                             if (c == '-' || c == '@') c = '_';
                           }
                           return n;
                         });

}  // namespace
}  // namespace bf
