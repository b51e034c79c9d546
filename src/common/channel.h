#pragma once

// Channel (a bounded queue between tasks with close) and Select over several channels.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/ring.h"
#include "common/time.h"

namespace bf {

/// Wakes a task blocked in Select when any of the channels it watches changes.
class SelectWaiter {
public:
  void notify() {
    {
      std::lock_guard lock(mu_);
      signalled_ = true;
    }
    cv_.notify_all();
  }
  /// Waits until notified or until the deadline; clears the signal.
  void waitUntil(std::optional<SteadyClock::time_point> deadline) {
    std::unique_lock lock(mu_);
    if (deadline) {
      cv_.wait_until(lock, *deadline, [&] { return signalled_; });
    } else {
      cv_.wait(lock, [&] { return signalled_; });
    }
    signalled_ = false;
  }

private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool signalled_ = false;
};

enum class RecvStatus { Ok, Timeout, Closed };

/// An item that takes more than one unit of a Channel's capacity: it says how
/// many (channelWeight) and gives its first n units up as an item of its own
/// (splitFront, for 0 < n < weight), as a BatchSpan does.
template <class T>
concept WeighedItem = requires(T& item, const T& citem, std::size_t n) {
  { citem.channelWeight() } -> std::convertible_to<std::size_t>;
  { item.splitFront(n) } -> std::same_as<T>;
};

template <class T>
std::size_t ChannelWeight(const T& item) {
  if constexpr (WeighedItem<T>) {
    return item.channelWeight();
  } else {
    return 1;
  }
}

/// A bounded first-in-first-out queue between tasks.
///
/// send() blocks while the queue is full and returns false once it is closed;
/// trySend() never waits. recv() returns nothing only when the queue is closed
/// and drained. A capacity of 0 makes a hand-over queue: send() returns only
/// after a receiver has taken the item, and trySend() succeeds only when a
/// receiver is waiting.
///
/// A queue of WeighedItems is bounded in their weight: the capacity, size()
/// and the batching mark count units, not items, and a sender queues the
/// part of an item there is room for (send and sendAll wait for room for the
/// rest; trySendPart leaves it to the caller). Such a queue needs a capacity.
template <class T>
class Channel {
public:
  explicit Channel(std::size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  std::size_t capacity() const { return capacity_; }

  /// Queued units: items, or their weight for WeighedItems.
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return weight_;
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  /// Items queued since the queue was made (each part of a split item apiece).
  std::uint64_t pushedCount() const {
    std::lock_guard lock(mu_);
    return pushed_;
  }

  /// Blocks while the queue is full. Returns false if the queue is (or gets) closed.
  [[nodiscard]] bool send(T value) {
    if constexpr (WeighedItem<T>) {
      for (;;) {
        std::unique_lock lock(mu_);
        notFull_.wait(lock, [&] { return closed_ || weight_ < capacity_; });
        if (closed_) return false;
        std::size_t added = 0;
        const bool whole = pushFitting(value, added);
        notifyReceivers(lock, added);
        if (whole) return true;
      }
    } else {
      return sendOne(std::move(value));
    }
  }

  /// Sends the items in order, as send() would one at a time, but takes the
  /// lock once for as many as there is room for. Returns false if the queue
  /// is (or gets) closed; the items not sent then are dropped. Leaves `items`
  /// empty.
  [[nodiscard]] bool sendAll(std::vector<T>& items) {
    bool ok = true;
    if (capacity_ == 0) {
      for (auto& v : items) {
        if (!send(std::move(v))) {
          ok = false;
          break;
        }
      }
      items.clear();
      return ok;
    }
    std::size_t i = 0;
    while (i < items.size()) {
      std::unique_lock lock(mu_);
      notFull_.wait(lock, [&] { return closed_ || weight_ < capacity_; });
      if (closed_) {
        ok = false;
        break;
      }
      std::size_t added = 0;
      while (i < items.size() && weight_ < capacity_ && pushFitting(items[i], added)) ++i;
      notifyReceivers(lock, added);
    }
    items.clear();
    return ok;
  }

  /// Never waits. Returns false when the queue is full or closed.
  [[nodiscard]] bool trySend(T value) {
    std::unique_lock lock(mu_);
    if (closed_) return false;
    if (capacity_ == 0) {
      if (waitingReceivers_ <= items_.size()) return false;
    } else if (weight_ + ChannelWeight(value) > capacity_) {
      return false;
    }
    ++pushed_;
    const std::size_t w = ChannelWeight(value);
    push(std::move(value));
    notifyReceivers(lock, w);
    return true;
  }

  /// Never waits: queues as much of `item` as there is room for and leaves
  /// the rest in it. Returns the units queued (0 when the queue is closed).
  std::size_t trySendPart(T& item) {
    std::unique_lock lock(mu_);
    if (closed_ || capacity_ == 0 || weight_ >= capacity_) return 0;
    std::size_t added = 0;
    pushFitting(item, added);
    notifyReceivers(lock, added);
    return added;
  }

  /// Never waits: sends items[from...] in order while there is room, taking
  /// the lock once. Returns how many were sent (0 when the queue is closed).
  std::size_t trySendSome(std::vector<T>& items, std::size_t from = 0) {
    std::unique_lock lock(mu_);
    if (closed_ || capacity_ == 0) return 0;
    std::size_t i = from;
    std::size_t added = 0;
    while (i < items.size() && weight_ + ChannelWeight(items[i]) <= capacity_) {
      added += ChannelWeight(items[i]);
      push(std::move(items[i++]));
    }
    pushed_ += i - from;
    if (i > from) {
      notifyReceivers(lock, added);
    }
    return i - from;
  }

  /// Blocks until an item arrives; nothing when the queue is closed and drained.
  std::optional<T> recv() {
    std::unique_lock lock(mu_);
    lingering_ = false;
    ++waitingReceivers_;
    notEmpty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    --waitingReceivers_;
    return popLocked(lock);
  }

  /// Waits at most `timeout` for an item.
  RecvStatus recvFor(T& out, Duration timeout) { return recvUntil(out, SteadyClock::now() + timeout.chrono()); }

  RecvStatus recvUntil(T& out, SteadyClock::time_point deadline) {
    std::unique_lock lock(mu_);
    lingering_ = false;
    ++waitingReceivers_;
    const bool ready = notEmpty_.wait_until(lock, deadline, [&] { return closed_ || !items_.empty(); });
    --waitingReceivers_;
    if (!ready) return RecvStatus::Timeout;
    auto v = popLocked(lock);
    if (!v) return RecvStatus::Closed;
    out = std::move(*v);
    return RecvStatus::Ok;
  }

  /// Never waits. Sets `closedOut` when the queue is closed and drained.
  std::optional<T> tryRecv(bool* closedOut = nullptr) {
    std::unique_lock lock(mu_);
    if (closedOut) *closedOut = closed_ && items_.empty();
    if (items_.empty()) {
      lingering_ = false;
      return std::nullopt;
    }
    return popLocked(lock);
  }

  /// Never waits: takes every queued item at once into `out` (which must be
  /// empty) and returns how many. The lock is held only for moving them, so a
  /// busy producer is not kept waiting while a consumer works on its batch.
  /// Sets `closedOut` when the queue is closed and drained.
  std::size_t tryRecvAll(std::deque<T>& out, bool* closedOut = nullptr) {
    std::unique_lock lock(mu_);
    const std::size_t n = items_.size();
    if (n > 0) {
      out.clear();
      for (auto& v : items_) out.push_back(std::move(v));
      items_.clear();
      weight_ = 0;
      popped_ += n;
    }
    if (closedOut) *closedOut = closed_;
    lock.unlock();
    if (n > 0) {
      notFull_.notify_all();
      if (capacity_ == 0) handed_.notify_all();
    }
    return n;
  }

  /// Lets receivers take items in batches: a receiver that took a batch
  /// (recvBatch, pollBatch) is woken again only when `wakeAt` items are
  /// queued, when the queue is closed, or `linger` after it took the last
  /// batch or saw the first of too few items; a receiver that finds the queue
  /// empty once its linger is over sleeps until the next item. A busy queue
  /// thus costs one wake-up per batch instead of one per item, and an item
  /// waits at most `linger` more. Set before the queue is used.
  void setBatching(std::size_t wakeAt, Duration linger) {
    std::lock_guard lock(mu_);
    wakeAt_ = capacity_ == 0 ? 0 : std::clamp<std::size_t>(wakeAt, 1, capacity_);
    linger_ = linger.chrono();
  }

  /// Blocks until a batch is due (see setBatching; without batching, until
  /// any item is queued) and moves every queued item into `out`, which it
  /// clears first. False once the queue is closed and drained.
  bool recvBatch(std::vector<T>& out) {
    out.clear();
    std::unique_lock lock(mu_);
    ++waitingReceivers_;
    for (;;) {
      if (closed_ || weight_ >= std::max<std::size_t>(wakeAt_, 1)) break;
      const auto now = SteadyClock::now();
      if (lingering_ && now >= lingerUntil_) {
        if (!items_.empty()) break;
        lingering_ = false;
      }
      if (!lingering_) {
        if (items_.empty()) {
          notEmpty_.wait(lock, [&] { return closed_ || !items_.empty(); });
          continue;
        }
        if (wakeAt_ == 0) break;
        lingering_ = true;
        lingerUntil_ = now + linger_;
      }
      notEmpty_.wait_until(lock, lingerUntil_, [&] { return closed_ || weight_ >= wakeAt_; });
    }
    --waitingReceivers_;
    return takeLocked(lock, out);
  }

  /// The non-waiting half of recvBatch, for Select: when a batch is due,
  /// moves every queued item into `out` (cleared first) and returns true;
  /// `closedOut` tells whether the queue is closed and drained. Otherwise
  /// returns false and, when the receiver should look again at a given time
  /// although nobody wakes it, lowers `wakeBy` to that time.
  bool pollBatch(std::vector<T>& out, bool& closedOut, std::optional<SteadyClock::time_point>& wakeBy) {
    std::unique_lock lock(mu_);
    bool due = closed_ || weight_ >= std::max<std::size_t>(wakeAt_, 1);
    if (!due && wakeAt_ > 0) {
      const auto now = SteadyClock::now();
      if (lingering_ && now >= lingerUntil_) {
        if (items_.empty()) {
          lingering_ = false;
        } else {
          due = true;
        }
      } else if (!lingering_ && !items_.empty()) {
        lingering_ = true;
        lingerUntil_ = now + linger_;
      }
      if (!due && lingering_ && (!wakeBy || lingerUntil_ < *wakeBy)) wakeBy = lingerUntil_;
    }
    if (!due) return false;
    out.clear();
    closedOut = !takeLocked(lock, out);
    return true;
  }

  /// Never waits: moves every queued item into `out` (cleared first) and
  /// returns how many; a batch taken out of turn, as before a report.
  std::size_t takeAll(std::vector<T>& out) {
    out.clear();
    std::unique_lock lock(mu_);
    takeLocked(lock, out);
    return out.size();
  }

  /// Closes the queue: senders fail from now on, receivers drain what is left.
  void close() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      // Waiters are notified under the lock: a Select detaches (under this
      // lock) before its waiter goes away.
      for (auto* w : waiters_) w->notify();
    }
    notEmpty_.notify_all();
    notFull_.notify_all();
    handed_.notify_all();
  }

  // Used by Select.
  void addWaiter(SelectWaiter* w) {
    std::lock_guard lock(mu_);
    waiters_.push_back(w);
    ++waitingReceivers_;
  }
  void removeWaiter(SelectWaiter* w) {
    std::lock_guard lock(mu_);
    waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), w), waiters_.end());
    --waitingReceivers_;
  }

private:
  // send() of an item of one unit, hand-over included.
  bool sendOne(T value) {
    std::unique_lock lock(mu_);
    notFull_.wait(lock, [&] { return closed_ || weight_ < std::max<std::size_t>(capacity_, 1); });
    if (closed_) return false;
    const std::uint64_t ticket = ++pushed_;
    push(std::move(value));
    notifyReceivers(lock, 1);
    if (capacity_ == 0) {
      // Hand-over: wait until a receiver has taken this very item.
      lock.lock();
      handed_.wait(lock, [&] { return popped_ >= ticket || closed_; });
      if (popped_ < ticket) {
        // Closed before anyone took it: withdraw it.
        if (!items_.empty()) {
          items_.pop_back();
          --weight_;
        }
        return false;
      }
    }
    return true;
  }

  // Queues `value` as it is.
  void push(T&& value) {
    weight_ += ChannelWeight(value);
    items_.push_back(std::move(value));
  }

  // Called with the lock held and room for at least one unit: queues `item`
  // when it fits, or else its front part that does (which only a WeighedItem
  // has). Adds the units queued to `added`; true when all of `item` went.
  bool pushFitting(T& item, std::size_t& added) {
    const std::size_t w = ChannelWeight(item);
    const std::size_t room = capacity_ - weight_;
    ++pushed_;
    if constexpr (WeighedItem<T>) {
      if (w > room) {
        push(item.splitFront(room));
        added += room;
        return false;
      }
    }
    push(std::move(item));
    added += w;
    return true;
  }

  // Called with the lock held after `added` units were queued; releases it
  // before waking anyone. A batching queue wakes its receiver only when the
  // batch is full, or for the first item when the receiver is not lingering.
  void notifyReceivers(std::unique_lock<std::mutex>& lock, std::size_t added) {
    if (added == 0) {
      lock.unlock();
      return;
    }
    if (wakeAt_ > 0) {
      const std::size_t size = weight_;
      const bool firstItem = size == added && !lingering_;
      const bool filled = size >= wakeAt_ && size - added < wakeAt_;
      if (!firstItem && !filled) {
        lock.unlock();
        return;
      }
    }
    for (auto* w : waiters_) w->notify();
    lock.unlock();
    // Each waiting receiver takes one item (a batch receiver takes them all).
    if (added > 1)
      notEmpty_.notify_all();
    else
      notEmpty_.notify_one();
  }

  // Moves every queued item to `out` and starts the receiver's linger.
  // Releases the lock. False when the queue is closed and was drained already.
  bool takeLocked(std::unique_lock<std::mutex>& lock, std::vector<T>& out) {
    const std::size_t n = items_.size();
    const bool closed = closed_;
    if (n > 0) {
      out.reserve(n);
      for (auto& v : items_) out.push_back(std::move(v));
      items_.clear();
      weight_ = 0;
      popped_ += n;
    }
    if (wakeAt_ > 0 && !closed) {
      lingering_ = true;
      lingerUntil_ = SteadyClock::now() + linger_;
    }
    lock.unlock();
    if (n > 0) {
      notFull_.notify_all();
      if (capacity_ == 0) handed_.notify_all();
    }
    return n > 0 || !closed;
  }

  std::optional<T> popLocked(std::unique_lock<std::mutex>& lock) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    weight_ -= ChannelWeight(*v);
    ++popped_;
    lock.unlock();
    // Room for one unit frees one sender; more may free several.
    if constexpr (WeighedItem<T>) {
      notFull_.notify_all();
    } else {
      notFull_.notify_one();
    }
    if (capacity_ == 0) handed_.notify_all();
    return v;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::condition_variable handed_;
  // A ring that keeps its storage: a queue that fills and drains all the
  // time allocates nothing once it has reached its usual depth.
  RingQueue<T> items_;
  // Units queued: items_.size(), or the items' weight for WeighedItems.
  std::size_t weight_ = 0;
  std::vector<SelectWaiter*> waiters_;
  std::size_t waitingReceivers_ = 0;
  std::uint64_t pushed_ = 0;
  std::uint64_t popped_ = 0;
  bool closed_ = false;
  // Batching (setBatching): the wake-up mark (0: off), the linger, and
  // whether a batch receiver promised to look again by lingerUntil_.
  std::size_t wakeAt_ = 0;
  SteadyClock::duration linger_{};
  SteadyClock::time_point lingerUntil_{};
  bool lingering_ = false;
};

/// Waits on several channels and an optional time-out, like a select statement:
///
///   std::optional<Event> ev; std::optional<Time> tick;
///   Select sel;
///   sel.recv(events, ev).recv(ticks, tick).timeout(5 * kSecond);
///   switch (sel.wait()) { case 0: ...; case 1: ...; case Select::kTimeout: ... }
///
/// A case whose channel is closed and drained is ready with an empty optional.
class Select {
public:
  static constexpr int kTimeout = -1;

  template <class T>
  Select& recv(Channel<T>& ch, std::optional<T>& out) {
    Case c;
    c.attach = [&ch](SelectWaiter* w) { ch.addWaiter(w); };
    c.detach = [&ch](SelectWaiter* w) { ch.removeWaiter(w); };
    c.poll = [&ch, &out](std::optional<SteadyClock::time_point>&) {
      bool closed = false;
      out = ch.tryRecv(&closed);
      return out.has_value() || closed;
    };
    cases_.push_back(std::move(c));
    return *this;
  }

  /// A case that fires when a batch of `ch` is due (Channel::pollBatch):
  /// `out` then holds the batch, and `closed` tells whether the channel is
  /// closed and drained (`out` is then empty).
  template <class T>
  Select& recvBatch(Channel<T>& ch, std::vector<T>& out, bool& closed) {
    Case c;
    c.attach = [&ch](SelectWaiter* w) { ch.addWaiter(w); };
    c.detach = [&ch](SelectWaiter* w) { ch.removeWaiter(w); };
    c.poll = [&ch, &out, &closed](std::optional<SteadyClock::time_point>& wakeBy) {
      return ch.pollBatch(out, closed, wakeBy);
    };
    cases_.push_back(std::move(c));
    return *this;
  }

  Select& timeout(Duration d) {
    deadline_ = SteadyClock::now() + d.chrono();
    return *this;
  }
  Select& deadline(SteadyClock::time_point t) {
    deadline_ = t;
    return *this;
  }

  /// Index of the case that fired (in the order added), or kTimeout.
  int wait() {
    SelectWaiter waiter;
    for (auto& c : cases_) c.attach(&waiter);
    int fired = kTimeout;
    for (;;) {
      // Start polling at a rotating position so that one busy channel cannot starve the others.
      const std::size_t n = cases_.size();
      std::optional<SteadyClock::time_point> wakeBy = deadline_;
      for (std::size_t k = 0; k < n && fired == kTimeout; ++k) {
        const std::size_t idx = (start_ + k) % n;
        if (cases_[idx].poll(wakeBy)) fired = static_cast<int>(idx);
      }
      if (fired != kTimeout) break;
      if (deadline_ && SteadyClock::now() >= *deadline_) break;
      waiter.waitUntil(wakeBy);
    }
    for (auto& c : cases_) c.detach(&waiter);
    ++start_;
    return fired;
  }

private:
  struct Case {
    std::function<void(SelectWaiter*)> attach;
    std::function<void(SelectWaiter*)> detach;
    // Takes an item if one is ready; may lower the time to poll again by.
    std::function<bool(std::optional<SteadyClock::time_point>&)> poll;
  };
  std::vector<Case> cases_;
  std::optional<SteadyClock::time_point> deadline_;
  std::size_t start_ = 0;
};

}  // namespace bf
