#include "api/httptransport.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstring>

#include "api/roots.h"
#include "common/format.h"
#include "common/text.h"
#include "log/log.h"

namespace bf::api::net {

namespace {

using Clock = std::chrono::steady_clock;

// Responses larger than this are refused rather than held in memory.
constexpr std::size_t kMaxResponseBody = 64u << 20;

void curlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string_view s) { return AsciiLower(s); }
std::string trim(std::string_view s) { return std::string(TrimSpace(s)); }

// "POST" -> "Post", the way request errors name their method.
std::string methodWord(std::string_view m) {
  std::string out = lower(m);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

// The path and query of a URL: what the cancellation messages name.
std::string requestUri(const std::string& url) {
  const std::size_t sep = url.find("://");
  const std::size_t slash = url.find('/', sep == std::string::npos ? 0 : sep + 3);
  return slash == std::string::npos ? "/" : url.substr(slash);
}

long wholeSeconds(Duration d) {
  return static_cast<long>(std::max<std::int64_t>(d.nanoseconds() / 1000000000, 1));
}

const char* socksStep(long code) {
  switch (code) {
    case CURLPX_NO_AUTH:
    case CURLPX_BAD_VERSION:
    case CURLPX_CLOSED:
      return "greeting";
    case CURLPX_USER_REJECTED:
    case CURLPX_SEND_AUTH:
    case CURLPX_RECV_AUTH:
    case CURLPX_LONG_USER:
    case CURLPX_LONG_PASSWD:
      return "authentication";
    case CURLPX_SEND_CONNECT:
    case CURLPX_SEND_REQUEST:
    case CURLPX_LONG_HOSTNAME:
    case CURLPX_RESOLVE_HOST:
      return "connect request";
    default:
      return "reply";
  }
}

// State of one transfer, shared with the library's callbacks.
struct Xfer {
  CURL* handle = nullptr;
  const TransportSettings* settings = nullptr;
  Clock::time_point start;
  Duration timeout;
  bool https = false;
  std::string uri;
  HttpResponse response;
  std::string reason;  // status line reason phrase
  bool headersDone = false;
  std::optional<Clock::time_point> sentAt;
  bool cancelledByTimer = false;
  bool tooLarge = false;
  std::string abortReason;
};

Duration since(Clock::time_point t) {
  return Duration(Clock::now() - t);
}

std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* p) {
  auto* x = static_cast<Xfer*>(p);
  const std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line: a proxy's or an interim answer came before.
    x->response.Headers.clear();
    x->headersDone = false;
    const std::string text = trim(line);
    const std::size_t sp1 = text.find(' ');
    const std::size_t sp2 = sp1 == std::string::npos ? std::string::npos : text.find(' ', sp1 + 1);
    x->reason = sp2 == std::string::npos ? "" : trim(std::string_view(text).substr(sp2 + 1));
    return size * n;
  }
  const std::string text = trim(line);
  if (text.empty()) {
    x->headersDone = true;
    return size * n;
  }
  const std::size_t colon = text.find(':');
  if (colon != std::string::npos)
    x->response.Headers.emplace_back(trim(std::string_view(text).substr(0, colon)),
                                     trim(std::string_view(text).substr(colon + 1)));
  return size * n;
}

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* p) {
  auto* x = static_cast<Xfer*>(p);
  if (x->response.Body.size() + size * n > kMaxResponseBody) {
    x->tooLarge = true;
    return 0;
  }
  x->response.Body.append(data, size * n);
  return size * n;
}

int onDebug(CURL*, curl_infotype type, char*, std::size_t, void* p) {
  auto* x = static_cast<Xfer*>(p);
  if (type == CURLINFO_HEADER_OUT && !x->sentAt) x->sentAt = Clock::now();
  return 0;
}

// Called about once a second while a transfer runs: enforces the time-outs
// the library has no option for.
int onProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* x = static_cast<Xfer*>(p);
  const Duration elapsed = since(x->start);
  if (x->timeout > Duration() && elapsed >= x->timeout) {
    log::Warnf("Cancelling request with uri %q", x->uri);
    x->cancelledByTimer = true;
    return 1;
  }
  const TransportSettings& s = *x->settings;
  if (!x->sentAt) {
    curl_off_t connectUs = 0;
    curl_off_t tlsUs = 0;
    curl_easy_getinfo(x->handle, CURLINFO_CONNECT_TIME_T, &connectUs);
    curl_easy_getinfo(x->handle, CURLINFO_APPCONNECT_TIME_T, &tlsUs);
    if (connectUs == 0 && elapsed > s.connectTimeout) {
      x->abortReason = bf::format("dial: connection timed out after %v", s.connectTimeout);
      return 1;
    }
    if (connectUs > 0 && x->https && tlsUs == 0 && elapsed - Duration(connectUs * 1000) > s.tlsHandshakeTimeout) {
      x->abortReason = "TLS handshake timeout";
      return 1;
    }
  } else if (!x->headersDone && since(*x->sentAt) > s.responseHeaderTimeout) {
    x->abortReason = "timeout awaiting response headers";
    return 1;
  }
  return 0;
}

void setRoots(CURL* h, const TransportSettings& s) {
  if (s.skipVerify) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, 0L);
  }
  if (s.builtinRoots) {
    const auto& roots = BuiltinRoots();
    if (roots) {
      curl_blob blob{const_cast<char*>(roots->data()), roots->size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
      curl_easy_setopt(h, CURLOPT_PROXY_CAINFO_BLOB, &blob);
    }
    // The system's directory of roots must not be consulted either.
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, nullptr);
    return;
  }
  if (!s.certFile.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, s.certFile.c_str());
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, s.certFile.c_str());
  }
  if (!s.certDir.empty()) {
    curl_easy_setopt(h, CURLOPT_CAPATH, s.certDir.c_str());
    curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, s.certDir.c_str());
  }
}

std::mutex defaultMu;
std::shared_ptr<const Transport> defaultTransport;

}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
  const std::string want = lower(name);
  for (const auto& [k, v] : Headers)
    if (lower(k) == want) return v;
  return "";
}

std::string StatusText(int code) {
  static const std::array<std::pair<int, const char*>, 41> texts{{
      {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
      {203, "Non-Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
      {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
      {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"},
      {412, "Precondition Failed"}, {413, "Request Entity Too Large"}, {415, "Unsupported Media Type"},
      {422, "Unprocessable Entity"}, {429, "Too Many Requests"}, {500, "Internal Server Error"},
      {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}, {507, "Insufficient Storage"}, {511, "Network Authentication Required"},
  }};
  for (const auto& [c, t] : texts)
    if (c == code) return t;
  return "";
}

// ---------------------------------------------------------------------------

struct Transport::Share {
  CURLSH* handle = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* p) {
    static_cast<Share*>(p)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* p) {
    static_cast<Share*>(p)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

Transport::Transport(TransportSettings settings) : settings_(std::move(settings)), share_(std::make_unique<Share>()) {
  curlGlobalInit();
  if (!settings_.dialer) settings_.dialer = Direct();
  share_->handle = curl_share_init();
  if (share_->handle != nullptr) {
    curl_share_setopt(share_->handle, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(share_->handle, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_share_setopt(share_->handle, CURLSHOPT_USERDATA, share_.get());
    // Connections and name look-ups are shared by every request. TLS sessions
    // are not: libcurl before 8.10 hands one OpenSSL session object to
    // handles on several threads at once, which OpenSSL does not allow (a
    // data race on the session's certificate chain). A reused connection
    // needs no new handshake anyway.
    curl_share_setopt(share_->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
}

Transport::~Transport() {
  if (share_->handle != nullptr) curl_share_cleanup(share_->handle);
}

Result<HttpResponse> Transport::RoundTrip(const HttpRequest& req) const {
  const std::string method = req.method.empty() ? "GET" : req.method;
  auto fail = [&](const std::string& why) { return Error(bf::format("%s %q: %s", methodWord(method), req.url, why)); };

  auto url = ParseUrl(req.url);
  if (!url) return Error(url.error().text());
  if (url->scheme != "http" && url->scheme != "https") return fail("unsupported protocol scheme " + bf::quote(url->scheme));
  const Route route = settings_.dialer->RouteFor(url->scheme, url->hostname());
  if (!route.error.empty()) return fail(route.error);

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) return fail("cannot create an HTTP handle");
  CURL* h = easy.get();

  Xfer x;
  x.handle = h;
  x.settings = &settings_;
  x.timeout = req.timeout;
  x.https = url->scheme == "https";
  x.uri = requestUri(req.url);

  curl_slist* headers = nullptr;
  for (const auto& [k, v] : req.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  // No "100-continue" round trip before bodies.
  headers = curl_slist_append(headers, "Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerGuard(headers, curl_slist_free_all);

  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && !req.body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (req.body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body->data());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  if (share_->handle != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, share_->handle);

  // Time-outs: the library bounds the whole connection phase; the progress
  // callback enforces the separate TCP, TLS and response-header limits.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>((settings_.connectTimeout + settings_.tlsHandshakeTimeout).milliseconds()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, wholeSeconds(settings_.keepAlive));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, wholeSeconds(settings_.keepAlive));
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, wholeSeconds(settings_.idleConnTimeout));
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);
  curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, onDebug);
  curl_easy_setopt(h, CURLOPT_DEBUGDATA, &x);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);

  setRoots(h, settings_);

  // The proxy is chosen here, per request; the library's own reading of the
  // proxy environment variables is switched off by naming one explicitly
  // (an empty name means none).
  curl_easy_setopt(h, CURLOPT_PROXY, route.proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  if (!route.proxy.empty()) {
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (route.hasAuth) {
      curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, route.user.c_str());
      curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, route.password.c_str());
    }
  }

  x.start = Clock::now();
  const CURLcode rc = curl_easy_perform(h);

  if (x.cancelledByTimer) {
    log::Warnf("Request with uri %q successfully cancelled after %v", x.uri, since(x.start));
    return fail(bf::format("request canceled (time-out %v)", x.timeout));
  }
  if (!x.abortReason.empty()) return fail(x.abortReason);
  if (x.tooLarge) return fail(bf::format("response body larger than %d bytes", kMaxResponseBody));
  if (rc != CURLE_OK) {
    const std::string detail = errbuf[0] != 0 ? trim(errbuf) : curl_easy_strerror(rc);
    if (route.socks && rc == CURLE_PROXY) {
      long px = 0;
      curl_easy_getinfo(h, CURLINFO_PROXY_ERROR, &px);
      return fail(bf::format("proxy: SOCKS5 %s with proxy at %s failed: %s", socksStep(px), route.address, detail));
    }
    if (route.socks && (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_PROXY))
      return fail(bf::format("proxy: cannot reach SOCKS5 proxy at %s: %s", route.address, detail));
    return fail(detail);
  }

  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  HttpResponse resp = std::move(x.response);
  resp.StatusCode = static_cast<int>(code);
  const std::string reason = x.reason.empty() ? StatusText(resp.StatusCode) : x.reason;
  resp.Status = reason.empty() ? std::to_string(code) : std::to_string(code) + " " + reason;
  // A body decompressed on the way has no stated length.
  const std::string length = resp.Header("Content-Length");
  if (!length.empty() && resp.Header("Content-Encoding").empty() &&
      std::all_of(length.begin(), length.end(), [](char c) { return c >= '0' && c <= '9'; }) && length.size() < 19)
    resp.ContentLength = std::stoll(length);
  if (method == "HEAD") resp.Body.clear();
  return resp;
}

// ---------------------------------------------------------------------------

std::shared_ptr<const Transport> DefaultTransport() {
  std::lock_guard<std::mutex> g(defaultMu);
  if (!defaultTransport) {
    TransportSettings s;
    if (auto f = ProcessGetenv("SSL_CERT_FILE")) s.certFile = *f;
    if (auto d = ProcessGetenv("SSL_CERT_DIR")) s.certDir = *d;
    defaultTransport = std::make_shared<Transport>(std::move(s));
  }
  return defaultTransport;
}

void SetDefaultTransport(std::shared_ptr<const Transport> transport) {
  std::lock_guard<std::mutex> g(defaultMu);
  defaultTransport = std::move(transport);
}

Status NetSetup(const std::string& proxy, bool builtinRoots, bool skipVerify, const TransportSettings& base,
                const Getenv& getenv) {
  TransportSettings s = base;
  s.skipVerify = skipVerify;
  s.builtinRoots = builtinRoots;
  if (auto f = getenv("SSL_CERT_FILE")) s.certFile = *f;
  if (auto d = getenv("SSL_CERT_DIR")) s.certDir = *d;
  s.dialer = Direct();
  if (proxy == "auto") {
    DialerPtr d = FromEnvironment(getenv);
    s.dialer = d->IsDirect() ? std::make_shared<EnvironmentHttpProxy>(getenv) : d;
  } else if (!proxy.empty()) {
    auto url = ParseUrl(proxy);
    if (!url) return url.error();
    if (url->scheme == "http" || url->scheme == "https") {
      if (url->host.empty()) return Error("proxy: invalid URL");
      s.dialer = FixedProxy(HttpProxyRoute(*url));
    } else if (url->scheme == "socks" || url->scheme == "socks5") {
      auto d = FromURL(*url, Direct());
      if (!d) return d.error();
      s.dialer = *d;
    } else {
      return Error("unknown scheme " + url->scheme);
    }
  }
  if (builtinRoots && !BuiltinRoots()) log::Panic("invalid PEM");
  SetDefaultTransport(std::make_shared<Transport>(std::move(s)));
  return {};
}

}  // namespace bf::api::net
