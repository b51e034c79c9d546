#pragma once

// Vectors whose elements own heap storage (strings, pairs of strings) copied,
// grown and shortened so that the elements' storage is used again: elements a
// vector lets go wait, per thread and per element type, for the next vector
// of that type that grows on the same thread.

#include <algorithm>
#include <cstddef>
#include <vector>

namespace bf {

/// Elements let go that a thread keeps for reuse, per element type.
inline constexpr std::size_t kMaxSpareElements = 64;

/// This thread's spare elements of type T, with their storage.
template <class T>
std::vector<T>& SpareElements() {
  thread_local std::vector<T> spares = [] {
    std::vector<T> v;
    v.reserve(kMaxSpareElements);
    return v;
  }();
  return spares;
}

/// Appends an element to `v`, a spare one when there is one (its contents are
/// left over from its last use: the caller assigns every field), and returns it.
template <class T>
T& AppendKept(std::vector<T>& v) {
  std::vector<T>& spares = SpareElements<T>();
  if (spares.empty()) return v.emplace_back();
  v.push_back(std::move(spares.back()));
  spares.pop_back();
  return v.back();
}

/// Shortens `v` to `n` elements; the ones removed become spares.
template <class T>
void ShortenKept(std::vector<T>& v, std::size_t n) {
  if (n >= v.size()) return;
  std::vector<T>& spares = SpareElements<T>();
  for (std::size_t k = n; k < v.size() && spares.size() < kMaxSpareElements; ++k) spares.push_back(std::move(v[k]));
  v.erase(v.begin() + static_cast<std::ptrdiff_t>(n), v.end());
}

/// Makes `to` a copy of `from`, assigning into the elements it holds and
/// into spare ones.
template <class T>
void AssignKept(std::vector<T>& to, const std::vector<T>& from) {
  if (&to == &from) return;
  const std::size_t common = std::min(to.size(), from.size());
  for (std::size_t k = 0; k < common; ++k) to[k] = from[k];
  for (std::size_t k = common; k < from.size(); ++k) AppendKept(to) = from[k];
  ShortenKept(to, from.size());
}

}  // namespace bf
