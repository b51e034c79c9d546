// The profiling option's syntax and the heap profile conversion.
#include "runtime/profiler.h"

#include <gtest/gtest.h>

namespace bf::runtime {
namespace {

TEST(Profiler, OptionSyntax) {
  struct Case {
    const char* option;
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {"cpu/30s", ""},
      {"heap/1m", ""},
      {"cpu", "prof: option 'cpu' isn't type/duration"},
      {"cpu/1s/2s", "prof: option 'cpu/1s/2s' isn't type/duration"},
      {"cpu/soon", "prof: bad duration in option 'cpu/soon': "},
      {"block/1s", "prof: bad profile type in option 'block/1s'"},
      {"mutex/1s", "prof: bad profile type in option 'mutex/1s'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    auto r = ParseProfiling(c.option);
    // The Case table doubles as a switch: an empty error string selects the accept branch, any
    // other text the refusal branch.
    if (*c.error == 0) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      // rfind with start position 0 is a prefix test. It leaves room for text after the colon in
      // the 'cpu/soon' case, where the wording of the duration error isn't fixed here.
      EXPECT_EQ(r.error().text().rfind(c.error, 0), 0u) << r.error().text();
    }
  }
  EXPECT_EQ(ParseProfiling("heap/1m")->interval, kMinute);
}

// Each stack's "t*" line moves in front of its "@" line, the per-thread "t0" lines are dropped,
// and the first "t*" line becomes the header. Its 3: 300 is the sum of 1: 100 and 2: 200.
TEST(Profiler, HeapV2BecomesTheClassicForm) {
  const std::string v2 =
      "heap_v2/524288\n"
      "  t*: 3: 300 [0: 0]\n"
      "  t0: 3: 300 [0: 0]\n"
      "@ 0x1 0x2\n"
      "  t*: 1: 100 [0: 0]\n"
      "  t0: 1: 100 [0: 0]\n"
      "@ 0x3\n"
      "  t*: 2: 200 [0: 0]\n"
      "\n"
      "MAPPED_LIBRARIES:\n"
      "55-56 r-xp 0 08:01 1 /bin/agent\n";
  auto r = LegacyHeapProfile(v2);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r,
            "heap profile: 3: 300 [0: 0] @ heap_v2/524288\n"
            "1: 100 [0: 0] @ 0x1 0x2\n"
            "2: 200 [0: 0] @ 0x3\n"
            "\nMAPPED_LIBRARIES:\n"
            "55-56 r-xp 0 08:01 1 /bin/agent\n");
  // Text already in the classic form is refused, not passed through.
  EXPECT_FALSE(LegacyHeapProfile("heap profile: 1: 2 [3: 4]\n"));
}

}  // namespace
}  // namespace bf::runtime
