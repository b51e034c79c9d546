#pragma once

// The digester: one pass over an SQL text that writes its normalised form
// over the text itself, collecting tags, comments and clause positions
// (digester.cc), then the post-pass over that output
// (post_pass.cc). Used by digest.cc only.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "digest/char_class.h"
#include "digest/digest.h"
#include "digest/settings.h"

namespace bf::digest::detail {

// ---------------------------------------------------------------------------
// Tag normalisation.

inline void normaliseLoose(std::string_view in, std::string& out) {
  out.clear();
  for (char c : in) {
    if (isWord(c)) {
      out.push_back(lower(c));
    } else if (!out.empty() && out.back() != '_') {
      out.push_back('_');
    }
  }
}

// The harder form used for tag names/values when their digest flag is set:
// keeps only the part before numbers and hexadecimal runs, so values such as
// user ids or node numbers fold into one tag value.
inline void normaliseStrict(std::string_view in, std::string& out) {
  out.clear();
  for (char c : in) {
    if (isWord(c)) {
      out.push_back(lower(c));
    } else if (c == ':' || c == '=') {
      out.push_back('_');
    } else {
      break;
    }
  }
  if (out.empty() || isDigit(out[0])) {
    out.clear();
    return;
  }
  size_t lead = 0;
  while (lead < out.size() && isHex(out[lead])) ++lead;
  if (lead > 3) {
    out.clear();
    return;
  }
  size_t firstDigit = out.size();
  for (size_t i = 0; i < out.size(); ++i) {
    if (isDigit(out[i])) {
      firstDigit = i;
      break;
    }
  }
  size_t cut = out.size();
  if (firstDigit < out.size()) {
    // The hexadecimal-looking run that leads into the first digit goes too.
    cut = firstDigit;
    while (cut > 0 && (isHexLetterLower(out[cut - 1]) || out[cut - 1] == '_')) --cut;
  } else {
    size_t start = out.size();
    while (start > 0 && isHexLetterLower(out[start - 1])) --start;
    if (out.size() - start >= 4) cut = start;
  }
  if (cut < out.size()) {
    out.resize(cut);
    if (out.empty() || out.back() != '_') out.push_back('_');
  }
}

// ---------------------------------------------------------------------------
// The tokeniser.

constexpr size_t npos = static_cast<size_t>(-1);
constexpr int kMaxSubqueryDepth = 64;

enum class First : uint8_t { None, Select, Explain, Update, Insert, Other };

// Per-statement clause positions, all output offsets.
struct Stmt {
  size_t start = 0;
  First first = First::None;
  size_t selStart = npos, selEnd = npos;
  int selDepth = 0;
  size_t setStart = npos, setEnd = npos;
  size_t whereStart = npos, whereEnd = npos;
  size_t lastListEnd = npos;
  bool sawParen = false;  // an INSERT's first "(" has been seen
};

struct Frame {
  size_t base = 0;
  bool sub = false;
  int depth = 0;
  Stmt st;
};

enum class Sw : uint8_t { Off, On, Cond };

class Digester {
public:
  Digester(char* buf, size_t len, size_t cap, uint32_t flags, DigestResult& out, std::string_view delimiters)
      : b_(buf), cap_(cap), out_(out) {
    const Settings& s = settings();
    set_ = &s;
    uint64_t L = s.maxLen;
    if (L >= len || (flags & kNoLengthLimit)) {
      n_ = len;
      lim_ = len;
      truncating_ = false;
      maxOut_ = npos;
    } else {
      n_ = static_cast<size_t>(std::min<uint64_t>(len, L + 63));
      lim_ = static_cast<size_t>(L);
      truncating_ = true;
      maxOut_ = static_cast<size_t>(L);
    }
    // Nothing beyond the buffer is ever looked at.
    n_ = std::min(n_, cap_);
    lim_ = std::min(lim_, n_);
    if (!s.triggers.empty()) {
      for (const auto& t : s.triggers) {
        if (!t.empty() && memmem(b_, n_, t.data(), t.size()) != nullptr) {
          flags |= s.triggerFlags;
          break;
        }
      }
    }
    flags_ = flags;
    pg_ = flags & kPgSQL;
    my_ = flags & kMySQL;
    cs_ = flags & kCstar;
    ansi_ = flags & kAnsiQuotes;
    if (delimiters.size() == 2) {
      d1_ = delimiters[0];
      d2_ = delimiters[1];
    } else {
      d1_ = s.delim[0];
      d2_ = s.delim[1];
    }
    selSw_ = pick(kStripSelectColumns, kStripSelectColumnsOnTruncate, s.selectCols.get());
    updSw_ = pick(kStripUpdateColumns, kStripUpdateColumnsOnTruncate, s.updateCols.get());
    tabSw_ = pick(kStripSelectTablesAlways, kStripSelectTablesOnTruncate, s.tables.get());
    whereSw_ = pick(kCollapseWhereAlways, kCollapseWhereOnTruncate, s.where.get());
    insSw_ = (flags & kStripInsertColumns) ? Sw::On : Sw::Off;
    if (insSw_ == Sw::Off && s.insertCols) {
      insSw_ = RE2::PartialMatch(std::string_view(b_, n_), *s.insertCols) ? Sw::On : Sw::Off;
    }
  }

  size_t run();

private:
  Sw pick(uint32_t always, uint32_t onTruncate, const RE2* re) const {
    if ((flags_ & always) || (truncating_ && (flags_ & onTruncate))) return Sw::On;
    return re != nullptr ? Sw::Cond : Sw::Off;
  }

  bool applies(Sw sw, const RE2* re) const {
    if (sw == Sw::On) return true;
    if (sw == Sw::Off || re == nullptr) return false;
    return RE2::PartialMatch(std::string_view(b_, w_), *re);
  }

  // -- output primitives ---------------------------------------------------

  void put(char c) {
    if (w_ < cap_) b_[w_++] = c;
  }
  void putBounded(std::string_view s) {
    for (char c : s) put(c);
  }
  void putSpace() {
    if (w_ > 0 && b_[w_ - 1] != ' ') put(' ');
  }
  void dropTrailingSpace() {
    if (w_ > 0 && b_[w_ - 1] == ' ') --w_;
  }
  bool outEndsWith(std::string_view s) const {
    return w_ >= s.size() && std::memcmp(b_ + w_ - s.size(), s.data(), s.size()) == 0;
  }
  // Replaces output [s, e) with rep (never longer than the span).
  void replace(size_t s, size_t e, std::string_view rep) {
    std::memcpy(b_ + s, rep.data(), rep.size());
    std::memmove(b_ + s + rep.size(), b_ + e, w_ - e);
    w_ -= (e - s) - rep.size();
  }
  void skipSpaces() {
    while (r_ < n_ && isSpace(b_[r_])) ++r_;
  }

  // -- the main loop -------------------------------------------------------

  // Digests tokens into the output until the text (or the length limit) ends,
  // or, in a subquery, until its closing parenthesis (left unread).
  void runFrame(Frame& f);

  // -- comments ------------------------------------------------------------

  // A block comment at r_ ("/*"). Collects its tags and, with kKeepComments,
  // its text. `inText`: white space after it becomes one space of output.
  void blockComment(bool inText);

  bool mysqlVersionComment();

  void lineComment() {
    const void* nl = memchr(b_ + r_, '\n', n_ - r_);
    r_ = nl ? static_cast<size_t>(static_cast<const char*>(nl) - b_) + 1 : n_;
    skipSpaces();
  }

  void keepComment(std::string_view content);

  void collectTags(std::string_view content);

  // Skips white space and comments (tags still collected) without output.
  void skipSpacesAndComments();

  // -- literals ------------------------------------------------------------

  // End (one past the closing quote) of a literal quoted with q at p. A
  // quote escaped by an odd number of backslashes does not end it, nor, in
  // PostgreSQL, a doubled single quote. Unterminated: the rest of the text.
  size_t skipQuoted(size_t p, char q) const;

  // A single-quoted literal starting at p (the quote), with any literals
  // that follow it separated only by white space: one "?".
  void stringLiteral(size_t p);

  // Bit/hex strings (b'', x''), PostgreSQL escape strings (e''), MySQL
  // national strings (n'') and character-set introducers (_utf8'').
  bool prefixedLiteral();

  // PostgreSQL dollar quoting: $$...$$ or $tag$...$tag$.
  bool dollarLiteral();

  // A quoted identifier: quotes kept, letters lowered, prefixes and digit
  // runs treated as in plain words, anything else copied.
  void quotedIdent(char q);

  bool leadingPointAllowed() const {
    if (w_ == 0) return true;
    char last = b_[w_ - 1];
    return last != '?' && !isWord(last);
  }

  // End of a number starting at p (after any sign), or npos when the text
  // there is not a number (no digits, or followed by a word character).
  size_t numberEnd(size_t p) const;

  // A number at r_ (no sign): "?" when it is one.
  bool number();

  // "+" or "-" before a number: an operator after a value or a name,
  // otherwise part of the literal.
  bool signedNumber();

  // -- words ---------------------------------------------------------------

  // A run of hexadecimal characters inside a word becomes one "?", taking
  // hexadecimal letters just written with it (tab12 -> t?, abc123 -> ?).
  void hexRun(size_t wordStart);

  // Copies word characters (lower-cased), replacing hexadecimal runs. Works
  // on local copies of the positions: stores through the buffer could alias
  // the members and would force reloads on every byte.
  void wordChars(size_t ws);

  bool collapsiblePrefix();

  bool cstarLiteral();

  void word(Frame& f);

  void replaceTail(size_t len) {
    w_ -= len;
    put('?');
  }

  void afterWord(Frame& f, size_t ws);

  void startReplication();

  // Clause tracking on each word written.
  void track(Frame& f, std::string_view wd, size_t ws);

  void whereEnd(Frame& f, size_t ws) {
    if (f.depth == 0 && f.st.whereStart != npos && f.st.whereEnd == npos) f.st.whereEnd = ws;
  }

  bool insertStrip() const {
    return insSw_ == Sw::On && restStart_ == npos;
  }

  void endInsert() {
    insertEnded_ = true;
    halted_ = true;
    r_ = n_;
  }

  // -- parentheses, lists, subqueries --------------------------------------

  bool inListStart() const;

  bool valuesStart() const;

  bool peekSelect(size_t p) const {
    return p + 6 <= n_ && ieq(b_ + p, "select") && (p + 6 == n_ || !isWord(b_[p + 6]));
  }

  void openParen(Frame& f);

  // After an IN list, a VALUES list or a subquery: an exact repetition of
  // the output since the previous one is dropped.
  void listWritten(Frame& f);

  void subquery(Frame& f);

  bool positionalParam(size_t& p) const;

  void inList(Frame& f);

  void valuesList(Frame& f);

  bool arrayBracket();

  // -- statements ----------------------------------------------------------

  void semicolon(Frame& f);

  // Column and condition collapsing of the statement that just ended.
  void finishStatement(Frame& f);

  // -- finishing (post_pass.cc) ---------------------------------------------

  // Next occurrence at or after `from` of the whole word `kw` in the output.
  size_t findWord(std::string_view kw, size_t from) const;
  // Collapses the table lists of the statement (strip-tables settings).
  void collectTables();
  static std::string& scratch();
  // The statement's first keyword, lower case.
  void findVerb();
  // Cuts the output after the first stopword.
  void applyStopwords();

  char* b_;
  size_t cap_;
  DigestResult& out_;
  const Settings* set_ = nullptr;
  size_t n_ = 0, lim_ = 0, maxOut_ = npos;
  size_t r_ = 0, w_ = 0;
  bool truncating_ = false;
  uint32_t flags_ = 0;
  bool pg_ = false, my_ = false, cs_ = false, ansi_ = false;
  char d1_ = '=', d2_ = ' ';
  Sw selSw_ = Sw::Off, updSw_ = Sw::Off, insSw_ = Sw::Off, tabSw_ = Sw::Off, whereSw_ = Sw::Off;
  bool halted_ = false;
  bool cutByLimit_ = false;
  bool insertEnded_ = false;
  size_t restStart_ = npos;
  int subDepth_ = 0;
  std::vector<std::pair<size_t, size_t>>& nameSpans_ = nameSpanStore();

  static std::vector<std::pair<size_t, size_t>>& nameSpanStore() {
    thread_local std::vector<std::pair<size_t, size_t>> v;
    return v;
  }
};

}  // namespace bf::digest::detail
