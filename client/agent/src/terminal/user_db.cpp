#include <charconv>
#include <limits>

#include "base/strings.hpp"
#include "terminal/discovery.hpp"

namespace agent::terminal {
namespace {

// Calls `f` with each line of `content`, trimmed, skipping blank ones and comments.
template <class F>
void eachLine(std::string_view content, F&& f) {
  while (!content.empty()) {
    const auto nl = content.find('\n');
    const std::string_view line = base::trimSpace(content.substr(0, nl));
    content = nl == std::string_view::npos ? std::string_view{} : content.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    f(line);
  }
}

std::vector<std::string_view> splitColons(std::string_view line) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto c = line.find(':');
    out.push_back(line.substr(0, c));
    if (c == std::string_view::npos) return out;
    line.remove_prefix(c + 1);
  }
}

bool parseDecimal(std::string_view s, int& out) {
  const bool negative = !s.empty() && (s.front() == '-' || s.front() == '+');
  const std::string_view digits = negative ? s.substr(1) : s;
  if (digits.empty()) return false;
  long long v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return false;
  if (s.front() == '-') v = -v;
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return false;
  out = static_cast<int>(v);
  return true;
}

}  // namespace

std::string_view baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos || path.size() == 1) return path;
  return path.substr(slash + 1);
}

std::optional<passwdEntry> parsePasswd(std::string_view content, int uid, std::string_view userName) {
  std::optional<passwdEntry> byName;
  std::optional<passwdEntry> byUID;
  eachLine(content, [&](std::string_view line) {
    if (byUID) return;
    const auto f = splitColons(line);
    if (f.size() < 7) return;
    passwdEntry e;
    if (!parseDecimal(f[2], e.UID)) return;
    e.Name = std::string(f[0]);
    e.Home = std::string(f[5]);
    e.Shell = std::string(f[6]);
    if (e.UID == uid)
      byUID = std::move(e);
    else if (!byName && !userName.empty() && e.Name == userName)
      byName = std::move(e);
  });
  return byUID ? byUID : byName;
}

std::vector<std::string> parseEtcShells(std::string_view content) {
  std::vector<std::string> out;
  eachLine(content, [&](std::string_view line) {
    if (line.front() == '/') out.emplace_back(line);
  });
  return out;
}

loginShell loginShellOf(const discoverDeps& deps) {
  loginShell out;
  if (auto passwd = deps.readFile("/etc/passwd")) out.entry = parsePasswd(*passwd, deps.uid, deps.userName);
  out.shell = out.entry ? out.entry->Shell : "";
  if (out.shell.empty()) out.shell = deps.getenv("SHELL");
  if (out.shell.empty() && deps.goos == "darwin") out.shell = "/bin/zsh";
  const std::string_view base = baseName(out.shell);
  if (out.shell.empty() || base == "nologin" || base == "false" || base == "git-shell" || !deps.exists(out.shell)) {
    out.shell.clear();
  }
  return out;
}

}  // namespace agent::terminal
