#pragma once

// Small readers of byte strings: C strings and 16-byte big-endian numbers.

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "common/result.h"

namespace bf::capture {

/// The bytes before the first zero byte of `bytes` (a view into it); with no
/// zero byte, the end-of-data error "EOF".
Result<std::span<const std::uint8_t>> GetCSlice(std::span<const std::uint8_t> bytes);

/// GetCSlice as text.
Result<std::string> GetCString(std::span<const std::uint8_t> bytes);

/// A copy of the first 16 bytes of `bytes`. Fewer than 16 bytes is a
/// programming fault: throws bf::Panic with the text "uint128_be".
std::array<std::uint8_t, 16> ReadNumber_uint128_be(std::span<const std::uint8_t> bytes);

}  // namespace bf::capture
