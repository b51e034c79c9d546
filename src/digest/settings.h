#pragma once

// The digest's process-wide settings as the digester reads them (the public
// setters are declared in digest/digest.h).

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "digest/char_class.h"

namespace bf::digest::detail {

struct Settings {
  uint64_t maxLen = 2048;
  char delim[2] = {'=', ' '};
  uint32_t triggerFlags = 0;
  std::vector<std::string> triggers;
  std::vector<std::string> prefixes{"temp_", "tmp_"};
  std::array<bool, 256> prefixFirst{};  // first bytes (both cases) of the prefixes
  std::vector<std::string> stopwords;
  std::shared_ptr<const RE2> selectCols, updateCols, insertCols, tables, where;

  void indexPrefixes() {
    prefixFirst.fill(false);
    for (const auto& p : prefixes) {
      if (!p.empty()) {
        prefixFirst[u8(lower(p[0]))] = true;
        char up = (p[0] >= 'a' && p[0] <= 'z') ? static_cast<char>(p[0] - 32) : p[0];
        prefixFirst[u8(up)] = true;
      }
    }
  }
};

/// The settings in force (changed only by the setters, at start-up).
Settings& settings();

/// Bumped by every settings change, so that cached digests made under older
/// settings are not used again.
extern std::atomic<uint64_t> gSettingsGen;
void settingsChanged();

/// Whether a tag name is blacklisted.
bool blacklisted(std::string_view name);

}  // namespace bf::digest::detail
