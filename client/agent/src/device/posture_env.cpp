#include "device/posture_env.hpp"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "base/sprintf.hpp"
#include "config/read_capped.hpp"
#include "device/posture_command.hpp"

namespace agent::device {
namespace {

// System files read here are small; a larger one is read up to this much.
constexpr std::size_t kFileLimit = 1 << 20;

base::Result<std::string> readWholeFile(const std::string& path) {
  auto r = config::ReadCapped(path, kFileLimit);
  if (!r) return base::fail(r.error().err);
  return std::move(r->data);
}

base::Result<std::vector<std::string>> readDirNames(const std::string& path) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
  if (!dir) return base::fail(base::errorf("open %s: %s", path, std::strerror(errno)));
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string_view name(e->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

base::Result<std::string> resolveLinks(const std::string& path) {
  std::error_code ec;
  auto resolved = std::filesystem::canonical(path, ec);
  if (ec) return base::fail(base::errorf("lstat %s: %s", path, ec.message()));
  return resolved.string();
}

}  // namespace

postureEnv realPostureEnv(std::string version, bool isService, base::Duration commandLimit) {
  postureEnv env;
  env.goos = "linux";
  env.run = [commandLimit](base::Context ctx, std::string name, std::vector<std::string> args) {
    return runPostureCmd(std::move(ctx), commandLimit, std::move(name), std::move(args));
  };
  env.readFile = readWholeFile;
  env.readDir = readDirNames;
  env.evalLinks = resolveLinks;
  env.version = version.empty() ? "dev" : std::move(version);
  env.isService = isService;
  return env;
}

}  // namespace agent::device
