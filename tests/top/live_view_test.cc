// The live view's screen: the header and the encrypted-connections hint
// survive any terminal size, the filter's fields, keys that move the
// selection and open the details, and the transactions panel.

#include <gtest/gtest.h>

#include <cstring>

#include "support/query_event_double.h"
#include "top/live_view.h"
#include "top/text_table.h"
#include "top/transaction_lists.h"

namespace bf::top {
namespace {

std::vector<StatementRow> someRows(std::size_t n) {
  std::vector<StatementRow> rows;
  for (std::size_t i = 0; i < n; ++i) {
    StatementRow r;
    r.action = "query";
    r.queryId = i + 1;
    r.digest = "select * from table_" + std::string(1, static_cast<char>('a' + i % 26)) + " where id = ?";
    r.user = i % 2 ? "app" : "postgres";
    r.database = "shop";
    r.calls = 100 - i;
    r.totalUs = 1000.0 * static_cast<double>(100 - i);
    r.applications = {{"psql", 1}};
    r.clients = {{"10.0.0." + std::to_string(i % 3), 1}};
    r.bands[2] = 5;
    r.errorCodes = {{"42601", 1, "syntax error at or near \"x\""}};
    rows.push_back(r);
  }
  return rows;
}

TEST(LiveView, HeaderAndHintFitEveryTerminal) {
  LiveStatus st;
  st.source = "lo";
  st.encrypted = 4;
  st.connectionsNow = 2;
  st.connectionsSeen = 60;
  const auto rows = someRows(40);
  for (const auto& [cols, lines] : {std::pair<std::size_t, std::size_t>{100, 15}, {40, 6}, {200, 60}, {20, 1}, {80, 3}}) {
    SCOPED_TRACE(std::to_string(cols) + "x" + std::to_string(lines));
    LiveView view;
    view.key('d');  // details open take half of what is left
    const auto screen = view.render(rows, std::nullopt, st, cols, lines);
    ASSERT_FALSE(screen.empty());
    EXPECT_LE(screen.size(), lines);
    EXPECT_EQ(screen[0].rfind("bf-query-top lo", 0), 0u) << screen[0];
    if (cols >= 200) EXPECT_NE(screen[0].find("connections 2 now, 60 seen | encrypted not read 4"), std::string::npos);
    if (lines >= 2) EXPECT_EQ(screen[1].rfind("! 4 encrypted connections", 0), 0u) << screen[1];
    for (auto l : screen) {
      // The selected row is drawn in reverse video.
      for (const char* esc : {"\x1b[7m", "\x1b[0m"})
        if (auto at = l.find(esc); at != std::string::npos) l.erase(at, std::strlen(esc));
      EXPECT_LE(displayWidth(l), cols) << l;
    }
  }
}

TEST(LiveView, FilterSelectionAndDetails) {
  const auto rows = someRows(30);
  LiveStatus st;
  LiveView view;
  const struct {
    std::string filter;
    std::size_t matches;
  } cases[] = {{"user:app", 15}, {"db:SHOP", 30}, {"client:10.0.0.2", 10}, {"app:psql", 30},
               {"table_c", 2},   {"user:app table_b", 2}, {"user:nobody", 0}};
  for (const auto& c : cases) {
    RowFilter f{c.filter};
    std::size_t n = 0;
    for (const auto& r : rows) n += f.matches(r);
    EXPECT_EQ(n, c.matches) << c.filter;
  }
  // Typed after "/", applied by Enter; the table shows only matching rows.
  for (char k : std::string("/user:app\r")) view.key(k);
  auto screen = view.render(rows, std::nullopt, st, 160, 50);
  std::size_t postgresRows = 0;
  for (const auto& l : screen) postgresRows += l.find(" postgres ") != std::string::npos;
  EXPECT_EQ(postgresRows, 0u);
  EXPECT_NE(screen[1].find("filter \"user:app\""), std::string::npos) << screen[1];
  // Down twice, then the details of the third app row (query id 6).
  view.key('j');
  view.key('j');
  view.key('\r');
  screen = view.render(rows, std::nullopt, st, 160, 50);
  ASSERT_TRUE(view.selected());
  EXPECT_EQ(std::get<1>(*view.selected()), 6u);
  std::string all;
  for (const auto& l : screen) all += l + "\n";
  EXPECT_NE(all.find("-- details: 0000000000000006"), std::string::npos) << all;
  EXPECT_NE(all.find("42601 syntax_error x1: syntax error at or near \"x\""), std::string::npos) << all;
  EXPECT_NE(all.find("latency histogram:"), std::string::npos) << all;
  // Escape closes the details, a second one clears the filter.
  view.key(27);
  view.escapeAlone();
  view.key(27);
  view.escapeAlone();
  EXPECT_FALSE(view.detailsOpen());
  EXPECT_TRUE(view.filter().text.empty());
  // An arrow key is a sequence, not an escape.
  view.key(27);
  view.key('[');
  view.key('B');
  EXPECT_FALSE(view.inEscape());
  EXPECT_EQ(view.key('i'), LiveView::Action::Refresh);
  EXPECT_EQ(view.mode(), LiveView::Mode::Cumulative);
  // The refresh interval doubles and halves within its bounds.
  view.key('+');
  view.key('+');
  EXPECT_DOUBLE_EQ(view.refreshSec(), 4);
  for (int i = 0; i < 5; ++i) view.key('-');
  EXPECT_DOUBLE_EQ(view.refreshSec(), LiveView::kMinRefreshSec);
  EXPECT_EQ(view.key('q'), LiveView::Action::Quit);
}

// A panel another part adds: its key opens it under the table, the help
// lists it, and keys the view uses are refused.
TEST(LiveView, PanelsOfOtherParts) {
  LiveView view;
  EXPECT_FALSE(view.addPanel('q', "taken", [](std::size_t) { return std::vector<std::string>{}; }));
  ASSERT_TRUE(view.addPanel('x', "longest transactions",
                            [](std::size_t) { return std::vector<std::string>{"pid 42  12.5s  idle in transaction"}; }));
  LiveStatus st;
  view.key('x');
  std::string all;
  for (const auto& l : view.render(someRows(3), std::nullopt, st, 120, 30)) all += l + "\n";
  EXPECT_NE(all.find("-- longest transactions (Esc closes)\npid 42  12.5s  idle in transaction"), std::string::npos) << all;
  view.key('?');
  all.clear();
  for (const auto& l : view.render(someRows(3), std::nullopt, st, 120, 30)) all += l + "\n";
  EXPECT_NE(all.find("  x          longest transactions"), std::string::npos) << all;
}


std::shared_ptr<analytics::testing::TestEvent> statement(std::string text, std::uint64_t id) {
  auto e = std::make_shared<analytics::testing::TestEvent>();
  e->text = std::move(text);
  e->queryId = id;
  return e;
}

// The transactions panel as bf-query-top adds it: the open ones from the
// registry (oldest first, the idle gap in progress, no longer open ones
// left out), then the longest ended ones, the longest idle gaps and the
// repeated statements, each with who ran it and the last statement.
TEST(LiveView, TransactionsPanel) {
  const Time now = Time::fromUnix(1700000100);
  auto openSince = [&](query::OpenTransaction& t, int startAgoMs, int idleAgoMs, std::string origin, std::string text) {
    t.startNs = (now - startAgoMs * kMillisecond).unixNanos();
    t.idleSinceNs = idleAgoMs > 0 ? (now - idleAgoMs * kMillisecond).unixNanos() : 0;
    t.origin = std::move(origin);
    t.app = "web";
    t.user = "app";
    t.database = "shop";
    t.last = statement(std::move(text), 7);
  };
  query::OpenTransactions registry;
  query::OpenTransaction running, idle, ended;
  openSince(running, 2000, 0, "10.0.0.2:4000", "select pg_sleep(2)");
  openSince(idle, 10000, 4000, "10.0.0.1:5000", "update accounts\nset balance = 0");
  openSince(ended, 30000, 0, "10.0.0.3:6000", "commit");
  ended.startNs = 0;
  for (auto* t : {&running, &idle, &ended}) registry.add(t);
  const auto open = registry.list(now, 10);
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[0].origin, "10.0.0.1:5000");
  EXPECT_EQ(open[0].idle, 4 * kSecond);
  EXPECT_EQ(registry.list(now, 1).size(), 1u);

  TransactionLists lists;
  EXPECT_EQ(lists.panelLines({}), (std::vector<std::string>{"Open transactions now: 0", "(no transaction has ended yet)"}));
  // Both records come from one session.
  query::TransactionRecord tx;
  tx.origin = "10.0.0.9:7000";
  tx.user = "batch";
  tx.database = "shop";
  tx.app = "cron";
  query::TransactionRecord rep = tx;
  tx.duration = 3 * kSecond;
  tx.idle = tx.longestIdle = 2500 * kMillisecond;
  tx.statements = 3;
  tx.last = statement("delete from carts where id = 12", 9);
  lists.onTransaction(std::move(tx));
  rep.kind = query::TransactionRecord::Kind::Repeat;
  rep.repeats = 50;
  rep.repeatInTransaction = true;
  rep.last = statement("select * from items where order_id = 5", 0xabc);
  lists.onTransaction(std::move(rep));

  LiveView view;
  ASSERT_TRUE(view.addPanel('x', "transactions", [&](std::size_t) { return lists.panelLines(registry.list(now, 10)); }));
  view.key('x');
  std::string all;
  for (const auto& l : view.render(someRows(3), std::nullopt, LiveStatus{}, 200, 40)) all += l + "\n";
  const std::string expected =
      "-- transactions (Esc closes)\n"
      "Open transactions now: 2\n"
      "  open 10.000 s, idle in transaction 4.000 s, client 10.0.0.1:5000 app \"web\" user app db shop; last: update "
      "accounts set balance = 0\n"
      "  open 2.000 s, running a statement, client 10.0.0.2:4000 app \"web\" user app db shop; last: select "
      "pg_sleep(2)\n"
      "Transactions: 1 commit\n"
      "Longest transactions:\n"
      "  3.000 s (2.500 s idle) commit, 3 statements, client 10.0.0.9:7000 app \"cron\" user batch db shop; last: "
      "delete from carts where id = 12\n"
      "Longest idle in transaction:\n"
      "  2.500 s idle in a 3.000 s transaction (commit), client 10.0.0.9:7000 app \"cron\" user batch db shop; last: "
      "delete from carts where id = 12\n"
      "Statements run 20 times or more in one transaction or second (N+1):\n"
      "  0000000000000abc 50 runs in one transaction (1 times), client 10.0.0.9:7000 app \"cron\" user batch db shop: "
      "select * from items where order_id = 5\n";
  EXPECT_NE(all.find(expected), std::string::npos) << all;
  // Closed again by its key.
  view.key('x');
  all.clear();
  for (const auto& l : view.render(someRows(3), std::nullopt, LiveStatus{}, 200, 40)) all += l + "\n";
  EXPECT_EQ(all.find("Open transactions"), std::string::npos) << all;
}

}  // namespace
}  // namespace bf::top
