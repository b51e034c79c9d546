#include "log/throttle.h"

#include "common/format.h"

namespace bf::log {

Throttle::Throttle(Duration window, Now now, std::size_t maxKinds)
    : window_(window), now_(std::move(now)), maxKinds_(maxKinds) {}

void Throttle::setClockForTest(Now now) {
  std::lock_guard lock(mu_);
  now_ = std::move(now);
  kinds_.clear();
}

bool Throttle::admit(std::string_view kind, std::uint64_t& held) {
  std::lock_guard lock(mu_);
  const auto now = now_ ? now_() : SteadyClock::now();
  auto it = kinds_.find(kind);
  if (it == kinds_.end()) {
    // Kinds beyond the bound share the empty kind's limit.
    if (kinds_.size() >= maxKinds_) kind = {};
    it = kinds_.find(kind);
    if (it == kinds_.end()) {
      kinds_.emplace(std::string(kind), Kind{now, 0});
      held = 0;
      return true;
    }
  }
  Kind& k = it->second;
  if (now - k.last < window_.chrono()) {
    ++k.held;
    return false;
  }
  held = k.held;
  k.held = 0;
  k.last = now;
  return true;
}

std::string Throttle::withCount(std::string line, std::uint64_t held) {
  if (held == 0) return line;
  return line + format(" (%d more like it held back since the last one)", held);
}

}  // namespace bf::log
