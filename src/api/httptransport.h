// The process-wide HTTP transport over libcurl (time-outs, keep-alive,
// connection reuse, certificate roots, proxies) and the network set-up that
// installs it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/proxy.h"
#include "common/result.h"
#include "common/time.h"

namespace bf::api::net {

/// Settings of a transport; the defaults are the agent's.
struct TransportSettings {
  Duration connectTimeout = 30 * kSecond;
  Duration keepAlive = 22500 * kMillisecond;  ///< TCP keep-alive period: 3/4 of the connect time-out
  Duration tlsHandshakeTimeout = 15 * kSecond;
  Duration responseHeaderTimeout = 30 * kSecond;
  Duration idleConnTimeout = 180 * kSecond;
  bool skipVerify = false;    ///< accept any certificate and host name
  bool builtinRoots = false;  ///< trust the built-in bundle instead of the system's roots
  /// Picks the proxy per request; null or direct for none.
  DialerPtr dialer;
  /// The system's roots: SSL_CERT_FILE and SSL_CERT_DIR as set when the
  /// transport is made (empty: the library's defaults).
  std::string certFile;
  std::string certDir;
};

/// One request. The body, when present, is sent as is.
struct HttpRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  /// Overall time limit; on expiry the request is cancelled. Zero: none.
  Duration timeout;
};

/// A response. Redirects are returned as they are, never followed.
struct HttpResponse {
  int StatusCode = 0;
  std::string Status;  ///< "404 Not Found"
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  /// The length the response stated, -1 when it stated none (or the body
  /// was decompressed on the way).
  std::int64_t ContentLength = -1;

  /// The first header of that name (compared without regard to case), or empty.
  std::string Header(std::string_view name) const;
};

/// The reason phrase of a status code ("Not Found"), empty for unknown codes.
std::string StatusText(int code);

/// Sends requests over a shared pool of connections: a connection is kept
/// for reuse by later requests of any thread until it has been idle for
/// `idleConnTimeout`.
class Transport {
public:
  explicit Transport(TransportSettings settings);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  /// Sends one request and reads the whole response. Errors read
  /// `<Method> "<url>": <reason>`.
  Result<HttpResponse> RoundTrip(const HttpRequest& request) const;

  const TransportSettings& settings() const { return settings_; }

private:
  struct Share;
  TransportSettings settings_;
  std::unique_ptr<Share> share_;
};

/// The transport every API request uses: the one NetSetup installed, or a
/// direct one with the system's roots before that.
std::shared_ptr<const Transport> DefaultTransport();
/// Installs a transport as the process default.
void SetDefaultTransport(std::shared_ptr<const Transport> transport);

/// Builds and installs the process transport from `proxy-uri`,
/// `override-os-certs` and `skip-certs`. The proxy text is empty (none),
/// "auto" (a SOCKS proxy of the environment, else its HTTP and HTTPS
/// proxies), an "http" or "https" URL, or a "socks"/"socks5" URL. Errors: the
/// URL's parse error, the SOCKS URL's error, "unknown scheme " + scheme.
/// Stops the process ("invalid PEM") when the built-in roots are asked for
/// and do not parse.
/// @param base settings to start from (time-outs; tests shorten them)
Status NetSetup(const std::string& proxy, bool builtinRoots, bool skipVerify,
                const TransportSettings& base = TransportSettings{}, const Getenv& getenv = ProcessGetenv);

}  // namespace bf::api::net
