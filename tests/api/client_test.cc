// The API client against the HTTPS stand-in: request forms, status and body
// handling, dry runs, redirects, and the traffic counters.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "api/client.h"
#include "api/httptransport.h"
#include "log/log.h"
#include "support/api_standin.h"

namespace bf::api {
namespace {

using bf::testing::ApiStandIn;
using bf::testing::TestCertDir;

net::Getenv trustTestAuthority() {
  const std::string ca = TestCertDir() + "/ca.pem";
  return [ca](const std::string& name) -> std::optional<std::string> {
    if (name == "SSL_CERT_FILE") return ca;
    return std::nullopt;
  };
}

class ApiClient : public ::testing::Test {
protected:
  static void SetUpTestSuite() { standIn_ = new ApiStandIn(); }
  static void TearDownTestSuite() {
    delete standIn_;
    standIn_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(standIn_->port(), 0) << "the stand-in did not start";
    ASSERT_TRUE(net::NetSetup("", false, false, net::TransportSettings{}, trustTestAuthority()));
    SetApiUri(standIn_->base());
    standIn_->clear();
    standIn_->script(nlohmann::json::array());
    ResetClientsForTest();
    client_ = NewClient("tok-SECRET-123");
    client_->SetLogger([this](const std::string& text) {
      std::lock_guard<std::mutex> g(mu_);
      warnings_.push_back(text);
    });
  }
  void TearDown() override { net::SetDefaultTransport(nullptr); }

  static ApiStandIn* standIn_;
  ClientPtr client_;
  std::mutex mu_;
  std::vector<std::string> warnings_;
};
ApiStandIn* ApiClient::standIn_ = nullptr;

TEST_F(ApiClient, GetConfigSendsCompressedEmptyObjectWithHeaders) {
  standIn_->script({{{"prefix", "/api/v2/hosts/7/agents/bf-pgsql-query/config"},
                     {"body", R"({"max-sample-length":"1000","log-level":"5"})"}}});
  auto cfg = client_->Agents.GetConfig(7, "bf-pgsql-query");
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ((*cfg)["max-sample-length"], "1000");
  EXPECT_EQ((*cfg)["log-level"], "5");
  const auto reqs = standIn_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r["method"], "GET");
  EXPECT_EQ(r["path"], "/api/v2/hosts/7/agents/bf-pgsql-query/config");
  EXPECT_EQ(r["body"], "{}\n");
  EXPECT_EQ(r["headers"]["Content-Encoding"], "gzip");
  EXPECT_EQ(r["headers"]["Content-Type"], "application/json");
  EXPECT_EQ(r["headers"]["Authorization"], "Bearer tok-SECRET-123");
  EXPECT_EQ(r["headers"]["Accept"], "application/json");
  EXPECT_EQ(r["headers"]["Cache-Control"], "no-cache, no-store");
  EXPECT_EQ(r["headers"]["Pragma"], "no-cache");
  EXPECT_EQ(r["headers"]["User-Agent"], "brackenfold-api-client/v0.2.4");
  // Only the compressed size counts, under the first path segment.
  EXPECT_EQ(client_->GetStats().bytesBySegment.at("hosts"), r["raw_length"].get<std::uint64_t>());
}

TEST_F(ApiClient, StatusAndBodyHandling) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool wantResult;
    const char* error;    // "" for none; else a prefix of the error
    const char* warning;  // "" for none
  } cases[] = {
      {"204-with-result", 204, "", true, "", ""},
      {"empty-200-with-result", 200, "", true, "", ""},
      {"200-json-no-result-warns", 200, R"({"id":"0123456789abcdefghijklmnopqrstuvwxyz0123456789XYZ"})", false, "",
       R"(POST /events unexpected payload[58] "{\"id\":\"0123456789abcdefghijklmnopqrstuvwxyz0123456")"},
      {"binary-payload-dots", 202, std::string("a\x01\x7f\tz", 5), false, "",
       R"(POST /events unexpected payload[5] "a...z")"},
      {"404", 404, "nope", true, "HTTP Status Code: 404 Not Found [sending ", ""},
      {"bad-json", 200, "{oops", true, "[json.exception.parse_error", ""},
      {"302-refused", 302, "", false, "Post \"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    warnings_.clear();
    nlohmann::json rule = {{"prefix", "/api/v2/events"}, {"status", c.status}, {"body", c.body}};
    if (c.status == 302) rule["headers"] = {{"Location", "https://127.0.0.1:1/elsewhere"}};
    standIn_->script(nlohmann::json::array({rule}));
    Json result;
    auto r = client_->makeRequest("POST", "/events", {}, Json::object(), c.wantResult ? &result : nullptr);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(r.err) << r.err.error().text();
    } else {
      ASSERT_FALSE(r.err);
      EXPECT_EQ(r.err.error().text().rfind(c.error, 0), 0u) << r.err.error().text();
    }
    if (c.status == 302) {
      EXPECT_NE(r.err.error().text().find(": api-client does not follow HTTP redirects"), std::string::npos);
    }
    ASSERT_TRUE(r.response.has_value());
    EXPECT_EQ(r.response->StatusCode, c.status);
    if (std::string(c.warning).empty()) {
      EXPECT_TRUE(warnings_.empty()) << warnings_.front();
    } else {
      ASSERT_EQ(warnings_.size(), 1u);
      EXPECT_EQ(warnings_[0], c.warning);
    }
  }
  // The redirect was not followed.
  for (const auto& req : standIn_->requests()) EXPECT_NE(req["path"], "/elsewhere");
}

TEST_F(ApiClient, ServerErrorNamesTheCompressedSize) {
  standIn_->script({{{"prefix", "/api/v2/hosts/"}, {"status", 500}}});
  auto st = client_->Agents.CheckIn(1, "bf-pgsql-query", 42, "1.7.913", 1000, "", 1001,
                                    {{"SampleMetrics", "OK", "", 1001}});
  ASSERT_FALSE(st);
  const auto reqs = standIn_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(st.error().text(), "HTTP Status Code: 500 Internal Server Error [sending " +
                                   std::to_string(reqs[0]["raw_length"].get<int>()) + " bytes]");
  EXPECT_EQ(reqs[0]["body"],
            R"({"pid":42,"version":"1.7.913","started":1000,"sha":"","ts":1001,"tasks":[{"name":"SampleMetrics","status":"OK","event":"","ts":1001}]})"
            "\n");
}

TEST_F(ApiClient, DryRunWritesMakeNoTraffic) {
  client_->SetReadOnly(true);
  auto r = client_->makeRequest("POST", "/events", {}, Json::object(), nullptr);
  EXPECT_TRUE(r.err);
  ASSERT_TRUE(r.response);
  EXPECT_EQ(r.response->Status, "200 OK");
  EXPECT_TRUE(client_->Events.Create(Event{}));
  EXPECT_TRUE(client_->Queries.BulkCreate({Query{1, 2, "pgsql", "select ?"}}));
  EXPECT_TRUE(standIn_->requests().empty());
  EXPECT_EQ(client_->GetStats().requestCount, 0u);
  // Reads still go out.
  EXPECT_TRUE(client_->Agents.GetConfig(1, "a"));
  EXPECT_EQ(standIn_->requests().size(), 1u);
}

TEST_F(ApiClient, OperationsPathsBodiesAndCounters) {
  ASSERT_TRUE(client_->Agents.CheckIn(3, "bf-pgsql-query", 1, "v", 2, "s", 3, {}));
  ASSERT_TRUE(client_->Agents.PublishFeatures(3, "bf-pgsql-query", {{"sampling", "d", "on", "ok", "", {}, 9}}));
  Event e;
  e.Digest = 18446744073709551615ull;
  e.Duration = 1.5;
  ASSERT_TRUE(client_->Events.Create(e));
  ASSERT_TRUE(client_->Queries.BulkCreate({Query{18446744073709551615ull, 5, "pgsql", "select ?"}}));
  ASSERT_TRUE(client_->Agents.ReportConfig(3, "bf-pgsql-query",
                                           {{"secret-key", {"k", "cmdline", false}},
                                            {"secret-empty", {"", "", false}},
                                            {"api-token", {"<sensitive>", "cmdline", true}},
                                            {"max-conn", {"10", "", false}}}));
  ASSERT_TRUE(client_->Agents.SendProfile(3, "bf-pgsql-query", "cpu", "\x01\x02"));
  auto params = client_->makeRequest("GET", "/ping", {{"z", "a b"}, {"a", "&="}}, {}, nullptr);
  ASSERT_TRUE(params.err);

  const auto reqs = standIn_->requests();
  ASSERT_EQ(reqs.size(), 7u);
  struct Want {
    const char* method;
    const char* path;
    const char* body;
  } want[] = {
      {"POST", "/api/v2/hosts/3/agents/bf-pgsql-query/checkin",
       R"({"pid":1,"version":"v","started":2,"sha":"s","ts":3,"tasks":null})"},
      {"POST", "/api/v2/hosts/3/agents/bf-pgsql-query/features",
       R"([{"name":"sampling","description":"d","state":"on","severity":"ok","extra":"","ts":9}])"},
      {"POST", "/api/v2/events",
       R"({"start":0,"uuid":"","host":0,"type":"","group":"system","metric":"","duration":1.5,"level":"","score":0,"digest":"18446744073709551615","message":"","meta":""})"},
      {"PUT", "/api/v2/queries", R"([{"id":"18446744073709551615","created":5,"type":"pgsql","digest":"select ?"}])"},
      {"PUT", "/api/v2/hosts/3/agents/bf-pgsql-query/config/current",
       R"({"Elems":{"api-token":{"value":"secret","source":"cmdline","sensitive":true},"max-conn":{"value":"10"},"secret-empty":{"value":""},"secret-key":{"value":"secret","source":"cmdline"}}})"},
      {"POST", "/api/v2/hosts/3/agents/bf-pgsql-query/profiles/cpu", R"("AQI=")"},
      {"GET", "/api/v2/ping", ""},
  };
  std::uint64_t hostBytes = 0;
  for (std::size_t i = 0; i < 7; ++i) {
    SCOPED_TRACE(want[i].path);
    EXPECT_EQ(reqs[i]["method"], want[i].method);
    EXPECT_EQ(reqs[i]["path"], want[i].path);
    EXPECT_EQ(reqs[i]["body"], std::string(want[i].body) + (want[i].body[0] ? "\n" : ""));
    if (std::string(want[i].path).rfind("/api/v2/hosts/", 0) == 0) hostBytes += reqs[i]["raw_length"].get<std::uint64_t>();
  }
  EXPECT_EQ(reqs[4]["query"], "version=1");
  EXPECT_EQ(reqs[6]["query"], "a=%26%3D&z=a+b");

  // Check-in, features, configuration and profile bytes all count under "hosts".
  const Stats s = client_->GetStats();
  EXPECT_EQ(s.requestCount, 7u);
  EXPECT_EQ(s.bytesBySegment.at("hosts"), hostBytes);
  EXPECT_EQ(s.bytesBySegment.count("ping"), 0u);  // no body, no bytes
  auto other = NewClient("t2");
  ASSERT_TRUE(other->Events.Create(Event{}));
  const Stats all = CombinedStats();
  EXPECT_EQ(all.requestCount, 8u);
  EXPECT_EQ(all.bytesSent, s.bytesSent + other->GetStats().bytesSent);
}

TEST_F(ApiClient, ConnectionsAreReused) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client_->Events.Create(Event{}));
  auto other = NewClient("t2");
  ASSERT_TRUE(other->Events.Create(Event{}));
  const auto reqs = standIn_->requests();
  ASSERT_EQ(reqs.size(), 4u);
  for (const auto& r : reqs) EXPECT_EQ(r["peer_port"], reqs[0]["peer_port"]);
}

TEST_F(ApiClient, ConcurrentRequestsShareTheClient) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this] {
      for (int i = 0; i < 5; ++i) EXPECT_TRUE(client_->Queries.BulkCreate({Query{1, 2, "pgsql", "select ?"}}));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(standIn_->requests().size(), 20u);
  const Stats s = client_->GetStats();
  EXPECT_EQ(s.requestCount, 20u);
  std::uint64_t bytes = 0;
  for (const auto& r : standIn_->requests()) bytes += r["raw_length"].get<std::uint64_t>();
  EXPECT_EQ(s.bytesBySegment.at("queries"), bytes);
}

TEST_F(ApiClient, TokenNeverInErrorsOrWarnings) {
  standIn_->script({{{"prefix", "/api/v2/"}, {"status", 500}, {"body", "x"}}});
  auto r = client_->makeRequest("POST", "/events", {}, Json::object(), nullptr);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.err.error().text().find("SECRET"), std::string::npos);
  for (const auto& w : warnings_) EXPECT_EQ(w.find("SECRET"), std::string::npos);
}

}  // namespace
}  // namespace bf::api

namespace bf::api {
namespace {

long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  }
  return 0;
}

TEST_F(ApiClient, HostileRepliesAreBoundedInMemoryAndInErrorTexts) {
  constexpr long kByteCapKiB = 64 << 10;  // the transport's cap on a reply body
  const struct {
    const char* name;
    nlohmann::json rule;
    const char* error;
  } cases[] = {
      // 64 MiB of "[" (65 KB gzipped): one array per byte if it were built.
      {"bracket-bomb", {{"body", "["}, {"repeat", 64 << 20}, {"gzip", true}}, "json: reply nested deeper than 64 levels"},
      {"element-flood", {}, "json: reply has more than 100000 elements"},
      // A 10 MB number followed by garbage: the parse error quotes the token.
      {"huge-token", {}, "number overflow parsing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json rule = c.rule;
    rule["prefix"] = "/api/v2/hosts/1/agents/a/config";
    if (std::string(c.name) == "huge-token") rule["body"] = "{\"max-conn\": 1" + std::string(10 << 20, '7') + "x}";
    if (std::string(c.name) == "element-flood") {
      std::string body = "[0";
      for (int i = 0; i < 200000; ++i) body += ",0";
      rule["body"] = body + "]";
    }
    standIn_->script(nlohmann::json::array({rule}));
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak resident size
    const long before = statusKiB("VmRSS:");
    auto cfg = client_->Agents.GetConfig(1, "a");
    const long peak = statusKiB("VmHWM:") - before;
    ASSERT_FALSE(cfg);
    EXPECT_NE(cfg.error().text().find(c.error), std::string::npos) << cfg.error().text().substr(0, 300);
    EXPECT_LT(cfg.error().text().size(), 600u);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // (A sanitizer's shadow memory says nothing about the parse.)
    EXPECT_LT(peak, 4 * kByteCapKiB) << "peak grew by " << peak << " KiB";
#endif
    RecordProperty(std::string("peak_kib_") + c.name, static_cast<int>(peak));
  }
}

}  // namespace
}  // namespace bf::api
