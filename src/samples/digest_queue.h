#pragma once

// DigestQueue: the memory of digests already offered to the API and the task that uploads new ones in batches.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/records.h"
#include "common/channel.h"
#include "common/result.h"
#include "common/time.h"
#include "tcp/lru.h"

namespace bf::samples {

/// What QueueQueryDigest did with a digest record.
enum class QueueStatus : std::uint8_t {
  Queued = 1,        ///< new digest, queued and remembered
  AlreadyKnown = 2,  ///< remembered already, or nothing to queue
  QueueFull = 3,     ///< new digest, queue full, not remembered
};

/// The API's bulk digest upload (QueriesService::BulkCreate in production).
using BulkCreateFn = std::function<Status(const std::vector<api::Query>&)>;
/// Reports a task state word to check-in (task name, word).
using CheckinFn = std::function<void(const std::string&, const std::string&)>;

/// First batch size of the digest sender.
inline constexpr std::size_t kInitialDigestBatch = 64;

/// Remembers the query ids whose digests were queued for the API and sends
/// the queued records once a tick. The batch grows after three full batches
/// in a row while more records wait, and halves after a failed call; a
/// failure with more than half of the room pending forgets those digests so
/// that their statements offer them again.
class DigestQueue {
public:
  struct Options {
    std::size_t queueSize = 500;       ///< digest-queue-size
    std::uint32_t memorySize = 20000;  ///< max-query-slots
    int obfuscation = 0;               ///< query-obfuscation; above 1 empties the digests sent
    /// Called by the sender after each tick's work (tests).
    std::function<void()> afterTickForTest;
  };

  /// Makes the queue and starts its sender, which reads `ticks` (kept alive
  /// by `ticksOwner`) until the queue is closed or the ticks end. `quit` is
  /// called when the sender ends.
  static std::unique_ptr<DigestQueue> New(const Options& options, BulkCreateFn bulkCreate, Channel<Time>& ticks,
                                          std::shared_ptr<void> ticksOwner = {}, std::function<void()> quit = {},
                                          CheckinFn checkin = {});

  /// Stops the sender (without a last upload when the queue is still open)
  /// and waits for it.
  ~DigestQueue();
  DigestQueue(const DigestQueue&) = delete;
  DigestQueue& operator=(const DigestQueue&) = delete;

  /// Queues a record unless its id is 0, its digest is empty or its id is
  /// remembered; never waits.
  QueueStatus QueueQueryDigest(api::Query record);
  /// The same for {id, 0, "", digest}; the record is made only for a new id,
  /// so statements already known cost no allocation.
  QueueStatus QueueQueryDigest(std::uint64_t id, std::string_view digest);

  /// Closes the record queue: the sender sends what it holds at its next
  /// tick, or when its ticks end, and stops.
  void Close();

  /// Waits for the sender to end.
  void Wait();

  /// "queue[%d]:%d lru[%d]:{%s}": the queue size, the records waiting, the
  /// memory's capacity and the remembered ids, least recent first.
  std::string String() const;

  /// Whether `id` is remembered (tests).
  bool Remembers(std::uint64_t id) const;

private:
  DigestQueue(const Options& options, BulkCreateFn bulkCreate, CheckinFn checkin);
  void sendDigestsToAPI(Channel<Time>& ticks);
  bool flushQueries(const std::vector<api::Query>& records);
  void forget(const std::deque<api::Query>& records);

  const Options options_;
  BulkCreateFn bulkCreate_;
  CheckinFn checkin_;
  Channel<api::Query> digestChan_;
  mutable std::mutex dictMux_;
  tcp::U64Lru dict_;  // guarded by dictMux_
  Channel<bool> stop_{0};
  std::shared_ptr<void> ticksOwner_;
  std::function<void()> quit_;
  std::thread sender_;
};

}  // namespace bf::samples
