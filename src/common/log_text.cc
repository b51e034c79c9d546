#include "common/log_text.h"

#include "common/format.h"

namespace bf {

std::string ClipForLog(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  std::size_t cut = max;
  // Step back over UTF-8 continuation bytes so that no character is split.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + format("... (%d bytes)", text.size());
}

bool MayHoldUrlPassword(std::string_view text) {
  const std::size_t sep = text.find("://");
  return sep != std::string_view::npos && text.find('@', sep) != std::string_view::npos;
}

std::string MaskUrlPasswords(std::string_view text) {
  std::string out;
  std::size_t done = 0;
  std::size_t sep = text.find("://");
  while (sep != std::string_view::npos) {
    const std::size_t start = sep + 3;
    // The authority ends at the path, query or fragment, or where the URL
    // itself ends in a list or a sentence.
    std::size_t end = text.find_first_of("/?#, \t\r\n\"'<>", start);
    if (end == std::string_view::npos) end = text.size();
    const std::size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
    if (at != std::string_view::npos && at >= start && at < end) {
      const std::size_t colon = text.find(':', start);
      if (colon != std::string_view::npos && colon < at) {
        out.append(text.substr(done, colon + 1 - done));
        out += "xxxxx";
        done = at;
      }
    }
    sep = text.find("://", end);
  }
  out.append(text.substr(done));
  return out;
}

}  // namespace bf
