#pragma once

// Error and Result<T>: errors as values.

#include <cassert>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace bf {

/// An error value: a text, with the end-of-data error ("EOF") recognisable
/// without comparing texts.
class Error {
public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  /// The end-of-data error: nothing more is available from the source.
  static Error eof() {
    Error e("EOF");
    e.eof_ = true;
    return e;
  }

  bool isEof() const { return eof_; }
  const std::string& text() const { return text_; }
  std::string toString() const { return text_; }

  bool operator==(const Error& other) const { return eof_ == other.eof_ && text_ == other.text_; }

private:
  std::string text_;
  bool eof_ = false;
};

/// Either a value or an error. Operations that can fail return this instead
/// of throwing; the data path never throws.
template <class T>
class [[nodiscard]] Result {
public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  bool isEof() const { return !ok() && error().isEof(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T valueOr(T fallback) const& { return ok() ? std::get<0>(v_) : std::move(fallback); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const {
    assert(!ok());
    return std::get<1>(v_);
  }

private:
  std::variant<T, Error> v_;
};

/// Result of an operation that yields no value.
template <>
class [[nodiscard]] Result<void> {
public:
  Result() = default;
  Result(Error error) : err_(std::move(error)), failed_(true) {}  // NOLINT

  static Result success() { return {}; }

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  bool isEof() const { return failed_ && err_.isEof(); }
  const Error& error() const {
    assert(failed_);
    return err_;
  }

private:
  Error err_;
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace bf
