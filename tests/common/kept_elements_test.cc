// Vectors of strings copied and shortened through the thread's spare
// elements: contents are those copied, and the storage comes back.

#include "common/kept_elements.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace bf {
namespace {

std::vector<std::string> names(std::size_t n, char c) {
  std::vector<std::string> v;
  for (std::size_t k = 0; k < n; ++k) v.push_back(std::string(40 + k, static_cast<char>(c + k)));
  return v;
}

TEST(KeptElements, CopiesReuseTheStorageOfElementsLetGo) {
  std::thread([] {  // a thread of its own: its spares start empty
    struct Step {
      std::size_t from;
      std::size_t to;
    };
    // Longer, shorter, empty and equal copies, one after another.
    const Step steps[] = {{0, 3}, {3, 1}, {1, 0}, {0, 2}, {2, 2}, {2, 4}, {4, 1}};
    std::vector<std::string> v;
    for (const Step& s : steps) {
      ASSERT_EQ(v.size(), s.from);
      const auto src = names(s.to, static_cast<char>('a' + s.to));
      AssignKept(v, src);
      EXPECT_EQ(v, src);
    }

    // Elements let go keep their storage for the next vector that grows.
    std::vector<std::string> a = names(3, 'x');
    const char* third = a[2].data();
    ShortenKept(a, 2);
    EXPECT_EQ(a, (std::vector<std::string>{names(3, 'x')[0], names(3, 'x')[1]}));
    std::vector<std::string> b;
    std::string& reused = AppendKept(b);
    EXPECT_EQ(reused.data(), third);
    reused.assign("short");
    EXPECT_EQ(b, (std::vector<std::string>{"short"}));
    const std::vector<std::string> two = {std::string(50, 'p'), std::string(60, 'q')};
    AssignKept(b, two);
    EXPECT_EQ(b, two);
  }).join();
}

TEST(KeptElements, SparesAreBounded) {
  std::thread([] {
    std::vector<std::string> big = names(kMaxSpareElements + 10, '!');
    ShortenKept(big, 0);
    EXPECT_TRUE(big.empty());
    EXPECT_EQ(SpareElements<std::string>().size(), kMaxSpareElements);
  }).join();
}

}  // namespace
}  // namespace bf
