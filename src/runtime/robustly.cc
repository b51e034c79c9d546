#include "runtime/robustly.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <mutex>

#include "common/format.h"
#include "common/panic.h"
#include "log/log.h"
#include "runtime/ewma.h"

namespace bf::runtime {

namespace {

std::mutex gMu;

RunOptions defaultAgentOptions() {
  RunOptions o;
  o.RateLimit = 1;
  o.Timeout = 5 * kSecond;
  o.PrintStack = true;
  o.Logger = [](const std::string& text) { log::Warnln(text); };
  return o;
}

RunOptions& agentOptions() {
  static RunOptions o = defaultAgentOptions();
  return o;
}

std::function<void(const std::string&)>& giveUpHook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

void writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

[[noreturn]] void giveUp(const std::string& text) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(gMu);
    hook = giveUpHook();
  }
  if (hook) {
    hook(text);
    throw bf::Panic(text);
  }
  // Not contained: a task that keeps failing takes the process down so that
  // the supervisor starts a fresh one.
  writeAll(2, "panic: " + text + "\n\n" + stackTrace());
  std::fflush(nullptr);
  ::_exit(2);
}

}  // namespace

std::string currentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

std::string stackTrace() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 1; i < n; ++i) {
    std::string line = symbols ? symbols[i] : bf::format("%x", reinterpret_cast<std::uintptr_t>(frames[i]));
    // "binary(mangled+0x1f) [0x...]": demangle the function name when there is one.
    const auto open = line.find('(');
    const auto plus = line.find('+', open == std::string::npos ? 0 : open);
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      int status = 0;
      const std::string mangled = line.substr(open + 1, plus - open - 1);
      char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
      if (status == 0 && demangled) line = line.substr(0, open + 1) + demangled + line.substr(plus);
      std::free(demangled);
    }
    out += "\t" + line + "\n";
  }
  std::free(symbols);
  return out;
}

int Run(const std::function<void()>& fn, const RunOptions* options) {
  RunOptions o = options ? *options : RunOptions{};
  if (o.RateLimit == 0) o.RateLimit = 1;
  if (o.Timeout.nanoseconds() == 0) o.Timeout = kSecond;
  if (!o.Logger) o.Logger = [](const std::string& text) { log::Println(text); };
  if (!o.Now) o.Now = [] { return Time::now(); };
  if (!o.Sleep) o.Sleep = [](Duration d) { std::this_thread::sleep_for(d.chrono()); };

  auto rate = NewMovingAverage(o.Timeout.seconds());
  int panics = 0;
  Time lastPanic = o.Now();
  bool underLimit = true;
  bool withinTimeout = true;
  Time exceededSince;
  for (;;) {
    std::string what;
    std::string stack;
    try {
      fn();
      return panics;
    } catch (...) {
      what = currentExceptionText();
      if (o.PrintStack) stack = stackTrace();
    }
    ++panics;
    const Time now = o.Now();
    const double elapsed = (now - lastPanic).seconds();
    if (elapsed > 0) {
      rate->Add(1 / elapsed);
      if (rate->Value() > o.RateLimit) {
        if (underLimit) exceededSince = now;
        withinTimeout = now < exceededSince + o.Timeout;
        underLimit = false;
      } else {
        underLimit = true;
      }
    }
    lastPanic = now;
    if (!underLimit && !withinTimeout) {
      giveUp(bf::format("giving up after %d errors at %.2f/sec since %s", panics, rate->Value(),
                        exceededSince.formatUtc("%Y-%m-%d %H:%M:%S UTC")));
    }
    if (o.PrintStack) o.Logger(bf::format("[robustly] %v\n%s", what, stack));
    if (o.RetryDelay.nanoseconds() > 0) o.Sleep(o.RetryDelay);
  }
}

void SetAgentRunOptions(RunOptions options) {
  std::lock_guard lock(gMu);
  if (!options.Logger) options.Logger = defaultAgentOptions().Logger;
  agentOptions() = std::move(options);
}

RunOptions AgentRunOptions() {
  std::lock_guard lock(gMu);
  return agentOptions();
}

std::thread GoRobust(std::function<void()> fn) {
  RunOptions o = AgentRunOptions();
  return std::thread([fn = std::move(fn), o = std::move(o)] { Run(fn, &o); });
}

void SetGiveUpForTest(std::function<void(const std::string&)> fn) {
  std::lock_guard lock(gMu);
  giveUpHook() = std::move(fn);
}

}  // namespace bf::runtime
