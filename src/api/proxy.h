// Proxy dialers: SOCKS5 proxies from URLs and the environment, the HTTP
// proxies of the standard environment variables, and per-host bypass lists.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace bf::api::net {

/// A URL split into the parts the network set-up needs. Parsing follows the
/// usual web rules: "scheme:" then, after "//", the authority
/// (user:password@host:port), the path and the query.
struct Url {
  std::string scheme;  ///< lower-cased; empty when the text has none
  std::string opaque;  ///< what follows "scheme:" when no "//" does
  std::string user;
  std::string password;
  bool hasUser = false;
  bool hasPassword = false;
  std::string host;  ///< host[:port] as written, IPv6 addresses in brackets
  std::string path;
  std::string query;

  /// The host without port and brackets.
  std::string hostname() const;
  /// The port text, empty when none.
  std::string port() const;
  /// The URL with the password replaced by "xxxxx" (for messages).
  std::string redacted() const;
};

/// Parses a URL. Errors read `parse "<url>": <reason>`, with any password
/// in the quoted URL replaced by "xxxxx".
Result<Url> ParseUrl(std::string_view text);

/// Splits "host:port" (IPv6 hosts in brackets); fails when there is no port.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

/// How one connection reaches its destination: straight, or through a proxy
/// given as a libcurl proxy URL ("socks5h://host:port", "http://host:port").
struct Route {
  std::string proxy;     ///< empty: direct
  std::string user;      ///< proxy credentials (SOCKS5 username/password, HTTP basic)
  std::string password;
  bool hasAuth = false;
  std::string address;   ///< the proxy's host:port, for messages
  bool socks = false;    ///< a SOCKS5 proxy
  std::string error;     ///< not empty: the request fails with this text

  bool direct() const { return proxy.empty() && error.empty(); }
};

/// Picks the route of each connection. The transport asks once per request,
/// so that the bypass rules are ours and not the HTTP library's.
class Dialer {
public:
  virtual ~Dialer() = default;
  /// The route for a request of `scheme` ("http", "https") to `host` (a name
  /// or an address, without port or brackets).
  virtual Route RouteFor(std::string_view scheme, std::string_view host) const = 0;
  /// True for the direct dialer only.
  virtual bool IsDirect() const { return false; }
};
using DialerPtr = std::shared_ptr<const Dialer>;

/// Connects straight to the destination.
DialerPtr Direct();

/// A SOCKS5 dialer (RFC 1928) for a "socks" or "socks5" URL, with the URL's
/// user name and password for RFC 1929 authentication; the port defaults to
/// 1080. Errors: "proxy: invalid URL", "proxy: invalid Host " + host,
/// "proxy: invalid port in " + host, "proxy: unknown scheme: " + scheme.
/// `forward` must be the direct dialer: proxies are not chained.
Result<DialerPtr> FromURL(const Url& url, const DialerPtr& forward);

/// Reads an environment variable; nullopt when unset.
using Getenv = std::function<std::optional<std::string>(const std::string&)>;
/// The process environment.
std::optional<std::string> ProcessGetenv(const std::string& name);

/// The SOCKS proxy of "SOCKS_SERVER", "ALL_PROXY" or "all_proxy" (the first
/// usable one; a value without "://" is taken as socks://value), wrapped in a
/// PerHost with the bypass list of "NO_PROXY" (or "no_proxy") when that is
/// set; the direct dialer when no variable gives a proxy.
DialerPtr FromEnvironment(const Getenv& getenv = ProcessGetenv);

/// Picks a default or a bypass dialer per destination host.
class PerHost : public Dialer {
public:
  PerHost(DialerPtr defaultDialer, DialerPtr bypass);

  /// Adds comma-separated entries: address ranges ("10.0.0.0/8"), addresses,
  /// zones ("*.example.com", ".example.com") and host names.
  void AddFromString(std::string_view text);
  void AddNetwork(std::string_view cidr);
  void AddIP(std::string_view address);
  /// A domain suffix; a leading "*" is dropped and a leading "." ensured.
  void AddZone(std::string_view zone);
  void AddHost(std::string_view host);

  Route RouteFor(std::string_view scheme, std::string_view host) const override;
  /// Whether `host` takes the bypass dialer.
  bool Bypassed(std::string_view host) const;

private:
  struct Network;

  DialerPtr default_;
  DialerPtr bypass_;
  std::vector<std::shared_ptr<Network>> networks_;
  std::vector<std::string> ips_;  ///< canonical 16-byte forms
  std::vector<std::string> zones_;
  std::vector<std::string> hosts_;
};

/// The HTTP and HTTPS proxies of the environment variables HTTP_PROXY,
/// HTTPS_PROXY and NO_PROXY (or their lower-case forms), read once. NO_PROXY
/// holds "*" (no proxy at all) or comma-separated address ranges, addresses,
/// and domains (a port written after one is ignored); a domain matches itself
/// and its subdomains, one with a leading "." or "*." only its subdomains. HTTP_PROXY is
/// ignored in a CGI process (REQUEST_METHOD set).
class EnvironmentHttpProxy : public Dialer {
public:
  explicit EnvironmentHttpProxy(const Getenv& getenv = ProcessGetenv);
  Route RouteFor(std::string_view scheme, std::string_view host) const override;

private:
  Route proxyRoute(const std::string& value) const;
  bool bypassed(std::string_view host) const;

  std::string http_;
  std::string https_;
  bool all_ = false;
  PerHost noProxy_;                          ///< addresses and ranges
  std::vector<std::string> domains_;         ///< match themselves and their subdomains
  std::vector<std::string> subdomainZones_;  ///< ".example.com": subdomains only
};

/// A proxy route for an "http" or "https" proxy URL (default ports 80 and 443).
Route HttpProxyRoute(const Url& url);
/// Sends every request through the one proxy of `route`.
DialerPtr FixedProxy(Route route);

}  // namespace bf::api::net
