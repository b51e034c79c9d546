#pragma once

// A small HTTP/1.1 server for the metrics endpoint that outside clients cannot
// exhaust: few connections at once, a deadline for every request, bounded
// header bytes and count, idle connections given up first.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "common/result.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace bf::exporter {

/// What a route handler sees of a request.
struct HttpRequest {
  std::string method;
  std::string path;
  /// The value of a request header (case-insensitive name), empty when absent.
  std::function<std::string(std::string_view name)> header;
};

struct HttpResponse {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

struct HttpServerLimits {
  /// Connections served at once; further ones wait in the listen queue
  /// (`listenBacklog`) until one ends. When all are taken, an idle one (no
  /// request under way) is closed to make room for a new one.
  std::size_t maxConnections = 32;
  int listenBacklog = 64;
  /// A request (request line, headers, body) must have arrived this long
  /// after its connection was accepted or after its request line began on a
  /// kept-alive connection.
  std::chrono::milliseconds requestDeadline{5000};
  /// A kept-alive connection without a request is closed after this long.
  std::chrono::milliseconds idleTimeout{15000};
  /// A response must have been written within this time.
  std::chrono::milliseconds responseDeadline{10000};
  /// Memory for one connection's request (request line and headers); a
  /// larger request is answered 431 and the connection closed.
  std::size_t requestMemory = 16 * 1024;
  /// More request headers than this are answered 431.
  std::size_t maxHeaders = 64;
  /// Request bodies (a GET has none) longer than this are answered 413.
  std::size_t maxBody = 4096;
};

class HttpServer {
public:
  /// Binds host:port (port 0: the system's choice) and serves `routes` on a
  /// thread of its own. A path without a route is answered 404, a method other
  /// than GET or HEAD 405.
  static Result<std::unique_ptr<HttpServer>> Start(const std::string& host, int port,
                                                   std::map<std::string, HttpHandler> routes,
                                                   const HttpServerLimits& limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }
  /// Stops serving and closes every connection.
  void Stop();

  struct Conn;
  struct Impl;

private:
  HttpServer() = default;
  void loop();

  std::unique_ptr<Impl> impl_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace bf::exporter
