#pragma once

// The process-wide queue of login outcomes that protocol decoders report and
// the login metrics read.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/channel.h"
#include "query/query_event.h"

namespace bf::query {

/// Login outcomes (LoginEvent): 0 blocked, 1 failure, any other value other.
inline constexpr LoginEvent kLoginBlocked = 0;
inline constexpr LoginEvent kLoginFailure = 1;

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
