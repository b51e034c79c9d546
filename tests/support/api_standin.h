// Test helpers: a certificate authority and server certificates made with
// openssl, the HTTPS API stand-in (api_standin.py), and real proxies
// (tinyproxy, microsocks) run as child processes on loopback addresses.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.h"

namespace bf::testing {

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline int sh(const std::string& cmd) {
  return std::system(cmd.c_str());
}

/// A temporary directory removed at the end.
class ScratchDir {
public:
  ScratchDir() {
    char tmpl[] = "/tmp/bf-api-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

/// Certificates made once per test process: a test authority (ca.pem), a
/// server certificate it signed for 127.0.0.1-3 and localhost (server.pem,
/// server.key), and a self-signed one for the same names (self.pem, self.key).
inline const std::string& TestCertDir() {
  static ScratchDir dir;
  static bool made = [] {
    const std::string d = dir.path();
    const std::string san = "subjectAltName=IP:127.0.0.1,IP:127.0.0.2,IP:127.0.0.3,DNS:localhost";
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    std::string cmd = "set -e; cd " + d +
                      "; openssl req -x509 " + ec + " -keyout ca.key -out ca.pem -days 2 -subj '/CN=bf test authority'"
                      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"
                      "; openssl req " + ec + " -keyout server.key -out server.csr -subj /CN=127.0.0.1"
                      "; printf '" + san + "\\n' > ext.cnf"
                      "; openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem"
                      " -days 2 -extfile ext.cnf"
                      "; openssl req -x509 " + ec + " -keyout self.key -out self.pem -days 2 -subj /CN=127.0.0.1"
                      " -addext " + san + ") >/dev/null 2>&1";
    return sh("(" + cmd) == 0;
  }();
  (void)made;
  return dir.path();
}

inline bool waitForFile(const std::string& path, int ms = 10000) {
  for (int i = 0; i < ms / 20; ++i) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

/// Waits until something listens on host:port.
inline bool waitForPort(const std::string& host, int port, int ms = 10000) {
  for (int i = 0; i < ms / 20; ++i) {
    if (sh("bash -c 'exec 3<>/dev/tcp/" + host + "/" + std::to_string(port) + "' 2>/dev/null") == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}


/// The HTTPS API stand-in on 127.0.0.1, 127.0.0.2 and 127.0.0.3.
class ApiStandIn {
public:
  /// @param selfSigned serve the self-signed certificate instead of the one the test authority signed
  explicit ApiStandIn(bool selfSigned = false) {
    const std::string certs = TestCertDir();
    const std::string name = selfSigned ? "self" : "server";
    script(nlohmann::json::array());
    child_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"python3", std::string(BF_TEST_DATA_DIR) + "/../support/api_standin.py", "--hosts",
                                 "127.0.0.1,127.0.0.2,127.0.0.3", "--cert", certs + "/" + name + ".pem", "--key",
                                 certs + "/" + name + ".key", "--log", dir_.file("requests.jsonl"), "--script",
                                 dir_.file("script.json"), "--port-file", dir_.file("port")},
        dir_.file("standin.log"));
    if (waitForFile(dir_.file("port"))) port_ = std::stoi(slurp(dir_.file("port")));
  }

  int port() const { return port_; }
  std::string base(const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(port_) + "/api";
  }

  /// Replaces the answers (a list of rules, see api_standin.py).
  void script(const nlohmann::json& rules) {
    std::ofstream(dir_.file("script.json.tmp")) << rules.dump();
    std::filesystem::rename(dir_.file("script.json.tmp"), dir_.file("script.json"));
  }

  /// Every request recorded so far.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(slurp(dir_.file("requests.jsonl")));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  void clear() { std::ofstream(dir_.file("requests.jsonl"), std::ios::trunc); }

private:
  ScratchDir dir_;
  std::unique_ptr<ChildProcess> child_;
  int port_ = 0;
};

}  // namespace bf::testing
