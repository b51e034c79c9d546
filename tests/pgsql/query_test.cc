// Simple and extended query protocol, prepared statements and query events.

#include <thread>

#include <gtest/gtest.h>

#include "digest/digest.h"
#include "wire.h"

namespace bf::pgsql {
namespace {

using namespace testing;  // NOLINT

constexpr std::int64_t kT0 = 1700000000000000000LL;
constexpr std::int64_t kMs = 1000000;

std::string selectOne(std::string_view v = "1") {
  return RowDesc({"x"}) + DataRow(v) + Complete("SELECT 1") + Ready();
}

// Restores the process-wide settings a test changes.
struct SettingsGuard {
  ~SettingsGuard() {
    SetKeepText(true);
    SetMaxPrepStmts(500);
    SetTagWithConnIdLevel(0);
  }
};

TEST(SimpleQuery, SelectOne) {
  Conn c;
  c.login();
  c.request(Query("SELECT 1"), kT0);
  c.response(selectOne(), kT0 + 3 * kMs);
  auto evts = c.events();
  ASSERT_EQ(evts.size(), 1u);
  auto& e = *evts[0];
  EXPECT_EQ(e.Action(), "query");
  EXPECT_EQ(e.Verb(), "select");
  EXPECT_EQ(e.AffectedRows(), 1u);
  EXPECT_EQ(e.Duration(), Duration(3 * kMs));
  EXPECT_EQ(e.Timestamp(), Time::fromUnixNanos(kT0));
  EXPECT_EQ(e.Digest(), digest::pgsql::Digest("SELECT 1").digest);
  EXPECT_EQ(e.QueryID(), digest::QueryId(e.Digest()));
  EXPECT_EQ(e.Error(), "");
  EXPECT_FALSE(e.IsCursorOp());
  EXPECT_FALSE(e.SlowQueryFlag());
  EXPECT_TRUE(e.Tags().empty());
}

// A statement that sets a password keeps its digest and query id, while its
// text carries the mask instead of the password.
TEST(SimpleQuery, PasswordMaskedInTextOnly) {
  const std::string sql = "ALTER ROLE app WITH ENCRYPTED PASSWORD 'it''s-secret' LOGIN";
  Conn c;
  c.login();
  c.request(Query(sql), kT0);
  c.response(Complete("ALTER ROLE") + Ready(), kT0 + kMs);
  auto evts = c.events();
  ASSERT_EQ(evts.size(), 1u);
  EXPECT_EQ(evts[0]->Text(), "ALTER ROLE app WITH ENCRYPTED PASSWORD '********' LOGIN");
  EXPECT_EQ(evts[0]->Digest(), digest::pgsql::Digest(sql).digest);
  EXPECT_EQ(evts[0]->QueryID(), digest::QueryId(evts[0]->Digest()));
}

TEST(SimpleQuery, ResponseAtTheSameInstantGetsShortestDuration) {
  Conn c;
  c.login();
  c.request(Query("SELECT 1"), kT0);
  c.response(selectOne(), kT0);
  EXPECT_EQ(c.events()[0]->Duration(), Duration(1000));
}

TEST(SimpleQuery, CommandTags) {
  struct Case {
    const char* sql;
    std::string response;
    std::uint64_t rows;
    const char* verb;
  };
  const Case cases[] = {
      {"INSERT INTO t VALUES (1),(2); UPDATE t SET a=1", Complete("INSERT 0 2") + Complete("UPDATE 3") + Ready(), 5,
       "insert"},
      {"SELECT a FROM t", RowDesc({"a"}) + DataRow("1") + DataRow("2") + Complete("SELECT") + Ready(), 2, "select"},
      {"DELETE FROM t", Complete("DELETE 7") + Ready(), 7, "delete"},
      {"FETCH 3 FROM c", Complete("FETCH 3") + Ready(), 3, "fetch"},
      {"MOVE 4 IN c", Complete("MOVE 4") + Ready(), 4, "move"},
      {"COPY t TO STDOUT",
       Be('H').i8(0).i16(0).str() + Be('d').raw("1\n").str() + Be('d').raw("2\n").str() + Be('c').str() +
           Complete("COPY") + Ready(),
       2, "copy"},
      {"COPY t TO STDOUT",
       Be('H').i8(0).i16(0).str() + Be('d').raw("1\n").str() + Be('c').str() + Complete("COPY 1") + Ready(), 1, "copy"},
      {"BEGIN", Complete("BEGIN") + Ready('T'), 0, "begin"},
      {"SELECT 1; SELECT 2",
       RowDesc({"a"}) + DataRow("1") + Complete("SELECT 1") + RowDesc({"b"}) + DataRow("2") + Complete("SELECT 1") +
           Ready(),
       2, "select"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.sql);
    Conn c;
    c.login();
    c.request(Query(tc.sql));
    c.response(tc.response);
    auto evts = c.events();
    ASSERT_EQ(evts.size(), 1u);
    EXPECT_EQ(evts[0]->AffectedRows(), tc.rows);
    EXPECT_EQ(evts[0]->Verb(), tc.verb);
    EXPECT_NE(c.dec().state(), ST_CORRUPTED);
  }
}

TEST(SimpleQuery, BadTagsCorrupt) {
  for (const char* tag : {"INSERT 0", "UPDATE x", "SELECT -1"}) {
    SCOPED_TRACE(tag);
    Conn c;
    c.login();
    c.request(Query("UPDATE t SET a=1"));
    c.response(Complete(tag) + Ready());
    EXPECT_EQ(c.dec().state(), ST_CORRUPTED);
  }
}

TEST(SimpleQuery, SelectTagRaisesServerVersion) {
  Conn c;
  c.request(Startup({{"user", "u"}}));
  c.response(AuthOk() + Ready());
  EXPECT_EQ(c.dec().serverVersion(), 0u);
  c.request(Query("SELECT 1"));
  c.response(selectOne());
  EXPECT_EQ(c.dec().serverVersion(), 9000u);
}

TEST(SimpleQuery, Errors) {
  struct Case {
    const char* sql;
    std::string response;
    const char* errors;
    const char* digest;  // nullptr: the statement's own
  };
  const Case cases[] = {
      {"SELECT * FROM nope", Error("42P01") + Ready(), "42P01", nullptr},
      {"SELEC 1", Error("42601") + Ready(), "42601", "malformed query"},
      {"SELECT 1/0; SELECT 1", RowDesc({"a"}) + Error("22012") + Ready(), "22012", nullptr},
      {"DO x", Error("42601") + Error("42601") + Ready(), "42601_42601", nullptr},
      {"SELECT pg_sleep(5)", RowDesc({"a"}) + Error("57014", "ERROR", "canceling statement") + Ready(), "57014",
       nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.sql);
    Conn c;
    c.login();
    c.request(Query(tc.sql));
    c.response(tc.response);
    auto evts = c.events();
    ASSERT_EQ(evts.size(), 1u);
    EXPECT_EQ(evts[0]->Error(), tc.errors);
    if (tc.digest) {
      EXPECT_EQ(evts[0]->Digest(), tc.digest);
      EXPECT_EQ(evts[0]->Verb(), "unknown");
      EXPECT_EQ(evts[0]->QueryID(), digest::QueryId("malformed query"));
    } else {
      EXPECT_EQ(evts[0]->Digest(), digest::pgsql::Digest(tc.sql).digest);
    }
  }
}

TEST(SimpleQuery, ErrorLayoutFaultsCorrupt) {
  const std::string good = Error("42P01");
  const std::pair<const char*, std::string> cases[] = {
      {"extra data", Msg('E').raw(good.substr(5)).raw("x").str()},
      {"unexpected EOM", Be('E').i8('S').cstr("ERROR").i8('C').cstr("42P01").str()},
      {"unexpected EOM-M", Be('E').i8('S').cstr("ERROR").i8('M').raw("abc").str()},
  };
  for (auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    Conn c;
    c.login();
    c.request(Query("SELECT 1"));
    c.response(bytes + Ready());
    EXPECT_EQ(c.dec().state(), ST_CORRUPTED);
  }
}

TEST(SimpleQuery, OnlyWarningNoticesCountAsWarnings) {
  struct Case {
    const char* name;
    const char* s;  // the severity as the server's language has it
    const char* v;  // the untranslated severity, or none (servers before 9.6)
    uint32_t warnings;
  };
  const Case cases[] = {
      {"DROP TABLE IF EXISTS draws a NOTICE", "NOTICE", "NOTICE", 0},
      {"INFO", "INFO", "INFO", 0},
      {"LOG", "LOG", "LOG", 0},
      {"DEBUG", "DEBUG", "DEBUG", 0},
      {"RAISE WARNING", "WARNING", "WARNING", 1},
      {"a translated WARNING", "WARNUNG", "WARNING", 1},
      {"a translated NOTICE", "HINWEIS", "NOTICE", 0},
      {"WARNING from a server without V", "WARNING", nullptr, 1},
      {"NOTICE from a server without V", "NOTICE", nullptr, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Conn c;
    c.login();
    c.request(Query("DO $$BEGIN RAISE WARNING 'w'; END$$"));
    Msg n('N');
    n.i8('S').cstr(tc.s);
    if (tc.v) n.i8('V').cstr(tc.v);
    n.i8('C').cstr("01000").i8('M').cstr("careful").i8(0);
    // Two notices: the count is per notice.
    c.response(n.str() + n.str() + Complete("DO") + Ready());
    auto evts = c.events();
    ASSERT_EQ(evts.size(), 1u);
    EXPECT_EQ(evts[0]->Warnings(), 2 * tc.warnings);
    EXPECT_EQ(evts[0]->Error(), "");
  }
}

TEST(SimpleQuery, EmptyQuery) {
  Conn c;
  c.login();
  c.request(Query(";"));
  c.response(Be('I').str() + Ready());
  auto evts = c.events();
  ASSERT_EQ(evts.size(), 1u);
  EXPECT_EQ(evts[0]->Text(), ";");
}

TEST(SimpleQuery, RowDescriptionLimits) {
  Conn c;
  c.login();
  c.request(Query("SELECT 1"));
  Msg m('T');
  m.i16(1601);
  for (int i = 0; i < 1601; ++i) m.cstr("").raw(std::string(18, '\0'));
  c.response(m.str() + Ready());
  EXPECT_EQ(c.dec().state(), ST_CORRUPTED);
}

TEST(SimpleQuery, FunctionCall) {
  Conn c;
  c.login();
  c.request(Fe('F').i32(1598).i16(0).i16(1).i32(4).i32(5).i16(0).str());
  c.response(Be('V').i32(4).i32(1).str() + Ready());
  auto evts = c.events();
  ASSERT_EQ(evts.size(), 1u);
  EXPECT_EQ(evts[0]->Digest(), "function oid 1598");
  EXPECT_EQ(evts[0]->Verb(), "function");
  EXPECT_EQ(evts[0]->QueryID(), digest::QueryId("function oid 1598"));
  EXPECT_TRUE(evts[0]->TextIsEmpty());
}

TEST(SimpleQuery, KeepTextOff) {
  SettingsGuard g;
  SetKeepText(false);
  Conn c;
  c.login();
  c.request(Query("SELECT 1"));
  c.response(selectOne());
  auto evts = c.events();
  ASSERT_EQ(evts.size(), 1u);
  EXPECT_EQ(evts[0]->Text(), "");
  EXPECT_EQ(evts[0]->TextEmptyReason(), "sampling-disabled");
}

TEST(SimpleQuery, Notification) {
  Conn c;
  c.login();
  c.request(Query("NOTIFY chan, 'hi'"));
  c.response(Complete("NOTIFY") + Be('A').i32(99).cstr("chan").cstr("hi").str() + Ready());
  auto evts = c.events();
  ASSERT_EQ(evts.size(), 2u);
  EXPECT_EQ(evts[0]->Action(), "execute");
  EXPECT_EQ(evts[0]->Digest(), digest::pgsql::Digest("listen chan").digest);
  EXPECT_TRUE(evts[0]->IsCursorOp());
  EXPECT_EQ(evts[0]->AffectedRows(), 1u);
  EXPECT_EQ(evts[1]->Verb(), "notify");
}

TEST(SimpleQuery, CopyFromStdin) {
  Conn c;
  c.login();
  c.request(Query("COPY t FROM STDIN"));
  c.response(Be('G').i8(0).i16(0).str());
  c.request(Fe('d').raw("1\n2\n3\n").str() + Fe('c').str());
  c.response(Complete("COPY 3") + Ready());
  auto evts = c.events();
  ASSERT_EQ(evts.size(), 1u);
  EXPECT_EQ(evts[0]->AffectedRows(), 3u);
  EXPECT_EQ(evts[0]->Verb(), "copy");
}

TEST(SqlPrepare, PrepareExecuteDeallocate) {
  Conn c;
  c.login();
  c.request(Query("PREPARE myplan(int) AS SELECT a FROM t WHERE b = $1"));
  c.response(Complete("PREPARE") + Ready());
  c.request(Query("EXECUTE myplan(1)"));
  c.response(RowDesc({"a"}) + DataRow("5") + Complete("SELECT 1") + Ready());
  c.request(Query("/* x */ DEALLOCATE  MyPlan"));
  c.response(Complete("DEALLOCATE") + Ready());
  auto evts = c.events();
  ASSERT_EQ(evts.size(), 3u);
  EXPECT_EQ(evts[0]->Action(), "prepare");
  EXPECT_EQ(evts[1]->Action(), "execute");
  EXPECT_EQ(evts[1]->Verb(), "select");
  EXPECT_EQ(evts[1]->QueryID(), evts[0]->QueryID());
  EXPECT_EQ(evts[1]->Digest(), evts[0]->Digest());
  EXPECT_EQ(evts[1]->Text(), "EXECUTE myplan(1)");
  EXPECT_EQ(evts[2]->Action(), "close");
  EXPECT_FALSE(c.dec().prepStmts().hasStatement("myplan"));
}

TEST(SqlPrepare, DeallocateAllEmptiesTheStore) {
  Conn c;
  c.login();
  c.request(Parse("s1", "SELECT 1") + Bind("p1", "s1", {}) + Sync());
  c.response(ParseComplete() + BindComplete() + Ready());
  c.request(Query("PREPARE q AS SELECT 2"));
  c.response(Complete("PREPARE") + Ready());
  EXPECT_EQ(c.dec().prepStmts().statementCount(), 2u);
  c.request(Query("DEALLOCATE ALL"));
  c.response(Complete("DEALLOCATE ALL") + Ready());
  EXPECT_EQ(c.dec().prepStmts().statementCount(), 0u);
  EXPECT_EQ(c.dec().prepStmts().portalCount(), 0u);
}

TEST(Extended, UnnamedStatementIsNotReportedAsPrepare) {
  Conn c;
  c.login();
  c.request(Parse("", "SELECT $1") + Bind("", "", {{"42"}}) + Describe('P', "") + Execute("") + Sync(), kT0);
  c.response(ParseComplete() + BindComplete() + RowDesc({"x"}) + DataRow("42") + Complete("SELECT 1") + Ready(),
             kT0 + 2 * kMs);
  auto evts = c.events();
  ASSERT_EQ(evts.size(), 1u);
  EXPECT_EQ(evts[0]->Action(), "execute");
  EXPECT_EQ(evts[0]->Verb(), "select");
  EXPECT_EQ(evts[0]->AffectedRows(), 1u);
  EXPECT_EQ(evts[0]->Text(), "SELECT '42'");
  EXPECT_EQ(evts[0]->Duration(), Duration(2 * kMs));
  EXPECT_EQ(c.dec().pendingCount(), 0u);
}

// Clients parse each of their statements into the unnamed statement before
// every execution. Parsing it again drops its portals; a text seen recently is
// installed again with what was made for it, unless the parameter types or the
// digest settings changed.
TEST(Extended, ReparsedUnnamedStatement) {
  Conn c;
  c.login();
  auto run = [&c](const std::string& sql, std::vector<std::uint32_t> oids, std::vector<Param> params) {
    c.request(Parse("", sql, oids) + Bind("", "", params) + Execute("") + Sync());
    c.response(ParseComplete() + BindComplete() + Complete("SELECT 1") + Ready());
  };
  const std::string a = "/* app=web */ SELECT $1", b = "SELECT $1 + 0";
  run(a, {}, {{"1"}});
  run(b, {23}, {{std::string("\0\0\0\x08", 4), true}});
  run(a, {}, {{"2"}});
  c.request(Parse("", a) + Execute("") + Sync());  // the portal went with the reparse
  c.response(ParseComplete() + Complete("SELECT 1") + Ready());
  run(a, {23}, {{std::string("\0\0\0\x07", 4), true}});
  digest::AddBlacklistedTag("app");
  run(a, {}, {{"3"}});
  digest::ResetSettingsForTest();
  auto evts = c.events();
  ASSERT_EQ(evts.size(), 6u);
  EXPECT_EQ(evts[0]->Text(), "/* app=web */ SELECT '1'");
  EXPECT_EQ(evts[0]->Tags(), (std::vector<digest::Tag>{{"app", "web"}}));
  EXPECT_EQ(evts[1]->Text(), "SELECT 8 + 0");
  EXPECT_NE(evts[1]->QueryID(), evts[0]->QueryID());
  EXPECT_EQ(evts[2]->Text(), "/* app=web */ SELECT '2'");
  EXPECT_EQ(evts[2]->QueryID(), evts[0]->QueryID());
  EXPECT_EQ(evts[2]->Tags(), evts[0]->Tags());
  EXPECT_EQ(evts[3]->Digest(), "unknown prepared statement");
  EXPECT_EQ(evts[4]->Text(), "/* app=web */ SELECT 7");
  EXPECT_EQ(evts[5]->Text(), "/* app=web */ SELECT '3'");
  EXPECT_TRUE(evts[5]->Tags().empty()) << "digest settings changed since the text was first parsed";
  EXPECT_EQ(c.dec().prepStmts().statementCount(), 1u);
  EXPECT_EQ(c.dec().prepStmts().portalCount(), 1u);

  // A reparse that fails is reported like a first Parse: with the statement's
  // digest, tags and text.
  run(b, {23}, {{std::string("\0\0\0\x08", 4), true}});
  ASSERT_EQ(c.events().size(), 1u);
  c.request(Parse("", b, {23}) + Bind("", "", {{std::string("\0\0\0\x08", 4), true}}) + Execute("") + Sync());
  c.response(Error("42P01") + Ready());
  auto failed = c.events();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]->Action(), "prepare");
  EXPECT_EQ(failed[0]->Error(), "42P01");
  EXPECT_EQ(failed[0]->QueryID(), evts[1]->QueryID());
  EXPECT_EQ(failed[0]->Digest(), evts[1]->Digest());
  EXPECT_EQ(failed[0]->Text(), b);
}

TEST(Extended, RebuiltTexts) {
  struct Case {
    const char* name;
    std::string sql;
    std::vector<std::uint32_t> oids;
    std::vector<Param> params;
    const char* want;
  };
  const Case cases[] = {
      {"text", "SELECT $1", {}, {{"42"}}, "SELECT '42'"},
      {"binary int4", "SELECT $1", {23}, {{std::string("\0\0\0\x2a", 4), true}}, "SELECT 42"},
      {"null", "SELECT $1", {}, {{std::nullopt}}, "SELECT NULL"},
      {"quote cannot escape", "SELECT $1", {}, {{"x'); DROP TABLE t; --"}}, "SELECT E'x\\'); DROP TABLE t; --'"},
      {"backslash", "SELECT $1", {}, {{"a\\'"}}, "SELECT E'a\\\\\\''"},
      {"order", "SELECT $2, $1, $2", {}, {{"a"}, {"b"}}, "SELECT 'b', 'a', 'b'"},
      {"in order", "SELECT $1 + $2, $3", {}, {{"1"}, {"a\tb"}, {std::nullopt}}, "SELECT '1' + E'a\\tb', NULL"},
      {"unused value", "SELECT $2", {}, {{"a"}, {"b"}}, "SELECT 'b'"},
      {"dollar quoting", "SELECT $$x$$, $1", {}, {{"a"}}, ""},
      {"placeholder above count", "SELECT $2", {}, {{"a"}}, ""},
      {"dollar zero", "SELECT $0", {}, {{"a"}}, ""},
      {"password parameter masked", "ALTER ROLE r PASSWORD $1", {}, {{"s3cret"}}, "ALTER ROLE r PASSWORD '********'"},
      {"escaped password parameter masked", "ALTER USER r ENCRYPTED PASSWORD $1 VALID UNTIL $2", {},
       {{"it's\\"}, {"infinity"}}, "ALTER USER r ENCRYPTED PASSWORD '********' VALID UNTIL 'infinity'"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Conn c;
    c.login();
    c.request(Parse("s1", tc.sql, tc.oids) + Bind("", "s1", tc.params) + Execute("") + Sync());
    c.response(ParseComplete() + BindComplete() + Complete("SELECT 1") + Ready());
    auto evts = c.events();
    ASSERT_EQ(evts.size(), 2u);
    EXPECT_EQ(evts[0]->Action(), "prepare");
    EXPECT_EQ(evts[0]->Text(), tc.sql);
    EXPECT_EQ(evts[1]->Text(), tc.want);
  }
}

// The fan-out hands one event to several consumers: they may ask for a rebuilt
// text at the same time, and each must get all of it. The portal is rebound
// first, so that the event holds the only reference to its text.
TEST(Extended, RebuiltTextReadByConsumersAtOnce) {
  Conn c;
  c.login();
  c.request(Parse("s1", "SELECT $1") + Bind("", "s1", {{"42"}}) + Execute("") + Sync());
  c.response(ParseComplete() + BindComplete() + Complete("SELECT 1") + Ready());
  c.request(Bind("", "s1", {{"7"}}) + Execute("") + Sync());
  c.response(BindComplete() + Complete("SELECT 1") + Ready());
  auto evts = c.events();
  ASSERT_EQ(evts.size(), 3u);
  query::QueryEvent& first = *evts[1];
  std::string seen[2];
  bool empty[2] = {true, true};
  std::thread readers[2];
  for (int i = 0; i < 2; ++i)
    readers[i] = std::thread([&, i] {
      empty[i] = first.TextIsEmpty();
      seen[i] = first.Text();
    });
  for (auto& t : readers) t.join();
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(empty[i]);
    EXPECT_EQ(seen[i], "SELECT '42'");
  }
  EXPECT_EQ(evts[2]->Text(), "SELECT '7'");
}

// An executed statement's text is rebuilt from what the event itself carries:
// it comes out right when read only after its statement was closed and a new
// one took its name. A statement's first Bind that keeps values fixes its
// parameter count, so a later Bind with another count gets no text, whether
// or not anything read the earlier texts.
TEST(Extended, RebuiltTextsOutliveTheirStatement) {
  Conn c;
  c.login();
  c.request(Parse("s1", "SELECT $1") + Bind("", "s1", {{"42"}}) + Execute("") + Sync());
  c.response(ParseComplete() + BindComplete() + Complete("SELECT 1") + Ready());
  c.request(Close('S', "s1") + Parse("s1", "SELECT $1 + $2") + Bind("", "s1", {{"7"}, {"8"}}) + Execute("") +
            Bind("", "s1", {{"9"}}) + Execute("") + Sync());
  c.response(Be('3').str() + ParseComplete() + BindComplete() + Complete("SELECT 1") + BindComplete() +
             Complete("SELECT 1") + Ready());
  auto evts = c.events();
  ASSERT_EQ(evts.size(), 5u);
  EXPECT_EQ(evts[1]->Text(), "SELECT '42'");
  EXPECT_EQ(evts[3]->Text(), "SELECT '7' + '8'");
  EXPECT_EQ(evts[4]->Action(), "execute");
  EXPECT_EQ(evts[4]->Text(), "");
}

TEST(Extended, RebuiltTextWithManyValues) {
  Conn c;
  c.login();
  std::string sql = "SELECT ", want = "SELECT ";
  std::vector<Param> params;
  for (int i = 1; i <= 20; ++i) {
    sql += (i > 1 ? ",$" : "$") + std::to_string(i);
    want += (i > 1 ? ",'" : "'") + std::to_string(i * 7) + "'";
    params.push_back({std::to_string(i * 7)});
  }
  c.request(Parse("many", sql) + Bind("", "many", params) + Execute("") + Sync());
  c.response(ParseComplete() + BindComplete() + Complete("SELECT 1") + Ready());
  auto evts = c.events();
  ASSERT_EQ(evts.size(), 2u);
  EXPECT_EQ(evts[1]->Text(), want);
}

TEST(Extended, TooManyParamsDisablesRendering) {
  Conn c;
  c.login();
  std::string sql = "SELECT ";
  std::vector<Param> params;
  for (int i = 1; i <= 33; ++i) {
    sql += (i > 1 ? ",$" : "$") + std::to_string(i);
    params.push_back({std::to_string(i)});
  }
  c.request(Parse("big", sql) + Bind("", "big", params) + Execute("") + Sync());
  c.response(ParseComplete() + BindComplete() + Complete("SELECT 1") + Ready());
  c.request(Bind("", "big", std::vector<Param>(params.begin(), params.begin() + 3)) + Execute("") + Sync());
  c.response(BindComplete() + Complete("SELECT 1") + Ready());
  auto evts = c.events();
  ASSERT_EQ(evts.size(), 3u);
  EXPECT_EQ(evts[1]->Text(), "");
  EXPECT_EQ(evts[2]->Text(), "");
}

TEST(Extended, PipelineBeforeOneSync) {
  Conn c;
  c.login();
  std::string req;
  for (int i = 0; i < 3; ++i)
    req += Parse("", "UPDATE t SET a = $1") + Bind("", "", {{std::to_string(i)}}) + Execute("");
  c.request(req + Sync());
  std::string rsp;
  for (int i = 0; i < 3; ++i) rsp += ParseComplete() + BindComplete() + Complete("UPDATE " + std::to_string(i + 1));
  c.response(rsp + Ready());
  auto evts = c.events();
  ASSERT_EQ(evts.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(evts[i]->AffectedRows(), static_cast<std::uint64_t>(i + 1));
    EXPECT_EQ(evts[i]->Text(), "UPDATE t SET a = '" + std::to_string(i) + "'");
  }
  EXPECT_EQ(c.dec().pendingCount(), 0u);
}

TEST(Extended, ErrorMidPipeline) {
  Conn c;
  c.login();
  c.request(Parse("s", "SELECT 1/$1") + Bind("p", "s", {{"0"}}) + Execute("p") + Bind("q", "s", {{"1"}}) +
                Execute("q") + Sync(),
            kT0);
  c.response(ParseComplete() + BindComplete() + Error("22012") + Ready(), kT0 + kMs);
  auto evts = c.events();
  // The server skipped the second Execute (up to the Sync): it never ran.
  ASSERT_EQ(evts.size(), 2u);
  EXPECT_EQ(evts[0]->Action(), "prepare");
  EXPECT_EQ(evts[1]->Error(), "22012");
  EXPECT_EQ(evts[1]->Text(), "SELECT 1/'0'");
  EXPECT_EQ(evts[1]->Duration(), Duration(kMs));
  EXPECT_EQ(c.dec().pendingCount(), 0u);
  // The next statements line up with their answers.
  c.request(Bind("", "s", {{"2"}}) + Execute("") + Sync(), kT0 + 2 * kMs);
  c.response(BindComplete() + DataRow("0") + Complete("SELECT 1") + Ready(), kT0 + 3 * kMs);
  c.request(Query("SELECT 2"), kT0 + 4 * kMs);
  c.response(selectOne(), kT0 + 5 * kMs);
  evts = c.events();
  ASSERT_EQ(evts.size(), 2u);
  EXPECT_EQ(evts[0]->Text(), "SELECT 1/'2'");
  EXPECT_EQ(evts[0]->AffectedRows(), 1u);
  EXPECT_EQ(evts[1]->Text(), "SELECT 2");
}

TEST(Extended, ErrorAtParseStaysWithTheParse) {
  Conn c;
  c.login();
  c.request(Parse("s9", "SELECT * FROM nope") + Bind("", "s9", {}) + Execute("") + Sync(), kT0);
  c.response(Error("42P01") + Ready(), kT0 + kMs);
  auto evts = c.events();
  ASSERT_EQ(evts.size(), 1u);  // the Execute was skipped by the server
  EXPECT_EQ(evts[0]->Action(), "prepare");
  EXPECT_EQ(evts[0]->Error(), "42P01");
  EXPECT_EQ(evts[0]->Duration(), Duration(kMs));
  // An unnamed statement that fails at Parse is reported too.
  c.request(Parse("", "SELECT * FROM nope2") + Bind("", "", {}) + Execute("") + Sync(), kT0 + 2 * kMs);
  c.response(Error("42P01") + Ready(), kT0 + 3 * kMs);
  evts = c.events();
  ASSERT_EQ(evts.size(), 1u);
  EXPECT_EQ(evts[0]->Text(), "SELECT * FROM nope2");
  EXPECT_EQ(evts[0]->Error(), "42P01");
  c.request(Parse("", "SELECT 1") + Bind("", "", {}) + Execute("") + Sync(), kT0 + 4 * kMs);
  c.response(ParseComplete() + BindComplete() + Complete("SELECT 1") + Ready(), kT0 + 5 * kMs);
  evts = c.events();
  ASSERT_EQ(evts.size(), 1u);
  EXPECT_EQ(evts[0]->Text(), "SELECT 1");
  EXPECT_EQ(evts[0]->Duration(), Duration(kMs));
}

TEST(Extended, SeveralSyncsInOneSegment) {
  Conn c;
  c.login();
  c.request(Parse("", "SELECT 1") + Bind("", "", {}) + Execute("") + Sync() + Parse("", "SELECT 2") + Bind("", "", {}) +
            Execute("") + Sync());
  c.response(ParseComplete() + BindComplete() + Complete("SELECT 1") + Ready());
  EXPECT_EQ(c.events().size(), 1u);
  EXPECT_EQ(c.dec().pendingCount(), 3u);  // the second batch and its Sync
  c.response(ParseComplete() + BindComplete() + Complete("SELECT 1") + Ready());
  auto evts = c.events();
  ASSERT_EQ(evts.size(), 1u);
  EXPECT_EQ(evts[0]->Text(), "SELECT 2");
  EXPECT_EQ(c.dec().pendingCount(), 0u);
}

TEST(Extended, PortalSuspendedChunks) {
  Conn c;
  c.login();
  c.request(Parse("", "SELECT g FROM generate_series(1,5) g") + Bind("c_1", "", {}) + Describe('P', "c_1") +
            Fe('H').str());
  c.response(ParseComplete() + BindComplete() + RowDesc({"g"}));
  c.request(Execute("c_1", 2) + Fe('H').str());
  c.response(DataRow("1") + DataRow("2") + Suspended());
  c.request(Execute("c_1", 2) + Fe('H').str());
  c.response(DataRow("3") + DataRow("4") + Suspended());
  c.request(Execute("c_1", 2) + Fe('H').str());
  c.response(DataRow("5") + Complete("SELECT 1"));
  c.request(Close('P', "c_1") + Sync());
  c.response(Be('3').str() + Ready());
  auto evts = c.events();
  ASSERT_EQ(evts.size(), 3u);
  EXPECT_FALSE(evts[0]->IsCursorOp());
  EXPECT_EQ(evts[0]->AffectedRows(), 2u);
  EXPECT_TRUE(evts[1]->IsCursorOp());
  EXPECT_EQ(evts[1]->AffectedRows(), 2u);
  EXPECT_TRUE(evts[2]->IsCursorOp());
  EXPECT_EQ(evts[2]->AffectedRows(), 1u);
  EXPECT_FALSE(c.dec().prepStmts().hasPortal("c_1"));
  EXPECT_EQ(c.dec().pendingCount(), 0u);
}

TEST(Extended, MaxPrepStmtsEvictsLeastRecentlyUsed) {
  SettingsGuard g;
  SetMaxPrepStmts(2);
  Conn c;
  c.login();
  c.request(Parse("s1", "SELECT 1") + Parse("s2", "SELECT 2") + Bind("p2", "s2", {}) + Sync());
  c.response(ParseComplete() + ParseComplete() + BindComplete() + Ready());
  c.request(Bind("p1", "s1", {}) + Sync());
  c.response(BindComplete() + Ready());
  c.request(Parse("s3", "SELECT 3") + Sync());
  c.response(ParseComplete() + Ready());
  EXPECT_TRUE(c.dec().prepStmts().hasStatement("s1"));
  EXPECT_FALSE(c.dec().prepStmts().hasStatement("s2"));
  EXPECT_FALSE(c.dec().prepStmts().hasPortal("p2"));
  EXPECT_TRUE(c.dec().prepStmts().hasStatement("s3"));
  c.events();
  c.request(Execute("p2") + Sync());
  c.response(Complete("SELECT 1") + Ready());
  auto evts = c.events();
  ASSERT_EQ(evts.size(), 1u);
  EXPECT_EQ(evts[0]->Digest(), "unknown prepared statement");
  EXPECT_EQ(evts[0]->QueryID(), digest::QueryId("unknown prepared statement"));
  // Many more statements than the limit: the store stays bounded.
  for (int i = 0; i < 50; ++i) {
    c.request(Parse("x" + std::to_string(i), "SELECT " + std::to_string(i)) + Sync());
    c.response(ParseComplete() + Ready());
  }
  EXPECT_EQ(c.dec().prepStmts().statementCount(), 2u);
  // Using the older one (twice, the second time while it is already the most
  // recent) makes the newer one the next to go.
  c.request(Bind("q1", "x48", {}) + Bind("q2", "x48", {}) + Execute("q2") + Sync());
  c.response(BindComplete() + BindComplete() + Complete("SELECT 1") + Ready());
  c.request(Parse("y", "SELECT 'y'") + Sync());
  c.response(ParseComplete() + Ready());
  EXPECT_TRUE(c.dec().prepStmts().hasStatement("x48"));
  EXPECT_FALSE(c.dec().prepStmts().hasStatement("x49"));
  EXPECT_TRUE(c.dec().prepStmts().hasStatement("y"));
}

TEST(Extended, MidStreamExecuteIsUnknown) {
  Conn c;
  c.request(Bind("", "P_3", {{"1"}}) + Execute("") + Sync());
  c.response(BindComplete() + Complete("UPDATE 1") + Ready());
  auto evts = c.events();
  ASSERT_EQ(evts.size(), 1u);
  EXPECT_EQ(evts[0]->Digest(), "unknown prepared statement");
  EXPECT_EQ(evts[0]->Verb(), "update");
  EXPECT_EQ(evts[0]->User(), "unknown_user");
}

TEST(Extended, Close) {
  {
    SCOPED_TRACE("unknown name");
    Conn c;
    c.login();
    c.request(Parse("s1", "SELECT 1") + Close('S', "nope") + Close('P', "nope") + Sync());
    c.response(ParseComplete() + Be('3').str() + Be('3').str() + Ready());
    EXPECT_NE(c.dec().state(), ST_CORRUPTED);
    EXPECT_TRUE(c.dec().prepStmts().hasStatement("s1"));
  }
  {
    SCOPED_TRACE("type X");
    Conn c;
    c.login();
    c.request(Parse("s1", "SELECT 1") + Sync());
    c.response(ParseComplete() + Ready());
    c.request(Close('X', "s1") + Sync());
    EXPECT_EQ(c.dec().state(), ST_CORRUPTED);
    EXPECT_TRUE(c.dec().prepStmts().hasStatement("s1"));
  }
  {
    SCOPED_TRACE("statement with its portals");
    Conn c;
    c.login();
    c.request(Parse("s1", "SELECT 1") + Bind("p", "s1", {}) + Close('S', " S1 ") + Sync());
    c.response(ParseComplete() + BindComplete() + Be('3').str() + Ready());
    EXPECT_FALSE(c.dec().prepStmts().hasStatement("s1"));
    EXPECT_FALSE(c.dec().prepStmts().hasPortal("p"));
  }
}

TEST(Events, ConnectionIdTag) {
  SettingsGuard g;
  for (std::uint32_t level : {0u, 1u, 2u}) {
    SetTagWithConnIdLevel(level);
    Conn c;
    c.login("u", "d", "a", 4242);
    c.request(Query("SELECT 1"));
    c.response(selectOne());
    auto evts = c.events();
    ASSERT_EQ(evts.size(), 1u);
    const auto& tags = evts[0]->Tags();
    if (level == 0) {
      EXPECT_TRUE(tags.empty());
      continue;
    }
    ASSERT_EQ(tags.size(), 1u);
    EXPECT_EQ(tags[0].Name, "CID");
    if (level == 1)
      EXPECT_EQ(tags[0].Value, "4242");
    else
      EXPECT_EQ(tags[0].Value.rfind("4242_127", 0), 0u) << tags[0].Value;
  }
}

TEST(Events, SlowQueryThresholdFollowsServerSetting) {
  const Duration old = ExchangeSlowQueryThreshold(kSecond);
  ApplyConninfo(tcp::MetricAgentData{1, "log_min_duration_statement", "250"});
  EXPECT_EQ(SlowQueryThreshold(), Duration(250 * kMs));
  ApplyConninfo(tcp::MetricAgentData{1, "log_min_duration_statement", "0"});
  ApplyConninfo(tcp::MetricAgentData{1, "log_min_duration_statement", "-1"});
  ApplyConninfo(tcp::MetricAgentData{1, "log_min_duration_statement", "abc"});
  ApplyConninfo(tcp::MetricAgentData{2, "log_min_duration_statement", "5"});
  EXPECT_EQ(SlowQueryThreshold(), Duration(250 * kMs));

  Conn c;
  c.login();
  c.request(Query("SELECT 1"), kT0);
  c.response(selectOne(), kT0 + 300 * kMs);
  c.request(Query("SELECT 2"), kT0 + 400 * kMs);
  c.response(selectOne(), kT0 + 500 * kMs);
  auto evts = c.events();
  ASSERT_EQ(evts.size(), 2u);
  EXPECT_TRUE(evts[0]->SlowQueryFlag());
  EXPECT_FALSE(evts[1]->SlowQueryFlag());

  ConninfoQueue q(4);
  std::thread t([&] { RunConninfoTask(q); });
  ASSERT_TRUE(q.send(tcp::MetricAgentData{1, "log_min_duration_statement", "75"}));
  q.close();
  t.join();
  EXPECT_EQ(SlowQueryThreshold(), Duration(75 * kMs));
  ExchangeSlowQueryThreshold(old);
}

TEST(Events, BatchHoldsTheEventsOfItsThreadUntilFlushed) {
  Conn c;
  c.login();
  auto texts = [&] {
    std::vector<std::string> out;
    for (auto& e : c.events()) out.push_back(e->Text());
    return out;
  };
  {
    query::EventBatch batch;
    EXPECT_THROW(query::EventBatch(), std::logic_error) << "one batch per thread";
    c.request(Query("SELECT 1"), kT0);
    c.response(selectOne(), kT0 + kMs);
    c.request(Query("SELECT 2"), kT0 + 2 * kMs);
    c.response(selectOne("2"), kT0 + 3 * kMs);
    EXPECT_TRUE(texts().empty()) << "held by the batch";

    // A decoder driven by another thread sends its events at once.
    Conn other;
    std::thread([&] {
      other.login();
      other.request(Query("SELECT 3"), kT0);
      other.response(selectOne("3"), kT0 + kMs);
    }).join();
    EXPECT_EQ(other.events().size(), 1u);

    EXPECT_TRUE(batch.flush());
    EXPECT_EQ(texts(), (std::vector<std::string>{"SELECT 1", "SELECT 2"}));
    c.request(Query("SELECT 4"), kT0 + 4 * kMs);
    c.response(selectOne("4"), kT0 + 5 * kMs);
  }
  EXPECT_EQ(texts(), std::vector<std::string>{"SELECT 4"}) << "flushed as the batch went";
}

}  // namespace
}  // namespace bf::pgsql
