#pragma once

// Small text helpers: ASCII lower case, trimming of white space, joining into
// kept storage.

#include <cctype>
#include <initializer_list>
#include <string>
#include <string_view>

namespace bf {

/// The text with ASCII letters in lower case; other bytes unchanged.
inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

/// The text without leading and trailing white space.
inline std::string_view TrimSpace(std::string_view s) {
  std::size_t b = 0;
  std::size_t e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

/// Makes `out` the concatenation of `parts`, keeping its storage (a name
/// built again every second allocates nothing once it fits).
inline const std::string& JoinInto(std::string& out, std::initializer_list<std::string_view> parts) {
  out.clear();
  for (const std::string_view p : parts) out.append(p);
  return out;
}

}  // namespace bf
