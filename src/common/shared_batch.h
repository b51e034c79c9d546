#pragma once

// SharedBatch (items several tasks read at once, with one reference count for
// the whole batch) and BatchSpan (a part of one, as a queue carries it).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace bf {

/// Items filled by one task and then only read, by any number of tasks at
/// once, which hold the batch through Refs: one atomic count for the whole
/// batch, whatever the items are. When the last Ref goes, on whichever
/// thread, the items are destroyed there and the batch, its storage kept,
/// returns to a process-wide free list of batches of its type (at most
/// kMaxFree), so a task that shares batches all the time allocates nothing
/// once its batches have grown to their usual size.
template <class T>
class SharedBatch {
public:
  /// Free batches kept for reuse: enough for the batches a few queues of
  /// small batches hold at once.
  static constexpr std::size_t kMaxFree = 256;

  /// A shared reference to a batch; empty when default-made or moved from.
  class Ref {
  public:
    Ref() = default;
    Ref(const Ref& o) noexcept : b_(o.b_) {
      if (b_ != nullptr) b_->refs_.fetch_add(1, std::memory_order_relaxed);
    }
    Ref(Ref&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
    Ref& operator=(Ref o) noexcept {
      std::swap(b_, o.b_);
      return *this;
    }
    ~Ref() { reset(); }

    void reset() noexcept {
      if (b_ == nullptr) return;
      SharedBatch* b = std::exchange(b_, nullptr);
      if (b->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) Recycle(b);
    }

    explicit operator bool() const { return b_ != nullptr; }
    const std::vector<T>& items() const { return b_->items_; }
    /// The items, to fill: only while this is the batch's one reference.
    std::vector<T>& mutableItems() { return b_->items_; }
    /// References to the batch now (a hint when others hold it too).
    std::uint32_t useCount() const { return b_ == nullptr ? 0 : b_->refs_.load(std::memory_order_relaxed); }

  private:
    friend class SharedBatch;
    explicit Ref(SharedBatch* b) : b_(b) {}
    SharedBatch* b_ = nullptr;
  };

  /// An empty batch with its storage, from the free list when there is one;
  /// the returned Ref is its only reference.
  static Ref Make() {
    SharedBatch* b = nullptr;
    {
      FreeList& fl = Free();
      std::lock_guard lock(fl.mu);
      if (!fl.batches.empty()) {
        b = fl.batches.back();
        fl.batches.pop_back();
      }
    }
    if (b == nullptr) b = new SharedBatch;
    b->refs_.store(1, std::memory_order_relaxed);
    return Ref(b);
  }

  /// Batches on the free list now.
  static std::size_t FreeCount() {
    FreeList& fl = Free();
    std::lock_guard lock(fl.mu);
    return fl.batches.size();
  }

private:
  SharedBatch() = default;

  struct FreeList {
    FreeList() { batches.reserve(kMaxFree); }
    std::mutex mu;
    std::vector<SharedBatch*> batches;
  };
  // Never destroyed: batches may be let go by any thread until the process ends.
  static FreeList& Free() {
    static FreeList* fl = new FreeList;
    return *fl;
  }

  static void Recycle(SharedBatch* b) noexcept {
    b->items_.clear();
    {
      FreeList& fl = Free();
      std::lock_guard lock(fl.mu);
      if (fl.batches.size() < kMaxFree) {
        fl.batches.push_back(b);
        return;
      }
    }
    delete b;
  }

  std::atomic<std::uint32_t> refs_{0};
  std::vector<T> items_;
};

/// Items [begin, end) of a shared batch, as a queue between tasks carries
/// them: it weighs as many items as it holds (channelWeight) and can be cut
/// (splitFront), so a Channel of spans is bounded in items, not in spans.
template <class T>
class BatchSpan {
public:
  using Batch = typename SharedBatch<T>::Ref;

  BatchSpan() = default;
  /// The whole of `batch`.
  explicit BatchSpan(Batch batch)
      : batch_(std::move(batch)), end_(batch_ ? static_cast<std::uint32_t>(batch_.items().size()) : 0) {}
  BatchSpan(Batch batch, std::uint32_t begin, std::uint32_t end)
      : batch_(std::move(batch)), begin_(begin), end_(end) {}
  BatchSpan(const BatchSpan&) = default;
  BatchSpan& operator=(const BatchSpan&) = default;
  /// Leaves `o` empty.
  BatchSpan(BatchSpan&& o) noexcept
      : batch_(std::move(o.batch_)), begin_(std::exchange(o.begin_, 0)), end_(std::exchange(o.end_, 0)) {}
  BatchSpan& operator=(BatchSpan&& o) noexcept {
    batch_ = std::move(o.batch_);
    begin_ = std::exchange(o.begin_, 0);
    end_ = std::exchange(o.end_, 0);
    return *this;
  }

  /// A span of one item, in a batch of its own.
  static BatchSpan Of(T item) {
    Batch b = SharedBatch<T>::Make();
    b.mutableItems().push_back(std::move(item));
    return BatchSpan(std::move(b));
  }

  const T* begin() const { return batch_ ? batch_.items().data() + begin_ : nullptr; }
  const T* end() const { return batch_ ? batch_.items().data() + end_ : nullptr; }
  std::size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }
  const T& operator[](std::size_t i) const { return batch_.items()[begin_ + i]; }
  const Batch& batch() const { return batch_; }

  std::size_t channelWeight() const { return size(); }
  /// Takes the first `n` items (fewer than it holds) off this span and
  /// returns them as a span of the same batch.
  BatchSpan splitFront(std::size_t n) {
    const auto cut = begin_ + static_cast<std::uint32_t>(n);
    BatchSpan front(batch_, begin_, cut);
    begin_ = cut;
    return front;
  }

private:
  Batch batch_;
  std::uint32_t begin_ = 0;
  std::uint32_t end_ = 0;
};

}  // namespace bf
