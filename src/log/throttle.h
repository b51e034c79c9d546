#pragma once

// A limit on repeated log lines: a line of one kind at most once per window
// (a minute), with the count of those held back since the last one logged.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "common/time.h"

namespace bf::log {

class Throttle {
public:
  using Now = std::function<SteadyClock::time_point()>;

  /// @param now the clock (the steady clock when empty)
  /// @param maxKinds kinds tracked apart; further kinds share one limit, so
  ///        that lines whose kind comes from outside stay bounded too
  explicit Throttle(Duration window = 60 * kSecond, Now now = {}, std::size_t maxKinds = 64);

  /// Whether a line of this kind may be logged now. When it may, `held` is
  /// the number of lines of the kind held back since the last one logged.
  bool admit(std::string_view kind, std::uint64_t& held);

  /// The line with the count held back appended, when there is one.
  static std::string withCount(std::string line, std::uint64_t held);

  void setClockForTest(Now now);

private:
  struct Kind {
    SteadyClock::time_point last;
    std::uint64_t held = 0;
  };
  std::mutex mu_;
  Duration window_;
  Now now_;
  std::size_t maxKinds_;
  std::map<std::string, Kind, std::less<>> kinds_;
};

}  // namespace bf::log
