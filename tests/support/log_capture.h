#pragma once

// LogCapture: collects the log lines written while it lives, and puts the logger back when it goes.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace bf::testing {

/// Installs itself as the log output for its lifetime (optionally at another
/// level) and restores the normal output and the level on destruction, also
/// when an assertion leaves the test early. Lines may come from any thread.
class LogCapture {
public:
  LogCapture() { install(); }
  explicit LogCapture(int level) : oldLevel_(log::GetLevel()) {
    log::SetLevel(level);
    install();
  }
  ~LogCapture() {
    log::SetOutputForTest(nullptr);
    if (oldLevel_) log::SetLevel(*oldLevel_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  /// The lines so far, in order.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  /// The lines so far, joined.
  std::string text() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l;
    return out;
  }
  bool contains(std::string_view part) const {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

private:
  void install() {
    log::SetOutputForTest([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }

  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::optional<int> oldLevel_;
};

}  // namespace bf::testing
