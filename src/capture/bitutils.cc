/*
 * Bounds-checked readers for raw bytes. GetCString copies what GetCSlice finds, so its result
 * outlives the input, while the slice is valid only as long as the input bytes are.
 */
#include "capture/bitutils.h"

#include <algorithm>
#include <cstring>

#include "common/panic.h"

namespace bf::capture {

Result<std::span<const std::uint8_t>> GetCSlice(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return Error::eof();
  const auto* end = static_cast<const std::uint8_t*>(std::memchr(bytes.data(), 0, bytes.size()));
  if (end == nullptr) return Error::eof();
  // The zero itself is left out; a leading zero gives an empty view, not an error.
  return bytes.first(static_cast<std::size_t>(end - bytes.data()));
}

Result<std::string> GetCString(std::span<const std::uint8_t> bytes) {
  auto slice = GetCSlice(bytes);
  if (!slice) return slice.error();
  return std::string(reinterpret_cast<const char*>(slice->data()), slice->size());
}

std::array<std::uint8_t, 16> ReadNumber_uint128_be(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 16) bf::panic("uint128_be");
  std::array<std::uint8_t, 16> out{};
  std::copy_n(bytes.begin(), 16, out.begin());
  return out;
}

}  // namespace bf::capture
