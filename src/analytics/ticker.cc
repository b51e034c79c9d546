/*
 * Delivers periodic ticks to named subscribers through queues of one slot, so that a slow reader
 * loses ticks and does not hold up the others. The task in run sleeps on stopCh until a tick is
 * due, then takes the core's lock and walks the subscriber map; handles change the same state
 * under that lock, and functions ending in Locked expect it to be held. Shutdown has two stages:
 * Stop closes stopCh and the queues get closed, while finishCh closes only once the last
 * subscriber has gone too. Handles share ownership of the core, so they may outlive the ticker.
 */
#include "analytics/ticker.h"

#include <bit>
#include <mutex>

#include "common/panic.h"

namespace bf::analytics {

namespace detail {

// Delivery history of a subscriber that asked to be cut off: one bit per
// recent tick, newest in bit 0, 1 = delivered.
struct MovingAverage {
  std::uint32_t val = 0;
  std::uint32_t samples = 0;

  void add(bool delivered) {
    val = (val << 1) | (delivered ? 1u : 0u);
    if (samples < 31) ++samples;
  }
  // Divides by 32 however few samples there are, so the result means something only with a full
  // window: 24 delivered of 32 gives 75.
  std::uint32_t percentSuccess() const { return static_cast<std::uint32_t>(std::popcount(val)) * 100 / 32; }
};

struct SubscriberState {
  explicit SubscriberState(std::string n) : name(std::move(n)) {}

  Channel<Time> ch{1};
  const std::string name;
  bool started = false;
  bool chClosed = false;
  bool unsubscribed = false;
  bool nukedByLostTicks = false;
  bool lastTickLost = false;
  std::uint64_t dropped = 0;
  int period = 1;
  std::int64_t ticksToSkip = 0;
  int minSuccessPct = 0;
  std::unique_ptr<MovingAverage> successPct;

  void closeCh() {
    if (!chClosed) {
      chClosed = true;
      ch.close();
    }
  }
};

// Everything the ticker task and the subscriber handles share; one lock
// guards it all, including every subscriber's state.
struct TickerCore {
  mutable std::mutex mux;
  std::map<std::string, std::shared_ptr<SubscriberState>> subscribers;
  SignalChannel stopCh{0};
  SignalChannel finishCh{0};
  bool stopChClosed = false;
  bool finishChClosed = false;
  bool taskEnded = false;
  std::uint64_t dropped = 0;

  // Has to run after both steps that can complete the shutdown, the stop and the removal of a
  // subscriber, since either may come last.
  void maybeFinishLocked() {
    if (stopChClosed && subscribers.empty() && !finishChClosed) {
      finishChClosed = true;
      finishCh.close();
    }
  }

  void closeAllLocked() {
    for (auto& [_, s] : subscribers) s->closeCh();
  }

  void deliverLocked(Time now) {
    for (auto& [_, s] : subscribers) {
      if (!s->started || s->chClosed) continue;
      // Any nonzero count skips, so the -1 set by SetPeriod only moves further from 0. With period
      // 3 the reload is 2: one tick delivered, two skipped.
      if (s->ticksToSkip != 0) {
        --s->ticksToSkip;
        continue;
      }
      s->ticksToSkip = s->period - 1;
      // A tick still in the queue was not read in time. Taking it out detects the loss and frees
      // the single slot for the newer tick.
      if (s->ch.tryRecv()) {
        ++s->dropped;
        ++dropped;
        // A run of consecutive losses adds a single 0 to the history, while both dropped counters
        // count each loss.
        if (s->minSuccessPct > 0 && !s->lastTickLost) {
          s->lastTickLost = true;
          // Read before the add: 31 earlier results plus this one make the 32 that percentSuccess
          // divides by.
          const bool fullHistory = s->successPct->samples > 30;
          s->successPct->add(false);
          if (fullHistory && s->successPct->percentSuccess() < static_cast<std::uint32_t>(s->minSuccessPct)) {
            s->nukedByLostTicks = true;
            s->closeCh();
            continue;
          }
        }
      } else if (s->minSuccessPct > 0) {
        s->lastTickLost = false;
        s->successPct->add(true);
      }
      (void)s->ch.trySend(now);
    }
  }
};

}  // namespace detail

using detail::SubscriberState;
using detail::TickerCore;

Subscriber::Subscriber(std::shared_ptr<TickerCore> core, std::shared_ptr<SubscriberState> state)
    : core_(std::move(core)), state_(std::move(state)) {}

Channel<Time>& Subscriber::C() {
  std::lock_guard lock(core_->mux);
  state_->started = true;
  return state_->ch;
}

const std::string& Subscriber::Name() const {
  return state_->name;
}

void Subscriber::Nuke() {
  std::lock_guard lock(core_->mux);
  state_->closeCh();
}

void Subscriber::NukeOnDroppedRate(int percent) {
  std::lock_guard lock(core_->mux);
  if (percent >= 1 && percent <= 99) {
    // The limit is kept as a success rate: 25 percent lost becomes 75 delivered. The new history
    // starts empty, so a cut-off needs 32 fresh results first.
    state_->minSuccessPct = 100 - percent;
    state_->successPct = std::make_unique<detail::MovingAverage>();
  } else {
    state_->minSuccessPct = 0;
    state_->successPct.reset();
  }
  state_->lastTickLost = false;
}

bool Subscriber::NukedByDroppedRate() const {
  std::lock_guard lock(core_->mux);
  return state_->nukedByLostTicks;
}

void Subscriber::SetPeriod(int period, int phase) {
  std::lock_guard lock(core_->mux);
  auto& s = *state_;
  bool changed;
  if (period < 1) {
    // A skip counter that never returns to 0 stops deliveries for good.
    s.period = 0;
    s.ticksToSkip = -1;
    changed = true;
  } else {
    changed = period != s.period;
    s.period = period;
    // Period 5 with phase 1 skips 3 ticks and delivers the fourth. A phase out of range gives 0,
    // so the next tick is delivered.
    s.ticksToSkip = (phase >= 0 && phase < period) ? period - phase - 1 : 0;
  }
  if (changed && s.started && !s.chClosed) {
    // A tick queued under the old period is withdrawn and counts as one of those to skip under the
    // new one. The > 0 test leaves the -1 of stopped deliveries alone.
    if (s.ch.tryRecv() && s.ticksToSkip > 0) --s.ticksToSkip;
  }
}

void Subscriber::Unsubscribe() {
  std::lock_guard lock(core_->mux);
  auto& s = *state_;
  if (!s.unsubscribed) {
    s.unsubscribed = true;
    auto it = core_->subscribers.find(s.name);
    // A replaced handle must not remove its successor, which is registered under the same name;
    // comparing the state pointers tells them apart.
    if (it != core_->subscribers.end() && it->second == state_) core_->subscribers.erase(it);
  }
  s.closeCh();
  core_->maybeFinishLocked();
}

std::uint64_t Subscriber::dropped() const {
  std::lock_guard lock(core_->mux);
  return state_->dropped;
}

std::shared_ptr<Ticker> Ticker::New(Duration period, Duration phase) {
  return std::shared_ptr<Ticker>(new Ticker(period, phase, true));
}

std::shared_ptr<Ticker> newTickerWithoutTaskForTest() {
  return std::shared_ptr<Ticker>(new Ticker(kSecond, Duration(-1), false));
}

Ticker::Ticker(Duration period, Duration phase, bool startTask)
    : period_(period), phase_(phase), core_(std::make_shared<TickerCore>()) {
  if (period_.nanoseconds() <= 0) panic("non-positive interval for Ticker");
  if (startTask) task_ = std::thread([this] { run(); });
}

Ticker::~Ticker() {
  // Stop wakes the task so that the join can end; destroying a std::thread that is still joinable
  // would terminate the process.
  Stop();
  if (task_.joinable()) task_.join();
}

void Ticker::run() {
  auto& core = *core_;
  if (phase_.nanoseconds() >= 0) {
    const std::int64_t p = period_.nanoseconds();
    // Position within the period, in 0..p-1 even for a negative clock value. With p = 1000 ms, ph
    // = 250 and c = 900, the wait is 250 + 1000 - 900 = 350 ms.
    const std::int64_t c = ((Time::now().unixNanos() % p) + p) % p;
    const std::int64_t ph = phase_.nanoseconds() % p;
    if (c != ph) {
      const Duration wait(c < ph ? ph - c : ph + p - c);
      bool dummy;
      (void)core.stopCh.recvFor(dummy, wait);
    }
  }
  // From here on the steady clock paces the ticks, so a change of the wall clock does not move
  // them. The first tick comes one full period after the alignment.
  auto next = SteadyClock::now() + period_.chrono();
  for (;;) {
    bool dummy;
    if (core.stopCh.recvUntil(dummy, next) != RecvStatus::Timeout) break;
    // A timer that fell behind (suspended process, overloaded host) fires once
    // and resumes on its own grid instead of bursting the missed ticks.
    const auto steadyNow = SteadyClock::now();
    while (next <= steadyNow) next += period_.chrono();
    std::lock_guard lock(core.mux);
    // Stop may have taken the lock between the time-out and this point; no tick may follow it.
    if (core.stopChClosed) break;
    core.deliverLocked(Time::now());
  }
  std::lock_guard lock(core.mux);
  core.taskEnded = true;
  core.closeAllLocked();
}

void Ticker::tickForTest(Time now) {
  std::lock_guard lock(core_->mux);
  if (!core_->stopChClosed) core_->deliverLocked(now);
}

namespace {

SubscriberPtr subscribeLocked(const std::shared_ptr<TickerCore>& core, const std::string& name, bool dry) {
  auto state = std::make_shared<SubscriberState>(name);
  auto it = core->subscribers.find(name);
  if (it != core->subscribers.end()) {
    auto& old = *it->second;
    old.closeCh();
    old.unsubscribed = true;
    state->dropped = old.dropped;
  }
  // Once stopped, the ticker task no longer closes queues: do it here.
  if (dry || core->stopChClosed) state->closeCh();
  core->subscribers[name] = state;
  return std::make_shared<Subscriber>(core, state);
}

}  // namespace

SubscriberPtr Ticker::Subscribe(const std::string& name) {
  std::lock_guard lock(core_->mux);
  return subscribeLocked(core_, name, false);
}

SubscriberPtr Ticker::DrySubscribe(const std::string& name) {
  std::lock_guard lock(core_->mux);
  return subscribeLocked(core_, name, true);
}

bool Ticker::IsSubscribed(const std::string& name) const {
  std::lock_guard lock(core_->mux);
  return core_->subscribers.contains(name);
}

void Ticker::Stop() {
  std::lock_guard lock(core_->mux);
  if (core_->stopChClosed) return;
  core_->stopChClosed = true;
  core_->stopCh.close();
  // Without a running task (never started, or already ended) nobody else will
  // close the subscribers' queues.
  if (!task_.joinable() || core_->taskEnded) core_->closeAllLocked();
  core_->maybeFinishLocked();
}

bool Ticker::Stopped() const {
  std::lock_guard lock(core_->mux);
  return core_->stopChClosed;
}

SignalChannel& Ticker::StopCh() {
  return core_->stopCh;
}
SignalChannel& Ticker::FinishCh() {
  return core_->finishCh;
}

std::uint64_t Ticker::Dropped() const {
  std::lock_guard lock(core_->mux);
  return core_->dropped;
}

std::map<std::string, std::uint64_t> Ticker::DroppedDetails() const {
  std::lock_guard lock(core_->mux);
  std::map<std::string, std::uint64_t> out;
  for (auto& [name, s] : core_->subscribers) out[name] = s->dropped;
  // Written last, so the total takes this key even if a subscriber has the same name. It includes
  // losses of names since removed, so it can exceed the sum of the other entries.
  out["ticker"] = core_->dropped;
  return out;
}

}  // namespace bf::analytics
