#pragma once

// The real captures under the test data directory and the per-direction payload
// totals tshark recorded for them (tests/data/capture/expected.txt).

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace bf::capture::testing {

struct CorpusExpectation {
  std::uint64_t frames = 0;
  std::map<std::string, std::uint64_t> bytes;  // "src dst" -> payload bytes
};

inline std::map<std::string, CorpusExpectation> loadExpected() {
  std::map<std::string, CorpusExpectation> out;
  std::ifstream in(std::string(BF_TEST_DATA_DIR) + "/capture/expected.txt");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string kind, scenario;
    ls >> kind >> scenario;
    if (kind == "frames") {
      ls >> out[scenario].frames;
    } else if (kind == "bytes") {
      std::string src, dst;
      std::uint64_t n = 0;
      ls >> src >> dst >> n;
      out[scenario].bytes[src + " " + dst] = n;
    }
  }
  return out;
}

/// Scenario name -> path of every tests/data/*/capture.pcap.
inline std::map<std::string, std::string> corpusCaptures() {
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(BF_TEST_DATA_DIR)) {
    const auto pcap = entry.path() / "capture.pcap";
    if (entry.is_directory() && std::filesystem::exists(pcap)) out[entry.path().filename().string()] = pcap.string();
  }
  return out;
}

}  // namespace bf::capture::testing
