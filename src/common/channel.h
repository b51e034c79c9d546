#pragma once

// Channel (a bounded queue between tasks with close) and Select over several channels.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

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

/// A bounded first-in-first-out queue between tasks.
///
/// send() blocks while the queue is full and returns false once it is closed;
/// trySend() never waits. recv() returns nothing only when the queue is closed
/// and drained. A capacity of 0 makes a hand-over queue: send() returns only
/// after a receiver has taken the item, and trySend() succeeds only when a
/// receiver is waiting.
template <class T>
class Channel {
public:
  explicit Channel(std::size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  std::size_t capacity() const { return capacity_; }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  /// Blocks while the queue is full. Returns false if the queue is (or gets) closed.
  [[nodiscard]] bool send(T value) {
    std::unique_lock lock(mu_);
    notFull_.wait(lock, [&] { return closed_ || items_.size() < std::max<std::size_t>(capacity_, 1); });
    if (closed_) return false;
    const std::uint64_t ticket = ++pushed_;
    items_.push_back(std::move(value));
    notifyReceivers(lock);
    if (capacity_ == 0) {
      // Hand-over: wait until a receiver has taken this very item.
      lock.lock();
      handed_.wait(lock, [&] { return popped_ >= ticket || closed_; });
      if (popped_ < ticket) {
        // Closed before anyone took it: withdraw it.
        if (!items_.empty()) items_.pop_back();
        return false;
      }
    }
    return true;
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
      notFull_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
      if (closed_) {
        ok = false;
        break;
      }
      const std::size_t first = i;
      while (i < items.size() && items_.size() < capacity_) items_.push_back(std::move(items[i++]));
      pushed_ += i - first;
      for (auto* w : waiters_) w->notify();
      lock.unlock();
      // Each waiting receiver takes one item.
      if (i - first > 1)
        notEmpty_.notify_all();
      else
        notEmpty_.notify_one();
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
    } else if (items_.size() >= capacity_) {
      return false;
    }
    ++pushed_;
    items_.push_back(std::move(value));
    notifyReceivers(lock);
    return true;
  }

  /// Blocks until an item arrives; nothing when the queue is closed and drained.
  std::optional<T> recv() {
    std::unique_lock lock(mu_);
    ++waitingReceivers_;
    notEmpty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    --waitingReceivers_;
    return popLocked(lock);
  }

  /// Waits at most `timeout` for an item.
  RecvStatus recvFor(T& out, Duration timeout) { return recvUntil(out, SteadyClock::now() + timeout.chrono()); }

  RecvStatus recvUntil(T& out, SteadyClock::time_point deadline) {
    std::unique_lock lock(mu_);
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
    if (items_.empty()) return std::nullopt;
    return popLocked(lock);
  }

  /// Never waits: takes every queued item at once into `out` (which must be
  /// empty) and returns how many. The lock is held only for a swap, so a busy
  /// producer is not kept waiting while a consumer takes its batch. Sets
  /// `closedOut` when the queue is closed and drained.
  std::size_t tryRecvAll(std::deque<T>& out, bool* closedOut = nullptr) {
    std::unique_lock lock(mu_);
    const std::size_t n = items_.size();
    if (n > 0) {
      out.clear();
      items_.swap(out);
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
  // Called with the lock held; releases it before waking anyone.
  void notifyReceivers(std::unique_lock<std::mutex>& lock) {
    for (auto* w : waiters_) w->notify();
    lock.unlock();
    notEmpty_.notify_one();
  }

  std::optional<T> popLocked(std::unique_lock<std::mutex>& lock) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    ++popped_;
    lock.unlock();
    notFull_.notify_one();
    if (capacity_ == 0) handed_.notify_all();
    return v;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::condition_variable handed_;
  std::deque<T> items_;
  std::vector<SelectWaiter*> waiters_;
  std::size_t waitingReceivers_ = 0;
  std::uint64_t pushed_ = 0;
  std::uint64_t popped_ = 0;
  bool closed_ = false;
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
    c.poll = [&ch, &out]() {
      bool closed = false;
      out = ch.tryRecv(&closed);
      return out.has_value() || closed;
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
      for (std::size_t k = 0; k < n && fired == kTimeout; ++k) {
        const std::size_t idx = (start_ + k) % n;
        if (cases_[idx].poll()) fired = static_cast<int>(idx);
      }
      if (fired != kTimeout) break;
      if (deadline_ && SteadyClock::now() >= *deadline_) break;
      waiter.waitUntil(deadline_);
    }
    for (auto& c : cases_) c.detach(&waiter);
    ++start_;
    return fired;
  }

private:
  struct Case {
    std::function<void(SelectWaiter*)> attach;
    std::function<void(SelectWaiter*)> detach;
    std::function<bool()> poll;
  };
  std::vector<Case> cases_;
  std::optional<SteadyClock::time_point> deadline_;
  std::size_t start_ = 0;
};

}  // namespace bf
