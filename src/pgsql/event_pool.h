#pragma once

// The recycling of query event records: a bounded, process-wide free list of
// records with their shared_ptr control blocks, so that a decoder in the
// steady state allocates nothing for an event.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "pgsql/queryevent.h"

namespace bf::pgsql {

/// Event records and their control blocks, made once and used again.
///
/// acquire() hands out a cleared record (QueryEvent::reuse) in a shared_ptr
/// whose control block lives in the same slot as the record. When the last
/// owner lets go, on whichever thread, the slot comes back here with its
/// strings' storage kept, unless the free list already holds `maxFree` slots;
/// a string grown beyond kMaxKeptString is given back then. Thread-safe. The
/// decoders' pool (Process) also keeps a few dozen slots on each thread that
/// takes or lets go of its records, handed to and from its free list in
/// batches.
class EventPool {
public:
  /// Strings longer than this lose their storage when their record is recycled.
  static constexpr std::size_t kMaxKeptString = 2048;
  /// A new record's text and digest have room for this many bytes.
  static constexpr std::size_t kNewRecordText = 256;
  /// A new record has room for at most this many tags.
  static constexpr std::size_t kNewRecordTags = 8;

  explicit EventPool(std::size_t maxFree);
  ~EventPool();
  EventPool(const EventPool&) = delete;
  EventPool& operator=(const EventPool&) = delete;

  /// The pool of the decoders. It is never destroyed: events may be let go
  /// by any thread until the process ends.
  static EventPool& Process();

  /// A record holding the given values and otherwise those of a new record.
  std::shared_ptr<QueryEvent> acquire(std::uint64_t queryId, const std::string& db, const std::string& client,
                                      const std::string& userName, const std::string& app, std::string_view act,
                                      std::uint32_t connId, bf::Time ts);

  /// Slots waiting on the free list.
  std::size_t freeCount() const;
  /// Slots this pool has made and not destroyed.
  std::size_t liveSlots() const;

  struct Slot;
  /// Moves the last `n` slots of `from` to the free list (destroying those
  /// beyond its bound) under one lock, and removes them from `from`.
  void giveBack(std::vector<Slot*>& from, std::size_t n);

private:
  template <class U>
  friend class SlotAllocator;

  void release(Slot* slot);
  // A slot from the free list, or new ones when it is empty: for the
  // decoders' pool, a group of them, those beyond the first going to the
  // thread's (empty) `cache` and the free list.
  Slot* takeOrMake(std::vector<Slot*>* cache);
  Slot* newSlot();
  static void raise(std::atomic<std::size_t>& room, std::size_t capacity);

  const std::size_t maxFree_;
  mutable std::mutex mu_;
  std::vector<Slot*> free_;
  std::size_t slots_ = 0;
  // The largest text, digest and tag storage a record was let go with.
  std::atomic<std::size_t> textRoom_{0}, digestRoom_{0}, tagsRoom_{0};
};

}  // namespace bf::pgsql
