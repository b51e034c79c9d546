/*
 * Runs a throwaway PostgreSQL server and a tcpdump capture for tests. PgServer::start builds a
 * data directory under /tmp, writes the configuration and access rules, starts the server as user
 * postgres and then creates roles and databases through admin(). Shell work goes through
 * runCommand, with variable paths and SQL quoted by shellQuote, while Tcpdump holds its process as
 * a ChildProcess. Both classes stop their process on destruction, and PgServer then deletes its
 * directory.
 */
#include "support/pg_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace bf::testing {

namespace fs = std::filesystem;

namespace {

// The list order is the preference: 15 wins over newer installed versions, and 13 comes last. A
// directory counts only with both pg_ctl and initdb, since start() runs both.
std::string findBinDir() {
  for (const char* v : {"15", "16", "17", "14", "13"}) {
    const std::string dir = std::string("/usr/lib/postgresql/") + v + "/bin";
    if (fs::exists(dir + "/pg_ctl") && fs::exists(dir + "/initdb")) return dir;
  }
  return {};
}

// Single quotes stop the shell from expanding anything inside. A quote in the text closes the
// string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

}  // namespace

// Binding to port 0 lets the kernel choose an unused port, which getsockname then reads back. The
// result is 0 if a socket call fails.
int freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

CommandResult runCommand(const std::string& command) {
  CommandResult r;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int st = ::pclose(p);
  // The shell's exit code is kept as it is; an end by signal gives -1, so callers can treat every
  // non-zero status as failure.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string PgServer::unavailableReason() {
  if (::geteuid() != 0) return "needs root to run the server as user postgres";
  if (findBinDir().empty()) return "PostgreSQL server binaries not installed";
  if (runCommand("id -u postgres >/dev/null 2>&1 && command -v runuser >/dev/null").status != 0)
    return "no postgres user or runuser";
  return {};
}

PgServer::PgServer(Options options) : options_(std::move(options)), bin_(findBinDir()) {}

// The server is stopped before its files are removed. The error_code overload keeps a failed
// removal from throwing out of the destructor.
PgServer::~PgServer() {
  stop();
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

Status PgServer::start() {
  if (auto why = unavailableReason(); !why.empty()) return Error(why);
  char tmpl[] = "/tmp/bf-pgtest.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return Error("mkdtemp failed");
  // Stored before the remaining steps, so the destructor cleans up the directory even when one of
  // them fails.
  dir_ = tmpl;
  ::chmod(dir_.c_str(), 0755);
  sock_ = dir_ + "/sock";
  const std::string data = dir_ + "/data";
  const std::string logDir = dir_ + "/log";
  fs::create_directories(sock_);
  fs::create_directories(logDir);
  fs::create_directories(data);
  // The directories were just created by root, but initdb and the server run as postgres and must
  // write to them. initdb accepts the existing data directory because it is empty.
  if (runCommand("chown postgres:postgres " + shellQuote(sock_) + " " + shellQuote(logDir) + " " + shellQuote(data))
          .status != 0)
    return Error("chown failed");
  auto init = runCommand("runuser -u postgres -- " + bin_ + "/initdb -D " + shellQuote(data) +
                         " -U postgres -A trust -E UTF8 --locale=C 2>&1");
  if (init.status != 0) return Error("initdb failed: " + init.out);

  port_ = freeLoopbackPort();
  {
    // Appends to the file initdb wrote. PostgreSQL uses the last setting of a repeated name, so
    // these lines override the defaults.
    std::ofstream conf(data + "/postgresql.conf", std::ios::app);
    conf << "listen_addresses = '127.0.0.1,::1'\n"
         << "port = " << port_ << "\n"
         << "unix_socket_directories = '" << sock_ << "'\n"
         << "max_connections = 40\n"
         << "shared_preload_libraries = 'pg_stat_statements'\n"
         << "compute_query_id = on\n"
         << "pg_stat_statements.track_utility = on\n"
         << "logging_collector = on\n"
         << "log_destination = 'csvlog'\n"
         << "log_directory = '" << logDir << "'\n"
         << "log_filename = 'postgresql.log'\n"
         << "log_file_mode = 0644\n"
         << "log_rotation_age = 0\n"
         << "log_rotation_size = 0\n"
         << "log_min_duration_statement = 0\n"
         << "log_min_messages = notice\n"
         << "log_min_error_statement = notice\n"
         << "log_connections = on\n"
         << "log_disconnections = on\n"
         << "log_timezone = 'UTC'\n"
         << "timezone = 'UTC'\n"
         << "password_encryption = 'scram-sha-256'\n"
         << "fsync = off\n"
         << "synchronous_commit = off\n";
    // Written last, so a test's own line overrides a setting above.
    for (const auto& line : options_.extraConf) conf << line << "\n";
  }
  {
    // Opened without append, so initdb's rules are replaced. A connection that matches no line
    // here is refused.
    std::ofstream hba(data + "/pg_hba.conf");
    hba << "local all all trust\n";
    std::vector<std::string> nets{"127.0.0.1/32", "::1/128"};
    nets.insert(nets.end(), options_.clientNets.begin(), options_.clientNets.end());
    // Gives four lines per network, one for each role: with one extra client network, 3 networks
    // make 12 host lines. The method is tied to the user name, so a test picks the authentication
    // exchange by the role it logs in as.
    for (const auto& net : nets) {
      hba << "host all trustuser " << net << " trust\n";
      hba << "host all md5user " << net << " md5\n";
      hba << "host all scramuser " << net << " scram-sha-256\n";
      hba << "host all postgres " << net << " trust\n";
    }
  }
  // The caller's prefix goes in front of the whole command, so the server can be started inside a
  // network namespace, for example. With -w, pg_ctl returns once the server accepts connections or
  // 60 seconds have passed.
  auto started = runCommand(options_.commandPrefix + "runuser -u postgres -- " + bin_ + "/pg_ctl -D " + shellQuote(data) + " -l " +
                            shellQuote(logDir + "/pg_ctl.log") + " -w -t 60 start 2>&1");
  if (started.status != 0) return Error("pg_ctl start failed: " + started.out);
  // Set before the roles are created, so a failure in the SQL below still leaves a server that
  // stop() will shut down.
  running_ = true;
  // The password hash format is fixed when a role is created, hence the SET before each role with
  // a password. trustuser and md5user must exist before the databases they own.
  auto roles = admin(
      "SET password_encryption = 'md5'; CREATE ROLE md5user LOGIN PASSWORD 'md5pass';"
      "SET password_encryption = 'scram-sha-256'; CREATE ROLE scramuser LOGIN PASSWORD 'scrampass';"
      "CREATE ROLE trustuser LOGIN; CREATE DATABASE corpus OWNER trustuser;"
      "CREATE DATABASE benchdb OWNER md5user; CREATE EXTENSION pg_stat_statements;");
  if (!roles) return roles.error();
  if (auto g = admin("GRANT ALL ON SCHEMA public TO PUBLIC", "corpus"); !g) return g.error();
  if (auto g = admin("GRANT ALL ON SCHEMA public TO PUBLIC", "benchdb"); !g) return g.error();
  return {};
}

void PgServer::stop() {
  if (!running_) return;
  // Cleared first, which makes a second call, such as the destructor's after an explicit stop,
  // return at once.
  running_ = false;
  runCommand("runuser -u postgres -- " + bin_ + "/pg_ctl -D " + shellQuote(dir_ + "/data") +
             " -m fast -w -t 30 stop >/dev/null 2>&1");
}

Result<std::string> PgServer::admin(const std::string& sql, const std::string& db) const {
  // Through standard input, so that several statements run one by one
  // (-c would run them in one transaction, which CREATE DATABASE refuses).
  auto r = runCommand("printf '%s\\n' " + shellQuote(sql) + " | " + bin_ + "/psql -X -q -At -v ON_ERROR_STOP=1 -h " +
                      shellQuote(sock_) + " -p " + std::to_string(port_) + " -U postgres -d " + shellQuote(db) +
                      " -f - 2>&1");
  // ON_ERROR_STOP makes psql exit non-zero at the first failing statement; without it, a failed
  // script read from input would still count as success. Statements that ran before it stay
  // committed.
  if (r.status != 0) return Error("psql failed: " + r.out);
  return r.out;
}

std::string PgServer::clientEnv() const {
  // Meant to stand before a command in a shell line: $PATH is left for that shell to expand, and
  // the server's own client programs are found first.
  return "PGHOST=127.0.0.1 PGPORT=" + std::to_string(port_) + " PATH=" + bin_ + ":$PATH";
}

std::string Tcpdump::unavailableReason() {
  if (::geteuid() != 0) return "needs root to capture";
  if (runCommand("command -v tcpdump >/dev/null").status != 0) return "tcpdump not installed";
  return {};
}

Tcpdump::~Tcpdump() {
  stop();
}

Status Tcpdump::start(const std::string& file, const std::string& filter, const std::string& device) {
  if (auto why = unavailableReason(); !why.empty()) return Error(why);
  const std::string log = file + ".tcpdump.log";
  process_ = std::make_unique<ChildProcess>(std::vector<std::string>{"tcpdump", "-i", device, "-s", "0", "-B", "65536",
                                                                    "-U", "--immediate-mode", "-n", "-w", file, filter},
                                            "/dev/null", log);
  // Wait until tcpdump says it is listening, so that no early packet is missed.
  for (int i = 0; i < 100; ++i) {
    // The log is reopened and read whole on each round, up to 100 rounds with 50 ms between them,
    // so about 5 seconds.
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find("listening on") != std::string::npos) {
      // tcpdump announces itself a little before the kernel hands it packets.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      return {};
    }
    // An early exit, for instance on a bad filter or device, is reported at once with the log text
    // instead of waiting out the loop.
    if (!process_->running()) {
      process_.reset();
      return Error("tcpdump exited: " + text);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return Error("tcpdump did not start listening");
}

void Tcpdump::stop() {
  if (!process_) return;
  // Give the kernel a moment to hand over the last packets before stopping.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // On SIGINT tcpdump ends its capture and closes the file in order; stop() also waits for the
  // exit, so the capture can be read afterwards.
  process_->stop(SIGINT);
  process_.reset();
}

}  // namespace bf::testing
