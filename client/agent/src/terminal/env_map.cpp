#include <algorithm>

#include "base/strings.hpp"
#include "terminal/launch_env.hpp"

namespace agent::terminal {

envMap::envMap(std::string g, const std::vector<std::string>& entries) : goos(std::move(g)) {
  for (const auto& e : entries) {
    const auto eq = e.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    set(e.substr(0, eq), e.substr(eq + 1));
  }
}

envMap newEnvMap(std::string goos, const std::vector<std::string>& entries) { return envMap(std::move(goos), entries); }

std::string envMap::key(const std::string& name) const { return goos == "windows" ? base::toUpperASCII(name) : name; }

void envMap::set(const std::string& name, const std::string& value) {
  const std::string k = key(name);
  if (!vals.contains(k)) {
    order.push_back(k);
    names[k] = name;
  }
  vals[k] = value;
}

void envMap::unset(const std::string& name) {
  const std::string k = key(name);
  if (vals.erase(k) == 0) return;
  names.erase(k);
  order.erase(std::find(order.begin(), order.end(), k));
}

std::string envMap::get(const std::string& name) const {
  const auto it = vals.find(key(name));
  return it == vals.end() ? std::string() : it->second;
}

std::vector<std::string> envMap::list() const {
  std::vector<std::string> out;
  out.reserve(order.size());
  for (const auto& k : order) out.push_back(names.at(k) + "=" + vals.at(k));
  return out;
}

}  // namespace agent::terminal
