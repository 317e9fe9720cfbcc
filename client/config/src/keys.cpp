// The key names of the configuration commands. Two of them differ from the
// JSON keys ("server", "ca_cert"); some JSON keys have none.
#include <string>
#include <variant>

#include "base/sprintf.hpp"
#include "base/strings.hpp"
#include "config/config.hpp"
#include "text.hpp"

namespace config {
namespace {

using Text = std::string Config::*;
using Flag = bool Config::*;
struct Server {};
struct List {
  std::vector<std::string> Config::*field;
};
using Field = std::variant<Text, Flag, Server, List>;

struct KeyName {
  std::string_view name;
  Field field;
};

const KeyName keyNames[] = {
    {"token", &Config::Token},
    {"server", Server{}},
    {"ca_cert", &Config::CACertPath},
    {"language", &Config::Language},
    {"app_runtime", &Config::AppRuntime},
    {"app_disk_quota", &Config::AppDiskQuota},
    {"app_dns", List{&Config::AppDNS}},
    {"insecure", &Config::Insecure},
    {"enable_terminal", &Config::EnableTerminal},
    {"enable_screen", &Config::EnableScreen},
    {"enable_deploy", &Config::EnableDeploy},
    {"app_hosted_profile", &Config::AppHostedProfile},
    {"app_require_runtime", &Config::AppRequireRuntime},
};

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

const Field* findKey(std::string_view key) {
  for (const auto& k : keyNames) {
    if (k.name == key) return &k.field;
  }
  return nullptr;
}

base::Error unknownKey(std::string_view key) { return base::errorf("unknown key %q", key); }

base::Result<bool> parseFlag(std::string_view value) {
  const std::string lower = base::toLowerASCII(value);
  for (std::string_view yes : {"1", "on", "yes", "evet", "true"}) {
    if (lower == yes) return true;
  }
  for (std::string_view no : {"0", "no", "off", "hayir", "false"}) {
    if (lower == no) return false;
  }
  return base::fail(base::errorf("invalid boolean %q", value));
}

std::vector<std::string> splitList(std::string_view value) {
  std::vector<std::string> parts;
  while (true) {
    const auto comma = value.find(',');
    const auto part = base::trimSpace(value.substr(0, comma));
    if (!part.empty()) parts.emplace_back(part);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return parts;
}

}  // namespace

base::Result<std::string> Config::Get(std::string_view key) const {
  const Field* field = findKey(key);
  if (!field) return base::fail(unknownKey(key));
  return std::visit(Overloaded{
                        [&](Text f) { return this->*f; },
                        [&](Flag f) { return std::string(this->*f ? "true" : "false"); },
                        [&](Server) { return ServerAddr; },
                        [&](List l) {
                          std::string joined;
                          const auto& parts = this->*l.field;
                          for (std::size_t i = 0; i < parts.size(); ++i) {
                            if (i > 0) joined += ',';
                            joined += parts[i];
                          }
                          return joined;
                        },
                    },
                    *field);
}

base::Result<void> Config::Set(std::string_view key, std::string_view value) {
  const Field* field = findKey(key);
  if (!field) return base::fail(unknownKey(key));
  value = base::trimSpace(value);
  return std::visit(Overloaded{
                        [&](Text f) -> base::Result<void> {
                          this->*f = value;
                          return {};
                        },
                        [&](Flag f) -> base::Result<void> {
                          auto on = parseFlag(value);
                          if (!on) return base::fail(on.error());
                          this->*f = *on;
                          return {};
                        },
                        [&](Server) -> base::Result<void> {
                          ServerAddr = value;
                          ServerPinned = true;
                          return {};
                        },
                        [&](List l) -> base::Result<void> {
                          this->*l.field = splitList(value);
                          return {};
                        },
                    },
                    *field);
}

base::Result<void> Config::Unset(std::string_view key) {
  const Field* field = findKey(key);
  if (!field) return base::fail(unknownKey(key));
  std::visit(Overloaded{
                 [&](Text f) { (this->*f).clear(); },
                 [&](Flag f) { this->*f = false; },
                 [&](Server) {
                   ServerAddr = DefaultServerAddr;
                   ServerPinned = false;
                 },
                 [&](List l) { (this->*l.field).clear(); },
             },
             *field);
  return {};
}

bool Config::AddOperator(std::string_view name) {
  name = base::trimSpace(name);
  if (name.empty()) return false;
  for (const auto& existing : Operators) {
    if (detail::equalFold(existing, name)) return false;
  }
  Operators.emplace_back(name);
  return true;
}

}  // namespace config
