// The transport through real proxies (tinyproxy, microsocks with a user and
// password) and against servers with known and unknown certificate roots.
// Requests that go through a proxy reach the stand-in from the proxy's own
// outgoing address, which tells them apart from direct ones.

#include <gtest/gtest.h>

#include <mutex>

#include "api/client.h"
#include "api/httptransport.h"
#include "api/roots.h"
#include "common/panic.h"
#include "log/log.h"
#include "support/api_standin.h"

namespace bf::api::net {
namespace {

using bf::testing::ApiStandIn;
using bf::testing::ChildProcess;
using bf::testing::ScratchDir;
using bf::testing::TestCertDir;

// The SOCKS proxy listens on its default port, so that URLs without a port work.
const char* kSocksHost = "127.0.0.4";
constexpr int kSocksPort = 1080;
// Below the ephemeral port range, so that no outgoing connection of a busy
// machine holds it (tinyproxy does not bind with SO_REUSEADDR).
constexpr int kHttpProxyPort = 23128;
const char* kSocksOut = "127.0.0.5";  // microsocks connects out from here
const char* kHttpOut = "127.0.0.6";   // tinyproxy connects out from here

Getenv envOf(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

class Transport : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    standIn_ = new ApiStandIn();
    selfSigned_ = new ApiStandIn(true);
    dir_ = new ScratchDir();
    socks_ = new ChildProcess({"microsocks", "-i", kSocksHost, "-p", std::to_string(kSocksPort), "-u", "agent",
                               "-P", "pw-SECRET", "-b", kSocksOut});
    std::ofstream(dir_->file("tinyproxy.conf"))
        << "Port " << kHttpProxyPort << "\nListen 127.0.0.1\nBind " << kHttpOut
        << "\nTimeout 30\nAllow 127.0.0.1\nMaxClients 20\nLogLevel Error\nPidFile \"" << dir_->file("tp.pid")
        << "\"\n";
    http_ = new ChildProcess({"tinyproxy", "-d", "-c", dir_->file("tinyproxy.conf")});
    bf::testing::waitForPort(kSocksHost, kSocksPort);
    bf::testing::waitForPort("127.0.0.1", kHttpProxyPort);
  }
  static void TearDownTestSuite() {
    delete http_;
    delete socks_;
    delete dir_;
    delete selfSigned_;
    delete standIn_;
  }
  void SetUp() override {
    ASSERT_NE(standIn_->port(), 0);
    standIn_->clear();
    log::SetOutputForTest([this](std::string_view line) {
      std::lock_guard<std::mutex> g(mu_);
      logged_ += line;
    });
  }
  void TearDown() override {
    SetDefaultTransport(nullptr);
    log::SetOutputForTest(nullptr);
  }

  // One GET through the installed transport; the error text or "".
  std::string get(const std::string& url, Duration timeout = 10 * kSecond) {
    HttpRequest r{"GET", url, {}, std::nullopt, timeout};
    auto resp = DefaultTransport()->RoundTrip(r);
    if (!resp) return resp.error().text();
    return resp->StatusCode == 200 ? "" : resp->Status;
  }
  std::string lastPeer() const { return standIn_->requests().back()["peer"]; }
  std::string url(const std::string& host) const { return standIn_->base(host) + "/v2/ping"; }

  static ApiStandIn* standIn_;
  static ApiStandIn* selfSigned_;
  static ScratchDir* dir_;
  static ChildProcess* socks_;
  static ChildProcess* http_;
  std::mutex mu_;
  std::string logged_;
  const std::string ca_ = TestCertDir() + "/ca.pem";
};
ApiStandIn* Transport::standIn_ = nullptr;
ApiStandIn* Transport::selfSigned_ = nullptr;
ScratchDir* Transport::dir_ = nullptr;
ChildProcess* Transport::socks_ = nullptr;
ChildProcess* Transport::http_ = nullptr;

TEST_F(Transport, CertificateRoots) {
  struct Case {
    const char* name;
    bool builtin;
    bool skip;
    std::map<std::string, std::string> env;
    bool selfSigned;
    bool ok;
  } cases[] = {
      {"unknown-authority-refused", false, false, {}, false, false},
      {"ssl-cert-file-trusted", false, false, {{"SSL_CERT_FILE", ca_}}, false, true},
      {"builtin-lacks-test-authority", true, false, {{"SSL_CERT_FILE", ca_}}, false, false},
      {"skip-certs", false, true, {}, false, true},
      {"self-signed-refused", false, false, {{"SSL_CERT_FILE", ca_}}, true, false},
      {"self-signed-skip", false, true, {}, true, true},
      {"builtin-with-skip", true, true, {}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(NetSetup("", c.builtin, c.skip, TransportSettings{}, envOf(c.env)));
    const std::string err = get((c.selfSigned ? selfSigned_ : standIn_)->base() + "/v2/ping");
    if (c.ok) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_NE(err.find("Get \"https://127.0.0.1:"), std::string::npos) << err;
      EXPECT_NE(err.find("certificate"), std::string::npos) << err;
    }
  }
  // A certificate directory works as well as a file.
  ScratchDir certs;
  ASSERT_EQ(bf::testing::sh("cp " + ca_ + " " + certs.path() + "/ca.pem && openssl rehash " + certs.path() +
                            " >/dev/null 2>&1"),
            0);
  ASSERT_TRUE(NetSetup("", false, false, TransportSettings{}, envOf({{"SSL_CERT_DIR", certs.path()}})));
  EXPECT_EQ(get(url("127.0.0.1")), "");
}

TEST_F(Transport, BuiltinRootsThatDoNotParseStop) {
  SetBuiltinRootsForTest("-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n");
  EXPECT_THROW((void)NetSetup("", true, false), bf::Panic);
  SetBuiltinRootsForTest("");
  EXPECT_FALSE(BuiltinRoots());
  ResetBuiltinRootsForTest();
  ASSERT_TRUE(BuiltinRoots());
  EXPECT_GT(BuiltinRoots()->size(), 100000u);
}

TEST_F(Transport, Proxies) {
  struct Case {
    const char* name;
    std::string proxy;
    std::map<std::string, std::string> env;
    const char* host;
    const char* peer;  // address the stand-in sees
  } cases[] = {
      {"socks5-user-password-default-port", "socks5://agent:pw-SECRET@127.0.0.4", {}, "127.0.0.2", kSocksOut},
      {"http-proxy", "http://127.0.0.1:" + std::to_string(kHttpProxyPort), {}, "127.0.0.2", kHttpOut},
      {"auto-socks-server-without-scheme",
       "auto",
       {{"SOCKS_SERVER", "agent:pw-SECRET@127.0.0.4:1080"}},
       "127.0.0.3",
       kSocksOut},
      {"auto-no-proxy-bypass",
       "auto",
       {{"SOCKS_SERVER", "agent:pw-SECRET@127.0.0.4:1080"}, {"NO_PROXY", "127.0.0.2"}},
       "127.0.0.2",
       nullptr},
      {"auto-no-proxy-other-host",
       "auto",
       {{"SOCKS_SERVER", "agent:pw-SECRET@127.0.0.4:1080"}, {"NO_PROXY", "127.0.0.2"}},
       "127.0.0.3",
       kSocksOut},
      {"auto-https-proxy",
       "auto",
       {{"HTTPS_PROXY", "127.0.0.1:" + std::to_string(kHttpProxyPort)}, {"NO_PROXY", "127.0.0.3"}},
       "127.0.0.2",
       kHttpOut},
      {"auto-https-proxy-bypass",
       "auto",
       {{"HTTPS_PROXY", "127.0.0.1:" + std::to_string(kHttpProxyPort)}, {"NO_PROXY", "127.0.0.3"}},
       "127.0.0.3",
       nullptr},
      {"none", "", {{"HTTPS_PROXY", "127.0.0.1:" + std::to_string(kHttpProxyPort)}}, "127.0.0.2", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = c.env;
    env["SSL_CERT_FILE"] = ca_;
    ASSERT_TRUE(NetSetup(c.proxy, false, false, TransportSettings{}, envOf(env)));
    ASSERT_EQ(get(url(c.host)), "");
    if (c.peer != nullptr) {
      EXPECT_EQ(lastPeer(), c.peer);
    } else {
      EXPECT_NE(lastPeer(), kSocksOut);
      EXPECT_NE(lastPeer(), kHttpOut);
    }
  }
}

TEST_F(Transport, SocksFailuresNameTheProxy) {
  ASSERT_TRUE(NetSetup("socks5://agent:wrong@127.0.0.4", false, false, TransportSettings{},
                       envOf({{"SSL_CERT_FILE", ca_}})));
  std::string err = get(url("127.0.0.2"));
  EXPECT_NE(err.find("proxy: SOCKS5 authentication with proxy at 127.0.0.4:1080"), std::string::npos) << err;
  EXPECT_EQ(err.find("wrong"), std::string::npos);
  ASSERT_TRUE(NetSetup("socks5://127.0.0.1:1", false, false));
  err = get(url("127.0.0.2"));
  EXPECT_NE(err.find("proxy: cannot reach SOCKS5 proxy at 127.0.0.1:1"), std::string::npos) << err;
}

TEST_F(Transport, TimeOutsCancelHangingRequests) {
  standIn_->script({{{"prefix", "/api/v2/hang"}, {"delay", 6}}});
  TransportSettings quick;
  quick.responseHeaderTimeout = 2 * kSecond;
  ASSERT_TRUE(NetSetup("", false, false, quick, envOf({{"SSL_CERT_FILE", ca_}})));
  std::string err = get(standIn_->base() + "/v2/hang", 30 * kSecond);
  EXPECT_NE(err.find(": timeout awaiting response headers"), std::string::npos) << err;

  ASSERT_TRUE(NetSetup("", false, false, TransportSettings{}, envOf({{"SSL_CERT_FILE", ca_}})));
  err = get(standIn_->base() + "/v2/hang?x=1", 2 * kSecond);
  EXPECT_NE(err.find("request canceled (time-out 2s)"), std::string::npos) << err;
  std::lock_guard<std::mutex> g(mu_);
  EXPECT_NE(logged_.find("Cancelling request with uri \"/api/v2/hang?x=1\""), std::string::npos) << logged_;
  EXPECT_NE(logged_.find("Request with uri \"/api/v2/hang?x=1\" successfully cancelled after 2"), std::string::npos)
      << logged_;
  standIn_->script(nlohmann::json::array());
}

}  // namespace
}  // namespace bf::api::net
