#include "config/config.h"

#include <cstdlib>
#include <iostream>

#include "common/panic.h"
#include "config/paramstore.h"

namespace bf::config {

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

}  // namespace bf::config
