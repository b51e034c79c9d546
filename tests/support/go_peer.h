#pragma once

// GoPeer: the Go stand-in for the peer metrics agent (tests/support/gobpeer),
// run as a child process that listens on a Unix socket and takes commands.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace bf::testing {

/// The built stand-in.
inline std::string goPeerPath() { return BF_GOBPEER; }

/// Runs `gobpeer <mode>` with `input` on its standard input and returns its
/// output.
inline ProcResult runGoPeer(const std::string& mode, const std::string& input) {
  char path[] = "/tmp/bf-gobpeer-in-XXXXXX";
  const int fd = mkstemp(path);
  (void)!write(fd, input.data(), input.size());
  close(fd);
  auto r = runProcess({"/bin/sh", "-c", goPeerPath() + " " + mode + " < " + path});
  unlink(path);
  return r;
}

/// `gobpeer serve SOCKET`: commands go to its standard input, its report
/// lines are read with waitFor.
class GoPeer {
public:
  explicit GoPeer(const std::string& socketPath) {
    int in[2], out[2];
    (void)!pipe(in);
    (void)!pipe(out);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      execl(goPeerPath().c_str(), goPeerPath().c_str(), "serve", socketPath.c_str(), nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~GoPeer() {
    close(in_);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    close(out_);
  }
  GoPeer(const GoPeer&) = delete;
  GoPeer& operator=(const GoPeer&) = delete;

  void command(const std::string& line) { (void)!write(in_, (line + "\n").data(), line.size() + 1); }

  /// The next report line that starts with `prefix` (earlier lines are kept
  /// in `seen`), or nothing after `timeout`.
  std::optional<std::string> waitFor(const std::string& prefix, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (std::size_t k = 0; k < pending_.size(); ++k) {
        if (pending_[k].rfind(prefix, 0) == 0) {
          std::string line = pending_[k];
          pending_.erase(pending_.begin() + static_cast<long>(k));
          return line;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      const ssize_t n = read(out_, buf, sizeof(buf));
      if (n <= 0) return std::nullopt;
      partial_.append(buf, static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
        seen.push_back(partial_.substr(0, nl));
        pending_.push_back(partial_.substr(0, nl));
        partial_.erase(0, nl + 1);
      }
    }
  }

  std::vector<std::string> seen;

private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string partial_;
  std::vector<std::string> pending_;
};

}  // namespace bf::testing
