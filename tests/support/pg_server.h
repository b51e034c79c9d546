#pragma once

// A throw-away PostgreSQL server for tests, free loopback ports and shell commands.

#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "support/child_process.h"

namespace bf::testing {

/// Finds a TCP port on 127.0.0.1 that nobody listens on right now.
int freeLoopbackPort();

/// Runs a shell command and returns its exit status and standard output.
struct CommandResult {
  int status = -1;
  std::string out;
};
CommandResult runCommand(const std::string& command);

/// A throw-away PostgreSQL 15 server for end-to-end tests: its own data
/// directory under /tmp, listening on 127.0.0.1 (and ::1) on a free port, with
/// the statement log in CSV form, pg_stat_statements, and roles for trust, md5
/// and SCRAM logins. Stopped and removed on destruction.
///
/// Roles: trustuser (trust), md5user / "md5pass" (md5), scramuser / "scrampass"
/// (scram-sha-256). Database "corpus" is owned by trustuser, "benchdb" by md5user.
class PgServer {
public:
  struct Options {
    std::vector<std::string> extraConf;  ///< lines appended to postgresql.conf
    /// Put before the command that starts the server, with a trailing space
    /// ("ip netns exec NAME " starts it inside a network namespace).
    std::string commandPrefix;
    /// Client networks (CIDR) allowed besides loopback, with the same roles.
    std::vector<std::string> clientNets;
  };

  /// Empty when a server can be run here; otherwise why not (for GTEST_SKIP).
  static std::string unavailableReason();

  PgServer() : PgServer(Options{}) {}
  explicit PgServer(Options options);
  ~PgServer();
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  /// Initialises and starts the server.
  Status start();
  void stop();

  int port() const { return port_; }
  const std::string& binDir() const { return bin_; }
  const std::string& dir() const { return dir_; }
  const std::string& socketDir() const { return sock_; }
  /// The server's CSV statement log.
  std::string csvlogPath() const { return dir_ + "/log/postgresql.csv"; }

  /// Runs SQL as the superuser over the Unix socket (never on the TCP port).
  Result<std::string> admin(const std::string& sql, const std::string& db = "postgres") const;

  /// Environment prefix for client programs that talk TCP to the server:
  /// "PGHOST=127.0.0.1 PGPORT=<port> PATH=<bin>:$PATH".
  std::string clientEnv() const;

private:
  Options options_;
  std::string bin_;
  std::string dir_;
  std::string sock_;
  int port_ = 0;
  bool running_ = false;
};

/// tcpdump writing a capture file of the loopback device for a filter.
class Tcpdump {
public:
  static std::string unavailableReason();
  ~Tcpdump();
  Status start(const std::string& file, const std::string& filter, const std::string& device = "lo");
  /// Stops the capture and waits until the file is complete.
  void stop();

private:
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace bf::testing
