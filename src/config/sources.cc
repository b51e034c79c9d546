#include "config/config.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "common/format.h"
#include "common/log_text.h"
#include "common/panic.h"
#include "config/paramstore.h"
#include "log/log.h"

extern char** environ;  // NOLINT: the process environment

namespace bf::config {

using detail::lower;
using detail::splitComma;

namespace {

// Configuration files are a few kilobytes; anything much larger is not one.
constexpr std::uintmax_t kMaxConfigFileBytes = 1 << 20;
// Option values are scalars or short lists: no real file nests deeply, and
// the depth bounds the work (and the recursion of jsonText) a file can cause.
constexpr int kMaxConfigFileDepth = 64;

struct TooDeep {};

// Default text form of a JSON member's value, as the configuration files are
// read: strings as they are, true/false, numbers in shortest general form,
// arrays as their elements in brackets separated by spaces. Nesting is bounded
// by the parse (kMaxConfigFileDepth).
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

// Edits (insertions, deletions, substitutions, swaps of neighbours) between
// two short names.
std::size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

std::string Config::ClosestOption(std::string_view name) const {
  // Written with underscores or capitals, a name is still recognised.
  std::string wanted = lower(std::string(name));
  std::replace(wanted.begin(), wanted.end(), '_', '-');
  std::string best;
  std::size_t bestDistance = std::max<std::size_t>(2, wanted.size() / 3) + 1;
  for (const auto& [option, _] : store_->options()) {
    if (option == "h") continue;
    const std::size_t d = editDistance(wanted, option);
    if (d < bestDistance) {
      bestDistance = d;
      best = option;
    }
  }
  return best;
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

Status Config::readFile(const std::string& path, bool warnUnknown) {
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
  // Read at most one byte more than the limit: a file's size on disk may be
  // unknown (a pipe) or change while it is read.
  std::string content(kMaxConfigFileBytes + 1, '\0');
  in.read(content.data(), static_cast<std::streamsize>(content.size()));
  if (in.bad()) return Error(format("read %s: %s", path, std::strerror(errno)));
  content.resize(static_cast<std::size_t>(in.gcount()));
  if (content.size() > kMaxConfigFileBytes)
    return Error(format("config file %s: larger than %d bytes", path, kMaxConfigFileBytes));
  nlohmann::ordered_json doc;
  try {
    // Comments (// and /* */) are allowed, so that a file can say why.
    doc = nlohmann::ordered_json::parse(
        content,
        [](int depth, nlohmann::json::parse_event_t event, auto&) {
          if (depth >= kMaxConfigFileDepth && (event == nlohmann::json::parse_event_t::object_start ||
                                               event == nlohmann::json::parse_event_t::array_start))
            throw TooDeep{};
          return true;
        },
        true, true);
  } catch (const TooDeep&) {
    return Error(format("config file %s: nested deeper than %d levels", path, kMaxConfigFileDepth));
  } catch (const nlohmann::json::exception& e) {
    return Error(format("config file %s: invalid JSON: %s", path, e.what()));
  }
  if (!doc.is_object()) return Error(format("config file %s: expected a JSON object", path));
  // global.conf is shared by every agent of the family: options of the
  // others are expected there.
  const bool shared = std::filesystem::path(path).filename() == "global.conf";
  for (const auto& [name, member] : doc.items()) {
    if (warnUnknown && !shared && store_->find(name) == nullptr) {
      const std::string closest = ClosestOption(name);
      if (closest.empty()) {
        log::Warnf("config file %s: unknown option %q, ignored", path, name);
      } else {
        log::Warnf("config file %s: unknown option %q, ignored (did you mean %q?)", path, name, closest);
      }
    }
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

Status Config::readConfigFiles(bool warnUnknown) {
  for (const auto& path : splitComma(ConfigFile)) {
    if (path.empty()) continue;
    if (auto st = readFile(path, warnUnknown); !st) return st;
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
      if (auto st = readConfigFiles(false); !st) {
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

  if (auto st = readConfigFiles(true); !st) return st;

  if (psClient_) {
    std::map<std::string, std::string> values;
    if (auto st = readParameterStore(values); !st) return st;
    (void)setFromMap(kSourceAwsps, values);
  }

  if (auto st = checkLimits(); !st) return st;

  if (helpJson_) {
    output() << UsageJSON(false, false);
    exitWith(0);
  } else if (help_) {
    Usage(false);
    exitWith(0);
  }
  return {};
}

void Config::Limit(std::string name, long double lo, long double hi) {
  limits_[std::move(name)] = Range{false, lo, hi};
}

void Config::Limit(std::string name, Duration lo, Duration hi) {
  limits_[std::move(name)] = Range{true, static_cast<long double>(lo.nanoseconds()),
                                   static_cast<long double>(hi.nanoseconds())};
}

Status Config::checkLimit(const std::string& name) const {
  // Bounds print as integers where they are whole numbers: every 64-bit
  // integer is exact in a long double.
  const auto bound = [](long double v, bool duration) -> std::string {
    if (duration) return Duration(static_cast<std::int64_t>(v)).toString();
    char buf[64];
    if (v == std::floor(v) && std::fabs(v) < 1e20L) {
      std::snprintf(buf, sizeof buf, "%.0Lf", v);
    } else {
      std::snprintf(buf, sizeof buf, "%Lg", v);
    }
    return buf;
  };
  const auto it = limits_.find(name);
  if (it == limits_.end()) return {};
  const Range& range = it->second;
  const OptionStore::Option* opt = store_->find(name);
  if (opt == nullptr) return {};
  const std::string text = opt->value->string();
  long double v = 0;
  if (range.duration) {
    auto d = Duration::parse(text);
    if (!d) return {};
    v = static_cast<long double>(d->nanoseconds());
  } else {
    v = std::strtold(text.c_str(), nullptr);
  }
  if (v >= range.lo && v <= range.hi) return {};  // false for NaN
  return Error(format("invalid value %q for flag -%s: outside the range %s to %s", text, name,
                      bound(range.lo, range.duration), bound(range.hi, range.duration)));
}

Status Config::checkLimits() const {
  for (const auto& [name, range] : limits_) {
    (void)range;
    if (auto st = checkLimit(name); !st) return st;
  }
  return {};
}

std::vector<std::string> Config::SetMultipleWithSource(std::string_view source,
                                                       const std::map<std::string, std::string>& values,
                                                       const std::function<bool(std::string_view)>& refused) {
  std::vector<std::string> warnings;
  const auto marked = store_->marks();
  for (const auto& [name, text] : values) {
    if (marked.count(name) != 0) continue;
    const std::string shown = MaskUrlPasswords(ClipForLog(text));
    const OptionStore::Option* opt = store_->find(name);
    if (opt == nullptr) {
      warnings.push_back(format("%s config: unknown option %q dropped", source, ClipForLog(name, 64)));
      continue;
    }
    const std::string earlier = opt->value->string();
    const std::string kept = isSensitive(name) ? std::string(kSensitiveText) : MaskUrlPasswords(ClipForLog(earlier));
    if (refused && refused(name)) {
      warnings.push_back(format("%s config: option %s cannot be set from the %s: value %q dropped, keeping %q",
                                source, name, source, shown, kept));
      continue;
    }
    if (auto st = opt->value->set(text); !st) {
      warnings.push_back(format("%s config: invalid value %q for option %s: %s; keeping %q", source, shown, name,
                                ClipForLog(st.error().text()), kept));
      continue;
    }
    if (auto st = checkLimit(name); !st) {
      (void)opt->value->set(earlier);
      warnings.push_back(format("%s config: %s; keeping %q", source,
                                MaskUrlPasswords(ClipForLog(st.error().text(), 512)), kept));
      continue;
    }
    store_->mark(name);
    sources_[name] = std::string(source);
  }
  return warnings;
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
