#include "api/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "common/format.h"
#include "common/text.h"

namespace bf::api::net {

namespace {

std::string lower(std::string_view s) { return AsciiLower(s); }
std::string trim(std::string_view s) { return std::string(TrimSpace(s)); }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return Error(bf::format("invalid URL escape %q", std::string(s.substr(i))));
    const int hi = hexValue(s[i + 1]);
    const int lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return Error(bf::format("invalid URL escape %q", std::string(s.substr(i, 3))));
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Replaces the password of a URL text by "xxxxx" without parsing it fully,
// for the error texts of URLs that do not parse.
std::string redactText(std::string_view text) {
  const std::size_t sep = text.find("://");
  if (sep == std::string_view::npos) return std::string(text);
  const std::size_t start = sep + 3;
  std::size_t end = text.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = text.size();
  const std::size_t at = text.rfind('@', end);
  if (at == std::string_view::npos || at < start) return std::string(text);
  const std::size_t colon = text.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::string(text);
  return std::string(text.substr(0, colon + 1)) + "xxxxx" + std::string(text.substr(at));
}

bool validScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An address in its 16-byte form (IPv4 as IPv4-mapped IPv6), or nullopt.
std::optional<std::string> parseIP(std::string_view text) {
  const std::string t(text);
  unsigned char buf[16] = {0};
  in_addr v4{};
  if (inet_pton(AF_INET, t.c_str(), &v4) == 1) {
    buf[10] = 0xff;
    buf[11] = 0xff;
    std::memcpy(buf + 12, &v4, 4);
    return std::string(reinterpret_cast<char*>(buf), 16);
  }
  if (inet_pton(AF_INET6, t.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 16);
  return std::nullopt;
}

class DirectDialer : public Dialer {
public:
  Route RouteFor(std::string_view, std::string_view) const override { return {}; }
  bool IsDirect() const override { return true; }
};

class FixedDialer : public Dialer {
public:
  explicit FixedDialer(Route r) : route_(std::move(r)) {}
  Route RouteFor(std::string_view, std::string_view) const override { return route_; }

private:
  Route route_;
};

}  // namespace

// ---------------------------------------------------------------------------

std::string Url::hostname() const {
  if (!host.empty() && host[0] == '[') {
    const std::size_t close = host.find(']');
    return close == std::string::npos ? host.substr(1) : host.substr(1, close - 1);
  }
  const std::size_t colon = host.rfind(':');
  return colon == std::string::npos ? host : host.substr(0, colon);
}

std::string Url::port() const {
  const std::size_t close = host.rfind(']');
  const std::size_t colon = host.rfind(':');
  if (colon == std::string::npos || (close != std::string::npos && colon < close)) return "";
  return host.substr(colon + 1);
}

std::string Url::redacted() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) return out + opaque;
  if (!host.empty() || hasUser) {
    out += "//";
    if (hasUser) {
      out += user;
      if (hasPassword) out += ":xxxxx";
      out += "@";
    }
    out += host;
  }
  out += path;
  if (!query.empty()) out += "?" + query;
  return out;
}

Result<Url> ParseUrl(std::string_view text) {
  auto fail = [&](const std::string& reason) {
    return Error(bf::format("parse %q: %s", redactText(text), reason));
  };
  Url u;
  std::string_view rest = text;
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  // Scheme: letters first, then letters, digits, "+", "-" or ".", up to ":".
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      if (validScheme(rest.substr(0, i))) {
        u.scheme = lower(rest.substr(0, i));
        rest = rest.substr(i + 1);
      }
      break;
    }
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) break;
  }
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) != "//") {
    if (!u.scheme.empty() && !rest.empty() && rest[0] != '/') {
      u.opaque = std::string(rest);
      return u;
    }
    if (u.scheme.empty()) {
      const std::size_t colon = rest.find(':');
      if (colon != std::string_view::npos && rest.substr(0, colon).find('/') == std::string_view::npos)
        return fail("first path segment in URL cannot contain colon");
    }
    u.path = std::string(rest);
    return u;
  }
  rest = rest.substr(2);
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) u.path = std::string(rest.substr(slash));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    u.hasUser = true;
    const std::size_t colon = info.find(':');
    auto user = unescape(info.substr(0, colon));
    if (!user) return fail("net/url: invalid userinfo");
    u.user = *user;
    if (colon != std::string_view::npos) {
      auto pass = unescape(info.substr(colon + 1));
      if (!pass) return fail("net/url: invalid userinfo");
      u.password = *pass;
      u.hasPassword = true;
    }
  }
  // Host: a bracketed IPv6 address or a name/address, then an optional ":port".
  std::string_view portPart;
  if (!authority.empty() && authority[0] == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    portPart = authority.substr(close + 1);
    if (!portPart.empty() && portPart[0] != ':') return fail(bf::format("invalid port %q after host", portPart));
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    portPart = authority.substr(colon);
  }
  if (!portPart.empty() && !allDigits(portPart.substr(1)))
    return fail(bf::format("invalid port %q after host", portPart));
  auto host = unescape(authority);
  if (!host) return fail(host.error().text());
  u.host = *host;
  return u;
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  auto missing = [&](const char* why) { return Error(bf::format("address %s: %s", hp, why)); };
  if (!hp.empty() && hp[0] == '[') {
    const std::size_t close = hp.find(']');
    if (close == std::string_view::npos) return missing("missing ']' in address");
    if (close + 1 >= hp.size() || hp[close + 1] != ':') return missing("missing port in address");
    return std::pair{std::string(hp.substr(1, close - 1)), std::string(hp.substr(close + 2))};
  }
  const std::size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return missing("missing port in address");
  if (hp.find(':') != colon) return missing("too many colons in address");
  return std::pair{std::string(hp.substr(0, colon)), std::string(hp.substr(colon + 1))};
}

DialerPtr Direct() {
  static const DialerPtr direct = std::make_shared<DirectDialer>();
  return direct;
}

Result<DialerPtr> FromURL(const Url& url, const DialerPtr& forward) {
  if (url.host.empty() || url.scheme.empty()) return Error("proxy: invalid URL");
  std::string addr = url.host;
  auto split = SplitHostPort(addr);
  if (!split) {
    addr += ":1080";
    split = SplitHostPort(addr);
    if (!split) return Error("proxy: invalid Host " + url.host);
  }
  const std::string& portText = split->second;
  const long port = allDigits(portText) && !portText.empty() && portText.size() <= 6 ? std::atol(portText.c_str()) : 0;
  if (port < 1 || port > 65535) return Error("proxy: invalid port in " + url.host);
  if (url.scheme != "socks" && url.scheme != "socks5") return Error("proxy: unknown scheme: " + url.scheme);
  if (forward && !forward->IsDirect()) return Error("proxy: chained proxies are not supported");
  Route r;
  r.socks = true;
  r.address = addr;
  // "socks5h": the proxy resolves the destination's name, as a SOCKS5
  // client that sends the name rather than an address does.
  const std::string& host = split->first;
  r.proxy = "socks5h://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + portText;
  if (url.hasUser) {
    r.hasAuth = true;
    r.user = url.user;
    r.password = url.password;
  }
  return DialerPtr(std::make_shared<FixedDialer>(std::move(r)));
}

std::optional<std::string> ProcessGetenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

DialerPtr FromEnvironment(const Getenv& getenv) {
  DialerPtr proxy;
  for (const char* name : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy"}) {
    const auto value = getenv(name);
    if (!value || value->empty()) continue;
    std::string text = *value;
    if (text.find("://") == std::string::npos) text = "socks://" + text;
    auto url = ParseUrl(text);
    if (!url) continue;
    auto d = FromURL(*url, Direct());
    if (!d) continue;
    proxy = *d;
    break;
  }
  if (!proxy) return Direct();
  auto noProxy = getenv("NO_PROXY");
  if (!noProxy || noProxy->empty()) noProxy = getenv("no_proxy");
  if (!noProxy) return proxy;
  auto perHost = std::make_shared<PerHost>(proxy, Direct());
  perHost->AddFromString(*noProxy);
  return perHost;
}

// ---------------------------------------------------------------------------

struct PerHost::Network {
  std::string base;  // 16-byte form
  int bits = 0;      // prefix length in the 16-byte form
  bool contains(const std::string& ip) const {
    const int whole = bits / 8;
    if (std::memcmp(base.data(), ip.data(), whole) != 0) return false;
    const int rem = bits % 8;
    if (rem == 0) return true;
    const auto mask = static_cast<unsigned char>(0xff << (8 - rem));
    return (static_cast<unsigned char>(base[whole]) & mask) == (static_cast<unsigned char>(ip[whole]) & mask);
  }
};

PerHost::PerHost(DialerPtr defaultDialer, DialerPtr bypass)
    : default_(std::move(defaultDialer)), bypass_(std::move(bypass)) {}

void PerHost::AddFromString(std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string entry = trim(text.substr(start, comma - start));
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry.find('/') != std::string::npos) {
      AddNetwork(entry);
    } else if (parseIP(entry)) {
      AddIP(entry);
    } else if (entry.rfind("*.", 0) == 0) {
      AddZone(std::string_view(entry).substr(1));
    } else {
      AddHost(entry);
    }
  }
}

void PerHost::AddNetwork(std::string_view cidr) {
  const std::size_t slash = cidr.find('/');
  if (slash == std::string_view::npos) return;
  const std::string addr(cidr.substr(0, slash));
  const std::string_view bitsText = cidr.substr(slash + 1);
  if (bitsText.empty() || bitsText.size() > 3 || !allDigits(bitsText)) return;
  int bits = std::atoi(std::string(bitsText).c_str());
  auto ip = parseIP(addr);
  if (!ip) return;
  const bool v4 = addr.find(':') == std::string::npos;
  if ((v4 && bits > 32) || bits > 128) return;
  if (v4) bits += 96;
  auto n = std::make_shared<Network>();
  n->base = *ip;
  n->bits = bits;
  networks_.push_back(std::move(n));
}

void PerHost::AddIP(std::string_view address) {
  if (auto ip = parseIP(address)) ips_.push_back(*ip);
}

void PerHost::AddZone(std::string_view zone) {
  std::string z(zone);
  if (!z.empty() && z[0] == '*') z.erase(0, 1);
  if (!z.empty() && z.back() == '.') z.pop_back();
  if (z.empty() || z[0] != '.') z.insert(0, ".");
  zones_.push_back(std::move(z));
}

void PerHost::AddHost(std::string_view host) {
  std::string h(host);
  if (!h.empty() && h.back() == '.') h.pop_back();
  hosts_.push_back(std::move(h));
}

bool PerHost::Bypassed(std::string_view host) const {
  if (auto ip = parseIP(host)) {
    for (const auto& n : networks_)
      if (n->contains(*ip)) return true;
    return std::find(ips_.begin(), ips_.end(), *ip) != ips_.end();
  }
  for (const auto& z : zones_) {
    if (host.size() >= z.size() && host.substr(host.size() - z.size()) == z) return true;
    if (host == std::string_view(z).substr(1)) return true;
  }
  return std::find(hosts_.begin(), hosts_.end(), host) != hosts_.end();
}

Route PerHost::RouteFor(std::string_view scheme, std::string_view host) const {
  return (Bypassed(host) ? bypass_ : default_)->RouteFor(scheme, host);
}

// ---------------------------------------------------------------------------

Route HttpProxyRoute(const Url& url) {
  Route r;
  std::string host = url.host;
  if (url.port().empty()) host += url.scheme == "https" ? ":443" : ":80";
  r.proxy = url.scheme + "://" + host;
  r.address = host;
  if (url.hasUser) {
    r.hasAuth = true;
    r.user = url.user;
    r.password = url.password;
  }
  return r;
}

DialerPtr FixedProxy(Route route) {
  return std::make_shared<FixedDialer>(std::move(route));
}

namespace {

std::string firstSet(const Getenv& getenv, const char* upper, const char* lowerName) {
  auto v = getenv(upper);
  if (v && !v->empty()) return *v;
  v = getenv(lowerName);
  return v ? *v : std::string();
}

}  // namespace

EnvironmentHttpProxy::EnvironmentHttpProxy(const Getenv& getenv) : noProxy_(Direct(), Direct()) {
  http_ = firstSet(getenv, "HTTP_PROXY", "http_proxy");
  https_ = firstSet(getenv, "HTTPS_PROXY", "https_proxy");
  if (auto cgi = getenv("REQUEST_METHOD"); cgi && !cgi->empty()) http_.clear();
  const std::string noProxy = firstSet(getenv, "NO_PROXY", "no_proxy");
  std::size_t start = 0;
  while (start <= noProxy.size()) {
    std::size_t comma = noProxy.find(',', start);
    if (comma == std::string::npos) comma = noProxy.size();
    std::string entry = lower(trim(std::string_view(noProxy).substr(start, comma - start)));
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") {
      all_ = true;
      continue;
    }
    if (entry.find('/') != std::string::npos) {
      noProxy_.AddNetwork(entry);
      continue;
    }
    // An optional port is accepted and not compared.
    if (auto hp = SplitHostPort(entry); hp && !hp->first.empty()) entry = hp->first;
    if (parseIP(entry)) {
      noProxy_.AddIP(entry);
    } else if (entry.rfind("*.", 0) == 0) {
      subdomainZones_.push_back(entry.substr(1));
    } else if (entry[0] == '.') {
      subdomainZones_.push_back(entry);
    } else {
      domains_.push_back(entry);
    }
  }
}

bool EnvironmentHttpProxy::bypassed(std::string_view host) const {
  if (all_) return true;
  const std::string h = lower(host);
  if (parseIP(h)) return noProxy_.Bypassed(h);
  for (const auto& d : domains_) {
    if (h == d) return true;
    if (h.size() > d.size() && h.compare(h.size() - d.size(), d.size(), d) == 0 && h[h.size() - d.size() - 1] == '.')
      return true;
  }
  for (const auto& z : subdomainZones_) {
    if (h.size() > z.size() && h.compare(h.size() - z.size(), z.size(), z) == 0) return true;
  }
  return false;
}

Route EnvironmentHttpProxy::proxyRoute(const std::string& value) const {
  std::string text = value;
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto url = ParseUrl(text);
  Route r;
  if (url && !url->host.empty()) {
    if (url->scheme == "http" || url->scheme == "https") return HttpProxyRoute(*url);
    if (url->scheme == "socks5" || url->scheme == "socks5h") {
      Url u = *url;
      u.scheme = "socks5";
      if (auto d = FromURL(u, Direct())) return (*d)->RouteFor("", "");
    }
  }
  r.error = "invalid proxy address " + bf::quote(redactText(value));
  return r;
}

Route EnvironmentHttpProxy::RouteFor(std::string_view scheme, std::string_view host) const {
  const std::string& value = scheme == "https" ? https_ : http_;
  if (value.empty() || bypassed(host)) return {};
  return proxyRoute(value);
}

}  // namespace bf::api::net
