#pragma once

// The leveled logger: levels, the process-wide log output, and the Printf/Debugf/Fatalf family.

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "common/format.h"
#include "common/result.h"
#include "log/logfile.h"

namespace bf::log {

enum LogLevel : int {
  DISABLED = 0,
  FATAL = 1,
  ERROR = 2,
  WARN = 3,
  INFO = 4,
  VERBOSE = 5,
  DEBUG = 6,
  SOURCE = 7,
};

/// "DISABLED" ... "SOURCE"; other values print as their number.
std::string LevelName(int level);

/// The place of a logging call. Built on the compiler builtins rather than
/// std::source_location, which clang 14 with libstdc++ 12 does not provide.
struct SourceLoc {
  static constexpr SourceLoc current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
    return SourceLoc{file, line};
  }
  constexpr const char* file_name() const { return file_; }
  constexpr unsigned line() const { return line_; }
  const char* file_;  // NOLINT: aggregate for the builtin defaults
  unsigned line_;     // NOLINT
};

/// A format text together with the place of the logging call, used for the
/// source location written at level SOURCE.
struct FormatAt {
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view> FormatAt(const S& f,
                                                                      SourceLoc l = SourceLoc::current())  // NOLINT
      : fmt(f), loc(l) {}
  std::string_view fmt;
  SourceLoc loc;
};

/// The current level (read without a lock).
int GetLevel();
/// Clamps to 0..7; SOURCE switches source locations on and stores DEBUG.
void SetLevel(int level);

/// Sends lines to a rotating log file from now on; on error the current writer stays.
Status UseLogfile(const std::string& path, const logfile::Options& options);
/// Always fails: "syslog unsupported".
Status UseSyslog(const std::string& name);
/// Sends lines to standard error (the initial writer).
void UseStderr();

/// Replaces the line writer (tests); the line passed in ends with a newline.
void SetOutputForTest(std::function<void(std::string_view)> out);
/// Replaces the process exit used by the fatal calls (tests).
void SetExitForTest(std::function<void(int)> exitFn);

namespace detail {
// The current level; read on every log call, so the check is inline.
extern std::atomic<int> gLevel;
inline bool enabled(int level) {
  return gLevel.load(std::memory_order_relaxed) >= level;
}
void write(int level, std::string_view text, const SourceLoc* loc);
[[noreturn]] void fatalExit();
[[noreturn]] void raise(const std::string& text);
}  // namespace detail

/// Writes at the given level when the current level is at least that verbose.
/// Levels above SOURCE are never written.
template <class... A>
void Writef(int level, FormatAt f, const A&... a) {
  if (level <= SOURCE && detail::enabled(level)) detail::write(level, bf::format(f.fmt, a...), &f.loc);
}
template <class... A>
void Writeln(int level, const A&... a) {
  if (level <= SOURCE && detail::enabled(level)) detail::write(level, bf::sprintln(a...), nullptr);
}

template <class... A>
void Debugf(FormatAt f, const A&... a) {
  if (detail::enabled(DEBUG)) detail::write(DEBUG, bf::format(f.fmt, a...), &f.loc);
}
template <class... A>
void Debugln(const A&... a) {
  if (detail::enabled(DEBUG)) detail::write(DEBUG, bf::sprintln(a...), nullptr);
}

template <class... A>
void Print(const A&... a) {
  if (detail::enabled(INFO)) detail::write(INFO, bf::sprint(a...), nullptr);
}
template <class... A>
void Printf(FormatAt f, const A&... a) {
  if (detail::enabled(INFO)) detail::write(INFO, bf::format(f.fmt, a...), &f.loc);
}
template <class... A>
void Println(const A&... a) {
  if (detail::enabled(INFO)) detail::write(INFO, bf::sprintln(a...), nullptr);
}

template <class... A>
void Warn(const A&... a) {
  if (detail::enabled(WARN)) detail::write(WARN, bf::sprint(a...), nullptr);
}
template <class... A>
void Warnf(FormatAt f, const A&... a) {
  if (detail::enabled(WARN)) detail::write(WARN, bf::format(f.fmt, a...), &f.loc);
}
template <class... A>
void Warnln(const A&... a) {
  if (detail::enabled(WARN)) detail::write(WARN, bf::sprintln(a...), nullptr);
}

/// Fatal calls write at FATAL and end the process with status 1.
template <class... A>
[[noreturn]] void Fatal(const A&... a) {
  if (detail::enabled(FATAL)) detail::write(FATAL, bf::sprint(a...), nullptr);
  detail::fatalExit();
}
template <class... A>
[[noreturn]] void Fatalf(FormatAt f, const A&... a) {
  if (detail::enabled(FATAL)) detail::write(FATAL, bf::format(f.fmt, a...), &f.loc);
  detail::fatalExit();
}
template <class... A>
[[noreturn]] void Fatalln(const A&... a) {
  if (detail::enabled(FATAL)) detail::write(FATAL, bf::sprintln(a...), nullptr);
  detail::fatalExit();
}

/// Panic calls write under the FATAL label (when the level is above FATAL) and
/// then throw bf::Panic carrying the text.
template <class... A>
[[noreturn]] void Panic(const A&... a) {
  const std::string text = bf::sprint(a...);
  if (detail::enabled(ERROR)) detail::write(FATAL, text, nullptr);
  detail::raise(text);
}
template <class... A>
[[noreturn]] void Panicf(FormatAt f, const A&... a) {
  const std::string text = bf::format(f.fmt, a...);
  if (detail::enabled(ERROR)) detail::write(FATAL, text, &f.loc);
  detail::raise(text);
}
template <class... A>
[[noreturn]] void Panicln(const A&... a) {
  const std::string text = bf::sprintln(a...);
  if (detail::enabled(ERROR)) detail::write(FATAL, text, nullptr);
  detail::raise(text);
}

/// A stateless handle forwarding to the functions above, for components that
/// take a logger.
struct Logger {
  template <class... A>
  void Print(const A&... a) const {
    log::Print(a...);
  }
  template <class... A>
  void Printf(FormatAt f, const A&... a) const {
    log::Printf(f, a...);
  }
  template <class... A>
  void Println(const A&... a) const {
    log::Println(a...);
  }
  template <class... A>
  void Warnf(FormatAt f, const A&... a) const {
    log::Warnf(f, a...);
  }
  template <class... A>
  [[noreturn]] void Fatal(const A&... a) const {
    log::Fatal(a...);
  }
  template <class... A>
  [[noreturn]] void Fatalf(FormatAt f, const A&... a) const {
    log::Fatalf(f, a...);
  }
  template <class... A>
  [[noreturn]] void Fatalln(const A&... a) const {
    log::Fatalln(a...);
  }
  template <class... A>
  [[noreturn]] void Panic(const A&... a) const {
    log::Panic(a...);
  }
  template <class... A>
  [[noreturn]] void Panicf(FormatAt f, const A&... a) const {
    log::Panicf(f, a...);
  }
  template <class... A>
  [[noreturn]] void Panicln(const A&... a) const {
    log::Panicln(a...);
  }
};

}  // namespace bf::log
