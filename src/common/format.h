#pragma once

// printf-style formatting with the project's placeholders (%s %d %x %q %v ...).

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/result.h"
#include "common/time.h"

namespace bf {

namespace fmt_detail {

/// One operand of a formatted message, converted once from its C++ type.
struct Arg {
  enum class Kind { Int, Uint, Double, Bool, Char, String, Pointer };
  Kind kind = Kind::String;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  std::string_view s;
  std::string owned;  // used when the text had to be rendered
};

template <class T>
concept HasToString = requires(const T& t) {
  { t.toString() } -> std::convertible_to<std::string>;
};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

std::string renderValue(const Arg& a);  // the %v text form

template <class T>
Arg makeArg(const T& v) {
  Arg a;
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    a.kind = Arg::Kind::Bool;
    a.i = v ? 1 : 0;
  } else if constexpr (std::is_same_v<U, char>) {
    a.kind = Arg::Kind::Char;
    a.i = static_cast<unsigned char>(v);
  } else if constexpr (std::is_enum_v<U>) {
    a.kind = Arg::Kind::Int;
    a.i = static_cast<std::int64_t>(v);
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    a.kind = Arg::Kind::Int;
    a.i = v;
  } else if constexpr (std::is_integral_v<U>) {
    a.kind = Arg::Kind::Uint;
    a.u = v;
  } else if constexpr (std::is_floating_point_v<U>) {
    a.kind = Arg::Kind::Double;
    a.d = static_cast<double>(v);
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    a.s = std::string_view(v);
  } else if constexpr (std::is_same_v<U, Duration>) {
    a.owned = v.toString();
    a.s = a.owned;
  } else if constexpr (std::is_same_v<U, Error>) {
    a.s = v.text();
  } else if constexpr (HasToString<U>) {
    a.owned = v.toString();
    a.s = a.owned;
  } else if constexpr (IsVector<U>::value) {
    a.owned.push_back('[');  // (assigning "[" trips a false -Wrestrict in GCC 12)
    bool first = true;
    for (const auto& e : v) {
      if (!first) a.owned += ' ';
      first = false;
      a.owned += renderValue(makeArg(e));
    }
    a.owned.push_back(']');
    a.s = a.owned;
  } else if constexpr (std::is_pointer_v<U>) {
    a.kind = Arg::Kind::Pointer;
    a.u = reinterpret_cast<std::uintptr_t>(v);
  } else {
    static_assert(sizeof(U) == 0, "bf::format: unsupported operand type");
  }
  // Operands that own their text must keep the view pointing at the copy.
  if (!a.owned.empty()) a.s = a.owned;
  return a;
}

std::string formatArgs(std::string_view fmt, std::span<Arg> args);
std::string printArgs(std::span<Arg> args, bool line);

}  // namespace fmt_detail

/// printf-style formatting with the placeholders of the system's message texts:
/// %s %d %x %X %o %b %c %q %v %f %e %g %t %p %%, with flags (- + 0 space #),
/// width and precision (%016x, %.1f, %-10s). %v prints a value in its default
/// text form (a list as its elements in square brackets separated by spaces).
template <class... A>
std::string format(std::string_view fmt, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return fmt_detail::formatArgs(fmt, {});
  } else {
    fmt_detail::Arg converted[] = {fmt_detail::makeArg(args)...};
    for (auto& a : converted)
      if (!a.owned.empty()) a.s = a.owned;
    return fmt_detail::formatArgs(fmt, converted);
  }
}

/// The operands' default text forms concatenated, with a space between two
/// operands only when neither is a text.
template <class... A>
std::string sprint(const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return {};
  } else {
    fmt_detail::Arg converted[] = {fmt_detail::makeArg(args)...};
    for (auto& a : converted)
      if (!a.owned.empty()) a.s = a.owned;
    return fmt_detail::printArgs(converted, false);
  }
}

/// The operands' default text forms separated by single spaces, then a newline.
template <class... A>
std::string sprintln(const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return "\n";
  } else {
    fmt_detail::Arg converted[] = {fmt_detail::makeArg(args)...};
    for (auto& a : converted)
      if (!a.owned.empty()) a.s = a.owned;
    return fmt_detail::printArgs(converted, true);
  }
}

/// Double-quoted text with backslash escapes, as %q prints it.
std::string quote(std::string_view text);

}  // namespace bf
