#include "digest/digest.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include <re2/re2.h>

#include "common/kept_elements.h"
#include "digest/digester.h"
#include "digest/ident.h"
#include "digest/settings.h"

namespace bf::digest {
namespace {

using namespace detail;

// A busy server runs the same few statements over and over, and many clients
// send the very same text each time (an extended-protocol client parses it
// again for every execution). Each thread keeps the results of recent texts
// in a small direct-mapped cache; a hit costs a hash and a comparison instead
// of a digest and an MD5.
struct CachedDigest {
  bool used = false;
  size_t hash = 0;
  // Hash of the last text that missed: a text is kept only when it comes back,
  // so that texts seen once (literals inlined) cost no copy.
  size_t lastMiss = 0;
  uint64_t gen = 0;
  uint32_t flags = 0;
  std::string delimiters;
  std::string text;
  DigestResult result;
};
constexpr size_t kDigestCacheSlots = 64;
constexpr size_t kMaxCachedText = 4096;
constexpr size_t kSlotText = 256;
constexpr size_t kSlotNames = 4;
constexpr size_t kSpareName = 48;

// The slots get room for the usual statement when the cache is made (about
// 60 KB a thread). Slots are filled at the rate at which texts recur, which
// for texts with literals may be a few a minute; storage grown slot by slot,
// step by step, would go on being allocated long after the start.
struct DigestCache : std::array<CachedDigest, kDigestCacheSlots> {
  DigestCache() {
    // Table names and tags move between the slots and the results that
    // digest calls fill, through the thread's spares; spares made now, with
    // room for a usual name, are what slots filled later take.
    SpareElements<std::string>().resize(kMaxSpareElements);
    for (std::string& s : SpareElements<std::string>()) s.reserve(kSpareName);
    SpareElements<Tag>().resize(kMaxSpareElements);
    for (Tag& t : SpareElements<Tag>()) {
      t.Name.reserve(kSpareName);
      t.Value.reserve(kSpareName);
    }
    for (CachedDigest& slot : *this) {
      slot.text.reserve(kSlotText);
      slot.result.digest.reserve(kSlotText + kDigestSlack);
      slot.result.tables.reserve(kSlotNames);
      slot.result.tags.reserve(kSlotNames);
    }
  }
};

// Query ids of recent digest texts, for the texts that differ only in their
// literals and so miss the cache above.
struct CachedId {
  bool used = false;
  uint64_t id = 0;
  std::string text;
};
constexpr size_t kIdCacheSlots = 256;
constexpr size_t kMaxCachedDigest = 1024;

}  // namespace

using namespace detail;

// ---------------------------------------------------------------------------
// Flags, results and entry points.

std::string SqlDigestFlags::String() const {
  static constexpr std::pair<uint32_t, std::string_view> kNames[] = {
      {kMySQL, "mysql"},
      {kPgSQL, "pgsql"},
      {kCstar, "cstar"},
      {kAnsiQuotes, "ansi_quotes"},
      {kStripSelectColumns, "strip_select_columns"},
      {kStripSelectColumnsOnTruncate, "strip_select_columns_ontruncate"},
      {kStripInsertColumns, "strip_insert_columns"},
      {kStripUpdateColumns, "strip_update_columns"},
      {kStripUpdateColumnsOnTruncate, "strip_update_columns_ontruncate"},
      {kStripSelectTablesAlways, "strip_select_tables_always"},
      {kStripSelectTablesOnTruncate, "strip_select_tables_ontruncate"},
      {kTruncateMultiStmt, "truncate_multi_stmt"},
  };
  std::string s;
  for (const auto& [bit, name] : kNames) {
    if (value & bit) {
      if (!s.empty()) s += " | ";
      s += name;
    }
  }
  return s;
}

void DigestResult::clear() {
  digest.clear();
  verb.clear();
  ShortenKept(tags, 0);
  comments.clear();
  ShortenKept(tables, 0);
  truncated = false;
  queryId = 0;
}

void DigestResult::copyFrom(const DigestResult& other) {
  if (this == &other) return;
  digest = other.digest;
  verb = other.verb;
  AssignKept(tags, other.tags);
  comments = other.comments;
  AssignKept(tables, other.tables);
  truncated = other.truncated;
  queryId = other.queryId;
}

DigestResult Digest(std::string_view text, SqlDigestFlags flags, std::string_view delimiters) {
  DigestResult out;
  DigestInto(text, flags, out, delimiters);
  return out;
}

namespace {
void digestUncached(std::string_view text, SqlDigestFlags flags, DigestResult& out, std::string_view delimiters);
}  // namespace

void DigestInto(std::string_view text, SqlDigestFlags flags, DigestResult& out, std::string_view delimiters) {
  if (text.size() > kMaxCachedText) {
    digestUncached(text, flags, out, delimiters);
    return;
  }
  static thread_local DigestCache cache;
  const uint64_t gen = gSettingsGen.load(std::memory_order_relaxed);
  const size_t h = std::hash<std::string_view>{}(text) ^ flags.value;
  CachedDigest& slot = cache[h % kDigestCacheSlots];
  if (slot.used && slot.hash == h && slot.gen == gen && slot.flags == flags.value && slot.text == text &&
      slot.delimiters == delimiters) {
    out.copyFrom(slot.result);
    return;
  }
  digestUncached(text, flags, out, delimiters);
  if (slot.lastMiss != h) {
    slot.lastMiss = h;
    return;
  }
  slot.used = true;
  slot.hash = h;
  slot.gen = gen;
  slot.flags = flags.value;
  slot.delimiters.assign(delimiters);
  slot.text.assign(text);
  slot.result.copyFrom(out);
}

namespace {
void digestUncached(std::string_view text, SqlDigestFlags flags, DigestResult& out, std::string_view delimiters) {
  // The digest is written over a copy of the text; only the part the digest
  // may look at is copied.
  uint64_t L = settings().maxLen;
  size_t look = text.size();
  if (!(flags & kNoLengthLimit) && L < text.size()) look = static_cast<size_t>(std::min<uint64_t>(text.size(), L + 63));
  out.digest.resize(look + kDigestSlack);
  if (look > 0) std::memcpy(out.digest.data(), text.data(), look);
  // The digester decides truncation from the real length; it never reads
  // past the looked-at part, which is all that was copied.
  // DigestInPlace also sets the query id, from the same bytes.
  size_t n = DigestInPlace(out.digest.data(), text.size(), out.digest.size(), flags, out, delimiters);
  out.digest.resize(n);
}
}  // namespace

size_t DigestInPlace(char* buf, size_t len, size_t cap, SqlDigestFlags flags, DigestResult& out,
                     std::string_view delimiters) {
  out.verb.clear();
  ShortenKept(out.tags, 0);
  out.comments.clear();
  out.truncated = false;
  Digester d(buf, len, cap, flags, out, delimiters);
  size_t n = d.run();
  out.queryId = QueryId(std::string_view(buf, n));
  return n;
}

uint64_t QueryId(std::string_view digestText) {
  if (digestText.size() > kMaxCachedDigest) return ident::Id(digestText);
  static thread_local std::array<CachedId, kIdCacheSlots> cache;
  CachedId& slot = cache[std::hash<std::string_view>{}(digestText) % kIdCacheSlots];
  if (slot.used && slot.text == digestText) return slot.id;
  slot.id = ident::Id(digestText);
  slot.text.assign(digestText);
  slot.used = true;
  return slot.id;
}

}  // namespace bf::digest
