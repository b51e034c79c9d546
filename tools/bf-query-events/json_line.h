#pragma once

// JSON text of strings for the event tool's output lines.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace bf::tools {

// The bytes JSON takes as they are: printable ASCII other than '"' and '\\'.
inline constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

// Most bytes the JSON text of a string of `n` bytes can take: its quotes, six
// bytes ("\u00XX") for each byte at worst, and sixteen for the last block,
// which is stored whole.
constexpr std::size_t jsonStringBound(std::size_t n) {
  return 6 * n + 18;
}

#if defined(__SSE2__)
// Bit k set when byte k of the block is not plain: below 0x20, '"', '\\', or
// from 0x80 up (a signed comparison counts those as negative, so below 0x20).
inline unsigned specialBytes(__m128i v) {
  const __m128i special =
      _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
                   _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
  return static_cast<unsigned>(_mm_movemask_epi8(special));
}
#endif

// Writes the JSON text of `s` at `o`, which has room for jsonStringBound(s.size())
// bytes, and returns the end of what it wrote. Runs of plain ASCII are copied
// sixteen bytes at a time where SSE2 is there; invalid UTF-8 becomes U+FFFD so
// that every line stays valid JSON.
inline char* writeJsonString(char* o, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  *o++ = '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
#if defined(__SSE2__)
    // Each block is stored whole and the output then advances past its plain
    // bytes only: the room for six bytes per input byte, and sixteen more,
    // covers the overshoot.
    unsigned mask = 0;
    while (i + 16 <= n) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
      mask = specialBytes(v);
      if (mask != 0) break;
      o += 16;
      i += 16;
    }
    if (mask == 0) {
      if (i >= n) break;
      // The last bytes, fewer than sixteen: copied into a block of their own so
      // that nothing past the string is read.
      const std::size_t rem = n - i;
      alignas(16) unsigned char tail[16] = {};
      std::memcpy(tail, p + i, rem);
      const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(tail));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
      mask = specialBytes(v) & ((1u << rem) - 1);
      if (mask == 0) {
        o += rem;
        break;
      }
    }
    const auto k = static_cast<std::size_t>(__builtin_ctz(mask));
    o += k;
    i += k;
#else
    while (i < n && kPlainByte[p[i]]) *o++ = static_cast<char>(p[i++]);
    if (i >= n) break;
#endif
    const unsigned char c = p[i];
    if (c < 0x80) {
      *o++ = '\\';
      switch (c) {
        case '"':
          *o++ = '"';
          break;
        case '\\':
          *o++ = '\\';
          break;
        case '\n':
          *o++ = 'n';
          break;
        case '\r':
          *o++ = 'r';
          break;
        case '\t':
          *o++ = 't';
          break;
        case '\b':
          *o++ = 'b';
          break;
        case '\f':
          *o++ = 'f';
          break;
        default:
          *o++ = 'u';
          *o++ = '0';
          *o++ = '0';
          *o++ = kHex[c >> 4];
          *o++ = kHex[c & 0xF];
      }
      ++i;
      continue;
    }
    // A multi-byte UTF-8 sequence: copied when well formed.
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    }
    bool ok = len != 0 && i + len <= n;
    for (std::size_t k = 1; ok && k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if (ok &&
        ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))))
      ok = false;
    if (ok && len == 2 && cp <= 0x9F) {
      // A C1 control (U+0080..U+009F, such as CSI or OSC): escaped like the
      // C0 ones, never written raw where a terminal may show the line.
      *o++ = '\\';
      *o++ = 'u';
      *o++ = '0';
      *o++ = '0';
      *o++ = kHex[cp >> 4];
      *o++ = kHex[cp & 0xF];
      i += len;
    } else if (ok) {
      for (std::size_t k = 0; k < len; ++k) *o++ = static_cast<char>(p[i + k]);
      i += len;
    } else {
      *o++ = '\xEF';
      *o++ = '\xBF';
      *o++ = '\xBD';
      ++i;
    }
  }
  *o++ = '"';
  return o;
}

// Appends the JSON text of a string.
inline void appendJsonString(std::string& out, std::string_view s) {
  const std::size_t at = out.size();
  out.resize(at + jsonStringBound(s.size()));
  char* end = writeJsonString(out.data() + at, s);
  out.resize(static_cast<std::size_t>(end - out.data()));
}

/// An output buffer written through raw pointers: room is made once for a whole
/// line's worst case, then the line is written without bounds checks.
class LineBuffer {
public:
  explicit LineBuffer(std::size_t capacity) : data_(new char[capacity]), capacity_(capacity) {}

  /// Room for `n` more bytes; the caller writes at most `n` and then calls commit().
  char* reserve(std::size_t n) {
    if (capacity_ - size_ < n) {
      std::size_t cap = capacity_ * 2;
      while (cap - size_ < n) cap *= 2;
      std::unique_ptr<char[]> bigger(new char[cap]);
      std::memcpy(bigger.get(), data_.get(), size_);
      data_ = std::move(bigger);
      capacity_ = cap;
    }
    return data_.get() + size_;
  }
  void commit(const char* end) { size_ = static_cast<std::size_t>(end - data_.get()); }

  const char* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() { size_ = 0; }

private:
  std::unique_ptr<char[]> data_;
  std::size_t capacity_;
  std::size_t size_ = 0;
};

}  // namespace bf::tools
