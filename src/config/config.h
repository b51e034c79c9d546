#pragma once

// The option registry: every option of the agent with its kind, default, help
// text and current value, filled once from the command line, the environment,
// JSON configuration files, the cloud parameter store and the API.

#include <concepts>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/result.h"
#include "common/time.h"
#include "config/values.h"

namespace bf::config {

class ParameterStoreClient;

/// Source names recorded for each option.
inline constexpr std::string_view kSourceCmdline = "cmdline";
inline constexpr std::string_view kSourceArgs = "args";
inline constexpr std::string_view kSourceEnviron = "environ";
inline constexpr std::string_view kSourceCfgfile = "cfgfile";
inline constexpr std::string_view kSourceAwsps = "awsps";
inline constexpr std::string_view kSourceApi = "api";

/// The text shown instead of a sensitive option's value.
inline constexpr std::string_view kSensitiveText = "<sensitive>";

/// The option store: options by name, always visited in ascending byte order,
/// with the set of options set in the current pass (the set marks).
class OptionStore {
public:
  struct Option {
    std::string name;
    std::string help;
    std::string defaultText;
    std::shared_ptr<Value> value;
  };

  /// Registers an option; a second registration of a name raises bf::Panic.
  void add(std::string name, std::string help, std::shared_ptr<Value> value);
  const Option* find(std::string_view name) const;
  const std::map<std::string, Option, std::less<>>& options() const { return options_; }

  /// Sets an option from text and marks it. Unknown names fail with
  /// "no such flag -NAME"; a bad value with the value's own error.
  Status set(std::string_view name, std::string_view text);
  bool isSet(std::string_view name) const { return marks_.count(std::string(name)) != 0; }
  void mark(std::string name) { marks_.insert(std::move(name)); }
  std::set<std::string> marks() const { return marks_; }
  /// Restores a snapshot of the set marks; option values do not change.
  void restoreMarks(std::set<std::string> marks) { marks_ = std::move(marks); }

private:
  std::map<std::string, Option, std::less<>> options_;
  std::set<std::string> marks_;
};

/// The process-wide option registry.
class Config {
public:
  std::string Name;
  std::string Version;
  std::string Synopsis;
  std::string ConfigFile;            ///< comma-separated configuration files; bound to `config-file`
  std::string EnvPrefix;             ///< prefix of environment variable names
  std::string ParameterStorePrefix;  ///< comma-separated paths; bound to `parameter-store-prefix`

  Config();
  ~Config();
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  /// Creates the store and the registry's own options on the first call;
  /// every call empties the recorded sources.
  void Init();

  /// Registers an option bound to *p, with its current content as default.
  template <class T>
  void Add(T* p, std::string name, std::string help);

  /// Gives a numeric option the range its meaning allows. After every source
  /// is read, Parse fails when the value lies outside it (NaN included):
  /// "invalid value %q for flag -%s: outside the range %s to %s".
  void Limit(std::string name, long double lo, long double hi);
  /// The same for a duration option.
  void Limit(std::string name, Duration lo, Duration hi);

  /// Declares names to leave out of the plain and JSON listings.
  void Hide(std::initializer_list<std::string_view> names);
  bool isHidden(std::string_view name) const;
  /// Marks an option whose value must never be shown.
  void markSensitive(std::string name) { sensitive_.insert(std::move(name)); }
  bool isSensitive(std::string_view name) const { return sensitive_.count(std::string(name)) != 0; }

  /// Fills the options from every source: the process command line (see
  /// setProcessArgs), source "cmdline". May end the process (version, help).
  Status Parse();
  /// The same with a caller's argument list (source "args").
  Status Parse(const std::vector<std::string>& args);

  /// Applies values from outside (the API) to options that no earlier source
  /// set. A value is dropped, the option keeping its earlier value, when its
  /// option is unknown, is one `refused` names, or when the value does not
  /// parse or lies outside the option's range; the warnings returned say which
  /// (values cut and URL passwords masked).
  std::vector<std::string> SetMultipleWithSource(std::string_view source,
                                                 const std::map<std::string, std::string>& values,
                                                 const std::function<bool(std::string_view)>& refused = {});

  /// One entry per registered option (hidden ones too).
  CurrentOptions CurrentConfig() const;

  /// The plain listing on the output stream.
  void Usage(bool showHidden);
  /// The JSON listing; unindented output ends with a line break.
  std::string UsageJSON(bool showHidden, bool indent);
  /// The JSON listing with hidden options and scopes.
  std::string MarshalJSON();

  /// Environment entries NAME=VALUE with the prefix, as option names and texts.
  std::map<std::string, std::string> Normalize(const std::vector<std::string>& environ) const;

  /// The arguments after the program name, read by Parse().
  void setProcessArgs(int argc, const char* const* argv);
  /// Replaces the process environment read by Parse (tests).
  void setEnvironmentForTest(std::vector<std::string> environ) { environForTest_ = std::move(environ); }
  /// Replaces standard output for the listings (tests).
  void setOutputForTest(std::ostream* out) { out_ = out; }
  /// Replaces the process exit used by version and help (tests).
  void setExitForTest(std::function<void(int)> exitFn) { exit_ = std::move(exitFn); }

  /// Standard output, or its replacement set for tests.
  std::ostream& output();

  /// The option store (after Init).
  OptionStore& store() { return *store_; }
  /// The registered option nearest to a name that is none (a misspelling,
  /// underscores for dashes), or empty when none is near.
  std::string ClosestOption(std::string_view name) const;
  /// Source recorded for an option, or empty.
  std::string sourceOf(std::string_view name) const;

private:
  template <class T>
  void addValue(std::string name, std::string help, std::shared_ptr<Value> v);
  void registerValue(std::string name, std::string help, std::shared_ptr<Value> v);

  Status parseArgs(const std::vector<std::string>& args, std::string_view source);
  Status parseCommandLine(const std::vector<std::string>& args);
  Status setFromMap(std::string_view source, const std::map<std::string, std::string>& values);
  // Members naming no option are skipped, with a warning when `warnUnknown`.
  Status readFile(const std::string& path, bool warnUnknown);
  Status readConfigFiles(bool warnUnknown);
  Status readParameterStore(std::map<std::string, std::string>& out);
  Status checkLimits() const;
  /// Whether the option's value lies in its range; the range error otherwise.
  Status checkLimit(const std::string& name) const;
  std::vector<std::string> environment() const;
  [[noreturn]] void exitWith(int code);

  std::unique_ptr<OptionStore> store_;
  std::vector<std::string> hidden_;
  std::set<std::string> sensitive_;
  struct Range {
    bool duration = false;
    long double lo = 0;
    long double hi = 0;
  };
  std::map<std::string, Range> limits_;
  std::map<std::string, std::string> sources_;
  std::unique_ptr<ParameterStoreClient> psClient_;
  bool version_ = false;
  bool help_ = false;
  bool helpJson_ = false;
  std::vector<std::string> processArgs_;
  std::optional<std::vector<std::string>> environForTest_;
  std::ostream* out_ = nullptr;
  std::function<void(int)> exit_;
};

template <class T>
void Config::Add(T* p, std::string name, std::string help) {
  if constexpr (detail::PlainKind<T>) {
    registerValue(std::move(name), std::move(help), std::make_shared<detail::PlainValue<T>>(p));
  } else if constexpr (SettableValue<T>) {
    registerValue(std::move(name), std::move(help), std::make_shared<detail::ObjectValue<T>>(p));
  } else if constexpr (std::is_enum_v<T> && detail::PlainKind<std::underlying_type_t<T>>) {
    // An enumeration is registered with the kind of its underlying integer.
    registerValue(std::move(name), std::move(help),
                  std::make_shared<detail::PlainValue<std::underlying_type_t<T>>>(
                      reinterpret_cast<std::underlying_type_t<T>*>(p)));
  } else {
    static_assert(sizeof(T) == 0, "variable type not supported for option");
  }
}

}  // namespace bf::config
