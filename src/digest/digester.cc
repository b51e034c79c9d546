// The digester's pass over an SQL text: statement frames, comments and tags,
// literals, quoted identifiers, numbers and words; the clause work (column
// spans and WHERE conditions per statement, IN and VALUES lists, subqueries,
// array subscripts, the end of each statement). One file, so that the pass
// inlines its helpers.

#include <algorithm>
#include <cstring>

#include "common/kept_elements.h"
#include "digest/digester.h"

namespace bf::digest::detail {

// The whole pass is one function, every helper inlined into it: the
// tokeniser's calls per byte and per word then cost nothing.
[[gnu::flatten]] size_t Digester::run() {
  out_.truncated = truncating_;
  while (r_ < n_ && isSpace(b_[r_])) ++r_;
  Frame top;
  runFrame(top);
  finishStatement(top);
  if (restStart_ != npos) {
    bool nonEmpty = false;
    for (size_t i = restStart_; i < w_; ++i) {
      if (b_[i] != ' ') {
        nonEmpty = true;
        break;
      }
    }
    w_ = restStart_;
    if (nonEmpty) {
      putBounded("...");
      out_.truncated = true;
    }
  }
  if (insertEnded_) out_.truncated = false;
  collectTables();
  // Trailing spaces and statement separators go.
  while (w_ > 0 && (b_[w_ - 1] == ' ' || b_[w_ - 1] == ';')) --w_;
  findVerb();
  applyStopwords();
  if (!out_.comments.empty()) out_.comments += "*/";
  return w_;
}

inline void Digester::runFrame(Frame& f) {
  while (r_ < lim_ && r_ < n_ && !halted_) {
#ifdef BF_DIGEST_CHECKS
    // The output must never overtake the input still to be read.
    if (w_ > r_) __builtin_trap();
#endif
    char c = b_[r_];
    if (isSpace(c)) {
      skipSpaces();
      putSpace();
      continue;
    }
    if (isWord(c)) {
      if (isDigit(c)) {
        if (cs_ && cstarLiteral()) continue;
        if (!number()) word(f);
      } else if (!prefixedLiteral()) {
        word(f);
      }
      continue;
    }
    switch (c) {
      case '/':
        if (r_ + 1 < n_ && b_[r_ + 1] == '*') {
          blockComment(true);
          continue;
        }
        if (cs_ && r_ + 1 < n_ && b_[r_ + 1] == '/') {
          lineComment();
          continue;
        }
        break;
      case '-':
        if (r_ + 2 < n_ && b_[r_ + 1] == '-' && isSpace(b_[r_ + 2])) {
          lineComment();
          continue;
        }
        if (signedNumber()) continue;
        break;
      case '+':
        if (signedNumber()) continue;
        break;
      case '#':
        if (my_) {
          lineComment();
          continue;
        }
        break;
      case '\'':
        stringLiteral(r_);
        continue;
      case '"':
        // A double-quoted identifier is one token in every dialect but
        // MySQL's (where, without ansi_quotes, it is a string literal):
        // nothing inside it, a single quote included, starts anything.
        if (ansi_ || !my_) {
          quotedIdent('"');
          continue;
        }
        r_ = skipQuoted(r_, '"');
        put('?');
        continue;
      case '`':
        if (my_) {
          quotedIdent('`');
          continue;
        }
        break;
      case '$':
        if (pg_ && dollarLiteral()) continue;
        break;
      case '.':
        if (r_ + 1 < n_ && isDigit(b_[r_ + 1]) && leadingPointAllowed() && number()) continue;
        dropTrailingSpace();
        put('.');
        ++r_;
        skipSpaces();
        continue;
      case '[':
        if (pg_ && arrayBracket()) continue;
        break;
      case '(':
        openParen(f);
        continue;
      case ')':
        if (f.sub && f.depth == 0) return;
        if (f.depth > 0) --f.depth;
        dropTrailingSpace();
        put(')');
        ++r_;
        continue;
      case ';':
        semicolon(f);
        continue;
      case '=':
      case '<':
      case '>':
        dropTrailingSpace();
        put(c);
        ++r_;
        skipSpaces();
        continue;
      case '!':
      case ':':
        if (r_ + 1 < n_ && b_[r_ + 1] == '=') {
          dropTrailingSpace();
          put(c);
          put('=');
          r_ += 2;
          skipSpaces();
          continue;
        }
        break;
      default:
        break;
    }
    put(c);
    ++r_;
  }
}

inline void Digester::blockComment(bool inText) {
  if (my_ && inText && mysqlVersionComment()) return;
  size_t cs = r_ + 2;
  const void* endp = cs < n_ ? memmem(b_ + cs, n_ - cs, "*/", 2) : nullptr;
  if (endp == nullptr) {
    if ((flags_ & kKeepComments) && cs < n_) keepComment(std::string_view(b_ + cs, n_ - cs));
    r_ = n_;
    return;
  }
  size_t ce = static_cast<const char*>(endp) - b_;
  std::string_view content(b_ + cs, ce - cs);
  if (flags_ & kKeepComments) keepComment(content);
  collectTags(content);
  r_ = ce + 2;
  if (inText && r_ < n_ && isSpace(b_[r_])) {
    skipSpaces();
    putSpace();
  }
}

inline bool Digester::mysqlVersionComment() {
  // "/*!NNNNN " with a version from 10000 to 89999: the comment's content
  // is real SQL for servers of that version, so it is digested.
  if (r_ + 8 >= n_ || b_[r_ + 2] != '!') return false;
  for (int i = 3; i < 8; ++i) {
    if (!isDigit(b_[r_ + i])) return false;
  }
  if (b_[r_ + 3] < '1' || b_[r_ + 3] > '8' || !isSpace(b_[r_ + 8])) return false;
  put('/');
  put('*');
  put('!');
  r_ += 3;
  return true;
}

inline void Digester::keepComment(std::string_view content) {
  if (content.empty()) return;
  std::string& c = out_.comments;
  if (c.empty()) c = "/* ";
  c.append(content);
  if (c.back() != ' ') c.push_back(' ');
}

// Out of line: comments with tags are rare, and the tokeniser it would be
// inlined into is the hot loop.
[[gnu::noinline]] void Digester::collectTags(std::string_view content) {
  if (content.size() < 3) return;
  if (isSpace(content.back())) content.remove_suffix(1);
  size_t scan = 0;
  while (scan < content.size()) {
    size_t d = content.find(d1_, scan);
    if (d == std::string_view::npos) return;
    size_t ns = d;
    while (ns > scan && isWord(content[ns - 1])) --ns;
    if (ns == d) {
      scan = d + 1;
      continue;
    }
    if (d + 1 < content.size() && content[d + 1] == d1_) {
      scan = d + 2;
      continue;
    }
    size_t vs = d + 1;
    size_t ve = content.find(d2_, vs);
    if (ve == std::string_view::npos) ve = content.size();
    scan = ve;
    if (ve == vs) continue;
    std::string_view name = content.substr(ns, d - ns);
    std::string_view value = content.substr(vs, ve - vs);
    // The tag is built in place, in storage an earlier tag let go.
    Tag& tag = AppendKept(out_.tags);
    if (flags_ & kDigestTagNames) {
      normaliseStrict(name, tag.Name);
    } else {
      normaliseLoose(name, tag.Name);
    }
    if (flags_ & kDigestTagValues) {
      normaliseStrict(value, tag.Value);
    } else {
      normaliseLoose(value, tag.Value);
    }
    if (tag.Name.empty() || tag.Value.empty() || blacklisted(tag.Name)) ShortenKept(out_.tags, out_.tags.size() - 1);
  }
}

inline void Digester::skipSpacesAndComments() {
  for (;;) {
    skipSpaces();
    if (r_ + 1 < n_ && b_[r_] == '/' && b_[r_ + 1] == '*') {
      blockComment(false);
    } else if (r_ + 2 < n_ && b_[r_] == '-' && b_[r_ + 1] == '-' && isSpace(b_[r_ + 2])) {
      lineComment();
    } else if ((my_ && r_ < n_ && b_[r_] == '#') || (cs_ && r_ + 1 < n_ && b_[r_] == '/' && b_[r_ + 1] == '/')) {
      lineComment();
    } else {
      return;
    }
  }
}

inline size_t Digester::skipQuoted(size_t p, char q) const {
  ++p;
  for (;;) {
    const void* hit = p < n_ ? memchr(b_ + p, q, n_ - p) : nullptr;
    if (hit == nullptr) return n_;
    size_t e = static_cast<const char*>(hit) - b_;
    size_t bs = 0;
    while (e - bs > p && b_[e - bs - 1] == '\\') ++bs;
    if (bs & 1) {
      p = e + 1;
      continue;
    }
    if (pg_ && q == '\'' && e + 1 < n_ && b_[e + 1] == '\'') {
      p = e + 2;
      continue;
    }
    return e + 1;
  }
}

inline void Digester::stringLiteral(size_t p) {
  size_t e = skipQuoted(p, '\'');
  for (;;) {
    size_t q = e;
    while (q < n_ && isSpace(b_[q])) ++q;
    if (q < n_ && b_[q] == '\'') {
      e = skipQuoted(q, '\'');
    } else {
      break;
    }
  }
  r_ = e;
  put('?');
}

inline bool Digester::prefixedLiteral() {
  char c = lower(b_[r_]);
  if (r_ + 1 >= n_) return false;
  if (b_[r_ + 1] == '\'') {
    if (c == 'b' || c == 'x' || (pg_ && c == 'e') || (my_ && c == 'n')) {
      stringLiteral(r_ + 1);
      return true;
    }
    return false;
  }
  if (my_ && c == '_') {
    size_t p = r_ + 1;
    while (p < n_ && isWord(b_[p])) ++p;
    if (p > r_ + 1 && p < n_ && b_[p] == '\'') {
      stringLiteral(p);
      return true;
    }
  }
  return false;
}

inline bool Digester::dollarLiteral() {
  size_t p = r_ + 1;
  if (p < n_ && isDigit(b_[p])) return false;
  while (p < n_ && isWord(b_[p])) ++p;
  if (p >= n_ || b_[p] != '$') return false;
  size_t tagLen = p + 1 - r_;
  size_t bodyStart = p + 1;
  const void* hit = bodyStart < n_ ? memmem(b_ + bodyStart, n_ - bodyStart, b_ + r_, tagLen) : nullptr;
  r_ = hit ? static_cast<size_t>(static_cast<const char*>(hit) - b_) + tagLen : n_;
  put('?');
  return true;
}

inline void Digester::quotedIdent(char q) {
  put(q);
  ++r_;
  while (r_ < n_) {
    char c = b_[r_];
    if (c == q) {
      put(q);
      ++r_;
      if (r_ < n_ && b_[r_] == q) {
        put(q);
        ++r_;
        continue;
      }
      return;
    }
    if (isWord(c)) {
      size_t ws = w_;
      if (!collapsiblePrefix()) wordChars(ws);
      continue;
    }
    put(c);
    ++r_;
  }
}

inline size_t Digester::numberEnd(size_t p) const {
  if (p + 2 < n_ && b_[p] == '0' && (b_[p + 1] == 'x' || b_[p + 1] == 'X' || b_[p + 1] == 'b' || b_[p + 1] == 'B') &&
      isHex(b_[p + 2])) {
    p += 2;
    while (p < n_ && isHex(b_[p])) ++p;
  } else {
    size_t digits = 0;
    while (p < n_ && isDigit(b_[p])) ++p, ++digits;
    if (p < n_ && b_[p] == '.') {
      ++p;
      while (p < n_ && isDigit(b_[p])) ++p, ++digits;
    }
    if (digits == 0) return npos;
    if (p < n_ && (b_[p] == 'e' || b_[p] == 'E')) {
      size_t q = p + 1;
      if (q < n_ && (b_[q] == '+' || b_[q] == '-')) ++q;
      if (q < n_ && isDigit(b_[q])) {
        while (q < n_ && isDigit(b_[q])) ++q;
        p = q;
      }
    }
  }
  if (p < n_ && isWord(b_[p])) return npos;
  return p;
}

inline bool Digester::number() {
  size_t e = numberEnd(r_);
  if (e == npos) return false;
  r_ = e;
  put('?');
  return true;
}

inline bool Digester::signedNumber() {
  size_t p = r_ + 1;
  if (p >= n_ || !(isDigit(b_[p]) || (b_[p] == '.' && p + 1 < n_ && isDigit(b_[p + 1])))) return false;
  if (w_ > 0) {
    char last = b_[w_ - 1];
    if (last == '?' || last == '_' || isLower(last) || (last == ' ' && w_ > 1 && b_[w_ - 2] == '?')) {
      return false;  // the sign is an operator; copied as is
    }
  }
  size_t e = numberEnd(p);
  if (e == npos) return false;
  r_ = e;
  put('?');
  return true;
}

inline void Digester::hexRun(size_t wordStart) {
  size_t s = r_;
  while (r_ < n_ && isHex(b_[r_])) ++r_;
  size_t runLen = r_ - s;
  size_t k = 0;
  while (w_ - k > wordStart && isHexLetterLower(b_[w_ - k - 1])) ++k;
  if (k >= 2 || (k == 1 && runLen > 1)) w_ -= k;
  put('?');
}

inline void Digester::wordChars(size_t ws) {
  char* const b = b_;
  const size_t n = n_;
  size_t r = r_, w = w_;
  while (r < n) {
    // Runs of letters are the common case, lower-cased by setting the ASCII
    // case bit; the output never overtakes the input, so the stores need no
    // bound check.
    while (r < n && isAlpha(b[r])) b[w++] = static_cast<char>(b[r++] | 0x20);
    if (r >= n) break;
    char c = b[r];
    if (isDigit(c)) {
      r_ = r;
      w_ = w;
      hexRun(ws);
      r = r_;
      w = w_;
      continue;
    }
    if (!isWord(c)) break;
    b[w++] = lower(c);
    ++r;
    if (c == '_') {
      size_t p = r;
      while (p < n && isHexLetter(b[p])) ++p;
      if (p > r && p < n && isDigit(b[p])) {
        r_ = r;
        w_ = w;
        hexRun(ws);
        r = r_;
        w = w_;
      }
    }
  }
  r_ = r;
  w_ = w;
}

inline bool Digester::collapsiblePrefix() {
  const Settings& s = *set_;
  if (!s.prefixFirst[u8(b_[r_])]) return false;
  for (const auto& p : s.prefixes) {
    if (p.empty() || n_ - r_ < p.size()) continue;
    bool match = true;
    for (size_t i = 0; i < p.size(); ++i) {
      if (lower(b_[r_ + i]) != lower(p[i])) {
        match = false;
        break;
      }
    }
    if (!match) continue;
    for (char c : p) put(c);
    r_ += p.size();
    if (r_ < n_ && isWord(b_[r_])) {
      while (r_ < n_ && isWord(b_[r_])) ++r_;
      put('?');
    }
    return true;
  }
  return false;
}

inline bool Digester::cstarLiteral() {
  // UUIDs 8-4-4-4-12.
  static constexpr int kGroups[5] = {8, 4, 4, 4, 12};
  size_t p = r_;
  for (int g = 0; g < 5; ++g) {
    for (int i = 0; i < kGroups[g]; ++i, ++p) {
      if (p >= n_ || !isHex(b_[p])) return false;
    }
    if (g < 4) {
      if (p >= n_ || b_[p] != '-') return false;
      ++p;
    }
  }
  if (p < n_ && isWord(b_[p])) return false;
  r_ = p;
  put('?');
  return true;
}

inline void Digester::word(Frame& f) {
  size_t ws = w_;
  if (cs_ && cstarLiteral()) return;
  if (!collapsiblePrefix()) wordChars(ws);
  if (w_ == ws) return;
  afterWord(f, ws);
}

inline void Digester::afterWord(Frame& f, size_t ws) {
  // Literal keywords compared on the output's ending.
  char last = b_[w_ - 1];
  if (last == 'l' && w_ >= 4 && std::memcmp(b_ + w_ - 4, "null", 4) == 0) {
    if (w_ >= 5 && b_[w_ - 5] == '=') {
      replaceTail(4);
    } else if (w_ >= 6 && b_[w_ - 5] == ' ' && b_[w_ - 6] == '=') {
      replaceTail(4);
    } else if (cs_) {
      replaceTail(4);
    }
  } else if (last == 'e') {
    if (w_ > 5 && std::memcmp(b_ + w_ - 4, "true", 4) == 0) {
      replaceTail(4);
    } else if (w_ > 6 && std::memcmp(b_ + w_ - 5, "false", 5) == 0) {
      replaceTail(5);
    }
  }
  if (w_ > ws) {
    std::string_view wd(b_ + ws, w_ - ws);
    track(f, wd, ws);
    if (pg_ && is(wd, "start_replication")) startReplication();
  }
  if (truncating_ && w_ > maxOut_) {
    // Drop the word that crossed the limit and the character before it.
    while (w_ > 0 && (isLower(b_[w_ - 1]) || b_[w_ - 1] == '_' || b_[w_ - 1] == '?')) --w_;
    if (w_ > 0) --w_;
    halted_ = true;
    cutByLimit_ = true;
  }
}

inline void Digester::startReplication() {
  size_t save = r_;
  skipSpaces();
  if (r_ + 4 <= n_ && ieq(b_ + r_, "slot") && (r_ + 4 == n_ || !isWord(b_[r_ + 4]))) {
    r_ = save;
    return;
  }
  size_t tokStart = r_;
  while (r_ < n_ && !isSpace(b_[r_])) ++r_;
  if (r_ == tokStart) {
    r_ = save;
    return;
  }
  // The token is at least one byte; with no white space before it there is
  // no room for the separating space without overtaking the input.
  if (r_ - w_ >= 2) put(' ');
  put('?');
}

inline void Digester::track(Frame& f, std::string_view wd, size_t ws) {
  Stmt& st = f.st;
  if (st.first == First::None) {
    if (is(wd, "select")) {
      st.first = First::Select;
      st.selStart = w_;
      st.selDepth = f.depth;
    } else if (is(wd, "explain")) {
      st.first = First::Explain;
    } else if (is(wd, "update")) {
      st.first = First::Update;
    } else if (is(wd, "insert") || is(wd, "replace")) {
      st.first = First::Insert;
    } else {
      st.first = First::Other;
    }
    return;
  }
  if (wd.size() < 3 || wd.size() > 9) return;
  // Dispatch on the first letter so that ordinary names cost one switch.
  switch (wd[0]) {
    case 's':
      if (is(wd, "select")) {
        if (st.first == First::Explain && st.selStart == npos && f.depth == 0) {
          st.selStart = w_;
          st.selDepth = f.depth;
        }
      } else if (is(wd, "set")) {
        if (st.first == First::Update && f.depth == 0 && st.setStart == npos) {
          st.setStart = w_;
        } else if (st.first == First::Insert && !st.sawParen && insertStrip()) {
          putBounded(" <columns>");
          endInsert();
        }
      }
      return;
    case 'f':
      if (is(wd, "from")) {
        if (st.selStart != npos && st.selEnd == npos && f.depth == st.selDepth) st.selEnd = ws;
      } else if (is(wd, "for") || is(wd, "fetch")) {
        whereEnd(f, ws);
      }
      return;
    case 'w':
      if (is(wd, "where")) {
        if (f.depth != 0) return;
        if (st.setStart != npos && st.setEnd == npos) st.setEnd = ws;
        if (st.whereStart == npos) st.whereStart = w_;
      } else if (is(wd, "window")) {
        whereEnd(f, ws);
      }
      return;
    case 'l':
      if (is(wd, "limit") || is(wd, "lock")) whereEnd(f, ws);
      return;
    case 'g':
      if (is(wd, "group")) whereEnd(f, ws);
      return;
    case 'o':
      if (is(wd, "order") || is(wd, "offset")) whereEnd(f, ws);
      return;
    case 'h':
      if (is(wd, "having")) whereEnd(f, ws);
      return;
    case 'u':
      if (is(wd, "union")) whereEnd(f, ws);
      return;
    case 'i':
      if (is(wd, "intersect") || is(wd, "into")) whereEnd(f, ws);
      return;
    case 'e':
      if (is(wd, "except")) whereEnd(f, ws);
      return;
    case 'p':
      if (is(wd, "procedure")) whereEnd(f, ws);
      return;
    default:
      return;
  }
}

inline bool Digester::inListStart() const {
  // Output ends with "in(" or "in (" not preceded by a word character.
  size_t e = w_ - 1;  // the "(" just written
  if (e >= 1 && b_[e - 1] == ' ') --e;
  if (e < 2 || b_[e - 1] != 'n' || b_[e - 2] != 'i') return false;
  return e == 2 || !isWord(b_[e - 3]);
}

inline bool Digester::valuesStart() const {
  size_t e = w_ - 1;
  if (e >= 1 && b_[e - 1] == ' ') --e;
  auto endsAt = [&](std::string_view s) {
    return e >= s.size() && std::memcmp(b_ + e - s.size(), s.data(), s.size()) == 0;
  };
  return endsAt("value") || endsAt("values") || endsAt("field");
}

inline void Digester::openParen(Frame& f) {
  Stmt& st = f.st;
  put('(');
  ++r_;
  ++f.depth;
  if (st.first == First::Insert && !st.sawParen) {
    st.sawParen = true;
    if (insertStrip()) {
      putBounded("...)");
      endInsert();
      return;
    }
  }
  if (inListStart()) {
    inList(f);
    return;
  }
  if (valuesStart()) {
    valuesList(f);
    return;
  }
  size_t p = r_;
  while (p < n_ && isSpace(b_[p])) ++p;
  if (peekSelect(p)) {
    r_ = p;
    subquery(f);
  }
}

inline void Digester::listWritten(Frame& f) {
  Stmt& st = f.st;
  if (st.lastListEnd != npos && st.lastListEnd <= w_) {
    size_t len = w_ - st.lastListEnd;
    if (len > 0 && len <= st.lastListEnd - st.start &&
        std::memcmp(b_ + st.lastListEnd - len, b_ + st.lastListEnd, len) == 0) {
      w_ = st.lastListEnd;
    }
  }
  st.lastListEnd = w_;
}

inline void Digester::subquery(Frame& f) {
  if (subDepth_ >= kMaxSubqueryDepth) return;  // digested inline instead
  ++subDepth_;
  Frame sf;
  sf.sub = true;
  sf.base = w_;
  sf.st.start = w_;
  runFrame(sf);
  bool cut = truncating_ && (r_ >= lim_ || halted_) && !(r_ < n_ && b_[r_] == ')');
  finishStatement(sf);
  if (cut && !insertEnded_) {
    size_t sp = w_;
    while (sp > sf.base && b_[sp - 1] != ' ') --sp;
    if (sp > sf.base) w_ = sp - 1;
  }
  --subDepth_;
  if (!halted_) listWritten(f);
}

inline bool Digester::positionalParam(size_t& p) const {
  if (p + 1 < n_ && b_[p] == '$' && isDigit(b_[p + 1])) {
    p += 1;
    while (p < n_ && isDigit(b_[p])) ++p;
    return true;
  }
  return false;
}

inline void Digester::inList(Frame& f) {
  bool seen = false;
  bool first = true;
  for (;; first = false) {
    skipSpacesAndComments();
    if (r_ >= n_) break;
    char c = b_[r_];
    size_t p = r_;
    if (c == '?' || c == ',') {
      ++r_;
      seen = true;
      continue;
    }
    if (c == '\'' || (c == '"' && !ansi_)) {
      r_ = skipQuoted(r_, c);
      seen = true;
      continue;
    }
    if (c == '+' || c == '-' || c == '.') {
      size_t e = numberEnd(c == '.' ? r_ : r_ + 1);
      if (e == npos) break;
      r_ = e;
      seen = true;
      continue;
    }
    if (pg_ && c == '$') {
      if (positionalParam(p)) {
        r_ = p;
        seen = true;
        continue;
      }
      size_t save = r_;
      size_t w0 = w_;
      if (dollarLiteral()) {
        w_ = w0;
        seen = true;
        continue;
      }
      r_ = save;
      break;
    }
    if (pg_ && c == '(') {
      size_t q = r_ + 1;
      if (positionalParam(q) && q < n_ && b_[q] == ')') {
        r_ = q + 1;
        seen = true;
        continue;
      }
      break;
    }
    if (!isWord(c)) break;
    if (isDigit(c)) {
      size_t e = numberEnd(r_);
      if (e != npos) {
        r_ = e;
        seen = true;
        continue;
      }
    } else if (r_ + 1 < n_ && b_[r_ + 1] == '\'' &&
               (lower(c) == 'e' || lower(c) == 'b' || lower(c) == 'x' || lower(c) == 'n')) {
      // A prefixed string literal (escape, bit, hex or national string).
      r_ = skipQuoted(r_ + 1, '\'');
      seen = true;
      continue;
    }
    if (first && peekSelect(r_)) {
      subquery(f);
      return;
    }
    size_t e = r_;
    while (e < n_ && isWord(b_[e])) ++e;
    if (e - r_ == 4 && ieq(b_ + r_, "null")) {
      r_ = e;
      seen = true;
      continue;
    }
    while (r_ < e) put(b_[r_++]);
  }
  if (seen) put('?');
  if (r_ < n_ && b_[r_] == ')') {
    put(')');
    ++r_;
    if (f.depth > 0) --f.depth;
  }
  listWritten(f);
}

inline void Digester::valuesList(Frame& f) {
  int depth = 1;
  bool nonEmpty = false;
  bool endComma = false;
  size_t p = r_;
  size_t lastEnd = r_;
  while (p < n_) {
    char c = b_[p];
    if (isSpace(c)) {
      ++p;
      continue;
    }
    if (c == '/' && p + 1 < n_ && b_[p + 1] == '*') {
      const void* e = p + 2 < n_ ? memmem(b_ + p + 2, n_ - p - 2, "*/", 2) : nullptr;
      p = e ? static_cast<size_t>(static_cast<const char*>(e) - b_) + 2 : n_;
      continue;
    }
    if (c == '-' && p + 2 < n_ && b_[p + 1] == '-' && isSpace(b_[p + 2])) {
      const void* e = memchr(b_ + p, '\n', n_ - p);
      p = e ? static_cast<size_t>(static_cast<const char*>(e) - b_) + 1 : n_;
      continue;
    }
    if (c == '\'' || (c == '"' && !ansi_)) {
      if (depth == 0 && c == '"') break;
      p = skipQuoted(p, c);
      if (depth > 0) nonEmpty = true;
      endComma = false;
      lastEnd = p;
      continue;
    }
    if (depth == 0) {
      if (c == ',') {
        endComma = true;
      } else if (c == '(') {
        ++depth;
        endComma = false;
      } else if (c == ')' || isWord(c) || c == '"' || c == '`' || std::strchr("#*+-/<=>%;", c) != nullptr ||
                 (c == '!' && p + 1 < n_ && b_[p + 1] == '=')) {
        break;
      } else {
        endComma = false;
      }
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else {
      nonEmpty = true;
    }
    ++p;
    lastEnd = p;
  }
  // An unterminated group runs to the end of the text; nothing after it is
  // read, so the closing text may be written past the read position.
  r_ = (depth > 0) ? n_ : lastEnd;
  if (nonEmpty) put('?');
  put(')');
  if (endComma) put(',');
  if (f.depth > 0) --f.depth;
  listWritten(f);
}

inline bool Digester::arrayBracket() {
  // "[" right after "array" (optionally one space), not part of a longer word.
  size_t e = w_;
  if (e >= 1 && b_[e - 1] == ' ') --e;
  if (e < 5 || std::memcmp(b_ + e - 5, "array", 5) != 0) return false;
  if (e > 5 && isWord(b_[e - 6])) return false;
  size_t p = r_ + 1;
  int depth = 1;
  bool mark = false;
  while (p < n_) {
    char c = b_[p];
    if (c == '\'' || c == '"') {
      size_t q = skipQuoted(p, c);
      for (size_t i = p; i < q && i < n_; ++i) mark |= isDigit(b_[i]);
      p = q;
      continue;
    }
    if (c == '[') {
      ++depth;
      mark = true;
    } else if (c == ']') {
      if (--depth == 0) break;
    } else if (isDigit(c)) {
      mark = true;
    }
    ++p;
  }
  put('[');
  if (mark) put('?');
  if (p < n_) {
    put(']');
    r_ = p + 1;
  } else {
    r_ = n_;
  }
  return true;
}

inline void Digester::semicolon(Frame& f) {
  finishStatement(f);
  put(';');
  ++r_;
  if (!f.sub && (flags_ & kTruncateMultiStmt) && restStart_ == npos) restStart_ = w_;
  f.depth = 0;
  f.st = Stmt{};
  f.st.start = w_;
}

inline void Digester::finishStatement(Frame& f) {
  Stmt& st = f.st;
  if (st.whereStart != npos && st.whereStart <= w_ && applies(whereSw_, set_->where.get())) {
    if (st.whereEnd != npos && st.whereEnd <= w_) {
      if (st.whereEnd - st.whereStart > 14) replace(st.whereStart, st.whereEnd, " <conditions> ");
    } else if (w_ - st.whereStart > 13) {
      w_ = st.whereStart;
      putBounded(" <conditions>");
    }
  }
  size_t s = npos, e = npos;
  if (st.first == First::Update) {
    if (st.setStart != npos && applies(updSw_, set_->updateCols.get())) {
      s = st.setStart;
      e = st.setEnd;
    }
  } else if (st.first == First::Select || st.first == First::Explain) {
    if (st.selStart != npos && applies(selSw_, set_->selectCols.get())) {
      s = st.selStart;
      e = st.selEnd;
    }
  }
  if (s != npos && s <= w_) {
    if (e != npos && e <= w_) {
      if (e - s >= 12) replace(s, e, " <columns> ");
    } else if (w_ - s >= 10) {
      w_ = s;
      putBounded(" <columns>");
    } else {
      w_ = s;
    }
  }
}

}  // namespace bf::digest::detail
