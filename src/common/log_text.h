#pragma once

// Making texts fit for log lines, reports and listings: long outside input
// cut, and the passwords of URLs masked.

#include <cstddef>
#include <string>
#include <string_view>

namespace bf {

/// The text itself when it has at most `max` bytes; otherwise its first `max`
/// bytes (not cutting a UTF-8 sequence) followed by "... (N bytes)".
std::string ClipForLog(std::string_view text, std::size_t max = 256);

/// The text with the password of every URL in it ("scheme://user:password@")
/// replaced by "xxxxx"; a URL without a password is left alone.
std::string MaskUrlPasswords(std::string_view text);

/// Whether the text may hold a URL password (a cheap test before masking).
bool MayHoldUrlPassword(std::string_view text);

}  // namespace bf
