#include "process/look_path.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/sprintf.hpp"

namespace process {
namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The first PATH of the environment, as getenv would find it.
std::string_view pathOf(const std::vector<std::string>& env) {
  constexpr std::string_view key = "PATH=";
  for (const auto& e : env) {
    if (e.starts_with(key)) return std::string_view(e).substr(key.size());
  }
  return {};
}

}  // namespace

base::Result<std::string> lookPath(std::string_view name, const std::vector<std::string>& env) {
  if (name.find('/') != std::string_view::npos) {
    if (std::string path(name); isExecutableFile(path)) return path;
  } else if (!name.empty()) {
    const std::string_view path = pathOf(env);
    std::size_t start = 0;
    while (start <= path.size()) {
      const std::size_t colon = std::min(path.find(':', start), path.size());
      const std::string_view dir = path.substr(start, colon - start);
      start = colon + 1;
      if (dir.empty() || dir.front() != '/') continue;
      std::string candidate = std::string(dir) + "/" + std::string(name);
      if (isExecutableFile(candidate)) return candidate;
    }
  }
  return base::fail(base::errorf("exec: %q: executable file not found in $PATH", name));
}

}  // namespace process
