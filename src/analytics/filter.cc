/*
 * Runs sample filters over an event by handing each one the bits left by the one before, and
 * renders those bits as text. Switched-off filters are removed when a chain is built, so checking
 * costs nothing for them. The code also turns the debug-queries option into a set of ids, trying
 * decimal before hexadecimal for each piece.
 */
#include "analytics/filter.h"

#include <memory>

#include "common/format.h"
#include "log/log.h"

namespace bf::analytics {

std::string FilterResult::String() const {
  if (bits == 0) return "[PASSTHROUGH]";
  std::string out = "[";
  auto add = [&out](const char* name) {
    // A size above 1 means a name already follows the opening bracket.
    if (out.size() > 1) out += '|';
    out += name;
  };
  // The accessors apply the rules between bits, so 0x24 prints only [IMPORTANT]: UNIMPORTANT is
  // hidden while IMPORTANT is set.
  if (Drop()) add("DROP");
  if (Sample()) add("SAMPLE");
  if (Important()) add("IMPORTANT");
  if (Unimportant()) add("UNIMPORTANT");
  if (Audit()) add("AUDIT");
  if (RateLimited()) add("RATELIMITED");
  out += ']';
  return out;
}

FilterPtr DummyFilter::instance() {
  static const FilterPtr dummy = std::make_shared<DummyFilter>();
  return dummy;
}

FilterResult FilterChain::Check(Time now, Event& event) const {
  FilterResult r;
  for (const auto& f : filters_) {
    r = f->Check(now, event, r);
    // Later filters do not see a dropped event, so their state stays untouched by it.
    if (r.Drop()) break;
  }
  return r;
}

FilterChain NewFilterChain(const std::vector<FilterPtr>& filters) {
  std::vector<FilterPtr> kept;
  for (const auto& f : filters) {
    // Tested by type, so any DummyFilter is left out, not just the shared instance.
    if (f && !dynamic_cast<const DummyFilter*>(f.get())) kept.push_back(f);
  }
  return FilterChain(std::move(kept));
}

namespace {

std::string_view trimSpace(std::string_view s) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Parses an unsigned number of the given base; nullopt with a reason otherwise.
bool parseU64(std::string_view s, int base, std::uint64_t* out, std::string* err) {
  if (s.empty()) {
    *err = "invalid syntax";
    return false;
  }
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else {
      *err = bf::format("strconv.ParseUint: parsing %q: invalid syntax", std::string(s));
      return false;
    }
    // Checks before multiplying, as v * base + d could wrap. In base 10, v = 1844674407370955161
    // accepts the digit 5, giving the 64-bit maximum, and rejects 6.
    if (v > (UINT64_MAX - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) {
      *err = bf::format("strconv.ParseUint: parsing %q: value out of range", std::string(s));
      return false;
    }
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  *out = v;
  return true;
}

}  // namespace

std::set<std::uint64_t> ParseDebugQueries(std::string_view value) {
  std::set<std::uint64_t> ids;
  std::size_t pos = 0;
  // Once the last piece is taken, pos is size + 1 and the loop ends; pos equal to size is still a
  // valid, empty piece.
  while (pos <= value.size()) {
    const auto sp = value.find(' ', pos);
    const auto end = sp == std::string_view::npos ? value.size() : sp;
    const auto piece = trimSpace(value.substr(pos, end - pos));
    pos = end + 1;
    if (piece.empty()) continue;
    std::uint64_t id = 0;
    std::string err;
    // Decimal goes first, so sixteen digits without letters are read as decimal.
    if (parseU64(piece, 10, &id, &err) && id != 0) {
      ids.insert(id);
      continue;
    }
    // Drops the decimal error so the warning reports the hexadecimal attempt. "ff" parses but is
    // too short, which leaves no error and prints <nil>.
    err.clear();
    if (parseU64(piece, 16, &id, &err) && id != 0 && piece.size() == 16) {
      ids.insert(id);
      continue;
    }
    log::Warnf("debugQueries(%s) parsing error for [%s]: %v", std::string(value), std::string(piece),
               err.empty() ? std::string("<nil>") : err);
  }
  return ids;
}

}  // namespace bf::analytics
