#pragma once

// Character classes of the SQL digest, one table lookup each on the hot path.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace bf::digest::detail {

enum : uint8_t {
  kClsSpace = 1,  // bytes up to 32 and the Latin-1 no-break space 0xA0
  kClsWord = 2,   // letters, digits, underscore
  kClsDigit = 4,
  kClsHex = 8,  // 0-9 a-f A-F
  kClsLower = 16,
  kClsAlpha = 32,  // a-z A-Z
};

constexpr std::array<uint8_t, 256> makeClasses() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c <= 32; ++c) t[c] |= kClsSpace;
  t[0xA0] |= kClsSpace;
  for (int c = '0'; c <= '9'; ++c) t[c] |= kClsWord | kClsDigit | kClsHex;
  for (int c = 'a'; c <= 'z'; ++c) t[c] |= kClsWord | kClsLower | kClsAlpha;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] |= kClsWord | kClsAlpha;
  for (int c = 'a'; c <= 'f'; ++c) t[c] |= kClsHex;
  for (int c = 'A'; c <= 'F'; ++c) t[c] |= kClsHex;
  t['_'] |= kClsWord;
  return t;
}
inline constexpr std::array<uint8_t, 256> kCls = makeClasses();

inline uint8_t u8(char c) {
  return static_cast<uint8_t>(c);
}
inline bool isSpace(char c) {
  return kCls[u8(c)] & kClsSpace;
}
inline bool isWord(char c) {
  return kCls[u8(c)] & kClsWord;
}
inline bool isDigit(char c) {
  return kCls[u8(c)] & kClsDigit;
}
inline bool isHex(char c) {
  return kCls[u8(c)] & kClsHex;
}
inline bool isLower(char c) {
  return kCls[u8(c)] & kClsLower;
}
inline bool isAlpha(char c) {
  return kCls[u8(c)] & kClsAlpha;
}
inline bool isHexLetterLower(char c) {
  return c >= 'a' && c <= 'f';
}
inline bool isHexLetter(char c) {
  return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

// Equality with a literal: the lengths first, then a comparison of known
// length, which the compiler turns into a few loads instead of a call.
template <std::size_t N>
inline bool is(std::string_view w, const char (&lit)[N]) {
  return w.size() == N - 1 && std::memcmp(w.data(), lit, N - 1) == 0;
}

inline bool ieq(const char* p, std::string_view word) {
  for (size_t i = 0; i < word.size(); ++i) {
    if (lower(p[i]) != word[i]) return false;
  }
  return true;
}

}  // namespace bf::digest::detail
