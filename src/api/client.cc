#include "api/client.h"

#include <zlib.h>

#include <sstream>

#include "common/format.h"
#include "common/log_text.h"

namespace bf::api {

namespace {

std::mutex apiUriMu;
std::string apiUri;

std::mutex clientsMu;
std::vector<ClientPtr> clients;

// The first segment of a path: "/hosts/1/..." gives "hosts"; "_" when empty.
std::string firstSegment(const std::string& path) {
  std::string_view p(path);
  if (!p.empty() && p[0] == '/') p.remove_prefix(1);
  const std::size_t end = p.find_first_of("/?");
  std::string seg(p.substr(0, end));
  return seg.empty() ? "_" : seg;
}

std::string queryEscape(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The first 50 bytes at most, every byte outside printable ASCII as ".".
std::string printablePrefix(const std::string& body) {
  std::string out = body.substr(0, 50);
  for (auto& c : out)
    if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126) c = '.';
  return out;
}

// "POST" -> "Post", the way request errors name their method.
std::string methodWord(const std::string& m) {
  std::string out = m.empty() ? "GET" : m;
  for (std::size_t i = 1; i < out.size(); ++i) out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  return out;
}

// Replies are small JSON documents (a configuration is a few dozen members).
// Nesting and element count are checked before any tree is built, so that a
// reply within the byte cap cannot make a tree many times its size (a body of
// nothing but "[" makes one array per byte).
constexpr std::size_t kMaxReplyDepth = 64;
constexpr std::size_t kMaxReplyElements = 100000;

struct ReplyLimits final : nlohmann::json_sax<Json> {
  std::size_t depth = 0;
  std::size_t elements = 0;
  std::string error;

  bool value() {
    if (++elements <= kMaxReplyElements) return true;
    error = bf::format("json: reply has more than %d elements", kMaxReplyElements);
    return false;
  }
  bool open() {
    if (!value()) return false;
    if (++depth <= kMaxReplyDepth) return true;
    error = bf::format("json: reply nested deeper than %d levels", kMaxReplyDepth);
    return false;
  }
  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t&) override { return true; }
  bool end_object() override {
    --depth;
    return true;
  }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override {
    --depth;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // The message quotes the last token read, which comes from the reply.
    error = ClipForLog(e.what());
    return false;
  }
};

Status statusOf(const RequestResult& r) {
  return r.err;
}

std::string dumpJson(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

void SetApiUri(std::string uri) {
  std::lock_guard<std::mutex> g(apiUriMu);
  apiUri = std::move(uri);
}

std::string ApiUri() {
  std::lock_guard<std::mutex> g(apiUriMu);
  return apiUri;
}

Result<std::string> Gzip(const std::string& data, int level) {
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return Error(bf::format("gzip: invalid compression level: %d", level));
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const std::size_t n = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Error("gzip: compression failed");
  out.resize(n);
  return out;
}

std::string EncodeQuery(const std::map<std::string, std::string>& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += queryEscape(k) + "=" + queryEscape(v);
  }
  return out;
}

// ---------------------------------------------------------------------------

Client::Client(const std::string& token) {
  Headers["Accept"] = "application/json";
  Headers["Cache-Control"] = "no-cache, no-store";
  Headers["Pragma"] = "no-cache";
  Headers["Authorization"] = "Bearer " + token;
  Headers["User-Agent"] = kUserAgent;
}

ClientPtr NewClient(const std::string& token) {
  ClientPtr c(new Client(token));
  std::lock_guard<std::mutex> g(clientsMu);
  clients.push_back(c);
  return c;
}

RequestResult Client::makeRequest(const std::string& method, const std::string& path,
                                  const std::map<std::string, std::string>& params, Body body, Json* result) {
  RequestResult out;
  if (readOnly_ && method != "GET" && method != "HEAD") {
    ApiResponse r;
    r.StatusCode = 200;
    r.Status = "200 OK";
    r.ContentLength = 0;
    out.response = std::move(r);
    return out;
  }

  // Body.
  std::optional<std::string> payload;
  std::string contentType = "application/json";
  bool compressed = false;
  std::int64_t byteCount = 0;
  if (auto* j = std::get_if<Json>(&body)) {
    std::string text;
    try {
      text = dumpJson(*j) + "\n";
    } catch (const std::exception& e) {
      out.err = Error(e.what());
      return out;
    }
    if (gzipEnabled_) {
      body = Stream{std::move(text), "application/json", true};
    } else {
      byteCount = static_cast<std::int64_t>(text.size());
      payload = std::move(text);
    }
  }
  if (auto* s = std::get_if<Stream>(&body)) {
    if (!s->contentType.empty()) contentType = s->contentType;
    if (gzipEnabled_ && s->compress) {
      auto z = Gzip(s->data, compressionLevel_);
      if (!z) {
        out.err = z.error();
        return out;
      }
      byteCount = static_cast<std::int64_t>(z->size());
      payload = std::move(*z);
      compressed = true;
    } else {
      payload = std::move(s->data);
    }
  }

  // URL and headers.
  net::HttpRequest req;
  req.method = method;
  req.url = ApiUri() + "/" + "v2" + path;
  if (!params.empty()) req.url += "?" + EncodeQuery(params);
  for (const auto& [k, v] : Headers) req.headers.emplace_back(k, v);
  req.headers.emplace_back("Content-Type", contentType);
  if (compressed) req.headers.emplace_back("Content-Encoding", "gzip");
  const std::int64_t contentLength = payload ? static_cast<std::int64_t>(payload->size()) : 0;
  req.body = std::move(payload);
  req.timeout = kRequestTimeout;

  auto sent = net::DefaultTransport()->RoundTrip(req);
  if (!sent) {
    out.err = sent.error();
  } else {
    ApiResponse& resp = *sent;
    if (resp.StatusCode >= 300 && resp.StatusCode <= 399 && !resp.Header("Location").empty()) {
      out.err = Error(bf::format("%s %q: api-client does not follow HTTP redirects", methodWord(method), req.url));
    } else if (resp.StatusCode > 299) {
      if (byteCount == 0 && contentLength > 0) byteCount = contentLength;
      out.err = Error(bf::format("HTTP Status Code: %s [sending %d bytes]", ClipForLog(resp.Status), byteCount));
    }
    bool decoded = false;
    if (result != nullptr && resp.ContentLength != 0 && method != "HEAD") {
      if (!resp.Body.empty()) {
        if (auto parsed = ParseReply(resp.Body)) {
          *result = std::move(*parsed);
          decoded = true;
        } else if (out.err.ok()) {
          out.err = parsed.error();
        }
      }
      // An empty body of unstated length is the end of data: not an error.
    }
    if (out.err.ok() && !decoded && log_ && !resp.Body.empty()) {
      log_(bf::format("%s %s unexpected payload[%d] %q", method, path, resp.Body.size(), printablePrefix(resp.Body)));
    }
    out.response = std::move(resp);
  }

  std::lock_guard<std::mutex> g(statsMu_);
  ++requestCount_;
  if (byteCount > 0) bytesSent_[firstSegment(path)] += static_cast<std::uint64_t>(byteCount);
  return out;
}

Result<Json> ParseReply(std::string_view body) {
  // One JSON value is read; anything after it is left alone.
  ReplyLimits limits;
  if (!Json::sax_parse(body.begin(), body.end(), &limits, nlohmann::json::input_format_t::json, false))
    return Error(limits.error.empty() ? std::string("json: invalid reply") : limits.error);
  Json out;
  try {
    nlohmann::detail::json_sax_dom_parser<Json> dom(out, true);
    Json::sax_parse(body.begin(), body.end(), &dom, nlohmann::json::input_format_t::json, false);
  } catch (const std::exception& e) {
    return Error(ClipForLog(e.what()));
  }
  return out;
}

Stats Client::GetStats() const {
  std::lock_guard<std::mutex> g(statsMu_);
  Stats s;
  s.requestCount = requestCount_;
  s.bytesBySegment = bytesSent_;
  for (const auto& [_, n] : bytesSent_) s.bytesSent += n;
  return s;
}

void Client::addStatsTo(Stats& total, bool first) const {
  std::lock_guard<std::mutex> g(statsMu_);
  total.requestCount += requestCount_;
  if (first) {
    total.bytesBySegment = bytesSent_;
  } else {
    for (const auto& [seg, n] : bytesSent_) total.bytesBySegment[seg] += n;
  }
  for (const auto& [_, n] : bytesSent_) total.bytesSent += n;
}

Stats CombinedStats() {
  Stats total;
  CombinedStatsInto(total);
  return total;
}

void CombinedStatsInto(Stats& total) {
  std::lock_guard<std::mutex> g(clientsMu);
  total.requestCount = 0;
  total.bytesSent = 0;
  bool first = true;
  for (const auto& c : clients) {
    c->addStatsTo(total, first);
    first = false;
  }
  if (first) total.bytesBySegment.clear();
}

void ResetClientsForTest() {
  std::lock_guard<std::mutex> g(clientsMu);
  clients.clear();
}

// ---------------------------------------------------------------------------

Status AgentsService::CheckIn(std::uint64_t host, const std::string& agent, int pid, const std::string& version,
                              std::uint32_t started, const std::string& sha, std::uint32_t ts,
                              const std::vector<AgentTaskStatus>& tasks) {
  AgentStatus st{pid, version, started, sha, ts, tasks};
  return statusOf(
      client_.makeRequest("POST", bf::format("/hosts/%d/agents/%s/checkin", host, agent), {}, Json(st), nullptr));
}

Status AgentsService::PublishFeatures(std::uint64_t host, const std::string& agent,
                                      const std::vector<AgentFeature>& features) {
  Json list = Json::array();
  for (const auto& f : features) list.push_back(f);
  return statusOf(
      client_.makeRequest("POST", bf::format("/hosts/%d/agents/%s/features", host, agent), {}, list, nullptr));
}

Result<std::map<std::string, std::string>> AgentsService::GetConfig(std::uint64_t host, const std::string& agent) {
  Json result;
  auto r = client_.makeRequest("GET", bf::format("/hosts/%d/agents/%s/config", host, agent), {}, Json::object(),
                               &result);
  if (!r.err) return r.err.error();
  std::map<std::string, std::string> out;
  if (result.is_null()) return out;
  if (!result.is_object()) return Error("json: cannot unmarshal " + std::string(result.type_name()) +
                                        " into Go value of type map[string]string");
  for (const auto& [k, v] : result.items()) {
    if (!v.is_string())
      return Error(bf::format("json: cannot unmarshal %s into value of type string (option %s)", v.type_name(),
                              ClipForLog(k, 64)));
    out[k] = v.get<std::string>();
  }
  return out;
}

Status AgentsService::ReportConfig(std::uint64_t host, const std::string& agent,
                                   std::map<std::string, ConfigElem> config) {
  for (auto& [name, elem] : config) {
    if (elem.Value.empty()) continue;
    if (name.rfind("secret-", 0) == 0 || elem.Sensitive) elem.Value = "secret";
  }
  Json result;
  return statusOf(client_.makeRequest("PUT", bf::format("/hosts/%d/agents/%s/config/current?version=1", host, agent),
                                      {}, Json(ConfigData{std::move(config)}), &result));
}

Status AgentsService::SendProfile(std::uint64_t host, const std::string& agent, const std::string& type,
                                  const std::string& bytes) {
  return statusOf(client_.makeRequest("POST", bf::format("/hosts/%d/agents/%s/profiles/%s", host, agent, type), {},
                                      Json(Base64(bytes)), nullptr));
}

Status EventsService::Create(Event event) {
  if (event.Group.empty()) event.Group = "system";
  Json body;
  try {
    body = Json(event);
  } catch (const JsonEncodeError& e) {
    return Error(e.what());
  }
  return statusOf(client_.makeRequest("POST", "/events", {}, std::move(body), nullptr));
}

Status QueriesService::BulkCreate(const std::vector<Query>& queries) {
  Json list = Json::array();
  for (const auto& q : queries) list.push_back(q);
  return statusOf(client_.makeRequest("PUT", "/queries", {}, std::move(list), nullptr));
}

}  // namespace bf::api
