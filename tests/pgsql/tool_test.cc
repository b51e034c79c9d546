// bf-query-events end to end on a capture file: one valid JSON object per event
// with the documented keys, the counts on standard error, and exit code 2 with a
// one-line error for bad input.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/pg_server.h"
#include "support/temp_dir.h"

namespace {

using bf::testing::runCommand;

// Path inside the build tree. The tests below skip when no file exists there, so a build without
// the tool does not fail them.
const std::string kTool = std::string(BF_BINARY_DIR) + "/tools/bf-query-events/bf-query-events";
const std::string kData = BF_TEST_DATA_DIR;

// ctest runs each test as a process of its own, in parallel: the files a test
// writes go in a directory of that process.
std::string scratch(const std::string& name) {
  static const bf::testing::TempDir dir("bf-tool-test");
  return dir.path() + "/" + name;
}

TEST(Tool, CaptureFileToJsonLines) {
  if (!std::filesystem::exists(kTool)) GTEST_SKIP() << "bf-query-events not built";
  const std::string err = scratch("bfqe.err");
  auto r = runCommand(kTool + " --binding 127.0.0.1:54329 --capture-mode auto " + kData +
                      "/a-psql-simple/capture.pcap 2>" + err);
  ASSERT_EQ(r.status, 0);
  std::istringstream lines(r.out);
  const std::vector<std::string> keys = {"ts",      "duration_us", "origin", "user",     "db",     "app",
                                         "conn_id", "action",      "verb",   "query_id", "digest", "text",
                                         "rows",    "warnings",    "errors", "slow",     "cursor", "tags"};
  int n = 0;
  bool sawUtf8 = false, sawError = false;
  for (std::string line; std::getline(lines, line); ++n) {
    const auto j = nlohmann::json::parse(line);
    ASSERT_EQ(j.size(), keys.size()) << line;
    for (const auto& k : keys) ASSERT_TRUE(j.contains(k)) << k;
    EXPECT_EQ(j["query_id"].get<std::string>().size(), 16u);
    EXPECT_EQ(j["ts"].get<std::string>().size(), 30u) << j["ts"];
    EXPECT_EQ(j["user"], "trustuser");
    EXPECT_EQ(j["conn_id"], "22374");
    EXPECT_TRUE(j["tags"].is_array());
    if (j["text"].get<std::string>().find("\xc3") != std::string::npos) sawUtf8 = true;
    if (j["errors"] == "22012") sawError = true;
  }
  EXPECT_EQ(n, 48);
  EXPECT_TRUE(sawError);
  (void)sawUtf8;
  std::ifstream e(err);
  std::stringstream es;
  es << e.rdbuf();
  EXPECT_NE(es.str().find("events: 48\nconnections: 1\nencrypted connections: 0\ndecode errors: 0\n"
                          "encrypted connections not read: 0\nduplicate segments: 0\nrejected frames: 0\n"),
            std::string::npos)
      << es.str();

  r = runCommand(kTool + " --binding 127.0.0.1:54329 " + kData + "/e-ssl/capture.pcap 2>&1 >/dev/null");
  EXPECT_NE(r.out.find("events: 0\nconnections: 1\nencrypted connections: 1\n"), std::string::npos) << r.out;
}

TEST(Tool, BadInputExitsWithTwo) {
  if (!std::filesystem::exists(kTool)) GTEST_SKIP() << "bf-query-events not built";
  const std::string notPcap = scratch("not-a-capture.txt");
  std::ofstream(notPcap) << "hello\n";
  const std::string cases[] = {
      kTool + " --binding 127.0.0.1:54329 /nonexistent/file.pcap",
      kTool + " --binding 127.0.0.1:54329 " + notPcap,
      kTool + " --binding not-a-binding:xyz " + kData + "/e-ssl/capture.pcap",
      kTool + " " + kData + "/e-ssl/capture.pcap",
      kTool + " --binding 127.0.0.1:54329 --capture-mode fast " + kData + "/e-ssl/capture.pcap",
  };
  for (const auto& c : cases) {
    auto r = runCommand(c + " 2>&1 >/dev/null; echo \"rc=$?\"");
    SCOPED_TRACE(c);
    const std::size_t rc = r.out.rfind("rc=");
    ASSERT_NE(rc, std::string::npos);
    EXPECT_EQ(r.out.substr(rc), "rc=2\n");
    const std::string msg = r.out.substr(0, rc);
    EXPECT_EQ(std::count(msg.begin(), msg.end(), '\n'), 1) << msg;
    EXPECT_EQ(msg.rfind("bf-query-events: ", 0), 0u) << msg;
  }
}

// A capture file's bytes: the 24-byte file header and its records, each a
// 16-byte record header and the frame.
struct CaptureFile {
  std::string header;
  std::vector<std::string> records;  // record header and frame
};

// Reads four bytes, lowest first: 14 01 00 00 in hex gives 0x114, or 276. The casts to uint8_t
// keep a byte such as 0xff from being sign-extended over the others, and the top byte is widened
// before its shift so that it cannot overflow int. The caller must make sure that at + 4 bytes
// exist.
std::uint32_t le32(const std::string& b, std::size_t at) {
  return static_cast<std::uint8_t>(b[at]) | static_cast<std::uint8_t>(b[at + 1]) << 8 |
         static_cast<std::uint8_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 3])) << 24;
}
// Overwrites four existing bytes in the order le32 reads them; the string does not grow.
void putLe32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

CaptureFile readCapture(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string all = ss.str();
  CaptureFile f;
  f.header = all.substr(0, 24);
  // Offset 8 of a record header holds the captured length, so a 60-byte frame makes a 76-byte
  // record. The loop stops when no full record header is left; substr shortens a last record whose
  // frame is incomplete.
  for (std::size_t at = 24; at + 16 <= all.size();) {
    const std::size_t len = 16 + le32(all, at + 8);
    f.records.push_back(all.substr(at, len));
    at += len;
  }
  return f;
}

void writeCapture(const std::string& path, const CaptureFile& f) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << f.header;
  for (const auto& r : f.records) out << r;
}

struct ToolRun {
  int status = 0;
  std::string out;
  std::string err;
};

ToolRun runTool(const std::string& file, const std::string& mode = "sync") {
  const std::string err = scratch("bfqe-run.err");
  auto r = runCommand(kTool + " --binding 127.0.0.1:54329 --capture-mode " + mode + " " + file + " 2>" + err);
  std::ifstream e(err);
  std::stringstream es;
  es << e.rdbuf();
  return {r.status, r.out, es.str()};
}

// A capture cut to 200 bytes a frame (tcpdump -s 200): its frames are used up
// to the cut and counted apart from rejected ones; what a cut took from a
// statement is flagged in its line, never a 1970 time stamp.
TEST(Tool, SnapLengthCutFramesAreUsedAndCounted) {
  if (!std::filesystem::exists(kTool)) GTEST_SKIP() << "bf-query-events not built";
  const ToolRun r = runTool(kData + "/snaplen/a-psql-simple-200.pcap");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("rejected frames: 0\ncut frames: 656\n"), std::string::npos) << r.err;
  std::istringstream lines(r.out);
  int n = 0, endUnknown = 0, textCut = 0, insertRows = -1;
  for (std::string line; std::getline(lines, line); ++n) {
    const auto j = nlohmann::json::parse(line);
    EXPECT_EQ(j["ts"].get<std::string>().rfind("2026-12-14T", 0), 0u) << line;
    if (j.contains("end_unknown")) {
      ++endUnknown;
      EXPECT_EQ(j["duration_us"], 1) << line;
    }
    if (j.contains("text_cut")) ++textCut;
    if (j["text"] == "INSERT INTO items VALUES (1, 'apple', 10), (2, 'banana', 20), (3, 'cherry', 30);")
      insertRows = j["rows"];
  }
  EXPECT_EQ(n, 48);
  EXPECT_GT(endUnknown, 0);
  EXPECT_GT(textCut, 0);
  EXPECT_EQ(insertRows, 3);
}

TEST(Tool, LateRetransmissionsAreCountedAsDuplicates) {
  if (!std::filesystem::exists(kTool)) GTEST_SKIP() << "bf-query-events not built";
  const std::string original = kData + "/a-psql-simple/capture.pcap";
  const std::string late = scratch("bfqe-late.pcap");
  auto made = runCommand("/usr/bin/python3 " + kData + "/../support/perturb_capture.py late " + original + " " + late +
                         " --seed 7 --rate 0.1");
  ASSERT_EQ(made.status, 0);
  const std::size_t n = std::stoul(made.out.substr(made.out.find(": ") + 2));  // "late: N segments altered"
  ASSERT_GT(n, 0u);
  const ToolRun want = runTool(original);
  const ToolRun got = runTool(late, "async");
  EXPECT_EQ(got.status, 0);
  EXPECT_NE(got.err.find("duplicate segments: " + std::to_string(n) + "\n"), std::string::npos) << got.err;
  // Only the durations may differ.
  auto withoutDurations = [](const std::string& lines) {
    std::istringstream in(lines);
    std::vector<nlohmann::json> out;
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line);
      j.erase("duration_us");
      out.push_back(j);
    }
    return out;
  };
  EXPECT_EQ(withoutDurations(got.out), withoutDurations(want.out));
}

TEST(Tool, CaptureCutInTheMiddleOfARecordIsReadUpToTheCutAndFails) {
  if (!std::filesystem::exists(kTool)) GTEST_SKIP() << "bf-query-events not built";
  const CaptureFile f = readCapture(kData + "/a-psql-simple/capture.pcap");
  ASSERT_GT(f.records.size(), 100u);
  // Whole records up to a point in the middle of the session, then a part of
  // the next one: of its header, or of its frame.
  CaptureFile whole = f;
  whole.records.resize(f.records.size() / 2);
  const std::string next = f.records[f.records.size() / 2];
  const std::string clean = scratch("bfqe-clean.pcap");
  writeCapture(clean, whole);
  const ToolRun want = runTool(clean);
  ASSERT_EQ(want.status, 0) << want.err;
  ASSERT_FALSE(want.out.empty());
  for (std::size_t part : {std::size_t{7}, std::size_t{16 + 10}}) {
    SCOPED_TRACE("cut after " + std::to_string(part) + " bytes of a record");
    CaptureFile cut = whole;
    cut.records.push_back(next.substr(0, part));
    const std::string path = scratch("bfqe-cut.pcap");
    writeCapture(path, cut);
    const ToolRun got = runTool(path);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, want.out);
    EXPECT_NE(got.err.find("pcap_loop: truncated dump file"), std::string::npos) << got.err;
    EXPECT_NE(got.err.find("events: "), std::string::npos) << got.err;
  }
}

TEST(Tool, LinuxCookedV2CaptureGivesTheSameEventsAndUnknownLinkTypesAreCounted) {
  if (!std::filesystem::exists(kTool)) GTEST_SKIP() << "bf-query-events not built";
  const std::string original = kData + "/a-psql-simple/capture.pcap";
  const CaptureFile f = readCapture(original);
  ASSERT_EQ(le32(f.header, 20), 1u);  // Ethernet
  // The same frames behind the 20-byte header tcpdump writes for "-i any".
  CaptureFile cooked = f;
  putLe32(cooked.header, 20, 276);
  for (auto& r : cooked.records) {
    const std::string frame = r.substr(16);
    std::string sll2(20, '\0');
    sll2[0] = frame[12];  // protocol type, from the Ethernet type
    sll2[1] = frame[13];
    sll2[7] = 1;     // interface index
    sll2[8] = 0x03;  // ARPHRD_LOOPBACK
    sll2[9] = 0x04;
    sll2[11] = 6;
    std::string rec = r.substr(0, 16) + sll2 + frame.substr(14);
    putLe32(rec, 8, le32(rec, 8) + 6);
    putLe32(rec, 12, le32(rec, 12) + 6);
    r = rec;
  }
  const std::string path = scratch("bfqe-sll2.pcap");
  writeCapture(path, cooked);
  const ToolRun want = runTool(original);
  for (const char* mode : {"sync", "async", "auto"}) {
    SCOPED_TRACE(mode);
    const ToolRun got = runTool(path, mode);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, want.out);
    EXPECT_NE(got.err.find("rejected frames: 0\n"), std::string::npos) << got.err;
  }

  // A link type the decoder does not know (raw IPv4, no link header): no
  // events, and the count says why.
  CaptureFile unknown = f;
  putLe32(unknown.header, 20, 228);
  for (auto& r : unknown.records) {
    std::string rec = r.substr(0, 16) + r.substr(16 + 14);
    putLe32(rec, 8, le32(rec, 8) - 14);
    putLe32(rec, 12, le32(rec, 12) - 14);
    r = rec;
  }
  writeCapture(path, unknown);
  const ToolRun none = runTool(path);
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "");
  EXPECT_NE(none.err.find("rejected frames: " + std::to_string(f.records.size()) + " (unkdlt " +
                          std::to_string(f.records.size()) + ")\n"),
            std::string::npos)
      << none.err;
}

}  // namespace
