#include "pgsql/event_pool.h"

#include <algorithm>
#include <cstddef>
#include <new>

namespace bf::pgsql {

namespace {
// Room for a shared_ptr control block with an empty deleter and a one-pointer
// allocator (three words and two counters in libstdc++).
constexpr std::size_t kBlockSize = 64;
}  // namespace

struct EventPool::Slot {
  explicit Slot(EventPool* p) : pool(p) {}
  QueryEvent event;
  alignas(std::max_align_t) unsigned char block[kBlockSize];
  EventPool* pool;
};

/// Gives the control block of a slot's shared_ptr the slot's own storage; the
/// control block goes last, so its deallocation hands the slot back.
template <class U>
class SlotAllocator {
public:
  using value_type = U;
  explicit SlotAllocator(EventPool::Slot* slot) : slot_(slot) {}
  template <class V>
  SlotAllocator(const SlotAllocator<V>& other) : slot_(other.slot_) {}  // NOLINT: rebinding is implicit

  U* allocate(std::size_t n) {
    static_assert(sizeof(U) <= kBlockSize && alignof(U) <= alignof(std::max_align_t),
                  "the control block does not fit its slot");
    if (n != 1) throw std::bad_alloc();
    return reinterpret_cast<U*>(slot_->block);
  }
  void deallocate(U*, std::size_t) { slot_->pool->release(slot_); }

  template <class V>
  bool operator==(const SlotAllocator<V>& other) const {
    return slot_ == other.slot_;
  }

private:
  template <class V>
  friend class SlotAllocator;
  EventPool::Slot* slot_;
};

namespace {
// Run when the last owner lets go: what the record holds beyond its strings
// goes now, not when the record is next used.
struct DropDeferred {
  void operator()(QueryEvent* evt) const { evt->uncookedText.reset(); }
};
}  // namespace

namespace {

EventPool* gProcessPool = nullptr;

// Slots of the decoders' pool held by one thread: a decoder takes, and a
// consumer gives back, a batch at a time, so the pool's lock is taken once
// per batch rather than twice per event.
constexpr std::size_t kCacheBatch = 32;
struct ThreadCache {
  ThreadCache();
  ~ThreadCache();
  std::vector<EventPool::Slot*> slots;
};
// This thread's cache: not made yet, in use, or destroyed as the thread
// ends (events let go on it after that go straight to the pool).
enum class CacheState : unsigned char { None, Alive, Gone };
thread_local CacheState tCacheState = CacheState::None;

// The cache, made on first use; null once it is gone.
std::vector<EventPool::Slot*>* threadCache() {
  if (tCacheState == CacheState::Gone) return nullptr;
  thread_local ThreadCache cache;
  return &cache.slots;
}

}  // namespace

ThreadCache::ThreadCache() {
  slots.reserve(2 * kCacheBatch);
  tCacheState = CacheState::Alive;
}

ThreadCache::~ThreadCache() {
  tCacheState = CacheState::Gone;
  if (gProcessPool != nullptr) gProcessPool->giveBack(slots, slots.size());
}

void EventPool::giveBack(std::vector<Slot*>& from, std::size_t n) {
  std::vector<Slot*>::iterator first = from.end() - static_cast<std::ptrdiff_t>(n);
  std::size_t extra = 0;
  {
    std::lock_guard lock(mu_);
    for (auto it = first; it != from.end(); ++it) {
      if (free_.size() < maxFree_) {
        free_.push_back(*it);
        *it = nullptr;
      } else {
        --slots_;
        ++extra;
      }
    }
  }
  if (extra > 0)
    for (auto it = first; it != from.end(); ++it) delete *it;
  from.erase(first, from.end());
}

EventPool::EventPool(std::size_t maxFree) : maxFree_(maxFree) {
  free_.reserve(maxFree_);
}

EventPool::~EventPool() {
  for (Slot* s : free_) delete s;
}

EventPool& EventPool::Process() {
  // Enough for every record the agent's pipeline holds when it is full, so
  // that a peak is paid for once and not again at every later one: the
  // query-event queue, the fan-out's batch in hand, and for the metrics and
  // the sample side a full output and a batch in its consumer's hand, each
  // up to a batch more that a part sent to a full lossy output keeps alive
  // (about 8 queues' worth). With strings of at most kMaxKeptString bytes
  // kept, some 40 MB at the very most stay with the pool after a peak of
  // long statements; a few MB for usual ones.
  static EventPool* pool = gProcessPool = new EventPool(8 * query::kQueryEventsCapacity);
  return *pool;
}

std::shared_ptr<QueryEvent> EventPool::acquire(std::uint64_t queryId, const std::string& db,
                                               const std::string& client, const std::string& userName,
                                               const std::string& app, std::string_view act, std::uint32_t connId,
                                               bf::Time ts) {
  Slot* slot = nullptr;
  std::vector<Slot*>* cache = this == gProcessPool ? threadCache() : nullptr;
  if (cache != nullptr) {
    std::vector<Slot*>& cached = *cache;
    if (cached.empty()) {
      std::lock_guard lock(mu_);
      const std::size_t n = std::min(free_.size(), kCacheBatch);
      cached.insert(cached.end(), free_.end() - static_cast<std::ptrdiff_t>(n), free_.end());
      free_.resize(free_.size() - n);
    }
    if (!cached.empty()) {
      slot = cached.back();
      cached.pop_back();
    }
  }
  if (slot == nullptr) slot = takeOrMake(cache);
  slot->event.reuse(queryId, db, client, userName, app, act, connId, ts);
  return std::shared_ptr<QueryEvent>(&slot->event, DropDeferred{}, SlotAllocator<QueryEvent>(slot));
}

EventPool::Slot* EventPool::newSlot() {
  auto slot = std::make_unique<Slot>(this);
  // Room for the usual statement from the start, as much as the records
  // before it grew to (kept strings are at most kMaxKeptString): a record
  // passes through many statements, and one that grew step by step to the
  // longest would allocate again at each step, long after the start.
  slot->event.text.reserve(std::max(kNewRecordText, textRoom_.load(std::memory_order_relaxed)));
  slot->event.digest.reserve(std::max(kNewRecordText, digestRoom_.load(std::memory_order_relaxed)));
  slot->event.tags.reserve(tagsRoom_.load(std::memory_order_relaxed));
  return slot.release();
}

void EventPool::raise(std::atomic<std::size_t>& room, std::size_t capacity) {
  // Only a record's kept storage counts; few records ever grow it.
  std::size_t seen = room.load(std::memory_order_relaxed);
  while (capacity > seen && !room.compare_exchange_weak(seen, capacity, std::memory_order_relaxed)) {
  }
}

EventPool::Slot* EventPool::takeOrMake(std::vector<Slot*>* cache) {
  std::size_t n = 1;
  {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      Slot* slot = free_.back();
      free_.pop_back();
      return slot;
    }
    // More events are in flight than ever. The decoders' records are made a
    // group at a time, half as many as are alive: a level of traffic that
    // only now and then goes past its highest so far would otherwise make
    // records again and again, a few at each new high.
    if (cache != nullptr) n = std::max(kCacheBatch, slots_ / 2);
    if (slots_ + n > maxFree_) n = maxFree_ > slots_ ? maxFree_ - slots_ : 1;
    slots_ += n;
  }
  std::vector<Slot*> made;
  try {
    made.reserve(n);
    while (made.size() < n) made.push_back(newSlot());
  } catch (...) {
    for (Slot* s : made) delete s;
    std::lock_guard lock(mu_);
    slots_ -= n;
    throw;
  }
  Slot* slot = made.back();
  made.pop_back();
  if (!made.empty()) {
    // This thread's cache is empty: it takes what it can hold, the free list the rest.
    const std::size_t toCache = std::min(made.size(), 2 * kCacheBatch - 1);
    cache->insert(cache->end(), made.end() - static_cast<std::ptrdiff_t>(toCache), made.end());
    made.resize(made.size() - toCache);
    if (!made.empty()) {
      std::lock_guard lock(mu_);
      free_.insert(free_.end(), made.begin(), made.end());
    }
  }
  return slot;
}

void EventPool::release(Slot* slot) {
  slot->event.trimForReuse(kMaxKeptString);
  // What the records in use grew to is what new ones get (see newSlot).
  raise(textRoom_, slot->event.text.capacity());
  raise(digestRoom_, slot->event.digest.capacity());
  raise(tagsRoom_, std::min<std::size_t>(slot->event.tags.capacity(), kNewRecordTags));
  std::vector<Slot*>* cache = this == gProcessPool ? threadCache() : nullptr;
  if (cache != nullptr) {
    std::vector<Slot*>& cached = *cache;
    cached.push_back(slot);
    if (cached.size() >= 2 * kCacheBatch) giveBack(cached, kCacheBatch);
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (free_.size() < maxFree_) {
      free_.push_back(slot);
      return;
    }
    --slots_;
  }
  delete slot;
}

std::size_t EventPool::freeCount() const {
  std::lock_guard lock(mu_);
  return free_.size();
}

std::size_t EventPool::liveSlots() const {
  std::lock_guard lock(mu_);
  return slots_;
}

}  // namespace bf::pgsql
