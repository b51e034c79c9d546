#include <gtest/gtest.h>

#include "digest/digestlevel.h"

namespace bf::digest {
namespace {

TEST(LevelTest, IncreaseStopsAtHighestStepAndJoinsDecoderDigests) {
  ResetSettingsForTest();
  Level& level = PgsqlLevel();
  level.Reset();
  EXPECT_EQ(uint32_t(CurrentLevelFlags()), 0u);
  const char* q = "select aaaa, bbbb, cccc from t";
  EXPECT_EQ(pgsql::CustomDigest(q, 0).digest, "select aaaa, bbbb, cccc from t");

  EXPECT_TRUE(level.Increase());
  EXPECT_EQ(level.step(), 1);
  EXPECT_EQ(uint32_t(CurrentLevelFlags()), 0x2A0u);
  EXPECT_FALSE(level.Increase());
  EXPECT_EQ(level.step(), 1);
  EXPECT_EQ(pgsql::CustomDigest(q, 0).digest, "select <columns> from t");
  // The default PostgreSQL digest (notifications) keeps its fixed flags.
  EXPECT_EQ(pgsql::Digest(q).digest, "select aaaa, bbbb, cccc from t");

  level.Reset();
  EXPECT_EQ(uint32_t(CurrentLevelFlags()), 0u);
  EXPECT_TRUE(level.Increase());
  level.Reset();

  EXPECT_EQ(LevelForAgent("bf_pgsql_query"), &PgsqlLevel());
  EXPECT_EQ(LevelForAgent("bf_mysql_query"), nullptr);
}

TEST(LevelTest, PgsqlEntryPointsFlags) {
  ResetSettingsForTest();
  // The default digest treats double quotes as identifier quotes; the custom
  // digest only adds the PostgreSQL flag to the caller's.
  EXPECT_EQ(pgsql::Digest("select \"A 1\"").digest, "select \"a ?\"");
  EXPECT_EQ(pgsql::CustomDigest("select \"A 1\"", 0).digest, "select \"a ?\"");
  EXPECT_EQ(pgsql::CustomDigest("select $$x$$", 0).digest, "select ?");
  auto r = pgsql::CustomDigest("/* a=b */ select 1", kKeepComments | kDigestTagValues);
  EXPECT_EQ(r.comments, "/*  a=b */");
  EXPECT_EQ(r.tags.size(), 1u);
}

}  // namespace
}  // namespace bf::digest
