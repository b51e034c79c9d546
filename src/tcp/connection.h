#pragma once

// One TCP connection as the sniffer tracks it: its two streams, its sync status and its decoder.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "capture/pkt.h"
#include "common/channel.h"
#include "common/time.h"
#include "tcp/handler.h"
#include "tcp/stream.h"

namespace bf::tcp {

/// The sync status of a connection: who processes its segments.
enum SyncStatus : uint32_t {
  statusSync = 0,          ///< on the capture thread
  statusIgnored = 1,       ///< decoding stopped; segments dropped
  statusAsync = 2,         ///< segments copied to the connection's own task
  statusAsyncIgnored = 3,  ///< async and stopped; the queue is drained without decoding
  statusClosing = 4,       ///< end marker sent; the task is finishing
  statusClosed = 5,        ///< released
};

/// Result of a partial send.
enum PartialResult : uint8_t {
  partialFail = 0,     ///< the decoder made no progress and it was not forced
  partialSent = 1,     ///< something was delivered; packets remain
  partialCleared = 2,  ///< the direction's buffer is empty
};

/// Result of delivering one segment.
struct PushResult {
  bool pending = false;  ///< data stays buffered waiting for more
  bool stop = false;     ///< the decoder asked to stop decoding the connection
};

/// The clock of a connection task's timed waits. The real one is the
/// queue's own timed wait; tests give one whose time moves only when they
/// move it, so that each wait's length and what follows its expiry are exact.
class WaitClock {
public:
  virtual ~WaitClock() = default;
  /// Waits at most `d` of this clock's time. `wait` is the queue's own wait
  /// for a real duration; the result is that of the last call to it, or
  /// Timeout once `d` has passed on this clock.
  virtual RecvStatus waitFor(Duration d, const std::function<RecvStatus(Duration)>& wait) = 0;
};

/// Timing of a connection task's waits for more data. The first wait is
/// `base`; each expiry without new data doubles it, and once it exceeds
/// `forceAfter` the buffered data is forced out.
struct AsyncWaits {
  Duration base = 200 * kMillisecond;
  Duration forceAfter = 5 * kSecond;
  /// The clock of those waits; none: real time.
  WaitClock* clock = nullptr;
};

class TcpConnection;

/// What a connection needs from the sniffer that tracks it.
class ConnectionOwner {
public:
  virtual ~ConnectionOwner() = default;
  /// Sends a connection event (blocks while the event queue is full).
  virtual void sendEvent(ConnectionState state) = 0;
  /// A connection task is starting.
  virtual void asyncConnStarted() = 0;
  /// A connection task is ending: forget the connection if it is still tracked.
  virtual void forgetConnection(TcpConnection& conn) = 0;
  /// A connection task has finished (the last thing it does).
  virtual void asyncConnEnded() = 0;
  /// A segment carried only data the connection had already taken and was
  /// dropped. Called from the thread that runs the connection.
  virtual void duplicateSegment() = 0;
  /// Capture device name, for log lines.
  virtual const std::string& deviceName() const = 0;
};

/// One tracked TCP connection: the two directions' buffered segments, the
/// rules for offering them to the connection's decoder, and (in async mode)
/// the connection's own task.
class TcpConnection : public std::enable_shared_from_this<TcpConnection> {
public:
  /// @param streamLimit per-direction packet limit (0 = none)
  TcpConnection(uint64_t key, TcpConnectionHandlerPtr handler, ConnectionOwner& owner, uint32_t streamLimit,
                AsyncWaits waits = {});
  ~TcpConnection();

  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  /// Delivers one segment on the calling thread. `p` may be a borrowed
  /// record (the capture handle's); it is copied only when it must stay
  /// buffered. With `disposable` the record may be moved from instead.
  ///
  /// Once a direction's next expected byte is known, a segment wholly before
  /// it is dropped and counted as a duplicate, one overlapping it is cut to
  /// its new bytes, and one starting beyond it waits in the buffer (pending)
  /// until the missing bytes come or the gap rules give them up.
  PushResult pushPacket(TcpPacket& p, bool disposable = false);

  /// Hands all buffered data to the decoder, then empties both buffers.
  void flush(bool useLastTime, bool requestOnly);

  /// Offers one direction's buffered run to the decoder.
  PartialResult partialSend(bool response, bool force, bool useLastTime);

  /// Switches the connection to its own task with a queue of 100 segments.
  void setAsyncMode();

  /// Queues a copy of `p` for the connection's task; false when the task has
  /// ended. Blocks while the queue is full.
  bool enqueue(const TcpPacket& p);

  /// Marks the connection ignored after a decoder stop: empties the buffers
  /// and sends `ConnEncrypted`. True when this call made the change.
  bool markIgnored();

  /// Closes the connection: on the calling thread in sync mode, through the
  /// task in async mode.
  void close();

  /// Payload bytes buffered in both directions and queued for the task
  /// (readable from any thread).
  int64_t bufferedBytes() const {
    return request_.bufferedBytes() + response_.bufferedBytes() + queued_.load(std::memory_order_relaxed);
  }
  /// Asks the thread that owns the buffers to drop them as at the
  /// per-direction limit (payloads gone, the rest of the run ignored). False
  /// when a drop was already asked for.
  bool requestDrop() { return !dropRequested_.exchange(true, std::memory_order_relaxed); }
  /// Does an asked-for drop; only on the thread that owns the buffers.
  void dropIfRequested() {
    if (dropRequested_.load(std::memory_order_relaxed)) dropBuffered();
  }

  /// Releases the decoder and buffers after a contained panic on the capture
  /// thread.
  void abandon();

  uint32_t syncStatus() const { return syncStatus_.load(std::memory_order_acquire); }
  uint64_t key() const { return key_; }

  uint32_t usageListNode = 0;
  bool lastOpWasARequest = false;
  /// The server closed or reset its side: unanswered requests are abandoned.
  /// Told to the decoder before the flush that closing the connection makes
  /// (in async mode, after the segments queued before it).
  void markServerGone() { serverGone_.store(true, std::memory_order_release); }
  /// The connection starts on an endpoint whose server side had closed:
  /// told before its first segment. Call before any segment is pushed.
  void markServerGoneAtStart() {
    serverGone_.store(true, std::memory_order_release);
    serverGoneAtStart_ = true;
  }

  /// Read access for tests.
  const TcpStream& requestStream() const { return request_; }
  const TcpStream& responseStream() const { return response_; }
  uint32_t nextSequenceNumber() const { return nextSequenceNumber_; }
  bool processingResponse() const { return processingResponse_; }

private:
  struct QueueItem {
    TcpPacket pkt;
    bool end = false;
  };

  DecoderResponse deliver(bool response, Time ts, TcpReader* reader);
  void dropDuplicate();
  void extendRun(TcpStream& s, uint32_t from);
  void skipGap(TcpStream& s);
  /// Holds a data segment against its direction's next expected byte: false
  /// (counted) for a copy of data already taken; otherwise cuts an overlap to
  /// the new bytes and sets `gap` when the segment starts beyond that byte.
  bool placeAgainstNext(TcpStream& s, TcpPacket& p, bool& gap);
  void dropBuffered();
  void runTask();
  /// Takes a dequeued item's payload off the queued count.
  void unqueued(const QueueItem& item);
  void finishTask(bool ignored);

  const uint64_t key_;
  TcpStream request_;
  TcpStream response_;
  std::unique_ptr<Channel<QueueItem>> pktChan_;
  TcpConnectionHandlerPtr handler_;
  ConnectionOwner& owner_;
  const uint32_t streamLimit_;
  const AsyncWaits waits_;
  uint32_t nextSequenceNumber_ = 0;
  std::atomic<uint32_t> syncStatus_{statusSync};
  bool processingResponse_ = false;
  std::atomic<bool> dropRequested_{false};
  // Set by the capture thread (markServerGone), told to the decoder on the
  // connection's own thread before its next data or its flush.
  std::atomic<bool> serverGone_{false};
  bool serverGoneAtStart_ = false;  // written before the connection's first segment, then only read
  bool serverGoneTold_ = false;
  void tellServerGone() {
    if (!serverGoneTold_ && serverGone_.load(std::memory_order_acquire)) {
      serverGoneTold_ = true;
      handler_->OnServerGone();
    }
  }
  // Payload bytes of the segments queued for the task: added by the capture
  // thread, taken off by the task.
  std::atomic<int64_t> queued_{0};
};

}  // namespace bf::tcp
