// The REST API client: authenticated, compressed JSON requests through the
// process transport, the service operations, and per-client traffic counters.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api/httptransport.h"
#include "api/records.h"
#include "common/result.h"

namespace bf::api {

/// The client library's product token, sent as the User-Agent.
inline constexpr const char* kUserAgent = "brackenfold-api-client/v0.2.4";
/// The time after which a request is cancelled.
inline constexpr Duration kRequestTimeout = 60 * kSecond;

/// Sets the process-wide API address (`api-uri`); read by every request.
void SetApiUri(std::string uri);
std::string ApiUri();

/// A request body given as bytes.
struct Stream {
  std::string data;
  std::string contentType;
  bool compress = false;
};
/// No body, a stream, or a JSON value.
using Body = std::variant<std::monostate, Stream, Json>;

using ApiResponse = net::HttpResponse;

/// What a request gave: the response when the server answered, and the error.
struct RequestResult {
  std::optional<ApiResponse> response;
  Status err;
};

/// Traffic so far.
struct Stats {
  std::uint64_t requestCount = 0;
  std::uint64_t bytesSent = 0;
  std::map<std::string, std::uint64_t> bytesBySegment;  ///< by first path segment
};

/// Parses an API reply: one JSON value, nested at most 64 levels and holding
/// at most 100,000 elements, checked before the tree is built. Errors quote
/// at most a few hundred bytes of the reply.
Result<Json> ParseReply(std::string_view body);

class Client;

/// Operations on "/hosts/<id>/agents/<name>/...".
class AgentsService {
public:
  explicit AgentsService(Client& c) : client_(c) {}
  Status CheckIn(std::uint64_t host, const std::string& agent, int pid, const std::string& version,
                 std::uint32_t started, const std::string& sha, std::uint32_t ts,
                 const std::vector<AgentTaskStatus>& tasks);
  Status PublishFeatures(std::uint64_t host, const std::string& agent, const std::vector<AgentFeature>& features);
  /// The agent's configuration as option name to text.
  Result<std::map<std::string, std::string>> GetConfig(std::uint64_t host, const std::string& agent);
  /// Reports the current configuration; values of "secret-" options and of
  /// sensitive ones are replaced by "secret" when not empty.
  Status ReportConfig(std::uint64_t host, const std::string& agent, std::map<std::string, ConfigElem> config);
  Status SendProfile(std::uint64_t host, const std::string& agent, const std::string& type, const std::string& bytes);

private:
  Client& client_;
};

class EventsService {
public:
  explicit EventsService(Client& c) : client_(c) {}
  /// An empty group becomes "system".
  Status Create(Event event);

private:
  Client& client_;
};

class QueriesService {
public:
  explicit QueriesService(Client& c) : client_(c) {}
  Status BulkCreate(const std::vector<Query>& queries);

private:
  Client& client_;
};

/// A client of the REST API. Shared by many tasks: requests run
/// concurrently, only the counters are shared state.
class Client {
public:
  /// Warning sink of the client (unexpected payloads).
  using Logger = std::function<void(const std::string&)>;

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  /// Headers added to every request; read-only once requests start.
  std::map<std::string, std::string> Headers;
  AgentsService Agents{*this};
  EventsService Events{*this};
  QueriesService Queries{*this};

  /// Settings, made before the client is shared.
  void SetReadOnly(bool readOnly) { readOnly_ = readOnly; }
  bool ReadOnly() const { return readOnly_; }
  void SetGzip(bool enabled) { gzipEnabled_ = enabled; }
  void SetCompressionLevel(int level) { compressionLevel_ = level; }
  void SetLogger(Logger log) { log_ = std::move(log); }

  /// One request to base address + "/v2" + path (+ sorted, encoded
  /// parameters). A read-only client answers writes with 200 at once. A
  /// result target receives the decoded JSON body.
  RequestResult makeRequest(const std::string& method, const std::string& path,
                            const std::map<std::string, std::string>& params, Body body, Json* result);

  /// (request count, body bytes, bytes per first path segment).
  Stats GetStats() const;
  /// Adds this client's statistics to `total`; `first` replaces its
  /// per-segment map instead (reusing the map's nodes).
  void addStatsTo(Stats& total, bool first) const;

private:
  friend std::shared_ptr<Client> NewClient(const std::string& token);
  explicit Client(const std::string& token);

  bool readOnly_ = false;
  bool gzipEnabled_ = true;
  int compressionLevel_ = -1;
  Logger log_;

  mutable std::mutex statsMu_;
  std::uint64_t requestCount_ = 0;
  std::map<std::string, std::uint64_t> bytesSent_;
};

using ClientPtr = std::shared_ptr<Client>;

/// Makes a client for `token` and adds it to the process-wide list.
ClientPtr NewClient(const std::string& token);

/// The statistics of every client made so far, summed.
Stats CombinedStats();
/// The same into `total`, whose storage is reused: a task asking every
/// second allocates nothing while the segments stay the same.
void CombinedStatsInto(Stats& total);
/// Forgets every client made so far (tests).
void ResetClientsForTest();

/// gzip of `data` at `level` (-1: the compressor's default).
Result<std::string> Gzip(const std::string& data, int level);
/// Query string of `params`: names sorted, names and values URL-encoded.
std::string EncodeQuery(const std::map<std::string, std::string>& params);

}  // namespace bf::api
