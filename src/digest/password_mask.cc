#include "digest/password_mask.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "digest/char_class.h"

namespace bf::digest {

namespace {

using detail::ieq;
using detail::isDigit;
using detail::isSpace;
using detail::isWord;
using detail::lower;

bool mentionsPassword(std::string_view t) {
  if (t.size() < 8) return false;
  const char* b = t.data();
  const std::size_t last = t.size() - 8;
  for (std::size_t i = 0; i <= last; ++i) {
    if ((b[i] | 0x20) == 'p' && ieq(b + i, "password")) return true;
  }
  return false;
}

bool wordStart(char c) {
  return isWord(c) && !isDigit(c);
}

// A lexer of PostgreSQL's SQL, enough to find literals, words and statement ends.
class Lexer {
public:
  enum Kind { End, Word, Literal, Semicolon, Other };
  struct Token {
    Kind kind = End;
    std::size_t begin = 0;
    std::size_t end = 0;
  };

  /// `plainEscapes`: whether a backslash escapes in plain '' strings, as with
  /// standard_conforming_strings off; in E'' strings it always does.
  Lexer(std::string_view t, bool plainEscapes) : b_(t.data()), n_(t.size()), plainEscapes_(plainEscapes) {}

  Token next() {
    skipSpaceAndComments();
    Token tok;
    tok.begin = p_;
    if (p_ >= n_) return tok;
    const char c = b_[p_];
    if (c == '\'') {
      p_ = quotedEnd(p_, '\'', plainEscapes_);
      tok.kind = Literal;
    } else if ((lower(c) == 'e') && p_ + 1 < n_ && b_[p_ + 1] == '\'') {
      p_ = quotedEnd(p_ + 1, '\'', true);
      tok.kind = Literal;
    } else if ((lower(c) == 'b' || lower(c) == 'x' || lower(c) == 'n') && p_ + 1 < n_ && b_[p_ + 1] == '\'') {
      p_ = quotedEnd(p_ + 1, '\'', plainEscapes_);
      tok.kind = Literal;
    } else if (lower(c) == 'u' && p_ + 2 < n_ && b_[p_ + 1] == '&' && b_[p_ + 2] == '\'') {
      p_ = quotedEnd(p_ + 2, '\'', false);
      tok.kind = Literal;
    } else if (c == '$' && dollarQuote()) {
      tok.kind = Literal;
    } else if (c == '"' || (lower(c) == 'u' && p_ + 2 < n_ && b_[p_ + 1] == '&' && b_[p_ + 2] == '"')) {
      p_ = quotedEnd(c == '"' ? p_ : p_ + 2, '"', false);
      tok.kind = Other;  // an identifier, never a keyword
    } else if (wordStart(c)) {
      while (p_ < n_ && (isWord(b_[p_]) || b_[p_] == '$')) ++p_;
      tok.kind = Word;
    } else if (c == ';') {
      ++p_;
      tok.kind = Semicolon;
    } else {
      ++p_;
      tok.kind = Other;
    }
    tok.end = p_;
    return tok;
  }

  /// Whether anything but white space lies between two positions.
  bool commentBetween(std::size_t from, std::size_t to) const {
    for (std::size_t q = from; q < to; ++q) {
      if (!isSpace(b_[q])) return true;
    }
    return false;
  }

  std::size_t pos() const { return p_; }
  void seek(std::size_t p) { p_ = p; }

private:
  // One past the closing quote q of a literal whose opening quote is at p.
  // A doubled quote continues it; with `escapes`, so does a quote after a
  // backslash.
  std::size_t quotedEnd(std::size_t p, char q, bool escapes) const {
    ++p;
    while (p < n_) {
      const char c = b_[p];
      if (c == '\\' && escapes) {
        p += 2;
        continue;
      }
      if (c == q) {
        if (p + 1 < n_ && b_[p + 1] == q) {
          p += 2;
          continue;
        }
        return p + 1;
      }
      ++p;
    }
    return n_;
  }

  // $$...$$ or $tag$...$tag$ at p_; false for anything else ($1).
  bool dollarQuote() {
    std::size_t q = p_ + 1;
    if (q < n_ && b_[q] != '$') {
      if (!wordStart(b_[q])) return false;
      while (q < n_ && isWord(b_[q])) ++q;
      if (q >= n_ || b_[q] != '$') return false;
    }
    if (q >= n_) return false;
    const std::size_t tagLen = q + 1 - p_;
    const std::size_t body = q + 1;
    const void* hit = body < n_ ? ::memmem(b_ + body, n_ - body, b_ + p_, tagLen) : nullptr;
    p_ = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - b_) + tagLen : n_;
    return true;
  }

  void skipSpaceAndComments() {
    for (;;) {
      while (p_ < n_ && isSpace(b_[p_])) ++p_;
      if (p_ + 1 < n_ && b_[p_] == '-' && b_[p_ + 1] == '-') {
        const void* nl = std::memchr(b_ + p_, '\n', n_ - p_);
        p_ = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - b_) + 1 : n_;
      } else if (p_ + 1 < n_ && b_[p_] == '/' && b_[p_ + 1] == '*') {
        // Block comments nest.
        int depth = 0;
        while (p_ < n_) {
          if (p_ + 1 < n_ && b_[p_] == '/' && b_[p_ + 1] == '*') {
            ++depth;
            p_ += 2;
          } else if (p_ + 1 < n_ && b_[p_] == '*' && b_[p_ + 1] == '/') {
            p_ += 2;
            if (--depth == 0) break;
          } else {
            ++p_;
          }
        }
      } else {
        return;
      }
    }
  }

  const char* b_;
  std::size_t n_;
  bool plainEscapes_;
  std::size_t p_ = 0;
};

bool isWordToken(std::string_view t, const Lexer::Token& tok, std::string_view lowerWord) {
  return tok.kind == Lexer::Word && tok.end - tok.begin == lowerWord.size() && ieq(t.data() + tok.begin, lowerWord);
}

// Adds the spans of the password literals of role statements, as read with
// or without backslash escapes in plain strings.
void findPasswordLiterals(std::string_view t, bool plainEscapes,
                          std::vector<std::pair<std::size_t, std::size_t>>& spans) {
  Lexer lex(t, plainEscapes);
  int index = 0;  // significant tokens so far in this statement
  bool roleStatement = false;
  for (;;) {
    const Lexer::Token tok = lex.next();
    if (tok.kind == Lexer::End) break;
    if (tok.kind == Lexer::Semicolon) {
      index = 0;
      roleStatement = false;
      continue;
    }
    if (index == 0) {
      roleStatement = isWordToken(t, tok, "create") || isWordToken(t, tok, "alter");
    } else if (index == 1 && roleStatement) {
      roleStatement = isWordToken(t, tok, "role") || isWordToken(t, tok, "user") || isWordToken(t, tok, "group");
    } else if (roleStatement && isWordToken(t, tok, "password")) {
      const std::size_t after = lex.pos();
      const Lexer::Token lit = lex.next();
      if (lit.kind != Lexer::Literal) {
        lex.seek(after);
      } else {
        std::size_t end = lit.end;
        // Literals separated only by white space continue one another.
        for (;;) {
          const std::size_t save = lex.pos();
          const Lexer::Token more = lex.next();
          if (more.kind != Lexer::Literal || lex.commentBetween(save, more.begin)) {
            lex.seek(save);
            break;
          }
          end = more.end;
        }
        spans.emplace_back(lit.begin, end);
      }
    }
    ++index;
  }
}

}  // namespace

bool MaskPasswords(std::string& text) {
  if (!mentionsPassword(text)) return false;
  // The server's reading of plain strings depends on a setting the agent
  // cannot see: mask what either reading takes for a password.
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  findPasswordLiterals(text, false, spans);
  findPasswordLiterals(text, true, spans);
  if (spans.empty()) return false;
  std::sort(spans.begin(), spans.end());
  std::vector<std::pair<std::size_t, std::size_t>> merged;
  for (const auto& sp : spans) {
    if (!merged.empty() && sp.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, sp.second);
    } else {
      merged.push_back(sp);
    }
  }
  for (auto it = merged.rbegin(); it != merged.rend(); ++it) {
    text.replace(it->first, it->second - it->first, kPasswordMask);
  }
  return true;
}

}  // namespace bf::digest
