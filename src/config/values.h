#pragma once

// The kinds of option values: the value interface, the plain kinds (numbers,
// flags, durations, texts), word choices and word lists, and their text forms.

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/result.h"
#include "common/time.h"

namespace bf::config {

/// A value object: set from text (may fail) and its current text.
class Value {
public:
  virtual ~Value() = default;
  /// Sets the value from its text form; the error text is the bare reason
  /// ("parse error", "value out of range", "value not allowed", ...).
  virtual Status set(std::string_view text) = 0;
  /// The current value in its text form.
  virtual std::string string() const = 0;
  /// Booleans may be written on the command line without a value.
  virtual bool isBoolFlag() const { return false; }
};

/// Any type with `Status Set(std::string_view)` and `std::string String() const`
/// can be registered as an option (choices, lists, the digest's tag delimiters).
template <class T>
concept SettableValue = requires(T& t, const T& ct, std::string_view s) {
  { t.Set(s) } -> std::same_as<Status>;
  { ct.String() } -> std::convertible_to<std::string>;
};

/// A word chosen from a fixed set, each word carrying an integer.
class StringChoose {
public:
  /// Default word plus further allowed words; every word maps to 0.
  StringChoose(std::string defaultWord, const std::vector<std::string>& others);
  /// Word-to-integer map plus a default word that must be one of the map's
  /// words; otherwise raises bf::Panic "Invalid StringChoose map default option [word]".
  StringChoose(std::map<std::string, std::int64_t> words, std::string defaultWord);

  /// Chooses a word; words outside the set fail with "value not allowed".
  Status Set(std::string_view word);
  /// The chosen word.
  std::string String() const { return chosen_; }
  /// The integer of the chosen word.
  std::int64_t Int() const;

private:
  std::map<std::string, std::int64_t, std::less<>> words_;
  std::string chosen_;
};

/// A comma-separated list of words; empty words are dropped.
class StringSlice {
public:
  StringSlice() = default;
  explicit StringSlice(std::vector<std::string> words) : words_(std::move(words)) {}

  /// Replaces the whole list; a text without any word fails with "empty list".
  Status Set(std::string_view text);
  /// The words joined by ",".
  std::string String() const;
  const std::vector<std::string>& words() const { return words_; }

private:
  std::vector<std::string> words_;
};

/// One entry of the configuration report.
struct CurrentOption {
  std::string Value;   ///< current text; "<sensitive>" for a non-empty sensitive value
  std::string Source;  ///< the source that last set it, or empty
  bool Sensitive = false;
};
using CurrentOptions = std::map<std::string, CurrentOption>;

/// Text forms shared with other parts of the agent.
/// Go-style shortest 'g' formatting of a double ("8000", "1e+06", "0.25").
std::string formatFloat(double v);
/// Integer parsing with base prefixes (0x, 0o, 0b, leading 0 for octal).
Result<std::int64_t> parseInt(std::string_view text, int bits = 64);
Result<std::uint64_t> parseUint(std::string_view text, int bits = 64);
/// "1", "t", "T", "TRUE", "true", "True" and the false forms.
Result<bool> parseBool(std::string_view text);

namespace detail {

/// Lower-case ASCII copy.
std::string lower(std::string_view s);
/// The pieces of a comma-separated text, empty pieces included.
std::vector<std::string> splitComma(std::string_view text);

template <class T>
class PlainValue final : public Value {
public:
  explicit PlainValue(T* p) : p_(p) {}
  Status set(std::string_view text) override;
  std::string string() const override;
  bool isBoolFlag() const override { return std::is_same_v<T, bool>; }

private:
  T* p_;
};

template <class T>
class ObjectValue final : public Value {
public:
  explicit ObjectValue(T* p) : p_(p) {}
  Status set(std::string_view text) override { return p_->Set(text); }
  std::string string() const override { return std::string(p_->String()); }

private:
  T* p_;
};

template <class T>
concept PlainKind = std::is_same_v<T, bool> || std::is_same_v<T, double> || std::is_same_v<T, Duration> ||
    std::is_same_v<T, std::string> || std::is_same_v<T, int> || std::is_same_v<T, std::int64_t> ||
    std::is_same_v<T, unsigned> || std::is_same_v<T, std::uint64_t>;

}  // namespace detail

}  // namespace bf::config
