#include "log/log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>

#include "common/log_text.h"
#include "common/panic.h"

namespace bf::log {

namespace {

std::mutex gLevelMu;

// The line writer: header flags, the sink, and the lock that keeps lines whole.
struct LineWriter {
  std::mutex mu;
  std::atomic<bool> withSource{false};
  std::unique_ptr<logfile::Writer> file;
  std::function<void(std::string_view)> testOut;
  std::function<void(int)> exitFn;
};

LineWriter& writer() {
  static LineWriter* w = new LineWriter();  // never destroyed: logging works during exit
  return *w;
}

std::string_view baseName(const char* path) {
  std::string_view p(path);
  const auto slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

}  // namespace

std::string LevelName(int level) {
  static constexpr const char* kNames[] = {"DISABLED", "FATAL", "ERROR", "WARN", "INFO", "VERBOSE", "DEBUG", "SOURCE"};
  if (level >= 0 && level <= 7) return kNames[level];
  return std::to_string(level);
}

int GetLevel() {
  return detail::gLevel.load(std::memory_order_relaxed);
}

void SetLevel(int level) {
  level = std::clamp(level, 0, 7);
  std::lock_guard lock(gLevelMu);
  if (level == SOURCE) {
    writer().withSource = true;
    detail::gLevel = DEBUG;
  } else {
    writer().withSource = false;
    detail::gLevel = level;
  }
}

Status UseLogfile(const std::string& path, const logfile::Options& options) {
  auto w = logfile::Writer::New(path, options);
  if (!w) return w.error();
  auto& lw = writer();
  std::lock_guard lock(lw.mu);
  lw.file = std::move(*w);
  return {};
}

Status UseSyslog(const std::string&) {
  return Error("syslog unsupported");
}

void UseStderr() {
  auto& lw = writer();
  std::lock_guard lock(lw.mu);
  lw.file.reset();
}

bool WritesToStderr() {
  auto& lw = writer();
  std::lock_guard lock(lw.mu);
  return !lw.testOut && !lw.file;
}

void SetOutputForTest(std::function<void(std::string_view)> out) {
  auto& lw = writer();
  std::lock_guard lock(lw.mu);
  lw.testOut = std::move(out);
}

void SetExitForTest(std::function<void(int)> exitFn) {
  auto& lw = writer();
  std::lock_guard lock(lw.mu);
  lw.exitFn = std::move(exitFn);
}

namespace detail {

std::atomic<int> gLevel{INFO};

void write(int level, std::string_view text, const SourceLoc* loc, bool withPid) {
  auto& lw = writer();
  std::string line;
  line.reserve(text.size() + 64);
  // Local date and time.
  const time_t now = ::time(nullptr);
  tm parts{};
  localtime_r(&now, &parts);
  char stamp[32];
  const std::size_t n = strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &parts);
  line.append(stamp, n);
  if (lw.withSource && loc != nullptr) {
    line += baseName(loc->file_name());
    line += ':';
    line += std::to_string(loc->line());
    line += ": ";
  }
  line += '[';
  line += LevelName(level);
  line += "] ";
  if (withPid || GetLevel() >= INFO) {
    line += "pid[";
    line += std::to_string(::getpid());
    line += "] ";
  }
  // No line shows the password of a URL (a proxy, an API address), whatever
  // text it quotes, and none grows without bound because it quotes outside
  // input whole.
  constexpr std::size_t kMaxLineText = 64 * 1024;
  std::string clipped;
  if (text.size() > kMaxLineText) clipped = ClipForLog(text, kMaxLineText);
  const std::string_view shown = clipped.empty() ? text : std::string_view(clipped);
  if (MayHoldUrlPassword(shown)) {
    line += MaskUrlPasswords(shown);
  } else {
    line += shown;
  }
  if (line.empty() || line.back() != '\n') line += '\n';

  std::lock_guard lock(lw.mu);
  if (lw.testOut) {
    lw.testOut(line);
  } else if (lw.file) {
    (void)lw.file->Write(line);  // write errors are ignored
  } else {
    std::size_t done = 0;
    while (done < line.size()) {
      const ssize_t k = ::write(2, line.data() + done, line.size() - done);
      if (k <= 0) break;
      done += static_cast<std::size_t>(k);
    }
  }
}

void fatalExit() {
  std::function<void(int)> exitFn;
  {
    auto& lw = writer();
    std::lock_guard lock(lw.mu);
    exitFn = lw.exitFn;
  }
  if (exitFn) {
    exitFn(1);
    throw bf::Panic("fatal exit hook returned");
  }
  std::fflush(nullptr);
  ::_exit(1);
}

void raise(const std::string& text) {
  throw bf::Panic(text);
}

}  // namespace detail
}  // namespace bf::log
