/*
 * Callers on other threads put digests into a bounded channel while one sender thread moves them
 * to a private pending list and uploads from there on ticks. The id memory, under dictMux_, is
 * shared by both sides: queueing adds ids, and a failed upload with a long backlog removes them.
 * New starts the sender; after that, closing the record channel ends it with a last upload, while
 * closing stop_ ends it without one.
 */
#include "samples/digest_queue.h"

#include <algorithm>

#include "api/checkin.h"
#include "common/format.h"
#include "log/log.h"

namespace bf::samples {

namespace {
constexpr const char* kSenderName = "SendDigestsToAPI";
}

// A memory size of 0 becomes 1, so the id memory has room for at least one id.
DigestQueue::DigestQueue(const Options& options, BulkCreateFn bulkCreate, CheckinFn checkin)
    : options_(options),
      bulkCreate_(std::move(bulkCreate)),
      checkin_(checkin ? std::move(checkin) : CheckinFn([](const std::string& task, const std::string& word) {
        api::checkin::Update(task, word);
      })),
      digestChan_(options.queueSize),
      dict_(std::max<std::uint32_t>(options.memorySize, 1)) {}

std::unique_ptr<DigestQueue> DigestQueue::New(const Options& options, BulkCreateFn bulkCreate, Channel<Time>& ticks,
                                              std::shared_ptr<void> ticksOwner, std::function<void()> quit,
                                              CheckinFn checkin) {
  std::unique_ptr<DigestQueue> q(new DigestQueue(options, std::move(bulkCreate), std::move(checkin)));
  q->ticksOwner_ = std::move(ticksOwner);
  q->quit_ = std::move(quit);
  // The thread starts last because the sender reads quit_. It holds a raw pointer, which stays
  // valid because the destructor joins the thread before members go away.
  q->sender_ = std::thread([raw = q.get(), &ticks] { raw->sendDigestsToAPI(ticks); });
  return q;
}

DigestQueue::~DigestQueue() {
  stop_.close();
  Wait();
}

void DigestQueue::Wait() {
  if (sender_.joinable()) sender_.join();
}

QueueStatus DigestQueue::QueueQueryDigest(api::Query record) {
  if (record.Id == 0 || record.Digest.empty()) return QueueStatus::AlreadyKnown;
  // The id is copied first because trySend moves the record away before Push needs it.
  const std::uint64_t id = record.Id;
  // One lock spans lookup, send and Push. Two threads with the same new id therefore can't both
  // queue it, and forget() can't evict an id before it has been pushed.
  std::lock_guard lock(dictMux_);
  if (dict_.Refresh(id)) return QueueStatus::AlreadyKnown;
  if (!digestChan_.trySend(std::move(record))) return QueueStatus::QueueFull;
  // The id is remembered after a successful send, so a digest that met a full queue is offered
  // again by its next statement.
  dict_.Push(id);
  return QueueStatus::Queued;
}

QueueStatus DigestQueue::QueueQueryDigest(std::uint64_t id, std::string_view digest) {
  if (id == 0 || digest.empty()) return QueueStatus::AlreadyKnown;
  std::lock_guard lock(dictMux_);
  if (dict_.Refresh(id)) return QueueStatus::AlreadyKnown;
  if (!digestChan_.trySend(api::Query{id, 0, {}, std::string(digest)})) return QueueStatus::QueueFull;
  dict_.Push(id);
  return QueueStatus::Queued;
}

void DigestQueue::Close() {
  digestChan_.close();
}

std::string DigestQueue::String() const {
  std::string ids;
  std::uint32_t capacity = 0;
  {
    std::lock_guard lock(dictMux_);
    capacity = dict_.capacity();
    const auto& list = dict_.list();
    std::uint32_t slot = list.firstIdx();
    // The list is linked by slot index; counting to length() ends the walk without relying on an
    // end marker.
    for (std::uint32_t i = 0; i < list.length(); ++i) {
      if (i > 0) ids += ' ';
      ids += std::to_string(list.nodeAt(slot).val);
      slot = list.nodeAt(slot).next;
    }
  }
  return bf::format("queue[%d]:%d lru[%d]:{%s}", options_.queueSize, digestChan_.size(), capacity, ids);
}

bool DigestQueue::Remembers(std::uint64_t id) const {
  std::lock_guard lock(dictMux_);
  return dict_.contains(id);
}

void DigestQueue::forget(const std::deque<api::Query>& records) {
  std::lock_guard lock(dictMux_);
  // Takes dictMux_ itself, so the caller must not hold it.
  for (const auto& r : records) dict_.Evict(r.Id);
}

bool DigestQueue::flushQueries(const std::vector<api::Query>& records) {
  // An empty batch counts as success without an API call, which lets sendAll run with nothing
  // pending.
  if (records.empty()) return true;
  if (log::GetLevel() > 5) {
    for (const auto& r : records) log::Debugf("-> QueryAPI: %016x", r.Id);
  }
  Status st = bulkCreate_ ? bulkCreate_(records) : Status(Error("no API client"));
  if (!st) {
    log::Warnf("error sending %d digests to the API: %v", records.size(), st.error().text());
    return false;
  }
  log::Debugf("Sent %d Digests to the API without error", records.size());
  return true;
}

void DigestQueue::sendDigestsToAPI(Channel<Time>& ticks) {
  checkin_(kSenderName, api::checkin::kStarted);
  const std::size_t room = options_.queueSize;
  std::deque<api::Query> pending;
  std::vector<api::Query> batch;
  std::size_t batchSize = kInitialDigestBatch;
  int fullBatches = 0;

  // Takes what is queued, up to the room of the pending list; true when the
  // record queue is closed and drained.
  auto collect = [&] {
    bool closed = false;
    // Once pending holds `room` records, the rest stay in the channel. When the API is down the
    // channel then fills up and callers get QueueFull instead of memory growing.
    while (pending.size() < room) {
      auto r = digestChan_.tryRecv(&closed);
      if (!r) break;
      if (options_.obfuscation > 1) r->Digest.clear();
      pending.push_back(std::move(*r));
    }
    return closed;
  };
  auto sendAll = [&] {
    // The records are copied, not moved, so that pending still has them if the call fails.
    batch.assign(pending.begin(), pending.end());
    (void)flushQueries(batch);
    pending.clear();
  };

  // One tick's upload: the first records of the pending list, as many as
  // the batch size allows.
  auto sendBatch = [&] {
    if (pending.empty()) return;
    const std::size_t n = std::min(batchSize, pending.size());
    batch.assign(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
    if (flushQueries(batch)) {
      checkin_(kSenderName, api::checkin::kOk);
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
      if (n == batchSize) {
        ++fullBatches;
        // pending no longer holds the batch just sent. With size 64, a third full batch leaving 65
        // or more records makes the next batch 128; leaving 64 or fewer keeps the size at 64.
        if (fullBatches > 2 && batchSize < pending.size()) {
          fullBatches = 0;
          batchSize *= 2;
        }
      } else {
        fullBatches = 0;
      }
    } else {
      checkin_(kSenderName, api::checkin::kError);
      if (batchSize > 1) batchSize /= 2;
      fullBatches = 0;
      // With room for 500, 251 pending records are dropped and their ids forgotten, while 250 stay
      // for a retry at the next tick.
      if (pending.size() > room / 2) {
        forget(pending);
        pending.clear();
      }
    }
  };

  for (;;) {
    std::optional<Time> tick;
    std::optional<bool> stopped;
    Select sel;
    sel.recv(ticks, tick).recv(stop_, stopped);
    const int fired = sel.wait();
    // Index 1 is stop_, the second channel added to the select.
    if (fired == 1) break;
    if (!tick) {
      // The ticks ended. A closed queue still gets its last upload, so that
      // what the statements of a finished run queued is not lost.
      if (digestChan_.closed()) {
        (void)collect();
        sendAll();
      }
      break;
    }
    if (collect()) {
      sendAll();
      break;
    }
    sendBatch();
    if (options_.afterTickForTest) options_.afterTickForTest();
  }
  checkin_(kSenderName, api::checkin::kExited);
  // Runs on the sender thread, so quit_ must not wait for or destroy this queue: the thread would
  // join itself.
  if (quit_) quit_();
}

}  // namespace bf::samples
