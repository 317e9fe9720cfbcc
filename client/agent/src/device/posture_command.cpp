#include "device/posture_command.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "base/sprintf.hpp"
#include "base/strings.hpp"
#include "process/look_path.hpp"
#include "process/run.hpp"

extern char** environ;

namespace agent::device {

namespace asio = boost::asio;

namespace {

// This build's platform, for the choice of system folders.
constexpr std::string_view kPlatform = "linux";

std::vector<std::string> ownEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

}  // namespace

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string postureBin(std::string_view name, std::string_view platform, std::string_view systemRoot,
                       const std::function<bool(const std::string&)>& exists) {
  if (name.find_first_of("/\\") != std::string_view::npos) return std::string(name);
  if (platform == "windows") {
    const std::string sys = std::string(systemRoot.empty() ? "C:\\Windows" : systemRoot) + "\\System32";
    std::string exe(name);
    if (!base::toLowerASCII(exe).ends_with(".exe")) exe += ".exe";
    for (const auto& dir : {sys, sys + "\\WindowsPowerShell\\v1.0"})
      if (exists(dir + "\\" + exe)) return dir + "\\" + exe;
    return exe;
  }
  for (std::string_view dir : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    const std::string candidate = std::string(dir) + "/" + std::string(name);
    if (exists(candidate)) return candidate;
  }
  return std::string(name);
}

std::vector<std::string> postureCommandEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  out.reserve(env.size() + 2);
  for (const auto& e : env)
    if (!e.starts_with("LC_ALL=") && !e.starts_with("LANG=")) out.push_back(e);
  out.emplace_back("LC_ALL=C");
  out.emplace_back("LANG=C");
  return out;
}

asio::awaitable<cmdOutput> runPostureCmd(base::Context ctx, base::Duration limit, std::string name,
                                         std::vector<std::string> args) {
  const char* systemRoot = std::getenv("SystemRoot");
  process::Command cmd;
  cmd.program = postureBin(name, kPlatform, systemRoot ? systemRoot : "", fileExists);
  cmd.args = std::move(args);
  cmd.env = postureCommandEnv(ownEnvironment());
  if (cmd.program.find('/') == std::string::npos) {
    auto found = process::lookPath(cmd.program, cmd.env);
    if (!found) co_return cmdOutput{{}, std::move(found.error())};
    cmd.program = std::move(*found);
  }
  process::RunOptions opts;
  opts.outputLimit = kPostureOutputLimit;
  opts.mergeStderr = true;
  opts.timeout = limit;
  auto r = co_await process::run(std::move(ctx), std::move(cmd), opts);
  if (!r) co_return cmdOutput{{}, std::move(r.error())};
  co_return cmdOutput{std::move(r->out.bytes), r->failure()};
}

}  // namespace agent::device
