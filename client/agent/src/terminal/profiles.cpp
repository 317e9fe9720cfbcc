#include "terminal/profiles.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/sprintf.hpp"
#include "config/config.hpp"
#include "config/read_capped.hpp"
#include "config/secret_file.hpp"

namespace agent::terminal {
namespace {

namespace fs = std::filesystem;

// Only we read the profiles, and nobody else may add files next to them.
constexpr unsigned folderMode = 0700;
constexpr unsigned fileMode = 0644;
constexpr std::string_view plugins[] = {"zsh-autosuggestions", "zsh-syntax-highlighting"};

std::string join(const std::string& dir, std::string_view rel) {
  return (fs::path(dir) / fs::path(rel)).lexically_normal().native();
}

std::string_view asset(std::string_view path) {
  for (const auto& f : embeddedAssets()) {
    if (f.path == path) return f.data;
  }
  return {};
}

// Creates `base` when missing and accepts it only as a real folder of ours
// that neither group nor others may write.
base::Result<void> ownFolder(const std::string& base) {
  if (auto r = config::MakeDirs(base, folderMode); !r) return r;
  struct stat st {};
  if (::lstat(base.c_str(), &st) != 0) return base::fail(base::errorf("lstat %s: %s", base, std::strerror(errno)));
  if (!S_ISDIR(st.st_mode)) return base::fail(base::errorf("klasor degil: %s", base));
  if (st.st_uid != ::geteuid()) return base::fail(base::errorf("klasor baska bir kullaniciya ait: %s", base));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return base::fail(base::errorf("klasor baskalarinca yazilabilir: %s", base));
  return {};
}

std::string withoutCR(std::string_view content) {
  std::string out;
  out.reserve(content.size());
  for (std::size_t i = 0; i < content.size(); ++i) {
    if (content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n') continue;
    out.push_back(content[i]);
  }
  return out;
}

}  // namespace

std::vector<std::string> profileBase(const std::string& home) {
  std::vector<std::string> out;
  if (auto dir = config::UserConfigDir(); dir && !dir->empty()) out.push_back(join(*dir, "quarno"));
  if (!home.empty() && home != "/") out.push_back(join(home, ".config/quarno"));
  const char* tmp = std::getenv("TMPDIR");
  out.push_back(join(tmp && *tmp ? tmp : "/tmp", base::sprintf("quarno-%d", static_cast<int>(::getuid()))));
  return out;
}

base::Result<void> writeIfChanged(const std::string& path, std::string_view content, unsigned mode) {
  const std::string data = withoutCR(content);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (auto cur = config::ReadCapped(path, data.size()); cur && !cur->tooLarge && cur->data == data) return {};
    mode = st.st_mode & 07777;
  }
  return config::ReplaceFile(path, data, config::ReplaceOptions{.fileMode = mode, .dirMode = folderMode});
}

base::Result<void> extractAssetsFrom(std::span<const embeddedFile> tree, std::string_view root,
                                     const std::string& destination) {
  if (auto r = config::MakeDirs(destination, folderMode); !r) return r;
  for (const auto& f : tree) {
    if (f.path.size() <= root.size() || !f.path.starts_with(root) || f.path[root.size()] != '/') continue;
    const std::string_view rel = f.path.substr(root.size() + 1);
    if (fs::path(rel).filename() == ".gitattributes") continue;
    if (auto r = writeIfChanged(join(destination, rel), f.data, fileMode); !r) return r;
  }
  return {};
}

base::Result<void> extractAssets(std::string_view root, const std::string& destination) {
  return extractAssetsFrom(embeddedAssets(), root, destination);
}

base::Result<std::string> ensureZshProfile(const std::string& base) {
  const std::string folder = join(base, "zsh");
  auto written = ownFolder(base);
  if (written) written = extractAssets("zshassets/zdotdir", folder);
  if (!written) return base::fail(base::errorf("zsh profili yazilamadi: %w", written.error()));
  for (std::string_view p : plugins) {
    const std::string root = "zshassets/" + std::string(p);
    if (auto r = extractAssets(root, join(folder, "plugins/" + std::string(p))); !r) {
      return base::fail(base::errorf("zsh eklentisi yazilamadi: %w", r.error()));
    }
  }
  // The notice travels with the plug-ins; a failure to copy it does not keep them from working.
  (void)writeIfChanged(join(folder, "plugins/NOTICE"), asset("zshassets/NOTICE"), fileMode);
  return folder;
}

base::Result<std::string> ensureBashRC(const std::string& base) {
  const std::string path = join(base, "bash/quarno.bashrc");
  auto written = ownFolder(base);
  if (written) written = writeIfChanged(path, asset("zshassets/quarno.bashrc"), fileMode);
  if (!written) return base::fail(base::errorf("bash rcfile yazilamadi: %w", written.error()));
  return path;
}

}  // namespace agent::terminal
