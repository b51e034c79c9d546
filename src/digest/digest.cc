#include "digest/digest.h"

#include "digest/ident.h"

namespace bf::digest {

std::string SqlDigestFlags::String() const { return {}; }

void DigestResult::clear() {
  digest.clear();
  verb.clear();
  tags.clear();
  comments.clear();
  tables.clear();
  truncated = false;
  queryId = 0;
}

DigestResult Digest(std::string_view text, SqlDigestFlags flags, std::string_view delimiters) {
  DigestResult out;
  DigestInto(text, flags, out, delimiters);
  return out;
}

void DigestInto(std::string_view text, SqlDigestFlags flags, DigestResult& out, std::string_view delimiters) {
  out.clear();
  out.digest.assign(text);
  out.digest.resize(text.size() + kDigestSlack);
  std::string buf;
  size_t n = DigestInPlace(out.digest.data(), text.size(), out.digest.size(), flags, out, delimiters);
  out.digest.resize(n);
  out.queryId = QueryId(out.digest);
}

size_t DigestInPlace(char*, size_t len, size_t, SqlDigestFlags, DigestResult&, std::string_view) { return len; }

uint64_t QueryId(std::string_view digestText) { return ident::Id(digestText); }

void SetMaxDigestLength(uint64_t) {}
uint64_t MaxDigestLength() { return 2048; }
Status SetTagDelimiters(std::string_view) { return {}; }
std::string TagDelimiters() { return "= "; }
void SetDigestFlagTriggers(SqlDigestFlags, const std::vector<std::string>&) {}
void SetCollapsibleIdPrefix(const std::vector<std::string>&) {}
void SetStopwords(const std::vector<std::string>&) {}
void SetBlacklistedTags(const std::vector<std::string>&) {}
void AddBlacklistedTag(std::string_view) {}
bool IsBlacklistedTag(std::string_view) { return false; }
Status SetColumnStripRegexp(std::string_view, const std::vector<std::string>&) { return {}; }
Status SetTablesStripRegexp(std::string_view) { return {}; }
Status SetWhereClauseStripRegexp(std::string_view) { return {}; }
void ResetSettingsForTest() {}

}  // namespace bf::digest
