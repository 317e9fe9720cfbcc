#include <set>

#include "base/strings.hpp"
#include "terminal/launch_env.hpp"

namespace agent::terminal {

std::vector<std::string> pathDirsFor(const std::string& goos) {
  std::vector<std::string> dirs;
  if (goos == "darwin") dirs = {"/opt/homebrew/bin", "/opt/homebrew/sbin"};
  for (const char* d : {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    dirs.emplace_back(d);
  }
  return dirs;
}

std::string ensurePathDirs(const std::string& path, const std::vector<std::string>& dirs) {
  std::set<std::string> have;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t colon = std::min(path.find(':', start), path.size());
    if (colon > start) have.insert(path.substr(start, colon - start));
    start = colon + 1;
  }
  std::string out = path;
  for (const auto& d : dirs) {
    if (!have.insert(d).second) continue;
    if (!out.empty()) out += ':';
    out += d;
  }
  return out;
}

bool hasUTF8(const std::vector<std::string>& values) {
  for (const auto& v : values) {
    const std::string lower = base::toLowerASCII(v);
    if (lower.find("utf-8") != std::string::npos || lower.find("utf8") != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> buildEnv(const launchInput& in) {
  envMap env = newEnvMap(in.goos, in.environ);
  env.set("TERM", "xterm-256color");
  env.set("COLORTERM", "truecolor");
  if (in.goos == "windows") return env.list();

  if (!in.home.empty()) env.set("HOME", in.home);
  if (!in.user.empty()) {
    if (env.get("USER").empty()) env.set("USER", in.user);
    if (env.get("LOGNAME").empty()) env.set("LOGNAME", in.user);
  }
  if (!in.shellPath.empty() && in.shellID != "wsl") env.set("SHELL", in.shellPath);
  env.set("PATH", ensurePathDirs(env.get("PATH"), pathDirsFor(in.goos)));
  if (!hasUTF8({env.get("LC_ALL"), env.get("LC_CTYPE"), env.get("LANG")})) {
    const std::string locale = in.goos == "darwin" ? "en_US.UTF-8" : "C.UTF-8";
    env.set("LANG", locale);
    env.set("LC_ALL", locale);
  }

  if (in.shellID == "zsh" && !in.zshDir.empty()) {
    // An agent started from a managed shell inherits the managed folder as
    // ZDOTDIR; the user's own folder is then the one that shell recorded.
    std::string userDir = env.get("ZDOTDIR");
    if (userDir == in.zshDir) {
      userDir = env.get("QUARNO_USER_ZDOTDIR_SET").empty() ? std::string() : env.get("QUARNO_USER_ZDOTDIR");
    }
    if (!userDir.empty()) {
      env.set("QUARNO_USER_ZDOTDIR", userDir);
      env.set("QUARNO_USER_ZDOTDIR_SET", "1");
    } else {
      env.set("QUARNO_USER_ZDOTDIR", in.home);
      env.unset("QUARNO_USER_ZDOTDIR_SET");
    }
    env.set("QUARNO_ZDOTDIR", in.zshDir);
    env.set("ZDOTDIR", in.zshDir);
    if (in.noPlugins) env.set("QUARNO_NO_PLUGINS", "1");
  }
  return env.list();
}

launchSpec buildLaunch(const launchInput& in) {
  launchSpec spec;
  spec.path = in.shellPath;
  spec.args = {in.shellPath};
  if (in.goos == "windows") {
    if (in.shellID == "cmd") {
      spec.args.insert(spec.args.end(), {"/K", "chcp 65001 >nul"});
    } else if (in.shellID == "wsl") {
      spec.args.insert(spec.args.end(), {"--cd", in.home});
    } else if (in.shellID == "pwsh" || in.shellID == "powershell") {
      spec.args.insert(spec.args.end(),
                       {"-NoLogo", "-NoExit", "-Command",
                        "[Console]::InputEncoding = [Console]::OutputEncoding = [System.Text.Encoding]::UTF8"});
    }
  } else if (in.shellID == "bash" && !in.bashRC.empty()) {
    spec.args.insert(spec.args.end(), {"--rcfile", in.bashRC, "-i"});
  } else {
    spec.args.insert(spec.args.end(), {"-l", "-i"});
  }
  spec.env = buildEnv(in);
  spec.dir = in.home;
  return spec;
}

}  // namespace agent::terminal
