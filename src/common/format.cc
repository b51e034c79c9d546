/*
 * Turns a printf-like format string and a list of tagged arguments into text. formatArgs scans the
 * format once, collects flags, width and precision into a Spec, and passes each verb with the next
 * argument to formatOne, which picks a text by verb and argument kind and hands it to pad.
 * Mismatches do not fail the call: a wrong verb, a missing argument or a surplus one appears in
 * the output as a "%!" marker. printArgs joins arguments without a format, and quote makes the
 * escaped, double-quoted form that the q verb also uses.
 */
#include "common/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace bf {

namespace fmt_detail {
namespace {

// Prefers the text held by the argument itself and falls back to the view when that is empty. The
// result points into the argument or into what its view refers to, so it must not outlive them.
std::string_view textOf(const Arg& a) {
  return a.owned.empty() ? a.s : std::string_view(a.owned);
}

// The options of one verb. For width and prec, -1 means not given, which differs from an explicit
// precision of 0.
struct Spec {
  bool minus = false, plus = false, zero = false, space = false, sharp = false;
  int width = -1;
  int prec = -1;
};

// Encodes one code point as one to four bytes: a lead byte that shows the length, then six bits
// per following byte. For example 0xE9 becomes 0xC3 0xA9.
void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Length of a valid UTF-8 sequence starting at s[i], or 0 if invalid.
std::size_t utf8Len(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  // 0xC0 and 0xC1 are not accepted as lead bytes, since they could only begin an overlong form of
  // an ASCII character. ASCII itself also gives 0 here, so quote() calls this just for bytes from
  // 0x80 up.
  std::size_t n = c >= 0xF0 && c < 0xF5 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  // The length is checked before the following bytes are read, so a sequence cut off by the end of
  // the text gives 0.
  if (n == 0 || i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  return n;
}

// Appends body, filled up to the width. Width counts bytes, not characters. The minus flag wins
// over the zero flag, and zeros are used for numeric bodies only, so "%05s" fills with spaces.
void pad(std::string& out, std::string_view body, const Spec& sp, bool numeric) {
  const int len = static_cast<int>(body.size());
  // An unset width of -1 also ends here, as no length is below 0.
  if (sp.width <= len) {
    out += body;
    return;
  }
  const std::size_t fill = static_cast<std::size_t>(sp.width - len);
  if (sp.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (sp.zero && numeric) {
    // Zeros go after the sign.
    std::size_t signLen = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    // With width 6, "-42" becomes "-00042".
    out += body.substr(0, signLen);
    out.append(fill, '0');
    out += body.substr(signLen);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

// Builds sign, base prefix and digits from a magnitude and a separate sign, so the full unsigned
// 64-bit range fits. Precision is a minimum digit count: 7 with neg set and precision 3 gives
// "-007".
std::string integerText(bool neg, std::uint64_t mag, int base, bool upper, const Spec& sp) {
  // Base 2 needs the most room, 64 digits for a 64-bit value.
  char buf[72];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, mag, base);
  std::string digits(buf, p);
  if (upper)
    for (auto& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (sp.prec >= 0 && static_cast<int>(digits.size()) < sp.prec)
    digits.insert(0, static_cast<std::size_t>(sp.prec) - digits.size(), '0');
  std::string prefix;
  if (sp.sharp) {
    if (base == 16) prefix = upper ? "0X" : "0x";
    if (base == 8) prefix = "0";
    if (base == 2) prefix = "0b";
  }
  std::string sign = neg ? "-" : sp.plus ? "+" : sp.space ? " " : "";
  return sign + prefix + digits;
}

std::string floatText(double d, char verb, const Spec& sp) {
  // NaN and the infinities leave early, because the library calls below would spell them in their
  // own way.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? (sp.plus ? "+Inf" : "+Inf") : "-Inf";
  char buf[512];
  std::to_chars_result r{};
  // A g verb with an explicit precision skips this branch and goes to snprintf below.
  if (verb == 'v' || ((verb == 'g' || verb == 'G') && sp.prec < 0)) {
    // Shortest form that reads back the same value; exponent for large or tiny magnitudes.
    const double a = std::fabs(d);
    // Zero is excluded because it is below 1e-4 but should print as "0". 0.00001 takes the
    // exponent form, "1e-05", while 1e20 is still written out in full.
    if (a != 0 && (a < 1e-4 || a >= 1e21)) {
      r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    } else {
      r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    }
    std::string s(buf, r.ptr);
    // Go writes exponents with at least two digits: 1e-05, 1e+21.
    if (auto e = s.find('e'); e != std::string::npos) {
      std::string mant = s.substr(0, e);
      std::string ex = s.substr(e + 1);
      char sign = '+';
      if (!ex.empty() && (ex[0] == '-' || ex[0] == '+')) {
        sign = ex[0];
        ex.erase(0, 1);
      }
      if (ex.size() < 2) ex.insert(0, "0");
      s = mant + "e" + sign + ex;
    }
    if (sp.plus && d >= 0) s.insert(0, "+");
    return s;
  }
  // The default of 6 serves the e and f forms; g gets here only with a precision of its own.
  const int prec = sp.prec < 0 ? 6 : sp.prec;
  switch (verb) {
    case 'e':
    case 'E':
      std::snprintf(buf, sizeof buf, sp.plus ? "%+.*e" : "%.*e", prec, d);
      break;
    case 'g':
    case 'G':
      std::snprintf(buf, sizeof buf, sp.plus ? "%+.*g" : "%.*g", prec, d);
      break;
    default:
      std::snprintf(buf, sizeof buf, sp.plus ? "%+.*f" : "%.*f", prec, d);
      break;
  }
  std::string s(buf);
  // The upper-case verbs share the lower-case conversions above, so the exponent letter is raised
  // afterwards.
  if (verb == 'E' || verb == 'G')
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Marks an argument whose kind does not suit the verb: "%d" given the text "hi" yields "%!d(hi)".
// Callers append it directly, so width does not apply.
std::string badVerb(char verb, const Arg& a) {
  return std::string("%!") + verb + "(" + renderValue(a) + ")";
}

void formatOne(std::string& out, char verb, const Spec& sp, const Arg& a) {
  using K = Arg::Kind;
  switch (verb) {
    case 'v':
      if (a.kind == K::Double) return pad(out, floatText(a.d, 'v', sp), sp, true);
      // Integers go through the d case, so sign flags, precision and zero fill work for v as well.
      if (a.kind == K::Int || a.kind == K::Uint) return formatOne(out, 'd', sp, a);
      return pad(out, renderValue(a), sp, false);
    case 's':
      if (a.kind == K::String) {
        std::string_view t = textOf(a);
        if (sp.prec >= 0 && static_cast<std::size_t>(sp.prec) < t.size())
          t = t.substr(0, static_cast<std::size_t>(sp.prec));
        return pad(out, t, sp, false);
      }
      if (a.kind == K::Bool || a.kind == K::Char) return pad(out, renderValue(a), sp, false);
      // The trailing void() turns the append into a void expression, which a void function may
      // return.
      return out.append(badVerb(verb, a)), void();
    case 'd':
    case 'x':
    case 'X':
    case 'o':
    case 'b': {
      const int base = verb == 'd' ? 10 : verb == 'o' ? 8 : verb == 'b' ? 2 : 16;
      const bool upper = verb == 'X';
      if (a.kind == K::Int || a.kind == K::Char) {
        const bool neg = a.i < 0;
        // Negating the smallest signed value would overflow, so 1 is added before the negation and
        // again after it, in unsigned arithmetic. For -5 that is 4, then 5.
        const std::uint64_t mag = neg ? static_cast<std::uint64_t>(-(a.i + 1)) + 1 : static_cast<std::uint64_t>(a.i);
        return pad(out, integerText(neg, mag, base, upper, sp), sp, true);
      }
      if (a.kind == K::Uint || a.kind == K::Pointer)
        return pad(out, integerText(false, a.u, base, upper, sp), sp, true);
      // Text under x or X is dumped byte by byte, two digits each: "hi" gives "6869". The other
      // integer verbs reject text.
      if (a.kind == K::String && base == 16) {
        // (Indexing a conditional over two local arrays miscompiles under
        // GCC 12's UBSan, so pick the digit table once.)
        const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
        std::string hex;
        hex.reserve(textOf(a).size() * 2);
        for (unsigned char c : textOf(a)) {
          hex += digits[(c >> 4) & 15];
          hex += digits[c & 15];
        }
        return pad(out, hex, sp, false);
      }
      return out.append(badVerb(verb, a)), void();
    }
    case 'c':
      if (a.kind == K::Int || a.kind == K::Uint || a.kind == K::Char) {
        std::string s;
        appendUtf8(s, static_cast<std::uint32_t>(a.kind == K::Uint ? a.u : static_cast<std::uint64_t>(a.i)));
        return pad(out, s, sp, false);
      }
      return out.append(badVerb(verb, a)), void();
    case 'q':
      if (a.kind == K::String) return pad(out, quote(textOf(a)), sp, false);
      if (a.kind == K::Int || a.kind == K::Char || a.kind == K::Uint) {
        std::string s;
        appendUtf8(s, static_cast<std::uint32_t>(a.kind == K::Uint ? a.u : static_cast<std::uint64_t>(a.i)));
        std::string q = quote(s);
        // quote() returns at least its two delimiters, so both ends exist and can be swapped for
        // single quotes: 65 gives 'A'.
        q.front() = '\'';
        q.back() = '\'';
        return pad(out, q, sp, false);
      }
      return out.append(badVerb(verb, a)), void();
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
      if (a.kind == K::Double) return pad(out, floatText(a.d, verb == 'F' ? 'f' : verb, sp), sp, true);
      if (a.kind == K::Int) return pad(out, floatText(static_cast<double>(a.i), verb, sp), sp, true);
      if (a.kind == K::Uint) return pad(out, floatText(static_cast<double>(a.u), verb, sp), sp, true);
      return out.append(badVerb(verb, a)), void();
    case 't':
      if (a.kind == K::Bool) return pad(out, a.i ? "true" : "false", sp, false);
      return out.append(badVerb(verb, a)), void();
    case 'p':
      // The digits come from a fixed Spec that asks for the 0x prefix; the caller's Spec affects
      // just the padding, which is always spaces.
      if (a.kind == K::Pointer) return pad(out, integerText(false, a.u, 16, false, Spec{.sharp = true}), sp, false);
      return out.append(badVerb(verb, a)), void();
    default:
      out += "%!";
      out += verb;
      out += "(" + renderValue(a) + ")";
  }
}

}  // namespace

// The plain form of a value, used by v for kinds other than numbers, by the markers and by
// printArgs. A Char gives its number, not its character.
std::string renderValue(const Arg& a) {
  using K = Arg::Kind;
  switch (a.kind) {
    case K::Int:
      return std::to_string(a.i);
    case K::Uint:
      return std::to_string(a.u);
    case K::Double:
      return floatText(a.d, 'v', Spec{});
    case K::Bool:
      return a.i ? "true" : "false";
    case K::Char:
      return std::to_string(a.i);
    case K::Pointer:
      return integerText(false, a.u, 16, false, Spec{.sharp = true});
    case K::String:
      return std::string(textOf(a));
  }
  return {};
}

// Arguments are consumed strictly from left to right through next. For example "%05d|%s" with the
// single argument 42 gives "00042|%!s(MISSING)".
std::string formatArgs(std::string_view fmt, std::span<Arg> args) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  std::size_t next = 0;
  std::size_t i = 0;
  while (i < fmt.size()) {
    const char c = fmt[i];
    if (c != '%') {
      const std::size_t j = fmt.find('%', i);
      const std::size_t end = j == std::string_view::npos ? fmt.size() : j;
      out.append(fmt.substr(i, end - i));
      i = end;
      continue;
    }
    ++i;
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    // Flags may come in any order and repeat. Leading zeros are taken here, so in "%05d" the width
    // that follows is 5.
    for (; i < fmt.size(); ++i) {
      const char f = fmt[i];
      if (f == '-')
        sp.minus = true;
      else if (f == '+')
        sp.plus = true;
      else if (f == '0')
        sp.zero = true;
      else if (f == ' ')
        sp.space = true;
      else if (f == '#')
        sp.sharp = true;
      else
        break;
    }
    if (i < fmt.size() && fmt[i] == '*') {
      // A star uses up an argument ahead of the value: "%*d" with 5 and 42 pads 42 to five
      // columns. With no argument left, the width stays unset.
      if (next < args.size()) sp.width = static_cast<int>(args[next++].i);
      ++i;
    } else {
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9')
        sp.width = (sp.width < 0 ? 0 : sp.width * 10) + (fmt[i++] - '0');
    }
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      // A dot without digits means precision 0, so "%.s" prints no text.
      sp.prec = 0;
      if (i < fmt.size() && fmt[i] == '*') {
        if (next < args.size()) sp.prec = static_cast<int>(args[next++].i);
        ++i;
      } else {
        while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') sp.prec = sp.prec * 10 + (fmt[i++] - '0');
      }
    }
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    const char verb = fmt[i++];
    // A literal percent sign takes no argument, so this test comes before the check for a missing
    // one.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    formatOne(out, verb, sp, args[next++]);
  }
  // Leftover arguments are listed after the text: "%d" with 1, 2 and "x" gives "1%!(EXTRA 2, x)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += renderValue(args[k]);
    }
    out += ")";
  }
  return out;
}

// With line set, every pair is separated by a space and a newline ends the text. Otherwise a space
// goes only between two neighbours that are both not strings: "a", 1, 2, "b" gives "a1 2b".
std::string printArgs(std::span<Arg> args, bool line) {
  std::string out;
  for (std::size_t k = 0; k < args.size(); ++k) {
    if (k > 0) {
      const bool bothNonText = args[k - 1].kind != Arg::Kind::String && args[k].kind != Arg::Kind::String;
      if (line || bothNonText) out += ' ';
    }
    out += renderValue(args[k]);
  }
  if (line) out += '\n';
  return out;
}

}  // namespace fmt_detail

// Sequences that utf8Len accepts are copied unchanged; a byte it refuses becomes an escape such as
// \xff, and scanning resumes at the next byte.
std::string quote(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t n = fmt_detail::utf8Len(s, i);
      if (n > 0) {
        out.append(s.substr(i, n));
        i += n;
      } else {
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 15];
        ++i;
      }
      // This branch has already moved i by the sequence length or by 1, so it must skip the shared
      // increment at the end of the loop.
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        // Control characters without a short escape, and DEL, are written as two hex digits: byte
        // 1 gives \x01.
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

}  // namespace bf
