#pragma once

// The ticker: one-second ticks delivered to named subscribers.

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "common/channel.h"
#include "common/time.h"

namespace bf::analytics {

namespace detail {
struct TickerCore;
struct SubscriberState;
}  // namespace detail

/// A queue that carries no values: it signals by being closed.
using SignalChannel = Channel<bool>;

/// One named receiver of a Ticker's ticks.
///
/// The tick queue holds one tick: a subscriber that has not consumed the
/// previous tick when the next one comes loses the older one (counted in
/// DroppedDetails) instead of slowing the ticker down. All operations may be
/// called from any thread; they serialise on the owning ticker's lock.
class Subscriber {
public:
  /// Marks the subscriber started (ticks are delivered only from now on) and
  /// returns its tick queue. The queue closes when the ticker stops, when the
  /// subscriber is replaced, nuked or unsubscribed.
  Channel<Time>& C();

  const std::string& Name() const;

  /// Closes the tick queue; the subscriber stays registered.
  void Nuke();

  /// Cuts the subscriber off when more than `percent` of its recent ticks are
  /// lost (1..99); any other value switches the cut-off off.
  void NukeOnDroppedRate(int percent);

  /// Whether the queue was closed because too many ticks were lost.
  bool NukedByDroppedRate() const;

  /// Delivers one tick in `period`, the first after `period - phase - 1`
  /// skipped ticks (0 <= phase < period). A period below 1 stops deliveries.
  void SetPeriod(int period, int phase);

  /// Removes the subscriber from its ticker (once) and closes its queue.
  void Unsubscribe();

  /// Ticks this name has lost so far.
  std::uint64_t dropped() const;

  Subscriber(std::shared_ptr<detail::TickerCore> core, std::shared_ptr<detail::SubscriberState> state);

private:
  std::shared_ptr<detail::TickerCore> core_;
  std::shared_ptr<detail::SubscriberState> state_;
};

using SubscriberPtr = std::shared_ptr<Subscriber>;

/// Runs a ticker-driven task body on the subscription's ticks and
/// unsubscribes when the body ends normally; after an exception the
/// subscription stays, since a task restarted after a panic needs its ticks.
template <class F>
void WithTicks(const SubscriberPtr& ticks, F&& body) {
  struct Unsubscriber {
    const SubscriberPtr& s;
    int exceptionsAtStart = std::uncaught_exceptions();
    ~Unsubscriber() {
      if (std::uncaught_exceptions() == exceptionsAtStart) s->Unsubscribe();
    }
  } unsub{ticks};
  body(ticks->C());
}

/// One periodic timer shared by all periodic tasks so that they fire on the
/// same boundary and can be stopped together.
class Ticker {
public:
  /// Starts a ticker firing every `period`, aligned so that ticks fall at
  /// Unix time ≡ `phase` (mod period); a negative phase skips the alignment.
  static std::shared_ptr<Ticker> New(Duration period, Duration phase);

  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  /// Registers `name`. A subscriber already registered under that name is
  /// closed and replaced, and its loss count carries over.
  SubscriberPtr Subscribe(const std::string& name);

  /// Registers `name` with its queue already closed: the name shows among
  /// the subscribers until it unsubscribes, but never receives a tick.
  SubscriberPtr DrySubscribe(const std::string& name);

  bool IsSubscribed(const std::string& name) const;

  /// Stops ticking (once); every subscriber queue is closed by the ticker task.
  void Stop();
  bool Stopped() const;

  /// Closed by Stop.
  SignalChannel& StopCh();
  /// Closed once the ticker is stopped and every subscriber has unsubscribed.
  SignalChannel& FinishCh();

  /// Ticks lost by all subscribers together.
  std::uint64_t Dropped() const;
  /// Ticks lost per subscriber name, plus "ticker" with the total.
  std::map<std::string, std::uint64_t> DroppedDetails() const;

  /// Runs one delivery round as the timer would (tests).
  void tickForTest(Time now);

private:
  Ticker(Duration period, Duration phase, bool startTask);
  void run();

  const Duration period_;
  const Duration phase_;
  std::shared_ptr<detail::TickerCore> core_;
  std::thread task_;

  friend std::shared_ptr<Ticker> newTickerWithoutTaskForTest();
};

/// A ticker whose timer never runs: ticks come only from tickForTest (tests).
std::shared_ptr<Ticker> newTickerWithoutTaskForTest();

}  // namespace bf::analytics
