// Runs the bf-pcap-dump program as a process.

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "capture/corpus.h"

namespace bf::capture {
namespace {

using namespace bf::capture::testing;

// Holds the outcome of one run; exitCode stays -1 when the program did not exit by itself.
struct ToolRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs the tool through the shell, so args may carry quoted parts such as a filter with spaces.
// The two output streams go to separate files, which are read back and then removed.
ToolRun runDump(const std::string& args) {
  const auto dir = std::filesystem::temp_directory_path();
  // The process id keeps test processes running at the same time apart; runs within one process
  // reuse the names one after another.
  const std::string out = (dir / ("bf-pcap-dump-out-" + std::to_string(getpid()))).string();
  const std::string err = (dir / ("bf-pcap-dump-err-" + std::to_string(getpid()))).string();
  const std::string cmd = std::string(BF_BINARY_DIR) + "/tools/bf-pcap-dump/bf-pcap-dump " + args + " >" + out + " 2>" +
                          err + " </dev/null";
  const int status = std::system(cmd.c_str());
  ToolRun r;
  // The raw status also encodes signals, so the exit code is valid only after WIFEXITED.
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = slurp(out);
  r.err = slurp(err);
  std::filesystem::remove(out);
  std::filesystem::remove(err);
  return r;
}

// Counts newline characters, so a last line without one is not counted.
int lines(const std::string& s) {
  int n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

// A capture cut by a snap length of 96 bytes: every frame is decoded, the cut
// ones say how many payload bytes they lack and are counted apart.
TEST(PcapDumpTool, FramesCutByTheSnapLengthAreDecodedAndCounted) {
  const ToolRun r = runDump(std::string(BF_TEST_DATA_DIR) + "/snaplen/d-auth-cancel-96.pcap");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "frames: 138\nok: 138\ncut: 32\n");
  int missing = 0;
  for (std::size_t at = r.out.find(" missing "); at != std::string::npos; at = r.out.find(" missing ", at + 1)) ++missing;
  EXPECT_EQ(missing, 32);
  EXPECT_NE(r.out.find("flags P. len 30 missing 38\n"), std::string::npos) << r.out.substr(0, 400);
}

TEST(PcapDumpTool, BadInputIsOneLineAndExitCodeTwo) {
  const std::string notPcap = (std::filesystem::temp_directory_path() / "bf-pcap-dump-not-a-capture").string();
  std::ofstream(notPcap) << "plain text\n";
  const std::string good = std::string(BF_TEST_DATA_DIR) + "/e-ssl/capture.pcap";
  struct Case {
    const char* name;
    std::string args;
    const char* text;
  };
  const Case cases[] = {
      {"missing_file", "/nonexistent/x.pcap", "No such file"},
      {"not_a_capture", notPcap, "unknown file format"},
      {"bad_filter", "--filter 'tcp port' " + good, "syntax error"},
      {"bad_device", "--device bf-no-such-dev0", "bf-no-such-dev0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolRun r = runDump(c.args);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(r.out.empty());
    // A result of 0 from rfind with start 0 means the message begins with the program name.
    EXPECT_EQ(r.err.rfind("bf-pcap-dump: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
    EXPECT_EQ(lines(r.err), 1) << r.err;
  }
  std::filesystem::remove(notPcap);
  // With no arguments the exit code is also 2, but the text is not checked here.
  const ToolRun usage = runDump("");
  EXPECT_EQ(usage.exitCode, 2);
}

TEST(PcapDumpTool, PrintsEverySegmentOfARealCapture) {
  const auto expected = loadExpected();
  for (const char* scenario : {"d-auth-cancel", "e-ssl"}) {
    SCOPED_TRACE(scenario);
    const ToolRun r = runDump(std::string(BF_TEST_DATA_DIR) + "/" + scenario + "/capture.pcap");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto& exp = expected.at(scenario);
    // Standard output carries one line per frame and nothing else; the totals go to standard
    // error.
    EXPECT_EQ(lines(r.out), static_cast<int>(exp.frames));
    EXPECT_NE(r.err.find("frames: " + std::to_string(exp.frames) + "\n"), std::string::npos) << r.err;
    // An ok count equal to the frame count means that no frame failed to decode.
    EXPECT_NE(r.err.find("ok: " + std::to_string(exp.frames) + "\n"), std::string::npos) << r.err;
    // "<time> <src> > <dst> seq N ack N flags F len N"
    std::map<std::string, std::uint64_t> bytes;
    std::istringstream in(r.out);
    std::string time, src, arrow, dst, kSeq, seq, kAck, ack, kFlags, flags, kLen;
    std::uint64_t len = 0;
    // The k-prefixed strings swallow the label words. Extraction fails at the end of the output or
    // at a malformed line, and in the second case the totals below no longer match.
    while (in >> time >> src >> arrow >> dst >> kSeq >> seq >> kAck >> ack >> kFlags >> flags >> kLen >> len) {
      bytes[src + " " + dst] += len;
    }
    EXPECT_EQ(bytes, exp.bytes);
  }
  const ToolRun first = runDump(std::string(BF_TEST_DATA_DIR) + "/e-ssl/capture.pcap");
  EXPECT_EQ(first.out.substr(0, first.out.find('\n')),
            "2026-12-14T04:42:08.231865000Z 127.0.0.1:58390 > 127.0.0.1:54329 seq 3769565069 ack 0 flags S len 0");
}

TEST(PcapDumpTool, FilterSelectsSegments) {
  // Only the server's side has source port 54329, so each printed line must show it before the
  // arrow.
  const ToolRun r = runDump("--filter 'tcp src port 54329' " + std::string(BF_TEST_DATA_DIR) + "/e-ssl/capture.pcap");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Without this check an empty output would pass, because the loop below would have nothing to
  // test.
  ASSERT_GT(lines(r.out), 0);
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) EXPECT_NE(line.find(" 127.0.0.1:54329 > "), std::string::npos) << line;
}

}  // namespace
}  // namespace bf::capture
