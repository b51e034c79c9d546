// Transactions from the ReadyForQuery status: boundaries, outcomes and times on
// hand-made exchanges, the idle-in-transaction warning, repeated statements,
// and the corpus captures against what the server's log implies.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/log_capture.h"
#include "transaction_truth.h"
#include "wire.h"

namespace bf::pgsql {
namespace {

using namespace testing;  // NOLINT
using query::TransactionRecord;

constexpr std::int64_t kMs = 1000000;
// After the login's times (see Conn).
constexpr std::int64_t kBase = 1800000000000000000LL;
Time at(std::int64_t ms) {
  return Time::fromUnixNanos(kBase + ms * kMs);
}

// A decoder whose transaction records are collected.
struct TxConn {
  TxConn() : sink(std::make_shared<query::QueueTransactionSink>(1 << 16)), queue(&sink->queue()) {
    query::SetTransactionEvents(sink);
    conn = std::make_unique<Conn>();
    query::SetTransactionEvents(nullptr);
    conn->login();
  }
  // One simple query sent at `atMs` and answered at `atMs + 1`, ending with
  // `status`; an error code makes it fail.
  void stmt(const std::string& sql, char status, std::int64_t atMs, const std::string& error = "") {
    conn->request(Query(sql), kBase + atMs * kMs);
    conn->response((error.empty() ? Complete("OK") : Error(error)) + Ready(status), kBase + (atMs + 1) * kMs);
  }
  std::vector<TransactionRecord> records() {
    std::vector<TransactionRecord> out;
    while (auto r = queue->tryRecv()) out.push_back(std::move(*r));
    return out;
  }
  std::vector<TransactionRecord> transactions() {
    std::vector<TransactionRecord> out;
    for (auto& r : records())
      if (r.kind == TransactionRecord::Kind::Transaction) out.push_back(std::move(r));
    return out;
  }
  std::shared_ptr<query::QueueTransactionSink> sink;
  query::TransactionQueue* queue;
  std::unique_ptr<Conn> conn;
};

struct Step {
  const char* sql;
  char status;
  const char* error;
};
struct Case {
  const char* name;
  std::vector<Step> steps;
  bool close;  // the connection ends after the steps
  std::vector<TxShape> want;
};

TEST(Transactions, BoundariesAndOutcomes) {
  const std::vector<Case> cases = {
      {"autocommit statement", {{"SELECT 1", 'I', ""}}, false, {{"commit", true, 1}}},
      {"autocommit error", {{"SELEC 1", 'I', "42601"}}, false, {{"failed", true, 1}}},
      {"commit", {{"BEGIN", 'T', ""}, {"INSERT INTO t VALUES (1)", 'T', ""}, {"COMMIT", 'I', ""}}, false,
       {{"commit", false, 3}}},
      {"rollback", {{"BEGIN", 'T', ""}, {"INSERT INTO t VALUES (1)", 'T', ""}, {"ROLLBACK", 'I', ""}}, false,
       {{"rollback", false, 3}}},
      {"error inside, then rollback",
       {{"BEGIN", 'T', ""}, {"SELECT 1/0", 'E', "22012"}, {"SELECT 2", 'E', "25P02"}, {"ROLLBACK", 'I', ""}},
       false,
       {{"failed", false, 4}}},
      {"error inside, then commit (the server rolls back)",
       {{"BEGIN", 'T', ""}, {"SELECT 1/0", 'E', "22012"}, {"COMMIT", 'I', ""}}, false, {{"failed", false, 3}}},
      {"savepoint recovers",
       {{"BEGIN", 'T', ""},
        {"SAVEPOINT a", 'T', ""},
        {"SELECT 1/0", 'E', "22012"},
        {"ROLLBACK TO SAVEPOINT a", 'T', ""},
        {"COMMIT", 'I', ""}},
       false,
       {{"commit", false, 5}}},
      {"commit fails", {{"BEGIN", 'T', ""}, {"COMMIT", 'I', "23503"}}, false, {{"failed", false, 2}}},
      {"disconnect inside", {{"SELECT 1", 'I', ""}, {"BEGIN", 'T', ""}, {"UPDATE t SET a = 1", 'T', ""}}, true,
       {{"commit", true, 1}, {"disconnect", false, 2}}},
      {"two in a row", {{"BEGIN", 'T', ""}, {"END", 'I', ""}, {"START TRANSACTION", 'T', ""}, {"ABORT", 'I', ""}},
       false,
       {{"commit", false, 2}, {"rollback", false, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TxConn t;
    std::int64_t at = 100;
    for (const auto& s : c.steps) {
      t.stmt(s.sql, s.status, at, s.error);
      at += 10;
    }
    if (c.close) t.conn->dec().OnClear();
    std::vector<TxShape> got;
    for (const auto& r : t.transactions()) {
      got.emplace_back(std::string(query::OutcomeName(r.outcome)), r.implicit, r.statements);
      EXPECT_EQ(r.User(), "alice");
      EXPECT_EQ(r.App(), "app1");
      EXPECT_EQ(r.Database(), "shop");
    }
    EXPECT_EQ(got, c.want);
  }
}

// Several statements repeated in one transaction among many others: each
// is reported once with its own statement, in the order first run.
TEST(Transactions, RepeatedStatementsAmongMany) {
  TxConn t;
  std::int64_t at = 1000;
  t.stmt("BEGIN", 'T', at);
  for (int i = 0; i < 40; ++i)
    t.stmt(std::string("SELECT 1 FROM tab_") + static_cast<char>('a' + i / 26) + static_cast<char>('a' + i % 26), 'T',
           at += 10);
  for (int i = 0; i < 25; ++i) {
    t.stmt("SELECT name FROM users WHERE id = " + std::to_string(i), 'T', at += 10);
    t.stmt("UPDATE carts SET n = n + 1 WHERE id = " + std::to_string(i), 'T', at += 10);
  }
  t.stmt("COMMIT", 'I', at += 10);
  std::vector<std::pair<std::uint32_t, std::string>> got;
  for (const auto& r : t.records())
    if (r.kind == TransactionRecord::Kind::Repeat) got.emplace_back(r.repeats, r.last->Digest());
  EXPECT_EQ(got, (std::vector<std::pair<std::uint32_t, std::string>>{
                     {25, "select name from users where id=?"}, {25, "update carts set n=n + ? where id=?"}}));
}

TEST(Transactions, TimesOfAnOpenTransaction) {
  TxConn t;
  // BEGIN at 0 answered at 1 ms; a statement 3 s later; COMMIT 2 ms after it.
  t.stmt("BEGIN", 'T', 1000);
  t.stmt("SELECT 1", 'T', 4001);
  t.stmt("COMMIT", 'I', 4003);
  auto txs = t.transactions();
  ASSERT_EQ(txs.size(), 1u);
  const auto& r = txs[0];
  EXPECT_EQ(r.start, at(1000));
  EXPECT_EQ(r.duration, Duration(3004 * kMs));
  EXPECT_EQ(r.busy, Duration(3 * kMs));
  EXPECT_EQ(r.idle, Duration(3001 * kMs));
  EXPECT_EQ(r.longestIdle, Duration(3000 * kMs));
  ASSERT_TRUE(r.first && r.last);
  EXPECT_EQ(r.first->Text(), "BEGIN");
  EXPECT_EQ(r.last->Text(), "COMMIT");
}

TEST(Transactions, ExtendedProtocolBatchOpensTheTransaction) {
  TxConn t;
  // A driver's own BEGIN in the batch of the first statement.
  t.conn->request(Parse("", "BEGIN") + Bind("", "", {}) + Execute("") + Parse("", "INSERT INTO t VALUES (1)") +
                      Bind("", "", {}) + Execute("") + Sync(),
                  kBase + 100 * kMs);
  t.conn->response(ParseComplete() + BindComplete() + Complete("BEGIN") + ParseComplete() + BindComplete() +
                       Complete("INSERT 0 1") + Ready('T'),
                   kBase + 101 * kMs);
  t.conn->request(Parse("", "COMMIT") + Bind("", "", {}) + Execute("") + Sync(), kBase + 200 * kMs);
  t.conn->response(ParseComplete() + BindComplete() + Complete("COMMIT") + Ready('I'), kBase + 201 * kMs);
  auto txs = t.transactions();
  ASSERT_EQ(txs.size(), 1u);
  EXPECT_EQ(txs[0].outcome, query::TransactionOutcome::Commit);
  EXPECT_FALSE(txs[0].implicit);
  EXPECT_EQ(txs[0].statements, 3u);
  EXPECT_EQ(txs[0].idle, Duration(99 * kMs));
}

TEST(Transactions, IdleWarningOncePerGapWithItsSession) {
  bf::testing::LogCapture logs;
  query::SetIdleInTransactionWarn(2 * kSecond);
  TxConn t;
  const std::uint64_t before = query::IdleInTransactionWarnings();
  t.stmt("BEGIN", 'T', 1000);
  t.stmt("ALTER ROLE bob PASSWORD 'hunter2'", 'T', 1010);
  // The periodic check sees the gap while it lasts, with the oldest and the
  // longest idle transaction named.
  auto st = query::OpenTransactionRegistry().check(at(3500));
  EXPECT_EQ(st.open, 1u);
  EXPECT_EQ(st.oldest.value, Duration(2500 * kMs));
  EXPECT_EQ(st.longestIdle.value, Duration(2489 * kMs));
  EXPECT_EQ(st.longestIdle.app, "app1");
  EXPECT_EQ(query::IdleInTransactionWarnings(), before + 1);
  query::OpenTransactionRegistry().check(at(3600));
  // The gap's end does not warn again; a short gap never does.
  t.stmt("SELECT 1", 'T', 4000);
  t.stmt("COMMIT", 'I', 4100);
  EXPECT_EQ(query::IdleInTransactionWarnings(), before + 1);
  EXPECT_TRUE(logs.contains("connection idle in transaction for 2.489s: client 127.0.0.1:40000 application \"app1\" "
                            "user \"alice\" database \"shop\", last statement: ALTER ROLE bob PASSWORD '********'"))
      << logs.text();
  EXPECT_FALSE(logs.contains("hunter2"));
  EXPECT_EQ(query::OpenTransactionRegistry().check(at(9000)).open, 0u);

  // Without the periodic check (a capture file), the gap's end gives it.
  t.stmt("BEGIN", 'T', 10000);
  t.stmt("COMMIT", 'I', 13000);
  EXPECT_EQ(query::IdleInTransactionWarnings(), before + 2);
  // 0 switches it off.
  query::SetIdleInTransactionWarn(Duration());
  t.stmt("BEGIN", 'T', 20000);
  t.stmt("COMMIT", 'I', 30000);
  EXPECT_EQ(query::IdleInTransactionWarnings(), before + 2);
  query::SetIdleInTransactionWarn(60 * kSecond);
}

// What the registry names as an open transaction's last statement, with a
// sink that takes no statements (as the agent's metrics): a text copied in,
// a text too long to copy, and the text of a prepared statement rendered
// only when asked for.
TEST(Transactions, RegistryNamesTheLastStatement) {
  struct NoStatements final : query::TransactionSink {
    void onTransaction(TransactionRecord&&) override {}
    bool wantsStatements() const override { return false; }
  };
  const std::string longText = "SELECT '" + std::string(600, 'x') + "'";
  struct NamingCase {
    const char* name;
    bool prepared;  // else a simple query of `sql`
    std::string sql, want;
  };
  for (const auto& c : std::vector<NamingCase>{{"short", false, "UPDATE t SET a = 1", "UPDATE t SET a = 1"},
                                               {"long", false, longText, longText},
                                               {"prepared", true, "UPDATE t SET a = $1", "UPDATE t SET a = '42'"}}) {
    SCOPED_TRACE(c.name);
    query::SetTransactionEvents(std::make_shared<NoStatements>());
    auto conn = std::make_unique<Conn>();
    query::SetTransactionEvents(nullptr);
    conn->login();
    auto lastText = [&] {
      for (const auto& v : query::OpenTransactionRegistry().list(at(100000), 100))
        if (v.origin == "127.0.0.1:40000") return v.lastText;
      return std::string("(not open)");
    };
    conn->request(Query("BEGIN"), kBase + 1000 * kMs);
    conn->response(Complete("BEGIN") + Ready('T'), kBase + 1001 * kMs);
    EXPECT_EQ(lastText(), "BEGIN");
    if (c.prepared) {
      conn->request(Parse("", c.sql) + Bind("", "", {{"42"}}) + Execute("") + Sync(), kBase + 1010 * kMs);
      conn->response(ParseComplete() + BindComplete() + Complete("UPDATE 1") + Ready('T'), kBase + 1011 * kMs);
    } else {
      conn->request(Query(c.sql), kBase + 1010 * kMs);
      conn->response(Complete("OK") + Ready('T'), kBase + 1011 * kMs);
    }
    EXPECT_EQ(lastText(), c.want);
    conn->request(Query("SELECT 2"), kBase + 1020 * kMs);
    conn->response(Complete("SELECT 1") + Ready('T'), kBase + 1021 * kMs);
    EXPECT_EQ(lastText(), "SELECT 2");
    conn->request(Query("COMMIT"), kBase + 1030 * kMs);
    conn->response(Complete("COMMIT") + Ready('I'), kBase + 1031 * kMs);
    EXPECT_EQ(lastText(), "(not open)");
    conn->dec().OnClear();
  }
}

// The periodic check reads the open transactions while their decoder goes on
// (for the thread sanitizer: no unguarded field is shared).
TEST(Transactions, CheckRunsBesideTheDecoder) {
  bf::testing::LogCapture logs;
  query::SetIdleInTransactionWarn(kMillisecond);
  std::atomic<bool> done{false};
  std::thread checker([&] {
    while (!done.load()) query::OpenTransactionRegistry().check(at(1000000));
  });
  {
    TxConn t;
    std::int64_t ms = 1000;
    for (int i = 0; i < 300; ++i) {
      t.stmt("BEGIN", 'T', ms);
      t.stmt("UPDATE t SET a = " + std::to_string(i), 'T', ms + 5);
      t.stmt(i % 2 ? "COMMIT" : "ROLLBACK", 'I', ms + 10);
      ms += 20;
    }
    t.conn->dec().OnClear();
    EXPECT_EQ(t.transactions().size(), 300u);
  }
  done.store(true);
  checker.join();
  query::SetIdleInTransactionWarn(60 * kSecond);
}

TEST(Transactions, RepeatedStatements) {
  struct RepeatCase {
    const char* name;
    bool inTransaction;
    int runs;
    std::int64_t stepMs;
    std::vector<std::uint32_t> want;
  };
  for (const auto& c : std::vector<RepeatCase>{{"50 in one transaction", true, 50, 10, {50}},
                                               {"25 within a second", false, 25, 20, {25}},
                                               {"19 within a second", false, 19, 20, {}},
                                               {"30 spread over 3 s", false, 30, 100, {}}}) {
    SCOPED_TRACE(c.name);
    TxConn t;
    std::int64_t at = 1000;
    if (c.inTransaction) t.stmt("BEGIN", 'T', at);
    for (int i = 0; i < c.runs; ++i) {
      at += c.stepMs;
      t.stmt("SELECT name FROM users WHERE id = " + std::to_string(i), c.inTransaction ? 'T' : 'I', at);
    }
    if (c.inTransaction) t.stmt("COMMIT", 'I', at + 10);
    t.stmt("SELECT 'later'", 'I', at + 5000);
    std::vector<std::uint32_t> got;
    for (const auto& r : t.records()) {
      if (r.kind != TransactionRecord::Kind::Repeat) continue;
      got.push_back(r.repeats);
      EXPECT_EQ(r.repeatInTransaction, c.inTransaction);
      EXPECT_EQ(r.last->Digest(), "select name from users where id=?");
    }
    EXPECT_EQ(got, c.want);
  }
}

std::string dataPath(const std::string& scenario, const char* file) {
  return std::string(BF_TEST_DATA_DIR) + "/" + scenario + "/" + file;
}

class TransactionCaptures : public ::testing::TestWithParam<const char*> {};

TEST_P(TransactionCaptures, MatchServerLog) {
  const std::string s = GetParam();
  const TxRun got = runTransactions(dataPath(s, "capture.pcap"), "127.0.0.1:54329");
  const auto want = transactionsOfLog(readCsv(dataPath(s, "truth.csv")));
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(got.byPid, want);
  checkTimes(got.records);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, TransactionCaptures,
                         PlainScenarios(),
                         [](const auto& info) { return TestName(info.param); });

}  // namespace
}  // namespace bf::pgsql
