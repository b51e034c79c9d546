#include "config/paramstore.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "config/config.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace bf::config {
namespace {

using bf::testing::Server;
using bf::testing::TempDir;

// The lambda holds the map by value, so the returned function may outlive the argument. A missing
// name gives nullopt and not an empty string, which lets the code under test tell unset from
// empty.
EnvLookup mapEnv(std::map<std::string, std::string> m) {
  return [m](const std::string& k) -> std::optional<std::string> {
    auto it = m.find(k);
    if (it == m.end()) return std::nullopt;
    return it->second;
  };
}

// A missing interpreter and a missing http.server module both give a nonzero status, so callers
// skip instead of failing.
bool havePython() {
  return std::system("python3 -c 'import http.server' >/dev/null 2>&1") == 0;
}

// The local stand-in for the parameter store, serving the given pages.
std::unique_ptr<Server> startFakeSsm(const std::string& pagesJson) {
  // The pages travel as one command-line argument, so each test can choose its own set without a
  // temporary file.
  auto s = std::make_unique<Server>(
      std::vector<std::string>{"python3", std::string(BF_CONFIG_TEST_DIR) + "/fake_ssm.py", pagesJson});
  return s;
}

AwsSettings testSettings(const Server& s) {
  AwsSettings a;
  a.accessKeyId = "AKIDTEST";
  // The slash and the plus sign can occur in real secrets and would be altered by URL encoding.
  a.secretAccessKey = "secret/key+1";
  // The fake service accepts this region in the credential scope; the error tests change it to get
  // a 400.
  a.region = "us-test-1";
  a.endpoint = "http://127.0.0.1:" + s.firstLine();
  return a;
}

// Pages by path, each page a list of name and value pairs. /app/ needs three pages, so a client
// that stopped after the first would miss ratio and count. max-conn has a different value under
// each prefix, to show which one is kept.
constexpr const char* kPages = R"({
  "/app/": [[["/app/max-conn", "5"], ["/app/log-dir", "/ps"]],
            [["/app/ratio", "0.5"]],
            [["/app/count", "9"], ["/elsewhere/x", "1"]]],
  "/shared/": [[["/shared/max-conn", "6"], ["/shared/small", "3"]]]
})";

TEST(ParameterStore, ReadsEveryPageOfEveryPrefixEarlierPrefixWins) {
  if (!havePython()) GTEST_SKIP() << "python3 not available";
  auto server = startFakeSsm(kPages);
  // An empty line would leave the endpoint without a port and make the later failures misleading.
  ASSERT_FALSE(server->firstLine().empty());
  ParameterStoreClient client(testSettings(*server));
  // One prefix lacks the trailing slash and the other has it; both must be asked for in the form
  // with the slash, which is how kPages names them.
  auto r = client.readPrefixes("/app,/shared/");
  ASSERT_TRUE(r.ok()) << r.error().text();
  // The requested prefix is cut off, so /app/max-conn becomes max-conn, and its 5 is kept over the
  // 6 of /shared/. /elsewhere/x begins with neither prefix and keeps its full name.
  const std::map<std::string, std::string> want = {{"max-conn", "5"}, {"log-dir", "/ps"},    {"ratio", "0.5"},
                                                   {"count", "9"},    {"/elsewhere/x", "1"}, {"small", "3"}};
  EXPECT_EQ(*r, want);
}

TEST(ParameterStore, SessionTokenAndServiceErrors) {
  if (!havePython()) GTEST_SKIP() << "python3 not available";
  auto server = startFakeSsm(kPages);
  auto settings = testSettings(*server);
  settings.sessionToken = "tok";
  ParameterStoreClient withToken(settings);
  EXPECT_TRUE(withToken.readPrefixes("/app").ok());

  settings.region = "eu-other-1";  // the fake service answers 400 for another credential scope
  ParameterStoreClient wrongScope(settings);
  auto r = wrongScope.readPrefixes("/app");
  ASSERT_FALSE(r.ok());
  // The service's own error type and message must come through along with the status, so that a
  // rejected request can be told from a network failure.
  EXPECT_NE(r.error().text().find("HTTP status 400: FakeCheckFailed: wrong credential scope"), std::string::npos)
      << r.error().text();
  EXPECT_NE(r.error().text().find("/app/"), std::string::npos);

  settings.endpoint = "http://127.0.0.1:1";  // nothing listens there
  ParameterStoreClient unreachable(settings);
  // A refused connection has to be an error, not an empty set of parameters.
  EXPECT_FALSE(unreachable.readPrefixes("/app").ok());
}

TEST(ParameterStore, SettingsFromEnvironmentAndSharedFiles) {
  TempDir dir;
  // The sections differ in the spacing around the equals sign, so both spellings are parsed. A
  // named profile is headed by its bare name here but by "profile ops" in the config file.
  dir.file("credentials",
           "[default]\naws_access_key_id = AKIDDEF\naws_secret_access_key = sdef\n"
           "[ops]\naws_access_key_id=AKIDOPS\naws_secret_access_key=sops\naws_session_token=tops\n");
  dir.file("config", "[default]\nregion = eu-west-1\n[profile ops]\nregion = cn-north-1\n");
  const std::string creds = dir.path() + "/credentials";
  const std::string conf = dir.path() + "/config";

  // Both region variables are set: AWS_REGION must win, and the derived endpoint must follow it.
  auto fromEnv = loadAwsSettings(mapEnv({{"AWS_ACCESS_KEY_ID", "AKIDENV"},
                                         {"AWS_SECRET_ACCESS_KEY", "senv"},
                                         {"AWS_SESSION_TOKEN", "tenv"},
                                         {"AWS_REGION", "us-east-2"},
                                         {"AWS_DEFAULT_REGION", "ignored-1"}}));
  ASSERT_TRUE(fromEnv.ok()) << fromEnv.error().text();
  EXPECT_EQ(fromEnv->accessKeyId, "AKIDENV");
  EXPECT_EQ(fromEnv->sessionToken, "tenv");
  EXPECT_EQ(fromEnv->region, "us-east-2");
  EXPECT_EQ(fromEnv->endpoint, "https://ssm.us-east-2.amazonaws.com");

  auto fromFiles = loadAwsSettings(mapEnv({{"AWS_SHARED_CREDENTIALS_FILE", creds}, {"AWS_CONFIG_FILE", conf}}));
  ASSERT_TRUE(fromFiles.ok()) << fromFiles.error().text();
  EXPECT_EQ(fromFiles->accessKeyId, "AKIDDEF");
  EXPECT_EQ(fromFiles->region, "eu-west-1");

  auto profile = loadAwsSettings(mapEnv({{"HOME", "/nonexistent"},
                                         {"AWS_SHARED_CREDENTIALS_FILE", creds},
                                         {"AWS_CONFIG_FILE", conf},
                                         {"AWS_PROFILE", "ops"}}));
  ASSERT_TRUE(profile.ok()) << profile.error().text();
  EXPECT_EQ(profile->accessKeyId, "AKIDOPS");
  EXPECT_EQ(profile->sessionToken, "tops");
  // Regions in China have their own domain, so cn-north-1 needs the .com.cn ending that us-east-2
  // does not.
  EXPECT_EQ(profile->endpoint, "https://ssm.cn-north-1.amazonaws.com.cn");

  auto endpoint = loadAwsSettings(mapEnv({{"AWS_ACCESS_KEY_ID", "A"},
                                          {"AWS_SECRET_ACCESS_KEY", "B"},
                                          {"AWS_DEFAULT_REGION", "eu-west-3"},
                                          {"AWS_ENDPOINT_URL", "http://generic:1/"},
                                          {"AWS_ENDPOINT_URL_SSM", "http://ssm-only:2/"}}));
  ASSERT_TRUE(endpoint.ok());
  EXPECT_EQ(endpoint->region, "eu-west-3");
  EXPECT_EQ(endpoint->endpoint, "http://ssm-only:2");

  // The files lie directly in this HOME and not in its .aws directory, so the default lookup finds
  // no credentials.
  auto noCreds = loadAwsSettings(mapEnv({{"HOME", dir.path()}, {"AWS_REGION", "x"}}));
  ASSERT_FALSE(noCreds.ok());
  EXPECT_NE(noCreds.error().text().find("no AWS credentials"), std::string::npos);
  auto noRegion =
      loadAwsSettings(mapEnv({{"HOME", "/nonexistent"}, {"AWS_ACCESS_KEY_ID", "A"}, {"AWS_SECRET_ACCESS_KEY", "B"}}));
  ASSERT_FALSE(noRegion.ok());
  EXPECT_NE(noRegion.error().text().find("no AWS region"), std::string::npos);
}

// Sets process environment variables for the life of the object.
class ScopedEnv {
public:
  ScopedEnv(std::initializer_list<std::pair<const char*, std::string>> vars) {
    for (const auto& [k, v] : vars) {
      // The old value is copied before setenv runs, since that call may invalidate the pointer
      // from getenv.
      const char* old = std::getenv(k);
      saved_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
      setenv(k, v.c_str(), 1);
    }
  }
  // Restoring runs front to back, so the names in one list must be distinct; of two entries for
  // one name, the later would decide the final value.
  ~ScopedEnv() {
    for (const auto& [k, v] : saved_) {
      if (v)
        setenv(k.c_str(), v->c_str(), 1);
      else
        unsetenv(k.c_str());
    }
  }

private:
  // nullopt marks a variable that was not set, which must be unset again and not left empty.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Every source in its place: command line over environment over files (first
// file first) over parameter store over API over default.
TEST(ConfigPrecedence, EverySourceInOrder) {
  if (!havePython()) GTEST_SKIP() << "python3 not available";
  auto server = startFakeSsm(R"({"/app/": [[["/app/max-conn", "5"]], [["/app/other", "1"]]]})");
  ScopedEnv env({{"AWS_ACCESS_KEY_ID", "AKIDTEST"},
                 {"AWS_SECRET_ACCESS_KEY", "s"},
                 {"AWS_REGION", "us-test-1"},
                 {"AWS_ENDPOINT_URL_SSM", "http://127.0.0.1:" + server->firstLine()}});
  TempDir dir;
  const auto file1 = dir.file("1.conf", R"({"max-conn": 3})");
  const auto file2 = dir.file("2.conf", R"({"max-conn": 4})");
  const auto empty = dir.file("empty.conf", R"({})");

  // Each row switches off the strongest source still on, so that the next one shows through. The
  // values give the rank, from 1 for the command line to 6 for the API.
  struct Case {
    const char* name;
    bool cmdline, environ, f1, f2, ps, api;
    std::int64_t want;
    const char* source;
  } cases[] = {
      {"all", true, true, true, true, true, true, 1, "cmdline"},
      {"no-cmdline", false, true, true, true, true, true, 2, "environ"},
      {"files", false, false, true, true, true, true, 3, "cfgfile"},
      {"second-file", false, false, false, true, true, true, 4, "cfgfile"},
      {"parameter-store", false, false, false, false, true, true, 5, "awsps"},
      {"api", false, false, false, false, false, true, 6, "api"},
      {"default", false, false, false, false, false, false, 8000, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::int64_t maxConn = 8000;
    Config cfg;
    cfg.Name = "bf-test";
    cfg.EnvPrefix = "BF";
    // A file that is switched off is replaced by the empty one, so the list has two entries in
    // every row and only their contents vary.
    cfg.ConfigFile = (c.f1 ? file1 : empty) + "," + (c.f2 ? file2 : empty);
    cfg.Init();
    cfg.Add(&maxConn, "max-conn", "Track at most this many connections");
    cfg.setEnvironmentForTest(c.environ ? std::vector<std::string>{"BF_MAX_CONN=2"} : std::vector<std::string>{});
    std::vector<std::string> args;
    if (c.cmdline) args.push_back("-max-conn=1");
    if (c.ps) args.push_back("-parameter-store-prefix=/app");
    std::vector<const char*> argv{"bf-test"};
    // argv points into the strings of args, so args must be complete before this loop and stay
    // unchanged until Parse has returned.
    for (const auto& a : args) argv.push_back(a.c_str());
    cfg.setProcessArgs(static_cast<int>(argv.size()), argv.data());
    auto st = cfg.Parse();
    ASSERT_TRUE(st.ok()) << st.error().text();
    // This comes after Parse, yet it must not displace a stronger source: in the parameter-store
    // row maxConn stays 5 although 6 is offered here.
    if (c.api) cfg.SetMultipleWithSource("api", {{"max-conn", "6"}});
    EXPECT_EQ(maxConn, c.want);
    EXPECT_EQ(cfg.CurrentConfig()["max-conn"].Source, c.source);
  }
}

TEST(ConfigPrecedence, ParameterStoreErrorEndsTheParse) {
  if (!havePython()) GTEST_SKIP() << "python3 not available";
  auto server = startFakeSsm("{}");
  ScopedEnv env({{"AWS_ACCESS_KEY_ID", "AKIDTEST"},
                 {"AWS_SECRET_ACCESS_KEY", "s"},
                 {"AWS_REGION", "elsewhere-1"},
                 {"AWS_ENDPOINT_URL_SSM", "http://127.0.0.1:" + server->firstLine()}});
  std::int64_t maxConn = 8000;
  Config cfg;
  cfg.Name = "bf-test";
  cfg.EnvPrefix = "BF";
  cfg.Init();
  cfg.Add(&maxConn, "max-conn", "Track at most this many connections");
  // Here the prefix comes from the environment, under the setting's name in capitals with
  // underscores, instead of from a flag.
  cfg.setEnvironmentForTest({"BF_PARAMETER_STORE_PREFIX=/app"});
  auto st = cfg.Parse({});
  // The wrong region makes the service refuse the request, and Parse must report that instead of
  // going on with the default of 8000.
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().text().find("GetParametersByPath /app/"), std::string::npos) << st.error().text();
}

}  // namespace
}  // namespace bf::config
