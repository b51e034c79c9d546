#pragma once

// Process-level panic containment (CatchPanic) and the handling of the shutdown signals.

#include <functional>
#include <string>

#include "common/format.h"

namespace bf::runtime {

/// Runs the main thread's body under the outermost panic containment: a panic
/// (any exception) escaping it is logged at fatal level as "PANIC:", the
/// panic and the stack, and the process ends with code 125 (at the latest 5
/// seconds later, should logging block). Also makes a panic escaping any
/// other thread that has no containment of its own end the process with
/// code 2 after writing it to standard error.
///
/// @return 0 when the body returns normally.
int CatchPanic(const std::function<void()>& body);

namespace detail {
[[noreturn]] void fatalExit(int code, const std::string& text);
}

/// Logs the values at fatal level, separated by spaces, with the process id,
/// and ends the process with `code`; a guard ends it 5 seconds later should
/// logging block. With the log level DISABLED nothing is written.
template <class... A>
[[noreturn]] void Fatalln(int code, const A&... a) {
  detail::fatalExit(code, bf::sprintln(a...));
}

/// Sends the shutdown event with the given message; may block (a slow API).
/// Returns whether the event was delivered.
using ShutdownEventSender = std::function<bool(const std::string& message)>;

/// Starts the interrupt handler task (once per process; a second call panics
/// with "HandleStandardSignals called twice"). On an interrupt it sends the
/// shutdown event "%s %s stopped: signal received (interrupt)" through `send`
/// on a task of its own, waits at most 5.5 seconds for it, logs
/// "<agent> version <version> exiting on interrupt [event:sent]" (or
/// "[event:failed]" when the sender could not deliver it, "[event:timeout]";
/// no tag when there is no sender) and ends the process
/// with code 0. Other signals keep their default action.
void HandleStandardSignals(ShutdownEventSender send, const std::string& agentName, const std::string& version);

}  // namespace bf::runtime
