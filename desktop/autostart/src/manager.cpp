#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "autostart/autostart.hpp"
#include "autostart/entry_text.hpp"
#include "base/sprintf.hpp"
#include "config/config.hpp"
#include "config/secret_file.hpp"

namespace autostart {
namespace {

// "op path: reason" with the reason in lower case, the form of the other file errors.
base::Error osError(std::string_view op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return base::Error(base::sprintf("%s %s: %s", op, path, reason));
}

}  // namespace

base::Result<std::string> entryPath() {
  auto dir = config::UserConfigDir();
  if (!dir) return base::fail(base::errorf("home directory not found: %w", dir.error()));
  return *dir + "/autostart/" + std::string(Label) + ".desktop";
}

base::Result<bool> Manager::Enabled() const {
  auto path = entryPath();
  if (!path) return base::fail(std::move(path.error()));
  struct stat st{};
  if (::stat(path->c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return base::fail(base::errorf("could not read autostart entry: %w", osError("stat", *path, errno)));
}

base::Result<void> Manager::Enable() const {
  auto path = entryPath();
  if (!path) return base::fail(std::move(path.error()));
  const std::string dir = std::filesystem::path(*path).parent_path().string();
  if (auto made = config::MakeDirs(dir, 0755); !made) {
    return base::fail(base::errorf("could not create autostart folder: %w", made.error()));
  }
  // Written aside and renamed, so a login at the wrong moment never reads half an entry.
  auto written = config::ReplaceFile(*path, desktopEntry(ExecPath), {.fileMode = 0644, .dirMode = 0755});
  if (!written) {
    const base::Error& err = written.error();
    return base::fail(base::errorf("could not write autostart entry: %w", err.cause() != nullptr ? *err.cause() : err));
  }
  return {};
}

base::Result<void> Manager::Disable() const {
  auto path = entryPath();
  if (!path) return base::fail(std::move(path.error()));
  if (::unlink(path->c_str()) == 0 || errno == ENOENT) return {};
  return base::fail(base::errorf("could not remove autostart entry: %w", osError("remove", *path, errno)));
}

base::Result<void> Manager::Set(bool on) const { return on ? Enable() : Disable(); }

base::Result<void> Manager::Refresh() const { return {}; }

}  // namespace autostart
