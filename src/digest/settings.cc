/*
 * Keeps the process-wide digest settings and the functions that change them. Setters bump a
 * generation counter first and then write to the one Settings object behind settings(), or to the
 * tag blacklist. A reader can compare SettingsGeneration() with the value it saved to learn that a
 * setter has run since. The blacklist has its own mutex; the other fields are read and written
 * without a lock.
 */
#include "digest/settings.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <set>

#include "digest/digest.h"

namespace bf::digest {
namespace detail {

// The static initialiser runs once, even when several threads make the first call. The object is
// not deleted, so references to it hold until the process ends. indexPrefixes() is needed because
// prefixFirst starts all false while the default prefixes are already in place.
Settings& settings() {
  static Settings* s = [] {
    auto* st = new Settings;
    st->indexPrefixes();
    return st;
  }();
  return *s;
}

// Relaxed order makes each increment atomic but orders no other memory: the counter signals a
// change and does not publish the new values.
std::atomic<uint64_t> gSettingsGen{0};
void settingsChanged() {
  gSettingsGen.fetch_add(1, std::memory_order_relaxed);
}

namespace {

std::mutex gBlacklistMu;
// std::less<> lets find() take a string_view without building a string. Callers hold gBlacklistMu
// while they use the reference.
std::set<std::string, std::less<>>& blacklist() {
  static std::set<std::string, std::less<>> s;
  return s;
}

}  // namespace

bool blacklisted(std::string_view name) {
  std::lock_guard lock(gBlacklistMu);
  const auto& bl = blacklist();
  return !bl.empty() && bl.find(name) != bl.end();
}

}  // namespace detail

using namespace detail;

uint64_t SettingsGeneration() {
  return gSettingsGen.load(std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// Settings.

void SetMaxDigestLength(uint64_t length) {
  settingsChanged();
  settings().maxLen = std::min(length, kMaxDigestLengthCap);
}

uint64_t MaxDigestLength() {
  return settings().maxLen;
}

Status SetTagDelimiters(std::string_view value) {
  settingsChanged();
  // A refused value leaves the delimiters as they were, though the generation has moved.
  if (value.size() > 2) return Error("too many delimiters provided");
  Settings& s = settings();
  // Missing characters become spaces: ":" gives ':' and ' ', an empty value gives two spaces.
  s.delim[0] = value.size() > 0 ? value[0] : ' ';
  s.delim[1] = value.size() > 1 ? value[1] : ' ';
  return {};
}

std::string TagDelimiters() {
  const Settings& s = settings();
  // The length is explicit because delim has no terminating NUL.
  return std::string(s.delim, 2);
}

void SetDigestFlagTriggers(SqlDigestFlags flags, const std::vector<std::string>& triggers) {
  settingsChanged();
  Settings& s = settings();
  s.triggers = triggers;
  // Without triggers the flags are dropped, whatever the caller passed.
  s.triggerFlags = triggers.empty() ? 0 : flags.value;
}

void SetCollapsibleIdPrefix(const std::vector<std::string>& prefixes) {
  settingsChanged();
  Settings& s = settings();
  s.prefixes.clear();
  for (const auto& p : prefixes) {
    if (!p.empty()) s.prefixes.push_back(p);
  }
  // prefixFirst would otherwise still describe the former list.
  s.indexPrefixes();
}

void SetStopwords(const std::vector<std::string>& words) {
  settingsChanged();
  settings().stopwords = words;
}

void SetBlacklistedTags(const std::vector<std::string>& names) {
  settingsChanged();
  std::lock_guard lock(gBlacklistMu);
  auto& bl = blacklist();
  bl.clear();
  for (const auto& n : names) {
    if (!n.empty()) bl.insert(n);
  }
}

void AddBlacklistedTag(std::string_view name) {
  settingsChanged();
  if (name.empty()) return;
  std::lock_guard lock(gBlacklistMu);
  blacklist().emplace(name);
}

bool IsBlacklistedTag(std::string_view name) {
  return blacklisted(name);
}

namespace {

Result<std::shared_ptr<const RE2>> compile(std::string_view pattern) {
  RE2::Options opts;
  // The error text goes back to the caller instead of the log.
  opts.set_log_errors(false);
  auto re = std::make_shared<const RE2>(pattern, opts);
  if (!re->ok()) return Error(re->error());
  return std::shared_ptr<const RE2>(std::move(re));
}

}  // namespace

Status SetColumnStripRegexp(std::string_view pattern, const std::vector<std::string>& verbs) {
  settingsChanged();
  static const std::vector<std::string> kAll{"insert", "select", "update"};
  Settings& s = settings();
  // Verbs are resolved to slots before any slot is written, so an unsupported verb changes no
  // pattern.
  std::vector<std::shared_ptr<const RE2>*> slots;
  for (const auto& v : verbs.empty() ? kAll : verbs) {
    if (v == "insert") {
      slots.push_back(&s.insertCols);
    } else if (v == "select") {
      slots.push_back(&s.selectCols);
    } else if (v == "update") {
      slots.push_back(&s.updateCols);
    } else {
      return Error("unsupported verb: " + v);
    }
  }
  // One compiled pattern serves every verb it is given for; a pattern that
  // does not compile leaves those verbs without one.
  std::shared_ptr<const RE2> re;
  Status status;
  if (!pattern.empty()) {
    auto compiled = compile(pattern);
    if (compiled.ok()) {
      re = std::move(*compiled);
    } else {
      status = compiled.error();
    }
  }
  for (auto* slot : slots) *slot = re;
  return status;
}

Status SetTablesStripRegexp(std::string_view pattern) {
  settingsChanged();
  Settings& s = settings();
  if (pattern.empty()) {
    s.tables.reset();
    return {};
  }
  auto re = compile(pattern);
  // Here a pattern that does not compile leaves the earlier one in force, unlike in
  // SetColumnStripRegexp.
  if (!re.ok()) return re.error();
  s.tables = std::move(*re);
  return {};
}

Status SetWhereClauseStripRegexp(std::string_view pattern) {
  settingsChanged();
  Settings& s = settings();
  if (pattern.empty()) {
    s.where.reset();
    return {};
  }
  auto re = compile(pattern);
  if (!re.ok()) return re.error();
  s.where = std::move(*re);
  return {};
}

void ResetSettingsForTest() {
  settingsChanged();
  Settings& s = settings();
  // These values repeat the initialisers in Settings; change both together.
  s.maxLen = 2048;
  s.delim[0] = '=';
  s.delim[1] = ' ';
  s.triggerFlags = 0;
  s.triggers.clear();
  s.prefixes = {"temp_", "tmp_"};
  s.indexPrefixes();
  s.stopwords.clear();
  s.selectCols.reset();
  s.updateCols.reset();
  s.insertCols.reset();
  s.tables.reset();
  s.where.reset();
  SetBlacklistedTags({});
}

}  // namespace bf::digest

