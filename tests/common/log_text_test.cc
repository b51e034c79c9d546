#include "common/log_text.h"

#include <gtest/gtest.h>

namespace bf {
namespace {

TEST(LogTextTest, UrlPasswordsAreMasked) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"http://user:SECRET@proxy:3128", "http://user:xxxxx@proxy:3128"},
      {"bad proxy: socks5://u:p@h:1/x?y=1", "bad proxy: socks5://u:xxxxx@h:1/x?y=1"},
      {"a,http://a:b@c,https://d:e@f/g", "a,http://a:xxxxx@c,https://d:xxxxx@f/g"},
      {"http://user@proxy:3128", "http://user@proxy:3128"},           // no password
      {"http://proxy:3128/a@b", "http://proxy:3128/a@b"},             // '@' in the path
      {"http://u:p@ss@host/", "http://u:xxxxx@host/"},               // '@' in the password
      {"Get \"https://u:pw@127.0.0.1:1/api\": refused", "Get \"https://u:xxxxx@127.0.0.1:1/api\": refused"},
      {"no url here: a:b@c", "no url here: a:b@c"},
      {"://:@", "://:xxxxx@"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(MaskUrlPasswords(c.in), c.out);
  }
  EXPECT_FALSE(MayHoldUrlPassword("select 1 -- a@b"));
}

TEST(LogTextTest, LongTextsAreCutAtACharacter) {
  EXPECT_EQ(ClipForLog("short", 10), "short");
  const std::string big(10 << 20, '9');
  const std::string cut = ClipForLog(big);
  EXPECT_EQ(cut, std::string(256, '9') + "... (10485760 bytes)");
  // "é" is two bytes: the cut falls before it rather than inside it.
  EXPECT_EQ(ClipForLog("ab\xC3\xA9", 3), "ab... (4 bytes)");
}

}  // namespace
}  // namespace bf
