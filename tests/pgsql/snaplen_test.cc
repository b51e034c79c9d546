// Captures cut by a small snapshot length (editcap -s 96/200/512 of the corpus
// captures; the pgbench ones are their first 800 frames): what was captured
// whole is decoded as from the uncut capture, nothing gets a time stamp from
// outside the capture, and what was lost is flagged, not made up.

#include <pcap/pcap.h>

#include <gtest/gtest.h>

#include "truth.h"

namespace bf::pgsql {
namespace {

using namespace testing;  // NOLINT

std::string dataPath(const std::string& rel) {
  return std::string(BF_TEST_DATA_DIR) + "/" + rel;
}

bool whole(query::QueryEvent& e) {
  return !e.EndUnknown() && !e.TextCut() && !e.RowsUnknown();
}

// Per client endpoint: how many request/response exchanges carrying a
// statement (a request starting with Q, P, B or F) had every frame captured
// whole; the frame times of the file; and how many frames were cut.
struct FrameFacts {
  std::map<std::string, int> wholeExchanges;
  Time first, last;
  std::uint32_t cutFrames = 0;
};

FrameFacts frameFacts(const std::string& path, std::uint16_t serverPort) {
  FrameFacts f;
  char err[PCAP_ERRBUF_SIZE] = {};
  pcap_t* p = pcap_open_offline(path.c_str(), err);
  if (p == nullptr) {
    ADD_FAILURE() << err;
    return f;
  }
  struct Turn {
    bool request = false;
    bool cut = false;
    bool statement = false;
    bool any = false;
  };
  std::map<std::string, std::pair<Turn, Turn>> turns;  // last request turn, current turn
  pcap_pkthdr* h = nullptr;
  const u_char* d = nullptr;
  while (pcap_next_ex(p, &h, &d) == 1) {
    const Time t = Time::fromUnix(h->ts.tv_sec, static_cast<std::int64_t>(h->ts.tv_usec) * 1000);
    if (f.first.isZero()) f.first = t;
    f.last = t;
    const bool cut = h->caplen < h->len;
    // Ethernet + IPv4 on loopback.
    const u_char* ip = d + 14;
    const std::size_t ihl = (ip[0] & 0x0F) * 4;
    const u_char* tcp = ip + ihl;
    const std::size_t thl = (tcp[12] >> 4) * 4;
    const std::size_t total = (ip[2] << 8) | ip[3];
    const std::size_t payload = total - ihl - thl;
    if (cut && payload > h->caplen - 14 - ihl - thl) ++f.cutFrames;
    if (payload == 0) continue;
    const std::uint16_t sport = static_cast<std::uint16_t>((tcp[0] << 8) | tcp[1]);
    const bool request = sport != serverPort;
    const std::uint16_t cport = request ? sport : static_cast<std::uint16_t>((tcp[2] << 8) | tcp[3]);
    const std::string client = "127.0.0.1:" + std::to_string(cport);
    auto& [req, cur] = turns[client];
    if (!cur.any || cur.request != request) {
      if (cur.any && !cur.request && req.any && !req.cut && !cur.cut && req.statement) ++f.wholeExchanges[client];
      if (cur.any && cur.request) req = cur;
      cur = Turn{request, false, false, true};
      const u_char first = h->caplen > 14 + ihl + thl ? tcp[thl] : 0;
      cur.statement = request && (first == 'Q' || first == 'P' || first == 'B' || first == 'F');
    }
    cur.cut = cur.cut || cut;
  }
  for (auto& [client, t] : turns) {
    auto& [req, cur] = t;
    if (cur.any && !cur.request && req.any && !req.cut && !cur.cut && req.statement) ++f.wholeExchanges[client];
  }
  pcap_close(p);
  return f;
}

struct SnapCase {
  const char* scenario;
  int snaplen;
};

class SnapLength : public ::testing::TestWithParam<SnapCase> {};

TEST_P(SnapLength, WholeStatementsMatchTheUncutCaptureAndNoneHasAnUnsetTime) {
  const SnapCase c = GetParam();
  const std::string cutPath = dataPath("snaplen/" + std::string(c.scenario) + "-" + std::to_string(c.snaplen) + ".pcap");
  const CaptureRun full = runCapture(dataPath(std::string(c.scenario) + "/capture.pcap"), "127.0.0.1:54329", tcp::CapSync);
  const CaptureRun cut = runCapture(cutPath, "127.0.0.1:54329", tcp::CapSync);
  const FrameFacts facts = frameFacts(cutPath, 54329);

  // Cut frames are used up to the cut and counted apart from rejected ones.
  EXPECT_EQ(cut.stats.Cut, facts.cutFrames);
  EXPECT_EQ(cut.stats.decodeErrTotal(), 0u);
  if (c.snaplen < 512) {
    EXPECT_GT(facts.cutFrames, 0u);
  }

  std::map<std::string, std::vector<query::QueryEvent*>> reference;
  for (const auto& e : full.events) reference[e->Origin()].push_back(e.get());

  std::map<std::string, int> wholeEvents;
  std::map<std::string, std::size_t> next;
  for (const auto& e : cut.events) {
    SCOPED_TRACE(e->Origin() + " " + e->Text().substr(0, 80));
    // A real time stamp, from inside the capture.
    EXPECT_GE(e->Timestamp(), facts.first);
    EXPECT_LE(e->Timestamp(), facts.last);
    if (e->EndUnknown()) {
      EXPECT_EQ(e->Duration().nanoseconds(), 1000);
    }
    if (!whole(*e)) continue;
    // A statement captured whole is the next one of its connection in the
    // uncut capture (the uncut run is checked against the server's log),
    // with the same text, error and rows.
    auto& ref = reference[e->Origin()];
    std::size_t& i = next[e->Origin()];
    while (i < ref.size() && (ref[i]->Text() != e->Text() || ref[i]->Digest() != e->Digest())) ++i;
    ASSERT_LT(i, ref.size()) << "not in the uncut capture, or out of order";
    EXPECT_EQ(e->Error(), ref[i]->Error());
    EXPECT_EQ(e->AffectedRows(), ref[i]->AffectedRows());
    EXPECT_EQ(e->Digest(), ref[i]->Digest());
    ++i;
    ++wholeEvents[e->Origin()];
  }
  // Every exchange captured whole gave its statement.
  int exchanges = 0;
  for (const auto& [client, n] : facts.wholeExchanges) {
    SCOPED_TRACE(client);
    EXPECT_GE(wholeEvents[client], n);
    exchanges += n;
  }
  if (c.snaplen >= 200 && std::string(c.scenario) != "d-auth-cancel") {
    EXPECT_GT(exchanges, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Corpus, SnapLength,
                         ::testing::Values(SnapCase{"a-psql-simple", 96}, SnapCase{"a-psql-simple", 200},
                                           SnapCase{"a-psql-simple", 512}, SnapCase{"b1-pgbench-simple", 96},
                                           SnapCase{"b1-pgbench-simple", 200}, SnapCase{"b1-pgbench-simple", 512},
                                           SnapCase{"b2-pgbench-extended", 96}, SnapCase{"b2-pgbench-extended", 200},
                                           SnapCase{"b2-pgbench-extended", 512}, SnapCase{"b3-pgbench-prepared", 96},
                                           SnapCase{"b3-pgbench-prepared", 200}, SnapCase{"b3-pgbench-prepared", 512},
                                           SnapCase{"d-auth-cancel", 96}, SnapCase{"d-auth-cancel", 200},
                                           SnapCase{"d-auth-cancel", 512}),
                         [](const auto& info) {
                           return testing::TestName(std::string(info.param.scenario) + "_" +
                                                    std::to_string(info.param.snaplen));
                         });

}  // namespace
}  // namespace bf::pgsql
