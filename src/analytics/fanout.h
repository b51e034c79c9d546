#pragma once

// The fan-out of query events to several consumers, lossless or dropping when they lag.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "query/query_event.h"

namespace bf::analytics {

using QueryEventQueuePtr = std::shared_ptr<query::QueryEventQueue>;
using EventSpanQueuePtr = std::shared_ptr<query::EventSpanQueue>;

/// Events each fan-out output lost because it was full, by output index.
class FanOutDrops {
public:
  explicit FanOutDrops(std::size_t outputs) : counts_(outputs) {}
  std::uint64_t operator[](std::size_t output) const { return counts_.at(output).load(std::memory_order_relaxed); }
  void count(std::size_t output) { counts_[output].fetch_add(1, std::memory_order_relaxed); }
  std::size_t size() const { return counts_.size(); }

private:
  std::vector<std::atomic<std::uint64_t>> counts_;
};

/// How long a batch of events may wait for more before its consumer takes it.
inline constexpr bf::Duration kEventBatchLinger = 5 * kMillisecond;

/// Makes `queue` hand its events over in batches (Channel::setBatching): its
/// receiver wakes when three quarters of it are full (a quarter left for the
/// sender while the receiver wakes) or after kEventBatchLinger.
template <class T>
void EnableEventBatching(Channel<T>& queue) {
  queue.setBatching(std::max<std::size_t>(queue.capacity() * 3 / 4, 1), kEventBatchLinger);
}

/// Hands every event of `input` to `blocking + nonBlocking` new queues of
/// `capacity` events each, on a task of its own.
///
/// The first `blocking` outputs receive every event (the task waits while one
/// is full); the others receive an event only when they have room at that
/// moment, so a lagging consumer loses events without slowing the rest. Events
/// travel in batches: each batch taken from `input` becomes one shared batch
/// that every output receives (or, when short of room, the part that fits)
/// as an EventSpan, so an event costs no reference counting per output; its
/// record is let go when the last consumer lets go of the batch (a part sent
/// to a lossy output thus keeps the rest of its batch too). `input` and
/// the outputs are made batching queues (EnableEventBatching), so consumers
/// should take them with recvBatch. When `input` is closed and drained the
/// task closes every output, in order, and ends.
///
/// @param drops when given (sized for every output), counts each output's losses
/// @return the output queues, blocking ones first.
std::vector<EventSpanQueuePtr> FanOut(QueryEventQueuePtr input, std::size_t capacity, int blocking, int nonBlocking,
                                      std::shared_ptr<FanOutDrops> drops = nullptr);

}  // namespace bf::analytics
