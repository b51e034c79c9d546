#pragma once

// Big-endian (network order) integers: loads and stores at positions the
// caller has checked, and BigEndianReader, a reader that checks them itself.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

namespace bf::be {

/// The unsigned integer in the first `n` bytes at `p` (n at most 8), most
/// significant byte first. The caller guarantees that the bytes are there.
inline std::uint64_t Load(const void* p, std::size_t n) {
  const auto* u = static_cast<const unsigned char*>(p);
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | u[i];
  return v;
}
inline std::uint16_t Load16(const void* p) {
  std::uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return __builtin_bswap16(v);
}
inline std::uint32_t Load24(const void* p) {
  return static_cast<std::uint32_t>(Load(p, 3));
}
inline std::uint32_t Load32(const void* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return __builtin_bswap32(v);
}
inline std::uint64_t Load64(const void* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return __builtin_bswap64(v);
}

inline void Store16(void* p, std::uint16_t v) {
  v = __builtin_bswap16(v);
  std::memcpy(p, &v, sizeof v);
}
inline void Store32(void* p, std::uint32_t v) {
  v = __builtin_bswap32(v);
  std::memcpy(p, &v, sizeof v);
}
inline void Store64(void* p, std::uint64_t v) {
  v = __builtin_bswap64(v);
  std::memcpy(p, &v, sizeof v);
}

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the loads above byte-swap a little-endian machine word");

}  // namespace bf::be

namespace bf {

/// Reads big-endian integers from a byte span, front to back. A read that
/// would run past the end returns nothing and leaves the position where it
/// was, so that a caller can tell a short message from a bad one.
class BigEndianReader {
public:
  explicit BigEndianReader(std::span<const std::uint8_t> bytes) : p_(bytes.data()), n_(bytes.size()) {}
  explicit BigEndianReader(std::string_view bytes)
      : p_(reinterpret_cast<const std::uint8_t*>(bytes.data())), n_(bytes.size()) {}

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return n_ - pos_; }

  std::optional<std::uint8_t> u8() {
    if (remaining() < 1) return std::nullopt;
    return p_[pos_++];
  }
  std::optional<std::uint16_t> u16() { return take<std::uint16_t>(2, be::Load16); }
  std::optional<std::uint32_t> u32() { return take<std::uint32_t>(4, be::Load32); }
  std::optional<std::uint64_t> u64() { return take<std::uint64_t>(8, be::Load64); }
  /// The next `n` bytes, or nothing when fewer remain.
  std::optional<std::span<const std::uint8_t>> bytes(std::size_t n) {
    if (n > remaining()) return std::nullopt;
    std::span<const std::uint8_t> out(p_ + pos_, n);
    pos_ += n;
    return out;
  }
  /// Moves past `n` bytes; false (and no move) when fewer remain.
  bool skip(std::size_t n) {
    if (n > remaining()) return false;
    pos_ += n;
    return true;
  }

private:
  template <class T, class F>
  std::optional<T> take(std::size_t n, F load) {
    if (n > remaining()) return std::nullopt;
    const T v = load(p_ + pos_);
    pos_ += n;
    return v;
  }

  const std::uint8_t* p_;
  std::size_t n_;
  std::size_t pos_ = 0;
};

}  // namespace bf
