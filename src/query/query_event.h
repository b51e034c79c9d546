#pragma once

// The generic query event: what a protocol decoder produces for every statement the
// server executed, and what the query analytics consume. This header is a pure
// interface with no link-time dependency, so consumers can use it without linking
// the decoder library.

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/channel.h"
#include "common/shared_batch.h"
#include "common/time.h"
#include "digest/digest.h"

namespace bf::query {

/// One executed (or attempted) statement, as seen on the wire.
///
/// Events are made and completed by one decoding task and then handed over through
/// the query events queue; afterwards they are only read, except that Text() may
/// render a deferred text on its first call. Text() must therefore not be called for
/// one event by two tasks at the same time.
class QueryEvent {
public:
  virtual ~QueryEvent() = default;

  /// Kind of request: "query", "prepare", "execute" or "close".
  virtual const std::string& Action() const = 0;
  /// Rows returned or changed.
  virtual std::uint64_t AffectedRows() const = 0;
  /// application_name of the client connection.
  virtual const std::string& ApplicationName() const = 0;
  virtual bool BadIndexFlag() const = 0;
  /// Server-side connection id (process id) in decimal; empty when unknown.
  virtual std::string ConnectionId() const = 0;
  virtual const std::string& Database() const = 0;
  /// Normalised statement text.
  virtual const std::string& Digest() const = 0;
  virtual bool DigestIsTruncated() const = 0;
  /// Response time of the statement.
  virtual bf::Duration Duration() const = 0;
  /// Error code(s) of the statement joined by "_"; empty when it succeeded.
  virtual const std::string& Error() const = 0;
  /// The server's message text of the first error; empty when there was none
  /// or the decoder does not keep it.
  virtual const std::string& ErrorMessage() const {
    static const std::string kNone;
    return kNone;
  }
  virtual std::uint64_t ExaminedRows() const = 0;
  virtual bool IsBlacklisted() const = 0;
  /// The statement continued reading an open cursor/portal.
  virtual bool IsCursorOp() const = 0;
  virtual bf::Duration LockTime() const = 0;
  virtual bool NoIndexFlag() const = 0;
  /// Client address.
  virtual const std::string& Origin() const = 0;
  /// Query id of the digest.
  virtual std::uint64_t QueryID() const = 0;
  /// The duration is above the current slow-query threshold.
  virtual bool SlowQueryFlag() const = 0;
  /// Tags from the statement's comments plus the connection-id tag.
  virtual const std::vector<bf::digest::Tag>& Tags() const = 0;
  /// Statement text; a deferred text is rendered on the first call.
  virtual const std::string& Text() = 0;
  /// Why the text is empty ("sampling-disabled"), or empty.
  virtual const std::string& TextEmptyReason() const = 0;
  /// No deferred text and an empty text.
  virtual bool TextIsEmpty() const = 0;
  /// Start time of the statement.
  virtual bf::Time Timestamp() const = 0;
  virtual const std::string& User() const = 0;
  /// First keyword of the statement in lower case.
  virtual const std::string& Verb() const = 0;
  virtual std::uint32_t Warnings() const = 0;
  /// The statement's end was not seen (its answer was lost to a gap in the
  /// capture, or never came): Duration is then the shortest one, 1 us, and
  /// tells nothing; Timestamp is still the real start.
  virtual bool EndUnknown() const { return false; }
  /// Part of the request was lost to a gap in the capture: the text (and so
  /// the digest) is the captured start of it, or parameter values are missing.
  virtual bool TextCut() const { return false; }
  /// The command tag was lost to a gap in the capture: AffectedRows is only
  /// what the result rows seen showed.
  virtual bool RowsUnknown() const { return false; }
  /// The request was never answered: sent after the server had closed its
  /// side, or answered only by the server's reset. Not an executed statement:
  /// its Action is "abandoned" and consumers count it apart from calls.
  virtual bool Abandoned() const { return false; }
};

/// Optional second interface: extra protocol-specific values. Consumers test each
/// event for it with dynamic_cast.
class QueryEventInternal {
public:
  virtual ~QueryEventInternal() = default;
  virtual std::map<std::string, std::string> Internal() const = 0;
};

/// An event record and its owners: the decoder that makes it, then the queues
/// and the batches that carry it (one owner at a time on the way to the
/// consumers, so the count is not touched there), and what keeps it longer.
using QueryEventPtr = std::shared_ptr<QueryEvent>;

/// The process-wide query events queue (capacity kQueryEventsCapacity; senders wait
/// while it is full).
using QueryEventQueue = bf::Channel<QueryEventPtr>;
inline constexpr std::size_t kQueryEventsCapacity = 1024;

/// Events the fan-out hands to all its consumers at once: a part of a batch
/// that the consumers share, with one reference count per batch and consumer
/// rather than per event. The events are released, once each, when the last
/// consumer lets go of the batch.
using EventSpan = bf::BatchSpan<QueryEventPtr>;
/// A queue of shared events, bounded in events (a span weighs as many as it
/// holds); the fan-out's outputs.
using EventSpanQueue = bf::Channel<EventSpan>;

/// Holds back the query events published on its thread (Publish) and sends
/// them together on flush(), taking the queue's lock once for many events
/// rather than once for each. The thread that runs a capture loop keeps one
/// and flushes it after every batch of frames the loop reads, so an event
/// waits at most for the rest of its batch. Decoders running on other threads
/// are not affected. At most one batch lives on a thread at a time; it is
/// flushed when it goes.
class EventBatch {
public:
  EventBatch() {
    if (current_ != nullptr) throw std::logic_error("a query event batch already lives on this thread");
    current_ = this;
  }
  ~EventBatch() {
    flush();
    current_ = nullptr;
  }
  EventBatch(const EventBatch&) = delete;
  EventBatch& operator=(const EventBatch&) = delete;

  /// The batch of the calling thread, if it has one.
  static EventBatch* current() { return current_; }

  void add(QueryEventQueue& queue, QueryEventPtr event) {
    if (queue_ != &queue) {
      flush();
      queue_ = &queue;
    }
    held_.push_back(std::move(event));
  }

  /// Sends what is held, in order. Returns false if the queue was closed (the
  /// events then are dropped, as a send to a closed queue drops them).
  bool flush() {
    if (held_.empty()) return true;
    return queue_->sendAll(held_);
  }

private:
  static inline thread_local EventBatch* current_ = nullptr;
  QueryEventQueue* queue_ = nullptr;
  std::vector<QueryEventPtr> held_;
};

/// Sends `event`, or holds it in the calling thread's batch when there is
/// one. False when the queue is closed (not known yet for a held event).
inline bool Publish(QueryEventQueue& queue, QueryEventPtr event) {
  if (EventBatch* b = EventBatch::current()) {
    b->add(queue, std::move(event));
    return true;
  }
  return queue.send(std::move(event));
}

/// Login event: 0 blocked, 1 failure, anything else other.
using LoginEvent = std::uint8_t;
using LoginEventQueue = bf::Channel<LoginEvent>;
inline constexpr std::size_t kLoginEventsCapacity = 64;

}  // namespace bf::query
