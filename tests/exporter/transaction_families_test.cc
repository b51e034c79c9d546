// The transaction families on the metrics endpoint: promtool accepts the text
// format, and a real Prometheus scraping OpenMetrics stores what was counted.

#include "exporter/transaction_families.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "exporter/endpoint.h"
#include "prometheus_server.h"
#include "support/pg_server.h"
#include "support/query_event_double.h"

namespace bf::exporter {
namespace {

using query::TransactionOutcome;
using query::TransactionRecord;

std::shared_ptr<analytics::TransactionMetrics> someTransactions() {
  auto m = std::make_shared<analytics::TransactionMetrics>();
  auto e = std::make_shared<analytics::testing::TestEvent>();
  e->database = "shop \"main\"";
  e->user = "alice";
  e->applicationName = "web\n1";
  e->queryId = 0xabc;
  for (auto [o, d, n] : {std::tuple{TransactionOutcome::Commit, 2 * kMillisecond, 3u},
                         std::tuple{TransactionOutcome::Failed, 3 * kSecond, 4u},
                         std::tuple{TransactionOutcome::Failed, 7 * kSecond, 200u}}) {
    TransactionRecord r;
    r.outcome = o;
    r.duration = d;
    r.busy = d / 2;
    r.idle = d / 2;
    r.statements = n;
    r.first = r.last = e;
    r.user = e->user;
    r.database = e->database;
    r.app = e->applicationName;
    m->add(r);
  }
  TransactionRecord rep;
  rep.kind = TransactionRecord::Kind::Repeat;
  rep.last = e;
  rep.repeats = 50;
  m->add(rep);
  query::OpenTransactionsState st;
  st.open = 1;
  st.oldest = {12 * kSecond, "10.0.0.1:5000", "batch", true};
  st.longestIdle = {11 * kSecond, "10.0.0.1:5000", "batch", true};
  m->setOpen(st);
  return m;
}

TEST(TransactionFamilies, Lines) {
  auto m = someTransactions();
  std::string text, om;
  WriteTransactionFamilies(ExpositionFormat::Text004, m->snapshot(), text);
  WriteTransactionFamilies(ExpositionFormat::OpenMetrics, m->snapshot(), om);
  const std::string labels = "db=\"shop \\\"main\\\"\",user=\"alice\",app=\"web\\n1\"";
  for (const std::string& body : {text, om}) {
    EXPECT_NE(body.find("bf_pgsql_query_transactions_total{" + labels + ",outcome=\"failed\"} 2\n"), std::string::npos)
        << body;
    EXPECT_NE(body.find("bf_pgsql_query_transaction_duration_seconds_bucket{" + labels + ",le=\"5\"} 2\n"),
              std::string::npos);
    EXPECT_NE(body.find("bf_pgsql_query_transaction_statements_bucket{" + labels + ",le=\"100\"} 2\n"),
              std::string::npos);
    EXPECT_NE(body.find("bf_pgsql_query_transaction_statements_count{" + labels + "} 3\n"), std::string::npos);
    EXPECT_NE(body.find("bf_pgsql_query_oldest_open_transaction_seconds{client=\"10.0.0.1:5000\",app=\"batch\"} 12\n"),
              std::string::npos);
    EXPECT_NE(body.find("bf_pgsql_query_repeated_statements_total{query_id=\"0000000000000abc\"} 1\n"),
              std::string::npos);
  }
  EXPECT_NE(text.find("# TYPE bf_pgsql_query_transactions_total counter\n"), std::string::npos);
  EXPECT_NE(om.find("# TYPE bf_pgsql_query_transactions counter\n"), std::string::npos);
}

TEST(TransactionFamilies, PromtoolAcceptsThem) {
  if (::access("/usr/bin/promtool", X_OK) != 0) GTEST_SKIP() << "promtool is not installed";
  auto ep = MetricsEndpoint::Start({"127.0.0.1", 0}, 10);
  ASSERT_TRUE(ep);
  (*ep)->setTransactions(someTransactions());
  const std::string path = "/tmp/bf-promtool-tx-" + std::to_string(::getpid()) + ".txt";
  std::ofstream(path) << (*ep)->render("", nullptr);
  const auto r = testing::runCommand("promtool check metrics < " + path + " 2>&1");
  std::remove(path.c_str());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "") << r.out;
}

TEST(TransactionFamilies, PrometheusStoresThem) {
  if (auto why = testing::PrometheusServer::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  auto ep = MetricsEndpoint::Start({"127.0.0.1", 0}, 10);
  ASSERT_TRUE(ep);
  (*ep)->setTransactions(someTransactions());
  testing::PrometheusServer prom;
  ASSERT_TRUE(prom.start("127.0.0.1:" + std::to_string((*ep)->port())));
  Result<double> failed = Error("not yet");
  for (int i = 0; i < 150 && !failed; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    failed = prom.scalar("sum(bf_pgsql_query_transactions_total{outcome=\"failed\",app=\"web\\n1\"})");
  }
  ASSERT_TRUE(failed) << failed.error().text();
  EXPECT_EQ(*failed, 2);
  auto slow = prom.scalar("sum(bf_pgsql_query_transaction_duration_seconds_bucket{le=\"1\"})");
  ASSERT_TRUE(slow) << slow.error().text();
  EXPECT_EQ(*slow, 1);
  auto idle = prom.query("bf_pgsql_query_longest_idle_in_transaction_seconds");
  ASSERT_TRUE(idle);
  ASSERT_EQ(idle->size(), 1u);
  EXPECT_EQ((*idle)[0]["metric"]["app"], "batch");
}

}  // namespace
}  // namespace bf::exporter
