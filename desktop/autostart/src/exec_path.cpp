#include <filesystem>

#include "autostart/autostart.hpp"
#include "base/sprintf.hpp"

namespace autostart {
namespace {

namespace fs = std::filesystem;

base::Error notFound(const base::Error& cause) { return base::errorf("executable path not found: %w", cause); }

// The kernel's own record of the program image; it names the file even when
// the program was started through a link or a relative path.
base::Result<std::string> reportedExecutable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return base::fail(base::sprintf("readlink /proc/self/exe: %s", ec.message()));
  return exe.string();
}

}  // namespace

base::Result<std::unique_ptr<Manager>> managerFor(std::string_view reported, std::string_view startDir) {
  if (reported.empty()) return base::fail(notFound(base::Error("cannot find executable path")));
  fs::path path(reported);
  if (path.is_relative()) {
    if (reported.starts_with("./")) reported.remove_prefix(2);
    path = fs::path(startDir) / reported;
  }
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  auto manager = std::make_unique<Manager>();
  manager->ExecPath = ec ? path.lexically_normal().string() : resolved.string();
  return manager;
}

base::Result<std::unique_ptr<Manager>> New() {
  auto reported = reportedExecutable();
  if (!reported) return base::fail(notFound(reported.error()));
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  return managerFor(*reported, cwd.string());
}

}  // namespace autostart
