#pragma once

// Runs child processes for the tests: the agent binary with its exit code and
// output, and long-running helper servers.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;  // NOLINT

namespace bf::testing {

struct ProcResult {
  int exitCode = -1;  ///< exit status, or 128 + signal, or -1 on time-out
  std::string out;
  std::string err;
};

inline std::string readWhole(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::vector<char*> cstrs(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

/// Runs argv with the current environment plus `env` (NAME=VALUE entries,
/// which replace entries of the same name) and waits for it.
inline ProcResult runProcess(std::vector<std::string> argv, const std::vector<std::string>& env = {},
                             int timeoutSeconds = 30) {
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    bool replaced = false;
    for (const auto& x : env)
      if (entry.substr(0, entry.find('=') + 1) == x.substr(0, x.find('=') + 1)) replaced = true;
    if (!replaced) envs.push_back(entry);
  }
  for (const auto& x : env) envs.push_back(x);
  char outPath[] = "/tmp/bf-proc-out-XXXXXX";
  char errPath[] = "/tmp/bf-proc-err-XXXXXX";
  const int outFd = mkstemp(outPath);
  const int errFd = mkstemp(errPath);
  auto av = cstrs(argv);
  auto ev = cstrs(envs);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(outFd, 1);
    dup2(errFd, 2);
    const int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    execve(av[0], av.data(), ev.data());
    _exit(127);
  }
  close(outFd);
  close(errFd);
  ProcResult r;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  int status = 0;
  while (true) {
    const pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  r.out = readWhole(outPath);
  r.err = readWhole(errPath);
  unlink(outPath);
  unlink(errPath);
  return r;
}

/// A child process running beside the test in a process group of its own:
/// standard input from /dev/null, standard output to `outPath` and standard
/// error to `errPath` (the same file when empty; both appended to). It is
/// killed with its group when the object goes, unless it has been waited for.
class ChildProcess {
public:
  explicit ChildProcess(std::vector<std::string> argv, const std::string& outPath = "/dev/null",
                        const std::string& errPath = "") {
    auto av = cstrs(argv);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      const int in = ::open("/dev/null", O_RDONLY);
      const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      const int err = errPath.empty() ? out : ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (in >= 0) ::dup2(in, 0);
      if (out >= 0) ::dup2(out, 1);
      if (err >= 0) ::dup2(err, 2);
      ::execvp(av[0], av.data());
      ::_exit(127);
    }
  }
  ~ChildProcess() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  /// The process id while it runs (or has not been reaped), else -1.
  pid_t pid() const { return pid_; }
  /// False once it has ended (it is then reaped and its status kept).
  bool running() {
    if (pid_ <= 0) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) != pid_) return true;
    pid_ = -1;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  /// Sends `sig` to the process.
  void signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  /// Waits for the end: the exit status, or 128 + signal; -1 when it still
  /// runs after `timeoutSeconds` (it is then killed).
  int waitExit(int timeoutSeconds = 60) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    while (running()) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
  }
  /// Sends `sig` and waits for the end as waitExit does.
  int stop(int sig = SIGTERM, int timeoutSeconds = 60) {
    signal(sig);
    return waitExit(timeoutSeconds);
  }

private:
  pid_t pid_ = -1;
  int status_ = -1;
};

/// A child process that keeps running until the object goes away; its first
/// line of standard output is kept.
class Server {
public:
  explicit Server(std::vector<std::string> argv) {
    int fds[2];
    if (pipe(fds) != 0) return;
    auto av = cstrs(argv);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      execvp(av[0], av.data());
      _exit(127);
    }
    close(fds[1]);
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') firstLine_ += c;
    close(fds[0]);
  }
  ~Server() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const std::string& firstLine() const { return firstLine_; }

private:
  pid_t pid_ = -1;
  std::string firstLine_;
};

}  // namespace bf::testing
