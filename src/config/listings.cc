#include "config/config.h"

#include <algorithm>
#include <iostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/format.h"
#include "common/log_text.h"

namespace bf::config {

namespace {

// Number of characters (UTF-8 code points) in a text, as the listing pads by.
std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

CurrentOptions Config::CurrentConfig() const {
  CurrentOptions out;
  if (!store_) return out;
  for (const auto& [name, opt] : store_->options()) {
    CurrentOption c;
    c.Value = MaskUrlPasswords(opt.value->string());
    c.Sensitive = isSensitive(name);
    // A secret never leaves the registry: the report only tells whether it is set.
    if (c.Sensitive && !c.Value.empty()) c.Value = std::string(kSensitiveText);
    c.Source = sourceOf(name);
    out.emplace(name, std::move(c));
  }
  return out;
}

void Config::Usage(bool showHidden) {
  Init();
  std::ostream& o = output();
  o << format("%s is %s\n\n", Name, Synopsis);
  for (const auto& [name, opt] : store_->options()) {
    if (!showHidden && isHidden(name)) continue;
    std::string line = format("  -%s=%q", name, MaskUrlPasswords(opt.defaultText));
    if (line.size() < 31) {
      line.append(30 - std::min<std::size_t>(30, runeCount(line)), ' ');
    } else {
      line += "\n" + std::string(30, ' ');
    }
    o << line << ' ' << opt.help << '\n';
  }
  o << "\n  Flag                         Current value\n--------------------------------------------\n";
  for (const auto& [name, opt] : store_->options()) {
    if (!showHidden && isHidden(name)) continue;
    const std::string current = isSensitive(name) ? std::string(kSensitiveText) : MaskUrlPasswords(opt.value->string());
    o << format("  -%-27s %q\n", name, current);
  }
  o.flush();
}

std::string Config::UsageJSON(bool showHidden, bool indent) {
  Init();
  nlohmann::ordered_json doc;
  doc["name"] = Name;
  doc["version"] = Version;
  if (!Synopsis.empty()) doc["synopsis"] = Synopsis;
  auto options = nlohmann::ordered_json::array();
  for (const auto& [name, opt] : store_->options()) {
    const bool hidden = isHidden(name);
    if (!showHidden && hidden) continue;
    nlohmann::ordered_json o;
    o["name"] = name;
    o["description"] = opt.help;
    o["default"] = MaskUrlPasswords(opt.defaultText);
    if (showHidden) o["scope"] = hidden ? "hidden" : "public";
    options.push_back(std::move(o));
  }
  doc["options"] = std::move(options);
  const auto handler = nlohmann::json::error_handler_t::replace;
  return (indent ? doc.dump(2, ' ', false, handler) : doc.dump(-1, ' ', false, handler)) + "\n";
}

std::string Config::MarshalJSON() {
  std::string s = UsageJSON(true, false);
  s.pop_back();
  return s;
}

}  // namespace bf::config
