// Real captures altered the way networks alter TCP traffic (segments swapped,
// late and overlapping retransmissions, sequence numbers crossing 2^32) must
// give the same query events as the originals, in every capture mode.

#include <cstdio>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "pgsql/truth.h"
#include "support/temp_dir.h"
#include "support/pg_server.h"

namespace bf::pgsql {
namespace {

using testing::CaptureRun;
using testing::runCapture;

// What must not change: per client, in order, each statement's text, query
// id, rows and error. Durations may.
using Statement = std::tuple<std::string, std::uint64_t, std::uint64_t, std::string>;

std::map<std::string, std::vector<Statement>> statements(const CaptureRun& run) {
  std::map<std::string, std::vector<Statement>> out;
  for (const auto& e : run.events)
    out[e->Origin()].emplace_back(e->Text(), e->QueryID(), e->AffectedRows(), e->Error());
  return out;
}

const char* const kScenarios[] = {"a-psql-simple",       "b1-pgbench-simple", "b2-pgbench-extended",
                                  "b3-pgbench-prepared", "d-auth-cancel",     "e-ssl"};

TEST(PerturbedCaptures, GiveTheEventsOfTheOriginal) {
  const std::string tool = std::string(BF_TEST_DATA_DIR) + "/../support/perturb_capture.py";
  // A directory of this process's own: test processes run side by side.
  const bf::testing::TempDir dir("bf-perturbed");
  ASSERT_FALSE(dir.path().empty());
  const std::string out = dir.path() + "/perturbed.pcap";
  for (const char* scenario : kScenarios) {
    const std::string original = std::string(BF_TEST_DATA_DIR) + "/" + scenario + "/capture.pcap";
    const auto want = statements(runCapture(original, "127.0.0.1:54329", tcp::CapSync));
    for (const char* way : {"swap", "late", "overlap", "wrap"}) {
      for (int seed : {1, 2, 3}) {
        SCOPED_TRACE(std::string(scenario) + " " + way + " seed " + std::to_string(seed));
        auto r = bf::testing::runCommand("/usr/bin/python3 " + tool + " " + way + " " + original + " " + out +
                                         " --seed " + std::to_string(seed) + " --rate 0.3 2>&1");
        ASSERT_EQ(r.status, 0) << r.out;
        for (auto mode : {tcp::CapSync, tcp::CapAsync, tcp::CapAuto}) {
          SCOPED_TRACE(std::string(tcp::toString(mode)) + ", " + r.out);
          const auto got = statements(runCapture(out, "127.0.0.1:54329", mode));
          EXPECT_EQ(got, want);
        }
      }
    }
  }
  std::remove(out.c_str());
}

}  // namespace
}  // namespace bf::pgsql
