#include "config/config.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/format.h"
#include "common/panic.h"
#include "config/paramstore.h"

extern char** environ;  // NOLINT: the process environment

namespace bf::config {

namespace {

const Error kParseError("parse error");
const Error kRangeError("value out of range");

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Number of characters (UTF-8 code points) in a text, as the listing pads by.
std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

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

// Digits of an unsigned number in the given base; underscores are not allowed.
Result<std::uint64_t> parseDigits(std::string_view s, int base) {
  if (s.empty()) return kParseError;
  std::uint64_t v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec == std::errc::result_out_of_range) {
    // Only a well-formed number may report a range error.
    for (char c : s) {
      int d = std::isdigit(static_cast<unsigned char>(c))   ? c - '0'
              : std::isalpha(static_cast<unsigned char>(c)) ? std::tolower(c) - 'a' + 10
                                                            : 99;
      if (d >= base) return kParseError;
    }
    return kRangeError;
  }
  if (ec != std::errc() || ptr != s.data() + s.size()) return kParseError;
  return v;
}

// The magnitude of an integer text with an optional base prefix.
Result<std::uint64_t> parseMagnitude(std::string_view s) {
  if (s.size() >= 2 && s[0] == '0') {
    const char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (p == 'x') return parseDigits(s.substr(2), 16);
    if (p == 'o') return parseDigits(s.substr(2), 8);
    if (p == 'b') return parseDigits(s.substr(2), 2);
    return parseDigits(s.substr(1), 8);
  }
  return parseDigits(s, 10);
}

// Default text form of a JSON member's value, as the configuration files are
// read: strings as they are, true/false, numbers in shortest general form,
// arrays as their elements in brackets separated by spaces.
Result<std::string> jsonText(const nlohmann::ordered_json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return v.get<std::string>();
    case nlohmann::json::value_t::boolean:
      return std::string(v.get<bool>() ? "true" : "false");
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // JSON numbers are decoded as 64-bit floats: 1000000 reads as 1e+06.
      return formatFloat(v.get<double>());
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : v) {
        auto t = jsonText(e);
        if (!t) return t;
        if (!first) out += ' ';
        first = false;
        out += *t;
      }
      return out + "]";
    }
    case nlohmann::json::value_t::null:
      return Error("null value");
    default:
      return Error("an object is not an option value");
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Text forms

std::string formatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // The shortest round-trip digits decide between plain and exponent form:
  // exponent form below 1e-4 and from 1e+06 on.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, end);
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
  const std::uint64_t limit = std::uint64_t{1} << (bits - 1);
  if (neg) {
    if (*mag > limit) return kRangeError;
    return static_cast<std::int64_t>(0 - *mag);
  }
  if (*mag >= limit) return kRangeError;
  return static_cast<std::int64_t>(*mag);
}

Result<std::uint64_t> parseUint(std::string_view text, int bits) {
  auto mag = parseMagnitude(text);
  if (!mag) return mag.error();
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
  if (s.empty() || !(std::isdigit(static_cast<unsigned char>(s[0])) || s[0] == '.')) return kParseError;
  double v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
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
  words_.emplace(chosen_, 0);
  for (const auto& w : others) words_.emplace(w, 0);
}

StringChoose::StringChoose(std::map<std::string, std::int64_t> words, std::string defaultWord)
    : words_(words.begin(), words.end()), chosen_(std::move(defaultWord)) {
  if (words_.find(chosen_) == words_.end()) panic("Invalid StringChoose map default option [" + chosen_ + "]");
}

Status StringChoose::Set(std::string_view word) {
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
  if (words.empty()) return Error("empty list");
  words_ = std::move(words);
  return {};
}

std::string StringSlice::String() const {
  std::string out;
  for (std::size_t i = 0; i < words_.size(); ++i) {
    if (i > 0) out += ',';
    out += words_[i];
  }
  return out;
}

// ---------------------------------------------------------------------------
// OptionStore

void OptionStore::add(std::string name, std::string help, std::shared_ptr<Value> value) {
  if (options_.count(name) != 0) panic("flag redefined: " + name);
  Option opt{name, std::move(help), value->string(), std::move(value)};
  options_.emplace(std::move(name), std::move(opt));
}

const OptionStore::Option* OptionStore::find(std::string_view name) const {
  auto it = options_.find(name);
  return it == options_.end() ? nullptr : &it->second;
}

Status OptionStore::set(std::string_view name, std::string_view text) {
  const Option* opt = find(name);
  if (opt == nullptr) return Error("no such flag -" + std::string(name));
  if (auto st = opt->value->set(text); !st) return st;
  marks_.insert(std::string(name));
  return {};
}

// ---------------------------------------------------------------------------
// Config

Config::Config() = default;
Config::~Config() = default;

void Config::Init() {
  if (!store_) {
    store_ = std::make_unique<OptionStore>();
    registerValue("config-file", "Read configuration from this array of files",
                  std::make_shared<detail::PlainValue<std::string>>(&ConfigFile));
    registerValue("parameter-store-prefix", "Parameter store prefixes comma separated",
                  std::make_shared<detail::PlainValue<std::string>>(&ParameterStorePrefix));
    registerValue("version", "Show version and exit", std::make_shared<detail::PlainValue<bool>>(&version_));
    registerValue("help", "Show this usage message", std::make_shared<detail::PlainValue<bool>>(&help_));
    registerValue("h", "Show this usage message", std::make_shared<detail::PlainValue<bool>>(&help_));
    registerValue("help-json", "Show this usage message as JSON",
                  std::make_shared<detail::PlainValue<bool>>(&helpJson_));
    Hide({"h"});
    sensitive_ = {"api-token"};
  }
  sources_.clear();
}

void Config::registerValue(std::string name, std::string help, std::shared_ptr<Value> v) {
  if (!store_) Init();
  store_->add(std::move(name), std::move(help), std::move(v));
}

void Config::Hide(std::initializer_list<std::string_view> names) {
  for (auto n : names) hidden_.emplace_back(n);
}

bool Config::isHidden(std::string_view name) const {
  return std::find(hidden_.begin(), hidden_.end(), name) != hidden_.end();
}

std::string Config::sourceOf(std::string_view name) const {
  auto it = sources_.find(std::string(name));
  return it == sources_.end() ? std::string() : it->second;
}

void Config::setProcessArgs(int argc, const char* const* argv) {
  processArgs_.clear();
  for (int i = 1; i < argc; ++i) processArgs_.emplace_back(argv[i]);
}

std::vector<std::string> Config::environment() const {
  if (environForTest_) return *environForTest_;
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::ostream& Config::output() {
  return out_ != nullptr ? *out_ : std::cout;
}

void Config::exitWith(int code) {
  output().flush();
  if (exit_) exit_(code);
  std::exit(code);
}

Status Config::Parse() {
  return parseArgs(processArgs_, kSourceCmdline);
}

Status Config::Parse(const std::vector<std::string>& args) {
  return parseArgs(args, kSourceArgs);
}

Status Config::parseCommandLine(const std::vector<std::string>& args) {
  const auto before = store_->marks();
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) break;  // "--" ends the options
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return Error("bad flag syntax: " + s);
    ++i;
    bool hasValue = false;
    std::string value;
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      hasValue = true;
      name.resize(eq);
    }
    const OptionStore::Option* opt = store_->find(name);
    if (opt == nullptr) return Error("flag provided but not defined: -" + name);
    if (opt->value->isBoolFlag()) {
      if (!hasValue) value = "true";
      if (auto st = store_->set(name, value); !st)
        return Error(format("invalid boolean value %q for -%s: %v", value, name, st.error().text()));
    } else {
      if (!hasValue && i < args.size()) {
        value = args[i++];
        hasValue = true;
      }
      if (!hasValue) return Error("flag needs an argument: -" + name);
      if (auto st = store_->set(name, value); !st)
        return Error(format("invalid value %q for flag -%s: %v", value, name, st.error().text()));
    }
  }
  return {};
}

Status Config::setFromMap(std::string_view source, const std::map<std::string, std::string>& values) {
  if (values.empty()) return {};
  const auto marked = store_->marks();
  Status last;
  for (const auto& [name, text] : values) {
    if (marked.count(name) != 0) continue;
    if (auto st = store_->set(name, text); st) {
      sources_[name] = std::string(source);
    } else {
      last = Error(format("%s: option %s: %s", source, name, st.error().text()));
    }
  }
  return last;
}

Status Config::readFile(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return Error(format("read %s: is a directory", path));
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (store_->isSet("config-file")) {
      const int err = errno;
      return Error(format("open %s: %s", path, std::strerror(err != 0 ? err : ENOENT)));
    }
    return {};
  }
  std::stringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return Error(format("read %s: %s", path, std::strerror(errno)));
  nlohmann::ordered_json doc;
  try {
    doc = nlohmann::ordered_json::parse(buf.str());
  } catch (const nlohmann::json::exception& e) {
    return Error(format("config file %s: invalid JSON: %s", path, e.what()));
  }
  if (!doc.is_object()) return Error(format("config file %s: expected a JSON object", path));
  for (const auto& [name, member] : doc.items()) {
    if (store_->isSet(name)) continue;
    auto text = jsonText(member);
    if (!text) {
      if (store_->find(name) == nullptr) continue;
      return Error(format("config file %s: invalid value for flag -%s: %s", path, name, text.error().text()));
    }
    if (auto st = store_->set(name, *text); !st) {
      if (st.error().text().find("no such flag") == std::string::npos)
        return Error(format("config file %s: invalid value %q for flag -%s: %s", path, *text, name, st.error().text()));
    }
    sources_[name] = std::string(kSourceCfgfile);
  }
  return {};
}

Status Config::readConfigFiles() {
  for (const auto& path : splitComma(ConfigFile)) {
    if (path.empty()) continue;
    if (auto st = readFile(path); !st) return st;
  }
  return {};
}

Status Config::readParameterStore(std::map<std::string, std::string>& out) {
  auto r = psClient_->readPrefixes(ParameterStorePrefix);
  if (!r) return r.error();
  out = std::move(*r);
  return {};
}

Status Config::parseArgs(const std::vector<std::string>& args, std::string_view source) {
  Init();
  if (EnvPrefix.find('=') != std::string::npos) return Error("invalid character in environment prefix: '='");

  // Validation pass: every source but the parameter store is read once so that
  // errors surface before any informational option ends the process, and so
  // that a parameter store prefix given by any of them is known.
  {
    const auto marks = store_->marks();
    const auto configFile = ConfigFile;
    const auto sources = sources_;
    auto restore = [&] {
      store_->restoreMarks(marks);
      ConfigFile = configFile;
      sources_ = sources;
    };
    if (auto st = parseCommandLine(args); !st) {
      restore();
      return st;
    }
    (void)setFromMap(kSourceEnviron, Normalize(environment()));
    store_->restoreMarks(marks);
    if (!ConfigFile.empty()) {
      if (auto st = readConfigFiles(); !st) {
        restore();
        return st;
      }
    }
    restore();
  }

  if (!ParameterStorePrefix.empty()) {
    auto client = ParameterStoreClient::fromDefaultConfig();
    if (!client) return Error("Failed to create ssm client: " + client.error().text());
    psClient_ = std::move(*client);
  }

  const auto marksBefore = store_->marks();
  if (auto st = parseCommandLine(args); !st) return st;
  for (const auto& name : store_->marks()) {
    if (marksBefore.count(name) != 0) continue;
    if (!store_->find(name)->value->string().empty()) sources_[name] = std::string(source);
  }

  if (version_) {
    output() << format("%s version %v\n", Name, Version);
    exitWith(0);
  }

  (void)setFromMap(kSourceEnviron, Normalize(environment()));

  if (auto st = readConfigFiles(); !st) return st;

  if (psClient_) {
    std::map<std::string, std::string> values;
    if (auto st = readParameterStore(values); !st) return st;
    (void)setFromMap(kSourceAwsps, values);
  }

  if (helpJson_) {
    output() << UsageJSON(false, false);
    exitWith(0);
  } else if (help_) {
    Usage(false);
    exitWith(0);
  }
  return {};
}

void Config::SetMultipleWithSource(std::string_view source, const std::map<std::string, std::string>& values) {
  (void)setFromMap(source, values);
}

CurrentOptions Config::CurrentConfig() const {
  CurrentOptions out;
  if (!store_) return out;
  for (const auto& [name, opt] : store_->options()) {
    CurrentOption c;
    c.Value = opt.value->string();
    c.Sensitive = isSensitive(name);
    // A secret never leaves the registry: the report only tells whether it is set.
    if (c.Sensitive && !c.Value.empty()) c.Value = std::string(kSensitiveText);
    c.Source = sourceOf(name);
    out.emplace(name, std::move(c));
  }
  return out;
}

void Config::Usage(bool showHidden) {
  Init();
  std::ostream& o = output();
  o << format("%s is %s\n\n", Name, Synopsis);
  for (const auto& [name, opt] : store_->options()) {
    if (!showHidden && isHidden(name)) continue;
    std::string line = format("  -%s=%q", name, opt.defaultText);
    if (line.size() < 31) {
      line.append(30 - std::min<std::size_t>(30, runeCount(line)), ' ');
    } else {
      line += "\n" + std::string(30, ' ');
    }
    o << line << ' ' << opt.help << '\n';
  }
  o << "\n  Flag                         Current value\n--------------------------------------------\n";
  for (const auto& [name, opt] : store_->options()) {
    if (!showHidden && isHidden(name)) continue;
    const std::string current = isSensitive(name) ? std::string(kSensitiveText) : opt.value->string();
    o << format("  -%-27s %q\n", name, current);
  }
  o.flush();
}

std::string Config::UsageJSON(bool showHidden, bool indent) {
  Init();
  nlohmann::ordered_json doc;
  doc["name"] = Name;
  doc["version"] = Version;
  if (!Synopsis.empty()) doc["synopsis"] = Synopsis;
  auto options = nlohmann::ordered_json::array();
  for (const auto& [name, opt] : store_->options()) {
    const bool hidden = isHidden(name);
    if (!showHidden && hidden) continue;
    nlohmann::ordered_json o;
    o["name"] = name;
    o["description"] = opt.help;
    o["default"] = opt.defaultText;
    if (showHidden) o["scope"] = hidden ? "hidden" : "public";
    options.push_back(std::move(o));
  }
  doc["options"] = std::move(options);
  const auto handler = nlohmann::json::error_handler_t::replace;
  return (indent ? doc.dump(2, ' ', false, handler) : doc.dump(-1, ' ', false, handler)) + "\n";
}

std::string Config::MarshalJSON() {
  std::string s = UsageJSON(true, false);
  s.pop_back();
  return s;
}

std::map<std::string, std::string> Config::Normalize(const std::vector<std::string>& entries) const {
  std::map<std::string, std::string> out;
  const std::string prefix = EnvPrefix + "_";
  for (const auto& e : entries) {
    if (e.compare(0, prefix.size(), prefix) != 0) continue;
    const auto eq = e.find('=', prefix.size());
    if (eq == std::string::npos) continue;
    std::string name = e.substr(prefix.size(), eq - prefix.size());
    std::replace(name.begin(), name.end(), '_', '-');
    out[lower(name)] = e.substr(eq + 1);
  }
  return out;
}

}  // namespace bf::config
