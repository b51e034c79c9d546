/*
 * Checks how a process-wide pattern cuts a query sample down to its matching comment text. Each
 * case sets the pattern first, then applies the comments to a copy of the sample.
 */
#include "digest/sample_comments.h"

#include <string>

#include <gtest/gtest.h>

namespace bf::digest {
namespace {

TEST(SampleComments, PatternRestrictsTheSampleText) {
  struct Case {
    const char* pattern;
    const char* text;
    const char* comments;
    bool changed;
    const char* want;
  };
  const Case cases[] = {
      {"", "select 1", "/* app:x */", false, "select 1"},
      {"*", "", "/* app:x */", false, ""},
      {"*", "select 1", "", true, ""},
      {"*", "select 1 /* app:x */", "/* app:x */", true, "/* app:x */"},
      {"app:[a-z]+", "select 1", "/* app:web user:7 */", true, "/* app:web */"},
      {"/\\*[^*]*", "select 1", "/* app:web */", true, "/* app:web  */"},
      {"[a-z:]+\\*/", "select 1", "/* app:web*/", true, "/* app:web*/"},
      {"nomatch", "select 1", "/* app:web */", true, ""},
      {"x*", "select 1", "/* app */", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    ASSERT_TRUE(SetQueryCommentPattern(c.pattern).ok());
    std::string text = c.text;
    EXPECT_EQ(ApplyCommentsToSample(text, c.comments), c.changed);
    EXPECT_EQ(text, c.want);
  }
  auto bad = SetQueryCommentPattern("(");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "Invalid query-comment-pattern regexp \"(\" : missing ): (");
  EXPECT_TRUE(QueryCommentPatternSet()) << "a bad pattern keeps the old setting";
  ASSERT_TRUE(SetQueryCommentPattern("").ok());
  EXPECT_FALSE(QueryCommentPatternSet());
}

}  // namespace
}  // namespace bf::digest
