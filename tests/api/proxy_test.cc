// Proxy URLs, the SOCKS settings of the environment and the per-host bypass
// rules, checked on the routes they choose.

#include <gtest/gtest.h>

#include <map>

#include "api/httptransport.h"
#include "api/proxy.h"

namespace bf::api::net {
namespace {

Getenv envOf(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

Result<DialerPtr> fromText(const std::string& text) {
  auto u = ParseUrl(text);
  if (!u) return u.error();
  return FromURL(*u, Direct());
}

TEST(ProxyFromURL, RoutesAndErrorTexts) {
  struct Case {
    const char* url;
    const char* proxy;  // expected route, or nullptr when an error is expected
    const char* error;
    const char* user = "";
  } cases[] = {
      {"socks5://u:p%40ss@127.0.0.1", "socks5h://127.0.0.1:1080", "", "u"},
      {"socks://proxy.example:9050", "socks5h://proxy.example:9050", ""},
      {"socks5://[::1]:1081", "socks5h://[::1]:1081", ""},
      {"socks5://[::1]", "socks5h://[::1]:1080", ""},
      {"socks5://h:0", nullptr, "proxy: invalid port in h:0"},
      {"socks5://h:70000", nullptr, "proxy: invalid port in h:70000"},
      {"socks5:h", nullptr, "proxy: invalid URL"},
      {"//h:1080", nullptr, "proxy: invalid URL"},
      {"http://h:3128", nullptr, "proxy: unknown scheme: http"},
      {"socks5://a:b:c", nullptr, "parse \"socks5://a:b:c\": invalid port \":c\" after host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto d = fromText(c.url);
    if (c.proxy == nullptr) {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(d) << d.error().text();
    const Route r = (*d)->RouteFor("https", "api.example");
    EXPECT_EQ(r.proxy, c.proxy);
    EXPECT_TRUE(r.socks);
    EXPECT_EQ(r.user, c.user);
  }
  auto withAuth = fromText("socks5://u:p%40ss@127.0.0.1");
  EXPECT_EQ((*withAuth)->RouteFor("https", "x").password, "p@ss");
}

TEST(ProxyUrl, ParseErrorsNeverShowThePassword) {
  auto u = ParseUrl("socks5://user:hunter2@host:bad");
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().text(), "parse \"socks5://user:xxxxx@host:bad\": invalid port \":bad\" after host");
  auto ok = ParseUrl("socks5://user:hunter2@host:1");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->redacted(), "socks5://user:xxxxx@host:1");
}

TEST(ProxyPerHost, BypassListOfTheEnvironment) {
  // The NO_PROXY example: a range, a zone written with "*." and a name.
  auto d = FromEnvironment(envOf({{"SOCKS_SERVER", "127.0.0.9:1080"}, {"NO_PROXY", "10.0.0.0/8, *.corp.example,db1,,"}}));
  struct Case {
    const char* host;
    bool direct;
  } cases[] = {
      {"10.1.2.3", true},       {"a.corp.example", true}, {"corp.example", true}, {"db1", true},
      {"11.1.2.3", false},      {"db2", false},           {"xcorp.example", false}, {"db1.corp", false},
      {"::ffff:10.9.9.9", true}, {"fe80::1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const Route r = d->RouteFor("https", c.host);
    EXPECT_EQ(r.direct(), c.direct) << r.proxy;
    if (!c.direct) {
      EXPECT_EQ(r.proxy, "socks5h://127.0.0.9:1080");
    }
  }
}

TEST(ProxyPerHost, EntriesOfEveryKind) {
  PerHost p(FixedProxy(Route{"http://127.0.0.9:3128"}), Direct());
  p.AddFromString(" 192.168.0.0/16 , 2001:db8::/32, 172.16.1.1, ::1, .zone.example, *.star.example., host.example., 300.1.1.1/8");
  EXPECT_TRUE(p.Bypassed("192.168.44.1"));
  EXPECT_TRUE(p.Bypassed("2001:db8::5"));
  EXPECT_TRUE(p.Bypassed("172.16.1.1"));
  EXPECT_FALSE(p.Bypassed("172.16.1.2"));
  EXPECT_TRUE(p.Bypassed("::1"));
  // Only "*." makes a zone; ".zone.example" is a name like any other.
  EXPECT_FALSE(p.Bypassed("a.zone.example"));
  EXPECT_TRUE(p.Bypassed(".zone.example"));
  EXPECT_TRUE(p.Bypassed("b.star.example"));
  EXPECT_TRUE(p.Bypassed("host.example"));
  EXPECT_FALSE(p.Bypassed("sub.host.example"));
  EXPECT_FALSE(p.Bypassed("300.1.1.1"));  // the invalid range was ignored
}

TEST(ProxyFromEnvironment, VariableOrderAndFallbacks) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* proxy;  // "" for direct
  } cases[] = {
      {"none", {}, ""},
      {"socks-server-without-scheme", {{"SOCKS_SERVER", "localhost:1080"}}, "socks5h://localhost:1080"},
      {"socks-server-first", {{"SOCKS_SERVER", "a:1"}, {"ALL_PROXY", "socks5://b:2"}}, "socks5h://a:1"},
      {"unusable-skipped", {{"SOCKS_SERVER", "a:99999"}, {"ALL_PROXY", "socks5://b:2"}}, "socks5h://b:2"},
      {"http-all-proxy-ignored", {{"ALL_PROXY", "http://b:2"}, {"all_proxy", "c:3"}}, "socks5h://c:3"},
      {"lower-case", {{"all_proxy", "socks5://c:3"}}, "socks5h://c:3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = FromEnvironment(envOf(c.env));
    EXPECT_EQ(d->RouteFor("https", "api.example").proxy, c.proxy);
    EXPECT_EQ(d->IsDirect(), std::string(c.proxy).empty());
  }
}

TEST(ProxyEnvironmentHttp, ProxiesPerSchemeWithNoProxyRules) {
  EnvironmentHttpProxy p(envOf({{"HTTPS_PROXY", "127.0.0.9:3128"},
                                {"http_proxy", "http://u:pw@127.0.0.8"},
                                {"no_proxy", "internal.example, .sub.example, 10.0.0.0/8, 127.0.0.2:443"}}));
  EXPECT_EQ(p.RouteFor("https", "api.example").proxy, "http://127.0.0.9:3128");
  const Route http = p.RouteFor("http", "api.example");
  EXPECT_EQ(http.proxy, "http://127.0.0.8:80");
  EXPECT_EQ(http.user, "u");
  EXPECT_TRUE(p.RouteFor("https", "internal.example").direct());
  EXPECT_TRUE(p.RouteFor("https", "a.internal.example").direct());
  EXPECT_FALSE(p.RouteFor("https", "xinternal.example").direct());
  EXPECT_FALSE(p.RouteFor("https", "sub.example").direct());
  EXPECT_TRUE(p.RouteFor("https", "a.sub.example").direct());
  EXPECT_TRUE(p.RouteFor("https", "10.4.4.4").direct());
  EXPECT_TRUE(p.RouteFor("https", "127.0.0.2").direct());
  EXPECT_FALSE(p.RouteFor("https", "127.0.0.3").direct());

  EnvironmentHttpProxy star(envOf({{"HTTPS_PROXY", "127.0.0.9:3128"}, {"NO_PROXY", "*"}}));
  EXPECT_TRUE(star.RouteFor("https", "api.example").direct());
  EnvironmentHttpProxy cgi(envOf({{"HTTP_PROXY", "127.0.0.9:3128"}, {"REQUEST_METHOD", "GET"}}));
  EXPECT_TRUE(cgi.RouteFor("http", "api.example").direct());
}

TEST(NetSetup, ProxyTextErrors) {
  struct Case {
    const char* proxy;
    const char* error;  // "" for success
  } cases[] = {
      {"", ""},
      {"auto", ""},
      {"http://127.0.0.1:3128", ""},
      {"socks5://u:p@127.0.0.1", ""},
      {"ftp://127.0.0.1:21", "unknown scheme ftp"},
      {"socks5://127.0.0.1:0", "proxy: invalid port in 127.0.0.1:0"},
      {":nothing", "parse \":nothing\": missing protocol scheme"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    auto st = NetSetup(c.proxy, false, false, TransportSettings{}, envOf({}));
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.error);
    }
  }
  SetDefaultTransport(nullptr);
}

}  // namespace
}  // namespace bf::api::net
