#pragma once

// LocalRc<T>: a shared pointer for objects that only one thread uses at a
// time. Its count is a plain integer, so copying and dropping a reference is
// an ordinary increment instead of the locked instruction std::shared_ptr
// needs once the process has a second thread. The object and its count live in
// one allocation (MakeLocalRc).
//
// Handing such objects to another thread is only safe together with every
// reference to them (as when a whole decoder moves to a task of its own).

#include <cstdint>
#include <utility>

namespace bf {

template <typename T>
class LocalRc {
public:
  LocalRc() = default;
  LocalRc(std::nullptr_t) {}  // NOLINT: implicit, as for std::shared_ptr
  LocalRc(const LocalRc& o) : box_(o.box_) {
    if (box_) ++box_->count;
  }
  LocalRc(LocalRc&& o) noexcept : box_(std::exchange(o.box_, nullptr)) {}
  ~LocalRc() { release(); }

  LocalRc& operator=(const LocalRc& o) {
    if (o.box_) ++o.box_->count;
    release();
    box_ = o.box_;
    return *this;
  }
  LocalRc& operator=(LocalRc&& o) noexcept {
    if (this != &o) {
      release();
      box_ = std::exchange(o.box_, nullptr);
    }
    return *this;
  }
  void reset() {
    release();
    box_ = nullptr;
  }

  T* get() const { return box_ ? &box_->value : nullptr; }
  T& operator*() const { return box_->value; }
  T* operator->() const { return &box_->value; }
  explicit operator bool() const { return box_ != nullptr; }

  friend bool operator==(const LocalRc& a, const LocalRc& b) { return a.box_ == b.box_; }
  friend bool operator==(const LocalRc& a, std::nullptr_t) { return a.box_ == nullptr; }

  template <typename U, typename... Args>
  friend LocalRc<U> MakeLocalRc(Args&&... args);

private:
  struct Box {
    template <typename... Args>
    explicit Box(Args&&... args) : value(std::forward<Args>(args)...) {}
    std::uint32_t count = 1;
    T value;
  };

  void release() {
    if (box_ && --box_->count == 0) delete box_;
  }

  Box* box_ = nullptr;
};

/// Makes an object with its count in one allocation.
template <typename T, typename... Args>
LocalRc<T> MakeLocalRc(Args&&... args) {
  LocalRc<T> p;
  p.box_ = new typename LocalRc<T>::Box(std::forward<Args>(args)...);
  return p;
}

}  // namespace bf
