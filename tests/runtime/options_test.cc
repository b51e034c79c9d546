/*
 * Checks the helpers that turn raw option values into the numbers and addresses the sniffer works
 * with. They are called directly, without option parsing, and a fake device lookup makes the
 * binding results independent of the machine's interfaces.
 */
#include "runtime/options.h"

#include <mutex>

#include <gtest/gtest.h>

#include "log/log.h"
#include "support/log_capture.h"

namespace bf::runtime {
namespace {

using bf::testing::LogCapture;

TEST(SnifferOptions, SampleLengthClamping) {
  // A sample length outside 1 to 63488 becomes 63488; the important length is then raised to at
  // least the sample length and capped at 63488. So 4096/1000 gives 4096/4096, and -5/70000 gives
  // 63488 for both.
  struct Case {
    std::int64_t sample, important, wantSample, wantImportant;
  } cases[] = {
      {4096, 16384, 4096, 16384}, {100000, 16384, 63488, 63488}, {4096, 1000, 4096, 4096}, {0, 0, 63488, 63488},
      {-5, 70000, 63488, 63488},  {63488, 63488, 63488, 63488},  {63489, 1, 63488, 63488}, {1, 1, 1, 1},
  };
  for (const auto& c : cases) {
    auto s = c.sample;
    auto i = c.important;
    ClampSampleLengths(s, i);
    EXPECT_EQ(s, c.wantSample) << c.sample << "/" << c.important;
    EXPECT_EQ(i, c.wantImportant) << c.sample << "/" << c.important;
  }
}

TEST(SnifferOptions, CaptureModeWordsAndSubsamplingScale) {
  EXPECT_EQ(*CaptureModeNumber("sync"), 0);
  EXPECT_EQ(*CaptureModeNumber("ASYNC"), 1);
  EXPECT_EQ(*CaptureModeNumber("Auto"), 2);
  EXPECT_EQ(CaptureModeNumber("fast").error().text(), "Unknown capture mode");
  EXPECT_EQ(CaptureModeNumber("").error().text(), "Unknown capture mode");

  EXPECT_EQ(SubsamplingScale(0, true), 1u);
  EXPECT_EQ(SubsamplingScale(3, true), 8u);
  EXPECT_EQ(SubsamplingScale(3, false), 1u);
  EXPECT_EQ(SubsamplingScale(63, true), std::uint64_t{1} << 63);
  // Shifting a 64-bit value by 64 is undefined in C++, so this 0 cannot be left to a plain shift.
  EXPECT_EQ(SubsamplingScale(64, true), 0u);
}

TEST(SnifferOptions, InterfaceBindingExpansion) {
  auto devices = [](const std::string& pattern, bool ipv6) {
    std::vector<std::string> out;
    if (pattern == "eth0" || pattern == "eth.*") out.push_back("10.0.0.5");
    if (pattern == "eth.*") out.push_back("10.0.0.6");
    if ((pattern == "eth0" || pattern == "eth.*") && ipv6) out.push_back("2001:db8::5");
    return out;
  };
  struct Case {
    const char* text;
    bool ipv6;
    std::vector<std::string> want;
    const char* logLine;
  } cases[] = {
      {"eth0:5432", false, {"10.0.0.5:5432"}, "[INFO] pid[%d] parseIfaceBinding: \"eth0:5432\" -> [10.0.0.5:5432]"},
      {" eth0 : 5432 ", true, {"10.0.0.5:5432", "[2001:db8::5]:5432"}, "-> [10.0.0.5:5432 [2001:db8::5]:5432]"},
      {"eth0:5432,eth.*:5432", false, {"10.0.0.5:5432", "10.0.0.6:5432"}, "->"},
      {"eth0:0,eth0:65535,:5432,eth0:,eth0:54x,eth0:5432",
       false,
       {"10.0.0.5:5432"},
       "[WARN] pid[%d] parseIfaceBinding: invalid interface/port in "
       "\"eth0:0,eth0:65535,:5432,eth0:,eth0:54x,eth0:5432\"; "
       "result=[10.0.0.5:5432]"},
      {"eth0:65534", false, {"10.0.0.5:65534"}, "->"},
      {"nothing:1", false, {}, "-> []"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    LogCapture logs;
    EXPECT_EQ(ExpandInterfaceBindings(c.text, c.ipv6, devices), c.want);
    std::string want = c.logLine;
    // The process id is known only at run time, so it is filled in here.
    if (auto p = want.find("%d"); p != std::string::npos) want.replace(p, 2, std::to_string(getpid()));
    EXPECT_NE(logs.text().find(want), std::string::npos) << logs.text();
  }
}

}  // namespace
}  // namespace bf::runtime
