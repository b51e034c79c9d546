#pragma once

// A FIFO queue in a ring of slots that grows by doubling and never shrinks, so
// that a queue which fills and drains all the time (a connection's commands
// waiting for their answers) stops allocating once it has reached its usual
// depth. std::deque frees and allocates a block every few elements instead.

#include <cstddef>
#include <iterator>
#include <memory>
#include <utility>

namespace bf {

template <class T>
class RingQueue {
public:
  RingQueue() = default;
  RingQueue(RingQueue&& o) noexcept
      : slots_(std::exchange(o.slots_, nullptr)),
        cap_(std::exchange(o.cap_, 0)),
        head_(std::exchange(o.head_, 0)),
        size_(std::exchange(o.size_, 0)) {}
  RingQueue& operator=(RingQueue&& o) noexcept {
    if (this != &o) {
      release();
      slots_ = std::exchange(o.slots_, nullptr);
      cap_ = std::exchange(o.cap_, 0);
      head_ = std::exchange(o.head_, 0);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }
  RingQueue(const RingQueue&) = delete;
  RingQueue& operator=(const RingQueue&) = delete;
  ~RingQueue() { release(); }

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }

  T& front() { return slots_[head_]; }
  const T& front() const { return slots_[head_]; }
  T& back() { return (*this)[size_ - 1]; }
  const T& back() const { return (*this)[size_ - 1]; }
  T& operator[](std::size_t i) { return slots_[(head_ + i) & (cap_ - 1)]; }
  const T& operator[](std::size_t i) const { return slots_[(head_ + i) & (cap_ - 1)]; }

  /// Moves `value` into the slot after the last element.
  void push_back(T&& value) {
    if (size_ == cap_) grow();
    std::construct_at(&slots_[(head_ + size_) & (cap_ - 1)], std::move(value));
    ++size_;
  }

  /// Makes a default element after the last one and returns it.
  T& emplace_back() {
    if (size_ == cap_) grow();
    T* slot = std::construct_at(&slots_[(head_ + size_) & (cap_ - 1)]);
    ++size_;
    return *slot;
  }

  void pop_front() {
    std::destroy_at(&slots_[head_]);
    head_ = (head_ + 1) & (cap_ - 1);
    --size_;
  }

  void pop_back() {
    std::destroy_at(&back());
    --size_;
  }

  void clear() {
    while (size_ > 0) pop_front();
    head_ = 0;
  }

  template <class Q, class V>
  class Iter {
  public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = V*;
    using reference = V&;

    Iter() = default;
    Iter(Q* q, std::size_t i) : q_(q), i_(i) {}
    V& operator*() const { return (*q_)[i_]; }
    V* operator->() const { return &(*q_)[i_]; }
    Iter& operator++() {
      ++i_;
      return *this;
    }
    Iter operator++(int) {
      Iter t = *this;
      ++i_;
      return t;
    }
    bool operator==(const Iter& o) const { return i_ == o.i_; }

  private:
    Q* q_ = nullptr;
    std::size_t i_ = 0;
  };
  using iterator = Iter<RingQueue, T>;
  using const_iterator = Iter<const RingQueue, const T>;

  iterator begin() { return iterator(this, 0); }
  iterator end() { return iterator(this, size_); }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size_); }

private:
  void grow() {
    const std::size_t cap = cap_ == 0 ? 4 : cap_ * 2;
    T* bigger = std::allocator<T>().allocate(cap);
    for (std::size_t i = 0; i < size_; ++i) {
      T& old = (*this)[i];
      std::construct_at(&bigger[i], std::move(old));
      std::destroy_at(&old);
    }
    if (slots_) std::allocator<T>().deallocate(slots_, cap_);
    slots_ = bigger;
    cap_ = cap;
    head_ = 0;
  }

  void release() {
    clear();
    if (slots_) std::allocator<T>().deallocate(slots_, cap_);
    slots_ = nullptr;
    cap_ = 0;
  }

  T* slots_ = nullptr;   // cap_ slots, of which size_ from head_ (wrapping) hold elements
  std::size_t cap_ = 0;  // a power of two, or 0
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace bf
