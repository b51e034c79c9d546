#pragma once

// The fan-out of query events to several consumers, lossless or dropping when they lag.

#include <memory>
#include <vector>

#include "query/query_event.h"

namespace bf::analytics {

using QueryEventQueuePtr = std::shared_ptr<query::QueryEventQueue>;

/// Copies every event of `input` to `blocking + nonBlocking` new queues of
/// `capacity` events each, on a task of its own.
///
/// The first `blocking` outputs receive every event (the task waits while one
/// is full); the others receive an event only when they have room at that
/// moment, so a lagging consumer loses events without slowing the rest. When
/// `input` is closed and drained the task closes every output, in order, and
/// ends.
///
/// @return the output queues, blocking ones first.
std::vector<QueryEventQueuePtr> FanOut(QueryEventQueuePtr input, std::size_t capacity, int blocking, int nonBlocking);

}  // namespace bf::analytics
