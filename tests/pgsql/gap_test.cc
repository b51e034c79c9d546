// Gaps of known length in the streams (frames cut by the snapshot length): a
// gap inside a message of known length is skipped with the framing kept; a
// gap hiding a message boundary loses the rest of the turn, and only its
// statements.

#include <gtest/gtest.h>

#include "wire.h"

namespace bf::pgsql {
namespace {

using namespace testing;  // NOLINT

std::string rows(int n, std::size_t width) {
  std::string out;
  for (int i = 0; i < n; ++i) out += DataRow(std::string(width, static_cast<char>('a' + i)));
  return out;
}

struct Want {
  std::string text;
  std::uint64_t rows;
  bool endUnknown = false;
  bool textCut = false;
  bool rowsUnknown = false;
};

struct GapCase {
  const char* name;
  std::function<void(Conn&)> run;
  std::vector<Want> want;
};

TEST(Gaps, Table) {
  const std::string sel = "SELECT v FROM t";
  const std::string head = RowDesc({"v"});
  const std::string longText = "SELECT '" + std::string(400, 'x') + "' AS padding FROM t WHERE id = 7";
  const GapCase cases[] = {
      {"gaps inside DataRow bodies keep framing and the row count",
       [&](Conn& c) {
         c.request(Query(sel));
         // Each segment cut inside its last row's body, as a server's writes
         // cut by the snapshot length are.
         const std::string s1 = head + rows(2, 300);
         c.responseCut(s1, head.size() + rows(1, 300).size() + 20);
         const std::string s2 = rows(1, 500);
         c.responseCut(s2, 40);
         c.response(rows(1, 10) + Complete("SELECT 4") + Ready());
       },
       {{sel, 4}}},
      {"a gap across a message boundary loses only that statement",
       [&](Conn& c) {
         c.request(Query(sel));
         c.responseCut(head + rows(3, 50), head.size() + 20);  // hides the second row's header
         c.response(rows(1, 10) + Complete("SELECT 4") + Ready());
         c.turn();
         c.request(Query("SELECT 1"));
         c.response(head + DataRow("1") + Complete("SELECT 1") + Ready());
       },
       {{sel, 0, true}, {"SELECT 1", 1}}},
      {"a gap inside a long query text keeps the captured start and the answer",
       [&](Conn& c) {
         c.requestCut(Query(longText), 60);
         c.response(head + DataRow("1") + Complete("SELECT 1") + Ready());
       },
       {{longText.substr(0, 55), 1, false, true}}},
      {"a command tag cut in the gap loses only the count",
       [&](Conn& c) {
         c.request(Query(sel));
         c.responseCut(head + rows(2, 5) + Complete("SELECT 2"), head.size() + 2 * DataRow("xxxxx").size() + 10);
         c.response(Ready());
         c.turn();
         c.request(Query("INSERT INTO t VALUES (1), (2), (3)"));
         c.responseCut(Complete("INSERT 0 3"), 10);
         c.response(Ready());
       },
       {{sel, 2, false, false, true}, {"INSERT INTO t VALUES (1), (2), (3)", 0, false, false, true}}},
      {"a gap inside a Bind keeps the statement with its values lost",
       [&](Conn& c) {
         c.requestCut(Parse("s1", "SELECT v FROM t WHERE id = $1") +
                          Bind("", "s1", {Param{std::string(300, '7')}}),
                      Parse("s1", "SELECT v FROM t WHERE id = $1").size() + 20);
         c.request(Execute("") + Sync());
         c.response(ParseComplete() + BindComplete() + DataRow("1") + Complete("SELECT 1") + Ready());
       },
       {{"SELECT v FROM t WHERE id = $1", 0}, {"SELECT v FROM t WHERE id = $1", 1, false, true}}},
      {"a gap hiding request boundaries loses that turn's statements only",
       [&](Conn& c) {
         const std::string batch = Parse("", "SELECT v FROM t WHERE id = $1") + Bind("", "", {Param{"7"}}) +
                                   Execute("") + Sync();
         c.requestCut(batch, 40);  // the Bind's header and everything after it are missing
         c.response(ParseComplete() + BindComplete() + DataRow("1") + Complete("SELECT 1") + Ready());
         c.turn();
         c.request(Query("SELECT 1"));
         c.response(head + DataRow("1") + Complete("SELECT 1") + Ready());
       },
       {{"SELECT 1", 1}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::uint64_t errorsBefore = DecodeErrorCount();
    Conn c;
    c.login();
    tc.run(c);
    const auto evts = c.events();
    ASSERT_EQ(evts.size(), tc.want.size());
    for (std::size_t i = 0; i < evts.size(); ++i) {
      SCOPED_TRACE(i);
      query::QueryEvent& e = *evts[i];
      EXPECT_EQ(e.Text(), tc.want[i].text);
      EXPECT_EQ(e.AffectedRows(), tc.want[i].rows);
      EXPECT_EQ(e.EndUnknown(), tc.want[i].endUnknown);
      EXPECT_EQ(e.TextCut(), tc.want[i].textCut);
      if (e.Action() == "query") {
        EXPECT_EQ(e.DigestIsTruncated(), tc.want[i].textCut);
      }
      EXPECT_EQ(e.RowsUnknown(), tc.want[i].rowsUnknown);
      EXPECT_EQ(e.User(), "alice");
      EXPECT_GE(e.Timestamp().unix(), 1700000000);
      if (tc.want[i].endUnknown)
        EXPECT_EQ(e.Duration().nanoseconds(), 1000);
      else
        EXPECT_GT(e.Duration().nanoseconds(), 1000);
    }
    EXPECT_EQ(DecodeErrorCount(), errorsBefore) << "a gap is a loss, not a protocol fault";
    EXPECT_NE(c.dec().state(), ST_CORRUPTED);
  }
}

}  // namespace
}  // namespace bf::pgsql
