/*
 * Turns option text into typed values and back again. An integer text loses its sign first (signed
 * kinds only), then has its base chosen from the prefix and its digits read as a 64-bit magnitude,
 * and only then is it checked against the width of the target. The PlainValue setters for numbers,
 * flags and durations write through their pointer only after parsing succeeded, so a rejected text
 * leaves the old value in place. StringChoose and StringSlice likewise change nothing when Set
 * fails.
 */
#include "config/values.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "common/format.h"
#include "common/panic.h"
#include "common/text.h"

namespace bf::config {

using detail::lower;
using detail::splitComma;

namespace {

const Error kParseError("parse error");
const Error kRangeError("value out of range");

// Digits of an unsigned number in the given base; underscores are not allowed.
Result<std::uint64_t> parseDigits(std::string_view s, int base) {
  if (s.empty()) return kParseError;
  std::uint64_t v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec == std::errc::result_out_of_range) {
    // Only a well-formed number may report a range error.
    for (char c : s) {
      // Maps each character to its digit value, with 99 standing above every base used here. In
      // base 10, "99999999999999999999x" overflows, but x counts as 33, so the text is reported as
      // a parse error and not as out of range.
      int d = std::isdigit(static_cast<unsigned char>(c))   ? c - '0'
              : std::isalpha(static_cast<unsigned char>(c)) ? std::tolower(c) - 'a' + 10
                                                            : 99;
      if (d >= base) return kParseError;
    }
    return kRangeError;
  }
  // from_chars stops quietly at the first character that is no digit, so "12a" is caught only by
  // comparing the end pointer. Signs are refused here too, which makes "+-5" and "0x-1" parse
  // errors.
  if (ec != std::errc() || ptr != s.data() + s.size()) return kParseError;
  return v;
}

// The magnitude of an integer text with an optional base prefix.
Result<std::uint64_t> parseMagnitude(std::string_view s) {
  // A lone "0" must skip this branch: the leading-zero rule would strip it to an empty text, which
  // fails.
  if (s.size() >= 2 && s[0] == '0') {
    const char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (p == 'x') return parseDigits(s.substr(2), 16);
    if (p == 'o') return parseDigits(s.substr(2), 8);
    if (p == 'b') return parseDigits(s.substr(2), 2);
    // "010" is read as octal 10, giving 8, while "08" is a parse error.
    return parseDigits(s.substr(1), 8);
  }
  return parseDigits(s, 10);
}

}  // namespace

namespace detail {

std::string lower(std::string_view s) { return AsciiLower(s); }

// A text with n commas gives n + 1 pieces: "a,,b" yields "a", "" and "b", and an empty text yields
// one empty piece.
std::vector<std::string> splitComma(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t pos = text.find(',', start);
    out.emplace_back(text.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return out;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Text forms

std::string formatFloat(double v) {
  // Non-finite values leave first because their text has no exponent for the code below to read.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // The shortest round-trip digits decide between plain and exponent form:
  // exponent form below 1e-4 and from 1e+06 on.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, end);
  // For 8000 the scientific text is "8e+03", so exp is 3 and the plain form is used; 1000000 gives
  // exp 6 and stays "1e+06".
  const int exp = std::atoi(sci.c_str() + sci.find('e') + 1);
  if (exp < -4 || exp >= 6) return sci;
  auto [fend, fec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fend);
}

Result<std::int64_t> parseInt(std::string_view text, int bits) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  auto mag = parseMagnitude(s);
  if (!mag) return mag.error();
  // Needs bits from 1 to 64. For 32 bits the limit is 2147483648, which is allowed as a magnitude
  // only with a minus sign.
  const std::uint64_t limit = std::uint64_t{1} << (bits - 1);
  if (neg) {
    if (*mag > limit) return kRangeError;
    // Negating while still unsigned avoids signed overflow for the smallest value, whose magnitude
    // has no positive int64_t counterpart.
    return static_cast<std::int64_t>(0 - *mag);
  }
  if (*mag >= limit) return kRangeError;
  return static_cast<std::int64_t>(*mag);
}

Result<std::uint64_t> parseUint(std::string_view text, int bits) {
  auto mag = parseMagnitude(text);
  if (!mag) return mag.error();
  // Shifting a 64-bit value by 64 is undefined, so the full width relies on the range check in
  // parseDigits.
  if (bits < 64 && *mag >= (std::uint64_t{1} << bits)) return kRangeError;
  return *mag;
}

Result<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return kParseError;
}

namespace {

Result<double> parseFloat(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  const std::string l = lower(s);
  if (l == "inf" || l == "infinity") return neg ? -HUGE_VAL : HUGE_VAL;
  if (l == "nan") return std::nan("");
  // from_chars would itself accept a minus sign or a nan form, so this check stops texts such as
  // "--1" once the first sign is gone.
  if (s.empty() || !(std::isdigit(static_cast<unsigned char>(s[0])) || s[0] == '.')) return kParseError;
  double v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // Tested before the range error so that "1e999x" is a parse error, while "1e999" is out of
  // range.
  if (ptr != s.data() + s.size()) return kParseError;
  if (ec == std::errc::result_out_of_range) return kRangeError;
  if (ec != std::errc()) return kParseError;
  return neg ? -v : v;
}

}  // namespace

namespace detail {

template <>
Status PlainValue<bool>::set(std::string_view t) {
  auto r = parseBool(t);
  if (!r) return r.error();
  *p_ = *r;
  return {};
}
template <>
std::string PlainValue<bool>::string() const {
  return *p_ ? "true" : "false";
}

template <>
Status PlainValue<double>::set(std::string_view t) {
  auto r = parseFloat(t);
  if (!r) return r.error();
  *p_ = *r;
  return {};
}
template <>
std::string PlainValue<double>::string() const {
  return formatFloat(*p_);
}

template <>
Status PlainValue<Duration>::set(std::string_view t) {
  auto r = Duration::parse(t);
  // Whatever reason Duration gives is replaced by the common parse error.
  if (!r) return kParseError;
  *p_ = *r;
  return {};
}
template <>
std::string PlainValue<Duration>::string() const {
  return p_->toString();
}

template <>
Status PlainValue<std::string>::set(std::string_view t) {
  *p_ = std::string(t);
  return {};
}
template <>
std::string PlainValue<std::string>::string() const {
  return *p_;
}

template <>
Status PlainValue<int>::set(std::string_view t) {
  // The width of 32 bounds the result before it is narrowed to int.
  auto r = parseInt(t, 32);
  if (!r) return r.error();
  *p_ = static_cast<int>(*r);
  return {};
}
template <>
std::string PlainValue<int>::string() const {
  return std::to_string(*p_);
}

template <>
Status PlainValue<std::int64_t>::set(std::string_view t) {
  auto r = parseInt(t, 64);
  if (!r) return r.error();
  *p_ = *r;
  return {};
}
template <>
std::string PlainValue<std::int64_t>::string() const {
  return std::to_string(*p_);
}

template <>
Status PlainValue<unsigned>::set(std::string_view t) {
  auto r = parseUint(t, 32);
  if (!r) return r.error();
  *p_ = static_cast<unsigned>(*r);
  return {};
}
template <>
std::string PlainValue<unsigned>::string() const {
  return std::to_string(*p_);
}

template <>
Status PlainValue<std::uint64_t>::set(std::string_view t) {
  auto r = parseUint(t, 64);
  if (!r) return r.error();
  *p_ = *r;
  return {};
}
template <>
std::string PlainValue<std::uint64_t>::string() const {
  return std::to_string(*p_);
}

}  // namespace detail

// ---------------------------------------------------------------------------
// StringChoose and StringSlice

StringChoose::StringChoose(std::string defaultWord, const std::vector<std::string>& others)
    : chosen_(std::move(defaultWord)) {
  // emplace keeps the first entry, so repeating the default word or another word has no effect.
  words_.emplace(chosen_, 0);
  for (const auto& w : others) words_.emplace(w, 0);
}

StringChoose::StringChoose(std::map<std::string, std::int64_t> words, std::string defaultWord)
    : words_(words.begin(), words.end()), chosen_(std::move(defaultWord)) {
  // Tests chosen_ because defaultWord has already been moved from.
  if (words_.find(chosen_) == words_.end()) panic("Invalid StringChoose map default option [" + chosen_ + "]");
}

Status StringChoose::Set(std::string_view word) {
  // The match is exact and case-sensitive; the map's transparent comparison lets it search without
  // building a string.
  auto it = words_.find(word);
  if (it == words_.end()) return Error("value not allowed");
  chosen_ = it->first;
  return {};
}

std::int64_t StringChoose::Int() const {
  auto it = words_.find(chosen_);
  return it == words_.end() ? 0 : it->second;
}

Status StringSlice::Set(std::string_view text) {
  std::vector<std::string> words;
  for (auto& w : splitComma(text))
    if (!w.empty()) words.push_back(std::move(w));
  // The new list is built aside, so "," fails and keeps the previous words. Spaces are not
  // trimmed: "a, b" stores " b" with its space.
  if (words.empty()) return Error("empty list");
  words_ = std::move(words);
  return {};
}

// An empty list gives an empty text, which Set would refuse if it were passed back.
std::string StringSlice::String() const {
  std::string out;
  for (std::size_t i = 0; i < words_.size(); ++i) {
    if (i > 0) out += ',';
    out += words_[i];
  }
  return out;
}

}  // namespace bf::config
