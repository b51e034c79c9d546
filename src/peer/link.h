// The link to the peer metrics agent: its endpoint, the connection, the
// multi-close signals and the body that keeps the link functions running.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/channel.h"
#include "common/result.h"
#include "common/time.h"

namespace bf::peer {

/// A signal that many parties may close; only the first close has effect.
/// Waiters watch chan(), which is closed then.
class MultiClose {
public:
  explicit MultiClose(std::string name) : name_(std::move(name)), ch_(0) {}
  void close() {
    if (closes_.fetch_add(1, std::memory_order_acq_rel) == 0) ch_.close();
  }
  bool closed() const { return closes_.load(std::memory_order_acquire) > 0; }
  Channel<bool>& chan() { return ch_; }
  const std::string& name() const { return name_; }
  /// How many parties closed it (diagnostics).
  int closes() const { return closes_.load(std::memory_order_acquire); }

private:
  const std::string name_;
  std::atomic<int> closes_{0};
  Channel<bool> ch_;
};

using SignalPtr = std::shared_ptr<MultiClose>;
inline SignalPtr NewSignal(std::string name) { return std::make_shared<MultiClose>(std::move(name)); }

/// An open connection to the peer, shared by the link and its function tasks.
/// Shutdown() ends every blocked read and write; the socket itself is closed
/// when the last holder lets go, so its descriptor is never reused under a
/// task still holding it.
class Conn {
public:
  explicit Conn(int fd) : fd_(fd) {}
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  /// Reads what is there (at most n bytes); 0 at the end of the stream.
  Result<std::size_t> Read(char* buf, std::size_t n);
  Status WriteAll(std::string_view data);
  void Shutdown();

private:
  const int fd_;
  std::atomic<bool> shut_{false};
};

using ConnPtr = std::shared_ptr<Conn>;

/// What a link function's return asks of the link.
using CommFuncExitcode = std::uint8_t;
/// This connection is finished: reconnect and run every function again.
inline constexpr CommFuncExitcode kCommReconnect = 0;
/// This function is done for good; the others continue.
inline constexpr CommFuncExitcode kCommDone = 1;
/// Stop the whole link.
inline constexpr CommFuncExitcode kCommStop = 2;
/// The peer broke the protocol: reconnect as for kCommReconnect, but after a
/// pause that doubles with each such end in a row (up to
/// LinkOptions::maxBackoff), so that a peer sending garbage is not redialled
/// at once, over and over.
inline constexpr CommFuncExitcode kCommBackOff = 3;

/// A link function: runs on one connection until it ends or `restart` closes.
using CommFunc = std::function<CommFuncExitcode(const ConnPtr& conn, const SignalPtr& restart)>;

/// The endpoint name made from a path: spaces trimmed, upper case folded,
/// letters, digits and "?" kept, every run of other characters one "_" (none
/// at the start). Fails with "invalid socket name" when empty or with "?".
Result<std::string> EndpointName(std::string_view path);

/// The socket path of the endpoint: the trimmed path, once its name is valid
/// and it fits a Unix-domain socket address.
Result<std::string> ResolveEndpoint(std::string_view path);

/// The clock of the link: connect time-outs, the pause between dials.
struct LinkClock {
  std::function<SteadyClock::time_point()> now;
  /// Sleeps, waking early when `interrupt` closes.
  std::function<void(Duration d, Channel<bool>& interrupt)> sleep;
  static LinkClock Real();
};

/// Opens the endpoint, trying for at most `budget`: a socket that does not
/// exist yet, has no listener or a full backlog is tried again after 100 ms
/// (or the rest of the time, less 1 ms); running out of time fails with
/// "Timed out waiting for pipe '%s' to come available"; other errors return
/// at once.
Result<ConnPtr> Connect(const std::string& socketPath, const LinkClock& clock, Duration budget = 100 * kMillisecond);

/// Starts the task that runs a link body; the default runner restarts it
/// after panics under the restart rule.
using Runner = std::function<std::thread(std::function<void()> body)>;

struct LinkOptions {
  /// None: a plain thread that runs the body once.
  Runner runner;
  /// None: the real clock.
  std::optional<LinkClock> clock;
  Duration retryPause = 250 * kMillisecond;
  /// A warning is logged on every this-many-th consecutive failed dial.
  int warnEvery = 240;
  /// The pause after a protocol error starts at retryPause and doubles up to
  /// this.
  Duration maxBackoff = 4 * kSecond;
};

/// The two signals between the link and its owner, and the task that runs it.
struct Link {
  SignalPtr exitRequest;    ///< the owner closes it to stop the link
  SignalPtr exitCompleted;  ///< the link closes it once it stopped
  std::thread task;         ///< join after exitCompleted (may be empty)
};

/// Connects to the endpoint at `path` and runs `functions` on each
/// connection, reconnecting every 250 ms while it cannot connect. The check-in
/// word of `checkinName` (none when empty) follows the link: "Started",
/// "Error", "OK", then "ExitedOK" or "Exited". With no functions exit
/// completed is closed at once and nothing starts.
Link ConnectAgents(const std::string& path, const std::string& checkinName, std::vector<CommFunc> functions,
                   LinkOptions options = {});

}  // namespace bf::peer
