#pragma once

// The process-wide queue of login outcomes that protocol decoders report and
// the login metrics read.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/channel.h"

namespace bf::query {

/// A login outcome: 0 blocked, 1 failure, any other value other.
using LoginEvent = std::uint8_t;
inline constexpr LoginEvent kLoginBlocked = 0;
inline constexpr LoginEvent kLoginFailure = 1;

inline constexpr std::size_t kLoginEventsCapacity = 64;
using LoginEventQueue = Channel<LoginEvent>;

namespace detail {
inline std::mutex loginEventsMu;
inline std::shared_ptr<LoginEventQueue> loginEvents;  // guarded by loginEventsMu
}  // namespace detail

/// The queue, or none when the runner has not made one or its reader has
/// seen it closed. Writers must not send after the runner closed it (a send
/// to a closed queue fails and is harmless).
inline std::shared_ptr<LoginEventQueue> LoginEvents() {
  std::lock_guard lock(detail::loginEventsMu);
  return detail::loginEvents;
}

/// Installs (or, with none, clears) the process-wide queue.
inline void SetLoginEvents(std::shared_ptr<LoginEventQueue> queue) {
  std::lock_guard lock(detail::loginEventsMu);
  detail::loginEvents = std::move(queue);
}

}  // namespace bf::query
