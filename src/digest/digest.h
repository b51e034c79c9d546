#pragma once

// SQL digest: turns one SQL text into its normalised form (literals replaced,
// lists collapsed, optional column/table/condition collapsing), reports the
// statement's verb, the tags written in its comments, optionally the comments
// themselves, and the query id of the normalised text.
//
// The tokeniser is shared by three dialects (MySQL, PostgreSQL, cstar),
// switched by flags. It makes one pass over the input and writes the digest
// over the bytes it has already read, so it never needs a second buffer.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace bf::digest {

/// Digest flag bits. Names in comments are the flag set's text form.
inline constexpr uint32_t kMySQL = 0x2;                            ///< "mysql"
inline constexpr uint32_t kPgSQL = 0x4;                            ///< "pgsql"
inline constexpr uint32_t kCstar = 0x8;                            ///< "cstar"
inline constexpr uint32_t kAnsiQuotes = 0x10;                      ///< "ansi_quotes"
inline constexpr uint32_t kStripSelectColumns = 0x20;              ///< "strip_select_columns"
inline constexpr uint32_t kStripSelectColumnsOnTruncate = 0x40;    ///< "strip_select_columns_ontruncate"
inline constexpr uint32_t kStripUpdateColumns = 0x80;              ///< "strip_update_columns"
inline constexpr uint32_t kStripUpdateColumnsOnTruncate = 0x100;   ///< "strip_update_columns_ontruncate"
inline constexpr uint32_t kStripInsertColumns = 0x200;             ///< "strip_insert_columns"
inline constexpr uint32_t kDigestTagNames = 0x400;                 ///< normalise tag names harder
inline constexpr uint32_t kDigestTagValues = 0x800;                ///< normalise tag values harder
inline constexpr uint32_t kKeepComments = 0x1000;                  ///< keep comments for samples
inline constexpr uint32_t kNoLengthLimit = 0x2000;                 ///< ignore the maximum digest length
inline constexpr uint32_t kTruncateMultiStmt = 0x4000;             ///< "truncate_multi_stmt"
inline constexpr uint32_t kStripSelectTablesAlways = 0x8000;       ///< "strip_select_tables_always"
inline constexpr uint32_t kStripSelectTablesOnTruncate = 0x10000;  ///< "strip_select_tables_ontruncate"
inline constexpr uint32_t kCollapseWhereAlways = 0x20000;          ///< collapse WHERE conditions
inline constexpr uint32_t kCollapseWhereOnTruncate = 0x40000;      ///< the same, truncated texts only

/// The 32-bit digest flag set. Converts freely to and from uint32_t so flag
/// arithmetic reads naturally (`flags | kPgSQL`).
struct SqlDigestFlags {
  uint32_t value = 0;

  constexpr SqlDigestFlags() = default;
  constexpr SqlDigestFlags(uint32_t v) : value(v) {}     // NOLINT: implicit by design
  constexpr operator uint32_t() const { return value; }  // NOLINT
  constexpr SqlDigestFlags& operator|=(uint32_t v) {
    value |= v;
    return *this;
  }
  constexpr bool has(uint32_t bits) const { return (value & bits) != 0; }

  /// Names of the set bits that have one, joined with " | "; empty when none.
  std::string String() const;
  std::string toString() const { return String(); }
};

/// A name/value pair taken from a block comment. Compared as a whole pair.
struct Tag {
  std::string Name;
  std::string Value;

  bool operator==(const Tag&) const = default;
  std::string toString() const { return Name + "=" + Value; }
};

/// Everything one digest call produces.
///
/// A result object may be reused across calls (`DigestInto`): its strings and
/// vectors keep their capacity, so a warmed-up result makes digesting
/// allocation-free.
struct DigestResult {
  /// The normalised statement text.
  std::string digest;
  /// Leading lower-case keyword of the digest ("select"); empty when none.
  std::string verb;
  /// Tags found in block comments, in order of appearance.
  std::vector<Tag> tags;
  /// Kept comments ("/* ... */") when kKeepComments is set; empty otherwise.
  std::string comments;
  /// Names that directly follow FROM and JOIN in the digest, in order of
  /// appearance (duplicates kept).
  std::vector<std::string> tables;
  /// True when the digest was shortened: the text was longer than the
  /// maximum digest length, or truncate_multi_stmt dropped statements.
  bool truncated = false;
  /// Query id of `digest` (see QueryId).
  uint64_t queryId = 0;

  /// Empties every field, keeping capacities.
  void clear();
  /// Copies every field of `other` into this result's storage: unlike
  /// assignment, the strings of tags and tables are reused.
  void copyFrom(const DigestResult& other);
};

/// Bytes of capacity beyond the text that `DigestInPlace` may need to write
/// endings such as "(...)" or ";..." exactly; without them such endings are
/// cut to the buffer.
inline constexpr size_t kDigestSlack = 16;

/// Generic digest. `delimiters`, when exactly two characters, replaces the
/// process-wide tag delimiters for this call (name/value separator, then pair
/// separator); anything else uses the process-wide ones.
DigestResult Digest(std::string_view text, SqlDigestFlags flags, std::string_view delimiters = {});

/// As Digest, but fills a caller-owned result, reusing its storage.
void DigestInto(std::string_view text, SqlDigestFlags flags, DigestResult& out, std::string_view delimiters = {});

/// Digests the text of `len` bytes at `buf` in place. Only `buf[0, cap)` is
/// ever read or written: a caller may pass just the part the digest looks at
/// (the first L + 63 bytes of a text longer than L) with the full `len`.
/// Returns the digest length; `out.digest` is left empty, every other field of
/// `out` is filled (queryId is that of `buf[0, returned)`).
size_t DigestInPlace(char* buf, size_t len, size_t cap, SqlDigestFlags flags, DigestResult& out,
                     std::string_view delimiters = {});

/// Query id of a digest text: the first 8 bytes of its MD5 digest read as a
/// big-endian unsigned number.
uint64_t QueryId(std::string_view digestText);

/// A number that changes whenever a digest setting changes, for callers that
/// keep digests of their own.
uint64_t SettingsGeneration();

// ---------------------------------------------------------------------------
// Process-wide settings. All but the tag blacklist are installed once at
// start, before the first digest; they are read without locking afterwards.

/// Largest accepted maximum digest length.
inline constexpr uint64_t kMaxDigestLengthCap = 2147483583;

/// Sets the maximum digest length L; values above kMaxDigestLengthCap are
/// capped (so -1 taken as unsigned means "practically unlimited").
void SetMaxDigestLength(uint64_t length);
/// The current maximum digest length (default 2048).
uint64_t MaxDigestLength();

/// Sets the process-wide tag delimiters from an option value: more than two
/// characters fail with "too many delimiters provided"; fewer are padded with
/// spaces.
Status SetTagDelimiters(std::string_view value);
/// The stored two-character delimiter text (default "= ").
std::string TagDelimiters();

/// Replaces the trigger strings; when any occurs in the text looked at,
/// `flags` is ORed into that digest's flags. An empty list also resets the
/// trigger flags to 0.
void SetDigestFlagTriggers(SqlDigestFlags flags, const std::vector<std::string>& triggers);
/// Replaces the collapsible identifier prefixes (default "temp_", "tmp_").
void SetCollapsibleIdPrefix(const std::vector<std::string>& prefixes);
/// Replaces the stop-words that cut the digest after their first occurrence.
void SetStopwords(const std::vector<std::string>& words);
/// Replaces the tag blacklist (empty names skipped). Takes the blacklist lock.
void SetBlacklistedTags(const std::vector<std::string>& names);
/// Adds one name to the tag blacklist (empty names ignored). Takes the lock.
void AddBlacklistedTag(std::string_view name);
/// True when `name` is blacklisted. Takes the lock.
bool IsBlacklistedTag(std::string_view name);

/// Compiles `pattern` as the column pattern of each verb ("insert", "select",
/// "update"; none means all three). Another verb fails with
/// "unsupported verb: <verb>". An empty pattern removes the verb's pattern; a
/// pattern that does not compile removes it and returns the compile error.
Status SetColumnStripRegexp(std::string_view pattern, const std::vector<std::string>& verbs = {});
/// Compiles and installs the SELECT tables pattern; on a compile error the
/// previous pattern stays. An empty pattern removes it.
Status SetTablesStripRegexp(std::string_view pattern);
/// Compiles and installs the WHERE conditions pattern; on a compile error the
/// previous pattern stays. An empty pattern removes it.
Status SetWhereClauseStripRegexp(std::string_view pattern);

/// Restores every process-wide setting to its default. For tests.
void ResetSettingsForTest();

}  // namespace bf::digest

#include "digest/pgsqldigest.h"  // IWYU pragma: export
